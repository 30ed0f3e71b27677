// The host's signals, turned into the run's own events: SIGINT from outside is
// the Ctrl-Break, SIGTERM and SIGHUP ask the run to end, Ctrl-Z suspends with
// the terminal put back, a window change or a resume redraws the screen, and
// every other signal whose default action ends the process (SIGSEGV, SIGABRT,
// SIGQUIT, SIGUSR1, SIGALRM, SIGPWR, the real-time signals, ...) puts the
// terminal back before the process dies by it.
//
// The handlers set flags; the keyboard services act on them. The exceptions
// are the ones that cannot wait for the keyboard: a fatal signal and the stop
// of Ctrl-Z put the terminal's saved settings and the user's title back
// themselves, with async-signal-safe calls only, before the signal takes its
// default effect; a resume in the foreground sets the raw settings and the
// run's title again.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <string>
#include <string_view>

namespace qp {

// Thrown by the keyboard services when SIGTERM or SIGHUP asked the run to end:
// the program's entry finishes the run's paper, puts the terminal back and
// ends by the same signal (end_by_signal).
struct TerminationRequest {
    int signal;
    std::string account = {}; // what the printer's end met, for the operator
};

// Installs the handlers for as long as it lives; the previous dispositions
// come back when it goes. One at a time.
class SignalHandlers {
public:
    // With `terminal` set, the stop and fatal signals are handled too (there
    // is a terminal to put back); without it, only the run's own events are.
    explicit SignalHandlers(bool terminal);
    ~SignalHandlers();
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    bool terminal_;
};

// SIGTERM or SIGHUP arrived: the run should end. The signal number, or 0.
bool pending_termination();
int termination_signal();
// Throws TerminationRequest when a termination is pending.
void check_termination();
// The flag check_termination looks at: non-zero once a termination is pending.
const std::atomic<int>& termination_flag();
// From now on a SIGTERM or SIGHUP also sets `word` (to 1), as this call does
// when one is pending already; none (nullptr) ends that. One word at a time:
// a printer's window, which closes with a termination. The word must outlive
// its place here.
void close_on_termination(std::atomic<int>* word);

// A fatal signal (SIGQUIT, SIGSEGV, ...) also ends this process group, a
// printer command's, before the process dies by it; 0: none.
void end_group_on_fatal_signal(pid_t group);

// Takes a SIGINT that arrived since the last call.
bool take_break_request();
// Takes the note that the process was resumed after a stop, or that the
// terminal changed size: the screen must be redrawn.
bool take_redraw_request();
// Whether that note is there, leaving it to be taken.
bool redraw_requested();

// What the stop and fatal handlers put back: the terminal's settings from
// before the run, on `fd`, after writing `text` (showing the cursor and so
// on), and on a resume in the foreground the run's raw settings again.
void arm_terminal_restore(int fd, const termios& saved, const termios& raw);
void set_terminal_restore_text(std::string_view text);
// What sets the terminal's modes for the run again on a resume in the
// foreground, after the raw settings (the restore text puts them back).
void set_terminal_modes_text(std::string_view text);
void disarm_terminal_restore();

// A terminal line that is the printer (a serial port, a pty), whose settings
// the run changed: the fatal handlers put `saved` back on `fd` too, and
// SignalHandlers made while it is armed handle the fatal signals even without
// a terminal for the screen. One line at a time.
void arm_line_restore(int fd, const termios& saved);
void disarm_line_restore();

// The run's title on the terminal: `show` saves the user's title and shows
// the run's, `back` puts the user's back (empty: the run shows none). While
// the run's title is up, the stop and fatal handlers write `back`, and a
// resume in the foreground writes `show` again. The console writes them
// itself otherwise, noting whether the run's title is up; with the signals
// blocked (SignalBlock).
void set_terminal_title_text(std::string_view show, std::string_view back);
bool terminal_title_up();
void note_terminal_title_up(bool up);

// Ends the process by `signal` with its default effect, as if the run had not
// caught it (the exit status shows the signal).
[[noreturn]] void end_by_signal(int signal);

// Blocks the handled signals for as long as it lives, so that terminal output
// and settings change in one piece.
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t saved_;
};

// The signal mask to wait under (ppoll): the current mask with the run's
// signals unblocked, so that a signal that arrives during the wait ends it.
// Call with the signals blocked (SignalBlock), check the flags, then wait.
sigset_t wait_mask();

} // namespace qp
