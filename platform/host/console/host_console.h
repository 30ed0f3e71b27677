// The host console: the screen, the keyboard, the speaker and the tick clock
// of the PC, on the terminal the program runs in, or without one.
//
// On a terminal (standard input is a terminal): the screen is drawn on it
// from the top-left corner, and shown as it stands whenever the run waits
// (for a key, a tone, the printer, the end) or stops waiting for a key; the
// keyboard is the terminal in raw mode, holding at most 15 keystrokes not
// yet read as the PC's keyboard buffer does; the speaker is the console's
// tone generator on a Linux virtual console and the terminal bell elsewhere.
// Everything is put back at the end, on every way out, Ctrl-Z and its resume
// included.
//
// Without a terminal: the bytes of standard input are the keystrokes, read
// as they are asked for and never dropped, and their end, once they are all
// taken, is a Ctrl-Break; the screen is kept as its cell grid, whose text
// goes to standard error at the end of the run.
#pragma once

#include "platform/bios.h"
#include "platform/host/console/key_decoder.h"
#include "platform/host/console/terminal_screen.h"
#include "platform/host/console/terminal_terminfo.h"
#include "platform/host/console/terminal_title.h"
#include "platform/host/signals.h"
#include "platform/interrupts.h"
#include "platform/progress.h"

#include <termios.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace qp {

struct HostConsoleOptions {
    int input_fd = 0;     // the keyboard: a terminal, or the piped keystrokes
    int terminal_fd = -1; // where a terminal's screen is drawn; -1: the input's terminal
    int error_fd = 2;     // where the screen's text goes at the end without a terminal
};

class HostConsole : public VideoBios,
                    public KeyboardBios,
                    public Speaker,
                    public TickClock,
                    public ProgressNotice {
public:
    // `start_mode`: the video mode in force at start (0-7).
    HostConsole(Interrupts& interrupts, uint8_t start_mode, HostConsoleOptions options = {});
    ~HostConsole() override;
    HostConsole(const HostConsole&) = delete;
    HostConsole& operator=(const HostConsole&) = delete;

    VideoBios& video() { return *this; }
    KeyboardBios& keyboard() { return *this; }
    Speaker& speaker() { return *this; }
    TickClock& clock() { return *this; }
    ProgressNotice& progress() { return *this; }

    bool on_terminal() const { return terminal_; }
    const TextScreen& screen() const { return screen_; }

    // Brings the terminal up to date with the screen now, for a wait that the
    // console does not see (the printer holding the run up, the end of the
    // run waiting for it): what changed since the last paint, or all of it
    // after a resume or a new size. Cheap when there is nothing to show.
    void show_screen();

    // Ends the console's part of the run: on a terminal, the screen is brought
    // up to date, the cursor handed back below the last row in use, typed-ahead
    // keys dropped and the terminal's settings put back; without one, the
    // screen's text goes to standard error. Once; later calls do nothing.
    void finish();

    // Shows `text` as the terminal's title, on a terminal that has a title
    // stack only (terminal_title.h): the title from before is saved on it,
    // and put back by an empty text, at the end and on every way out. Shown
    // in the foreground only; a run in the background shows it when it comes
    // back.
    void show_title(std::string_view text);

    // ProgressNotice: the title says which letter prints.
    void letter_opened(size_t number, size_t count, std::string_view name) override;

    // VideoBios
    void set_mode(uint8_t mode) override;
    void set_cursor_type(uint8_t start_line, uint8_t end_line) override;
    void set_cursor_position(uint8_t page, uint8_t row, uint8_t column) override;
    void scroll_up(uint8_t rows, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right,
                   uint8_t attribute) override;
    void write_char(uint8_t ch, uint8_t page, uint8_t attribute, uint16_t count) override;
    uint8_t get_mode() override { return screen_.get_mode(); }

    // KeyboardBios
    bool key_waiting() override;
    KeyStroke read_keystroke() override;
    void idle(uint64_t until_tick) override;

    // Speaker
    void on(uint16_t divisor, uint16_t duration) override;
    void off() override;

    // TickClock
    uint64_t now() override;
    void wait_until(uint64_t tick) override;

private:
    using Nanoseconds = int64_t;
    static Nanoseconds monotonic_now();
    // The monotonic time at which the tick count reaches `until_tick` (0: none).
    Nanoseconds deadline_of(uint64_t until_tick) const;

    // Chooses the terminal's modes for the run by its terminfo entry and `term`.
    void set_modes(const Terminfo& entry, std::string_view term);
    void enter_raw_mode();
    void update_size();
    // Acts on the signals' flags: a termination throws TerminationRequest, a
    // SIGINT is delivered as the Ctrl-Break (answers true then).
    bool service_signals();
    // Takes what the keyboard has sent, without waiting.
    void read_available();
    // Moves the decoded keystrokes into the keyboard buffer; at a terminal,
    // one that finds it full is dropped, with a beep.
    void take_decoded();
    // Waits for a keystroke, a break or the deadline (0: none). Answers true
    // when a break was delivered.
    bool wait(Nanoseconds deadline);
    // Sends the changes of the screen to the terminal.
    void flush();
    void write_out(std::string_view bytes);
    // What puts the terminal back: the cursor below the rows in use.
    std::string restore_text() const;

    Interrupts& interrupts_;
    HostConsoleOptions options_;
    bool terminal_ = false;
    bool finished_ = false;
    int out_fd_ = -1;
    bool own_out_fd_ = false;
    bool virtual_console_ = false; // a Linux virtual console: the tone generator sounds
    TitleCodes title_codes_;       // none: the terminal gets no title
    std::string title_shown_;      // the bytes of the run's title
    // The terminal's modes for the run (the keypad's application mode, xterm's
    // Meta as ESC), set with the raw mode, and what puts them back.
    std::string modes_on_, modes_off_;
    bool changed_ = false; // the screen changed since the terminal was last painted

    TextScreen screen_; // the cell grid: what the screen holds
    TerminalPainter painter_;
    KeyDecoder decoder_;
    std::deque<KeyStroke> typed_; // the keyboard buffer: keystrokes not yet read
    // Bytes the terminal took in its normal mode, before the run's raw mode,
    // still to be read: the terminal turned their CR (Enter) into LF.
    size_t cooked_left_ = 0;
    bool input_ended_ = false;
    Nanoseconds held_since_ = 0; // when the decoder began to hold an unfinished sequence

    termios saved_{};
    termios raw_{};
    std::unique_ptr<SignalHandlers> handlers_;
    Nanoseconds clock_start_;
    std::string pending_out_;
};

} // namespace qp
