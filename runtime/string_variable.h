// A string variable of the job: its value in storage of its own. A line read
// from a file goes into that storage in one fixed move, with no branch on
// its length, which a std::string's value cannot take: nothing may be
// written past a std::string's size. So the storage is a std::string kept
// at its full size, the value its first `size()` characters.
#pragma once

#include "runtime/channels/byte_scan.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qp {

class StringVariable {
public:
    // The storage a line takes: the whole line buffer, its zero byte included.
    static constexpr size_t line_storage = 256;

    StringVariable() = default;
    explicit StringVariable(std::string_view value) { assign(value); }

    std::string_view view() const { return {storage_.data(), length_}; }
    operator std::string_view() const { return view(); } // a value is used as its text
    size_t size() const { return length_; }
    // True when every character of the value is known to be a printing
    // character (20h-FFh), as the line reader found it; false when unknown.
    // Only a line taken by take_line is known so, and its storage then
    // holds lines (holds_lines()), which the printer may read whole.
    bool printing() const { return printing_; }
    // How many bytes from the value's start may be read: all of its storage.
    size_t storage_size() const { return storage_.size(); }
    friend bool operator==(const StringVariable& variable, std::string_view text) {
        return variable.view() == text;
    }

    // The value becomes `value`. New storage, when it needs more, is taken
    // first: when there is none (std::bad_alloc), the old value stays.
    void assign(std::string_view value) {
        if (value.size() > storage_.size()) {
            std::string larger(value);
            storage_.swap(larger);
        } else {
            std::char_traits<char>::move(storage_.data(), value.data(), value.size());
        }
        length_ = value.size();
        printing_ = false;
    }

    // The value becomes the first `length` characters (at most 255) of the
    // line buffer `line`. The storage grows to a whole line buffer the first
    // time, before anything changes: when there is no room (std::bad_alloc),
    // the old value stays. `printing`: the line is known to hold only
    // printing characters.
    void take_line(const std::array<uint8_t, line_storage>& line, size_t length, bool printing) {
        if (!holds_lines()) {
            std::string whole(line_storage, '\0');
            storage_.swap(whole);
        }
        take_line(line.data(), length, printing);
    }

    // Most lines are no longer than this: a body line that fits the paper
    // after its indentation is shorter.
    static constexpr size_t short_line = 80;
    // True once the storage holds a whole line buffer: a line then goes in
    // without taking any.
    bool holds_lines() const { return storage_.size() >= line_storage; }
    // take_line once the storage holds lines, of a line at `line` from where
    // short_line bytes may be read, or a whole line buffer's for a longer
    // line: in one fixed move of either, with no branch on its length.
    void take_line(const uint8_t* line, size_t length, bool printing) {
        auto* out = reinterpret_cast<uint8_t*>(storage_.data());
        if (length <= short_line)
            copy_block<short_line>(out, line);
        else
            copy_block<line_storage>(out, line);
        length_ = length;
        printing_ = printing;
    }

private:
    std::string storage_; // at least size() characters, all of them written
    size_t length_ = 0;
    bool printing_ = false;
};

} // namespace qp
