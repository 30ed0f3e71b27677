/*
 * Turns keystrokes into an edited line, and that line into numbers for variables. read_key merges
 * a pending break, the rest of a function key's text and the BIOS keys; edit_line sends each key
 * to an editing action or into run_.line_buffer, while entry_ keeps index, length and screen
 * positions in step. Numeric input builds on this in a fixed order: input_prompt reads a line,
 * input_convert parses it and asks again until it is accepted, and input_assign hands out the
 * values one by one through pending_values_.
 */
#include "runtime/console/keyboard.h"

#include "runtime/error.h"

#include <algorithm>

namespace qp {

// Gives keys that arrive with code 0 a code that edit_line can handle like a typed one: Left comes
// as scan 4Bh, becomes 1Dh and so finds the cursor_left row of edit_key_table.
const std::array<ScanCodeEntry, 14> scan_code_map = {{
    {0x4B, 0x1D}, // Left
    {0x4D, 0x1C}, // Right
    {0x1C, 0x0A}, // Enter reported with code 0
    {0x74, 0x06}, // Ctrl-Right
    {0x73, 0x02}, // Ctrl-Left
    {0x76, 0x01}, // Ctrl-PgDn
    {0x52, 0x12}, // Ins
    {0x53, 0x7F}, // Del
    {0x4F, 0x0E}, // End
    {0x75, 0x05}, // Ctrl-End
    {0x47, 0x0B}, // Home
    {0x77, 0x0C}, // Ctrl-Home
    {0x48, 0x1E}, // Up
    {0x50, 0x1F}, // Down
}};

std::optional<uint8_t> editing_code_for_scan(uint8_t scan) {
    for (const ScanCodeEntry& entry : scan_code_map)
        if (entry.scan == scan) return entry.code;
    return std::nullopt;
}

// The order of the rows matters: edit_line switches insert mode off for a key whose row index is
// below edit_keys_ending_insert. A code without a row is typed as a character.
const std::array<EditKey, 17> edit_key_table = {{
    {0x05, EditAction::erase_to_end},  // Ctrl-End, Ctrl-E
    {0x0E, EditAction::cursor_to_end}, // End, Ctrl-N
    {0x1B, EditAction::erase_entry},   // Esc
    {0x1C, EditAction::cursor_right},  // Right, Ctrl-backslash
    {0x1D, EditAction::cursor_left},   // Left, Ctrl-]
    {0x0D, EditAction::end_line},      // Enter, Ctrl-M
    {0x03, EditAction::break_run},     // Ctrl-Break, Ctrl-C
    {0x12, EditAction::toggle_insert}, // Ins, Ctrl-R
    {0x08, EditAction::delete_left},   // Backspace, Ctrl-H
    {0x7F, EditAction::delete_here},   // Del
    {0x06, EditAction::refuse},        // Ctrl-Right, Ctrl-F
    {0x02, EditAction::refuse},        // Ctrl-Left, Ctrl-B
    {0x1E, EditAction::refuse},        // Up
    {0x1F, EditAction::refuse},        // Down
    {0x0B, EditAction::refuse},        // Home, Ctrl-K
    {0x0C, EditAction::refuse},        // Ctrl-Home, Ctrl-L
    {0x0A, EditAction::refuse},        // Ctrl-Enter, Ctrl-J
}};

namespace {

constexpr uint8_t break_code = 0x03;
constexpr uint8_t f1_scan = 0x3B, f10_scan = 0x44;
constexpr uint8_t cursor_right_code = 0x1C, cursor_left_code = 0x1D;
constexpr uint16_t max_line = 255; // characters; the zero byte takes the 256th place

} // namespace

Keyboard::Keyboard(Platform& platform, Screen& screen, Channels& channels, RunState& state)
    : platform_(platform), screen_(screen), channels_(channels), run_(state) {
    // The screen gets the addresses of the live fields, not copies, so entry_ must stay in place
    // for as long as the screen uses them.
    screen_.attach_line_editor(&entry_.start_position, &entry_.saved_position, &entry_.insert_mode);
}

// ---- keys ----

bool Keyboard::key_available() {
    // Asked before the flag is tested, and not inside the || chain, where a set flag or waiting
    // text would skip the call.
    bool bios_key = platform_.keyboard.key_waiting(); // may deliver a pending break first
    return run_.break_flag || !pending_text_.empty() || bios_key;
}

KeyStroke Keyboard::read_key() {
    for (;;) {
        // idle can return because a tone ended, with no key there, so each round serves the tone
        // first and then looks again.
        screen_.tone_tick();
        if (key_available()) break;
        // Halt until a key, a break or the end of the sounding tone.
        platform_.keyboard.idle(screen_.tone_deadline());
    }
    // A break goes ahead of waiting text and keys; the flag is cleared so that it is reported
    // once. Text still waiting is left for later calls.
    if (run_.break_flag) {
        run_.break_flag = false;
        return KeyStroke{break_code, 0};
    }
    if (!pending_text_.empty()) {
        uint8_t c = uint8_t(pending_text_.front());
        pending_text_.erase(0, 1);
        return KeyStroke{c, 0};
    }
    KeyStroke key = platform_.keyboard.read_keystroke();
    // F1 to F10 have the consecutive scans 3Bh to 44h, so F2 (3Ch) takes text 1. A key without
    // text is returned as it came, with code 0, and edit_line answers it with the error sound.
    if (key.code == 0 && key.scan >= f1_scan && key.scan <= f10_scan) {
        const std::string& text = function_key_text_[key.scan - f1_scan];
        if (text.empty()) return key;
        // Nothing is lost by the assignment, as waiting text was used up before a key was read. A
        // text "RUN" returns R now and leaves "UN" for the next two calls.
        pending_text_ = text.substr(1);
        return KeyStroke{uint8_t(text.front()), 0};
    }
    return key;
}

// ---- the line editor ----

void Keyboard::edit_line() {
    LineEntry& e = entry_;
    e.start_position = e.end_position = screen_.position();
    e.length = 0;
    e.cursor_index = 0;
    for (;;) {
        screen_.show_cursor();
        KeyStroke key = read_key();
        screen_.hide_cursor();
        uint8_t code = key.code;
        if (code == 0) {
            std::optional<uint8_t> mapped = editing_code_for_scan(key.scan);
            if (!mapped) {
                screen_.error_sound();
                continue;
            }
            code = *mapped;
        }
        auto found = std::find_if(edit_key_table.begin(), edit_key_table.end(),
                                  [code](const EditKey& k) { return k.code == code; });
        if (found == edit_key_table.end()) {
            type_char(code);
            continue;
        }
        if (found - edit_key_table.begin() < edit_keys_ending_insert) e.insert_mode = false;
        if (found->action == EditAction::end_line) {
            // The zero goes after the whole line, not at the cursor, so Enter in mid-line keeps
            // what stands to the right. A full line of 255 characters puts it at index 255.
            run_.line_buffer[e.length] = 0;
            return;
        }
        act(found->action);
    }
}

void Keyboard::act(EditAction action) {
    LineEntry& e = entry_;
    switch (action) {
    case EditAction::erase_to_end:
        // Writing the blanks moves the cursor, so its place is kept to return to; that place then
        // becomes the end of the line.
        e.saved_position = screen_.position();
        for (uint16_t i = e.cursor_index; i < e.length; ++i)
            screen_.screen_write_char(' ');
        screen_.set_cursor(e.saved_position);
        e.length = uint8_t(e.cursor_index);
        e.end_position = screen_.position();
        return;
    case EditAction::cursor_to_end:
        screen_.set_cursor(e.end_position);
        e.cursor_index = e.length;
        return;
    case EditAction::erase_entry:
        screen_.set_cursor(e.start_position);
        for (uint16_t i = 0; i < e.length; ++i)
            screen_.screen_write_char(' ');
        screen_.set_cursor(e.start_position);
        e.end_position = e.start_position;
        e.length = 0;
        e.cursor_index = 0;
        return;
    case EditAction::cursor_right:
        if (e.cursor_index < e.length) {
            ++e.cursor_index;
            screen_.screen_write_char(cursor_right_code);
        }
        return;
    case EditAction::cursor_left:
        if (e.cursor_index > 0) {
            --e.cursor_index;
            screen_.screen_write_char(cursor_left_code);
        }
        return;
    case EditAction::break_run: run_.break_stop();
    case EditAction::toggle_insert: e.insert_mode = !e.insert_mode; return;
    case EditAction::delete_left:
        if (e.cursor_index == 0) return;
        // Steps onto the character to remove: with the cursor at index 3, index 2 is deleted.
        act(EditAction::cursor_left);
        return delete_here();
    case EditAction::delete_here: return delete_here();
    case EditAction::refuse: return screen_.error_sound();
    case EditAction::end_line: return; // handled by edit_line
    }
}

void Keyboard::type_char(uint8_t c) {
    LineEntry& e = entry_;
    auto& line = run_.line_buffer;
    if (c == '\t') return type_tab();
    // Overwriting and adding at the end share this path, in insert mode too. With 5 characters,
    // typing at index 2 keeps the length at 5, and typing at index 5 makes it 6.
    if (!e.insert_mode || e.cursor_index >= e.length) {
        if (e.cursor_index == max_line) return screen_.error_sound();
        line[e.cursor_index] = c;
        screen_.screen_write_char(c);
        ++e.cursor_index;
        if (e.cursor_index >= e.length) {
            e.length = uint8_t(e.cursor_index);
            e.end_position = screen_.position();
        }
        return;
    }
    // The shift below writes up to index e.length, so a full line would lose the place of its zero
    // byte.
    if (e.length == max_line) return screen_.error_sound();
    // Open a place at the cursor and redraw the line from there to its new end.
    std::copy_backward(line.begin() + e.cursor_index, line.begin() + e.length,
                       line.begin() + e.length + 1);
    e.saved_position = screen_.position();
    // Draws c before it is stored, then the shifted rest. Inserting C at index 2 of "ABD" shifts
    // the buffer to "ABDD", draws C and line[3], and stores C in line[2] afterwards.
    screen_.screen_write_char(c);
    for (uint16_t i = uint16_t(e.cursor_index + 1); i <= e.length; ++i)
        screen_.screen_write_char(line[i]);
    ++e.length;
    e.end_position = screen_.position();
    screen_.set_cursor(e.saved_position);
    line[e.cursor_index] = c;
    screen_.screen_write_char(c); // leaves the cursor just after it
    ++e.cursor_index;
}

void Keyboard::type_tab() {
    // Blanks up to the next screen column that is a multiple of 8 (1-based).
    uint16_t n = uint16_t(8 - screen_.position().column % 8);
    // The tab is refused as a whole, never cut short: at column 10 it needs 6 blanks, which a line
    // of 249 characters no longer takes. The test uses the full length even when the blanks would
    // overwrite.
    if (entry_.length + n >= max_line) return screen_.error_sound();
    for (uint16_t i = 0; i < n; ++i)
        type_char(' ');
}

void Keyboard::delete_here() {
    LineEntry& e = entry_;
    auto& line = run_.line_buffer;
    if (e.cursor_index >= e.length) return;
    e.saved_position = screen_.position();
    // Moves each later character one place left and redraws it: deleting at index 1 of "ABCD"
    // draws C and D, and a blank then covers the old D.
    for (uint16_t i = e.cursor_index; i + 1 < e.length; ++i) {
        line[i] = line[i + 1];
        screen_.screen_write_char(line[i]);
    }
    screen_.screen_write_char(' '); // over the cell that held the last character
    screen_.set_cursor(e.saved_position);
    --e.length;
    // The end moves back one cell, from column 1 to the last column of the row above; at row 1,
    // column 1 it stays.
    if (e.end_position.column > 1) {
        --e.end_position.column;
    } else if (e.end_position.row > 1) {
        --e.end_position.row;
        e.end_position.column = screen_.console_width();
    }
}

// ---- numeric input ----

void Keyboard::put_text(std::string_view text) {
    for (char c : text)
        screen_.console_write_char(uint8_t(c));
}

void Keyboard::ask() {
    put_text(prompt_);
    if (!(flags_ & input_no_question)) put_text("? ");
    edit_line();
    if (!(flags_ & input_no_line_end)) screen_.console_write_char('\r');
}

void Keyboard::input_prompt(std::string_view prompt, uint8_t flags) {
    prompt_ = prompt;
    flags_ = flags;
    channels_.select_console();
    // Stays set through every repeated entry, until input_convert has accepted a line.
    run_.error_handler = ErrorHandler::overflow_recovery;
    pending_values_.clear();
    values_assigned_ = 0;
    ask();
}

// Converts every item of the typed line; false for a bad entry. A raised
// error (Overflow) leaves through the caller's recovery.
bool Keyboard::convert_line(std::span<const uint8_t> types) {
    auto& buffer = run_.line_buffer;
    // The first zero is the line's end, since edit_line does not store a key whose code is 0.
    size_t length = std::find(buffer.begin(), buffer.end(), uint8_t(0)) - buffer.begin();
    std::string_view text(reinterpret_cast<const char*>(buffer.data()), length);
    size_t position = 0;
    pending_values_.clear();
    for (size_t item = 0; item < types.size(); ++item) {
        if (types[item] != item_single) raise_error(err_illegal_function_call);
        ParsedNumber parsed = parse_number(text, position);
        pending_values_.push_back(parsed.value);
        position = parsed.position;
        while (position < text.size() &&
               (text[position] == ' ' || text[position] == '\t' || text[position] == '\n'))
            ++position;
        // The last number must use up the line, and each earlier one needs a comma after it. For
        // two items "1 , 2" passes, while "1" and "1,2,3" are refused.
        if (item + 1 == types.size()) return position == text.size();
        if (position == text.size() || text[position] != ',') return false;
        ++position;
    }
    return true;
}

void Keyboard::input_convert(std::span<const uint8_t> types) {
    for (;;) {
        try {
            if (convert_line(types)) break;
            put_text("?Redo from start\r");
        } catch (const RunTimeError&) {
            // The overflow recovery: any error while the input is active
            // refuses the entry.
            put_text("Overflow\r");
            put_text("?Redo from start\r");
        }
        pending_values_.clear();
        // Outside the try block, so an error raised while the new line is typed leaves this method
        // instead of counting as a refused entry. No variable has changed by then, as values wait
        // in pending_values_ until a whole line is accepted.
        ask();
    }
    values_assigned_ = 0;
    run_.error_handler = ErrorHandler::report_error;
}

void Keyboard::input_assign(Single& variable) {
    if (values_assigned_ >= pending_values_.size()) raise_error(err_illegal_function_call);
    variable = pending_values_[values_assigned_++];
    // Handing out the last value empties the list, so one call too many raises an error instead of
    // repeating a value.
    if (values_assigned_ == pending_values_.size()) {
        pending_values_.clear();
        values_assigned_ = 0;
    }
}

void Keyboard::input_number(std::string_view prompt, Single& item) {
    static constexpr uint8_t types[] = {item_single};
    input_prompt(prompt, 0);
    input_convert(types);
    input_assign(item);
}

} // namespace qp
