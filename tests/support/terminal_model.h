// Just enough of a terminal for the tests to read what was drawn on a
// pseudo-terminal: cursor moves, clears, erasing, text in UTF-8, the
// cursor's visibility and shape, the bells, and the modes a program sets
// (the keypad's application mode, DEC private modes with xterm's save and
// restore of them).
#pragma once

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

namespace qp::test {

struct TerminalModel {
    static constexpr int rows = 25, columns = 80;
    std::array<std::array<std::string, columns>, rows> cells;
    int row = 0, column = 0;
    bool wrap_pending = false;
    bool cursor_visible = true;
    int cursor_shape = 0; // DECSCUSR value
    int bells = 0;
    int height = rows;               // the terminal's rows: a line feed on the last one scrolls
    std::string held;                // the unfinished end of the last piece fed
    bool keypad_application = false; // ESC = (on), ESC > (off)
    std::map<int, bool> modes;       // DEC private modes (CSI ? n h / l); absent: off
    std::map<int, bool> saved_modes; // saved by CSI ? n s, put back by CSI ? n r
    bool mode(int n) const {
        auto it = modes.find(n);
        return it != modes.end() && it->second;
    }

    TerminalModel() { clear(); }
    void clear() {
        for (auto& r : cells)
            r.fill(" ");
    }
    void line_feed() {
        if (row + 1 < height) {
            ++row;
            return;
        }
        for (int r = 0; r + 1 < height; ++r)
            cells[r] = cells[r + 1];
        cells[height - 1].fill(" ");
    }
    void put(const std::string& glyph) {
        if (wrap_pending) {
            column = 0;
            line_feed();
            wrap_pending = false;
        }
        cells[row][column] = glyph;
        if (column + 1 < columns)
            ++column;
        else
            wrap_pending = true;
    }
    // Output as it comes; a sequence or character cut at the end of one piece
    // is finished by the next.
    void feed(const std::string& piece) {
        const std::string bytes = held + piece;
        held.clear();
        for (size_t i = 0; i < bytes.size();) {
            unsigned char b = bytes[i];
            if (b == 0x1B && i + 1 == bytes.size()) {
                held = bytes.substr(i);
                return;
            }
            if (b == 0x1B && (bytes[i + 1] == '=' || bytes[i + 1] == '>')) {
                keypad_application = bytes[i + 1] == '=';
                i += 2;
                continue;
            }
            if (b == 0x1B && bytes[i + 1] == ']') { // a title: up to BEL or ESC backslash
                size_t end = bytes.find_first_of("\a\x1b", i + 2);
                if (end == std::string::npos || (bytes[end] == 0x1B && end + 1 == bytes.size())) {
                    held = bytes.substr(i);
                    return;
                }
                i = end + (bytes[end] == '\a' ? 1 : 2);
                continue;
            }
            if (b == 0x1B && bytes[i + 1] == '[') {
                size_t j = i + 2;
                std::string params;
                while (j < bytes.size() &&
                       ((bytes[j] >= 0x30 && bytes[j] <= 0x3F) || bytes[j] == ' '))
                    params += bytes[j++];
                if (j == bytes.size()) {
                    held = bytes.substr(i);
                    return;
                }
                char final = bytes[j];
                i = j + 1;
                std::vector<int> p{0};
                for (char c : params)
                    if (c == ';')
                        p.push_back(0);
                    else if (c >= '0' && c <= '9')
                        p.back() = p.back() * 10 + (c - '0');
                wrap_pending = false;
                if (final == 'H') {
                    row = std::max(p[0], 1) - 1;
                    column = p.size() > 1 ? std::max(p[1], 1) - 1 : 0;
                } else if (final == 'J' && p[0] == 2) {
                    clear();
                } else if (final == 'K') {
                    for (int c = column; c < columns; ++c)
                        cells[row][c] = " ";
                } else if (final == 'h' && params == "?25") {
                    cursor_visible = true;
                } else if (final == 'l' && params == "?25") {
                    cursor_visible = false;
                } else if (!params.empty() && params[0] == '?' &&
                           (final == 'h' || final == 'l' || final == 's' || final == 'r')) {
                    for (int n : p) {
                        if (final == 'h' || final == 'l') modes[n] = final == 'h';
                        if (final == 's') saved_modes[n] = mode(n);
                        if (final == 'r' && saved_modes.count(n)) modes[n] = saved_modes[n];
                    }
                } else if (final == 'q') {
                    cursor_shape = p[0];
                }
                continue;
            }
            if (b == '\r') {
                column = 0;
                wrap_pending = false;
            } else if (b == '\n') {
                line_feed();
            } else if (b == '\a') {
                ++bells;
            } else {
                size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                if (i + length > bytes.size()) {
                    held = bytes.substr(i);
                    return;
                }
                put(bytes.substr(i, length));
                i += length;
                continue;
            }
            ++i;
        }
    }
    std::string row_text(int r) const {
        std::string text;
        for (const auto& cell : cells[r])
            text += cell;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }
};

} // namespace qp::test
