// The print services: the layout of printed items on the current output
// channel (the console or a printer), through its put-character, column and
// width operations. An item that does not fit into the rest of the line
// starts a new one; a line end is one CR, which a printer follows with LF.
#pragma once

#include "runtime/channels/channels.h"
#include "runtime/single.h"
#include "runtime/string_variable.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qp {

class PrintServices {
public:
    explicit PrintServices(Channels& channels) : channels_(channels) {}

    // The printer channel becomes the current channel; its column stays.
    void select_printer() { channels_.select_printer(); }

    // The string, after a line end when it does not fit into the rest of the line.
    void print_string(std::string_view s);
    // As print_string, then a line end (alone for an empty string).
    void print_string_line(std::string_view s) { print_line(s, s.size(), false); }
    // The same for a string variable, whose storage the printer may read
    // past its value; a value known to hold only printing characters goes
    // as such, at once when it fits the rest of the line.
    void print_string_line(const StringVariable& s) {
        // Such a value is a line the line reader took: its storage holds
        // lines, which a printer's window may read in one fixed move.
        static_assert(StringVariable::line_storage >= PrinterWindow::line_move);
        if (s.printing() && channels_.channel_put_fitting_printing_line(
                                reinterpret_cast<const uint8_t*>(s.view().data()), s.size()))
            return;
        print_line(s.view(), s.storage_size(), s.printing());
    }
    // The number's text and one blank, fitted as one item.
    void print_number(Single x);
    // Blanks up to print position n (column n - 1), after a line end when the
    // column is already past it.
    void print_tab(int16_t n);

    // Starts a new line unless an item of `length` characters fits into the
    // rest of the current one. At column 0 nothing is done: a longer item is
    // broken by the device's automatic line end.
    void fit_item(size_t length) {
        uint8_t width = channels_.channel_width();
        if (width == 255) return; // unlimited
        uint8_t column = channels_.channel_column();
        if (column <= width && length <= size_t(width - column)) return;
        if (column > 0) end_line();
    }
    void end_line() { channels_.channel_put_char(0x0D); } // CR

private:
    // print_string_line of `s`, `readable` bytes of whose storage may be
    // read; `printing`: it is known to hold only printing characters.
    void print_line(std::string_view s, size_t readable, bool printing) {
        // The string and its line end in one step, which a printer takes whole.
        fit_item(s.size());
        const auto* data = reinterpret_cast<const uint8_t*>(s.data());
        if (printing)
            channels_.channel_put_printing_line(data, s.size(), readable);
        else
            channels_.channel_put_line(data, s.size(), readable);
    }

    Channels& channels_;
};

} // namespace qp
