#include "platform/host/console/terminal_screen.h"

#include "platform/host/code_page.h"
#include "platform/host/console/terminal_terminfo.h"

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
    if (ansi_cursor_address_) {
        out += "\x1b[";
        append_number(out, row + 1);
        out += ';';
        append_number(out, column + 1);
        out += 'H';
    } else {
        out += expand_cursor_address(codes_.cursor_address, row, column);
    }
    at_row_ = row;
    at_column_ = column;
}

void TerminalPainter::set_attribute(uint8_t attribute, std::string& out) {
    if (attribute == attribute_) return;
    attribute_ = attribute;
    if (!codes_.colours) return;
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
    if (!codes_.clear.empty()) {
        out += codes_.clear;
        at_row_ = at_column_ = 0;
    } else { // each row of the view blanked
        for (int r = 0; r < std::min(term_rows_, TextScreen::rows); ++r) {
            move_to(r, 0, out);
            out.append(size_t(std::min(term_columns_, TextScreen::max_columns) - 1), ' ');
            at_row_ = at_column_ = -1;
        }
    }
    for (auto& row : shown_)
        row.fill(TextScreen::Cell{});
    valid_ = true;
}

void TerminalPainter::paint(const TextScreen& screen, std::string& out) {
    if (line_mode()) {
        paint_lines(screen, out);
        return;
    }
    int view_rows = std::min(term_rows_, TextScreen::rows);
    int view_columns = std::min(term_columns_, screen.width());
    int top = std::max(0, cursor_row(screen) - view_rows + 1);
    // Narrower than the screen: the columns in view follow the cursor, moving
    // by half the view when it leaves them, so that it and what was just
    // typed before it show.
    const int column = cursor_column(screen);
    int left = view_left_;
    if (view_columns >= screen.width())
        left = 0;
    else if (column < left || column >= left + view_columns || left > screen.width() - view_columns)
        left = std::clamp(column - view_columns / 2, 0, screen.width() - view_columns);
    if (!valid_ || unsigned(screen.mode_sets()) != clears_seen_ || screen.width() != width_shown_ ||
        top != view_top_ || left != view_left_) {
        clear_all(out);
        clears_seen_ = unsigned(screen.mode_sets());
        width_shown_ = screen.width();
        view_top_ = top;
        view_left_ = left;
    }

    for (int r = 0; r < view_rows; ++r) {
        const int row = view_top_ + r;
        for (int c = 0; c < view_columns; ++c) {
            TextScreen::Cell want = look(screen.cell(row, view_left_ + c));
            if (same(want, shown_[r][c])) continue;
            // The rest of the row blank in normal colours: erase it in one go.
            bool rest_blank = true;
            for (int k = c; k < view_columns && rest_blank; ++k)
                rest_blank = same(look(screen.cell(row, view_left_ + k)), blank_cell);
            if (rest_blank && !codes_.erase_line.empty()) {
                move_to(r, c, out);
                set_attribute(0x07, out);
                out += codes_.erase_line;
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

    int row = cursor_row(screen) - view_top_;
    bool visible = !screen.cursor_hidden() && row >= 0 && row < view_rows;
    if (visible) move_to(row, column - view_left_, out);
    if (int(visible) != visible_) {
        visible_ = visible;
        out += visible ? codes_.show_cursor : codes_.hide_cursor;
        if (visible) tall_ = -1; // cnorm may set the terminal's shape: the run's after it
    }
    bool tall = cursor_tall(screen);
    if (shapes_ != CursorShapes::none && tall != tall_) {
        tall_ = tall;
        if (shapes_ == CursorShapes::decscusr)
            out += tall ? "\x1b[1 q" : "\x1b[3 q"; // blinking block / blinking underline
        else
            out += tall ? "\x1b[?4c" : "\x1b[?2c"; // lower half / underline
    }
}

void TerminalPainter::hand_back(const TextScreen& screen, std::string& out) {
    if (line_mode()) {
        hand_back_lines(screen, out);
        return;
    }
    set_attribute(0x07, out);
    out += codes_.show_cursor;
    if (shapes_ == CursorShapes::decscusr) out += "\x1b[0 q"; // the terminal's own shape
    if (shapes_ == CursorShapes::linux_console) out += "\x1b[?0c";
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

// ---- the plain line mode ----

void TerminalPainter::scrolled(int rows, int top, int bottom) {
    if (!line_mode() || line_row_ < top || line_row_ > bottom) return;
    if (rows == 0 || rows > bottom - top) {
        line_lost_ = true; // the window blanked: what the line shows is gone
        return;
    }
    line_row_ -= rows;
    if (line_row_ < top) {
        line_row_ = top;
        line_lost_ = true;
    }
}

void TerminalPainter::line_column_to(int column, std::string& out) {
    for (; line_column_ > column; --line_column_)
        out += '\b';
    for (; line_column_ < column; ++line_column_) {
        // Forward over what the line shows, writing it again.
        if (size_t(line_column_) >= line_.size()) line_ += ' ';
        append_glyph_utf8(out, uint8_t(line_[size_t(line_column_)]));
    }
}

void TerminalPainter::show_line(const TextScreen& screen, int row, int end, std::string& out) {
    for (int c = 0; c < end; ++c) {
        uint8_t want = look(screen.cell(row, c)).ch;
        if (size_t(c) < line_.size() && uint8_t(line_[size_t(c)]) == want) continue;
        line_column_to(c, out);
        if (size_t(c) >= line_.size()) line_.resize(size_t(c) + 1, ' ');
        line_[size_t(c)] = char(want);
        append_glyph_utf8(out, want);
        ++line_column_;
    }
    // What the line showed beyond `end` and is blank now (an erased character).
    for (size_t c = size_t(end); c < line_.size(); ++c) {
        if (line_[c] == ' ') continue;
        line_column_to(int(c), out);
        line_[c] = ' ';
        out += ' ';
        ++line_column_;
    }
}

namespace {

// The end of row `row`'s text: the column after its last character that is
// not blank.
int text_end(const TextScreen& screen, int row) {
    int end = screen.width();
    while (end > 0 && is_blank(screen.cell(row, end - 1)))
        --end;
    return end;
}

} // namespace

void TerminalPainter::paint_lines(const TextScreen& screen, std::string& out) {
    auto new_line = [&] {
        out += "\r\n";
        line_.clear();
        line_column_ = 0;
    };
    if (unsigned(screen.mode_sets()) != clears_seen_) {
        // The screen was blanked: what follows starts on a line of its own.
        clears_seen_ = unsigned(screen.mode_sets());
        if (line_.find_first_not_of(' ') != std::string::npos) new_line();
        line_.clear();
        line_column_ = 0;
        line_row_ = 0;
        line_lost_ = false;
    }
    if (line_lost_) {
        if (line_.find_first_not_of(' ') != std::string::npos) new_line();
        line_.clear();
        line_column_ = 0;
        line_lost_ = false;
    }
    int row = cursor_row(screen);
    // The rows the cursor has left, each written once and ended.
    while (line_row_ < row) {
        show_line(screen, line_row_, text_end(screen, line_row_), out);
        new_line();
        ++line_row_;
    }
    if (row < line_row_) return; // the cursor went back up: that line is written
    int column = cursor_column(screen);
    show_line(screen, row, std::max(text_end(screen, row), column), out);
    line_column_to(column, out);
}

void TerminalPainter::hand_back_lines(const TextScreen& screen, std::string& out) {
    // The line the cursor is on, and every row below it that holds text, each
    // ended, so that the shell's prompt starts on a line of its own.
    int last = std::max(last_used_row(screen), line_row_);
    for (int row = line_row_; row <= last; ++row) {
        show_line(screen, row, text_end(screen, row), out);
        if (line_.find_first_not_of(' ') != std::string::npos || row < last) {
            out += "\r\n";
            line_.clear();
            line_column_ = 0;
        }
    }
}

} // namespace qp
