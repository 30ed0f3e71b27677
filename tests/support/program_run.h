// The quillprint command run as a child process, for the end-to-end tests:
// its standard input is a pipe (the keys) or a terminal, its standard output
// and standard error are collected while it runs, and the test can signal it,
// wait for paper, and time it out; or run whole as a user runs it
// (run_program).
#pragma once

#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp::test {

using Clock = std::chrono::steady_clock;

// How the child ended.
struct Outcome {
    bool exited = false;
    int status = -1; // the exit status, when it exited
    int signal = 0;  // the signal that ended it, when one did
    bool timed_out = false;
    std::string paper;    // its standard output
    std::string screen;   // its standard error: the final screen
    std::string terminal; // what it wrote on its terminal (ChildOptions::terminal_master)
};

struct ChildOptions {
    std::vector<std::string> arguments; // after the program's name
    int input_fd = -1;                  // the child's standard input; -1: a pipe from the test
    int output_fd = -1;                 // its standard output; -1: a pipe to the test
    int error_fd = -1;                  // its standard error; -1: a pipe to the test
    bool own_process_group = true;      // as a shell's job: a stop signal then stops it
    uid_t user = 0;                     // run as this user when not 0 (the test runs as root)
    int terminal_master = -1;           // a pty's master: what the child draws is collected
    std::string directory{};            // its working directory; empty: the test's own
    std::string program{};              // the program run; empty: the one built
    int process_limit = 0;              // RLIMIT_NPROC when not 0: no thread to be had
};

class Child {
public:
    explicit Child(const ChildOptions& options) {
        signal(SIGPIPE, SIG_IGN); // keys typed at a child that has ended are lost, not fatal
        int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
        if (options.input_fd < 0 && pipe2(in, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        if (options.output_fd < 0 && pipe2(out, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        if (options.error_fd < 0 && pipe2(err, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe";
        std::vector<std::string> argv_text{options.program.empty() ? QP_PROGRAM : options.program};
        argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
        std::vector<char*> argv;
        for (auto& a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // Without a thread to be had, a sanitizer build's leak check (which
        // needs one at exit) is left out: it would fail the run, not the program.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e)
            if (!options.process_limit || std::string_view(*e).substr(0, 13) != "ASAN_OPTIONS=")
                env_text.emplace_back(*e);
        if (options.process_limit) env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0");
        std::vector<char*> envp;
        for (auto& e : env_text)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        pid_ = fork();
        if (pid_ == 0) {
            if (options.own_process_group) setpgid(0, 0);
            if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
            dup2(options.input_fd >= 0 ? options.input_fd : in[0], 0);
            dup2(options.output_fd >= 0 ? options.output_fd : out[1], 1);
            dup2(options.error_fd >= 0 ? options.error_fd : err[1], 2);
            // Nothing else of the test's goes with it (a pty's master above all).
            for (int fd = 3; fd < 1024; ++fd)
                close(fd);
            // The test's own signal dispositions are not the operator's shell's.
            signal(SIGPIPE, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            if (options.process_limit) {
                rlimit limit{rlim_t(options.process_limit), rlim_t(options.process_limit)};
                setrlimit(RLIMIT_NPROC, &limit);
            }
            if (options.user != 0 && (setgid(options.user) != 0 || setuid(options.user) != 0))
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (in[0] >= 0) close(in[0]);
        if (out[1] >= 0) close(out[1]);
        if (err[1] >= 0) close(err[1]);
        // Readable once the child has ended, so that a wait for its end is
        // woken at once (none before Linux 5.3: the wait then looks every
        // 50 ms).
        if (pid_ > 0) exit_fd_ = int(syscall(SYS_pidfd_open, pid_, 0));
        terminal_ = options.terminal_master;
        if (terminal_ >= 0) fcntl(terminal_, F_SETFL, O_NONBLOCK);
        input_ = in[1];
        output_ = out[0];
        error_ = err[0];
        if (output_ >= 0) fcntl(output_, F_SETFL, O_NONBLOCK);
        if (error_ >= 0) fcntl(error_, F_SETFL, O_NONBLOCK);
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (int fd : {input_, output_, error_, exit_fd_})
            if (fd >= 0) close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // False when the child no longer reads its keys (it has ended).
    bool type(const std::string& keys) {
        return input_ >= 0 && write(input_, keys.data(), keys.size()) == ssize_t(keys.size());
    }
    void close_input() {
        if (input_ >= 0) close(input_);
        input_ = -1;
    }
    // Waits until the child has taken every key typed so far and waits for
    // the next one.
    void wait_keys_taken() {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        int queued = 1;
        while (Clock::now() < deadline && ioctl(input_, FIONREAD, &queued) == 0 && queued > 0)
            usleep(10000);
        EXPECT_EQ(queued, 0) << "the keys were not taken";
        EXPECT_TRUE(wait_settled(0)) << "the child never waited for the next key";
    }
    void send(int signal) { kill(pid_, signal); }
    // Sends `signal` and waits until the child has taken it and gone on:
    // stopped by it, ended, or waiting for a key again.
    void send_and_wait_taken(int signal) {
        send(signal);
        EXPECT_TRUE(wait_settled(signal)) << "signal " << signal << " was not taken";
    }
    // Waits until the child waits for a key with no time limit (not for the
    // rest of an escape sequence, nor for a tone to end), and tells how many
    // times its main thread had waited in the kernel by then (its voluntary
    // context switches; 0 where /proc does not tell). Keys typed after it
    // wake it.
    long waits_for_a_key() {
        wait_settled(0, [&] { return settled(0, true).value_or(true); });
        return waits();
    }
    // Waits until the child has woken since waits_for_a_key() said `before`,
    // has taken the keys typed since (`taken`), and waits for the next key
    // with no time limit again: what was typed is dealt with.
    bool wait_for_next_key(long before, const std::function<bool()>& taken) {
        return wait_settled(
            0, [&] { return waits() > before && taken() && settled(0, true).value_or(true); });
    }

    // Collects output for up to `ms` milliseconds, or until `done` holds.
    void pump(int ms, const std::function<bool()>& done = {}) {
        auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        while (!(done && done())) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return;
            // The child's end is watched for a `done` that may wait for it,
            // until it is seen.
            pollfd fds[4] = {{reading_paper_ ? output_ : -1, POLLIN, 0},
                             {error_, POLLIN, 0},
                             {terminal_, POLLIN, 0},
                             {done && !exit_seen_ ? exit_fd_ : -1, POLLIN, 0}};
            if (fds[0].fd < 0 && fds[1].fd < 0 && fds[2].fd < 0 && fds[3].fd < 0) {
                usleep(10000);
                continue;
            }
            if (poll(fds, 4, int(std::min<long>(left.count(), 50))) <= 0) continue;
            if (fds[3].revents) exit_seen_ = true;
            if (fds[0].revents) take(output_, outcome_.paper);
            if (fds[1].revents) take(error_, outcome_.screen);
            if (fds[2].revents) {
                take(terminal_, outcome_.terminal);
                if (fds[2].revents & (POLLHUP | POLLERR)) terminal_ = -1; // every slave closed
            }
        }
    }
    // Reads paper until it holds `text`; false when it does not come in time.
    bool wait_for_paper(const std::string& text, int ms = 20000) {
        pump(ms, [&] { return outcome_.paper.find(text) != std::string::npos; });
        return outcome_.paper.find(text) != std::string::npos;
    }
    const std::string& paper_so_far() const { return outcome_.paper; }
    const std::string& terminal_so_far() const { return outcome_.terminal; }
    // The test stops taking paper: the pipe fills and the printer stalls.
    void stop_reading_paper() { reading_paper_ = false; }

    // Closes the keys, collects everything and waits for the end, at most
    // `seconds`; a child still running then is killed and marked timed out.
    Outcome finish(int seconds = 60) {
        close_input();
        auto deadline = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            // Output is collected until the child has ended, looked for at
            // each pass (at most every 50 ms).
            int status = 0;
            pid_t got = 0;
            pump(50, [&] { return (got = waitpid(pid_, &status, WNOHANG)) == pid_; });
            if (got == pid_) {
                reaped_ = true;
                pump(200, [&] { return drained(); });
                outcome_.exited = WIFEXITED(status);
                outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                return outcome_;
            }
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                reaped_ = true;
                outcome_.timed_out = true;
                return outcome_;
            }
        }
    }

private:
    // True once `signal` (0: none) is no longer pending for the child and
    // its main thread has stopped, ended, or waits in the kernel for a key
    // (in ppoll, as the console waits between keys): what it took before is
    // dealt with. Empty where /proc does not tell the system call a thread
    // waits in.
    std::optional<bool> settled(int signal, bool without_time_limit = false) const {
        const std::string proc = "/proc/" + std::to_string(pid_);
        const std::string status = file_text(proc + "/status");
        if (status.empty() && file_text("/proc/self/status").empty()) return std::nullopt;
        // The text after "Name:" and its tab, up to the end of its line.
        auto field = [&status](const char* name) {
            size_t at = status.find(std::string("\n") + name + ":\t");
            if (at == std::string::npos) return std::string();
            at += std::strlen(name) + 3;
            return status.substr(at, status.find('\n', at) - at);
        };
        const char state = field("State").c_str()[0];                    // "S (sleeping)": S
        if (status.empty() || state == 'Z' || state == 'X') return true; // it has ended
        if (signal > 0)
            for (const char* pending : {"SigPnd", "ShdPnd"})
                if (std::strtoull(field(pending).c_str(), nullptr, 16) >> (signal - 1) & 1)
                    return false;
        if (state == 'T' || state == 't') return true; // stopped
        const std::string call = file_text(proc + "/syscall");
        if (call.empty()) return std::nullopt;
        // "271 0xFDS 0xNFDS 0xTIMEOUT ...": the number, then the arguments.
        char* rest = nullptr;
        const bool in_ppoll = state == 'S' && std::strtol(call.c_str(), &rest, 10) == SYS_ppoll;
        if (!in_ppoll || !without_time_limit) return in_ppoll;
        for (int skipped = 0; skipped < 2; ++skipped)
            std::strtoull(rest, &rest, 16);
        return std::strtoull(rest, nullptr, 16) == 0;
    }
    long waits() const {
        const std::string status = file_text("/proc/" + std::to_string(pid_) + "/status");
        size_t at = status.find("\nvoluntary_ctxt_switches:");
        return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 26, nullptr, 10);
    }
    // Waits until settled(signal), or `done` where given, collecting output
    // meanwhile; where /proc does not tell, a fifth of a second instead.
    bool wait_settled(int signal, const std::function<bool()>& done_too = {}) {
        auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::optional<bool> done = settled(signal);
            if (done && *done && done_too) done = done_too();
            if (!done) {
                pump(200);
                return true;
            }
            if (*done) return true;
            if (Clock::now() >= deadline) return false;
            pump(2);
        }
    }

    // One read at a time: a child that writes as fast as it is read would
    // otherwise keep the test reading past what it waits for.
    void take(int& fd, std::string& into) {
        char buffer[65536];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) into.append(buffer, size_t(n));
        if (n == 0 && fd != terminal_) {
            close(fd);
            fd = -1;
        }
    }
    bool drained() const { return (output_ < 0 || !reading_paper_) && error_ < 0; }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int input_ = -1, output_ = -1, error_ = -1;
    int terminal_ = -1; // not ours: the test closes it
    int exit_fd_ = -1;  // the child's pidfd
    bool exit_seen_ = false;
    bool reading_paper_ = true;
    Outcome outcome_;
};

// The line a run at a terminal ends with after printing `bytes` into the
// file `target`, its count grouped by thousands as people read it.
inline std::string appended_line(const std::string& target, size_t bytes) {
    std::string digits = std::to_string(bytes);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return "quillprint: paper appended to " + target + " (" + digits + " bytes)";
}

// An 80x25 pseudo-terminal for the child, with TERM saying xterm.
inline void open_terminal(int& master, int& slave) {
    winsize size{};
    size.ws_row = 25;
    size.ws_col = 80;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    setenv("TERM", "xterm", 1);
}

// Runs the command to its end with `keys` as its whole input.
inline Outcome run_to_end(const std::vector<std::string>& arguments, const std::string& keys,
                          int seconds = 60) {
    Child child({arguments});
    child.type(keys);
    return child.finish(seconds);
}

// The program run as a user runs it: arguments, the bytes of standard
// input, and what comes back on standard output and standard error with the
// exit status. A run that hangs is killed after a time limit.
struct ProgramResult {
    int status = -1; // the exit status, or 128 + the signal that ended it
    std::string out; // standard output
    std::string err; // standard error
    bool timed_out = false;
};

struct ProgramRun {
    std::vector<std::string> arguments;
    std::string input;          // standard input (a pipe, closed after these bytes)
    std::string directory = ""; // the working directory; empty: the test's own
    double time_limit = 30;     // seconds
};

inline ProgramResult run_program(const ProgramRun& run) {
    ChildOptions options;
    options.arguments = run.arguments;
    options.own_process_group = false;
    options.directory = run.directory;
    Child child(options);
    child.type(run.input);
    Outcome outcome = child.finish(int(run.time_limit + 0.999));
    ProgramResult result;
    result.status = outcome.exited ? outcome.status : 128 + outcome.signal;
    result.out = std::move(outcome.paper);
    result.err = std::move(outcome.screen);
    result.timed_out = outcome.timed_out;
    return result;
}

} // namespace qp::test
