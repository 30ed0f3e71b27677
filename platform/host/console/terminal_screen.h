// The host's text screen: what the cell grid (platform/text_screen.h) holds,
// as text, and the painter that shows the grid on a terminal, sending only
// what changed since it last painted.
#pragma once

#include "platform/text_screen.h"

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace qp {

// The screen's text: rows 1 up to the last row that is not blank, trailing
// blanks removed, every cell as its glyph in UTF-8, each row ended by a newline.
std::string screen_text_utf8(const TextScreen& screen);
// 0-based row of the last row holding anything but blanks; -1 if none.
int last_used_row(const TextScreen& screen);
// The taller cursor of insert mode (a start line above the normal one).
bool cursor_tall(const TextScreen& screen);

// How the terminal's cursor shape is set.
enum class CursorShapes {
    none,          // not at all
    decscusr,      // ESC [ n SP q: xterm and most terminals
    linux_console, // ESC [ ? n c
};

// What the painter sends for each thing it does, from the terminal's terminfo
// entry; by default, the ANSI sequences that terminals without an entry
// most likely take. An empty string: the terminal has no such thing.
struct TerminalCodes {
    static constexpr const char* ansi_cursor_address = "\x1b[%i%p1%d;%p2%dH";
    std::string clear = "\x1b[H\x1b[2J";              // also homes the cursor
    std::string cursor_address = ansi_cursor_address; // cup; none: the plain line mode
    std::string erase_line = "\x1b[K"; // to the end of the line; none: blanks are written
    std::string hide_cursor = "\x1b[?25l";
    std::string show_cursor = "\x1b[?25h";
    bool colours = true; // the PC's colours as ANSI colours (SGR)
    bool addressable() const { return !cursor_address.empty(); }
};

// Paints the screen on a terminal of any size. Screen rows map to
// terminal rows from the top-left corner, which is cleared at each mode set.
//
// A terminal with no cursor addressing gets the plain line mode: each of the
// screen's rows is written once, as the cursor leaves it, ended by CR LF;
// the row the cursor is on is written as far as it goes, and a change in it
// is reached with backspaces (an erased character is BS, blank, BS). No
// escape sequence is sent at all.
//
// A terminal smaller than 80x25 shows a window of the screen that follows the
// cursor, so that the line being typed is always in view: with fewer than 25
// rows, the top rows while the cursor is within them, else the rows ending
// with the cursor's row; with fewer columns than the screen's width, the
// left columns while the cursor is within them, and when it leaves the
// columns in view, columns with the cursor in their middle (or the right
// ones, up to the screen's last column), so that what was just typed shows
// before it. The screen itself keeps its 25 rows and its width: only the
// view is smaller.
class TerminalPainter {
public:
    // The cursor's shape is set only on a terminal that takes ANSI's cursor
    // addressing: one that does not (a VT52, an ADM-3A) knows no CSI at all.
    explicit TerminalPainter(CursorShapes shapes, TerminalCodes codes = {})
        : shapes_(codes.cursor_address == TerminalCodes::ansi_cursor_address ? shapes
                                                                             : CursorShapes::none),
          codes_(std::move(codes)) {}
    bool line_mode() const { return !codes_.addressable(); }

    // The terminal's size in rows and columns (0 or less: unknown, 25x80).
    void resize(int rows, int columns);
    // The terminal may show anything, its cursor and colours included (a
    // resume after others used it): the next paint clears it and sets all.
    void invalidate() {
        valid_ = false;
        at_row_ = at_column_ = -1;
        attribute_ = visible_ = tall_ = -1;
        line_.clear(); // line mode: the terminal's line is a fresh one
        line_column_ = 0;
    }
    // The screen's rows `top` to `bottom` moved up by `rows` (a scroll): the
    // line mode's row moves with them.
    void scrolled(int rows, int top, int bottom);

    // Appends to `out` what brings the terminal to show `screen`, its cursor
    // included.
    void paint(const TextScreen& screen, std::string& out);
    // Appends what hands the terminal back after the run: normal colours, its
    // own cursor shape, the cursor shown, at column 1 of the row below the
    // last row in use (or of the cursor's row, if lower).
    void hand_back(const TextScreen& screen, std::string& out);

private:
    void paint_lines(const TextScreen& screen, std::string& out);
    void hand_back_lines(const TextScreen& screen, std::string& out);
    // Line mode: the terminal's line shows row `row` up to column `end`
    // (exclusive), and anything shown beyond it is blanked.
    void show_line(const TextScreen& screen, int row, int end, std::string& out);
    void line_column_to(int column, std::string& out);
    void move_to(int row, int column, std::string& out);
    void set_attribute(uint8_t attribute, std::string& out);
    void clear_all(std::string& out);

    CursorShapes shapes_;
    TerminalCodes codes_;
    bool ansi_cursor_address_ = codes_.cursor_address == TerminalCodes::ansi_cursor_address;
    int term_rows_ = 25, term_columns_ = 80;
    bool valid_ = false;
    unsigned clears_seen_ = 0;
    int width_shown_ = 0;
    int view_top_ = 0;  // the screen's row shown on the terminal's first
    int view_left_ = 0; // the screen's column shown on the terminal's first
    std::array<std::array<TextScreen::Cell, TextScreen::max_columns>, TextScreen::rows> shown_{};
    int at_row_ = -1, at_column_ = -1; // the terminal's cursor; -1: not known
    int attribute_ = -1;               // the terminal's colours; -1: not known
    int visible_ = -1;                 // cursor shown (1), hidden (0), not known (-1)
    int tall_ = -1;                    // cursor shape: tall (1), normal (0), not known (-1)
    // Line mode: the screen row on the terminal's line, what that line shows
    // and where its cursor is.
    int line_row_ = 0;
    std::string line_; // one PC code a column
    int line_column_ = 0;
    bool line_lost_ = false; // the row written on the line scrolled off the screen
};

} // namespace qp
