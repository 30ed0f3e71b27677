// The terminal's window title: where a long run shows which letter it prints
// and what the end of the run waits for, off the PC's screen and paper.
//
// The run's title goes up only on a terminal that can give the user's own
// title back: xterm's title stack (CSI 22;0 t saves the window and icon
// titles, CSI 23;0 t restores them), which xterm and the terminals that take
// its sequences have, tmux among them. Elsewhere (a Linux console, GNU
// screen, an unknown terminal) no title is set at all, since the user's
// would be lost.
#pragma once

#include <string>
#include <string_view>

namespace qp {

constexpr std::string_view title_save = "\033[22;0t";
constexpr std::string_view title_restore = "\033[23;0t";

// What goes before and after a title's text: terminfo's tsl and fsl where
// the entry has them (without parameters: a title, not a status line), else
// xterm's OSC 2 and BEL. Empty `start`: the terminal gets no title.
struct TitleCodes {
    std::string start, end;
    bool usable() const { return !start.empty(); }
};

// `term`: $TERM; `in_tmux`: $TMUX is set (tmux's panes may say "screen");
// `tsl`, `fsl`: the terminfo entry's, empty when it has none.
TitleCodes title_codes(std::string_view term, bool in_tmux, std::string_view tsl,
                       std::string_view fsl);

// The bytes that show `text` as the title. Only printable ASCII goes into
// it: the names in it come from outside (a CUPS queue's), and a control code
// would end the title early and reach the terminal as a command. At most
// `title_length` characters of it, so that the bytes always fit whole where
// the signal handlers keep them to show again.
constexpr size_t title_length = 160;
std::string title_bytes(const TitleCodes& codes, std::string_view text);

} // namespace qp
