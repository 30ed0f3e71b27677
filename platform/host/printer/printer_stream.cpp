// A pipe, FIFO or socket as the printer: written when the buffer is full.
//
// A pipe holds no more paper than it takes itself (F_GETPIPE_SZ): the paper
// in the pipe and in the buffer is at most the pipe's size, as a printer with
// a buffer of that size holds it, so that a reader that stops is met while the
// letters print, as a busy printer is: after the time-out without progress
// the character is answered with a time-out.
//
// A reader that goes away is noticed by a watching thread, and the next line
// feed writes the buffer and so meets the failure (EPIPE, SIGPIPE being
// ignored): the failure is told no later than the end of the line.
//
// At the end, the paper the pipe still holds is waited for until its reader
// has taken it (the pipe's unread count is 0), the reader has gone (the bytes
// it never took are a fault), or the time-out passes without progress.
#include "platform/host/printer/printer_stream.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace qp {

namespace {

using Clock = PrinterClock;

// How often a wait for a pipe's reader looks at what it has read: a reader
// taking less than a page at a time wakes no poll.
constexpr auto reader_look = std::chrono::milliseconds(20);
constexpr auto stubborn_pause = std::chrono::milliseconds(10);

int look_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return int(std::clamp<int64_t>(left.count(), 0, reader_look.count()));
}

} // namespace

size_t new_pipe_size() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return 65536; // the usual size
    int size = ::fcntl(ends[1], F_GETPIPE_SZ);
    ::close(ends[0]);
    ::close(ends[1]);
    return size > 0 ? size_t(size) : 65536;
}

ReaderWatch::ReaderWatch(int fd, std::atomic<bool>& gone, std::atomic<int>& closes)
    : wake_(::eventfd(0, EFD_CLOEXEC)), gone_(gone), closes_(closes) {
    if (!wake_) return; // no watch: a vanished reader is then met at the next write
    thread_ = quiet_thread([this, fd] { watch(fd); });
}

ReaderWatch::~ReaderWatch() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
}

void ReaderWatch::watch(int fd) {
    // No events asked for: poll still tells an error (no reader left) or a hang-up.
    pollfd fds[2] = {{fd, 0, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            gone_.store(true, std::memory_order_relaxed);
            closes_.store(1, std::memory_order_relaxed);
            return;
        }
    }
}

StreamPort::StreamPort(std::string name, double timeout_seconds, int fd, bool owned, bool socket)
    : Port(std::move(name), timeout_seconds, HostPrinter::buffer_size) {
    take(fd, owned, socket);
}

StreamPort::StreamPort(std::string path, double timeout_seconds)
    : Port(path, timeout_seconds, HostPrinter::buffer_size), fifo_path_(std::move(path)) {
    mode_ = Mode::stream;
    pipe_size_ = pipe_room_ = new_pipe_size(); // until it is open
}

void StreamPort::take(int fd, bool owned, bool socket) {
    use_descriptor(fd, owned);
    mode_ = Mode::stream;
    socket_ = socket;
    if (!socket) {
        int size = ::fcntl(fd, F_GETPIPE_SZ);
        pipe_size_ = size > 0 ? size_t(size) : 0;
    }
    look_at_pipe();
    try {
        watch_ = std::make_unique<ReaderWatch>(fd, reader_gone_, window_closed());
    } catch (const std::system_error&) {
        watch_.reset(); // no thread to be had: a vanished reader is met at the next write
    }
}

void StreamPort::update_limit() {
    limit_ = pipe_size_ ? std::min(capacity_, fill_ + pipe_room_) : capacity_;
}

bool StreamPort::make_room() {
    if (!flush()) return false;
    return !pipe_size_ || wait_for_pipe_room();
}

void StreamPort::wrote(size_t /*n*/) {
    look_at_pipe();
}

// The bytes the target holds that its reader has not taken yet: a pipe's
// unread count, a socket's send queue.
size_t StreamPort::unread() const {
    int held = 0;
    if (fd_ < 0 || ::ioctl(fd_, socket_ ? SIOCOUTQ : FIONREAD, &held) != 0) return 0;
    return size_t(std::max(held, 0));
}

void StreamPort::look_at_pipe() {
    if (!pipe_size_ || fd_ < 0) return;
    size_t held = unread();
    pipe_room_ = held < pipe_size_ ? pipe_size_ - held : 0;
}

// The pipe holds all the paper it takes: the run waits, as for a busy
// printer, until its reader has taken some.
bool StreamPort::wait_for_pipe_room() {
    Clock::time_point deadline = Clock::now() + timeout_;
    size_t held = unread();
    while (held >= pipe_size_) {
        if (giving_up()) {
            fail(Outcome::given_up, 0);
            return false;
        }
        if (Clock::now() >= deadline) {
            fail(Outcome::timed_out, 0);
            return false;
        }
        pollfd p{fd_, POLLOUT, 0};
        int ready = ::poll(&p, 1, look_ms(deadline));
        size_t now_held = unread();
        // A reader that took paper before it went made room: the character
        // is taken, and the reader's going is met at the end of its line.
        if ((p.revents & (POLLERR | POLLHUP)) && now_held >= pipe_size_) {
            fail(Outcome::failed, EPIPE);
            return false;
        }
        if (now_held < held) {
            progress();
            deadline = last_progress_ + timeout_;
        } else if (ready > 0) {
            std::this_thread::sleep_for(stubborn_pause); // room claimed, none there: do not spin
        }
        held = now_held;
    }
    pipe_room_ = pipe_size_ - held;
    update_limit();
    return true;
}

// The end: the paper the target holds reaches its reader, or what became of
// it is the failure (a reader gone, a time-out). Without `wait`, one look.
// True when the time-out passed or the run is being ended: a command, then,
// is ended at once.
bool StreamPort::drain(bool wait) {
    Clock::time_point deadline = wait ? Clock::now() + timeout_ : Clock::now();
    size_t held = unread();
    while (held > 0) {
        if (reader_left()) {
            if (!failed_) fail(Outcome::failed, EPIPE);
            return false;
        }
        if (giving_up() || Clock::now() >= deadline) {
            if (!failed_) fail(giving_up() ? Outcome::given_up : Outcome::timed_out, 0);
            return true;
        }
        pollfd p{fd_, 0, 0};
        ::poll(&p, 1, look_ms(deadline));
        size_t now_held = unread();
        if (now_held < held) {
            progress();
            if (wait) deadline = last_progress_ + timeout_;
        }
        held = now_held;
    }
    return false;
}

bool StreamPort::reader_left() {
    // No events asked for: poll still tells an error (no reader left) or a hang-up.
    pollfd p{fd_, 0, 0};
    ::poll(&p, 1, 0);
    return (p.revents & (POLLERR | POLLHUP)) != 0;
}

// The end of the paper in the pipe: waited for until its reader has it, and
// what the pipe still holds counted before it is closed.
void StreamPort::end_before_close(bool wait, std::string& /*sync_failure*/,
                                  uint8_t& /*sync_status*/) {
    waited_out_ = timed_out_;
    if (fd_ >= 0 && !(failed_ && !timed_out_)) waited_out_ = drain(wait && !failed_) || waited_out_;
    watch_.reset();
    left_in_pipe_ = unread();
}

// A FIFO opened before its reader came waits for one, up to the deadline.
bool StreamPort::ensure_open(Clock::time_point deadline, int& error) {
    while (fd_ < 0 && !fifo_path_.empty()) {
        int fd = ::open(fifo_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            take(fd, true, false);
            progress();
            break;
        }
        if (errno != ENXIO && errno != EINTR) {
            error = errno;
            return false;
        }
        if (Clock::now() >= deadline || giving_up()) {
            error = 0;
            return false;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(stubborn_pause, deadline - Clock::now()));
    }
    return true;
}

std::string StreamPort::took_text() const {
    return socket_ ? " was sent " + bytes_text(written_) : Port::took_text();
}

// A socket tells what was sent to it and whether its peer closed; what the
// peer read of it is not known.
std::string StreamPort::failure_text() const {
    if (!socket_) return Port::failure_text();
    std::string text;
    switch (failure_outcome_) {
    case Outcome::timed_out:
    case Outcome::given_up:
        text =
            name_ + " was sent " + bytes_text(written_) + ", then took nothing more " +
            (failure_outcome_ == Outcome::given_up ? until_ended_text() : "for " + time_out_text());
        break;
    case Outcome::failed:
    case Outcome::done:
        text = failure_error_ == EPIPE || failure_error_ == ECONNRESET
                   ? name_ + ": its peer closed after " + bytes_text(written_) + " had been sent"
                   : name_ + " could not be written: " + std::strerror(failure_error_);
        break;
    }
    if (uint64_t unsent = taken() - written_)
        text += "; " + bytes_text(unsent) + (unsent == 1 ? " was" : " were") + " never sent";
    return text;
}

std::unique_ptr<HostPrinter::Port> stream_port(std::string name, double timeout_seconds, int fd,
                                               bool owned, bool socket) {
    return std::make_unique<StreamPort>(std::move(name), timeout_seconds, fd, owned, socket);
}

std::unique_ptr<HostPrinter::Port> fifo_port(std::string path, double timeout_seconds) {
    return std::make_unique<StreamPort>(std::move(path), timeout_seconds);
}

} // namespace qp
