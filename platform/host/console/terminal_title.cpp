#include "platform/host/console/terminal_title.h"

#include <array>

namespace qp {

namespace {

// The $TERM names of terminals with xterm's title stack: xterm and those that
// call themselves so (kitty's own entry is xterm-kitty), tmux, foot,
// alacritty, kitty, WezTerm, and the VTE terminals' own entries (vte-*,
// gnome-*: GNOME Terminal, Tilix, Terminator and the other VTE-based ones).
// Only $TERM counts: the variables a terminal sets for its shell (VTE_VERSION,
// TERM_PROGRAM, KITTY_WINDOW_ID, KONSOLE_VERSION) are inherited by what runs
// inside it, GNU screen among them, which has no stack. Konsole ignores the
// stack's sequences, so its own entries (konsole-*) get no title.
constexpr std::array<std::string_view, 8> stack_terminals = {
    "xterm", "tmux", "foot", "alacritty", "kitty", "wezterm", "vte", "gnome"};

bool has_title_stack(std::string_view term, bool in_tmux) {
    for (std::string_view name : stack_terminals)
        if (term.starts_with(name)) return true;
    return in_tmux && term.starts_with("screen");
}

} // namespace

TitleCodes title_codes(std::string_view term, bool in_tmux, std::string_view tsl,
                       std::string_view fsl) {
    if (!has_title_stack(term, in_tmux)) return {};
    if (!tsl.empty() && !fsl.empty() && tsl.find('%') == std::string_view::npos)
        return {std::string(tsl), std::string(fsl)};
    return {"\033]2;", "\a"};
}

std::string title_bytes(const TitleCodes& codes, std::string_view text) {
    std::string out = codes.start;
    size_t kept = 0;
    for (char c : text)
        if (c >= 0x20 && c < 0x7F && kept++ < title_length) out += c;
    return out + codes.end;
}

} // namespace qp
