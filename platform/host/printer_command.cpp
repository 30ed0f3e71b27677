// A command as the printer: /bin/sh runs it, in a process group of its own,
// with the paper on its standard input (a pipe, see printer_stream.cpp).
//
// At the end its input is closed once the pipe is drained, and the command is
// waited for, no longer than the time-out after its last progress: a command
// that neither reads nor exits within it is ended (SIGTERM to its process
// group, then SIGKILL if it lingers a short grace), and that is a time-out. A
// command that exits with a status other than 0, or by a signal, is a fault.
#include "platform/host/printer_paper.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

extern char** environ;

namespace qp {

namespace {

using Clock = PrinterClock;

// How long a command asked to end may take before it is made to.
constexpr auto grace = std::chrono::milliseconds(500);
constexpr auto look = std::chrono::milliseconds(20);

} // namespace

void HostPrinter::Paper::start_command(const std::string& command) {
    name_ = "the printer command";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw PrinterError("cannot make a pipe for the printer command: " +
                           std::string(std::strerror(errno)));
    // Both ends away from 0 to 2, so that the child's standard input is set
    // by a real dup2 whatever this process has open.
    UniqueFd read_end(::fcntl(ends[0], F_DUPFD_CLOEXEC, 3));
    UniqueFd write_end(::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
    ::close(ends[0]);
    ::close(ends[1]);
    if (!read_end || !write_end)
        throw PrinterError("cannot make a pipe for the printer command: " +
                           std::string(std::strerror(errno)));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    posix_spawnattr_init(&attributes);
    // The command starts with every signal in its default state and none
    // blocked, whatever the run has set for itself (SIGPIPE ignored), in a
    // process group of its own: the end can end all of it, and a Ctrl-C at
    // the terminal is the run's, not the printer's.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::string shell_name = "sh", dash_c = "-c", text = command;
    char* argv[] = {shell_name.data(), dash_c.data(), text.data(), nullptr};
    int error = ::posix_spawn(&command_, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        command_ = -1;
        throw PrinterError("cannot start the printer command: " + std::string(std::strerror(error)));
    }
    read_end.reset();
    take(write_end.release(), true);
}

// True once the command has exited; its status is kept.
bool HostPrinter::Paper::reap_command() {
    if (command_reaped_) return true;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(command_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == command_ || (got < 0 && errno == ECHILD)) {
        command_reaped_ = true;
        command_exit_ = got == command_ ? status : 0;
    }
    return command_reaped_;
}

// The command's input is closed. Waits for it to exit, until `deadline` or
// the run is ended; true when it has.
namespace {
template <class Reap, class GivingUp>
bool wait_for_exit(Clock::time_point deadline, Reap reap, GivingUp giving_up) {
    while (!reap()) {
        if (giving_up() || Clock::now() >= deadline) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        ::poll(nullptr, 0, int(std::clamp<int64_t>(left.count(), 0, look.count())));
    }
    return true;
}
} // namespace

void HostPrinter::Paper::end_command(Trouble& trouble, bool wait) {
    auto reap = [this] { return reap_command(); };
    auto giving_up = [this] { return this->giving_up(); };
    // A command gets the time-out after its last progress to exit, and a
    // grace at least once its input is closed; after a time-out met already,
    // or when the run is being ended, it gets only the grace.
    Clock::time_point deadline =
        wait && !this->giving_up() ? std::max(last_progress_ + timeout_, Clock::now() + grace)
                                   : Clock::now() + grace;
    bool exited = wait_for_exit(deadline, reap, giving_up);
    if (!exited && this->giving_up())
        exited = wait_for_exit(std::min(deadline, Clock::now() + grace), reap, [] { return false; });
    if (!exited) {
        // Ended: asked first, then made to.
        ::killpg(command_, SIGTERM);
        if (!wait_for_exit(Clock::now() + grace, reap, [] { return false; })) {
            ::killpg(command_, SIGKILL);
            wait_for_exit(Clock::now() + grace, reap, [] { return false; });
        }
        uint64_t read = written_ - std::min<uint64_t>(written_, left_in_pipe_);
        trouble.add(status_time_out,
                    this->giving_up()
                        ? "the run was ended before the printer command exited: it was ended"
                        : "the printer command read " + std::to_string(read) + " of " +
                              std::to_string(written_) + " bytes and neither read more nor " +
                              "exited within the printer time-out (" + seconds_text() +
                              "): it was ended");
        command_ = -1;
        return;
    }
    command_ = -1;
    int status = command_exit_;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        trouble.add(status_io_error,
                    "the printer command exited with status " + std::to_string(WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
        trouble.add(status_io_error, "the printer command was ended by signal " +
                                         std::to_string(WTERMSIG(status)) + " (" +
                                         strsignal(WTERMSIG(status)) + ")");
}

} // namespace qp
