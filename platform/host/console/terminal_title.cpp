#include "platform/host/console/terminal_title.h"

#include <array>

namespace qp {

namespace {

// The $TERM names of terminals with xterm's title stack.
constexpr std::array<std::string_view, 4> stack_terminals = {"xterm", "tmux", "foot", "alacritty"};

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
