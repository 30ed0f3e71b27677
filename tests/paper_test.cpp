// The paper a plain printer makes of a byte stream: where each character is
// struck, when a new page starts and which sheets come out.
#include "platform/host/paper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp {
namespace {

// A page as text: one string per print line up to the last struck one, a
// position struck more than once shows the last character.
std::vector<std::string> page_text(const PaperPage& page) {
    std::vector<std::string> lines;
    for (const PrintedChar& c : page.chars) {
        if (c.line >= int(lines.size())) lines.resize(c.line + 1);
        std::string& line = lines[c.line];
        if (c.column >= int(line.size())) line.resize(c.column + 1, ' ');
        line[c.column] = char(c.code);
    }
    return lines;
}

std::vector<std::vector<std::string>> sheets_text(std::string_view bytes,
                                                  PaperSize size = PaperSize::letter) {
    Paper paper(size);
    paper.feed(bytes);
    std::vector<std::vector<std::string>> sheets;
    for (const PaperPage& page : paper.sheets())
        sheets.push_back(page_text(page));
    return sheets;
}

std::string line_ends(int count) {
    std::string s;
    for (int i = 0; i < count; ++i)
        s += "\r\n";
    return s;
}

using Sheets = std::vector<std::vector<std::string>>;

struct CarriageCase {
    const char* name;
    std::string bytes;
    Sheets sheets;
};

class PaperCarriageTest : public testing::TestWithParam<CarriageCase> {};

TEST_P(PaperCarriageTest, StrikesWhereThePlainPrinterWould) {
    EXPECT_EQ(sheets_text(GetParam().bytes), GetParam().sheets);
}

INSTANTIATE_TEST_SUITE_P(
    Paper, PaperCarriageTest,
    testing::Values(
        CarriageCase{"LineEndsStackLines", "ab\r\ncd\r\n", {{"ab", "cd"}}},
        CarriageCase{"TopMarginLeavesLinesEmpty", "\r\n\r\n 1 File", {{"", "", " 1 File"}}},
        // CR alone returns the carriage: the next characters strike the same line.
        CarriageCase{"CarriageReturnOverprints", "abc\r__", {{"__c"}}},
        // LF alone advances the paper under a carriage that stays put.
        CarriageCase{"LineFeedKeepsTheColumn", "ab\ncd", {{"ab", "  cd"}}},
        CarriageCase{"FormFeedStartsANewPage", "ab\r\fcd", {{"ab"}, {"cd"}}},
        CarriageCase{"FormFeedKeepsTheColumn", "ab\fcd", {{"ab"}, {"  cd"}}},
        CarriageCase{"TwoFormFeedsLeaveABlankSheet", "a\r\f\fb", {{"a"}, {}, {"b"}}},
        // Other control codes strike nothing and do not move the carriage.
        CarriageCase{"ControlCodesPrintNothing",
                     "a\x01\x07\x08\tb\x1B\x1F"
                     "c",
                     {{"abc"}}},
        CarriageCase{"NulPrintsNothing", std::string("a\0b", 3), {{"ab"}}},
        // 20h-FFh all strike their glyph, 7Fh and FFh included.
        CarriageCase{"HighCodesStrike", "\x7F\xB3\xDB\xFF", {{"\x7F\xB3\xDB\xFF"}}},
        // An 81st character goes to column 0 of the next line.
        CarriageCase{"FullLineWrapsTheNextCharacter",
                     std::string(80, 'x') + "y",
                     {{std::string(80, 'x'), "y"}}},
        // 80 characters and CR LF: no extra line, as the paper shows it.
        CarriageCase{
            "FullLineThenLineEnd", std::string(80, 'x') + "\r\ny", {{std::string(80, 'x'), "y"}}},
        // A page fed past with nothing on it remains a sheet, the trailing
        // page under the head only when struck.
        CarriageCase{"TrailingFormFeedAddsNoSheet", "a\r\n\f", {{"a"}}},
        CarriageCase{"FullPageThenLineEndAddsNoSheet", line_ends(66), {{}}},
        CarriageCase{"EmptyStreamIsOneBlankSheet", "", {{}}}),
    [](const testing::TestParamInfo<CarriageCase>& info) { return info.param.name; });

TEST(PaperTest, LinePastTheLastStartsANewPage) {
    // 65 line ends put the carriage on line 66, the page's last; the next
    // line end feeds to the top of page 2.
    Sheets sheets = sheets_text(line_ends(65) + "last\r\nfirst");
    ASSERT_EQ(sheets.size(), 2u);
    ASSERT_EQ(sheets[0].size(), 66u);
    EXPECT_EQ(sheets[0][65], "last");
    EXPECT_EQ(sheets[1], std::vector<std::string>{"first"});
}

TEST(PaperTest, A4HoldsSeventyLines) {
    Sheets sheets = sheets_text(line_ends(69) + "last\r\nfirst", PaperSize::a4);
    ASSERT_EQ(sheets.size(), 2u);
    EXPECT_EQ(sheets[0].size(), 70u);
    EXPECT_EQ(sheets[0][69], "last");
}

TEST(PaperTest, SheetFormats) {
    PaperFormat letter = paper_format(PaperSize::letter);
    EXPECT_EQ(letter.width_points, 612);
    EXPECT_EQ(letter.height_points, 792);
    EXPECT_EQ(letter.lines_per_page, 66);
    EXPECT_DOUBLE_EQ(letter.left_margin_points(), 18); // 1/4 in each side of the 8-inch line
    PaperFormat a4 = paper_format(PaperSize::a4);
    EXPECT_NEAR(a4.width_points, 210 / 25.4 * 72, 0.01);
    EXPECT_NEAR(a4.height_points, 297 / 25.4 * 72, 0.01);
    EXPECT_EQ(a4.lines_per_page, 70);
}

TEST(PaperTest, OverprintKeepsEveryStrikeInOrder) {
    Paper paper;
    paper.feed("ab\r_");
    ASSERT_EQ(paper.sheets().size(), 1u);
    EXPECT_EQ(paper.sheets()[0].chars,
              (std::vector<PrintedChar>{{0, 0, 'a'}, {0, 1, 'b'}, {0, 0, '_'}}));
}

} // namespace
} // namespace qp
