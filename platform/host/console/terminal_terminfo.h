// What the terminal's terminfo entry says about it (ncurses' terminfo library).
#pragma once

#include "platform/bios.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp {

struct TerminfoKeys {
    bool found = false; // the entry for $TERM was found
    // The sequence each PC key sends on this terminal, with its keystroke.
    std::vector<std::pair<std::string, KeyStroke>> sequences;
};

// Reads the entry for $TERM (`fd` is the terminal).
TerminfoKeys read_terminfo_keys(int fd);

// The entry's strings that go to and from its title (tsl, fsl); empty where
// it has none.
struct TerminfoTitle {
    std::string start, end;
};
TerminfoTitle read_terminfo_title(int fd);

// The strings that turn the keypad to its application mode for the run and
// back (smkx, rmkx), so that its keys send sequences of their own (the
// keypad's Enter ESC O M, not the LF of Ctrl-J); empty where it has none.
struct TerminfoKeypad {
    std::string on, off;
};
TerminfoKeypad read_terminfo_keypad(int fd);

// What the entry says of drawing on the screen, each string without its
// padding: clear, cup (its parameter form), el, civis, cnorm, and the number
// of colours. Empty strings where it has none; `found` false when there is
// no entry for $TERM.
struct TerminfoScreen {
    bool found = false;
    std::string clear, cup, el, civis, cnorm; // the capabilities' own names
    int colours = -1;
};
TerminfoScreen read_terminfo_screen(int fd);

// `cup` (from TerminfoScreen) with the 0-based row and column filled in.
std::string expand_cursor_address(const std::string& cup, int row, int column);

// `text` without terminfo's padding ($<5>, $<50/*>): the delays that slow
// terminals needed, which a terminal today does without.
std::string without_padding(std::string_view text);

} // namespace qp
