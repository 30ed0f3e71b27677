#include "platform/host/paper/paper.h"

#include <algorithm>

namespace qp {

namespace {

constexpr uint8_t nul = 0x00;
constexpr uint8_t backspace = 0x08;
constexpr uint8_t tab = 0x09;
constexpr uint8_t line_feed_code = 0x0A;
constexpr uint8_t vertical_tab = 0x0B;
constexpr uint8_t form_feed = 0x0C;
constexpr uint8_t carriage_return = 0x0D;
constexpr uint8_t shift_out = 0x0E; // double width for the line
constexpr uint8_t shift_in = 0x0F;  // condensed
constexpr uint8_t dc2 = 0x12;       // condensed off
constexpr uint8_t dc4 = 0x14;       // one-line double width off
constexpr uint8_t escape = 0x1B;

constexpr int tab_stop_chars = 8;
// The most stops one list sets: ESC D takes 32, ESC B and ESC b 16.
constexpr int most_tab_stops = 32;
constexpr int most_vertical_stops = 16;
// Different characters kept at one position: more strikes there replace the
// last one, which keeps a page that is overprinted without end bounded.
constexpr uint8_t max_strikes = 8;

// ESC commands with a switch parameter take 0 or 1, or the digits "0" and "1".
bool switched_on(uint8_t n) {
    return (n & 1) != 0;
}

// The number of parameter bytes of each ESC command that is only taken (not
// acted on), after its letter. Commands followed by data are sized in
// Paper::parameters_taken.
uint8_t parameter_count(uint8_t letter) {
    // clang-format off
    switch (letter) {
    // one byte: spacing, feeds, margins, character sets, pitch and print modes
    case '-': case 'W': case '!': case '3': case 'A': case 'J': case 'j': case 'Q':
    case 'l': case 'N': case 'R': case 't': case 'x': case 'k': case 'p': case 'S':
    case 'U': case 'r': case 's': case 'w': case 'q': case 'I': case 'm': case 'i':
    case 'a': case ' ': case 0x19: case '/': case '%': case 'C': case 'u': case '+':
    case 'b':
        return 1;
    // two bytes: positions and motion units
    case '$': case '\\': case 'e': case 'f': case '?': case 'c': case 'K': case 'L':
    case 'Y': case 'Z':
        return 2;
    case ':': case 'X': case '*': case '^': case '&': case '(': return 3;
    case '.': return 6;
    default: return 0;
    }
    // clang-format on
}

} // namespace

PaperFormat paper_format(PaperSize size) {
    switch (size) {
    case PaperSize::a4: return {595.28, 841.89, 70}; // 11.69 in: 70 whole lines
    case PaperSize::letter: break;
    }
    return {612, 792, 66}; // 11 in
}

bool PaperPage::printed() const {
    return std::any_of(chars.begin(), chars.end(), [](const PrintedChar& c) {
        return (c.code != ' ' && c.code != 0xFF) || (c.style & style_underline) != 0;
    });
}

Paper::Paper(PaperSize size)
    : size_(size), format_(paper_format(size)),
      last_strike_(size_t(format_.lines_per_page) * line_dots),
      strikes_(size_t(format_.lines_per_page) * line_dots) {}

void Paper::feed(std::string_view bytes) {
    for (char c : bytes)
        feed(uint8_t(c));
}

void Paper::feed(uint8_t byte) {
    switch (escape_) {
    case Escape::none: break;
    case Escape::command: escape_command(byte); return;
    case Escape::parameter: escape_parameter(byte); return;
    case Escape::data:
        if (--skip_ == 0) escape_ = Escape::none;
        return;
    case Escape::tab_list: tab_stop(byte); return;
    }
    if (byte < 0x20) {
        control(byte);
        return;
    }
    strike(byte);
}

void Paper::control(uint8_t byte) {
    switch (byte) {
    case carriage_return: x_ = 0; return;
    case line_feed_code: // the paper moves on and the carriage returns
        x_ = 0;
        line_feed();
        mode_.one_line_width = false;
        return;
    case form_feed:
        x_ = 0;
        next_page();
        mode_.one_line_width = false;
        return;
    case vertical_tab:
        x_ = 0;
        to_vertical_stop();
        mode_.one_line_width = false;
        return;
    case tab: to_tab_stop(); return;
    case backspace: x_ = std::max(0, x_ - char_width()); return;
    case shift_out: mode_.one_line_width = true; return;
    case shift_in: mode_.condensed = true; return;
    case dc2: mode_.condensed = false; return;
    case dc4: mode_.one_line_width = false; return;
    case escape: escape_ = Escape::command; return;
    default: return; // NUL, BEL and the others strike nothing and move nothing
    }
}

void Paper::escape_command(uint8_t letter) {
    escape_ = Escape::none;
    switch (letter) {
    case 'E': mode_.emphasized = true; return;
    case 'F': mode_.emphasized = false; return;
    case 'G': mode_.double_strike = true; return;
    case 'H': mode_.double_strike = false; return;
    case '4': mode_.italic = true; return;
    case '5': mode_.italic = false; return;
    case 'M': mode_.elite = true; return;
    case 'P': mode_.elite = false; return;
    case shift_in: mode_.condensed = true; return;
    case shift_out: mode_.one_line_width = true; return;
    case '@': // the printer's default state
        mode_ = Mode{};
        default_tabs_ = true;
        tab_stops_.clear();
        for (std::vector<int>& stops : vertical_stops_)
            stops.clear();
        channel_ = 0;
        return;
    case 'D': start_tab_list('D', most_tab_stops); return;
    case 'B': start_tab_list('B', most_vertical_stops); return;
    default: break;
    }
    command_ = letter;
    wanted_ = parameter_count(letter);
    taken_ = 0;
    if (wanted_ > 0) escape_ = Escape::parameter;
}

void Paper::escape_parameter(uint8_t byte) {
    params_[taken_++] = byte;
    if (taken_ == wanted_) parameters_taken();
}

// Acts on a command whose parameters are all taken, or goes on to skip the
// data they announce.
void Paper::parameters_taken() {
    escape_ = Escape::none;
    const uint8_t* p = params_;
    uint32_t data = 0;
    switch (command_) {
    case '-': mode_.underline = switched_on(p[0]); return;
    case 'W':
        mode_.double_width = switched_on(p[0]);
        if (!mode_.double_width) mode_.one_line_width = false;
        return;
    case '!': master_select(p[0]); return;
    case 'C': data = p[0] == 0 ? 1 : 0; break; // ESC C NUL n: the length in inches
    case 'b':                                  // a channel's vertical stops
        start_tab_list('b', most_vertical_stops);
        list_channel_ = p[0] & 7;
        return;
    case '/':
        channel_ = p[0] & 7;
        return; // the channel VT goes by
    // clang-format off
    case 'K': case 'L': case 'Y': case 'Z': data = p[0] + 256u * p[1]; break; // bit images
    // clang-format on
    case '(': data = p[1] + 256u * p[2]; break; // ESC ( c nL nH: the command's own bytes
    case '*': { // bit image: 1, 3 or 6 bytes a column as the mode has 8, 24 or 48 pins
        uint32_t bytes = p[0] < 32 ? 1 : p[0] < 64 ? 3 : 6;
        data = bytes * (p[1] + 256u * p[2]);
        break;
    }
    case '^': data = 2 * (p[1] + 256u * p[2]); break; // 9-pin graphics: 2 bytes a column
    case '&': // user characters n to m: an attribute and 11 columns each
        data = p[2] >= p[1] ? 12u * (p[2] - p[1] + 1) : 0;
        break;
    case '.': { // raster graphics: m rows of the band's width in bits
        uint32_t width = p[4] + 256u * p[5];
        data = p[3] * ((width + 7) / 8);
        break;
    }
    default: return;
    }
    skip_ = data;
    if (skip_ > 0) escape_ = Escape::data;
}

void Paper::master_select(uint8_t bits) {
    mode_.elite = (bits & 0x01) != 0;
    mode_.condensed = (bits & 0x04) != 0;
    mode_.emphasized = (bits & 0x08) != 0;
    mode_.double_strike = (bits & 0x10) != 0;
    mode_.double_width = (bits & 0x20) != 0;
    mode_.italic = (bits & 0x40) != 0;
    mode_.underline = (bits & 0x80) != 0;
}

// The width of a character of the pitch in use, double width aside: the unit
// of the tab stops.
int Paper::pitch_width() const {
    int width = mode_.elite ? 10 : pica_dots;         // 12 or 10 characters an inch
    if (mode_.condensed) width = mode_.elite ? 6 : 7; // 20 or 17.1 characters an inch
    return width;
}

int Paper::char_width() const {
    int width = pitch_width();
    if (mode_.double_width || mode_.one_line_width) width *= 2;
    return width;
}

// A list of tab stops ends after its last value, at a NUL or at a value not
// above the one before (which is taken with the list); an empty list clears
// the stops. The stream's NULs may be lost on the way (a line reader drops
// them), so the list never runs on past that.
void Paper::start_tab_list(uint8_t command, int most) {
    escape_ = Escape::tab_list;
    list_command_ = command;
    list_left_ = uint8_t(most);
    list_last_ = 0;
    list_any_ = false;
    if (command == 'D') {
        default_tabs_ = false;
        tab_stops_.clear();
    } else {
        list_channel_ = 0;
    }
}

void Paper::tab_stop(uint8_t value) {
    std::vector<int>& vertical = vertical_stops_[list_channel_];
    if (!list_any_ && list_command_ != 'D') vertical.clear();
    if (value == nul || (list_any_ && value <= list_last_)) {
        escape_ = Escape::none;
        return;
    }
    list_any_ = true;
    list_last_ = value;
    if (list_command_ == 'D')
        tab_stops_.push_back(value * pitch_width()); // fixed where the pitch puts them now
    else
        vertical.push_back(value);
    if (--list_left_ == 0) escape_ = Escape::none;
}

void Paper::to_tab_stop() {
    if (default_tabs_) {
        int stop = tab_stop_chars * pitch_width();
        x_ = std::min((x_ / stop + 1) * stop, line_dots);
        return;
    }
    for (int stop : tab_stops_)
        if (stop > x_ && stop <= line_dots) {
            x_ = stop;
            return;
        }
    // No stop to the right of the carriage: it stays where it is.
}

// To the next stop of the channel in use below the print line, else to the
// top of the next page; with no stops in the channel, a line feed.
void Paper::to_vertical_stop() {
    const std::vector<int>& stops = vertical_stops_[channel_];
    if (stops.empty()) {
        line_feed();
        return;
    }
    for (int stop : stops)
        if (stop > line_ && stop < format_.lines_per_page) {
            line_ = stop;
            return;
        }
    next_page();
}

uint8_t Paper::style() const {
    uint8_t style = 0;
    if (mode_.emphasized || mode_.double_strike) style |= style_bold;
    if (mode_.italic) style |= style_italic;
    if (mode_.underline) style |= style_underline;
    return style;
}

void Paper::strike(uint8_t code) {
    int width = char_width();
    if (x_ + width > line_dots) {
        // A full line buffer prints and the carriage returns on the next line
        // before the character is struck.
        x_ = 0;
        line_feed();
        mode_.one_line_width = false;
        width = char_width();
    }
    PrintedChar struck{line_, x_, code, uint8_t(width), style()};
    x_ += width;

    size_t cell = size_t(struck.line) * line_dots + size_t(struck.x);
    if (uint32_t last = last_strike_[cell]) {
        // Struck again where a character of the same width is: overstrike.
        PrintedChar& there = page_.chars[last - 1];
        if (there.width == struck.width) {
            if (code == ' ') {
                there.style |= struck.style & style_underline; // a blank strikes nothing
                return;
            }
            if (there.code == ' ' && code == '_') {
                there.style |= struck.style | style_underline; // an underlined blank
                return;
            }
            if (there.code == ' ' || there.code == code) {
                // Over a blank it is the character alone; over itself, bold.
                if (there.code == code) struck.style |= style_bold;
                there.code = code;
                there.style |= struck.style;
                return;
            }
            if (code == '_' || there.code == '_') {
                // A character and "_" on one position: the character underlined.
                if (there.code == '_') there.code = code;
                there.style |= struck.style | style_underline;
                return;
            }
        }
        if (strikes_[cell] >= max_strikes) {
            there = struck;
            return;
        }
    } else {
        touched_.push_back(uint32_t(cell));
    }
    page_.chars.push_back(struck);
    last_strike_[cell] = uint32_t(page_.chars.size());
    ++strikes_[cell];
}

void Paper::line_feed() {
    if (++line_ >= format_.lines_per_page) next_page();
}

void Paper::clear_positions() {
    for (uint32_t cell : touched_) {
        last_strike_[cell] = 0;
        strikes_[cell] = 0;
    }
    touched_.clear();
}

void Paper::next_page() {
    clear_positions();
    done_.push_back(std::move(page_));
    page_ = PaperPage{};
    line_ = 0;
}

PaperPage Paper::take_sheet() {
    PaperPage sheet = std::move(done_.front());
    done_.pop_front();
    any_sheet_taken_ = true;
    return sheet;
}

std::optional<PaperPage> Paper::take_last_sheet() {
    bool blank_run = !any_sheet_taken_ && done_.empty();
    if (page_.chars.empty() && !blank_run) return std::nullopt;
    any_sheet_taken_ = true;
    clear_positions();
    PaperPage sheet = std::move(page_);
    page_ = PaperPage{};
    return sheet;
}

std::vector<PaperPage> Paper::take_sheets() {
    std::vector<PaperPage> sheets;
    while (has_sheet())
        sheets.push_back(take_sheet());
    if (std::optional<PaperPage> last = take_last_sheet()) sheets.push_back(std::move(*last));
    return sheets;
}

} // namespace qp
