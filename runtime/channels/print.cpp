#include "runtime/channels/print.h"

namespace qp {

namespace {
constexpr uint8_t unlimited = 255;
constexpr uint8_t blank = 0x20;
} // namespace

void PrintServices::fit_item(size_t length) {
    uint8_t width = channels_.channel_width();
    if (width == unlimited) return;
    uint8_t column = channels_.channel_column();
    if (column <= width && length <= size_t(width - column)) return;
    if (column > 0) end_line();
}

void PrintServices::print_string(std::string_view s) {
    fit_item(s.size());
    for (char c : s)
        channels_.channel_put_char(uint8_t(c));
}

void PrintServices::print_string_line(std::string_view s) {
    print_string(s);
    end_line();
}

void PrintServices::print_number(Single x) {
    NumberText t = number_text(x);
    fit_item(size_t(t.length) + 1); // the trailing blank is part of the item
    for (uint8_t i = 0; i < t.length; ++i)
        channels_.channel_put_char(uint8_t(t.text[i]));
    channels_.channel_put_char(blank);
}

void PrintServices::print_tab(int16_t n) {
    // The target column in 16-bit arithmetic, as the position came in.
    int16_t target = int16_t(n - 1);
    if (target < 0) target = 0;
    uint8_t width = channels_.channel_width(); // an unlimited channel counts modulo 255
    uint8_t t = uint8_t(target % width);
    uint8_t column = channels_.channel_column();
    if (column > t) {
        end_line();
        column = 0;
    }
    for (; column < t; ++column)
        channels_.channel_put_char(blank);
}

} // namespace qp
