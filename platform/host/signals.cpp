#include "platform/host/signals.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace qp {

namespace {

// The flags the handlers set: the only state of the run outside its objects.
std::atomic<int> break_request{0};
std::atomic<int> termination{0};
std::atomic<int> redraw_request{0};
static_assert(std::atomic<int>::is_always_lock_free, "flags must be safe in a signal handler");

// The terminal the stop and fatal handlers put back. Written only with the
// signals blocked (or before the handlers are armed).
struct TerminalRestore {
    std::atomic<int> armed{0};
    int fd = -1;
    termios saved{};
    termios raw{};
    char text[256] = {};
    size_t text_length = 0;
};
TerminalRestore restore;

constexpr std::array event_signals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array terminal_signals = {SIGTSTP, SIGCONT, SIGWINCH};
constexpr std::array fatal_signals = {SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGABRT, SIGQUIT,
                                      SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ, SIGPIPE};

// What every handler below may use: write, tcsetattr, tcgetpgrp, getpgrp,
// sigaction, sigprocmask and raise are async-signal-safe.
void write_restore_text() {
    size_t done = 0;
    while (done < restore.text_length) {
        ssize_t n = write(restore.fd, restore.text + done, restore.text_length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
}

void put_terminal_back() {
    if (!restore.armed.load()) return;
    write_restore_text();
    tcsetattr(restore.fd, TCSADRAIN, &restore.saved);
}

void reenter_raw_mode() {
    // Only in the foreground: a background process that sets the terminal
    // would be stopped again.
    if (restore.armed.load() && tcgetpgrp(restore.fd) == getpgrp())
        tcsetattr(restore.fd, TCSANOW, &restore.raw);
}

void on_break(int) {
    break_request.store(1);
}

void on_terminate(int signal) {
    int none = 0;
    termination.compare_exchange_strong(none, signal);
}

void on_redraw(int) {
    redraw_request.store(1);
}

void on_continue(int) {
    int saved_errno = errno;
    reenter_raw_mode();
    redraw_request.store(1);
    errno = saved_errno;
}

void install(int signal, void (*handler)(int), int flags);

void on_stop(int) {
    // Ctrl-Z: the terminal goes back to the shell as it was, then the process
    // stops; when it is continued the handler carries on here.
    int saved_errno = errno;
    put_terminal_back();
    install(SIGTSTP, SIG_DFL, 0);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    sigprocmask(SIG_BLOCK, &stop, nullptr); // blocked again until this handler returns
    install(SIGTSTP, on_stop, SA_RESTART);
    reenter_raw_mode();
    redraw_request.store(1);
    errno = saved_errno;
}

void on_fatal(int signal) {
    // The disposition is already back to the default (SA_RESETHAND): put the
    // terminal back and let the signal take its effect.
    put_terminal_back();
    raise(signal);
}

void install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    for (int s : event_signals)
        sigaddset(&action.sa_mask, s);
    for (int s : terminal_signals)
        sigaddset(&action.sa_mask, s);
    sigaction(signal, &action, nullptr);
}

sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : event_signals)
        sigaddset(&set, s);
    for (int s : terminal_signals)
        sigaddset(&set, s);
    return set;
}

// Previous dispositions, restored when the handlers go (one set of handlers
// at a time).
struct PreviousActions {
    struct sigaction action[NSIG];
    bool replaced[NSIG];
};
PreviousActions previous;

void replace(int signal, void (*handler)(int), int flags) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    // A signal ignored when the program started (nohup, a background job)
    // stays ignored.
    if (old.sa_handler == SIG_IGN) return;
    previous.action[signal] = old;
    previous.replaced[signal] = true;
    install(signal, handler, flags);
}

} // namespace

SignalHandlers::SignalHandlers(bool terminal) : terminal_(terminal) {
    break_request.store(0);
    termination.store(0);
    redraw_request.store(0);
    std::memset(previous.replaced, 0, sizeof previous.replaced);
    replace(SIGINT, on_break, SA_RESTART);
    replace(SIGTERM, on_terminate, SA_RESTART);
    replace(SIGHUP, on_terminate, SA_RESTART);
    if (!terminal_) return;
    replace(SIGTSTP, on_stop, SA_RESTART);
    replace(SIGCONT, on_continue, SA_RESTART);
    replace(SIGWINCH, on_redraw, SA_RESTART);
    for (int s : fatal_signals) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler != SIG_DFL) continue; // someone else handles it (or ignores SIGPIPE)
        replace(s, on_fatal, SA_RESETHAND | SA_NODEFER);
    }
}

SignalHandlers::~SignalHandlers() {
    disarm_terminal_restore();
    for (int s = 1; s < NSIG; ++s)
        if (previous.replaced[s]) sigaction(s, &previous.action[s], nullptr);
}

bool pending_termination() {
    return termination.load() != 0;
}

int termination_signal() {
    return termination.load();
}

const std::atomic<int>& termination_flag() {
    return termination;
}

void check_termination() {
    if (int signal = termination.load()) throw TerminationRequest{signal};
}

bool take_break_request() {
    return break_request.exchange(0) != 0;
}

bool take_redraw_request() {
    return redraw_request.exchange(0) != 0;
}

void arm_terminal_restore(int fd, const termios& saved, const termios& raw) {
    SignalBlock block;
    restore.fd = fd;
    restore.saved = saved;
    restore.raw = raw;
    restore.armed.store(1);
}

void set_terminal_restore_text(std::string_view text) {
    SignalBlock block;
    size_t length = std::min(text.size(), sizeof restore.text);
    std::memcpy(restore.text, text.data(), length);
    restore.text_length = length;
}

void disarm_terminal_restore() {
    SignalBlock block;
    restore.armed.store(0);
    restore.text_length = 0;
}

void end_by_signal(int signal) {
    disarm_terminal_restore();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    _exit(128 + signal); // a signal whose default is not to end the process
}

SignalBlock::SignalBlock() {
    sigset_t set = handled_set();
    sigprocmask(SIG_BLOCK, &set, &saved_);
}

SignalBlock::~SignalBlock() {
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
}

sigset_t wait_mask() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    for (int s : event_signals)
        sigdelset(&mask, s);
    for (int s : terminal_signals)
        sigdelset(&mask, s);
    return mask;
}

} // namespace qp
