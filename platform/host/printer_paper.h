// The paper of the host printer and the way bytes get to it: what every kind
// of target shares (the buffer and the window lent on it, the time-out, the
// status and account of a failure), with the rules of each kind in its own
// file:
//
// - printer_file.cpp: a regular file, its disk space reserved ahead and its
//   full buffers written by a thread of its own;
// - printer_stream.cpp: a pipe, FIFO or socket, holding no more paper than
//   the pipe itself takes, and the check at the end that its reader took it;
// - printer_device.cpp: a character device, each character written alone,
//   and the memory devices;
// - printer_command.cpp: a command with the paper on its standard input, its
//   process, and its end.
//
// Nothing is sent after a failure: every later character gets the same
// answer, and the run ends on the first one.
#pragma once

#include "platform/host/printer_target.h"
#include "platform/host/unique_fd.h"

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qp {

using PrinterClock = std::chrono::steady_clock;

// Every character taken by the printer is answered "ready"; these are the
// answers of a character that did not reach the paper.
uint8_t write_error_status(int error); // out of paper for a full disk, else an I/O error
bool disk_full(int error);
// The size the kernel gives a new pipe: what a FIFO takes before it is open.
size_t new_pipe_size();

// A thread of the printer's own. Every signal is blocked in it, so that
// signals stay with the run's own thread, whose handlers and masks expect
// them. Throws std::system_error when no thread can be had.
std::thread quiet_thread(std::function<void()> work);

// Watches a pipe, FIFO or socket for its reader going away, so that the run
// hears of it at the end of the line it prints, without a system call per
// line. Without a thread to be had there is no watch: a vanished reader is
// then met at the next write.
class ReaderWatch {
public:
    // `closes`: a flag set, too, once the reader has gone.
    ReaderWatch(int fd, std::atomic<int>& closes);
    ~ReaderWatch();
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;
    bool reader_gone() const { return gone_.load(std::memory_order_relaxed); }

private:
    void watch(int fd);
    UniqueFd wake_;
    std::atomic<int>& closes_;
    std::atomic<bool> gone_{false};
    std::thread thread_;
};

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

class HostPrinter::Paper {
public:
    using Clock = PrinterClock;

    Paper(const PrinterTarget& target, double timeout_seconds);
    ~Paper();

    // Every entry first takes what the run wrote into the window and, on
    // its way out, lends the window again over the buffer as it now is.
    uint8_t put(uint8_t ch) {
        RoomUse use(*this);
        return put_taken(ch);
    }
    uint8_t put_taken(uint8_t ch);

    // Puts the characters in order with put's answers, stopping at the first
    // that fails. Runs without a line feed are copied into the buffer whole.
    size_t put_block(const uint8_t* data, size_t n, uint8_t& status) {
        RoomUse use(*this);
        // The common case: room in the buffer, and nothing a line feed would
        // have to write.
        if (!failed_ && !writer_failed_.load(std::memory_order_relaxed) && n <= limit_ - fill_ &&
            (mode_ == Mode::reserved_file || mode_ == Mode::blocks ||
             (mode_ == Mode::stream && !reader_gone()))) {
            std::memcpy(buffer_.get() + fill_, data, n);
            fill_ += n;
            status = status_ready;
            return n;
        }
        return put_block_slowly(data, n, status);
    }
    [[gnu::noinline]] size_t put_block_slowly(const uint8_t* data, size_t n, uint8_t& status);

    uint8_t status();
    // The end of the run; throws PrinterFailure for what the run did not
    // already hear.
    void finish();
    PrinterBios::Room* room() { return &room_; }
    void give_up_waiting_when(const std::atomic<int>& flag) { give_up_ = &flag; }
    const std::string& account() const { return account_; }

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
    // file, the end of the space reserved; for a pipe, what the pipe has room
    // for), where neither a line feed nor a failure wants a character to come
    // alone; empty otherwise. The writer meeting an error, or a pipe's reader
    // going, closes it at once through its flag: the run's next characters
    // then come through calls, which tell it.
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
    static int wait_slice_ms(Clock::duration left);
    Clock::time_point deadline_after_progress() const { return last_progress_ + timeout_; }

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
        void end();          // ends the thread once it has written the block in hand
    };

    // What became of a command, for the account of its failure.
    enum class CommandEnd {
        running,
        exited, // by itself; its wait status is command_status_
        ended,  // it neither read nor exited in time: it was made to end
    };

    // ---- shared (printer_paper.cpp) ----
    void take(int fd, bool owned);
    Outcome write_out(const uint8_t* data, size_t n, size_t& written, int& error,
                      bool wait = true);
    bool flush(bool wait = true);
    [[gnu::noinline]] uint8_t refusal();
    bool make_room();
    void fail(Outcome outcome, int error);
    uint8_t failure_of(Outcome outcome, int error);
    // The one line that tells the operator what became of the paper: what
    // failed, how much of the paper the target took, how much of it never
    // arrived, and what became of a command.
    std::string failure_text() const;
    void update_limit();
    void progress() { last_progress_ = Clock::now(); }
    std::string seconds_text() const;

    // ---- a regular file (printer_file.cpp) ----
    void take_file(int fd, off_t size);
    bool hand_over();
    void write_block(const Writer::Block& block);
    void writer_loop();
    bool settle_writer();
    bool reserve();
    std::string finish_file(uint8_t& status); // the sync's failure, or ""

    // ---- a pipe, FIFO or socket (printer_stream.cpp) ----
    void take_stream(int fd, bool socket);
    bool ensure_open(Clock::time_point deadline, int& error);
    bool reader_gone() const;
    size_t unread() const;
    void look_at_pipe();
    bool wait_for_pipe_room();
    bool drain(bool wait);

    // ---- a character device (printer_device.cpp) ----
    void take_device(int fd, dev_t device);
    uint8_t put_alone(uint8_t ch);
    uint8_t port_status_of(uint8_t failure); // a failure's status, with the port's added
    uint8_t ready_status();                  // the port's status, or ready

    // ---- a command (printer_command.cpp) ----
    void start_command(const std::string& command);
    void end_command(bool wait);
    std::string command_end_text(const std::string& read) const;

    std::string name_; // the target as messages name it
    Clock::duration timeout_;
    Clock::time_point last_progress_ = Clock::now(); // the target last took or read paper
    Mode mode_ = Mode::blocks;
    UniqueFd owned_fd_;
    int fd_ = -1;
    bool blocking_ = false; // a descriptor shared with others: never made non-blocking
    bool regular_file_ = false;
    bool memory_device_ = false;        // /dev/null and its kind
    bool port_status_ = false;          // the device answers LPGETSTATUS
    bool socket_ = false;               // a socket: its unread count is its send queue
    size_t pipe_size_ = 0;              // a pipe's capacity: the paper it may hold in all
    std::string fifo_path_;             // a FIFO still waiting for its reader
    std::atomic<int> window_closed_{0}; // set from the threads that close the window
    std::unique_ptr<ReaderWatch> watch_;
    std::unique_ptr<PrinterCommand> command_;
    size_t left_in_pipe_ = 0; // what the pipe held unread when it was closed
    CommandEnd command_end_ = CommandEnd::running;
    int command_status_ = 0;

    size_t capacity_ = buffer_size; // of each buffer
    std::unique_ptr<uint8_t[]> buffer_{new uint8_t[buffer_size]};
    // The writer's buffers, made as the hand-overs first need them; the next
    // to be filled is `next_spare_`, written longest ago.
    std::array<std::unique_ptr<uint8_t[]>, Writer::depth> spares_;
    size_t next_spare_ = 0;
    size_t fill_ = 0;
    size_t limit_ = buffer_size;
    size_t pipe_room_ = 0; // what a pipe took room for at the last look, beyond what it holds
    off_t file_end_ = 0;     // where the buffer being filled lands in a file
    off_t reserved_end_ = 0; // the end of the disk space reserved for it
    off_t size_limit_ = std::numeric_limits<off_t>::max();
    uint64_t written_ = 0; // bytes the target has taken

    PrinterBios::Room room_{nullptr, nullptr, &window_closed_};

    bool failed_ = false;
    bool timed_out_ = false; // the failure was a time-out: the buffer may still go out
    bool given_up_ = false;  // that time-out was cut short: the run was ending
    // Non-zero while the run is ending: a wait for the target gives up at once.
    const std::atomic<int>* give_up_ = &PrinterBios::Room::never;
    uint8_t failure_status_ = 0;
    Outcome failure_outcome_ = Outcome::done;
    int failure_error_ = 0;
    std::string account_; // what the host said of the failure, for the operator
    bool finished_ = false;

    // Last, so that the thread has ended before the buffers and the file go.
    std::atomic<bool> writer_failed_{false}; // the writer met an error the run has not heard
    Writer writer_;
};

} // namespace qp
