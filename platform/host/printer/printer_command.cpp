// A command as the printer: /bin/sh runs it, in a process group of its own,
// with the paper on its standard input (a pipe, see printer_stream.cpp).
//
// At the end its input is closed once the pipe is drained, and the command is
// waited for, no longer than the time-out after its last progress: a command
// that neither reads nor exits within it is ended (SIGTERM to its process
// group, then SIGKILL if it lingers a short grace), and that is a time-out. A
// command that exits with a status other than 0, or by a signal, is a fault.
//
// The command is done when its shell has exited and nothing else of its
// process group is left (a job it put in the background that holds the
// paper, say): that is waited for as the command is, and ended with it, so
// that nothing it started outlives the run. Its standard output and error go
// to a pipe of the run's, not to the terminal, whose screen is the run's: the
// last 4 KiB of what it says are kept and shown after the run.
#include "platform/host/printer/printer_stream.h"

#include "platform/host/signals.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qp {

// What a command writes on its standard output and error: read by a thread
// of its own as it comes, so that the command never waits on it, and the last
// `kept` bytes of it kept.
class CommandOutput {
public:
    static constexpr size_t kept = 4096;
    // Starts the reader on `fd`, the read end of the command's output pipe.
    // Throws std::system_error when no thread can be had.
    explicit CommandOutput(UniqueFd fd);
    ~CommandOutput() { stop(); }
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;
    // Takes what the pipe holds still and ends the reader.
    void stop();
    // The lines kept, as the operator's lines: the first one whole, after a
    // note of what was cut before it.
    std::vector<std::string> lines() const;

private:
    void read_all();
    bool read_some(); // false at the end of the output, or once nothing is there
    UniqueFd fd_;
    UniqueFd wake_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string tail_;     // the last bytes said, cut back to `kept` when twice that
    uint64_t dropped_ = 0; // bytes said before the tail
};

CommandOutput::CommandOutput(UniqueFd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (!wake_) throw std::system_error(errno, std::generic_category());
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    thread_ = quiet_thread([this] { read_all(); });
}

bool CommandOutput::read_some() {
    char piece[4096];
    ssize_t got = ::read(fd_.get(), piece, sizeof piece);
    if (got < 0) return errno == EINTR;
    if (got == 0) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    tail_.append(piece, size_t(got));
    if (tail_.size() > 2 * kept) {
        dropped_ += tail_.size() - kept;
        tail_.erase(0, tail_.size() - kept);
    }
    return true;
}

void CommandOutput::read_all() {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            read_some();
        } else if (fds[0].revents) {
            return; // every writer has gone
        }
    }
}

void CommandOutput::stop() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    // What came before the end, and is still in the pipe (a pipe's worth:
    // something left running may go on writing).
    for (int i = 0; fd_ && i < 16 && read_some(); ++i) {
    }
    fd_.reset();
}

std::vector<std::string> CommandOutput::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text = tail_;
    uint64_t dropped = dropped_;
    if (text.size() > kept) {
        dropped += text.size() - kept;
        text.erase(0, text.size() - kept);
    }
    if (dropped) {
        size_t cut = text.find('\n');
        cut = cut == std::string::npos ? text.size() : cut + 1;
        dropped += cut;
        text.erase(0, cut);
    }
    std::vector<std::string> lines;
    if (dropped)
        lines.push_back("printer command: (" + std::to_string(dropped) +
                        " bytes it said before these lines are not shown)");
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back("printer command: " + line);
        at = end + 1;
    }
    return lines;
}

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

    // True once its shell has exited; its wait status is then status().
    bool exited();
    int status() const { return status_; }
    // True once its shell has exited and nothing of its process group is
    // left.
    bool done();
    // Waits for it to be done until `deadline`, or until `giving_up` holds
    // and a grace has passed since; true when it is. `progress`, when given,
    // is asked at each look whether it made progress: the deadline is then
    // `timeout` from that moment at least.
    bool wait(Clock::time_point deadline, const std::function<bool()>& giving_up,
              const std::function<bool()>& progress = {}, Clock::duration timeout = {});
    // Asks its process group to end (SIGTERM), and makes it (SIGKILL) when
    // it lingers a grace.
    void end();
    // What it said, once it is done or ended; nothing when that could not
    // be kept (it then said it on the terminal).
    std::vector<std::string> output_lines();

private:
    bool group_left();
    pid_t pid_ = -1; // its own process group's leader
    bool exited_ = false;
    int status_ = 0;
    std::unique_ptr<CommandOutput> output_;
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

    // Its standard output and error: a pipe of the run's, read as they come.
    // Without one (or a thread for it), the terminal's, as they were.
    UniqueFd output_end;
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        UniqueFd output_read(::fcntl(ends[0], F_DUPFD_CLOEXEC, 3));
        output_end.reset(::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
        ::close(ends[0]);
        ::close(ends[1]);
        try {
            if (output_read && output_end)
                output_ = std::make_unique<CommandOutput>(std::move(output_read));
        } catch (const std::system_error&) {
        }
        if (!output_) output_end.reset();
    }

    // What its shell leaves behind comes back to the run when it is
    // orphaned, so that it is reaped and its group is seen to end.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    if (output_end) {
        posix_spawn_file_actions_adddup2(&actions, output_end.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output_end.get(), STDERR_FILENO);
    }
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
    end_group_on_fatal_signal(pid_);
    input = std::move(write_end);
}

PrinterCommand::~PrinterCommand() {
    if (!done()) end();
    end_group_on_fatal_signal(0);
}

// Reaps what of the group has ended (its orphans come back to the run), and
// tells whether any of it is still there.
bool PrinterCommand::group_left() {
    while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
    }
    return ::killpg(pid_, 0) == 0 || errno == EPERM;
}

bool PrinterCommand::done() {
    return exited() && !group_left();
}

std::vector<std::string> PrinterCommand::output_lines() {
    if (!output_) return {};
    output_->stop();
    return output_->lines();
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

bool PrinterCommand::wait(Clock::time_point deadline, const std::function<bool()>& giving_up,
                          const std::function<bool()>& progress, Clock::duration timeout) {
    bool gave_up = false;
    while (!done()) {
        if (!gave_up && giving_up && giving_up()) {
            gave_up = true;
            deadline = std::min(deadline, Clock::now() + grace);
        }
        if (!gave_up && progress && progress())
            deadline = std::max(deadline, Clock::now() + timeout);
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

// A reader's view of the command's input pipe, opened before the run closes
// its end, so that what the command never read can be counted once it is
// done (what it reads in its last moments counted too).
UniqueFd pipe_probe(int fd) {
    if (fd < 0) return UniqueFd();
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

size_t unread_in(const UniqueFd& probe, size_t otherwise) {
    int held = 0;
    if (!probe || ::ioctl(probe.get(), FIONREAD, &held) != 0) return otherwise;
    return size_t(std::max(held, 0));
}

} // namespace

namespace {

class CommandPort final : public StreamPort {
public:
    CommandPort(std::unique_ptr<PrinterCommand> command, UniqueFd input, double timeout_seconds)
        : StreamPort("the printer command", timeout_seconds, input.release(), true, false),
          command_(std::move(command)) {}

    std::vector<std::string> notes() const override { return notes_; }

private:
    // Once the command is done or ended, nothing reads its pipe any more.
    bool held_may_arrive() const override { return false; }
    // Its reader has left once its shell and everything of its group have.
    bool reader_left() override { return StreamPort::reader_left() || command_->done(); }
    void end_before_close(bool wait, std::string& sync_failure, uint8_t& sync_status) override {
        StreamPort::end_before_close(wait, sync_failure, sync_status);
        probe_ = pipe_probe(fd_);
    }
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
    UniqueFd probe_;
    std::vector<std::string> notes_; // what the command said
};

// The command's input is closed: it gets the time-out after its last
// progress to exit, and a grace at least; after a time-out met already, or
// when the run is being ended, it gets only the grace. Then it is ended. A
// command that had to be ended, that exited in error or by a signal, or that
// left paper in its pipe, has failed.
void CommandPort::end_after_close() {
    bool wait = !waited_out_;
    Clock::time_point deadline =
        wait && !giving_up()
            ? std::max(last_progress_ + timeout_, Clock::now() + PrinterCommand::grace)
            : Clock::now() + PrinterCommand::grace;
    // What of it is left may still be reading its paper: that is progress.
    size_t unread = unread_in(probe_, left_in_pipe_);
    auto reading = [this, &unread] {
        size_t now = unread_in(probe_, unread);
        bool less = now < unread;
        unread = now;
        if (less) progress();
        return less;
    };
    bool done = command_->wait(
        deadline, [this] { return giving_up(); },
        wait ? std::function<bool()>(reading) : std::function<bool()>(), timeout_);
    if (!done) command_->end();
    // Counted once nothing of it reads any more.
    left_in_pipe_ = unread_in(probe_, left_in_pipe_);
    probe_.reset();
    notes_ = command_->output_lines();
    if (!done) {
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
std::string CommandPort::end_text(const std::string& lead) const {
    if (end_ != End::exited) return {};
    if (WIFEXITED(status_) && WEXITSTATUS(status_) != 0)
        return lead + " exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_))
        return lead + " was ended by signal " + std::to_string(WTERMSIG(status_)) + " (" +
               strsignal(WTERMSIG(status_)) + ")";
    return lead.empty() ? " exited" : "";
}

std::string CommandPort::failure_text() const {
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

std::unique_ptr<HostPrinter::Port> command_port(const std::string& command,
                                                double timeout_seconds) {
    UniqueFd input;
    auto process = std::make_unique<PrinterCommand>(command, input);
    return std::make_unique<CommandPort>(std::move(process), std::move(input), timeout_seconds);
}

} // namespace qp
