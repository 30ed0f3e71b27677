#include "runtime/channels/print.h"

namespace qp {

namespace {
constexpr uint8_t blank = 0x20;

// Blanks for print_tab to send from: a tab never moves more than 254 columns.
struct Blanks {
    uint8_t text[256];
    constexpr Blanks() : text() {
        for (uint8_t& c : text)
            c = blank;
    }
};
constexpr Blanks blanks;
} // namespace

void PrintServices::print_string(std::string_view s) {
    fit_item(s.size());
    channels_.channel_put_chars(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void PrintServices::print_number(Single x) {
    NumberText t = number_text(x);
    fit_item(size_t(t.length) + 1); // the trailing blank is part of the item
    channels_.channel_put_chars(reinterpret_cast<const uint8_t*>(t.text), t.length);
    channels_.channel_put_char(blank);
}

void PrintServices::print_tab(int16_t n) {
    // The target column in 16-bit arithmetic, as the position came in.
    int16_t target = int16_t(n - 1);
    if (target < 0) target = 0;
    uint8_t width = channels_.channel_width(); // an unlimited channel counts modulo 255
    uint8_t t = target < width ? uint8_t(target) : uint8_t(target % width);
    uint8_t column = channels_.channel_column();
    if (column > t) {
        end_line();
        column = 0;
    }
    if (column < t)
        channels_.channel_put_printing(blanks.text, size_t(t - column), sizeof blanks.text);
}

} // namespace qp
