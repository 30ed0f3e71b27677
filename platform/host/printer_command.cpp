// A command as the printer: /bin/sh runs it, in a process group of its own,
// with the paper on its standard input (a pipe, see printer_stream.cpp).
//
// At the end its input is closed once the pipe is drained, and the command is
// waited for, no longer than the time-out after its last progress: a command
// that neither reads nor exits within it is ended (SIGTERM to its process
// group, then SIGKILL if it lingers a short grace), and that is a time-out. A
// command that exits with a status other than 0, or by a signal, is a fault.
#include "platform/host/printer_stream.h"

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

// A command run by /bin/sh with the paper on its standard input, in a
// process group of its own, so that it can be ended as a whole and the
// terminal's keys and signals stay the run's.
class PrinterCommand {
public:
    using Clock = PrinterClock;
    // How long a command asked to end may take before it is made to.
    static constexpr auto grace = std::chrono::milliseconds(500);

    // Starts it; `input` receives the write end of its standard input.
    // PrinterError when it cannot be started.
    PrinterCommand(const std::string& command, UniqueFd& input);
    ~PrinterCommand(); // a command still running is ended
    PrinterCommand(const PrinterCommand&) = delete;
    PrinterCommand& operator=(const PrinterCommand&) = delete;

    // True once it has exited; its wait status is then status().
    bool exited();
    int status() const { return status_; }
    // Waits for it to exit until `deadline`, or until `giving_up` holds and
    // a grace has passed since; true when it has.
    bool wait(Clock::time_point deadline, const std::function<bool()>& giving_up);
    // Asks it to end (SIGTERM to its process group), and makes it (SIGKILL)
    // when it lingers a grace.
    void end();

private:
    pid_t pid_ = -1; // its own process group's leader
    bool exited_ = false;
    int status_ = 0;
};

namespace {

using Clock = PrinterClock;

constexpr auto look = std::chrono::milliseconds(20); // how often a wait looks for the exit

std::string error_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

} // namespace

PrinterCommand::PrinterCommand(const std::string& command, UniqueFd& input) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw PrinterError(error_text("cannot make a pipe for the printer command", errno));
    // Both ends away from 0 to 2, so that the child's standard input is set
    // by a real dup2 whatever this process has open.
    UniqueFd read_end(::fcntl(ends[0], F_DUPFD_CLOEXEC, 3));
    UniqueFd write_end(::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
    ::close(ends[0]);
    ::close(ends[1]);
    if (!read_end || !write_end)
        throw PrinterError(error_text("cannot make a pipe for the printer command", errno));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    posix_spawnattr_init(&attributes);
    // The command starts with every signal in its default state and none
    // blocked, whatever the run has set for itself (SIGPIPE ignored), in a
    // process group of its own.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                              POSIX_SPAWN_SETPGROUP);
    std::string shell_name = "sh", dash_c = "-c", text = command;
    char* argv[] = {shell_name.data(), dash_c.data(), text.data(), nullptr};
    int error = ::posix_spawn(&pid_, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw PrinterError(error_text("cannot start the printer command", error));
    input = std::move(write_end);
}

PrinterCommand::~PrinterCommand() {
    if (!exited()) end();
}

bool PrinterCommand::exited() {
    if (exited_) return true;
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
        exited_ = true;
        status_ = got == pid_ ? status : 0;
    }
    return exited_;
}

bool PrinterCommand::wait(Clock::time_point deadline, const std::function<bool()>& giving_up) {
    bool gave_up = false;
    while (!exited()) {
        if (!gave_up && giving_up && giving_up()) {
            gave_up = true;
            deadline = std::min(deadline, Clock::now() + grace);
        }
        Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return false;
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        ::poll(nullptr, 0, int(std::clamp<int64_t>(ms, 0, look.count())));
    }
    return true;
}

void PrinterCommand::end() {
    ::killpg(pid_, SIGTERM);
    if (wait(Clock::now() + grace, {})) return;
    ::killpg(pid_, SIGKILL);
    wait(Clock::now() + grace, {});
}

namespace {

class CommandPaper final : public StreamPaper {
public:
    CommandPaper(std::unique_ptr<PrinterCommand> command, UniqueFd input, double timeout_seconds)
        : StreamPaper("the printer command", timeout_seconds, input.release(), true, false),
          command_(std::move(command)) {}

private:
    // Once the command is done or ended, nothing reads its pipe any more.
    bool held_may_arrive() const override { return false; }
    bool reader_left() override { return StreamPaper::reader_left() || command_->exited(); }
    void end_after_close() override;
    std::string failure_text() const override;
    std::string end_text(const std::string& lead) const;
    // " by SIGTERM": the signal that ended the run, or nothing.
    std::string by_signal() const {
        return ending_signal() ? " by " + signal_name(ending_signal()) : std::string();
    }

    // What became of the command.
    enum class End {
        running,
        exited, // by itself; its wait status is status_
        ended,  // it neither read nor exited in time: it was made to end
    };
    std::unique_ptr<PrinterCommand> command_;
    End end_ = End::running;
    int status_ = 0;
};

// The command's input is closed: it gets the time-out after its last
// progress to exit, and a grace at least; after a time-out met already, or
// when the run is being ended, it gets only the grace. Then it is ended. A
// command that had to be ended, that exited in error or by a signal, or that
// left paper in its pipe, has failed.
void CommandPaper::end_after_close() {
    bool wait = !waited_out_;
    Clock::time_point deadline =
        wait && !giving_up()
            ? std::max(last_progress_ + timeout_, Clock::now() + PrinterCommand::grace)
            : Clock::now() + PrinterCommand::grace;
    if (!command_->wait(deadline, [this] { return giving_up(); })) {
        command_->end();
        end_ = End::ended;
        if (!failed_) fail(giving_up() ? Outcome::given_up : Outcome::timed_out, 0);
    } else {
        end_ = End::exited;
        status_ = command_->status();
        bool in_error = !WIFEXITED(status_) || WEXITSTATUS(status_) != 0;
        if (!failed_ && (in_error || left_in_pipe_)) fail(Outcome::failed, EPIPE);
    }
}

// How a command that exited did, after `lead` (", and", "; it"): nothing
// when it exited with status 0 or has not exited.
std::string CommandPaper::end_text(const std::string& lead) const {
    if (end_ != End::exited) return {};
    if (WIFEXITED(status_) && WEXITSTATUS(status_) != 0)
        return lead + " exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
        return lead + " was ended by signal " + std::to_string(WTERMSIG(status_)) + " (" +
               strsignal(WTERMSIG(status_)) + ")";
    return lead.empty() ? " exited" : "";
}

std::string CommandPaper::failure_text() const {
    const std::string read = read_text();
    const std::string time_out = time_out_text();
    std::string text;
    switch (failure_outcome_) {
    case Outcome::timed_out:
    case Outcome::given_up: {
        const bool ended_with_run = failure_outcome_ == Outcome::given_up;
        if (end_ == End::ended && taken() == 0)
            text = name_ + (ended_with_run ? " was ended with the run" + by_signal()
                                           : " did not exit for " + time_out + ", and was ended");
        else if (end_ == End::ended)
            text =
                name_ + " read " + read +
                (ended_with_run ? " and was ended with the run" + by_signal()
                 : arrived() == taken()
                     ? ", then did not exit for " + time_out + ", and was ended"
                     : ", then neither read more nor exited for " + time_out + ", and was ended");
        else
            text = name_ + " read " + (taken() ? read + ", then nothing " : "nothing ") +
                   (ended_with_run ? until_ended_text() : "for " + time_out) + end_text(", and");
        break;
    }
    case Outcome::failed:
    case Outcome::done:
        if (failure_error_ != EPIPE)
            text = name_ + " could not be written: " + std::strerror(failure_error_) +
                   end_text("; it");
        else if (end_ == End::exited)
            text = name_ + end_text("") + (taken() ? " after reading " + read : "");
        else if (end_ == End::ended)
            text = name_ + " stopped reading after " + read + ", did not exit for " + time_out +
                   ", and was ended";
        else
            text = name_ + " stopped reading after " + read;
        break;
    }
    return text + lost_text();
}

} // namespace

std::unique_ptr<HostPrinter::Paper> command_paper(const std::string& command,
                                                  double timeout_seconds) {
    UniqueFd input;
    auto process = std::make_unique<PrinterCommand>(command, input);
    return std::make_unique<CommandPaper>(std::move(process), std::move(input), timeout_seconds);
}

} // namespace qp
