// The paper of the host printer and the way bytes get to it: what every kind
// of target shares (the buffer and the window lent on it, the time-out, the
// status and account of a failure), with the rules of each kind in its own
// file:
//
// - printer_file.cpp: a regular file, its disk space reserved ahead and its
//   full buffers written by a thread of its own;
// - printer_stream.h, .cpp: a pipe, FIFO or socket, holding no more paper
//   than the pipe itself takes, and the check at the end that its reader
//   took it;
// - printer_device.cpp: a character device, each character written alone,
//   and the memory devices; anything else, a line at a time;
// - printer_command.cpp: a command with the paper on its standard input (a
//   pipe's paper), its process, and its end.
//
// Nothing is sent after a failure: every later character gets the same
// answer, and the run ends on the first one.
#pragma once

#include "platform/host/file_io.h"
#include "platform/host/printer/printer_target.h"
#include "platform/host/unique_fd.h"

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qp {

using PrinterClock = std::chrono::steady_clock;

// Every character taken by the printer is answered "ready"; these are the
// answers of a character that did not reach the paper.
uint8_t write_error_status(int error); // out of paper for a full disk, else an I/O error
// The size the kernel gives a new pipe: what a FIFO takes before it is open.
size_t new_pipe_size();

// "SIGTERM", "SIGHUP", ...: a signal as the operator's lines name it.
std::string signal_name(int signal);

// A thread of the printer's own. Every signal is blocked in it, so that
// signals stay with the run's own thread, whose handlers and masks expect
// them. Throws std::system_error when no thread can be had.
std::thread quiet_thread(std::function<void()> work);

// The calls a file's paper makes that a slow or stuck file system holds up:
// the system's own, replaced by tests that play such a file system.
struct FileCalls {
    ssize_t (*write)(int, const void*, size_t);
    int (*fsync)(int);
};
FileCalls& file_calls();

// The port LPT1 is connected to on the host, whatever kind of target is on
// it: the buffer and the window lent on it, writing with the time-out, the
// status and account of a failure, and the steps of the end. Each kind of
// target is a class of its own (see the files above) that adds its rules
// through the hooks below; the kind is chosen once, when the target is
// opened.
class HostPrinter::Port {
public:
    using Clock = PrinterClock;

    // Opens the target named (starts the command); PrinterError when it
    // cannot. `timeout_seconds`: how long a character may wait without any
    // progress.
    static std::unique_ptr<Port> open(const PrinterTarget& target, double timeout_seconds);
    virtual ~Port() = default;
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    // Every entry first takes what the run wrote into the window and, on
    // its way out, lends the window again over the buffer as it now is.
    uint8_t put(uint8_t ch) {
        WindowUse use(*this);
        return put_taken(ch);
    }
    uint8_t put_taken(uint8_t ch);
    [[gnu::noinline]] uint8_t put_with_care(uint8_t ch);

    // Puts the characters in order with put's answers, stopping at the first
    // that fails. Runs without a line feed are copied into the buffer whole.
    size_t put_block(const uint8_t* data, size_t n, uint8_t& status) {
        WindowUse use(*this);
        // The common case: room in the buffer, and nothing a line feed would
        // have to write.
        if (!failed_ && !helper_failed_.load(std::memory_order_relaxed) && n <= limit_ - fill_ &&
            (mode_ == Mode::blocks || (mode_ == Mode::stream && !reader_gone()))) {
            std::memcpy(buffer_.get() + fill_, data, n);
            fill_ += n;
            status = printer_status::ready;
            return n;
        }
        return put_block_slowly(data, n, status);
    }
    [[gnu::noinline]] size_t put_block_slowly(const uint8_t* data, size_t n, uint8_t& status);

    uint8_t status();
    // The end of the run; throws PrinterFailure for what the run did not
    // already hear, and completes the account of what it did.
    void finish();
    PrinterBios::Window* window() { return &window_; }
    void give_up_waiting_when(const std::atomic<int>& flag) { give_up_ = &flag; }
    void while_waiting(std::function<void()> look) { while_waiting_ = std::move(look); }
    const std::string& account() const { return account_; }
    // Lines the target itself had for the operator (what a printer command
    // said), once the run's end is over.
    virtual std::vector<std::string> notes() const { return {}; }
    // Where the paper went, once the run's end is over and it all arrived
    // ("paper appended to LPT1.PRN (87,211 bytes)"), for a target that is
    // a file; empty for the others, whose reader tells of it.
    virtual std::string delivery() const { return {}; }

protected:
    enum class Mode {
        blocks,    // written when the buffer fills
        each_line, // written at every line feed too
        each_char, // every character written at once
        stream,    // blocks, and at a line feed once the reader is gone
    };
    enum class Outcome { done, timed_out, given_up, failed };

    Port(std::string name, double timeout_seconds, size_t capacity);
    // The descriptor the paper goes to; `owned` ones are made non-blocking,
    // a shared one (standard output) is never.
    void use_descriptor(int fd, bool owned);

    // ---- what a kind of target adds; the defaults are a plain descriptor's ----
    // Sets limit_: how much of the buffer the run may fill before make_room.
    virtual void update_limit() { limit_ = capacity_; }
    // Makes room for the next character once the buffer is up to its limit.
    virtual bool make_room() { return flush(); }
    // Waits for what a helper thread has in hand; false when it failed.
    virtual bool settle() { return true; }
    // Opens a target that waits for its reader, up to the deadline.
    virtual bool ensure_open(Clock::time_point /*deadline*/, int& /*error*/) { return true; }
    // Writes the buffer's front (flush and the end): write_out unless the
    // kind has its own way.
    virtual Outcome write_buffer(const uint8_t* data, size_t n, size_t& written, int& error,
                                 bool wait) {
        return write_out(data, n, written, error, wait);
    }
    // After the buffer's front went out: `n` bytes of it.
    virtual void wrote(size_t /*n*/) {}
    // A line feed has written its line.
    virtual void line_went() {}
    // A failure's status, with what the port adds; the status when ready.
    virtual uint8_t with_port_status(uint8_t failure) { return failure; }
    virtual uint8_t ready_status() { return printer_status::ready; }
    // Bytes the target took that its reader has not; bytes a helper thread
    // was handed that never went out.
    virtual size_t held() const { return 0; }
    // Whether the paper the target holds may still reach its reader after
    // the run (a pipe or FIFO whose reader is still there): it is then told
    // as left in the pipe, not as lost.
    virtual bool held_may_arrive() const { return false; }
    // " took all 5 bytes": what the target is known to have taken, as the
    // line that ends a run by a signal tells it.
    virtual std::string took_text() const { return " took " + read_text(); }
    virtual uint64_t lost_behind() const { return 0; }
    // The end, before the descriptor is closed (the buffer has gone out as
    // far as it could) and after. A failure met there goes through fail();
    // `sync_failure` takes one that is the target's own, with its status.
    virtual void end_before_close(bool /*wait*/, std::string& /*sync_failure*/,
                                  uint8_t& /*sync_status*/) {}
    virtual void end_after_close() {}
    // The one line that tells the operator what became of the paper: what
    // failed, how much of the paper the target took, how much of it never
    // arrived.
    virtual std::string failure_text() const;

    // ---- shared ----
    Outcome write_out(const uint8_t* data, size_t n, size_t& written, int& error, bool wait = true);
    bool flush(bool wait = true);
    [[gnu::noinline]] uint8_t refusal();
    uint8_t put_alone(uint8_t ch);
    void fail(Outcome outcome, int error);
    uint8_t failure_of(Outcome outcome, int error);
    void progress() { last_progress_ = Clock::now(); }
    // Every look a wait takes comes here: the run's own look while it waits
    // (while_waiting), then whether to give up. On the run's thread only:
    // the look acts on the run's console.
    bool giving_up() const {
        if (while_waiting_) while_waiting_();
        return give_up_->load(std::memory_order_relaxed) != 0;
    }
    bool reader_gone() const { return reader_gone_.load(std::memory_order_relaxed); }
    // A wait is cut into slices so that a request to give up, which may come
    // just before it starts, ends it soon.
    static int wait_slice_ms(Clock::duration left);
    // Pieces of the account: the printer time-out as told, the paper taken
    // and what of it arrived ("all 5 bytes", "3 of 5 bytes"), and what did
    // not ("; 2 bytes did not arrive", or nothing).
    std::string time_out_text() const;
    // "until the run was ended", with the signal that ended it when known
    // ("until SIGTERM ended the run").
    std::string until_ended_text() const;
    // The signal that asked the run to end, or 0.
    int ending_signal() const { return give_up_->load(std::memory_order_relaxed); }
    uint64_t taken() const { return written_ + fill_ + lost_behind(); }
    uint64_t arrived() const { return written_ - std::min<uint64_t>(written_, held()); }
    std::string read_text() const;
    std::string lost_text() const;
    // A count with its thousands grouped, as people read it: 87,211.
    static std::string grouped(uint64_t n) {
        std::string digits = std::to_string(n);
        for (size_t at = digits.size(); at > 3; at -= 3)
            digits.insert(at - 3, ",");
        return digits;
    }
    static std::string bytes_text(uint64_t n) {
        return std::to_string(n) + (n == 1 ? " byte" : " bytes");
    }

    std::string name_; // the target as messages name it
    Clock::duration timeout_;
    Clock::time_point last_progress_ = Clock::now(); // the target last took or read paper
    Mode mode_ = Mode::blocks;
    UniqueFd owned_fd_;
    int fd_ = -1;
    bool blocking_ = false; // a descriptor shared with others: never made non-blocking
    // The flag that closes the window (window_ below).
    std::atomic<int>& window_closed() { return window_.closed; }
    std::atomic<bool> helper_failed_{false}; // a helper met an error the run has not heard
    std::atomic<bool> reader_gone_{false};   // a pipe's reader has gone

    size_t capacity_; // of the buffer
    std::unique_ptr<uint8_t[]> buffer_;
    size_t fill_ = 0;
    size_t limit_;
    uint64_t written_ = 0; // bytes the target has taken

    bool failed_ = false;
    bool timed_out_ = false; // the failure was a time-out: the buffer may still go out
    uint8_t failure_status_ = 0;
    Outcome failure_outcome_ = Outcome::done;
    int failure_error_ = 0;
    std::string account_; // what the host said of the failure, for the operator
    bool finished_ = false;

private:
    // Takes the bytes the run wrote into the window on entry, and lends the
    // window again on the way out.
    struct WindowUse {
        explicit WindowUse(Port& paper) : port_(paper) { paper.take_window(); }
        ~WindowUse() { port_.lend_window(); }
        WindowUse(const WindowUse&) = delete;
        WindowUse& operator=(const WindowUse&) = delete;
        Port& port_;
    };
    void take_window() { fill_ = size_t(window_.next - buffer_.get()); }
    // The window: the buffer after the bytes taken up to the limit (for a
    // file, the end of the space reserved; for a pipe, what the pipe has room
    // for), where neither a line feed nor a failure wants a character to come
    // alone; empty otherwise. A helper meeting an error, or a pipe's reader
    // going, closes it at once through its flag: the run's next characters
    // then come through calls, which tell it.
    void lend_window() {
        window_.next = buffer_.get() + fill_;
        bool open = !failed_ && !finished_ && (mode_ == Mode::blocks || mode_ == Mode::stream);
        window_.end = open ? buffer_.get() + limit_ : window_.next;
    }

    // Its `closed` is set from the threads that close the window (a helper
    // that failed, a reader gone) and by a termination asked for.
    PrinterBios::Window window_;
    // Non-zero while the run is ending: a wait for the target gives up at once.
    const std::atomic<int>* give_up_ = &PrinterBios::Window::never;
    std::function<void()> while_waiting_;
};

// The kinds of port, made by Port::open.
std::unique_ptr<HostPrinter::Port> file_port(std::string name, double timeout_seconds, int fd,
                                             bool owned, off_t size);
std::unique_ptr<HostPrinter::Port> stream_port(std::string name, double timeout_seconds, int fd,
                                               bool owned, bool socket);
std::unique_ptr<HostPrinter::Port> fifo_port(std::string path, double timeout_seconds);
std::unique_ptr<HostPrinter::Port> device_port(std::string name, double timeout_seconds, int fd,
                                               bool owned, dev_t device);
std::unique_ptr<HostPrinter::Port> command_port(const std::string& command, double timeout_seconds);

} // namespace qp
