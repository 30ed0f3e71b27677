// What later tests rely on in the recording machine.
#include "platform/virtual/virtual_machine.h"
#include "tests/support/dos_calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qp {
namespace {

using test::CriticalError;

// A block for the default drive, as the run fills it in.
Fcb block(std::string_view name) {
    return test::block(0, name);
}

// Rows 0 to 4 hold "A..." to "E...", 80 columns each.
void fill_rows(VirtualVideo& video) {
    for (uint8_t row = 0; row < 5; ++row) {
        video.set_cursor_position(0, row, 0);
        video.write_char(uint8_t('A' + row), 0, 0x07, 80);
    }
}

TEST(VirtualVideoTest, ScrollMovesOnlyTheWindow) {
    struct Case {
        uint8_t rows;
        std::vector<std::string> expected; // rows 0 to 4, columns 0 to 7
    } cases[] = {
        {1, {"AAAAAAAA", "BBCCCCBB", "CCDDDDCC", "DD    DD", "EEEEEEEE"}},
        {2, {"AAAAAAAA", "BBDDDDBB", "CC    CC", "DD    DD", "EEEEEEEE"}},
        {0, {"AAAAAAAA", "BB    BB", "CC    CC", "DD    DD", "EEEEEEEE"}}, // 0 blanks all
        {9, {"AAAAAAAA", "BB    BB", "CC    CC", "DD    DD", "EEEEEEEE"}}, // more than it holds
    };
    for (const Case& c : cases) {
        VirtualVideo video;
        fill_rows(video);
        video.scroll_up(c.rows, 1, 2, 3, 5, 0x1F); // rows 1-3, columns 2-5
        for (int row = 0; row < 5; ++row)
            EXPECT_EQ(video.row_text(row).substr(0, 8), c.expected[row])
                << "rows " << int(c.rows) << ", row " << row;
        EXPECT_EQ(video.cell(3, 2).attribute, 0x1F) << "blank rows enter in the fill attribute";
        EXPECT_EQ(video.cell(3, 1).attribute, 0x07);
    }
}

TEST(VirtualVideoTest, WriteWithCountRunsOnAndLeavesTheCursor) {
    VirtualVideo video;
    video.set_cursor_position(0, 0, 78);
    video.write_char(0xDB, 0, 0x70, 5);
    EXPECT_EQ(video.row_text(0).substr(76), "  \xDB\xDB");
    EXPECT_EQ(video.row_text(1).substr(0, 4), "\xDB\xDB\xDB ");
    EXPECT_EQ(video.cell(1, 2).attribute, 0x70);
    EXPECT_EQ(video.cursor_row(), 0);
    EXPECT_EQ(video.cursor_column(), 78);

    // The copies stop at the end of the page; a count of 0 writes nothing.
    video.set_cursor_position(0, 24, 79);
    video.write_char('Z', 0, 0x07, 100);
    EXPECT_EQ(video.cell(24, 79).ch, 'Z');
    video.set_cursor_position(0, 5, 0);
    video.write_char('Q', 0, 0x07, 0);
    EXPECT_EQ(video.cell(5, 0).ch, ' ');
}

TEST(VirtualVideoTest, FortyColumnModes) {
    VirtualVideo video(1);
    EXPECT_EQ(video.width(), 40);
    video.set_cursor_position(0, 0, 38);
    video.write_char('x', 0, 0x07, 3);
    EXPECT_EQ(video.row_trimmed(1), "x") << "row 0 ends at column 39";
    video.set_mode(3);
    EXPECT_EQ(video.width(), 80);
    EXPECT_EQ(video.screen_text(), "") << "a mode set blanks the screen";
}

struct BreakCounter {
    int breaks = 0;
    static void hook(void* self) { ++static_cast<BreakCounter*>(self)->breaks; }
};

TEST(VirtualKeyboardTest, KeysAndBreaksComeInScriptOrder) {
    VirtualMachine vm;
    BreakCounter counter;
    vm.interrupts.break_vector = BreakCounter::hook;
    vm.interrupts.break_context = &counter;
    vm.keyboard.type("12");
    vm.keyboard.send_break();
    vm.keyboard.extended(0x48);

    EXPECT_EQ(vm.keyboard.read_keystroke().code, '1');
    EXPECT_TRUE(vm.keyboard.key_waiting());
    EXPECT_TRUE(vm.keyboard.key_waiting()) << "looking does not take the key";
    EXPECT_EQ(vm.keyboard.read_keystroke().code, '2');
    EXPECT_EQ(counter.breaks, 0);
    KeyStroke up = vm.keyboard.read_keystroke(); // the break arrives on the way to it
    EXPECT_EQ(counter.breaks, 1);
    EXPECT_EQ(up.code, 0);
    EXPECT_EQ(up.scan, 0x48);

    // The script has ended: waiting for a key is a break.
    EXPECT_FALSE(vm.keyboard.key_waiting());
    vm.keyboard.idle(0);
    EXPECT_EQ(counter.breaks, 2);
    EXPECT_EQ(vm.keyboard.read_keystroke().code, 0x03);
}

TEST(VirtualKeyboardTest, IdleWithADeadlineLetsTimeRunOn) {
    VirtualMachine vm;
    vm.keyboard.type("k");
    vm.keyboard.idle(500);
    EXPECT_EQ(vm.clock.now(), 500u);
    EXPECT_EQ(vm.keyboard.keys_left(), 1u);
}

TEST(VirtualPrinterTest, ScriptedStatusesAndWhatThePaperTakes) {
    VirtualPrinter printer;
    printer.answer_at(1, 0x29);   // time-out with out of paper: not taken
    printer.answer_at(2, 0x20);   // out of paper alone: taken
    printer.answer_from(4, 0x08); // an I/O error from here on
    std::vector<uint8_t> statuses;
    for (char c : std::string("abcdefg"))
        statuses.push_back(printer.print_char(0, uint8_t(c)));
    EXPECT_EQ(statuses, (std::vector<uint8_t>{0x90, 0x29, 0x20, 0x90, 0x08, 0x08, 0x08}));
    EXPECT_EQ(printer.paper[0], "acd");
    EXPECT_EQ(printer.sent[0], 7u);
    EXPECT_EQ(printer.print_char(1, 'z'), 0x90) << "each printer has its own script";
    EXPECT_EQ(printer.paper[1], "z");
}

TEST(VirtualDosTest, InjectedCriticalErrorsHitTheNthCall) {
    VirtualMachine vm;
    vm.dos.add_file("LETTER", std::string(200, 'x'));
    std::vector<uint8_t> codes;
    vm.interrupts.critical_error_context = &codes;
    vm.interrupts.critical_error_vector = [](void* context, uint8_t code) {
        static_cast<std::vector<uint8_t>*>(context)->push_back(code);
        throw CriticalError{code};
    };
    std::array<uint8_t, 128> dta{};
    vm.dos.set_disk_transfer_address(dta.data());

    vm.dos.inject_critical_error(VirtualDos::Call::open, 2, critical_drive_not_ready);
    vm.dos.inject_critical_error(VirtualDos::Call::read, 1, critical_media_error);
    Fcb first = block("letter");
    EXPECT_EQ(vm.dos.open_file(first), 0);
    Fcb second = block("LETTER");
    EXPECT_THROW(vm.dos.open_file(second), CriticalError);
    EXPECT_THROW(vm.dos.random_read(first), CriticalError);
    EXPECT_EQ(vm.dos.random_read(first), read_whole_record) << "only the nth call fails";
    first.set_random_record(1);
    EXPECT_EQ(vm.dos.random_read(first), read_partial_record);
    EXPECT_EQ(codes, (std::vector<uint8_t>{critical_drive_not_ready, critical_media_error}));
    EXPECT_EQ(vm.dos.open_files(), 1);

    // Counted from the moment of the injection; without a handler the call fails.
    vm.interrupts.critical_error_vector = nullptr;
    vm.dos.inject_critical_error(VirtualDos::Call::close, 1, critical_write_protect);
    EXPECT_EQ(vm.dos.close_file(first), 0xFF);
    EXPECT_EQ(vm.dos.close_file(first), 0x00);
    EXPECT_EQ(vm.dos.open_files(), 0);
}

TEST(VirtualDosTest, AnOpenFileOutlivesChangesToItsDrive) {
    VirtualMachine vm;
    std::array<uint8_t, 128> dta{};
    vm.dos.set_disk_transfer_address(dta.data());
    vm.dos.add_file("GROWS", std::string(130, 'g'));
    vm.dos.add_file("GOES", std::string(128, 'o'));
    Fcb grows = block("GROWS"), goes = block("GOES");
    ASSERT_EQ(vm.dos.open_file(grows), 0);
    ASSERT_EQ(vm.dos.open_file(goes), 0);

    // Files added and removed around the open ones move the drive's entries.
    for (int i = 0; i < 64; ++i)
        vm.dos.add_file("OTHER" + std::to_string(i), "x");
    vm.dos.remove_file(0, "GOES");
    vm.dos.remove_file(0, "OTHER0");
    EXPECT_EQ(vm.dos.random_read(goes), read_whole_record);
    EXPECT_EQ(dta[0], 'o');

    // A file that grows ends at its size when opened; one that shrinks at its
    // new end.
    vm.dos.file(0, "GROWS")->append(1000, 'G');
    grows.set_random_record(1);
    EXPECT_EQ(vm.dos.random_read(grows), read_partial_record);
    EXPECT_EQ(std::string(dta.begin(), dta.begin() + 3), std::string("gg\0", 3));
    grows.set_random_record(2);
    EXPECT_EQ(vm.dos.random_read(grows), read_end_of_file);
    vm.dos.file(0, "GROWS")->resize(100);
    grows.set_random_record(0);
    EXPECT_EQ(vm.dos.random_read(grows), read_partial_record);
    EXPECT_EQ(dta[99], 'g');
    EXPECT_EQ(dta[100], 0);
    EXPECT_EQ(vm.dos.close_file(goes), 0);
    EXPECT_EQ(vm.dos.close_file(grows), 0);
    EXPECT_EQ(vm.dos.open_files(), 0);
}

TEST(VirtualDosTest, OpensAndClosesInTurnNeverRunOutOfHandles) {
    // More opens than a block's 16-bit handle can number, each file closed
    // before the next open, as a long benchmark does.
    VirtualMachine vm;
    vm.dos.add_file("LETTER", "Dear Sir");
    std::array<uint8_t, 128> dta{};
    vm.dos.set_disk_transfer_address(dta.data());
    for (int i = 0; i < 70000; ++i) {
        Fcb fcb = block("LETTER");
        ASSERT_EQ(vm.dos.open_file(fcb), 0);
        ASSERT_EQ(vm.dos.random_read(fcb), read_partial_record) << "open number " << i + 1;
        ASSERT_EQ(vm.dos.close_file(fcb), 0);
    }
    Fcb a = block("LETTER"), b = block("LETTER");
    ASSERT_EQ(vm.dos.open_file(a), 0);
    ASSERT_EQ(vm.dos.open_file(b), 0);
    EXPECT_EQ(vm.dos.open_files(), 2) << "files open together have handles of their own";
}

} // namespace
} // namespace qp
