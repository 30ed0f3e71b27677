// The paper a dot-matrix printer of the period (Epson FX/LX, IBM Proprinter
// class) puts out for a byte stream, from its default state: pica type (10
// characters an inch), 6 lines an inch, an 8-inch line on continuous paper of
// a fixed form length. It turns the bytes into pages of positioned, styled
// characters as such a printer would strike them:
// - CR returns the carriage; LF and FF feed the paper and return it to the
//   left margin; VT goes to the next vertical tab stop (ESC B, ESC b and
//   ESC / set and choose them; with none set it is a line feed); TAB goes to
//   the next horizontal stop (every 8 characters of the pitch, or those ESC D
//   set, which double width does not move); BS goes one character back, and
//   what is struck there overstrikes (over "_": underlined; over itself:
//   bold);
// - the common ESC/P commands take effect: bold (ESC E/F), double strike
//   (ESC G/H), underline (ESC - n), italic (ESC 4/5), condensed (SI, ESC SI;
//   DC2 ends it), elite (ESC M; ESC P ends it), double width (SO, ESC SO for
//   one line; DC4 ends it; ESC W n), the master select (ESC ! n) and the
//   reset (ESC @); every other ESC command is taken with its parameter bytes
//   and prints nothing; other control codes print nothing.
// Pages come out as soon as the paper is fed past them, so that a long
// stream never piles up. Drawing the pages (a PDF file, a print job) is done
// elsewhere.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

namespace qp {

enum class PaperSize : uint8_t {
    letter, // US Letter, 8.5 x 11 in: 66 lines
    a4,     // A4, 210 x 297 mm: 70 lines
};

// Horizontal positions and widths are in dots of 1/120 in: a pica character
// is 12 dots wide, the 8-inch line 960.
inline constexpr int dots_per_inch = 120;
inline constexpr int pica_dots = 12;
inline constexpr int line_dots = 960;

// The sheet the paper is named after and the form the printer prints on it.
struct PaperFormat {
    double width_points;  // 1/72 in
    double height_points; // 1/72 in
    int lines_per_page;   // lines of 1/6 in that fit the form length
    int columns = 80;     // pica columns of the line
    // The form itself, the whole line and every line of the page.
    double form_width_points() const { return columns * 7.2; }
    double form_height_points() const { return lines_per_page * 12.0; }
};

PaperFormat paper_format(PaperSize size);

// How a character is struck.
enum PrintStyle : uint8_t {
    style_bold = 1,      // emphasized, double-struck or overstruck by itself
    style_italic = 2,    // ESC 4
    style_underline = 4, // ESC - 1, or overstruck with "_"
};

// One character struck on the page: its print line (0-based), where it
// starts on the line and how wide it is, in dots, its code and its style.
struct PrintedChar {
    int line;
    int x;
    uint8_t code;
    uint8_t width = pica_dots;
    uint8_t style = 0;
    bool operator==(const PrintedChar&) const = default;
};

// A page in the order its characters were struck: an overprinted position
// holds every different character struck there, the later ones on top.
struct PaperPage {
    std::vector<PrintedChar> chars;
    // Whether anything shows on the page: a glyph other than a blank, or an
    // underlined blank.
    bool printed() const;
};

// The printer's carriage and paper: feed it bytes, take its sheets.
class Paper {
public:
    explicit Paper(PaperSize size = PaperSize::letter);

    void feed(uint8_t byte);
    void feed(std::string_view bytes);

    // Whether a sheet has come out: the paper was fed past it.
    bool has_sheet() const { return !done_.empty(); }
    // The oldest sheet that has come out, which is then the caller's.
    PaperPage take_sheet();
    // At the end of the paper: the page under the print head, when something
    // is struck on it or no sheet has come out at all (one blank sheet).
    std::optional<PaperPage> take_last_sheet();
    // Every sheet still to come out, the last included (see take_last_sheet).
    std::vector<PaperPage> take_sheets();

    const PaperFormat& format() const { return format_; }
    PaperSize size() const { return size_; }
    int line() const { return line_; }
    int x() const { return x_; }

private:
    enum class Escape : uint8_t {
        none,      // plain bytes
        command,   // after ESC: the command's letter
        parameter, // taking the command's parameter bytes
        data,      // skipping the data bytes the parameters announced
        tab_list,  // taking a list of tab stops (ESC D, ESC B, ESC b)
    };
    struct Mode {
        bool emphasized = false;
        bool double_strike = false;
        bool italic = false;
        bool underline = false;
        bool condensed = false;
        bool elite = false;
        bool double_width = false;   // ESC W 1
        bool one_line_width = false; // SO: until the line ends
    };

    void control(uint8_t byte);
    void escape_command(uint8_t letter);
    void escape_parameter(uint8_t byte);
    void parameters_taken();
    void master_select(uint8_t bits);
    void strike(uint8_t code);
    int char_width() const;
    uint8_t style() const;
    void line_feed();
    void next_page();
    void clear_positions();
    void start_tab_list(uint8_t command, int most);
    void tab_stop(uint8_t value);
    void to_tab_stop();
    void to_vertical_stop();
    int pitch_width() const;

    PaperSize size_;
    PaperFormat format_;
    std::deque<PaperPage> done_; // sheets fed past, not taken yet
    PaperPage page_;             // under the print head
    bool any_sheet_taken_ = false;
    // The last strike at each position of the page (its index in page_ + 1)
    // and how many strikes are there: a stream that overprints without end
    // still holds a bounded page.
    std::vector<uint32_t> last_strike_;
    std::vector<uint8_t> strikes_;
    std::vector<uint32_t> touched_; // the positions to clear at the next page

    int line_ = 0;
    int x_ = 0;
    Mode mode_;
    Escape escape_ = Escape::none;
    uint8_t command_ = 0; // the ESC command whose parameters are being taken
    uint8_t wanted_ = 0;  // parameter bytes the command takes
    uint8_t taken_ = 0;   // parameter bytes taken so far
    uint8_t params_[6]{}; // the parameters
    uint32_t skip_ = 0;   // data bytes still to skip

    // Tab stops. Horizontal ones every 8 characters of the pitch in use
    // until ESC D sets its own, in dots from the left margin; vertical ones
    // in 8 channels of print lines, channel 0 in use until ESC / chooses.
    // ESC @ clears them back.
    bool default_tabs_ = true;
    std::vector<int> tab_stops_;
    std::vector<int> vertical_stops_[8];
    uint8_t channel_ = 0;
    // The list being taken: its command, how many values it may still take
    // and the last value, which the next must be above.
    uint8_t list_command_ = 0;
    uint8_t list_left_ = 0;
    uint8_t list_last_ = 0;
    uint8_t list_channel_ = 0;
    bool list_any_ = false;
};

} // namespace qp
