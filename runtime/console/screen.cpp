#include "runtime/console/screen.h"

namespace qp {

namespace {

constexpr uint8_t bottom_row = 25;     // written only by clear_screen
constexpr uint8_t scroll_rows = 24;    // rows 1 to 24 scroll
constexpr uint8_t hide_bit = 0x20;     // bit 5 of the cursor start line hides the cursor
constexpr uint8_t insert_start = 4;    // the taller cursor of insert mode starts at line 4
constexpr uint32_t timer_hz = 1193180; // the 8253's input clock

} // namespace

Screen::Screen(Platform& platform, RunState& state) : platform_(platform), run_(state) {}

void Screen::attach_line_editor(ScreenPosition* start, ScreenPosition* saved,
                                const bool* insert_mode) {
    editor_start_ = start;
    editor_saved_ = saved;
    insert_mode_ = insert_mode;
}

void Screen::screen_init() {
    uint8_t mode = mode_used_for(platform_.video.get_mode());
    platform_.video.set_mode(mode); // also blanks the screen
    state_.screen_mode = state_.start_mode = mode;
    state_.width = (mode == 0 || mode == 1) ? 40 : 80;
    // The monochrome adapter's character cell is 14 lines high.
    state_.cursor_start_line = mode == 7 ? 11 : 6;
    state_.cursor_end_line = mode == 7 ? 12 : 7;
    hide_cursor();
    tone_queue_.reset();
    tone_running_ = hold_ = false;
    clear_screen();
}

// The BIOS word at 0040:004E holds the start offset of the page in video
// memory; the colour adapter's pages are 2 KB (40 columns) or 4 KB apart.
void Screen::set_page_start(uint8_t page) {
    if (state_.screen_mode == 7) return;
    platform_.bios_data.page_start = uint16_t(page * (state_.width == 40 ? 2048 : 4096));
}

void Screen::clear_screen() {
    VideoBios& video = platform_.video;
    set_page_start(state_.active_page);
    video.scroll_up(0, 0, 0, bottom_row - 1, uint8_t(state_.width - 1), state_.fill_attribute);
    // The bottom row once more, where the function-key labels would go.
    video.set_cursor_position(state_.active_page, bottom_row - 1, 0);
    video.write_char(0, state_.active_page, state_.fill_attribute, state_.width);
    move_to(1, 1);
    set_page_start(state_.visual_page);
}

void Screen::move_to(uint8_t row, uint8_t column) {
    state_.cursor_row = row;
    state_.cursor_column = column;
    platform_.video.set_cursor_position(state_.active_page, uint8_t(row - 1), uint8_t(column - 1));
}

void Screen::set_cursor(uint8_t row, uint8_t column) {
    move_to(row, column);
}

void Screen::scroll_text_rows() {
    set_page_start(state_.active_page);
    platform_.video.scroll_up(1, 0, 0, scroll_rows - 1, uint8_t(state_.width - 1),
                              state_.fill_attribute);
    set_page_start(state_.visual_page);
    // The line being edited moved up with the text; a start on row 1 has
    // left the screen and stays where it is.
    if (editor_start_ && editor_start_->row >= 2) {
        --editor_start_->row;
        if (editor_saved_ && editor_saved_->row >= 2) --editor_saved_->row;
    }
}

void Screen::new_row() {
    if (state_.cursor_row < scroll_rows) return move_to(uint8_t(state_.cursor_row + 1), 1);
    scroll_text_rows();
    move_to(state_.cursor_row, 1);
}

void Screen::console_write_char(uint8_t c) {
    tone_tick(); // output looks at the tone too, so a bell ends on time while text follows
    if (c != '\t') return screen_write_char(c);
    // At least one blank; a wrap to column 1 also ends the expansion.
    do
        screen_write_char(' ');
    while (console_column() % 8 != 0);
}

void Screen::screen_write_char(uint8_t c) {
    switch (c) {
    case 0x07: // BEL: a tone, nothing written, the cursor stays
        play_tone(800, 128);
        return;
    case 0x0D:
    case 0x0A: return new_row();
    case 0x1C: // cursor right
        if (state_.cursor_column < state_.width)
            return move_to(state_.cursor_row, uint8_t(state_.cursor_column + 1));
        return new_row();
    case 0x1D: // cursor left
        if (state_.cursor_column > 1)
            return move_to(state_.cursor_row, uint8_t(state_.cursor_column - 1));
        if (state_.cursor_row > 1) return move_to(uint8_t(state_.cursor_row - 1), state_.width);
        return;
    case 0x0C: return clear_screen();
    default:
        // Every other code shows its glyph, control codes included.
        move_to(state_.cursor_row, state_.cursor_column);
        platform_.video.write_char(c, state_.active_page, state_.text_attribute, 1);
        if (state_.cursor_column < state_.width)
            return move_to(state_.cursor_row, uint8_t(state_.cursor_column + 1));
        return new_row();
    }
}

void Screen::cursor_shape(bool hidden) {
    move_to(state_.cursor_row, state_.cursor_column);
    uint8_t start = (insert_mode_ && *insert_mode_) ? insert_start : state_.cursor_start_line;
    if (hidden) start |= hide_bit;
    platform_.video.set_cursor_type(start, state_.cursor_end_line);
}

// ---- tones ----

void Screen::start_queued_tone() {
    ToneEntry entry = *tone_queue_;
    tone_queue_.reset();
    // Channel 2 in square-wave mode, the speaker gate on, the divisor loaded;
    // under hold the speaker is already on and only the divisor changes.
    platform_.speaker.on(entry.divisor, entry.duration);
    tone_end_ = platform_.clock.now() + entry.duration;
    tone_running_ = true;
    hold_ = false;
}

void Screen::tone_tick() {
    if (!tone_running_ || platform_.clock.now() < tone_end_) return;
    tone_running_ = false;
    if (tone_queue_) return start_queued_tone();
    if (!hold_) platform_.speaker.off();
}

void Screen::play_tone(uint16_t frequency, uint16_t duration) {
    tone_tick(); // a tone that ran out while nobody looked ends first
    while (tone_running_ || tone_queue_) {
        hold_ = true;
        platform_.clock.wait_until(tone_end_); // the sounding tone runs out
        platform_.keyboard.key_waiting();      // a break that came meanwhile is taken in
        tone_tick();
    }
    // The 8253 counts 16 bits: a frequency below 19 Hz gets the slowest
    // divisor, 0 (65536), in place of an overflowing one.
    uint32_t divisor = frequency ? timer_hz / frequency : 0;
    if (divisor > 0xFFFF) divisor = 0;
    if (run_.break_flag) {
        run_.break_flag = false;
        stop_tone();
        run_.break_stop();
    }
    tone_queue_ = ToneEntry{uint16_t(divisor), duration};
    start_queued_tone();
}

void Screen::error_sound() {
    play_tone(1000, 32);
    play_tone(500, 32);
}

void Screen::stop_tone() {
    platform_.speaker.off();
    tone_queue_.reset();
    tone_running_ = false;
    hold_ = false;
}

} // namespace qp
