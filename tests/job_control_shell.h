// Just enough of a shell with job control for tests of Ctrl-Z and fg: in a
// child process it leads a session on a terminal and runs a job there, in a
// process group of its own, as the foreground job.
#pragma once

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>

namespace qp::job_control {

// Starts the shell on the terminal `slave`; `job` runs in the job's process
// once it is in the foreground, and must not return. The shell reports on
// `report`: 'S' when the job has stopped (else 'N'), and, once a byte has
// come on `go` (the fg), the job's end: '0' plus its exit status, or 'K' when
// a signal ended it. Answers the shell's process id.
inline pid_t start_shell(int slave, int report, int go, const std::function<void()>& job) {
    pid_t shell = fork();
    if (shell != 0) return shell;
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    signal(SIGTTOU, SIG_IGN);
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        while (tcgetpgrp(slave) != getpgrp())
            usleep(1000);
        signal(SIGTTOU, SIG_DFL);
        job();
        _exit(127);
    }
    setpgid(child, child);
    tcsetpgrp(slave, child);
    int status = 0;
    waitpid(child, &status, WUNTRACED);
    char stopped = WIFSTOPPED(status) ? 'S' : 'N';
    tcsetpgrp(slave, getpgrp());
    (void)!write(report, &stopped, 1);
    char next;
    (void)!read(go, &next, 1);
    tcsetpgrp(slave, child);
    kill(-child, SIGCONT);
    waitpid(child, &status, 0);
    char ended = WIFEXITED(status) ? char('0' + WEXITSTATUS(status)) : 'K';
    (void)!write(report, &ended, 1);
    _exit(0);
}

} // namespace qp::job_control
