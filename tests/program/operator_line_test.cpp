// The operator's lines on standard error: text from outside in them is shown
// escaped, so that it cannot act on the terminal or look like another line.
#include "app/operator_line.h"

#include <gtest/gtest.h>

#include <string>

namespace qp {
namespace {

TEST(OperatorLineTest, ControlCharactersAreShownEscaped) {
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"letters.img: No such file", "letters.img: No such file"},
        {"esc\x1b[31mRED", "esc\\033[31mRED"},                 // colours the terminal
        {"one\ntwo\rthree\tfour", "one\\ntwo\\rthree\\tfour"}, // a second line
        {"\a\b\f\v", "\\a\\b\\f\\v"},
        {std::string("nul\0del\x7f", 8), "nul\\000del\\177"},
        {"\x1b]0;title\x07", "\\033]0;title\\a"}, // retitles it
        {"csi \xc2\x9b"
         "2J",
         "csi \\302\\2332J"}, // a C1 control in UTF-8
        {"raw \x9b"
         "2J \xff \xc3",
         "raw \\2332J \\377 \\303"}, // not UTF-8
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\300\\257 \\340\\200\\257"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x96\xa8"},
        {"back\\slash", "back\\slash"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(escaped_for_terminal(c.text), c.shown);
    }
}

} // namespace
} // namespace qp
