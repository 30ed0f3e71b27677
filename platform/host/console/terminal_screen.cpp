#include "platform/host/console/terminal_screen.h"

#include "platform/host/code_page.h"

#include <algorithm>

namespace qp {

namespace {

bool is_blank(const TextScreen::Cell& cell) {
    return cell.ch == ' ' || cell.ch == 0x00; // 00h shows as a blank
}

// How a cell looks: 00h and the blank look the same.
TextScreen::Cell look(TextScreen::Cell cell) {
    if (cell.ch == 0x00) cell.ch = ' ';
    return cell;
}

bool same(const TextScreen::Cell& a, const TextScreen::Cell& b) {
    return a.ch == b.ch && a.attribute == b.attribute;
}

const TextScreen::Cell blank_cell{};

// The BIOS keeps any cursor position; the painter shows one on the screen.
int cursor_row(const TextScreen& screen) {
    return std::min<int>(screen.cursor_row(), TextScreen::rows - 1);
}
int cursor_column(const TextScreen& screen) {
    return std::min<int>(screen.cursor_column(), screen.width() - 1);
}

void append_number(std::string& out, int n) {
    out += std::to_string(n);
}

} // namespace

// ---- the grid ----

bool cursor_tall(const TextScreen& screen) {
    return screen.cursor_end_line() - (screen.cursor_start_line() & 0x1F) >= 2;
}

int last_used_row(const TextScreen& screen) {
    for (int r = TextScreen::rows - 1; r >= 0; --r)
        for (int c = 0; c < screen.width(); ++c)
            if (!is_blank(screen.cell(r, c))) return r;
    return -1;
}

std::string screen_text_utf8(const TextScreen& screen) {
    std::string out;
    int last = last_used_row(screen);
    for (int r = 0; r <= last; ++r) {
        int end = screen.width();
        while (end > 0 && is_blank(screen.cell(r, end - 1)))
            --end;
        for (int c = 0; c < end; ++c)
            append_glyph_utf8(out, screen.cell(r, c).ch);
        out += '\n';
    }
    return out;
}

// ---- the painter ----

void TerminalPainter::resize(int rows, int columns) {
    rows = rows > 0 ? rows : TextScreen::rows;
    columns = columns > 0 ? columns : TextScreen::max_columns;
    if (rows != term_rows_ || columns != term_columns_) valid_ = false;
    term_rows_ = rows;
    term_columns_ = columns;
}

void TerminalPainter::move_to(int row, int column, std::string& out) {
    if (row == at_row_ && column == at_column_) return;
    out += "\x1b[";
    append_number(out, row + 1);
    out += ';';
    append_number(out, column + 1);
    out += 'H';
    at_row_ = row;
    at_column_ = column;
}

void TerminalPainter::set_attribute(uint8_t attribute, std::string& out) {
    if (attribute == attribute_) return;
    attribute_ = attribute;
    if (attribute == 0x07) { // light grey on black: the terminal's own colours
        out += "\x1b[0m";
        return;
    }
    // PC colour bits (blue 1, green 2, red 4) in the terminal's order (red 1, green 2, blue 4).
    static constexpr int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    out += "\x1b[0;";
    append_number(out, (attribute & 0x08 ? 90 : 30) + ansi[attribute & 7]);
    out += ';';
    append_number(out, 40 + ansi[(attribute >> 4) & 7]);
    if (attribute & 0x80) out += ";5"; // blinking
    out += 'm';
}

void TerminalPainter::clear_all(std::string& out) {
    set_attribute(0x07, out);
    out += "\x1b[H\x1b[2J";
    at_row_ = at_column_ = 0;
    for (auto& row : shown_)
        row.fill(TextScreen::Cell{});
    valid_ = true;
}

void TerminalPainter::paint(const TextScreen& screen, std::string& out) {
    int view_rows = std::min(term_rows_, TextScreen::rows);
    int view_columns = std::min(term_columns_, screen.width());
    int top = std::max(0, cursor_row(screen) - view_rows + 1);
    if (!valid_ || unsigned(screen.mode_sets()) != clears_seen_ || screen.width() != width_shown_ ||
        top != view_top_) {
        clear_all(out);
        clears_seen_ = unsigned(screen.mode_sets());
        width_shown_ = screen.width();
        view_top_ = top;
    }

    for (int r = 0; r < view_rows; ++r) {
        const int row = view_top_ + r;
        for (int c = 0; c < view_columns; ++c) {
            TextScreen::Cell want = look(screen.cell(row, c));
            if (same(want, shown_[r][c])) continue;
            // The rest of the row blank in normal colours: erase it in one go.
            bool rest_blank = true;
            for (int k = c; k < view_columns && rest_blank; ++k)
                rest_blank = same(look(screen.cell(row, k)), blank_cell);
            if (rest_blank) {
                move_to(r, c, out);
                set_attribute(0x07, out);
                out += "\x1b[K";
                for (int k = c; k < view_columns; ++k)
                    shown_[r][k] = TextScreen::Cell{};
                break;
            }
            move_to(r, c, out);
            set_attribute(want.attribute, out);
            append_glyph_utf8(out, want.ch);
            shown_[r][c] = want;
            // After the last column the terminal's cursor waits to wrap: not known.
            if (++at_column_ >= term_columns_) at_row_ = at_column_ = -1;
        }
    }

    bool tall = cursor_tall(screen);
    if (shapes_ != CursorShapes::none && tall != tall_) {
        tall_ = tall;
        if (shapes_ == CursorShapes::decscusr)
            out += tall ? "\x1b[1 q" : "\x1b[3 q"; // blinking block / blinking underline
        else
            out += tall ? "\x1b[?4c" : "\x1b[?2c"; // lower half / underline
    }
    int row = cursor_row(screen) - view_top_;
    bool visible = !screen.cursor_hidden() && row >= 0 && row < view_rows;
    if (visible) move_to(row, std::min(cursor_column(screen), view_columns - 1), out);
    if (int(visible) != visible_) {
        visible_ = visible;
        out += visible ? "\x1b[?25h" : "\x1b[?25l";
    }
}

void TerminalPainter::hand_back(const TextScreen& screen, std::string& out) {
    set_attribute(0x07, out);
    if (shapes_ == CursorShapes::decscusr) out += "\x1b[0 q"; // the terminal's own shape
    if (shapes_ == CursorShapes::linux_console) out += "\x1b[?0c";
    out += "\x1b[?25h";
    int below = std::max(last_used_row(screen) + 1,
                         cursor_row(screen) + (cursor_column(screen) > 0 ? 1 : 0));
    int row = below - view_top_;
    if (row < term_rows_) {
        move_to(std::max(row, 0), 0, out);
    } else {
        move_to(term_rows_ - 1, 0, out);
        for (; row >= term_rows_; --row)
            out += "\r\n"; // the terminal scrolls to make room for the shell's prompt
    }
    at_row_ = at_column_ = -1;
    attribute_ = visible_ = tall_ = -1;
}

} // namespace qp
