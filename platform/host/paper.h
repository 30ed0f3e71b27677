// The paper a plain PC printer of the period puts out for a byte stream: pica
// type (10 characters an inch), 6 lines an inch, 80 columns on continuous
// paper of a fixed form length. It knows only what such a printer does with
// plain text — carriage return, line feed, form feed and the printable codes
// of code page 437 — and turns the bytes into pages of positioned characters.
// Drawing those pages (a PDF file, a print job) is done elsewhere.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qp {

enum class PaperSize : uint8_t {
    letter, // US Letter, 8.5 x 11 in: 66 lines
    a4,     // A4, 210 x 297 mm: 70 lines
};

// The sheet and how the printer's lines and columns sit on it.
struct PaperFormat {
    double width_points;  // 1/72 in
    double height_points; // 1/72 in
    int lines_per_page;   // lines of 1/6 in that fit the form length
    int columns = 80;     // print positions of 1/10 in on a line
    // Column 0 starts this far from the left edge: the 8-inch line centred.
    double left_margin_points() const { return (width_points - columns * 7.2) / 2; }
};

PaperFormat paper_format(PaperSize size);

// One character struck on the page: its print line and column (0-based) and
// its code page 437 code.
struct PrintedChar {
    int line;
    int column;
    uint8_t code;
    bool operator==(const PrintedChar&) const = default;
};

// A page in the order its characters were struck: an overprinted position
// holds every character struck there, the later ones on top.
struct PaperPage {
    std::vector<PrintedChar> chars;
};

// The printer's carriage and paper: feed it bytes, read back its pages.
class Paper {
public:
    explicit Paper(PaperSize size = PaperSize::letter);

    void feed(uint8_t byte);
    void feed(std::string_view bytes);

    // The sheets as they come out of the printer: every page that was struck
    // or fed past, the page under the head only when something is printed on
    // it. With nothing printed at all, one blank sheet.
    std::vector<PaperPage> sheets() const;

    const PaperFormat& format() const { return format_; }
    PaperSize size() const { return size_; }
    int line() const { return line_; }
    int column() const { return column_; }

private:
    void line_feed();
    void next_page();

    PaperSize size_;
    PaperFormat format_;
    std::vector<PaperPage> pages_{1}; // the last one is under the print head
    int line_ = 0;
    int column_ = 0;
};

} // namespace qp
