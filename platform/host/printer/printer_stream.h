// A pipe, FIFO or socket as the printer; a printer command's paper is one
// too (printer_command.cpp).
#pragma once

#include "platform/host/printer/printer_port.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace qp {

// Watches a pipe, FIFO or socket for its reader going away, so that the run
// hears of it at the end of the line it prints, without a system call per
// line. Without a thread to be had there is no watch: a vanished reader is
// then met at the next write.
class ReaderWatch {
public:
    // `gone` and `closes` are set once the reader has gone.
    ReaderWatch(int fd, std::atomic<bool>& gone, std::atomic<int>& closes);
    ~ReaderWatch();
    ReaderWatch(const ReaderWatch&) = delete;
    ReaderWatch& operator=(const ReaderWatch&) = delete;

private:
    void watch(int fd);
    UniqueFd wake_;
    std::atomic<bool>& gone_;
    std::atomic<int>& closes_;
    std::thread thread_;
};

class StreamPort : public HostPrinter::Port {
public:
    // An open pipe, FIFO or socket.
    StreamPort(std::string name, double timeout_seconds, int fd, bool owned, bool socket);
    // A FIFO that waits for its reader: it is opened by the first write.
    StreamPort(std::string path, double timeout_seconds);

protected:
    void update_limit() override;
    bool make_room() override;
    bool ensure_open(Clock::time_point deadline, int& error) override;
    void wrote(size_t n) override;
    // A socket's send queue is counted in the kernel's units, not the
    // paper's: what its peer took is not known, only what was sent.
    size_t held() const override { return socket_ ? 0 : fd_ >= 0 ? unread() : left_in_pipe_; }
    bool held_may_arrive() const override {
        return !socket_ && !reader_gone() && !(failed_ && failure_error_ == EPIPE);
    }
    std::string took_text() const override;
    std::string failure_text() const override;
    void end_before_close(bool wait, std::string& sync_failure, uint8_t& sync_status) override;
    // The reader has gone (for a command: it has exited too).
    virtual bool reader_left();

    // True when the end waited out the time-out, or the run was being ended.
    bool waited_out_ = false;
    size_t left_in_pipe_ = 0; // what the pipe held unread when it was closed

private:
    void take(int fd, bool owned, bool socket);
    size_t unread() const;
    void look_at_pipe();
    bool wait_for_pipe_room();
    bool drain(bool wait);

    bool socket_ = false;   // a socket: its peer's taking is not known
    size_t pipe_size_ = 0;  // a pipe's capacity: the paper it may hold in all
    size_t pipe_room_ = 0;  // what it took room for at the last look, beyond what it holds
    std::string fifo_path_; // a FIFO still waiting for its reader
    std::unique_ptr<ReaderWatch> watch_;
};

} // namespace qp
