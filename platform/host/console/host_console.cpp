#include "platform/host/console/host_console.h"

#include "platform/host/console/terminal_terminfo.h"
#include "platform/host/file_io.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qp {

namespace {

// A fast tick of the PC timer as the tone queue counts it: 2048/1193180 s.
constexpr int64_t tick_numerator = 2048LL * 1000000000LL; // nanoseconds x 1193180
constexpr int64_t timer_hz = 1193180;

// How long an Esc waits for the rest of a key sequence before it stands alone.
constexpr int64_t escape_wait_ns = 25'000'000;

// The keystrokes the PC's keyboard buffer holds before it drops one.
constexpr size_t keyboard_buffer_keys = 15;
constexpr uint8_t ctrl_c = 0x03;

// A tone's length in fast ticks as whole milliseconds, rounded up, as the
// console's tone generator is asked for it.
unsigned long tone_milliseconds(uint16_t ticks) {
    int64_t ms = (int64_t(ticks) * tick_numerator / timer_hz + 999'999) / 1'000'000;
    return (unsigned long)std::min<int64_t>(ms, 0xFFFF);
}

// How the terminal is drawn on, from its terminfo entry; without one, the
// ANSI sequences. An entry without cursor addressing (dumb, Emacs' shell)
// gets the plain line mode.
TerminalCodes terminal_codes(const Terminfo& entry) {
    if (!entry.found) return {};
    TerminalCodes codes;
    codes.clear = entry.clear;
    codes.cursor_address = entry.cup;
    codes.erase_line = entry.el;
    codes.hide_cursor = entry.civis;
    codes.show_cursor = entry.cnorm;
    codes.colours = entry.colours >= 8;
    return codes;
}

CursorShapes cursor_shapes_for_terminal() {
    const char* term = std::getenv("TERM");
    if (term == nullptr || std::strcmp(term, "dumb") == 0) return CursorShapes::none;
    if (std::strncmp(term, "linux", 5) == 0) return CursorShapes::linux_console;
    return CursorShapes::decscusr;
}

} // namespace

HostConsole::HostConsole(Interrupts& interrupts, uint8_t start_mode, HostConsoleOptions options)
    : interrupts_(interrupts), options_(options), screen_(start_mode <= 7 ? start_mode : 3),
      painter_(CursorShapes::none), decoder_(isatty(options.input_fd) ? KeyDecoder::Source::terminal
                                                                      : KeyDecoder::Source::stream),
      clock_start_(monotonic_now()) {
    terminal_ = isatty(options_.input_fd) && tcgetattr(options_.input_fd, &saved_) == 0;
    handlers_ = std::make_unique<SignalHandlers>(terminal_);
    if (!terminal_) return;

    out_fd_ = options_.terminal_fd;
    if (out_fd_ < 0) {
        // The same terminal, opened for writing on its own, so that standard
        // output stays free for other uses.
        const char* name = ttyname(options_.input_fd);
        out_fd_ = name ? open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
        own_out_fd_ = out_fd_ >= 0;
        if (out_fd_ < 0) out_fd_ = options_.input_fd;
    }
    int keyboard_type = 0;
    virtual_console_ = ioctl(out_fd_, KDGKBTYPE, &keyboard_type) == 0;
    const Terminfo entry = read_terminfo(options_.input_fd);
    painter_ = TerminalPainter(cursor_shapes_for_terminal(), terminal_codes(entry));
    update_size();
    for (const auto& [bytes, key] : entry.keys)
        decoder_.add_sequence(bytes, key);
    const char* term = std::getenv("TERM");
    // The plain line mode sends no escape sequence at all: no modes, no title.
    if (!painter_.line_mode()) {
        set_modes(entry, term ? term : "");
        title_codes_ = title_codes(term ? term : "", std::getenv("TMUX") != nullptr,
                                   entry.title_start, entry.title_end);
    }
    enter_raw_mode();
}

HostConsole::~HostConsole() {
    try {
        finish();
    } catch (...) { // a destructor reports nothing
    }
    if (own_out_fd_) close(out_fd_);
}

HostConsole::Nanoseconds HostConsole::monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanoseconds(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void HostConsole::set_modes(const Terminfo& entry, std::string_view term) {
    // The keypad in its application mode, where the terminal has one: its
    // keys send sequences of their own, the keypad's Enter ESC O M, not the
    // LF that Ctrl-J sends.
    if (!entry.keypad_on.empty() && !entry.keypad_off.empty()) {
        modes_on_ += entry.keypad_on;
        modes_off_ = entry.keypad_off;
    }
    // xterm: Meta (Alt) sends ESC before the key (DECSET 1036), not the key
    // with its eighth bit set, so that Alt with a key is told apart and
    // refused; xterm's own setting is saved first and put back after.
    if (term.starts_with("xterm")) {
        modes_on_ += "\x1b[?1036s\x1b[?1036h";
        modes_off_ = "\x1b[?1036r" + modes_off_;
    }
}

void HostConsole::enter_raw_mode() {
    raw_ = saved_;
    // Bytes as typed: no line editing, no echo, no translation of CR, no flow
    // control, eight bits.
    raw_.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw_.c_oflag &= ~tcflag_t(OPOST);
    raw_.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | IEXTEN);
    raw_.c_cflag &= ~tcflag_t(CSIZE | PARENB);
    raw_.c_cflag |= CS8;
    // Signals stay on for Ctrl-Z alone: Ctrl-C and Ctrl-\ are keys of the
    // line editor (code 03h, and 1Ch for the cursor right).
    raw_.c_lflag |= ISIG;
    raw_.c_cc[VINTR] = _POSIX_VDISABLE;
    raw_.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw_.c_cc[VMIN] = 1;
    raw_.c_cc[VTIME] = 0;
    SignalBlock block;
    arm_terminal_restore(options_.input_fd, saved_, raw_);
    set_terminal_modes_text(modes_on_);
    tcsetattr(options_.input_fd, TCSANOW, &raw_);
    write_out(modes_on_);
    // What waits in the input queue now was typed before: the terminal took
    // it in its normal mode, where an Enter arrives as LF (ICRNL).
    int typed_before = 0;
    if ((saved_.c_iflag & ICRNL) && ioctl(options_.input_fd, FIONREAD, &typed_before) == 0 &&
        typed_before > 0)
        cooked_left_ = size_t(typed_before);
    set_terminal_restore_text(restore_text());
}

std::string HostConsole::restore_text() const {
    std::string text;
    TerminalPainter(painter_).hand_back(screen_, text);
    return text + modes_off_;
}

void HostConsole::show_title(std::string_view text) {
    if (!terminal_ || finished_ || !title_codes_.usable()) return;
    SignalBlock block;
    if (text.empty()) {
        set_terminal_title_text("", "");
        title_shown_.clear();
        if (terminal_title_up()) write_out(title_restore);
        note_terminal_title_up(false);
        return;
    }
    std::string shown = title_bytes(title_codes_, text);
    if (shown == title_shown_ && terminal_title_up()) return; // on the terminal already
    title_shown_ = shown;
    std::string save_and_show = std::string(title_save) + shown;
    set_terminal_title_text(save_and_show, title_restore);
    // Not while the shell has the terminal (a run continued in the
    // background): the resume to the foreground shows it. A terminal that is
    // not the process's own has no foreground to ask about.
    pid_t foreground = tcgetpgrp(out_fd_);
    if (foreground >= 0 && foreground != getpgrp()) return;
    // Marked up before it is written: a fault signal (which nothing holds
    // back) that comes as the title reaches the terminal still finds the
    // user's to put back.
    bool up = terminal_title_up();
    note_terminal_title_up(true);
    write_out(up ? shown : save_and_show);
}

void HostConsole::letter_opened(size_t number, size_t count, std::string_view name) {
    if (!title_codes_.usable()) return;
    std::string text =
        "quillprint: letter " + std::to_string(number) + " of " + std::to_string(count) + ", ";
    text += name;
    show_title(text);
}

void HostConsole::update_size() {
    winsize size{};
    if (ioctl(out_fd_, TIOCGWINSZ, &size) == 0)
        painter_.resize(size.ws_row, size.ws_col);
    else
        painter_.resize(0, 0);
}

void HostConsole::finish() {
    if (finished_) return;
    finished_ = true;
    off();
    if (!terminal_) {
        std::string text = screen_text_utf8(screen_);
        int error = 0;
        write_all(options_.error_fd, text.data(), text.size(), error); // a closed one shows nothing
        handlers_.reset();
        return;
    }
    SignalBlock block;
    // What changed since the last paint; the whole screen again only after a
    // resume or a new size, when the terminal may show anything. A plain run
    // leaves its dialogue once in the terminal's scrollback.
    if (take_redraw_request()) {
        update_size();
        painter_.invalidate();
    }
    painter_.paint(screen_, pending_out_);
    painter_.hand_back(screen_, pending_out_);
    pending_out_ += modes_off_;
    if (terminal_title_up()) pending_out_ += title_restore;
    write_out(pending_out_);
    note_terminal_title_up(false); // after the write, for a fault signal meanwhile
    pending_out_.clear();
    tcdrain(out_fd_);
    // Keys typed while the letters printed are dropped, not left to the shell.
    tcsetattr(options_.input_fd, TCSAFLUSH, &saved_);
    disarm_terminal_restore();
    handlers_.reset();
}

// ---- screen ----

void HostConsole::set_mode(uint8_t mode) {
    changed_ = true;
    screen_.set_mode(mode);
}

void HostConsole::set_cursor_type(uint8_t start_line, uint8_t end_line) {
    bool was_hidden = screen_.cursor_hidden();
    changed_ = true;
    screen_.set_cursor_type(start_line, end_line);
    // The cursor goes out of sight when the run stops waiting for a key:
    // the screen shows as it stands now, whatever the run waits on next.
    if (!was_hidden && screen_.cursor_hidden()) flush();
}

void HostConsole::set_cursor_position(uint8_t page, uint8_t row, uint8_t column) {
    changed_ = true;
    screen_.set_cursor_position(page, row, column);
}

void HostConsole::scroll_up(uint8_t rows, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right,
                            uint8_t attribute) {
    changed_ = true;
    screen_.scroll_up(rows, top, left, bottom, right, attribute);
    if (left == 0 && right >= screen_.width() - 1) painter_.scrolled(rows, top, bottom);
}

void HostConsole::write_char(uint8_t ch, uint8_t page, uint8_t attribute, uint16_t count) {
    changed_ = true;
    screen_.write_char(ch, page, attribute, count);
}

void HostConsole::show_screen() {
    if (changed_ || redraw_requested()) flush(); // the redraw, if asked for, is flush's
}

void HostConsole::flush() {
    if (!terminal_ || finished_) return;
    SignalBlock block;
    if (take_redraw_request()) {
        update_size();
        painter_.invalidate();
    }
    painter_.paint(screen_, pending_out_);
    changed_ = false;
    write_out(pending_out_);
    pending_out_.clear();
    // Where a Ctrl-Z leaves the terminal: as at the end, below the rows in use.
    set_terminal_restore_text(restore_text());
}

void HostConsole::write_out(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(out_fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd ready{out_fd_, POLLOUT, 0};
            poll(&ready, 1, 100);
            continue;
        }
        if (n <= 0) return; // the terminal is gone: nothing more can be shown
        bytes.remove_prefix(size_t(n));
    }
}

// ---- keyboard ----

bool HostConsole::service_signals() {
    check_termination();
    if (terminal_ && take_redraw_request()) {
        update_size();
        painter_.invalidate();
    }
    if (!take_break_request()) return false;
    interrupts_.deliver_break();
    return true;
}

void HostConsole::read_available() {
    while (!input_ended_) {
        // Piped keys are a script: read as the editor asks for them, none
        // ahead of those already waiting.
        if (!terminal_ && !typed_.empty()) break;
        pollfd ready{options_.input_fd, POLLIN, 0};
        int n = poll(&ready, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buffer[4096];
        ssize_t got = ::read(options_.input_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) { // end of the input, or the terminal is gone
            input_ended_ = true;
            break;
        }
        // Typed before the raw mode: the CR of each Enter comes back.
        size_t cooked = std::min(cooked_left_, size_t(got));
        std::replace(buffer, buffer + cooked, '\n', '\r');
        cooked_left_ -= cooked;
        bool was_holding = decoder_.waiting_for_more();
        decoder_.feed(std::string_view(buffer, size_t(got)));
        if (!was_holding && decoder_.waiting_for_more()) held_since_ = monotonic_now();
        take_decoded();
    }
    if (decoder_.waiting_for_more() &&
        (input_ended_ || monotonic_now() - held_since_ >= escape_wait_ns)) {
        decoder_.expire();
        take_decoded();
    }
}

void HostConsole::take_decoded() {
    bool dropped = false;
    while (auto key = decoder_.next()) {
        if (terminal_ && typed_.size() >= keyboard_buffer_keys) {
            // The buffer is full: the keystroke is lost. Ctrl-C, the only
            // break a terminal has, is not: it comes as the Ctrl-Break does
            // on the PC, past the buffer.
            if (key->code == ctrl_c)
                interrupts_.deliver_break();
            else
                dropped = true;
            continue;
        }
        typed_.push_back(*key);
    }
    // The beep of a full buffer, once for the keys lost together; the
    // terminal sounds it while the run goes on.
    if (dropped) write_out("\a");
}

bool HostConsole::wait(Nanoseconds deadline) {
    for (;;) {
        SignalBlock block;
        if (service_signals()) return true;
        read_available();
        if (!typed_.empty() || (input_ended_ && deadline == 0)) return false;
        flush();
        Nanoseconds now = monotonic_now();
        Nanoseconds until = deadline;
        if (decoder_.waiting_for_more()) {
            Nanoseconds escape_end = held_since_ + escape_wait_ns;
            if (until == 0 || escape_end < until) until = escape_end;
        }
        if (deadline != 0 && now >= deadline) return false;
        timespec timeout{};
        if (until != 0) {
            Nanoseconds left = until > now ? until - now : 0;
            timeout.tv_sec = left / 1000000000;
            timeout.tv_nsec = left % 1000000000;
        }
        // The wait blocks in the kernel until a byte, a signal or the time.
        pollfd ready{input_ended_ ? -1 : options_.input_fd, POLLIN, 0}; // -1: not watched
        sigset_t mask = wait_mask();
        ppoll(&ready, 1, until != 0 ? &timeout : nullptr, &mask);
    }
}

bool HostConsole::key_waiting() {
    service_signals();
    read_available();
    return !typed_.empty();
}

KeyStroke HostConsole::read_keystroke() {
    for (;;) {
        bool broke = wait(0);
        if (!typed_.empty()) {
            KeyStroke key = typed_.front();
            typed_.pop_front();
            return key;
        }
        if (broke || input_ended_) {
            // As on the PC, a Ctrl-Break leaves the keystroke 0000h.
            if (!broke) interrupts_.deliver_break();
            return KeyStroke{0, 0};
        }
    }
}

HostConsole::Nanoseconds HostConsole::deadline_of(uint64_t until_tick) const {
    if (until_tick == 0) return 0;
    uint64_t ticks = until_tick > 1 ? until_tick - 1 : 0;
    Nanoseconds deadline = clock_start_ + Nanoseconds((__int128)ticks * tick_numerator / timer_hz);
    return deadline == 0 ? 1 : deadline;
}

void HostConsole::idle(uint64_t until_tick) {
    if (wait(deadline_of(until_tick))) return;
    // All typed keys are taken and no more will come: the end of the input is
    // a Ctrl-Break.
    if (input_ended_ && typed_.empty() && until_tick == 0) interrupts_.deliver_break();
}

// ---- speaker and clock ----

void HostConsole::on(uint16_t divisor, uint16_t duration) {
    if (!terminal_ || finished_) return;
    if (virtual_console_) {
        // The console's tone generator: the timer divisor, and the tone's own
        // length in ms, after which it stops by itself, even while the
        // letters print and nobody looks at the tone.
        ioctl(out_fd_, KDMKTONE, (tone_milliseconds(duration) << 16) | divisor);
        return;
    }
    flush();
    write_out("\a"); // elsewhere the terminal's bell, once per tone
}

void HostConsole::off() {
    if (terminal_ && virtual_console_) ioctl(out_fd_, KDMKTONE, 0UL);
}

void HostConsole::wait_until(uint64_t tick) {
    flush(); // what is on the screen shows while the run waits
    Nanoseconds deadline = deadline_of(tick);
    if (!terminal_) {
        timespec at{time_t(deadline / 1000000000), long(deadline % 1000000000)};
        // A signal ends the wait early; the keyboard services then act on it.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
        return;
    }
    // On a terminal the keys typed meanwhile (a tone sounds while the
    // operator types on) are read as they come, so that the time between an
    // Esc and the key after it is the time they were typed apart, not the
    // tone's: an Esc alone stays the Esc key.
    for (;;) {
        SignalBlock block;
        read_available();
        Nanoseconds now = monotonic_now();
        if (now >= deadline) return;
        Nanoseconds until = deadline;
        if (decoder_.waiting_for_more()) until = std::min(until, held_since_ + escape_wait_ns);
        Nanoseconds left = until > now ? until - now : 0;
        timespec timeout{time_t(left / 1000000000), long(left % 1000000000)};
        pollfd ready{input_ended_ ? -1 : options_.input_fd, POLLIN, 0}; // -1: not watched
        sigset_t mask = wait_mask();
        // A signal ends the wait early; the keyboard services then act on it.
        if (ppoll(&ready, 1, &timeout, &mask) < 0 && errno == EINTR) return;
    }
}

uint64_t HostConsole::now() {
    // Fast ticks since the console started, counted from 1 (0 means "no limit").
    Nanoseconds elapsed = monotonic_now() - clock_start_;
    return uint64_t((__int128)elapsed * timer_hz / tick_numerator) + 1;
}

} // namespace qp
