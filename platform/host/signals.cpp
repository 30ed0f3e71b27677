#include "platform/host/signals.h"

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
std::atomic<std::atomic<int>*> closed_by_termination{nullptr}; // see close_on_termination
std::atomic<pid_t> command_group{0};                           // see end_group_on_fatal_signal
static_assert(std::atomic<pid_t>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free, "flags must be safe in a signal handler");
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free);

// Terminal output kept for a handler to write. A text that does not fit is
// not kept at all: half an escape sequence would be worse than none.
struct TerminalText {
    char bytes[256] = {};
    size_t length = 0;
    void assign(std::string_view text) {
        length = text.size() <= sizeof bytes ? text.size() : 0;
        std::memcpy(bytes, text.data(), length);
    }
};
// The terminal the stop and fatal handlers put back. Written only with the
// signals blocked (or before the handlers are armed).
struct TerminalRestore {
    std::atomic<int> armed{0};
    std::atomic<int> raw_on{0};   // the run's raw settings are in force
    std::atomic<int> title_up{0}; // the run's title is shown, the user's saved
    int fd = -1;
    termios saved{};
    termios raw{};
    TerminalText text;       // puts the screen back (the cursor and so on)
    TerminalText modes_on;   // sets the run's modes (the keypad's and so on)
    TerminalText title_show; // saves the user's title and shows the run's
    TerminalText title_back; // puts the user's title back
};
TerminalRestore restore;

// The printer's terminal line, put back by the fatal handlers.
struct LineRestore {
    std::atomic<int> armed{0};
    int fd = -1;
    termios saved{};
};
LineRestore line_restore;

constexpr std::array event_signals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array terminal_signals = {SIGTSTP, SIGCONT, SIGWINCH};
// Every other signal whose default action ends the process (with a core
// dump or without). Those sent from outside at any moment are blocked, as
// the run's own are, while the terminal's output and settings change, so
// that the terminal is put back from a whole state. The ones a fault raises
// in the very instruction (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS)
// cannot wait, and neither can SIGABRT, SIGXFSZ and SIGPIPE, which a call
// of the run's own raises.
constexpr std::array fault_signals = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL, SIGTRAP,
                                      SIGSYS,  SIGABRT, SIGXFSZ, SIGPIPE};
constexpr std::array ending_signals = {SIGQUIT, SIGXCPU, SIGALRM,   SIGUSR1,   SIGUSR2,
                                       SIGIO,   SIGPROF, SIGVTALRM, SIGSTKFLT, SIGPWR};
// The real-time signals' default action ends the process too; the C
// library keeps the first few for itself, below SIGRTMIN.
template <class Each> void for_each_ending_signal(Each each) {
    for (int s : ending_signals)
        each(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        each(s);
}

// What every handler below may use: write, tcsetattr, tcgetpgrp, getpgrp,
// sigaction, sigprocmask and raise are async-signal-safe.
void write_text(const TerminalText& text) {
    size_t done = 0;
    while (done < text.length) {
        ssize_t n = write(restore.fd, text.bytes + done, text.length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
}

void put_terminal_back() {
    // Once stopped by Ctrl-Z and not resumed in the foreground, the terminal
    // is the shell's as it was: nothing to put back.
    if (!restore.armed.load() || !restore.raw_on.load()) return;
    write_text(restore.text);
    if (restore.title_up.exchange(0)) write_text(restore.title_back);
    // Set even from the background (SIGTTOU held back meanwhile), so that
    // the process still ends now.
    sigset_t hold, before;
    sigemptyset(&hold);
    sigaddset(&hold, SIGTTOU);
    sigprocmask(SIG_BLOCK, &hold, &before);
    tcsetattr(restore.fd, TCSADRAIN, &restore.saved);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    restore.raw_on.store(0);
}

void put_line_back() {
    if (line_restore.armed.exchange(0)) tcsetattr(line_restore.fd, TCSANOW, &line_restore.saved);
}

void reenter_raw_mode() {
    // Only in the foreground: a background process that sets the terminal
    // would be stopped again.
    if (!restore.armed.load() || tcgetpgrp(restore.fd) != getpgrp()) return;
    tcsetattr(restore.fd, TCSANOW, &restore.raw);
    write_text(restore.modes_on);
    restore.raw_on.store(1);
    // The run's title again, over the user's (saved once more).
    if (restore.title_show.length > 0 && !restore.title_up.exchange(1))
        write_text(restore.title_show);
}

void on_break(int) {
    break_request.store(1);
}

void on_terminate(int signal) {
    int none = 0;
    termination.compare_exchange_strong(none, signal);
    if (std::atomic<int>* word = closed_by_termination.load()) word->store(1);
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
    // The disposition is already back to the default (SA_RESETHAND): end the
    // printer command, put the terminal back and let the signal take its
    // effect, at once.
    if (pid_t group = command_group.load(); group > 0) killpg(group, SIGKILL);
    put_line_back();
    put_terminal_back();
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, signal);
    sigprocmask(SIG_UNBLOCK, &self, nullptr);
    raise(signal);
}

// The signals held back while the terminal changes, and while a handler of
// the run's runs.
sigset_t handled_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : event_signals)
        sigaddset(&set, s);
    for (int s : terminal_signals)
        sigaddset(&set, s);
    for_each_ending_signal([&set](int s) { sigaddset(&set, s); });
    return set;
}

void install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    action.sa_mask = handled_set();
    sigaction(signal, &action, nullptr);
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
    if (terminal_) {
        replace(SIGTSTP, on_stop, SA_RESTART);
        replace(SIGCONT, on_continue, SA_RESTART);
        replace(SIGWINCH, on_redraw, SA_RESTART);
    }
    // The fatal signals put back a terminal (the screen's, or a printer's
    // line) and end a printer command with the process: without a terminal
    // too.
    auto replace_fatal = [](int s) {
        struct sigaction old {};
        sigaction(s, nullptr, &old);
        if (old.sa_handler != SIG_DFL) return; // someone else handles it (or ignores SIGPIPE)
        replace(s, on_fatal, SA_RESETHAND | SA_NODEFER);
    };
    for (int s : fault_signals)
        replace_fatal(s);
    for_each_ending_signal(replace_fatal);
}

SignalHandlers::~SignalHandlers() {
    disarm_terminal_restore();
    for (int s = 1; s < NSIG; ++s)
        if (previous.replaced[s]) sigaction(s, &previous.action[s], nullptr);
}

void end_group_on_fatal_signal(pid_t group) {
    command_group.store(group);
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

void close_on_termination(std::atomic<int>* word) {
    closed_by_termination.store(word);
    if (word && termination.load() != 0) word->store(1);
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

bool redraw_requested() {
    return redraw_request.load() != 0;
}

void arm_terminal_restore(int fd, const termios& saved, const termios& raw) {
    SignalBlock block;
    restore.fd = fd;
    restore.saved = saved;
    restore.raw = raw;
    restore.raw_on.store(1);
    restore.title_up.store(0);
    restore.armed.store(1);
}

void arm_line_restore(int fd, const termios& saved) {
    SignalBlock block;
    line_restore.fd = fd;
    line_restore.saved = saved;
    line_restore.armed.store(1);
}

void disarm_line_restore() {
    line_restore.armed.store(0);
}

void set_terminal_restore_text(std::string_view text) {
    SignalBlock block;
    restore.text.assign(text);
}

void set_terminal_modes_text(std::string_view text) {
    SignalBlock block;
    restore.modes_on.assign(text);
}

void set_terminal_title_text(std::string_view show, std::string_view back) {
    SignalBlock block;
    restore.title_show.assign(show);
    restore.title_back.assign(back);
}

bool terminal_title_up() {
    return restore.title_up.load() != 0;
}

void note_terminal_title_up(bool up) {
    restore.title_up.store(up ? 1 : 0);
}

void disarm_terminal_restore() {
    SignalBlock block;
    restore.armed.store(0);
    restore.raw_on.store(0);
    restore.title_up.store(0);
    restore.text.length = 0;
    restore.modes_on.length = 0;
    restore.title_show.length = 0;
    restore.title_back.length = 0;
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
    for_each_ending_signal([&mask](int s) { sigdelset(&mask, s); });
    return mask;
}

} // namespace qp
