/*
 * Feeds scripted keystrokes to the keyboard code through a ConsoleFixture and compares what comes
 * out: the edited line, the emulated screen, the BIOS cursor, the speaker tones and the keys left
 * unread. The first group calls edit_line directly. The second runs numeric entry, either through
 * input_number or through its steps in order: input_prompt, input_convert, then one input_assign
 * per item. The last reads single keys with read_key. A script that runs out acts as a break, so
 * an entry without a closing Enter ends in BreakStopped.
 */
#include "tests/support/console_fixture.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

using test::BreakStopped;
using test::ConsoleFixture;
using test::Key;
using namespace test; // the key names

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// The frequencies of the two tones a refused key sounds, in playing order. A row that expects them
// also expects the line to be left as it was.
const std::vector<unsigned> refused = {1000, 500};

// The screen of n typed characters c from row 1 column 1, 80 to a row.
std::string rows_of(char c, size_t n) {
    std::string screen;
    // The test is > and not >=, so an exact multiple of 80 keeps its last full row for the return
    // below and gains no empty row. With n = 250 the loop adds three full rows and leaves 10
    // characters, which is why those entries end at row 3, column 10.
    for (; n > 80; n -= 80)
        screen += repeat(c, 80) + "\n";
    return screen + repeat(c, n) + "\n";
}

// ---- the line editor, from row 1 column 1 ----

TEST(LineEditorTest, KeySequencesGiveTheirLineAndScreen) {
    // The two limits near 255 differ. Tab stops fall at columns 8, 16 and so on, so after 250
    // characters (row 3, column 11 counted from 1) a TAB needs 5 blanks and would make the line
    // exactly 255 long; it is refused. A typed 255th character is accepted and the 256th is
    // refused.
    struct Row {
        const char* name;
        // Text after a control character is put in a separate literal where it starts with a hex
        // digit, since a \x escape takes in all the hex digits that follow: "\x12" and "b\r"
        // written as one would not give Ctrl-R and then b.
        std::vector<Key> keys;
        // The line as stored, without the Enter. It is checked apart from the screen because the
        // two can differ: after 1, Ctrl-G, 2 the line has three characters and the screen shows
        // two.
        std::string line;
        std::string screen; // the whole screen, trailing blanks removed
        // Enter leaves the cursor where it stood: "abc", two lefts and Enter give column 1,
        // although the line is three characters long.
        int row, column;    // the BIOS cursor after Enter, 0-based
        // Frequencies in the order sounded; an empty list demands silence.
        std::vector<unsigned> tones;
    } rows[] = {
        {"plain", {{"12\r"}}, "12", "12\n", 0, 2, {}},
        {"overwrite", {{"abc"}, left, left, {"X\r"}}, "aXc", "aXc\n", 0, 2, {}},
        {"insert redraws", {{"abc"}, left, left, ins, {"XY\r"}}, "aXYbc", "aXYbc\n", 0, 3, {}},
        {"insert at the end appends", {ins, {"ab\r"}}, "ab", "ab\n", 0, 2, {}},
        {"Ctrl-R toggles insert", {{"ac"}, left, {"\x12"}, {"b\r"}}, "abc", "abc\n", 0, 2, {}},
        {"backspace", {{"abc\b\r"}}, "ab", "ab\n", 0, 2, {}},
        {"backspace inside", {{"abc"}, left, {"\b\r"}}, "ac", "ac\n", 0, 1, {}},
        {"backspace at the start", {{"\ba\r"}}, "a", "a\n", 0, 1, {}},
        {"del", {{"abc"}, left, left, del, {"\r"}}, "ac", "ac\n", 0, 1, {}},
        {"del at the end", {{"abc"}, del, {"\r"}}, "abc", "abc\n", 0, 3, {}},
        {"right and left at the ends", {left, {"ab"}, right, {"\r"}}, "ab", "ab\n", 0, 2, {}},
        {"right", {{"abc"}, left, left, right, {"X\r"}}, "abX", "abX\n", 0, 3, {}},
        {"end", {{"abc"}, left, left, end_key, {"d\r"}}, "abcd", "abcd\n", 0, 4, {}},
        {"Ctrl-N is end", {{"abc"}, left, {"\x0E"}, {"d\r"}}, "abcd", "abcd\n", 0, 4, {}},
        {"Ctrl-E erases to the end",
         {{"abcdef"}, left, left, left, {"\x05"}, {"X\r"}},
         "abcX",
         "abcX\n",
         0,
         4,
         {}},
        {"Ctrl-End erases to the end",
         {{"abcdef"}, left, left, ctrl_end, {"\r"}},
         "abcd",
         "abcd\n",
         0,
         4,
         {}},
        {"Esc starts again", {{"abc\x1B"}, {"d\r"}}, "d", "d\n", 0, 1, {}},
        {"Enter in mid-line takes it all", {{"abc"}, left, left, {"\r"}}, "abc", "abc\n", 0, 1, {}},
        {"TAB at column 1", {{"\t5\r"}}, "       5", "       5\n", 0, 8, {}},
        {"TAB at column 8",
         {{"1234567\t5\r"}},
         "1234567        5",
         "1234567        5\n",
         0,
         16,
         {}},
        {"TAB reaching 255 is refused",
         {{repeat('a', 250) + "\t\r"}},
         repeat('a', 250),
         rows_of('a', 250),
         3,
         10,
         refused},
        {"Ctrl-A is a typed character", {{"\x01\r"}}, "\x01", "\x01\n", 0, 1, {}},
        {"Ctrl-PgDn types Ctrl-A", {ctrl_pgdn, {"\r"}}, "\x01", "\x01\n", 0, 1, {}},
        // The bell's echo sounds and does not move: the screen runs one behind.
        {"Ctrl-G",
         {{"1\x07"
           "2\r"}},
         "1\x07"
         "2",
         "12\n",
         0,
         2,
         {800}},
        {"the 255th character is taken, the 256th refused",
         {{repeat('a', 256) + "\r"}},
         repeat('a', 255),
         rows_of('a', 255),
         3,
         15,
         refused},
        {"insert into a full line is refused",
         {{repeat('a', 255)}, left, ins, {"b\r"}},
         repeat('a', 255),
         rows_of('a', 255),
         3,
         14,
         refused},
        {"Up", {{"a"}, up, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"Down", {{"a"}, down, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"Home", {{"a"}, home, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"Ctrl-Home", {{"a"}, ctrl_home, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"Ctrl-Right", {{"a"}, ctrl_right, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"Ctrl-Left", {{"a"}, ctrl_left, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"Ctrl-Enter", {{"a"}, ctrl_enter, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"Ctrl-J", {{"a\n\r"}}, "a", "a\n", 0, 1, refused},
        {"Ctrl-K", {{"a\x0B\r"}}, "a", "a\n", 0, 1, refused},
        {"an extended key not in the map", {{"a"}, page_up, {"\r"}}, "a", "a\n", 0, 1, refused},
        {"a function key without text", {{"a"}, f1, {"\r"}}, "a", "a\n", 0, 1, refused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new fixture per row, so that screen, cursor, tones and insert mode carry nothing over
        // from the row before.
        ConsoleFixture f;
        f.script(row.keys);
        f.keyboard.edit_line();
        EXPECT_EQ(f.line(), row.line);
        EXPECT_EQ(f.vm.video.screen_text(), row.screen);
        EXPECT_EQ(f.vm.video.cursor_row(), row.row);
        EXPECT_EQ(f.vm.video.cursor_column(), row.column);
        EXPECT_EQ(f.frequencies(), row.tones);
        EXPECT_TRUE(f.vm.video.cursor_hidden());
        // Holds for the rows that press Ins or Ctrl-R too, since Enter switches insert mode off.
        EXPECT_FALSE(f.keyboard.insert_mode());
    }
}

TEST(LineEditorTest, InsertModeEndsWithEveryEnter) {
    ConsoleFixture f;
    f.script({{"abc"}, left, ins, {"\r"}});
    f.keyboard.edit_line();
    EXPECT_FALSE(f.keyboard.insert_mode());
    // edit_line does not move to a new line after Enter, so the test does it before the second
    // entry.
    f.screen.screen_write_char('\r');
    // The cursor is on y when Q comes. Overwriting gives xQz; insert mode left on would give xQyz.
    f.script({{"xyz"}, left, left, {"Q\r"}});
    f.keyboard.edit_line();
    EXPECT_EQ(f.line(), "xQz");
}

TEST(LineEditorTest, TheCursorShowsOnlyWhileAKeyIsAwaitedTallerInInsertMode) {
    struct Row {
        uint8_t mode;
        std::vector<Key> keys;
        // The cursor's top scan line: a smaller number means a taller cursor. Insert mode gives 4
        // in both video modes, while the normal cursor starts at 6 in mode 3 and at 11 in mode 7.
        uint8_t start_line;
    } rows[] = {
        {3, {{"a"}}, 6},
        {3, {{"a"}, ins}, 4},
        {7, {{"a"}}, 11},
        {7, {ins}, 4},
    };
    for (const Row& row : rows) {
        ConsoleFixture f(row.mode);
        f.script(row.keys); // the script's end is a break, taken while the key is awaited
        EXPECT_THROW(f.keyboard.edit_line(), BreakStopped);
        // The fixture's record of the cursor at the moment of the break is needed here, because
        // the cursor is hidden again by the time the exception arrives.
        EXPECT_FALSE(f.cursor_at_break.hidden);
        EXPECT_EQ(f.cursor_at_break.start_line, row.start_line);
        EXPECT_TRUE(f.vm.video.cursor_hidden());
    }
}

TEST(LineEditorTest, BreaksEndTheRun) {
    struct Row {
        const char* name;
        std::vector<Key> keys;
        bool break_in_script;
        bool insert_left_on;
        // Keys still queued after the stop, which shows where reading ended. In the first row
        // Ctrl-C leaves 3 and Enter, hence 2; the break itself is not counted.
        size_t keys_left;
    } rows[] = {
        {"Ctrl-C typed", {{"12\x03"}, {"3\r"}}, false, false, 2},
        {"Ctrl-Break while typing", {{"12"}}, true, false, 2},
        {"Ctrl-C in insert mode switches it off", {{"1"}, ins, {"\x03"}}, false, false, 0},
        // A break while the refusal's second tone waits to start ends the run
        // there, with insert mode as it was.
        {"Ctrl-Break during a refusal", {{"1"}, ins, up}, true, true, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConsoleFixture f;
        f.script(row.keys);
        if (row.break_in_script) {
            // Queued between the two scripts, so the break comes after the row's own keys and
            // before the 3.
            f.vm.keyboard.send_break();
            f.script({{"3\r"}}); // never read
        }
        EXPECT_THROW(f.keyboard.edit_line(), BreakStopped);
        EXPECT_EQ(f.break_stops, 1);
        EXPECT_FALSE(f.run.break_flag);
        // Matters most for the refusal row, where the break arrives between two tones: the speaker
        // must not be left on.
        EXPECT_FALSE(f.vm.speaker.sounding());
        EXPECT_EQ(f.keyboard.insert_mode(), row.insert_left_on);
        EXPECT_EQ(f.vm.keyboard.keys_left(), row.keys_left);
    }
}

TEST(LineEditorTest, AToneRunsOutWhileTheNextKeyIsAwaited) {
    ConsoleFixture f;
    f.script({up});
    // After Up the script is empty: the wait for the next key lets the 500 Hz
    // tone run its 32 ticks and switches the speaker off, then the break comes.
    EXPECT_THROW(f.keyboard.edit_line(), BreakStopped);
    // ASSERT rather than EXPECT, because the next line indexes the second tone and must not run if
    // it is absent.
    ASSERT_EQ(f.vm.speaker.tones.size(), 2u);
    EXPECT_EQ(f.vm.speaker.tones[1].duration, 32u);
}

// An entry at the bottom of the screen: its saved rows follow the scroll.
TEST(LineEditorTest, TheEntryFollowsTheScreenWhenItScrolls) {
    ConsoleFixture f;
    // Moves the cursor from row 0 to row 23, the last row the text can use before the screen
    // scrolls.
    for (int i = 0; i < 23; ++i)
        f.screen.screen_write_char('\r');
    test::write_text(f.screen, "? ");
    // The prompt and 85 characters take 87 columns, so the entry wraps and scrolls the screen by
    // one, moving its first row from 23 to 22. Esc must then clear both rows and return to just
    // after the prompt at its new place.
    f.script({{repeat('x', 85)}, {"\x1B"}, {"7\r"}});
    f.keyboard.edit_line();
    EXPECT_EQ(f.line(), "7");
    EXPECT_EQ(f.vm.video.row_trimmed(22), "? 7");
    EXPECT_EQ(f.vm.video.row_trimmed(23), "");
    EXPECT_EQ(f.vm.video.cursor_row(), 22);
    EXPECT_EQ(f.vm.video.cursor_column(), 3);
}

TEST(LineEditorTest, AnInsertionThatScrollsPutsTheCursorBackOnItsText) {
    ConsoleFixture f;
    for (int i = 0; i < 23; ++i)
        f.screen.screen_write_char('\r');
    test::write_text(f.screen, "? ");
    // The prompt and 77 characters fill 79 columns, one short of the row. Ten lefts put the cursor
    // on index 67, column 69. Inserting b fills column 80, and redrawing the tail scrolls the
    // screen.
    std::vector<Key> keys = {{repeat('a', 77)}};
    for (int i = 0; i < 10; ++i)
        keys.push_back(left);
    keys.push_back(ins);
    keys.push_back({"b"});
    keys.push_back({"\r"});
    f.script(keys);
    f.keyboard.edit_line();
    std::string line = repeat('a', 67) + "b" + repeat('a', 10);
    EXPECT_EQ(f.line(), line);
    EXPECT_EQ(f.vm.video.row_trimmed(22), "? " + line);
    EXPECT_EQ(f.vm.video.row_trimmed(23), "");
    EXPECT_EQ(f.vm.video.cursor_row(), 22);
    // One past the inserted b: 2 for the prompt, 67 for the text before it and 1 for b. The row is
    // 22 because the text moved up with the scroll.
    EXPECT_EQ(f.vm.video.cursor_column(), 70);
}

// ---- numeric input ----

TEST(InputNumberTest, TypedEntriesGiveTheirScreenAndValue) {
    const std::string redo = "?Redo from start\n";
    struct Row {
        const char* name;
        // Rows whose first entry is rejected also hold the answer to the second prompt, such as
        // the 5 after 12abc.
        std::vector<Key> keys;
        // The prompt is a question mark and a blank. With nothing visible after it the blank is
        // trimmed, which leaves "?" for an empty entry.
        std::string screen;
        // In the insert mode row the second entry types 34, goes left and types 5. Overwriting
        // gives 35; insert mode carried over from the rejected entry would give 354.
        int32_t value;
    } rows[] = {
        {"Enter alone", {{"\r"}}, "?\n", 0},
        {"only blanks", {{"   \r"}}, "?\n", 0},
        {"blanks around", {{"  12  \r"}}, "?   12\n", 12},
        {"blanks inside", {{"1 2\r"}}, "? 1 2\n", 12},
        {"negative", {{"-3\r"}}, "? -3\n", -3},
        {"letters after", {{"12abc\r5\r"}}, "? 12abc\n" + redo + "? 5\n", 5},
        {"letters", {{"abc\r5\r"}}, "? abc\n" + redo + "? 5\n", 5},
        {"two numbers", {{"1,2\r5\r"}}, "? 1,2\n" + redo + "? 5\n", 5},
        {"a comma after", {{"12,\r5\r"}}, "? 12,\n" + redo + "? 5\n", 5},
        {"overflow", {{"1E40\r5\r"}}, "? 1E40\nOverflow\n" + redo + "? 5\n", 5},
        {"Ctrl-A",
         {{"\x01\r"
           "5\r"}},
         "? \x01\n" + redo + "? 5\n",
         5},
        {"Ctrl-G",
         {{"1\x07\r"
           "5\r"}},
         "? 1\n" + redo + "? 5\n",
         5},
        {"insert mode is not carried over",
         {{"12a"}, left, ins, {"\r"}, {"34"}, left, {"5\r"}},
         "? 12a\n" + redo + "? 35\n",
         35},
        {"Esc on a wrapped entry", {{repeat('9', 85)}, {"\x1B"}, {"7\r"}}, "? 7\n", 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConsoleFixture f;
        f.script(row.keys);
        // A start value that no row expects, so that the 0 from an empty entry proves an
        // assignment took place.
        Single value = Single::from_int(99);
        f.keyboard.input_number("", value);
        EXPECT_EQ(f.vm.video.screen_text(), row.screen);
        EXPECT_EQ(value, Single::from_int(row.value));
        // input_prompt leaves overflow_recovery installed; by the end of the input the normal
        // handler must be back, even after the overflow row.
        EXPECT_EQ(f.run.error_handler, ErrorHandler::report_error);
        EXPECT_EQ(f.vm.keyboard.keys_left(), 0u);
    }
}

TEST(InputNumberTest, EnterInMidLineOfAWrappedEntryEndsTheLineFromTheCursorRow) {
    ConsoleFixture f;
    // "? ", 78 blanks and "12345": the digits stand on the second row.
    std::vector<Key> keys = {{repeat(' ', 78) + "12345"}};
    // The cursor stands after the 5, at row 1, column 5. Five lefts reach column 0 and the sixth
    // crosses to row 0, column 79.
    for (int i = 0; i < 6; ++i)
        keys.push_back(left); // back onto the first row
    keys.push_back({"\r"});
    f.script(keys);
    Single value;
    f.keyboard.input_number("", value);
    EXPECT_EQ(value, Single::from_int(12345));
    // The line end is taken from the cursor's row 0, not from the entry's last row, so the next
    // output starts on top of the digits. The value is still the whole 12345, and the X written
    // below replaces just the 1.
    EXPECT_EQ(f.vm.video.cursor_row(), 1);
    EXPECT_EQ(f.vm.video.cursor_column(), 0);
    test::write_text(f.screen, "X");
    EXPECT_EQ(f.vm.video.row_trimmed(1), "X2345");
}

TEST(InputNumberTest, ThePromptAndItsFlags) {
    struct Row {
        uint8_t flags;
        std::string screen;
        int row;
    } rows[] = {
        {0, "Start? 4\n", 1},
        {input_no_question, "Start4\n", 1},
        {input_no_line_end, "Start? 4\n", 0},
    };
    for (const Row& row : rows) {
        ConsoleFixture f;
        f.channels.select_printer(); // the prompt goes to the screen whatever was selected
        f.script({{"4\r"}});
        f.keyboard.input_prompt("Start", row.flags);
        EXPECT_TRUE(f.channels.console_selected());
        EXPECT_EQ(f.run.error_handler, ErrorHandler::overflow_recovery);
        // One type per expected item; the length of this list sets how many values the entry must
        // supply.
        static constexpr uint8_t types[] = {item_single};
        f.keyboard.input_convert(types);
        EXPECT_EQ(f.run.error_handler, ErrorHandler::report_error);
        Single value;
        f.keyboard.input_assign(value);
        EXPECT_EQ(value, Single::from_int(4));
        EXPECT_EQ(f.vm.video.screen_text(), row.screen);
        // Tells flags 0 and input_no_line_end apart, as both give the same screen text: the second
        // keeps the cursor on the entry's row.
        EXPECT_EQ(f.vm.video.cursor_row(), row.row);
    }
}

TEST(InputNumberTest, SeveralItemsAreAllAssignedInOrder) {
    ConsoleFixture f;
    // The first entry has two values for three items, so input_convert rejects it and takes the
    // second. Blanks around the commas are accepted.
    f.script({{"1,2\r"}, {"1 , 2 ,3\r"}});
    f.keyboard.input_prompt("", 0);
    static constexpr uint8_t types[] = {item_single, item_single, item_single};
    f.keyboard.input_convert(types);
    Single a, b, c;
    f.keyboard.input_assign(a);
    f.keyboard.input_assign(b);
    f.keyboard.input_assign(c);
    EXPECT_EQ(a, Single::from_int(1));
    EXPECT_EQ(b, Single::from_int(2));
    EXPECT_EQ(c, Single::from_int(3));
    EXPECT_EQ(f.vm.video.screen_text(), "? 1,2\n?Redo from start\n? 1 , 2 ,3\n");
}

// The first entry is rejected for its letters and the second is cut off before Enter, so neither
// may touch the variable, which keeps its 99.
TEST(InputNumberTest, ABreakDuringEntryStopsTheRunWithNothingAssigned) {
    ConsoleFixture f;
    f.script({{"12abc\r"}, {"3"}}); // then the script runs out: a break
    Single value = Single::from_int(99);
    EXPECT_THROW(f.keyboard.input_number("", value), BreakStopped);
    EXPECT_EQ(value, Single::from_int(99));
    EXPECT_EQ(f.break_stops, 1);
}

// ---- the key read ----

TEST(ReadKeyTest, BreaksAndKeysAsTheEditorSeesThem) {
    ConsoleFixture f;
    EXPECT_FALSE(f.keyboard.key_available());
    f.vm.keyboard.press('a', 0x1E);
    f.vm.keyboard.extended(0x3C); // F2, no text
    f.vm.keyboard.send_break();
    EXPECT_TRUE(f.keyboard.key_available());
    KeyStroke k = f.keyboard.read_key();
    EXPECT_EQ(k.code, 'a');
    EXPECT_EQ(k.scan, 0x1E);
    k = f.keyboard.read_key();
    // A key without text reads as code 0, and the scan code alone identifies it.
    EXPECT_EQ(k.code, 0);
    EXPECT_EQ(k.scan, 0x3C);
    k = f.keyboard.read_key(); // the break
    // A break is returned as the code that Ctrl-C types, and reading it clears the flag, so it is
    // reported once.
    EXPECT_EQ(k.code, 0x03);
    EXPECT_FALSE(f.run.break_flag);
}

} // namespace
} // namespace qp
