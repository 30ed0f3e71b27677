// What every kind of printer target shares: opening the target named, the
// buffer and its window, writing with the time-out, the status and account
// of a failure, and the end of the run. The rules of each kind are in the
// files printer_port.h names.
#include "platform/host/printer/printer_target.h"

#include "platform/host/printer/printer_port.h"
#include "platform/host/process_start.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qp {

PrinterTarget parse_printer_target(std::string_view text) {
    if (text == "-") return {PrinterTarget::Kind::standard_output, ""};
    if (text == "none") return {PrinterTarget::Kind::none, ""};
    if (text.starts_with("|")) {
        std::string_view command = text.substr(1);
        if (command.find_first_not_of(" \t") == std::string_view::npos)
            throw PrinterError("the printer target | needs a command");
        return {PrinterTarget::Kind::command, std::string(command)};
    }
    return {PrinterTarget::Kind::path, std::string(text)};
}

PrinterTarget default_printer_target() {
    if (::isatty(STDOUT_FILENO)) return {PrinterTarget::Kind::path, "LPT1.PRN"};
    return {PrinterTarget::Kind::standard_output, ""};
}

uint8_t write_error_status(int error) {
    return disk_full(error) ? printer_status::no_paper : printer_status::io_error;
}

std::thread quiet_thread(std::function<void()> work) {
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread thread;
    try {
        thread = std::thread(std::move(work));
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
}

namespace {

using Clock = PrinterClock;

constexpr auto stubborn_pause = std::chrono::milliseconds(10);
constexpr auto wait_slice =
    std::chrono::milliseconds(100); // the longest wait without a look at giving up

// A path under /dev names a device: one that is not there is not made as a file.
bool under_dev(const std::string& path) {
    std::error_code ignored;
    std::filesystem::path full = std::filesystem::absolute(path, ignored).lexically_normal();
    auto first = ++full.begin();
    return full.has_root_directory() && first != full.end() && *first == "dev" &&
           std::distance(full.begin(), full.end()) > 2;
}

} // namespace

int HostPrinter::Port::wait_slice_ms(Clock::duration left) {
    return int(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0,
                                   wait_slice.count()));
}

std::string HostPrinter::Port::time_out_text() const {
    char text[48];
    std::snprintf(text, sizeof text, "the printer time-out (%g s)",
                  std::chrono::duration<double>(timeout_).count());
    return text;
}

std::string signal_name(int signal) {
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    default: return "signal " + std::to_string(signal);
    }
}

std::string HostPrinter::Port::until_ended_text() const {
    int signal = ending_signal();
    return signal ? "until " + signal_name(signal) + " ended the run" : "until the run was ended";
}

HostPrinter::Port::Port(std::string name, double timeout_seconds, size_t capacity)
    : name_(std::move(name)), timeout_(std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(timeout_seconds))),
      capacity_(capacity), buffer_(new uint8_t[capacity]), limit_(capacity) {}

void HostPrinter::Port::use_descriptor(int fd, bool owned) {
    if (owned) {
        owned_fd_.reset(fd);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        blocking_ = true;
    }
    fd_ = fd;
}

namespace {

// The paper for a descriptor, by what it is.
std::unique_ptr<HostPrinter::Port> port_for(const std::string& name, double timeout_seconds, int fd,
                                            bool owned) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int error = errno;
        if (owned) ::close(fd);
        throw PrinterError("cannot use the printer target " + name + ": " + std::strerror(error));
    }
    if (S_ISREG(st.st_mode)) return file_port(name, timeout_seconds, fd, owned, st.st_size);
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return stream_port(name, timeout_seconds, fd, owned, S_ISSOCK(st.st_mode));
    return device_port(name, timeout_seconds, fd, owned, S_ISCHR(st.st_mode) ? st.st_rdev : 0);
}

} // namespace

std::unique_ptr<HostPrinter::Port> HostPrinter::Port::open(const PrinterTarget& target,
                                                           double timeout_seconds) {
    // A reader that goes away is a write error, not the end of the process;
    // a file beyond the size limit is a full disk.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    std::unique_ptr<Port> paper;
    switch (target.kind) {
    case PrinterTarget::Kind::path: {
        const std::string& path = target.text;
        int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
        if (!under_dev(path)) flags |= O_CREAT;
        int fd = ::open(path.c_str(), flags, 0666);
        if (fd < 0) {
            int error = errno;
            struct stat st {};
            if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
                // A FIFO nobody reads yet: the first write waits for its reader.
                paper = fifo_port(path, timeout_seconds);
                break;
            }
            if (error == ENOENT && !(flags & O_CREAT))
                throw PrinterError("the printer device " + path + " does not exist");
            throw PrinterError("cannot open the printer target " + path + ": " +
                               std::strerror(error));
        }
        paper = port_for(path, timeout_seconds, fd, true);
        break;
    }
    case PrinterTarget::Kind::standard_output: {
        const std::string name = "standard output";
        struct stat st {};
        if (standard_stream_was_closed(STDOUT_FILENO) || ::fstat(STDOUT_FILENO, &st) != 0)
            throw PrinterError("the printer target is standard output, which is closed");
        if (!S_ISREG(st.st_mode)) {
            // An open file description of our own, so that it can be made
            // non-blocking without touching the one the shell handed over.
            int fd = ::open("/proc/self/fd/1", O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
            if (fd >= 0) {
                paper = port_for(name, timeout_seconds, fd, true);
                break;
            }
        }
        paper = port_for(name, timeout_seconds, STDOUT_FILENO, false);
        break;
    }
    case PrinterTarget::Kind::command: paper = command_port(target.text, timeout_seconds); break;
    case PrinterTarget::Kind::none: break;
    }
    if (!paper) return nullptr; // no printer port at all
    paper->update_limit();
    paper->lend_window();
    return paper;
}

uint8_t HostPrinter::Port::put_taken(uint8_t ch) {
    if (failed_ || helper_failed_.load(std::memory_order_relaxed)) [[unlikely]]
        return refusal();
    if (mode_ == Mode::each_char || fill_ == limit_ || ch == '\n') return put_with_care(ch);
    buffer_[fill_++] = ch;
    return printer_status::ready;
}

// A character that is written alone, needs room made, or is a line feed.
uint8_t HostPrinter::Port::put_with_care(uint8_t ch) {
    if (mode_ == Mode::each_char) return put_alone(ch);
    if (fill_ == limit_ && !make_room()) return failure_status_;
    buffer_[fill_++] = ch;
    if (ch == '\n' && (mode_ == Mode::each_line || reader_gone())) {
        if (!flush()) {
            --fill_; // the line feed is the refused character: it is never sent
            return failure_status_;
        }
        line_went();
    }
    return printer_status::ready;
}

// Writes `n` bytes, waiting while the target makes progress (unless `wait`
// is false: then only what it takes at once); `written` tells how many went
// out whatever the outcome.
HostPrinter::Port::Outcome HostPrinter::Port::write_out(const uint8_t* data, size_t n,
                                                        size_t& written, int& error, bool wait) {
    written = 0;
    error = 0;
    Clock::time_point deadline = wait ? Clock::now() + timeout_ : Clock::now();
    if (!ensure_open(deadline, error))
        return error ? Outcome::failed : giving_up() ? Outcome::given_up : Outcome::timed_out;
    bool said_ready = false;
    while (written < n) {
        size_t chunk = n - written;
        if (blocking_) {
            // A shared blocking descriptor: wait until it takes something,
            // then hand it no more than a pipe takes at once without blocking.
            Clock::duration left = deadline - Clock::now();
            if (giving_up()) return Outcome::given_up;
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, wait_slice_ms(left));
            if (ready < 0 && errno != EINTR) {
                error = errno;
                return Outcome::failed;
            }
            if (ready <= 0) {
                if (left <= Clock::duration::zero()) return Outcome::timed_out;
                continue;
            }
            chunk = std::min<size_t>(chunk, PIPE_BUF);
        }
        ssize_t got = ::write(fd_, data + written, chunk);
        if (got > 0) {
            written += size_t(got);
            written_ += uint64_t(got);
            progress();
            if (wait) deadline = last_progress_ + timeout_;
            said_ready = false;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            error = errno;
            return Outcome::failed;
        }
        // Nothing taken: wait for room, up to the time-out.
        Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return Outcome::timed_out;
        if (giving_up()) return Outcome::given_up;
        if (said_ready) // a device that claims room but takes nothing: do not spin
            std::this_thread::sleep_for(std::min<Clock::duration>(stubborn_pause, left));
        pollfd p{fd_, POLLOUT, 0};
        said_ready = ::poll(&p, 1, wait_slice_ms(left)) > 0;
    }
    return Outcome::done;
}

uint8_t HostPrinter::Port::failure_of(Outcome outcome, int error) {
    // A wait given up is answered as the time-out it cut short.
    uint8_t status = outcome == Outcome::timed_out || outcome == Outcome::given_up
                         ? printer_status::time_out
                         : write_error_status(error);
    return with_port_status(status);
}

std::string HostPrinter::Port::read_text() const {
    return arrived() == taken() ? "all " + bytes_text(taken())
                                : std::to_string(arrived()) + " of " + bytes_text(taken());
}

// What the reader has not taken: in a pipe it still has, paper that may yet
// arrive; anything else (never sent, or in a pipe whose reader went) lost.
std::string HostPrinter::Port::lost_text() const {
    uint64_t in_pipe = written_ - arrived();
    uint64_t lost = taken() - arrived();
    std::string text;
    if (in_pipe && held_may_arrive()) {
        text = "; " + bytes_text(in_pipe) + (in_pipe == 1 ? " is" : " are") +
               " left in the pipe, for its reader to take";
        lost -= in_pipe;
    }
    if (lost) text += "; " + bytes_text(lost) + " did not arrive";
    return text;
}

std::string HostPrinter::Port::failure_text() const {
    std::string text;
    switch (failure_outcome_) {
    case Outcome::timed_out:
    case Outcome::given_up:
        text =
            name_ + " took " + (taken() ? read_text() + ", then nothing " : "nothing ") +
            (failure_outcome_ == Outcome::given_up ? until_ended_text() : "for " + time_out_text());
        break;
    case Outcome::failed:
    case Outcome::done:
        text = failure_error_ == EPIPE
                   ? name_ + ": its reader went after taking " + read_text()
                   : name_ + " could not be written: " + std::strerror(failure_error_);
        break;
    }
    return text + lost_text();
}

void HostPrinter::Port::fail(Outcome outcome, int error) {
    failed_ = true;
    timed_out_ = outcome == Outcome::timed_out || outcome == Outcome::given_up;
    failure_status_ = failure_of(outcome, error);
    failure_outcome_ = outcome;
    failure_error_ = error;
    account_ = failure_text();
}

// Writes the buffer. On a failure the bytes not written stay at its front.
bool HostPrinter::Port::flush(bool wait) {
    if (!settle()) return false; // what a helper has in hand goes first
    size_t written = 0;
    int error = 0;
    Outcome outcome =
        fill_ ? write_buffer(buffer_.get(), fill_, written, error, wait) : Outcome::done;
    std::memmove(buffer_.get(), buffer_.get() + written, fill_ - written);
    fill_ -= written;
    wrote(written);
    update_limit();
    if (outcome == Outcome::done) return true;
    if (!failed_) fail(outcome, error);
    return false;
}

// A character sent after a failure, or after the writer met one: the failure
// is the answer.
uint8_t HostPrinter::Port::refusal() {
    if (!failed_) settle();
    return failure_status_;
}

uint8_t HostPrinter::Port::put_alone(uint8_t ch) {
    size_t written = 0;
    int error = 0;
    Outcome outcome = write_out(&ch, 1, written, error);
    if (outcome == Outcome::done) return printer_status::ready;
    fail(outcome, error);
    return failure_status_;
}

// A block that meets a full buffer, a line feed that writes, a failure or a
// target that takes each character alone.
size_t HostPrinter::Port::put_block_slowly(const uint8_t* data, size_t n, uint8_t& status) {
    size_t done = 0;
    while (done < n) {
        if (failed_ || mode_ == Mode::each_char || helper_failed_.load(std::memory_order_relaxed)) {
            status = put_taken(data[done]);
            if (failed_) return done;
            ++done;
            continue;
        }
        if (fill_ == limit_ && !make_room()) {
            status = failure_status_;
            return done;
        }
        size_t piece = std::min(n - done, limit_ - fill_);
        // Where a line feed writes the buffer, it goes through put.
        bool line_feeds_write = mode_ == Mode::each_line || reader_gone();
        if (const void* lf = line_feeds_write ? std::memchr(data + done, '\n', piece) : nullptr)
            piece = size_t(static_cast<const uint8_t*>(lf) - (data + done));
        if (piece == 0) {
            status = put_taken(data[done]);
            if (failed_) return done;
            ++done;
            continue;
        }
        std::memcpy(buffer_.get() + fill_, data + done, piece);
        fill_ += piece;
        done += piece;
        status = printer_status::ready;
    }
    return done;
}

uint8_t HostPrinter::Port::status() {
    WindowUse use(*this);
    if (failed_ || helper_failed_.load(std::memory_order_relaxed)) return refusal();
    return ready_status();
}

// The end of the run: the failure is what the run did not already hear. The
// end waits for the target at most one time-out without progress, in all:
// after a time-out met while the letters printed, it waits no more. Whatever
// the end meets completes the account of a failure the run has heard, in the
// same one line.
void HostPrinter::Port::finish() {
    if (finished_) return;
    WindowUse use(*this);
    finished_ = true;
    const bool heard = failed_;
    const bool wait = !timed_out_ && !giving_up();

    // What the printer took before a time-out may go out yet, if the target
    // takes it at once; after a write error the run has already heard that
    // its paper is not complete. What a helper has in hand goes first.
    if (fill_ && (!failed_ || timed_out_)) {
        size_t written = 0;
        int error = 0;
        Outcome outcome =
            settle() ? write_buffer(buffer_.get(), fill_, written, error, wait) : Outcome::done;
        std::memmove(buffer_.get(), buffer_.get() + written, fill_ - written);
        fill_ -= written;
        wrote(written);
        if (outcome != Outcome::done && !failed_) fail(outcome, error);
    }
    settle();
    uint8_t sync_status = 0;
    std::string sync_failure;
    end_before_close(wait, sync_failure, sync_status);
    owned_fd_.reset(); // a command sees the end of its input
    fd_ = -1;
    end_after_close();

    if (!failed_ && sync_failure.empty()) {
        // Ended by a signal, with nothing failed: how far the paper got.
        if (int signal = ending_signal())
            account_ = name_ + took_text() + " before " + signal_name(signal) + " ended the run" +
                       lost_text();
        return;
    }
    std::string text = failed_ ? failure_text() : std::string();
    if (!sync_failure.empty()) {
        if (!failed_) failure_status_ = sync_status;
        text += (text.empty() ? "" : "; ") + sync_failure;
    }
    if (heard) {
        account_ = text; // the run has reported it: the account is completed
        return;
    }
    account_.clear(); // told once, by the failure the run reports
    throw PrinterFailure(text, failure_status_);
}

HostPrinter::HostPrinter(const PrinterTarget& target, double timeout_seconds)
    : port_(Port::open(target, timeout_seconds)) {}

HostPrinter::~HostPrinter() {
    try {
        finish(); // a run that never called finish(): quietly
    } catch (...) {
    }
}

uint8_t HostPrinter::print_char(uint8_t printer, uint8_t ch) {
    // Only LPT1 has paper; a printer without a port never takes a character.
    if (printer != 0 || !port_) return printer_status::time_out;
    return port_->put(ch);
}

size_t HostPrinter::one_by_one(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                               uint8_t& status) {
    return PrinterBios::print_block(printer, data, n, stop, status);
}

size_t HostPrinter::print_block(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                                uint8_t& status) {
    // Every failure this printer answers has the I/O error or the time-out
    // bit, and a character taken has the status ready: a caller that stops on
    // anything else is served one character at a time.
    constexpr uint8_t failing = printer_status::io_error | printer_status::time_out;
    if (printer == 0 && port_ && (stop & failing) == failing && (stop & printer_status::ready) == 0)
        [[likely]] {
        status = status_unset;
        return port_->put_block(data, n, status);
    }
    return one_by_one(printer, data, n, stop, status);
}

void HostPrinter::give_up_waiting_when(const std::atomic<int>& flag) {
    if (port_) port_->give_up_waiting_when(flag);
}

void HostPrinter::while_waiting(std::function<void()> look) {
    if (port_) port_->while_waiting(std::move(look));
}

PrinterBios::Window* HostPrinter::window(uint8_t printer) {
    return printer == 0 && port_ ? port_->window() : nullptr;
}

uint8_t HostPrinter::init_port(uint8_t printer) {
    if (printer != 0 || !port_) return printer_status::time_out;
    return port_->status(); // nothing is sent: the paper holds only what the run prints
}

void HostPrinter::finish() {
    if (port_) port_->finish();
}

std::string HostPrinter::failure_account() const {
    return port_ ? port_->account() : std::string();
}

std::string HostPrinter::delivery() const {
    return port_ && port_->account().empty() ? port_->delivery() : std::string();
}

std::vector<std::string> HostPrinter::notes() const {
    return port_ ? port_->notes() : std::vector<std::string>();
}

} // namespace qp
