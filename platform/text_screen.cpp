/*
 * Keeps the screen as an array of cells that the video calls change and the text readers turn back
 * into strings. The mode decides the width that scrolling, writing and reading all use, and
 * setting it also blanks the cells and homes the cursor. Writing starts at the cursor but leaves
 * it where it was, so the caller moves it.
 */
#include "platform/text_screen.h"

#include <algorithm>

namespace qp {

void TextScreen::blank() {
    for (auto& row : cells_)
        row.fill(Cell{});
}

void TextScreen::set_mode(uint8_t mode) {
    mode_ = mode;
    ++mode_sets_;
    blank();
    cursor_row_ = cursor_column_ = 0;
}

void TextScreen::set_cursor_type(uint8_t start_line, uint8_t end_line) {
    cursor_start_ = start_line;
    cursor_end_ = end_line;
}

void TextScreen::set_cursor_position(uint8_t, uint8_t row, uint8_t column) {
    cursor_row_ = row;
    cursor_column_ = column;
}

void TextScreen::scroll_up(uint8_t count, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right,
                           uint8_t attribute) {
    bottom = std::min<uint8_t>(bottom, rows - 1);
    right = std::min<uint8_t>(right, uint8_t(width() - 1));
    if (top > bottom || left > right) return;
    // Rows are copied from the top down, so each source row is read before it is overwritten. With
    // top 0, bottom 24 and count 1, rows 0 to 23 take rows 1 to 24, and row 24 becomes blanks in
    // the given attribute.
    int height = bottom - top + 1;
    if (count == 0 || count > height) count = uint8_t(height); // 0 blanks the whole window
    for (int r = top; r <= bottom; ++r)
        for (int c = left; c <= right; ++c)
            cells_[r][c] = r + count <= bottom ? cells_[r + count][c] : Cell{' ', attribute};
}

void TextScreen::write_char(uint8_t ch, uint8_t, uint8_t attribute, uint16_t count) {
    // The copies run on through video memory, row after row, to the end of the page.
    int position = cursor_row_ * width() + cursor_column_;
    for (int i = 0; i < count && position < rows * width(); ++i, ++position)
        cells_[position / width()][position % width()] = Cell{ch, attribute};
}

std::string TextScreen::row_text(int row) const {
    std::string text;
    for (int c = 0; c < width(); ++c)
        text += char(cells_[row][c].ch);
    return text;
}

std::string TextScreen::row_trimmed(int row) const {
    std::string text = row_text(row);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0'))
        text.pop_back();
    return text;
}

std::string TextScreen::screen_text() const {
    int last = rows - 1;
    while (last >= 0 && row_trimmed(last).empty())
        --last;
    std::string text;
    for (int r = 0; r <= last; ++r)
        text += row_trimmed(r) + "\n";
    return text;
}

} // namespace qp
