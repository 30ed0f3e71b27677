// A printer's window on its buffer and the print position it counts. The
// printer's routines write into it, and so does the channel layer, straight
// and without a call, for the two runs every body line brings: the tab's
// blanks and the line itself with its line end. Both are printing
// characters that end before the width, which need no judging: the window
// takes each with the status "ready", as the printer promises.
#pragma once

#include "platform/bios.h"
#include "runtime/channels/byte_scan.h"

#include <cstddef>
#include <cstdint>

namespace qp {

constexpr uint8_t unlimited_width = 255; // no item moves to a new line, no automatic line end

// The window of a printer that lends none: it never has room.
inline PrinterBios::Window no_window{};

struct PrinterWindow {
    // A short run is moved in one fixed move of this many bytes.
    static constexpr size_t short_run = 16;
    // A line shorter than this is moved in one fixed move of this many.
    static constexpr size_t line_move = 80;

    uint8_t column = 0; // print position on the paper's current line
    // The printer's window on its buffer, no_window if it lends none.
    PrinterBios::Window* window = &no_window;

    // True when the window has room for `n` characters (at least one) now,
    // from window->next on.
    bool window_open(size_t n) const {
        return size_t(window->end - window->next) >= n &&
               window->closed.load(std::memory_order_relaxed) == 0;
    }

    // Puts a run of `n` printing characters, short_run at most, whose source
    // may be read that far (a tab's blanks), when they end before `width` and
    // the window has room for the move. Answers whether they went; when not,
    // nothing was taken.
    bool put_short_printing(const uint8_t* data, size_t n, uint8_t width) {
        uint8_t at = column;
        if (n > short_run || at + n >= width || !window_open(short_run)) return false;
        copy_block<short_run>(window->next, data);
        window->next += n;
        column = uint8_t(at + n);
        return true;
    }

    // Puts a line of `n` characters, fewer than line_move, whose source may
    // be read that far, and its CR (with the LF after it unless `cr_alone`),
    // when the CR falls within `width`, the window has room for the move and
    // the line end, and the line holds only printing characters: known so
    // (`known_printing`), or looked at as it is moved. Answers whether it
    // went; when not, nothing was taken.
    template <bool known_printing>
    bool put_short_line(const uint8_t* data, size_t n, uint8_t width, bool cr_alone) {
        if (n >= line_move) return false;
        if (width != unlimited_width && column + n + 1 > width) return false;
        if (!window_open(line_move + 2)) return false;
        uint8_t* line = window->next;
        if constexpr (known_printing)
            copy_block<line_move>(line, data);
        else if (!copy_block_printing<line_move>(line, data, n))
            return false;
        window->next += end_line(line, n, cr_alone);
        column = 0;
        return true;
    }

    // Puts the line end after the `n` characters at `line`: the CR and,
    // unless `cr_alone`, its LF; answers the length of the line with them.
    static size_t end_line(uint8_t* line, size_t n, bool cr_alone) {
        line[n] = 0x0D;
        if (cr_alone) return n + 1;
        line[n + 1] = 0x0A;
        return n + 2;
    }
};

} // namespace qp
