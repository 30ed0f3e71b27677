#include "platform/host/printer_target.h"

#include "platform/host/unique_fd.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/lp.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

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

namespace {

using Clock = std::chrono::steady_clock;

constexpr off_t reserve_chunk = off_t(8) << 20; // disk space claimed ahead at once
// How much paper a file's writer lets pile up before it starts its writeback:
// starting each buffer's alone makes a disk request, and an interrupt, for
// every 128 KiB, which costs the run more than the sync at the end saves.
constexpr off_t writeback_step = off_t(1) << 20;
constexpr auto stubborn_pause = std::chrono::milliseconds(10);
constexpr auto wait_slice =
    std::chrono::milliseconds(100); // the longest wait without a look at giving up

std::string error_text(int error) {
    return std::strerror(error);
}

bool disk_full(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

// The status of a character that did not reach the paper because of `error`.
uint8_t write_error_status(int error) {
    return disk_full(error) ? HostPrinter::status_out_of_paper : HostPrinter::status_io_error;
}

// A thread of the printer's own. Every signal is blocked in it, so that
// signals stay with the run's own thread, whose handlers and masks expect them.
template <class Work> std::thread quiet_thread(Work work) {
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

// Watches a pipe, FIFO or socket for its reader going away, so that the run
// hears of it at the end of the line it prints, without a system call per
// line. Signals stay with the run's own thread.
class ReaderWatch {
public:
    // `closes`: a flag set, too, once the reader has gone.
    ReaderWatch(int fd, std::atomic<int>& closes)
        : wake_(::eventfd(0, EFD_CLOEXEC)), closes_(closes) {
        if (!wake_) return; // no watch: a vanished reader is then met at the next write
        thread_ = quiet_thread([this, fd] { watch(fd); });
    }
    ~ReaderWatch() {
        if (thread_.joinable()) {
            uint64_t one = 1;
            while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
            }
            thread_.join();
        }
    }
    bool reader_gone() const { return gone_.load(std::memory_order_relaxed); }

private:
    void watch(int fd) {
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
    UniqueFd wake_;
    std::atomic<int>& closes_;
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

} // namespace

// The paper and the way bytes get to it.
//
// Characters are taken into a buffer and written in large blocks; what keeps
// the BIOS answers true depends on the kind of target:
//
// - A regular file: disk space is reserved ahead of the bytes taken, in
//   chunks of 8 MiB, with fallocate(FALLOC_FL_KEEP_SIZE) (the file's size
//   does not change, so an interrupted run leaves no zeros behind). A
//   buffered byte then has its place on the disk and its write can no longer
//   meet a full disk or quota: "out of paper" is answered exactly on the
//   first character for which no space can be reserved (the chunk is halved
//   down to the bytes needed before giving up), after everything taken
//   before it has been written. The reservation beyond the paper is given
//   back at the end (ftruncate to the file's size) and the file is synced.
//   A full buffer is handed to a writer thread and the run fills another one
//   meanwhile; it waits for the writer only when every buffer is full, and
//   before anything it writes itself (the bytes before a full disk, the end).
//   After each MiB the writer asks the kernel to start writing it back, so
//   that the sync at the end has little left to wait for. A write error the
//   writer meets (EIO and the like) makes the printer fail at the first
//   character the run sends through a call once the writer has told it, not
//   at the character that filled the buffer: as the run writes into the
//   window without a call, and the writer may still hold blocks after the one
//   that failed, that is at the latest the character that hands over the
//   buffer it can only have once it is done with the failed one. Paper the
//   run was never told had failed is reported by finish, which waits for the
//   writer first.
//   A hardware I/O error shows only at writeback, which no buffering changes.
//   Where the file system cannot reserve (EOPNOTSUPP), each line is written
//   at its line feed, so a failure is told at the end of its line.
// - A pipe, FIFO or socket: written when the buffer is full. A reader that
//   goes away is noticed by a watching thread, and the next line feed writes
//   the buffer and so meets the failure (EPIPE, SIGPIPE being ignored): the
//   failure is told no later than the end of the line. A reader that stops
//   reading makes the write wait; after the time-out without progress the
//   character is answered with a time-out.
// - A character device: a printer (one that answers LPGETSTATUS) or a
//   terminal takes each character with its own write, as the BIOS sends it,
//   so each answer is that character's; the port's status register refines
//   a failure (out of paper). The memory devices (/dev/null, /dev/full)
//   answer every write alike: the first line is written at its line feed,
//   and once that has worked they are buffered like a file.
//
// Nothing is sent after a failure: every later character gets the same
// answer, and the run ends on the first one.
class HostPrinter::Paper {
public:
    Paper(const PrinterTarget& target, double timeout_seconds);
    ~Paper() {
        try {
            finish_steps(); // a run that never called finish(): quietly
        } catch (...) {
        }
    }

    // Every entry first takes what the run wrote into the window and, on
    // its way out, lends the window again over the buffer as it now is.
    uint8_t put(uint8_t ch) {
        RoomUse use(*this);
        return put_taken(ch);
    }
    uint8_t put_taken(uint8_t ch) {
        if (failed_ || writer_failed_.load(std::memory_order_relaxed)) [[unlikely]]
            return refusal();
        if (mode_ == Mode::each_char) return put_alone(ch);
        if (fill_ == limit_ && !make_room()) return failure_status_;
        buffer_[fill_++] = ch;
        if (ch == '\n' && (mode_ == Mode::each_line || (watch_ && watch_->reader_gone()))) {
            if (!flush()) {
                --fill_; // the line feed is the refused character: it is never sent
                return failure_status_;
            }
            if (memory_device_) mode_ = Mode::blocks;
        }
        return status_ready;
    }

    // Puts the characters in order with put's answers, stopping at the first
    // that fails. Runs without a line feed are copied into the buffer whole.
    size_t put_block(const uint8_t* data, size_t n, uint8_t& status) {
        RoomUse use(*this);
        // The common case: room in the buffer, and nothing a line feed would
        // have to write.
        if (!failed_ && !writer_failed_.load(std::memory_order_relaxed) && n <= limit_ - fill_ &&
            (mode_ == Mode::reserved_file || mode_ == Mode::blocks ||
             (mode_ == Mode::stream && !(watch_ && watch_->reader_gone())))) {
            std::memcpy(buffer_.get() + fill_, data, n);
            fill_ += n;
            status = status_ready;
            return n;
        }
        return put_block_slowly(data, n, status);
    }
    [[gnu::noinline]] size_t put_block_slowly(const uint8_t* data, size_t n, uint8_t& status);

    uint8_t status();
    std::string finish_steps();
    PrinterBios::Room* room() { return &room_; }
    void give_up_waiting_when(const std::atomic<int>& flag) { give_up_ = &flag; }

private:
    // Takes the bytes the run wrote into the window on entry, and lends the
    // window again on the way out.
    struct RoomUse {
        explicit RoomUse(Paper& paper) : paper_(paper) { paper.take_room(); }
        ~RoomUse() { paper_.lend_room(); }
        RoomUse(const RoomUse&) = delete;
        RoomUse& operator=(const RoomUse&) = delete;
        Paper& paper_;
    };
    void take_room() { fill_ = size_t(room_.next - buffer_.get()); }
    // The window: the buffer after the bytes taken up to the limit (for a
    // file, the end of the space reserved), where neither a line feed nor a
    // failure wants a character to come alone; empty otherwise. The writer
    // meeting an error, or a pipe's reader going, closes it at once through
    // its flag: the run's next characters then come through calls, which
    // tell it.
    void lend_room() {
        room_.next = buffer_.get() + fill_;
        bool open =
            !failed_ && !finished_ &&
            (mode_ == Mode::reserved_file || mode_ == Mode::blocks || mode_ == Mode::stream);
        room_.end = open ? buffer_.get() + limit_ : room_.next;
    }

    bool giving_up() const { return give_up_->load(std::memory_order_relaxed) != 0; }
    // A wait is cut into slices so that a request to give up, which may come
    // just before it starts, ends it soon.
    static int wait_slice_ms(Clock::duration left) {
        return int(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                     wait_slice.count()));
    }

    enum class Mode {
        reserved_file, // a regular file with disk space reserved ahead
        blocks,        // written when the buffer fills
        each_line,     // written at every line feed too
        each_char,     // every character written at once
        stream,        // a pipe, FIFO or socket: blocks, and at a line feed once the reader is gone
    };
    enum class Outcome { done, timed_out, given_up, failed };

    // The writer of a regular file's full buffers, on a thread of its own that
    // starts with the first. It holds up to `depth` blocks, written in turn.
    // The run reads the fields after the queue only when the queue is empty.
    struct Writer {
        static constexpr size_t depth = file_buffers - 1;
        struct Block {
            const uint8_t* data;
            size_t size;
            off_t offset; // where the block lands in the file
        };
        std::thread thread;
        bool no_thread = false; // none could be started: the run writes the blocks itself
        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        std::array<Block, depth> queue{}; // the blocks from `first` on, `count` of them
        size_t first = 0, count = 0;
        Outcome outcome = Outcome::done; // of the write that failed
        int error = 0;
        size_t lost = 0;           // bytes handed over that did not reach the file
        off_t writeback_from = -1; // written, its writeback not yet started

        ~Writer() { end(); } // normally the run's finish has ended the thread already
        // Ends the thread once it has written the block in hand.
        void end() {
            if (!thread.joinable()) return;
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            changed.notify_all();
            thread.join();
        }
    };

    void open_path(const std::string& path);
    void open_standard_output();
    void start_command(const std::string& command);
    void take(int fd, bool owned);
    bool ensure_open(Clock::time_point deadline, int& error);
    Outcome write_out(const uint8_t* data, size_t n, size_t& written, int& error);
    bool flush();
    bool hand_over();
    void write_block(const Writer::Block& block);
    void writer_loop();
    bool settle_writer();
    [[gnu::noinline]] uint8_t refusal();
    bool make_room();
    bool reserve();
    void fail(uint8_t status);
    uint8_t put_alone(uint8_t ch);
    uint8_t failure_of(Outcome outcome, int error);
    void update_limit() {
        limit_ = mode_ == Mode::reserved_file
                     ? size_t(std::min<off_t>(off_t(capacity_), reserved_end_ - file_end_))
                     : capacity_;
    }

    std::string name_; // the target as messages name it
    Clock::duration timeout_;
    Mode mode_ = Mode::blocks;
    UniqueFd owned_fd_;
    int fd_ = -1;
    bool blocking_ = false; // a descriptor shared with others: never made non-blocking
    bool regular_file_ = false;
    bool memory_device_ = false;        // /dev/null and its kind
    bool port_status_ = false;          // the device answers LPGETSTATUS
    std::string fifo_path_;             // a FIFO still waiting for its reader
    std::atomic<int> window_closed_{0}; // set from the threads that close the window
    std::unique_ptr<ReaderWatch> watch_;
    pid_t command_ = -1;

    size_t capacity_ = buffer_size; // of each buffer
    std::unique_ptr<uint8_t[]> buffer_{new uint8_t[buffer_size]};
    // The writer's buffers, made as the hand-overs first need them; the next
    // to be filled is `next_spare_`, written longest ago.
    std::array<std::unique_ptr<uint8_t[]>, Writer::depth> spares_;
    size_t next_spare_ = 0;
    size_t fill_ = 0;
    size_t limit_ = buffer_size;
    off_t file_end_ = 0;     // where the buffer being filled lands in a file
    off_t reserved_end_ = 0; // the end of the disk space reserved for it
    off_t size_limit_ = std::numeric_limits<off_t>::max();

    PrinterBios::Room room_{nullptr, nullptr, &window_closed_};

    bool failed_ = false;
    bool timed_out_ = false; // the failure was a time-out: the buffer may still go out
    bool given_up_ = false;  // that time-out was cut short: the run was ending
    // Non-zero while the run is ending: a wait for the target gives up at once.
    const std::atomic<int>* give_up_ = &PrinterBios::Room::never;
    uint8_t failure_status_ = 0;
    bool finished_ = false;

    // Last, so that the thread has ended before the buffers and the file go.
    std::atomic<bool> writer_failed_{false}; // the writer met an error the run has not heard
    Writer writer_;
};

HostPrinter::Paper::Paper(const PrinterTarget& target, double timeout_seconds)
    : timeout_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(timeout_seconds))) {
    // A reader that goes away is a write error, not the end of the process;
    // a file beyond the size limit is a full disk.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    switch (target.kind) {
    case PrinterTarget::Kind::path: open_path(target.text); break;
    case PrinterTarget::Kind::standard_output: open_standard_output(); break;
    case PrinterTarget::Kind::command: start_command(target.text); break;
    case PrinterTarget::Kind::none: break;
    }
    update_limit();
    lend_room();
}

void HostPrinter::Paper::open_path(const std::string& path) {
    name_ = path;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                    0666);
    if (fd < 0) {
        int error = errno;
        struct stat st {};
        if (error == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            // A FIFO nobody reads yet: the first write waits for its reader.
            fifo_path_ = path;
            mode_ = Mode::stream;
            return;
        }
        throw PrinterError("cannot open the printer target " + path + ": " + error_text(error));
    }
    take(fd, true);
}

void HostPrinter::Paper::open_standard_output() {
    name_ = "standard output";
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0)
        throw PrinterError("the printer target is standard output, which is closed");
    if (!S_ISREG(st.st_mode)) {
        // An open file description of our own, so that it can be made
        // non-blocking without touching the one the shell handed over.
        int fd = ::open("/proc/self/fd/1", O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            take(fd, true);
            return;
        }
    }
    take(STDOUT_FILENO, false);
}

void HostPrinter::Paper::start_command(const std::string& command) {
    name_ = "the printer command";
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw PrinterError("cannot make a pipe for the printer command: " + error_text(errno));
    // Both ends away from 0 to 2, so that the child's standard input is set
    // by a real dup2 whatever this process has open.
    UniqueFd read_end(::fcntl(ends[0], F_DUPFD_CLOEXEC, 3));
    UniqueFd write_end(::fcntl(ends[1], F_DUPFD_CLOEXEC, 3));
    ::close(ends[0]);
    ::close(ends[1]);
    if (!read_end || !write_end)
        throw PrinterError("cannot make a pipe for the printer command: " + error_text(errno));

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
    posix_spawnattr_init(&attributes);
    // The command starts with every signal in its default state and none
    // blocked, whatever the run has set for itself (SIGPIPE ignored above).
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::string shell_name = "sh", dash_c = "-c", text = command;
    char* argv[] = {shell_name.data(), dash_c.data(), text.data(), nullptr};
    int error = ::posix_spawn(&command_, "/bin/sh", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        command_ = -1;
        throw PrinterError("cannot start the printer command: " + error_text(error));
    }
    read_end.reset();
    take(write_end.release(), true);
}

// Settles how the paper goes to this descriptor, by what it is.
void HostPrinter::Paper::take(int fd, bool owned) {
    if (owned) owned_fd_.reset(fd);
    fd_ = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw PrinterError("cannot use the printer target " + name_ + ": " + error_text(errno));
    if (S_ISREG(st.st_mode)) {
        regular_file_ = true;
        mode_ = Mode::reserved_file;
        if (fill_ == 0) { // larger buffers for the writer thread: it is woken less often
            capacity_ = file_buffer_size;
            buffer_.reset(new uint8_t[capacity_]);
        }
        bool appending = (::fcntl(fd, F_GETFL) & O_APPEND) != 0;
        file_end_ = ::lseek(fd, 0, appending ? SEEK_END : SEEK_CUR);
        if (file_end_ < 0) file_end_ = st.st_size;
        reserved_end_ = file_end_;
        if (rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            size_limit_ = off_t(std::min<rlim_t>(limit.rlim_cur, rlim_t(size_limit_)));
        return;
    }
    if (owned) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
        blocking_ = true;
    }
    if (S_ISCHR(st.st_mode)) {
        int port = 0;
        port_status_ = ::ioctl(fd, LPGETSTATUS, &port) == 0;
        memory_device_ = major(st.st_rdev) == 1; // mem, null, zero, full, random, ...
        mode_ = memory_device_ ? Mode::each_line : Mode::each_char;
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
        mode_ = Mode::stream;
        watch_ = std::make_unique<ReaderWatch>(fd, window_closed_);
    } else {
        mode_ = Mode::each_line; // a block device or the like: no reservation to be had
    }
}

// A FIFO opened before its reader came waits for one, up to the deadline.
bool HostPrinter::Paper::ensure_open(Clock::time_point deadline, int& error) {
    while (fd_ < 0) {
        int fd = ::open(fifo_path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            take(fd, true);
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

// Writes `n` bytes, waiting while the target makes progress; `written` tells
// how many went out whatever the outcome.
HostPrinter::Paper::Outcome HostPrinter::Paper::write_out(const uint8_t* data, size_t n,
                                                          size_t& written, int& error) {
    written = 0;
    error = 0;
    Clock::time_point deadline = Clock::now() + timeout_;
    if (!ensure_open(deadline, error))
        return error ? Outcome::failed : giving_up() ? Outcome::given_up : Outcome::timed_out;
    bool said_ready = false;
    while (written < n) {
        size_t chunk = n - written;
        if (blocking_) {
            // A shared blocking descriptor: wait until it takes something,
            // then hand it no more than a pipe takes at once without blocking.
            Clock::duration left = deadline - Clock::now();
            if (left <= Clock::duration::zero()) return Outcome::timed_out;
            if (giving_up()) return Outcome::given_up;
            pollfd p{fd_, POLLOUT, 0};
            int ready = ::poll(&p, 1, wait_slice_ms(left));
            if (ready < 0 && errno != EINTR) {
                error = errno;
                return Outcome::failed;
            }
            if (ready <= 0) continue;
            chunk = std::min<size_t>(chunk, PIPE_BUF);
        }
        ssize_t got = ::write(fd_, data + written, chunk);
        if (got > 0) {
            written += size_t(got);
            deadline = Clock::now() + timeout_;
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

uint8_t HostPrinter::Paper::failure_of(Outcome outcome, int error) {
    // A wait given up is answered as the time-out it cut short.
    uint8_t status = outcome == Outcome::timed_out || outcome == Outcome::given_up
                         ? status_time_out
                         : write_error_status(error);
    // A printer port tells more: paper out, off line.
    if (port_status_) {
        int port = 0;
        if (::ioctl(fd_, LPGETSTATUS, &port) == 0) status |= pc_printer_status(port);
    }
    return status;
}

void HostPrinter::Paper::fail(uint8_t status) {
    failed_ = true;
    failure_status_ = status;
}

// Writes the buffer. On a failure the bytes not written stay at its front.
bool HostPrinter::Paper::flush() {
    if (!settle_writer()) return false; // what the writer has goes first
    size_t written = 0;
    int error = 0;
    Outcome outcome = fill_ ? write_out(buffer_.get(), fill_, written, error) : Outcome::done;
    file_end_ += off_t(written);
    std::memmove(buffer_.get(), buffer_.get() + written, fill_ - written);
    fill_ -= written;
    update_limit();
    if (outcome == Outcome::done) return true;
    timed_out_ = outcome == Outcome::timed_out || outcome == Outcome::given_up;
    given_up_ = outcome == Outcome::given_up;
    fail(failure_of(outcome, error));
    return false;
}

// Gives the full buffer to the writer, once it has room for it, and goes on
// with the buffer it wrote longest ago.
bool HostPrinter::Paper::hand_over() {
    std::unique_ptr<uint8_t[]>& spare = spares_[next_spare_];
    if (!spare) spare.reset(new uint8_t[capacity_]);
    {
        std::unique_lock<std::mutex> lock(writer_.mutex);
        writer_.changed.wait(lock, [this] { return writer_.count < Writer::depth; });
    }
    if (writer_failed_.load(std::memory_order_relaxed)) return settle_writer();
    Writer::Block block{buffer_.get(), fill_, file_end_};
    if (!writer_.thread.joinable() && !writer_.no_thread) {
        try {
            writer_.thread = quiet_thread([this] { writer_loop(); });
        } catch (const std::system_error&) {
            writer_.no_thread = true;
        }
    }
    if (writer_.no_thread) {
        write_block(block);
    } else {
        {
            std::lock_guard<std::mutex> lock(writer_.mutex);
            writer_.queue[(writer_.first + writer_.count) % Writer::depth] = block;
            ++writer_.count;
        }
        writer_.changed.notify_all();
    }
    std::swap(buffer_, spare);
    next_spare_ = (next_spare_ + 1) % Writer::depth;
    file_end_ += off_t(fill_);
    fill_ = 0;
    update_limit();
    return true;
}

// The writer's work on a block. Nothing goes out after a failure: the blocks
// after it are counted as lost.
void HostPrinter::Paper::write_block(const Writer::Block& block) {
    if (writer_failed_.load(std::memory_order_relaxed) || writer_.outcome != Outcome::done) {
        writer_.lost += block.size;
        return;
    }
    size_t written = 0;
    int error = 0;
    Outcome outcome = write_out(block.data, block.size, written, error);
    if (outcome != Outcome::done) {
        writer_.outcome = outcome;
        writer_.error = error;
        writer_.lost += block.size - written;
        writer_failed_.store(true, std::memory_order_relaxed);
        window_closed_.store(1, std::memory_order_relaxed);
        return;
    }
    // Starts the writeback of what has been written (it does not wait for
    // it), once there is a writeback step of it. A file system or file that
    // cannot do this just leaves it to the sync at the end; any other error
    // is the disk's, and the paper fails.
    off_t end = block.offset + off_t(block.size);
    if (writer_.writeback_from < 0) writer_.writeback_from = block.offset;
    if (end - writer_.writeback_from < writeback_step) return;
    off_t from = std::exchange(writer_.writeback_from, -1);
    if (::sync_file_range(fd_, from, end - from, SYNC_FILE_RANGE_WRITE) != 0 && errno != EINVAL &&
        errno != ENOSYS && errno != ESPIPE) {
        writer_.outcome = Outcome::failed;
        writer_.error = errno;
        writer_failed_.store(true, std::memory_order_relaxed);
        window_closed_.store(1, std::memory_order_relaxed);
    }
}

void HostPrinter::Paper::writer_loop() {
    std::unique_lock<std::mutex> lock(writer_.mutex);
    for (;;) {
        writer_.changed.wait(lock, [this] { return writer_.count || writer_.stop; });
        if (!writer_.count) return;
        Writer::Block block = writer_.queue[writer_.first];
        lock.unlock();
        write_block(block);
        lock.lock();
        writer_.first = (writer_.first + 1) % Writer::depth;
        --writer_.count;
        writer_.changed.notify_all();
    }
}

// Waits until the writer has written every block it holds. False, with the
// printer failed, when it met an error.
bool HostPrinter::Paper::settle_writer() {
    if (!spares_[0]) return true; // nothing was ever handed over
    {
        std::unique_lock<std::mutex> lock(writer_.mutex);
        writer_.changed.wait(lock, [this] { return writer_.count == 0; });
    }
    if (writer_.outcome == Outcome::done) return true;
    if (!failed_) {
        timed_out_ = writer_.outcome == Outcome::timed_out;
        fail(failure_of(writer_.outcome, writer_.error));
    }
    return false;
}

// A character sent after a failure, or after the writer met one: the failure
// is the answer.
uint8_t HostPrinter::Paper::refusal() {
    if (!failed_) settle_writer();
    return failure_status_;
}

bool HostPrinter::Paper::make_room() {
    if (fill_ == capacity_ && !(mode_ == Mode::reserved_file ? hand_over() : flush())) return false;
    if (mode_ == Mode::reserved_file && file_end_ + off_t(fill_) >= reserved_end_ && !reserve())
        return false;
    update_limit();
    return true;
}

// Claims disk space beyond what the buffered bytes already have, for at
// least one more byte.
bool HostPrinter::Paper::reserve() {
    off_t need = file_end_ + off_t(fill_) + 1 - reserved_end_;
    for (off_t length = reserve_chunk;; length /= 2) {
        off_t want = std::min(std::max(length, need), size_limit_ - reserved_end_);
        int error = EFBIG; // beyond the process's file size limit
        if (want >= need) {
            if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, reserved_end_, want) == 0) {
                reserved_end_ += want;
                return true;
            }
            error = errno;
        }
        if (error == EINTR) {
            length *= 2;
            continue;
        }
        if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
            mode_ = Mode::each_line; // this file system reserves nothing
            return true;
        }
        if (!disk_full(error) || want <= need) {
            // No room for this character: everything taken before it has
            // its space and goes out now; the character is refused.
            uint8_t status = write_error_status(error);
            flush();
            fail(status);
            return false;
        }
    }
}

// A block that meets a full buffer, a line feed that writes, a failure or a
// target that takes each character alone.
size_t HostPrinter::Paper::put_block_slowly(const uint8_t* data, size_t n, uint8_t& status) {
    size_t done = 0;
    while (done < n) {
        if (failed_ || mode_ == Mode::each_char || writer_failed_.load(std::memory_order_relaxed)) {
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
        bool line_feeds_write = mode_ == Mode::each_line || (watch_ && watch_->reader_gone());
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
        status = status_ready;
    }
    return done;
}

uint8_t HostPrinter::Paper::put_alone(uint8_t ch) {
    size_t written = 0;
    int error = 0;
    Outcome outcome = write_out(&ch, 1, written, error);
    if (outcome == Outcome::done) return status_ready;
    fail(failure_of(outcome, error));
    return failure_status_;
}

uint8_t HostPrinter::Paper::status() {
    RoomUse use(*this);
    if (failed_ || writer_failed_.load(std::memory_order_relaxed)) return refusal();
    int port = 0;
    if (port_status_ && ::ioctl(fd_, LPGETSTATUS, &port) == 0) return pc_printer_status(port);
    return status_ready;
}

// The end of the run: the answer is what the run did not already hear.
std::string HostPrinter::Paper::finish_steps() {
    if (finished_) return "";
    RoomUse use(*this);
    finished_ = true;
    std::string trouble;
    auto tell = [&](const std::string& what) { trouble += (trouble.empty() ? "" : "; ") + what; };

    // What the printer took before a time-out may go out yet; after a write
    // error the run has already heard that its paper is not complete. The
    // writer's blocks go first, and its thread ends before the file is synced.
    bool had_failed = failed_;
    if (fill_ && (!failed_ || timed_out_)) flush();
    settle_writer();
    writer_.end();
    if (failed_ && !had_failed) {
        size_t lost = writer_.lost + fill_;
        if (lost)
            tell(std::to_string(lost) + " bytes taken for " + name_ + " did not arrive: " +
                 (given_up_    ? "the run was ended while the printer took nothing"
                  : timed_out_ ? "no progress for the printer time-out"
                               : "a write error"));
        else
            tell(name_ + " could not be written: " + error_text(writer_.error));
    }
    if (regular_file_) {
        struct stat st {};
        if (reserved_end_ > file_end_ && ::fstat(fd_, &st) == 0)
            ::ftruncate(fd_, st.st_size); // gives back the space reserved beyond the paper
        if (::fsync(fd_) != 0 && errno != EINVAL)
            tell(name_ + " could not be synced: " + error_text(errno));
    }
    watch_.reset();
    owned_fd_.reset(); // the command sees the end of its input
    fd_ = -1;
    if (command_ > 0) {
        int status = 0;
        while (::waitpid(command_, &status, 0) < 0 && errno == EINTR) {
        }
        command_ = -1;
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            tell("the printer command exited with status " + std::to_string(WEXITSTATUS(status)));
        else if (WIFSIGNALED(status))
            tell("the printer command was ended by signal " + std::to_string(WTERMSIG(status)) +
                 " (" + strsignal(WTERMSIG(status)) + ")");
    }
    return trouble;
}

HostPrinter::HostPrinter(const PrinterTarget& target, double timeout_seconds) {
    if (target.kind != PrinterTarget::Kind::none)
        paper_ = std::make_unique<Paper>(target, timeout_seconds);
}

HostPrinter::~HostPrinter() = default;

uint8_t HostPrinter::print_char(uint8_t printer, uint8_t ch) {
    // Only LPT1 has paper; a printer without a port never takes a character.
    if (printer != 0 || !paper_) return status_time_out;
    return paper_->put(ch);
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
    constexpr uint8_t failing = status_io_error | status_time_out;
    if (printer == 0 && paper_ && (stop & failing) == failing && (stop & status_ready) == 0)
        [[likely]] {
        status = status_unset;
        return paper_->put_block(data, n, status);
    }
    return one_by_one(printer, data, n, stop, status);
}

void HostPrinter::give_up_waiting_when(const std::atomic<int>& flag) {
    if (paper_) paper_->give_up_waiting_when(flag);
}

PrinterBios::Room* HostPrinter::room(uint8_t printer) {
    return printer == 0 && paper_ ? paper_->room() : nullptr;
}

uint8_t HostPrinter::init_port(uint8_t printer) {
    if (printer != 0 || !paper_) return status_time_out;
    return paper_->status(); // nothing is sent: the paper holds only what the run prints
}

void HostPrinter::finish() {
    if (!paper_) return;
    std::string trouble = paper_->finish_steps();
    if (!trouble.empty()) throw PrinterError(trouble);
}

} // namespace qp
