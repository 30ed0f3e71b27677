/*
 * Runs the program as a child process with pipes on its three standard streams and gathers its
 * output and exit status. One poll loop feeds the input and drains both outputs together, so
 * neither process can block for good on a full pipe. The loop ends when both outputs have closed
 * or the time limit has passed, and only then is the child reaped.
 */
#include "tests/program_runner.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qp::testing {

ProgramResult run_program(const ProgramRun& run) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The copies on 0 to 2 are enough. If the child kept in[1], it would hold its own input
        // open and never read an end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!run.directory.empty() && chdir(run.directory.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        std::string program = QP_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> arguments = run.arguments;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // With out[1] or err[1] still open here, the reads below would never reach end of file and the
    // loop would run to the deadline.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // Writing to a program that has ended then fails with an error instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    ProgramResult result;
    size_t written = 0;
    // Input larger than the pipe goes out in pieces, with `written` marking the place.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    bool during_done = false;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(int64_t(run.time_limit * 1000));
    int open_outputs = 2;
    while (open_outputs > 0) {
        if (in[1] >= 0 && written == run.input.size()) {
            if (!run.keep_input_open) {
                close(in[1]);
                in[1] = -1;
            }
            if (run.during && !during_done) {
                during_done = true;
                run.during(pid, run.context);
            }
        }
        // poll skips a negative descriptor, so closed streams and finished input drop out.
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0},
                         {in[1] >= 0 && written < run.input.size() ? in[1] : -1, POLLOUT, 0}};
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 3, 100) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                (i == 0 ? out[0] : err[0]) = -1;
                --open_outputs;
            }
        }
        if (fds[2].fd >= 0 && fds[2].revents & (POLLOUT | POLLERR)) {
            ssize_t n = write(in[1], run.input.data() + written, run.input.size() - written);
            if (n > 0) written += size_t(n);
            else if (errno != EAGAIN) written = run.input.size(); // the program stopped reading
        }
    }
    if (in[1] >= 0) close(in[1]);
    for (int fd : {out[0], err[0]})
        if (fd >= 0) close(fd);
    int status = 0;
    waitpid(pid, &status, 0);
    // A run killed by SIGKILL, number 9, answers 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

} // namespace qp::testing
