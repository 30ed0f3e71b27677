// Which terminals get the run's title, and what goes into it.
#include "platform/host/console/terminal_title.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

TEST(TerminalTitle, OnlyTerminalsWithTheTitleStackGetOne) {
    const std::string osc = "\033]2;";
    struct Case {
        const char* term;
        bool in_tmux;
        const char* tsl;
        const char* fsl;
        std::string start, end; // empty: no title
    } cases[] = {
        {"xterm", false, "", "", osc, "\a"},
        {"xterm-256color", false, "", "", osc, "\a"},
        {"tmux-256color", false, "\033]0;", "\a", "\033]0;", "\a"}, // terminfo's own
        {"screen", true, "", "", osc, "\a"},                        // a tmux pane
        {"screen.xterm-256color", false, "", "", "", ""},           // GNU screen: no stack
        {"linux", false, "", "", "", ""},                           // would print the text
        {"dumb", false, "", "", "", ""},
        {"", false, "", "", "", ""},
        {"vt100", true, "", "", "", ""},
        // A status line that takes a column is not a title.
        {"xterm-status", false, "\0337\033[25;%i%p1%dH", "\0338", osc, "\a"},
        {"foot", false, "\033]2;", "\033\\", "\033]2;", "\033\\"},
        {"xterm-kitty", false, "", "", osc, "\a"},
        {"kitty", false, "", "", osc, "\a"},
        {"wezterm", false, "", "", osc, "\a"},
        {"vte-256color", false, "", "", osc, "\a"}, // GNOME Terminal, Tilix, ...
        {"gnome-256color", false, "", "", osc, "\a"},
        {"konsole-256color", false, "", "", "", ""}, // ignores the stack's sequences
        {"rxvt-unicode", false, "", "", "", ""},     // no stack
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.term) + (c.in_tmux ? " in tmux" : ""));
        TitleCodes codes = title_codes(c.term, c.in_tmux, c.tsl, c.fsl);
        EXPECT_EQ(codes.start, c.start);
        EXPECT_EQ(codes.end, c.end);
        EXPECT_EQ(codes.usable(), !c.start.empty());
    }
}

// A queue's name comes from the scheduler: nothing in it can end the title
// early or reach the terminal as a command.
TEST(TerminalTitle, TextKeepsPrintableCharactersOnly) {
    TitleCodes codes{"\033]2;", "\a"};
    EXPECT_EQ(title_bytes(codes, "quillprint: letter 3 of 106, MAZ"),
              "\033]2;quillprint: letter 3 of 106, MAZ\a");
    EXPECT_EQ(title_bytes(codes, "a\ab\033]2;evil\033\\c\x9c\x7f\n\xc3\xa9-"),
              "\033]2;ab]2;evil\\c-\a");
    EXPECT_EQ(title_bytes(codes, ""), "\033]2;\a");
    // A long name is cut, the title still ended.
    EXPECT_EQ(title_bytes(codes, std::string(500, 'q')),
              "\033]2;" + std::string(title_length, 'q') + "\a");
}

} // namespace
} // namespace qp
