/*
 * Writes characters to the console screen over a virtual video adapter, speaker and clock, then
 * checks the resulting text, cursor and tones. ConsoleFixture starts the screen from a given video
 * mode, and write_text sends it a string. Cursor expectations are read from the adapter and count
 * from 0, while the screen's own cursor row counts from 1. Time matters to the tones: tests move
 * the clock by hand, and starting a tone while another sounds moves it too.
 */
#include "tests/support/console_fixture.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

using test::ConsoleFixture;
using test::write_text;

struct Cursor {
    int row, column; // 0-based, as the BIOS holds it
};

// A mismatch is reported at the lines in here, not at the caller, so the table-driven tests name
// their row with SCOPED_TRACE first.
void expect_cursor(const VirtualVideo& video, Cursor c) {
    EXPECT_EQ(video.cursor_row(), c.row);
    EXPECT_EQ(video.cursor_column(), c.column);
}

TEST(ScreenTest, StartModesGiveTheTextModeWidthAndCursorShape) {
    struct Row {
        // `found` is the mode the machine is in before the start and `used` the one it must be in
        // afterwards: graphics modes 4 and 5 become text mode 0, and mode 6 becomes 2, keeping
        // their 40 or 80 columns.
        uint8_t found, used, width, start_line, end_line;
    } rows[] = {
        {0, 0, 40, 6, 7},    {1, 1, 40, 6, 7}, {2, 2, 80, 6, 7}, {3, 3, 80, 6, 7},
        {4, 0, 40, 6, 7},    {5, 0, 40, 6, 7}, {6, 2, 80, 6, 7}, {7, 7, 80, 11, 12},
        {0x13, 3, 80, 6, 7}, // later adapters' modes: colour text
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.found));
        ConsoleFixture f(row.found);
        EXPECT_EQ(f.vm.video.get_mode(), row.used);
        EXPECT_EQ(f.screen.state().start_mode, row.used);
        EXPECT_EQ(f.screen.console_width(), row.width);
        // The low five bits hold the starting scan line; the bits above them can switch the cursor
        // off, and it is expected to be hidden here, so they are masked away.
        EXPECT_EQ(f.vm.video.cursor_start_line() & 0x1F, row.start_line);
        EXPECT_EQ(f.vm.video.cursor_end_line(), row.end_line);
        EXPECT_TRUE(f.vm.video.cursor_hidden());
        expect_cursor(f.vm.video, {0, 0});
    }
}

// Filling the last column moves the cursor to the next row at once. So 80 characters and then a CR
// leave an empty row: the wrap goes to row 1, the CR to row 2, and 'y' lands there. CR LF likewise
// starts two rows. In the expected text each row loses its trailing blanks and ends in a newline.
TEST(ScreenTest, WrittenTextsGiveTheirScreenAndCursor) {
    const std::string w80(80, 'a'), w40(40, 'a');
    struct Row {
        const char* name;
        uint8_t mode;
        std::string text;
        std::string screen;
        Cursor cursor;
    } rows[] = {
        {"wrap at 80", 3, w80 + "bcd", w80 + "\nbcd\n", {1, 3}},
        {"wrap at 40 from mode 4", 4, w40 + "bcd", w40 + "\nbcd\n", {1, 3}},
        {"wrap at 40 from mode 5", 5, w40 + "bcd\r", w40 + "\nbcd\n", {2, 0}},
        {"exactly the width, then a line end", 3, w80 + "\ry", w80 + "\n\ny\n", {2, 1}},
        {"CR and LF each start a row", 3, "ab\r\ncd\nef\rg", "ab\n\ncd\nef\ng\n", {4, 1}},
        {"form feed clears and homes", 3, "abc\rdef\x0Cg", "g\n", {0, 1}},
        {"control codes show their glyphs",
         3,
         std::string("\x01\x08\x1B\xFF", 4),
         std::string("\x01\x08\x1B\xFF\n", 5),
         {0, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConsoleFixture f(row.mode);
        write_text(f.screen, row.text);
        EXPECT_EQ(f.vm.video.screen_text(), row.screen);
        expect_cursor(f.vm.video, row.cursor);
        // The console's column counts from 0 like the adapter's, so the same expected value serves
        // both.
        EXPECT_EQ(f.screen.console_column(), row.cursor.column);
    }
}

TEST(ScreenTest, Row24ScrollsRowsOneTo24AndLeavesTheBottomRow) {
    ConsoleFixture f;
    // Something on the bottom row, put there behind the run-time's back.
    f.vm.video.set_cursor_position(0, 24, 0);
    // This goes straight to the adapter and leaves its cursor on the bottom row. The text that
    // follows must still begin on the top row, because the screen writes at the position it keeps
    // itself.
    f.vm.video.write_char('Z', 0, 7, 1);
    // 23 lines with their CRs fill rows 0 to 22 and put the cursor on row 23, so "L24" is written
    // there without scrolling yet.
    for (int i = 1; i <= 23; ++i) {
        write_text(f.screen, "L");
        write_text(f.screen, std::to_string(i));
        write_text(f.screen, "\r");
    }
    write_text(f.screen, "L24");
    EXPECT_EQ(f.vm.video.row_trimmed(0), "L1");
    EXPECT_EQ(f.vm.video.row_trimmed(23), "L24");
    // A character in the last column of row 24 scrolls at once.
    write_text(f.screen, std::string(77, '.'));
    EXPECT_EQ(f.vm.video.row_trimmed(0), "L2");
    // "L24" and 77 dots make exactly 80 characters, so the full line has already moved up one row.
    EXPECT_EQ(f.vm.video.row_trimmed(22), "L24" + std::string(77, '.'));
    EXPECT_EQ(f.vm.video.row_trimmed(23), "");
    expect_cursor(f.vm.video, {23, 0});
    // The cursor is already at the start of the blank row 23, yet the CR still ends that row and
    // scrolls a second time, bringing "L3" to the top.
    write_text(f.screen, "\rnext");
    EXPECT_EQ(f.vm.video.row_trimmed(0), "L3");
    EXPECT_EQ(f.vm.video.row_trimmed(23), "next");
    EXPECT_EQ(f.vm.video.row_trimmed(24), "Z");
    // Counted from 1, so this is the adapter's row 23.
    EXPECT_EQ(f.screen.state().cursor_row, 24);
}

// The bell lasts 128 ticks: a check after 127 must leave it on, and the check at exactly 128 must
// stop it.
TEST(ScreenTest, BelSoundsAToneAndWritesNothing) {
    ConsoleFixture f;
    write_text(f.screen, "ab\x07");
    EXPECT_EQ(f.vm.video.screen_text(), "ab\n");
    expect_cursor(f.vm.video, {0, 2});
    ASSERT_EQ(f.vm.speaker.tones.size(), 1u);
    EXPECT_EQ(f.vm.speaker.tones[0].frequency, 800u);
    // It sounds until its 128 fast ticks have passed, then stops.
    f.vm.clock.ticks += 127;
    f.screen.tone_tick();
    EXPECT_TRUE(f.vm.speaker.sounding());
    f.vm.clock.ticks += 1;
    f.screen.tone_tick();
    EXPECT_FALSE(f.vm.speaker.sounding());
    EXPECT_EQ(f.vm.speaker.tones[0].duration, 128u);
}

// No tone_tick is called here: writing a character must itself notice that the tone's time is up.
TEST(ScreenTest, ConsoleOutputEndsATone) {
    ConsoleFixture f;
    write_text(f.screen, "\x07");
    f.vm.clock.ticks += 128;
    write_text(f.screen, "a");
    EXPECT_FALSE(f.vm.speaker.sounding());
    EXPECT_EQ(f.vm.speaker.tones[0].duration, 128u);
}

// error_sound waits out the 1000 Hz tone, starts the 500 Hz one and returns, so the clock has
// moved by 32 and not 64. The bell then waits for the second tone in the same way. It is still
// sounding when checked, so its intended length is compared, not a finished duration.
TEST(ScreenTest, TonesFollowOneAnotherWithoutAGap) {
    ConsoleFixture f;
    uint64_t start = f.vm.clock.ticks;
    f.screen.error_sound();
    // The caller goes on while the second tone sounds.
    EXPECT_TRUE(f.vm.speaker.sounding());
    EXPECT_EQ(f.vm.clock.ticks, start + 32);
    f.screen.play_tone(800, 128); // the bell after it waits for the 500 Hz tone
    ASSERT_EQ(f.vm.speaker.tones.size(), 3u);
    EXPECT_EQ(f.vm.speaker.tones[0].frequency, 1000u);
    EXPECT_EQ(f.vm.speaker.tones[0].duration, 32u);
    EXPECT_EQ(f.vm.speaker.tones[1].frequency, 500u);
    EXPECT_EQ(f.vm.speaker.tones[1].duration, 32u);
    // Each tone is asked for its own length, for a speaker that stops by itself.
    EXPECT_EQ(f.vm.speaker.tones[0].meant, 32u);
    EXPECT_EQ(f.vm.speaker.tones[1].meant, 32u);
    EXPECT_EQ(f.vm.speaker.tones[2].meant, 128u);
    EXPECT_EQ(f.vm.speaker.switch_offs, 0); // the speaker never went off between them
    EXPECT_TRUE(f.vm.speaker.sounding());
    f.screen.stop_tone();
    EXPECT_FALSE(f.vm.speaker.sounding());
    // A deadline of 0 stands for no tone pending, so stopping must clear it along with the sound.
    EXPECT_EQ(f.screen.tone_deadline(), 0u);
}

// The break is taken before the speaker is touched, so no tone is recorded, and the flag is
// cleared so that one break does not stop the run twice.
TEST(ScreenTest, ABreakPendingWhenAToneIsToStartEndsTheRun) {
    ConsoleFixture f;
    f.run.break_flag = true;
    EXPECT_THROW(f.screen.play_tone(1000, 32), test::BreakStopped);
    EXPECT_FALSE(f.run.break_flag);
    EXPECT_FALSE(f.vm.speaker.sounding());
    EXPECT_TRUE(f.vm.speaker.tones.empty());
}

// 1Dh moves left and 1Ch right. Moves cross row ends, from column 0 to column 79 of the row above
// and from column 79 to the row below, but a left move at the top left corner stays put.
TEST(ScreenTest, CursorMovesAtTheCorners) {
    struct Row {
        const char* name;
        std::string before;
        uint8_t move;
        Cursor expected;
    } rows[] = {
        {"left at row 1 column 1", "", 0x1D, {0, 0}},
        {"left at column 1 of a lower row", "\r", 0x1D, {0, 79}},
        {"left inside a row", "ab", 0x1D, {0, 1}},
        {"right inside a row", "ab", 0x1C, {0, 3}},
        {"right from the last column", std::string(79, 'a'), 0x1C, {1, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ConsoleFixture f;
        write_text(f.screen, row.before);
        // Taken after the preparing text and before the move, so a difference can come only from
        // the move.
        std::string text = f.vm.video.screen_text();
        f.screen.screen_write_char(row.move);
        expect_cursor(f.vm.video, row.expected);
        EXPECT_EQ(f.vm.video.screen_text(), text); // a move writes nothing
    }
}

// From column 3 the tab goes to 8, and from 8 a full step to 16. From 77 the next multiple is 80,
// the row's width, so the cursor wraps to column 0 of the next row and stops there instead of
// going on to column 8.
TEST(ScreenTest, TabExpandsToTheNextMultipleOfEight) {
    struct Row {
        std::string before;
        Cursor expected;
    } rows[] = {
        {"", {0, 8}},
        {"abc", {0, 8}},
        {"abcdefgh", {0, 16}},
        {std::string(77, 'a'), {1, 0}}, // the wrap ends the expansion
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.before.size());
        ConsoleFixture f;
        write_text(f.screen, row.before + "\t");
        expect_cursor(f.vm.video, row.expected);
        // Trailing blanks are trimmed, so the row reads as it did before the tab.
        EXPECT_EQ(f.vm.video.row_trimmed(0), row.before);
    }
}

TEST(ScreenTest, ClearInFortyColumnsBlanksTheScreenAndHomes) {
    // Mode 5 starts as 40-column text, so 100 characters fill two rows and half of a third;
    // clearing must blank more than the cursor's row.
    ConsoleFixture f(5);
    write_text(f.screen, std::string(100, 'q'));
    f.screen.clear_screen();
    EXPECT_EQ(f.vm.video.screen_text(), "");
    expect_cursor(f.vm.video, {0, 0});
    EXPECT_TRUE(f.vm.video.cursor_hidden());
    EXPECT_EQ(f.vm.bios_data.page_start, 0);
}

} // namespace
} // namespace qp
