/*
 * Exercises the console as the channel layer sees it: the console channel itself, and the KYBD and
 * SCRN devices opened under file numbers. The tests select a channel, then put or read characters
 * and compare the outcome with the virtual screen or the typed keys. Operations that a device
 * lacks, and opens in the wrong direction, are turned into error numbers by error_of, so that a
 * whole table of refusals can be compared at once.
 */
#include "tests/support/console_fixture.h"

#include "runtime/error.h"

#include <gtest/gtest.h>

#include <functional>

namespace qp {
namespace {

using test::ConsoleFixture;

// Gives 0 when the step finishes, so 0 stands for no error. An exception of another type passes
// through and fails the test.
uint8_t error_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const RunTimeError& e) {
        return e.number();
    }
    return 0;
}

// Goes to the device directly, with a null pointer where a parsed file name would go. An error in
// the open passes up to the caller; a null result means that the number has no channel.
Channel* open_on(ConsoleFixture& f, int8_t device, uint16_t n, uint8_t mode) {
    OpenRequest request{n, nullptr, mode, 0};
    f.channels.device_open(device, request);
    return f.channels.lookup_channel(n);
}

TEST(ConsoleChannelTest, TheConsoleChannelWritesReadsAndPushesBack) {
    ConsoleFixture f(4); // 40 columns
    f.channels.select_console();
    // The tab takes the column from 2 to 8, so c lands in column 8 and leaves the count at 9.
    for (char c : std::string("ab\tc"))
        f.channels.channel_put_char(uint8_t(c));
    EXPECT_EQ(f.vm.video.row_trimmed(0), "ab      c");
    EXPECT_EQ(f.channels.channel_column(), 9);
    EXPECT_EQ(f.channels.channel_width(), 40);

    f.vm.keyboard.type("xy");
    EXPECT_EQ(f.channels.channel_read_char(), 'x');
    f.channels.channel_push_back('q');
    EXPECT_EQ(f.channels.channel_read_char(), 'q');
    EXPECT_EQ(f.channels.channel_read_char(), 'y');
    EXPECT_EQ(f.vm.video.row_trimmed(0), "ab      c"); // no echo
}

TEST(ConsoleChannelTest, KybdReadsKeysWithItsPushBack) {
    ConsoleFixture f;
    // Filled beforehand, so that the check after the open can tell an emptied slot from an unused
    // one.
    f.channels.push_back_slot = {true, 'z'};
    Channel* kybd = open_on(f, device_kybd, 1, mode_input);
    ASSERT_NE(kybd, nullptr);
    EXPECT_EQ(kybd->mode, mode_input);
    EXPECT_EQ(kybd->width, 0);
    EXPECT_FALSE(f.channels.push_back_slot.full); // the open empties it

    f.vm.keyboard.type("ab");
    f.channels.select(kybd);
    EXPECT_EQ(f.channels.channel_read_char(), 'a');
    f.channels.channel_push_back('p');
    EXPECT_EQ(f.channels.channel_read_char(), 'p');
    EXPECT_EQ(f.channels.channel_read_char(), 'b');

    f.channels.device_call(Op::close, kybd);
    EXPECT_EQ(f.channels.lookup_channel(1), nullptr);
}

TEST(ConsoleChannelTest, ScrnWritesOnTheScreenAtItsWidth) {
    ConsoleFixture f(0);
    Channel* scrn = open_on(f, device_scrn, 2, mode_random); // "R" is taken as "O"
    ASSERT_NE(scrn, nullptr);
    EXPECT_EQ(scrn->mode, mode_output);
    EXPECT_EQ(scrn->width, 40);
    f.channels.select(scrn);
    for (char c : std::string("hi\r!"))
        f.channels.channel_put_char(uint8_t(c));
    EXPECT_EQ(f.vm.video.screen_text(), "hi\n!\n");
    EXPECT_EQ(f.channels.channel_column(), 1);
    EXPECT_EQ(f.channels.channel_width(), 40);
    f.channels.device_call(Op::close, scrn);
    EXPECT_EQ(f.channels.lookup_channel(2), nullptr);
}

TEST(ConsoleChannelTest, OperationsTheDevicesLackAreIllegalFunctionCalls) {
    ConsoleFixture f;
    Channel* kybd = open_on(f, device_kybd, 1, mode_input);
    Channel* scrn = open_on(f, device_scrn, 2, mode_output);
    struct Row {
        Channel* record;
        Op op;
    } rows[] = {
        {kybd, Op::put_char},  {kybd, Op::column},    {kybd, Op::width},     {kybd, Op::eof},
        {kybd, Op::set_width}, {scrn, Op::read_char}, {scrn, Op::push_back}, {scrn, Op::eof},
        {scrn, Op::position},  {scrn, Op::length},    {scrn, Op::record_io},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.op));
        EXPECT_EQ(error_of([&] { f.channels.device_call(row.op, row.record, 'x'); }),
                  err_illegal_function_call);
    }
    // The refused calls, put_char on KYBD among them, must leave no trace on the screen.
    EXPECT_EQ(f.vm.video.screen_text(), "");
}

TEST(ConsoleChannelTest, EachDeviceOpensOnlyInItsDirection) {
    ConsoleFixture f;
    EXPECT_EQ(error_of([&] { open_on(f, device_kybd, 1, mode_output); }), err_bad_file_mode);
    EXPECT_EQ(error_of([&] { open_on(f, device_scrn, 2, mode_input); }), err_bad_file_mode);
}

} // namespace
} // namespace qp
