// Keyboard entry: the key read (with Ctrl-Break and function-key text folded
// in), the line editor that echoes on the screen and collects a line in the
// shared line buffer, and numeric input in its three steps: prompt and read,
// convert (asking again until the whole line is good), assign.
#pragma once

#include "platform/platform.h"
#include "runtime/channels/channels.h"
#include "runtime/console/screen.h"
#include "runtime/run_state.h"
#include "runtime/single.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

// The line editor's state.
struct LineEntry {
    uint16_t cursor_index = 0;     // the character under the cursor, 0 to length
    uint8_t length = 0;            // characters in the line, 0 to 255
    ScreenPosition start_position; // the line's first character; follows scrolls
    ScreenPosition end_position;   // just after the line's last character
    ScreenPosition saved_position; // the cursor during a redraw; follows scrolls
    bool insert_mode = false;
};

// input_prompt's option byte.
enum InputFlags : uint8_t {
    input_no_line_end = 0x01, // the cursor stays on the entry's row after Enter
    input_no_question = 0x02, // no "? " after the prompt
};

// Item type codes of input_convert; this system converts only Single items.
enum ItemType : uint8_t {
    item_integer = 4,
    item_single = 5,
    item_double = 6,
    item_string = 7,
};

// Extended keys (reported with code 0) and the editing codes they stand for.
struct ScanCodeEntry {
    uint8_t scan;
    uint8_t code;
};
extern const std::array<ScanCodeEntry, 14> scan_code_map;
std::optional<uint8_t> editing_code_for_scan(uint8_t scan);

enum class EditAction : uint8_t {
    erase_to_end,
    cursor_to_end,
    erase_entry,
    cursor_right,
    cursor_left,
    end_line,
    break_run,
    toggle_insert,
    delete_left,
    delete_here,
    refuse,
};
struct EditKey {
    uint8_t code;
    EditAction action;
};
// Searched in this order; the first seven switch insert mode off before
// their action. A code not in the table is a typed character.
extern const std::array<EditKey, 17> edit_key_table;
constexpr int edit_keys_ending_insert = 7;

class Keyboard {
public:
    Keyboard(Platform& platform, Screen& screen, Channels& channels, RunState& state);
    Keyboard(const Keyboard&) = delete;

    // A break, function-key text or a BIOS key is waiting; takes nothing.
    bool key_available();
    // Waits for a key: 03h for a break, function-key text character by
    // character, else the BIOS key (code 0 and scan code for extended keys).
    KeyStroke read_key();
    // The break hook drops any function-key text still to be delivered.
    void cancel_function_key_text() { pending_text_.clear(); }

    // Fills the line buffer (ended by a zero byte) until Enter.
    void edit_line();
    const LineEntry& line_entry() const { return entry_; }
    bool insert_mode() const { return entry_.insert_mode; }

    // Numeric input in its three steps.
    void input_prompt(std::string_view prompt, uint8_t flags);
    void input_convert(std::span<const uint8_t> types);
    void input_assign(Single& variable);
    // The three steps for one Single item, as the print run asks for its
    // start number.
    void input_number(std::string_view prompt, Single& item);

private:
    void ask();
    void put_text(std::string_view text);
    bool convert_line(std::span<const uint8_t> types);
    void type_char(uint8_t c);
    void type_tab();
    void delete_here();
    void act(EditAction action);

    Platform& platform_;
    Screen& screen_;
    Channels& channels_;
    RunState& run_;
    LineEntry entry_;

    std::array<std::string, 10> function_key_text_; // F1 to F10; all empty here
    std::string pending_text_;                      // the rest of a function key's text

    std::string prompt_;
    uint8_t flags_ = 0;
    std::vector<Single> pending_values_;
    size_t values_assigned_ = 0;
};

} // namespace qp
