// Just enough of a shell with job control for tests of Ctrl-Z and fg: in a
// child process it leads a session on a terminal and runs a job there, in a
// process group of its own, as the foreground job.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace qp::test {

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

// A program run as the job of such a shell on a pseudo-terminal: `argv` (the
// program first) on `slave`, what it draws read from `master` into drawn().
// The shell, and with it (by the hang-up of its terminal) the job, goes with
// the object.
class ShellJob {
public:
    ShellJob(int master, int slave, std::vector<std::string> argv)
        : master_(master), argv_(std::move(argv)) {
        int report[2], go[2];
        if (pipe(report) != 0 || pipe(go) != 0) return;
        std::vector<char*> args;
        for (std::string& a : argv_)
            args.push_back(a.data());
        args.push_back(nullptr);
        shell_ = start_shell(slave, report[1], go[0], [&] {
            for (int fd = 0; fd < 3; ++fd)
                dup2(slave, fd);
            for (int fd = 3; fd < 1024; ++fd)
                close(fd); // the pty's master above all
            execv(args[0], args.data());
        });
        close(report[1]);
        close(go[0]);
        report_ = report[0];
        go_ = go[1];
        fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~ShellJob() {
        close(go_);
        close(report_);
        if (shell_ > 0) {
            kill(shell_, SIGKILL);
            waitpid(shell_, nullptr, 0);
        }
    }
    ShellJob(const ShellJob&) = delete;
    ShellJob& operator=(const ShellJob&) = delete;

    bool started() const { return shell_ > 0; }
    const std::string& drawn() const { return drawn_; }
    // Reads what the job drew so far.
    void drain() {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master_, buffer, sizeof buffer)) > 0)
            drawn_.append(buffer, size_t(n));
    }
    // Waits, drawing, until `holds`; false after `seconds`.
    bool wait_until(const std::function<bool()>& holds, double seconds = 10) {
        for (int i = 0; i < int(seconds * 100); ++i) {
            drain();
            if (holds()) return true;
            usleep(10000);
        }
        return false;
    }
    // Until the job has drawn nothing for `ms` (it waits, for the printer
    // say): a Ctrl-Z then flushes nothing of its output.
    bool wait_still(int ms = 300) {
        size_t seen = drawn_.size();
        int still = 0;
        return wait_until([&] {
            still = drawn_.size() == seen ? still + 1 : 0;
            seen = drawn_.size();
            return still * 10 >= ms;
        });
    }
    // The shell's next report (start_shell), drawing meanwhile; 0 if none came.
    char next_report() {
        char c = 0;
        wait_until(
            [&] {
                pollfd p{report_, POLLIN, 0};
                return poll(&p, 1, 0) == 1 && read(report_, &c, 1) == 1;
            },
            30);
        return c;
    }
    // The stopped job goes on in the foreground.
    bool fg() { return write(go_, "g", 1) == 1; }

private:
    int master_;
    std::vector<std::string> argv_;
    pid_t shell_ = -1;
    int report_ = -1, go_ = -1;
    std::string drawn_;
};

} // namespace qp::test
