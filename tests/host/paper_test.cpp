// The paper a dot-matrix printer makes of a byte stream: where each character
// is struck and how, when a new page starts and which sheets come out.
#include "platform/host/paper/paper.h"

#include <gtest/gtest.h>

#include <optional>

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
        int column = c.x / pica_dots;
        if (column >= int(line.size())) line.resize(column + 1, ' ');
        line[column] = char(c.code);
    }
    return lines;
}

std::vector<std::vector<std::string>> sheets_text(std::string_view bytes,
                                                  PaperSize size = PaperSize::letter) {
    Paper paper(size);
    paper.feed(bytes);
    std::vector<std::vector<std::string>> sheets;
    for (const PaperPage& page : paper.take_sheets())
        sheets.push_back(page_text(page));
    return sheets;
}

// A literal's bytes, NULs included.
template <size_t N> std::string bytes(const char (&text)[N]) {
    return std::string(text, N - 1);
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

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Paper, PaperCarriageTest,
    testing::Values(
        CarriageCase{"LineEndsStackLines", "ab\r\ncd\r\n", {{"ab", "cd"}}},
        CarriageCase{"TopMarginLeavesLinesEmpty", "\r\n\r\n 1 File", {{"", "", " 1 File"}}},
        // CR alone returns the carriage: the next characters strike the same line.
        CarriageCase{"CarriageReturnOverprints", "abc\rxy", {{"xyc"}}},
        // LF and FF alone feed the paper and return the carriage too: Unix
        // line ends print as lines, not a staircase.
        CarriageCase{"LineFeedReturnsTheCarriage", "ab\ncd\nef", {{"ab", "cd", "ef"}}},
        CarriageCase{"FormFeedStartsANewPage", "ab\r\fcd", {{"ab"}, {"cd"}}},
        CarriageCase{"FormFeedReturnsTheCarriage", "ab\fcd", {{"ab"}, {"cd"}}},
        // VT goes to the next vertical stop (ESC B: channel 0; ESC b and
        // ESC / for the others); with none set in the channel it is LF; past
        // the last stop it goes to the next page.
        CarriageCase{"VerticalTabWithoutStopsIsALineFeed", "ab\x0B" "cd", {{"ab", "cd"}}},
        CarriageCase{"VerticalTabGoesToTheNextStop", bytes("\x1B" "B\x03\x05\0" "a\x0B" "b\x0B" "c\x0B" "d"),
                     {{"a", "", "", "b", "", "c"}, {"d"}}},
        CarriageCase{"VerticalTabGoesByTheChosenChannel", bytes("\x1B" "b\x01\x02\0" "a\x0B" "b\x1B/\x01\x0B" "c"),
                     {{"a", "b", "c"}}},
        // A tab stop list ends at NUL, at a value not above the one before
        // (taken with the list) or after 32 values (16 for ESC B, ESC b): a
        // list whose NUL was lost does not swallow the text after it.
        CarriageCase{"TabStopListEndsAtAValueNotAboveTheLast", "\x1B" "D\x05\x0A\x03" "ab\tc\td\te",
                     {{"ab   c    de"}}},
        CarriageCase{"TabStopListWithoutItsEndLosesLittle", "\x1B" "D\x05\x0A" "Dear Sir", {{"r Sir"}}},
        CarriageCase{"TabStopListTakesAtMost32",
                     "\x1B" "D\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10"
                     "\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\x20" "x",
                     {{"x"}}},
        CarriageCase{"VerticalStopListTakesAtMost16",
                     "\x1B" "B\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10" "x",
                     {{"x"}}},
        CarriageCase{"EmptyTabStopListClearsTheStops", bytes("\x1B" "D\0" "a\tb"), {{"ab"}}},
        CarriageCase{"ResetBringsBackTheStopsOfEight", bytes("\x1B" "D\0\x1B@a\tb"), {{"a       b"}}},
        CarriageCase{"TwoFormFeedsLeaveABlankSheet", "a\r\f\fb", {{"a"}, {}, {"b"}}},
        // Other control codes strike nothing and do not move the carriage.
        CarriageCase{"ControlCodesPrintNothing", "a\x01\x07\x1F" "b", {{"ab"}}},
        CarriageCase{"TabGoesToTheNextStopOfEight", "Col:\t1\t2\r\n\tx", {{"Col:    1       2", "        x"}}},
        CarriageCase{"TabAtAStopGoesOnToTheNext", "12345678\tx", {{"12345678        x"}}},
        CarriageCase{"TabPastTheLastStopEndsTheLine", std::string(78, 'a') + "\tx", {{std::string(78, 'a'), "x"}}},
        CarriageCase{"BackspaceStopsAtTheLeftEnd", "\x08\x08" "ab\x08\x08\x08" "c", {{"cb"}}},
        // ESC commands are taken with their parameters and data: nothing of
        // them is struck.
        CarriageCase{"EscapeCommandsPrintNothing",
                     bytes("a\x1B" "E\x1B" "Fb\x1B" "-1c\x1B" "x\x01" "d\x1B" "C\0\x0B" "e"
                           "\x1B" "D\x08\x10\0" "f\x1B" "K\x03\0" "ABCg\x1B" "*\x21\x02\0" "123456h"
                           "\x1B" "(U\x01\0" "Ai\x1B" "zj\x1B" "@k"),
                     {{"abcdefghijk"}}},
        CarriageCase{"EscapeAtTheEndTakesNothingMore", "ab\x1B", {{"ab"}}},
        CarriageCase{"NulPrintsNothing", bytes("a\0b"), {{"ab"}}},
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
// clang-format on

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
    EXPECT_DOUBLE_EQ(letter.form_width_points(), 576); // the 8-inch line
    EXPECT_DOUBLE_EQ(letter.form_height_points(), 792);
    PaperFormat a4 = paper_format(PaperSize::a4);
    EXPECT_NEAR(a4.width_points, 210 / 25.4 * 72, 0.01);
    EXPECT_NEAR(a4.height_points, 297 / 25.4 * 72, 0.01);
    EXPECT_EQ(a4.lines_per_page, 70);
}

// The characters of a stream's first sheet, as struck.
std::vector<PrintedChar> struck(std::string_view bytes) {
    Paper paper;
    paper.feed(bytes);
    std::vector<PaperPage> sheets = paper.take_sheets();
    return sheets.empty() ? std::vector<PrintedChar>{} : sheets[0].chars;
}

constexpr uint8_t bold = style_bold, italic = style_italic, underlined = style_underline;

struct StrikeCase {
    const char* name;
    std::string bytes;
    std::vector<PrintedChar> chars;
};

// clang-format off
TEST(PaperTest, OverstrikesAndPrintModes) {
    const StrikeCase cases[] = {
        // Different characters on one position are both struck, in order.
        {"Overprint", "ab\rc", {{0, 0, 'a'}, {0, 12, 'b'}, {0, 0, 'c'}}},
        // Over "_" (or "_" over it) a character is underlined; over itself, bold.
        {"UnderlinedByBackspace", "Na\b\b__", {{0, 0, 'N', 12, underlined}, {0, 12, 'a', 12, underlined}}},
        {"UnderscoreFirst", "_\bx", {{0, 0, 'x', 12, underlined}}},
        {"BoldByReturn", "Hi\rHi", {{0, 0, 'H', 12, bold}, {0, 12, 'i', 12, bold}}},
        // A blank strikes nothing: what is under it stays, what comes over it shows.
        {"BlankOverAndUnder", "a \r b", {{0, 0, 'a'}, {0, 12, 'b'}}},
        {"UnderscoreOverABlank", " \b_", {{0, 0, ' ', 12, underlined}}},
        {"EmphasizedAndDoubleStrike", "\x1B" "Ea\x1B" "F\x1B" "Gb\x1BHc",
         {{0, 0, 'a', 12, bold}, {0, 12, 'b', 12, bold}, {0, 24, 'c'}}},
        {"UnderlineAndItalic", "\x1B-\x01" "a\x1B-0\x1B" "4b\x1B" "5c",
         {{0, 0, 'a', 12, underlined}, {0, 12, 'b', 12, italic}, {0, 24, 'c'}}},
        // Condensed: 17.1 characters an inch (7 dots); with elite, 20 (6 dots).
        {"Condensed", "\x0F" "ab\x12" "c\x1B\x0F" "d", {{0, 0, 'a', 7}, {0, 7, 'b', 7}, {0, 14, 'c'}, {0, 26, 'd', 7}}},
        {"EliteAndPica", "\x1BMab\x1BPc", {{0, 0, 'a', 10}, {0, 10, 'b', 10}, {0, 20, 'c'}}},
        {"CondensedElite", "\x1BM\x0F" "a", {{0, 0, 'a', 6}}},
        // Double width: SO for the rest of the line (DC4 or the line's end
        // ends it), ESC W until ESC W 0.
        {"DoubleWidthForTheLine", "\x0E" "ab\x14" "c\x0E" "d\r\ne",
         {{0, 0, 'a', 24}, {0, 24, 'b', 24}, {0, 48, 'c'}, {0, 60, 'd', 24}, {1, 0, 'e'}}},
        {"DoubleWidthUntilCancelled", bytes("\x1BW1a\r\nb\x1BW\0c"),
         {{0, 0, 'a', 24}, {1, 0, 'b', 24}, {1, 24, 'c'}}},
        // The master select sets every mode at once; the reset clears them.
        {"MasterSelect", bytes("\x1B!\xC8" "a\x1B!\0" "b\x1B" "E\x1B-1\x1B@c"),
         {{0, 0, 'a', 12, bold | italic | underlined}, {0, 12, 'b'}, {0, 24, 'c'}}},
        // Tab stops are every 8 characters of the pitch in use.
        {"TabInElite", "\x1BMa\tb", {{0, 0, 'a', 10}, {0, 80, 'b', 10}}},
        // Double width does not move the stops; ESC D sets them in the pitch
        // in use, where they stay when the pitch changes.
        {"TabUnderDoubleWidth", "\x1BW1a\tb", {{0, 0, 'a', 24}, {0, 96, 'b', 24}}},
        {"TabStopsSetInElite", bytes("\x1BM\x1B" "D\x04\0\x1BPa\tb"), {{0, 0, 'a'}, {0, 40, 'b'}}},
    };
    for (const StrikeCase& c : cases)
        EXPECT_EQ(struck(c.bytes), c.chars) << c.name;
    // clang-format on
}

TEST(PaperTest, DoubleWidthCharacterThatDoesNotFitWrapsTheLine) {
    // 79 pica characters leave 12 dots: a double-width one goes to the next line.
    std::vector<PrintedChar> chars = struck(std::string(79, 'x') + "\x1BW1y");
    ASSERT_EQ(chars.size(), 80u);
    EXPECT_EQ(chars.back(), (PrintedChar{1, 0, 'y', 24}));
}

TEST(PaperTest, EndlessOverprintingHoldsABoundedPage) {
    Paper paper;
    for (int i = 0; i < 100000; ++i) {
        paper.feed(uint8_t('A' + i % 26));
        paper.feed('\r');
    }
    std::vector<PaperPage> sheets = paper.take_sheets();
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_LE(sheets[0].chars.size(), 8u);
}

TEST(PaperTest, SheetsComeOutAsThePaperIsFedPastThem) {
    Paper paper;
    paper.feed("one\r\n");
    EXPECT_FALSE(paper.has_sheet());
    paper.feed("\f\ftwo");
    ASSERT_TRUE(paper.has_sheet());
    EXPECT_EQ(paper.take_sheet().chars.size(), 3u);
    ASSERT_TRUE(paper.has_sheet());
    EXPECT_FALSE(paper.take_sheet().printed()); // the blank sheet between the form feeds
    EXPECT_FALSE(paper.has_sheet());
    std::optional<PaperPage> last = paper.take_last_sheet();
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->printed());
    EXPECT_FALSE(paper.take_last_sheet());
}

TEST(PaperTest, WhatCountsAsPrinted) {
    EXPECT_FALSE(PaperPage{struck("   \xFF\x07")}.printed());
    EXPECT_TRUE(PaperPage{struck(" .")}.printed());
    EXPECT_TRUE(PaperPage{struck("\x1B-1 ")}.printed()); // an underlined blank shows
}

} // namespace
} // namespace qp
