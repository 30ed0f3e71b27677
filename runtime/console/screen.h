// The text screen: the run-time's record of it, the start-up set-up, the
// character writer that decides what each character sent to the console does
// (a glyph, a cursor move, a wrap, a scroll, a bell, a clear), the cursor's
// visibility and shape, and the speaker tones of the bell and the line
// editor's refusal sound. Everything reaches the machine through the BIOS
// video service, the speaker and the tick clock; video memory is never
// touched and no copy of the screen contents is kept.
#pragma once

#include "platform/platform.h"
#include "runtime/run_state.h"

#include <array>
#include <cstdint>
#include <optional>

namespace qp {

// A screen position, row and column both counted from 1.
struct ScreenPosition {
    uint8_t row = 1;
    uint8_t column = 1;
    friend bool operator==(const ScreenPosition&, const ScreenPosition&) = default;
};

struct ScreenState {
    uint8_t screen_mode = 3;    // BIOS video mode in use
    uint8_t start_mode = 3;     // mode chosen at start-up
    uint8_t width = 80;         // columns per row: 40 or 80
    uint8_t cursor_row = 1;     // 1 to 24 through output; 25 only by a clear's bottom-row blank
    uint8_t cursor_column = 1;  // 1 to width
    uint8_t text_attribute = 7; // light grey on black
    uint8_t fill_attribute = 7; // of cleared and scrolled-in cells
    uint8_t active_page = 0;    // page written to
    uint8_t visual_page = 0;    // page shown
    uint8_t cursor_start_line = 6;
    uint8_t cursor_end_line = 7;
    bool key_line_on = false; // the bottom row never shows function-key labels here
};

// The text mode used for the mode found at start-up. Text modes pass
// unchanged, the 320-pixel graphics modes 4 and 5 become 40-column mode 0,
// the 640-pixel mode 6 becomes 80-column mode 2. Modes above 7 (later
// adapters' text and graphics modes) become 80-column colour text mode 3.
constexpr std::array<uint8_t, 8> mode_table = {0, 1, 2, 3, 0, 0, 2, 7};
constexpr uint8_t mode_used_for(uint8_t found) {
    return found < mode_table.size() ? mode_table[found] : 3;
}

class Screen {
public:
    Screen(Platform& platform, RunState& state);
    Screen(const Screen&) = delete;

    // Once at start-up: the text mode set (which blanks the screen), the
    // width and cursor shape chosen, the cursor hidden, the tone queue
    // empty, the screen cleared.
    void screen_init();
    // Blanks every row (the bottom one twice) and homes the cursor; leaves
    // the cursor's visibility as it was.
    void clear_screen();
    // A character sent to the console channel: TAB expands to blanks up to
    // the next multiple of 8 (0-based), everything else goes to
    // screen_write_char.
    void console_write_char(uint8_t c);
    // One character's effect on the screen: BEL, CR, LF, cursor right (1Ch)
    // and left (1Dh), form feed, or the glyph of any other code.
    void screen_write_char(uint8_t c);
    uint8_t console_column() const { return uint8_t(state_.cursor_column - 1); } // 0-based
    uint8_t console_width() const { return state_.width; }

    void set_cursor(uint8_t row, uint8_t column);
    void set_cursor(ScreenPosition p) { set_cursor(p.row, p.column); }
    ScreenPosition position() const { return {state_.cursor_row, state_.cursor_column}; }
    void show_cursor() { cursor_shape(false); }
    void hide_cursor() { cursor_shape(true); }

    // The line editor registers its saved rows (kept in step when the screen
    // scrolls) and its insert flag (the taller cursor shape).
    void attach_line_editor(ScreenPosition* start, ScreenPosition* saved, const bool* insert_mode);

    // A tone of 1193180 / divisor Hz for `duration` fast ticks. Waits for the
    // tone sounding to run out (keeping the speaker on across the change),
    // then starts this one and returns at once. A break pending at that
    // point ends the run.
    void play_tone(uint16_t frequency, uint16_t duration);
    // The line editor's refusal: 1000 Hz then 500 Hz, 32 fast ticks each,
    // with no gap; returns while the second sounds.
    void error_sound();
    // Speaker off at once, queue emptied (a break, the end of the run).
    void stop_tone();
    // The fast tick at which the sounding tone runs out, 0 when none runs:
    // whoever waits lets the wait end there and then calls tone_tick.
    uint64_t tone_deadline() const { return tone_running_ ? tone_end_ : 0; }
    // The tick handler's work, done whenever the run-time next looks: the
    // tone that has run out gives way to the queued one, or the speaker goes
    // off unless the next tone is already waiting to start (hold).
    void tone_tick();

    const ScreenState& state() const { return state_; }

private:
    struct ToneEntry {
        uint16_t divisor;
        uint16_t duration;
    };
    void move_to(uint8_t row, uint8_t column); // store, then set the BIOS cursor
    void new_row();
    void scroll_text_rows();
    void set_page_start(uint8_t page);
    void cursor_shape(bool hidden);
    void start_queued_tone();

    Platform& platform_;
    RunState& run_;
    ScreenState state_;

    ScreenPosition* editor_start_ = nullptr;
    ScreenPosition* editor_saved_ = nullptr;
    const bool* insert_mode_ = nullptr;

    std::optional<ToneEntry> tone_queue_; // one entry
    bool tone_running_ = false;           // a tone's ticks are still counting down
    uint64_t tone_end_ = 0;
    bool hold_ = false; // a tone waits to start: keep the speaker on when this one ends
};

} // namespace qp
