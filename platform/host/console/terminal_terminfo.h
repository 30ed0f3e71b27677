// What the terminal's terminfo entry says about it (ncurses' terminfo library).
#pragma once

#include "platform/bios.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp {

// What the terminal's entry (for $TERM) holds that the run uses, read once:
// every string without its padding but `cup`, which is a parameter form.
// Empty strings where the entry has none.
struct Terminfo {
    bool found = false; // the entry for $TERM was found
    // The sequence each PC key sends on this terminal, with its keystroke.
    std::vector<std::pair<std::string, KeyStroke>> keys;
    // The strings that go to and from its title (tsl, fsl).
    std::string title_start, title_end;
    // The strings that turn the keypad to its application mode for the run
    // and back (smkx, rmkx), so that its keys send sequences of their own
    // (the keypad's Enter ESC O M, not the LF of Ctrl-J).
    std::string keypad_on, keypad_off;
    // Drawing on the screen: clear, cup, el, civis, cnorm (the capabilities'
    // own names), and the number of colours.
    std::string clear, cup, el, civis, cnorm;
    int colours = -1;
};

// Reads the entry for $TERM (`fd` is the terminal).
Terminfo read_terminfo(int fd);

// `cup` (from Terminfo) with the 0-based row and column filled in.
std::string expand_cursor_address(const std::string& cup, int row, int column);

// `text` without terminfo's padding ($<5>, $<50/*>): the delays that slow
// terminals needed, which a terminal today does without.
std::string without_padding(std::string_view text);

} // namespace qp
