// The PC's text screen as video memory holds it: 25 rows of character and
// attribute cells, 40 or 80 wide by the mode, the cursor's position and
// shape, and the video services acting on them as the BIOS does. The host's
// console keeps its screen in one, and shows it on a terminal; the virtual
// machine's screen is one that tests read.
#pragma once

#include "platform/bios.h"

#include <array>
#include <cstdint>
#include <string>

namespace qp {

class TextScreen : public VideoBios {
public:
    static constexpr int rows = 25;
    static constexpr int max_columns = 80;
    struct Cell {
        uint8_t ch = ' ';
        uint8_t attribute = 0x07;
    };

    explicit TextScreen(uint8_t start_mode = 3) : mode_(start_mode) { blank(); }

    void set_mode(uint8_t mode) override;
    void set_cursor_type(uint8_t start_line, uint8_t end_line) override;
    void set_cursor_position(uint8_t page, uint8_t row, uint8_t column) override;
    void scroll_up(uint8_t rows, uint8_t top, uint8_t left, uint8_t bottom, uint8_t right,
                   uint8_t attribute) override;
    void write_char(uint8_t ch, uint8_t page, uint8_t attribute, uint16_t count) override;
    uint8_t get_mode() override { return mode_; }

    int width() const { return (mode_ == 0 || mode_ == 1) ? 40 : 80; }
    const Cell& cell(int row, int column) const { return cells_[row][column]; }
    // Row `row` (0-based) as its character codes, `width()` long.
    std::string row_text(int row) const;
    // Row `row` with trailing blanks removed.
    std::string row_trimmed(int row) const;
    // Rows 0 up to the last non-blank one, trailing blanks removed, each ended by "\n".
    std::string screen_text() const;
    uint8_t cursor_row() const { return cursor_row_; }
    uint8_t cursor_column() const { return cursor_column_; }
    uint8_t cursor_start_line() const { return cursor_start_; }
    uint8_t cursor_end_line() const { return cursor_end_; }
    bool cursor_hidden() const { return (cursor_start_ & 0x20) != 0; }
    // How many times the mode was set (each set blanks the screen).
    int mode_sets() const { return mode_sets_; }

private:
    void blank();
    uint8_t mode_;
    std::array<std::array<Cell, max_columns>, rows> cells_{};
    uint8_t cursor_row_ = 0, cursor_column_ = 0;
    uint8_t cursor_start_ = 6, cursor_end_ = 7;
    int mode_sets_ = 0;
};

} // namespace qp
