/*
 * Exercises the channel table: creating, finding, releasing and reusing records, routing
 * characters and runs to the device behind the current channel, and selecting where output goes. A
 * record moves between two linked lists, open and free, and the tests read both lists to see that
 * none is lost or linked twice. Creating a record leaves it closed; a device's open, or here the
 * test itself, must set its mode before a lookup, or the lookup frees it. Devices are small local
 * structs that install a DeviceOps table and record what reaches them, and the tests swap or
 * disable these tables under an open record.
 */
#include "runtime/channels/channels.h"
#include "runtime/error.h"

#include "tests/support/channels_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qp {
namespace {

using test::error_of;
using test::list_length;

// A console that records what it is given and answers keys from a script.
class FakeConsole : public ConsoleDevice {
public:
    void write_char(uint8_t c) override { written += char(c); }
    // The fixed answers 7 and 80 are what the console test expects back through channel_column and
    // channel_width.
    uint8_t column() override { return 7; }
    uint8_t width() override { return 80; }
    uint8_t read_char() override {
        // The count goes up before the key is taken, so the first call reads keys[0]. It goes up
        // for an empty script too, which answers 0; a test can therefore tell a pushed-back
        // character from a real read by keys_read alone.
        ++keys_read;
        return keys.empty() ? 0 : uint8_t(keys[keys_read - 1]);
    }
    std::string written;
    std::string keys;
    size_t keys_read = 0;
};

// A match needs the entire name: a shortened "LPT", a longer "LPT12" or "KYBDX", an unknown number
// as in "LPT4" and the empty string all give nullopt rather than the nearest device.
TEST(DeviceNameTest, MatchesWholeNamesWithoutRegardToCase) {
    struct Row {
        const char* prefix;
        std::optional<int8_t> device;
    } rows[] = {
        {"KYBD", device_kybd},     {"scrn", device_scrn}, {"CaS1", device_cas1},
        {"COM1", device_com1},     {"com2", device_com2}, {"lpt1", device_lpt1},
        {"LPT2", device_lpt2},     {"LPT3", device_lpt3}, {"LPT", std::nullopt},
        {"LPT12", std::nullopt},   {"LP", std::nullopt},  {"KYBDX", std::nullopt},
        {"LPT4", std::nullopt},    {"", std::nullopt},    {"\xFA\xFA", std::nullopt},
        {"SCR\xFE", std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(match_device_name(row.prefix), row.device) << row.prefix;
}

// Each test gets its own channel table with the fake console attached, so lists and availability
// start fresh.
struct ChannelsTest : ::testing::Test {
    Channels channels;
    FakeConsole console;
    ChannelsTest() { channels.set_console(&console); }

    // Creates a record that allows input and output, asks for input, and opens it without any
    // device routine. `extra` is the additional storage asked for, which the reuse tests vary to
    // make small and large records.
    Channel* open_record(uint16_t n, int8_t device = device_disk, uint16_t extra = 0) {
        Channel* record =
            channels.create_channel(n, device, mode_input | mode_output, 255, extra, mode_input);
        // Stands in for the device's open. With the mode left closed, the next lookup of this
        // number would move the record to the free list and answer null.
        record->mode = mode_input;
        return record;
    }
};

// The second lookup of the same number must not release the record again, hence the final check
// that the free list holds exactly one.
TEST_F(ChannelsTest, LookupReleasesADeadRecordAndAnswersNone) {
    Channel* dead = channels.create_channel(3, device_disk, mode_input, 255, 0, mode_input);
    EXPECT_EQ(dead->mode, mode_closed);
    EXPECT_EQ(channels.lookup_channel(3), nullptr);
    EXPECT_EQ(channels.open_list(), nullptr);
    EXPECT_EQ(channels.free_list(), dead);
    EXPECT_EQ(channels.lookup_channel(3), nullptr);
    EXPECT_EQ(list_length(channels.free_list()), 1u);
}

TEST_F(ChannelsTest, LookupFindsOpenRecordsByNumberOnly) {
    Channel* one = open_record(1);
    Channel* three = open_record(3);
    EXPECT_EQ(channels.open_list(), three); // most recent first
    EXPECT_EQ(channels.lookup_channel(1), one);
    EXPECT_EQ(channels.lookup_channel(3), three);
    EXPECT_EQ(channels.lookup_channel(2), nullptr);
    EXPECT_EQ(channels.lookup_channel(0), nullptr);
    // Above 255 nothing is found, not even the number's low byte.
    EXPECT_EQ(channels.lookup_channel(256 + 3), nullptr);
}

// The allowed modes are output and random while input is requested, so creation fails. Both lists
// staying empty shows that the check comes before a record is allocated or linked, leaving nothing
// to undo.
TEST_F(ChannelsTest, CreateRefusesAModeTheDeviceDoesNotAllowBeforeTakingStorage) {
    EXPECT_EQ(error_of([&] {
                  channels.create_channel(1, device_lpt1, mode_output | mode_random, 80, 0,
                                          mode_input);
              }),
              err_bad_file_mode);
    EXPECT_EQ(channels.open_list(), nullptr);
    EXPECT_EQ(channels.free_list(), nullptr);
}

TEST_F(ChannelsTest, CreateClearsAReusedRecordAndSetsItsFields) {
    Channel* first = open_record(1, device_disk, 134);
    // Dirties the fields, the buffer and the file control block, so that the zeros expected after
    // reuse can only come from the clearing.
    first->buffer_fill = 128;
    first->buffer_left = 9;
    first->buffer[5] = 'x';
    first->fcb.bytes[1] = 'N';
    first->column = 12;
    channels.release_channel(first);
    // Asks for no extra storage, so the released record with 134 is large enough and is taken. The
    // number, device and width all differ from the first use, which shows that they are set anew.
    Channel* again = channels.create_channel(7, device_lpt2, mode_output, 80, 0, mode_output);
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->mode, mode_closed); // the device's open sets it
    EXPECT_EQ(again->file_number, 7);
    EXPECT_EQ(again->device, device_lpt2);
    EXPECT_EQ(again->width, 80);
    EXPECT_EQ(again->buffer_fill, 0);
    EXPECT_EQ(again->buffer_left, 0);
    EXPECT_EQ(again->buffer[5], 0);
    EXPECT_EQ(again->fcb.bytes[1], 0);
    EXPECT_EQ(again->column, 0);
    EXPECT_GE(again->capacity, 134); // the record keeps its storage size
    EXPECT_EQ(channels.free_list(), nullptr);
}

// Released records go to the front of the free list, and the search passes over those too small.
// With small before large, a request for 134 takes large from behind it; the next request for 134
// finds only small and gets new storage; a request for 0 then takes small and empties the list.
TEST_F(ChannelsTest, ReuseTakesTheFirstReleasedRecordThatIsLargeEnough) {
    Channel* small = open_record(1, device_lpt1, 0);
    Channel* large = open_record(2, device_disk, 134);
    channels.release_channel(large);
    channels.release_channel(small); // free list: small, large
    EXPECT_EQ(open_record(3, device_disk, 134), large);
    EXPECT_EQ(channels.free_list(), small);
    Channel* fresh = open_record(4, device_disk, 134);
    EXPECT_NE(fresh, small);
    EXPECT_EQ(open_record(5, device_lpt1, 0), small);
    EXPECT_EQ(channels.free_list(), nullptr);
}

// A thousand rounds must end with one free record: each create has to take back the record just
// released instead of allocating another.
TEST_F(ChannelsTest, OpeningAndClosingOneNumberOverAndOverKeepsOneRecord) {
    for (int i = 0; i < 1000; ++i) {
        Channel* record = open_record(1, device_disk, 134);
        ASSERT_EQ(channels.lookup_channel(1), record);
        channels.release_channel(record);
    }
    EXPECT_EQ(channels.open_list(), nullptr);
    EXPECT_EQ(list_length(channels.free_list()), 1u);
}

// Covers a record already on the free list and one that was on neither list. Both are refused
// before any linking, so the free list still has one entry; linking a record twice would corrupt
// the list.
TEST_F(ChannelsTest, ReleasingARecordThatIsNotOpenIsADeviceError) {
    Channel* record = open_record(1);
    channels.release_channel(record);
    EXPECT_EQ(error_of([&] { channels.release_channel(record); }), err_device_io_error);
    Channel stray;
    EXPECT_EQ(error_of([&] { channels.release_channel(&stray); }), err_device_io_error);
    EXPECT_EQ(list_length(channels.free_list()), 1u);
}

// New records go to the front, so the list reads three, two, one. Releasing two must join three
// directly to one, leaving both neighbours reachable.
TEST_F(ChannelsTest, ReleaseUnlinksFromTheMiddleOfTheList) {
    Channel* one = open_record(1);
    Channel* two = open_record(2);
    Channel* three = open_record(3);
    channels.release_channel(two);
    EXPECT_EQ(channels.open_list(), three);
    EXPECT_EQ(three->next, one);
    EXPECT_EQ(channels.lookup_channel(2), nullptr);
    EXPECT_EQ(channels.lookup_channel(1), one);
}

// A device that lacks most operations: only close and put_char are present.
struct SparseDevice {
    std::string put;
    int closes = 0;
    DeviceOps ops;
    SparseDevice() {
        // The routines capture nothing and get their device back through this pointer, so the
        // struct must stay at the same address while its table is installed.
        ops.device = this;
        ops.set(Op::put_char,
                [](void* d, const OpCall& c) {
                    static_cast<SparseDevice*>(d)->put += char(c.value);
                    return uint16_t(0);
                })
            .set(Op::close, [](void* d, const OpCall&) {
                ++static_cast<SparseDevice*>(d)->closes;
                return uint16_t(0);
            });
    }
};

// Character output goes through the selected record, while device_call names its record
// explicitly. An operation with no routine raises an error instead of being silently ignored.
TEST_F(ChannelsTest, DispatchRunsTheDevicesRoutineOrRaisesIllegalFunctionCall) {
    SparseDevice lpt;
    channels.install_device(device_lpt1, &lpt.ops);
    Channel* record = open_record(1, device_lpt1);
    channels.select(record);
    channels.channel_put_char('A');
    channels.device_call(Op::close, record);
    EXPECT_EQ(lpt.put, "A");
    EXPECT_EQ(lpt.closes, 1);
    for (Op code : {Op::eof, Op::position, Op::length, Op::set_width, Op::record_io, Op::push_back,
                    Op::read_char, Op::column, Op::width})
        EXPECT_EQ(error_of([&] { channels.device_call(code, record); }), err_illegal_function_call)
            << int(code);
    // Open is tried apart from the loop because it is reached by device number and a request, not
    // through a record.
    EXPECT_EQ(error_of([&] { channels.device_open(device_lpt1, OpenRequest{}); }),
              err_illegal_function_call);
}

// Close and put_char have routines here, yet they are refused like the others: unavailability is
// decided before the table is consulted. The record was opened before the device was disabled, so
// an existing record gives no way round it.
TEST_F(ChannelsTest, AnUnavailableDeviceRefusesEveryOperation) {
    SparseDevice lpt;
    channels.install_device(device_lpt2, &lpt.ops);
    Channel* record = open_record(1, device_lpt2);
    channels.mark_unavailable(device_lpt2);
    EXPECT_FALSE(channels.available(device_lpt2));
    // Operation codes are even numbers, so index i stands for code 2 * i: 0, 2, 4 and so on up to
    // 2 * (op_count - 1).
    for (int i = 0; i < op_count; ++i)
        EXPECT_EQ(error_of([&] { channels.device_call(Op(2 * i), record); }),
                  err_device_unavailable)
            << i;
    EXPECT_EQ(error_of([&] { channels.device_open(device_lpt2, OpenRequest{}); }),
              err_device_unavailable);
    // A device that nothing installed is unavailable too.
    EXPECT_EQ(error_of([&] { channels.device_open(device_kybd, OpenRequest{}); }),
              err_device_unavailable);
    EXPECT_TRUE(lpt.put.empty());
}

TEST_F(ChannelsTest, RunsFollowTheDispatchAsItChangesUnderTheCurrentChannel) {
    // The run routines are reached without a lookup: whatever changes the
    // device behind the current channel must change where its runs go.
    // These devices take runs only: a run sent character by character
    // through their missing put_char raises "Illegal function call".
    struct RunsOnly {
        std::string put;
        DeviceOps ops;
        RunsOnly() {
            ops.device = this;
            ops.put_chars = [](void* d, Channel&, const uint8_t* data, size_t n) {
                static_cast<RunsOnly*>(d)->put.append(reinterpret_cast<const char*>(data), n);
            };
        }
    } first, second;
    const uint8_t text[] = {'a', 'b'};
    // Sends "ab" through each of the two run routines, so one call adds "abab" to whichever device
    // is behind the current channel.
    auto put_both_ways = [&] {
        channels.channel_put_chars(text, 2);
        channels.channel_put_printing(text, 2, 2);
    };
    channels.install_device(device_lpt1, &first.ops);
    Channel* record = open_record(1, device_lpt1);
    channels.select(record);
    put_both_ways();
    EXPECT_EQ(first.put, "abab");
    // Another device installed under the number takes the next runs.
    channels.install_device(device_lpt1, &second.ops);
    put_both_ways();
    EXPECT_EQ(second.put, "abab");
    // Changed while another channel is current: the record's runs go to the
    // new device once it is selected again.
    channels.select_console();
    channels.install_device(device_lpt1, &first.ops);
    channels.select(record);
    put_both_ways();
    EXPECT_EQ(first.put, "abababab");
    channels.install_device(device_lpt1, &second.ops);
    // Unavailable, the device refuses them.
    channels.mark_unavailable(device_lpt1);
    EXPECT_EQ(error_of([&] { channels.channel_put_chars(text, 2); }), err_device_unavailable);
    EXPECT_EQ(error_of([&] { channels.channel_put_printing(text, 2, 2); }), err_device_unavailable);
    // The current record released and created again for another device:
    // the runs go to that device.
    channels.install_device(device_lpt2, &first.ops);
    channels.release_channel(record);
    // The record is not selected again after this. It has the same address as before, so it is
    // still the current channel, and anything remembered about its old device would now send the
    // runs astray.
    ASSERT_EQ(open_record(2, device_lpt2), record) << "the released storage is reused";
    put_both_ways();
    // Three rounds of four characters reached the first device. The second keeps its single round,
    // as the refused runs added nothing.
    EXPECT_EQ(first.put, "abababababab");
    EXPECT_EQ(second.put, "abab");
}

TEST_F(ChannelsTest, PrintingRunsGoIntoTheWindowOfTheDeviceNowBehindTheChannel) {
    // A printer's window is reached without a call as well: a run or line
    // of printing characters must land in the window of the device that is
    // behind the current channel now, and its column must count there.
    struct Windowed {
        // The window points into this array, so a Windowed must not be copied or moved once built.
        // `next` advances as characters land, and its distance from the start of the array is what
        // printed() returns.
        std::array<uint8_t, 256> paper{};
        PrinterBios::Window room;
        PrinterWindow window;
        DeviceOps ops;
        Windowed() {
            room.next = paper.data();
            room.end = paper.data() + paper.size();
            window.window = &room;
            ops.window = &window;
        }
        std::string printed() const {
            return std::string(reinterpret_cast<const char*>(paper.data()),
                               size_t(room.next - paper.data()));
        }
    } first, second;
    std::array<uint8_t, 256> text{};
    text.fill(' ');
    std::memcpy(text.data(), "abc", 3);
    channels.install_device(device_lpt1, &first.ops);
    Channel* record = open_record(1, device_lpt1);
    channels.select(record);
    // Only the 2 counted characters may appear on the paper, although the array holds 256. The
    // device has no column routine, so the column read next comes from the window's own count.
    channels.channel_put_printing(text.data(), 2, text.size());
    EXPECT_EQ(channels.channel_column(), 2);
    channels.install_device(device_lpt1, &second.ops);
    // The second window starts at column 0. The line writes "abc" and CR LF, which returns the
    // column to 0, and the single "a" after it makes the column 1. The first device's paper and
    // column must stay at "ab" and 2.
    ASSERT_TRUE(channels.channel_put_fitting_printing_line(text.data(), 3));
    channels.channel_put_printing(text.data(), 1, text.size());
    EXPECT_EQ(first.printed(), "ab");
    EXPECT_EQ(first.window.column, 2);
    EXPECT_EQ(second.printed(), "abc\r\na");
    EXPECT_EQ(channels.channel_column(), 1);
    // Once unavailable, nothing goes into its window.
    channels.mark_unavailable(device_lpt1);
    EXPECT_EQ(error_of([&] { channels.channel_put_printing(text.data(), 2, text.size()); }),
              err_device_unavailable);
    // Where the run raises an error, the fitting line answers false and writes nothing.
    EXPECT_FALSE(channels.channel_put_fitting_printing_line(text.data(), 3));
    EXPECT_EQ(second.printed(), "abc\r\na");
}

TEST_F(ChannelsTest, DeviceOpenReachesTheDeviceBehindTheNumber) {
    struct Opener {
        OpenRequest seen;
        DeviceOps ops;
    } lpt3, disk;
    for (Opener* o : {&lpt3, &disk}) {
        o->ops.device = o;
        o->ops.set(Op::open, [](void* d, const OpCall& c) {
            // Copies the request so that it can be examined after the call has returned.
            static_cast<Opener*>(d)->seen = *c.open;
            return uint16_t(0);
        });
    }
    channels.install_device(device_lpt3, &lpt3.ops);
    channels.install_device(device_disk, &disk.ops);
    FileSpec file_spec;
    channels.device_open(device_lpt3, OpenRequest{9, &file_spec, mode_output, 0});
    EXPECT_EQ(lpt3.seen.file_number, 9);
    EXPECT_EQ(lpt3.seen.mode, mode_output);
    // Still null after the printer's open, so the request did not reach the disk as well.
    EXPECT_EQ(disk.seen.file_spec, nullptr);
    channels.device_open(device_disk, OpenRequest{4, &file_spec, mode_input, 0});
    EXPECT_EQ(disk.seen.file_number, 4);
    EXPECT_EQ(disk.seen.file_spec, &file_spec);
}

TEST_F(ChannelsTest, StartAndEndStepsRunInTheirFixedOrder) {
    // Static, so the step routines can reach it without a capture. It outlives the test body,
    // hence the clear before use.
    static std::vector<int> order;
    order.clear();
    struct Device {
        int8_t number;
        DeviceOps ops;
    };
    std::vector<Device> devices;
    devices.reserve(8);
    for (int8_t n = -1; n >= -8; --n)
        devices.push_back(Device{n, {}});
    // Addresses are taken only after the last push_back, since growth of the vector would move the
    // devices and leave the installed pointers dangling.
    for (Device& d : devices) {
        d.ops.device = &d;
        d.ops.start_step = [](void* p) { order.push_back(static_cast<Device*>(p)->number); };
        // End steps record 100 plus the device number, so -8 gives 92 and -1 gives 99, and cannot
        // be mistaken for start steps.
        d.ops.end_step = [](void* p) { order.push_back(100 + static_cast<Device*>(p)->number); };
        channels.install_device(d.number, &d.ops);
    }
    channels.device_start_steps();
    // CAS1, COM1 and COM2 are only marked unavailable.
    EXPECT_EQ(order, (std::vector<int>{-8, -7, -6, -2, -1}));
    for (int8_t n : {device_cas1, device_com1, device_com2})
        EXPECT_FALSE(channels.available(n)) << int(n);
    for (int8_t n : {device_kybd, device_scrn, device_lpt1, device_lpt2, device_lpt3})
        EXPECT_TRUE(channels.available(n)) << int(n);
    order.clear();
    channels.device_end_steps();
    // All eight end steps run, including those of the three devices that the start marked
    // unavailable.
    EXPECT_EQ(order, (std::vector<int>{92, 93, 94, 95, 96, 97, 98, 99}));
}

// The pushed-back character has room for one only, and it is used up by a single read. keys_read
// staying at 0 shows that the console was not asked for a key meanwhile.
TEST_F(ChannelsTest, ConsolePushBackIsAnsweredBeforeTheNextKey) {
    console.keys = "xy";
    channels.select_console();
    channels.channel_push_back('a');
    channels.channel_push_back('b'); // replaces the first
    EXPECT_EQ(channels.channel_read_char(), 'b');
    EXPECT_EQ(console.keys_read, 0u);
    EXPECT_EQ(channels.channel_read_char(), 'x');
    EXPECT_EQ(channels.channel_read_char(), 'y');
    EXPECT_EQ(console.keys_read, 2u);
}

TEST_F(ChannelsTest, ConsoleCharacterOperationsGoToTheConsole) {
    // Nothing has been selected yet: a new channel table starts with the console as its current
    // channel.
    channels.channel_put_char('H');
    EXPECT_EQ(console.written, "H");
    EXPECT_EQ(channels.channel_column(), 7);
    EXPECT_EQ(channels.channel_width(), 80);
}

TEST_F(ChannelsTest, SelectionsClearThePrintFormatFlags) {
    Channel* out = channels.create_channel(2, device_disk, mode_output, 255, 0, mode_output);
    // Selecting file 2 looks the record up, so it must be open for output by then.
    out->mode = mode_output;
    Channel* in = open_record(1);
    for (auto select : std::initializer_list<std::function<void()>>{
             [&] { channels.select_console(); }, [&] { channels.select_printer(); },
             [&] { channels.select_output_file(2); }, [&] { channels.select(in); }}) {
        // Both flags are raised again before each way of selecting, so that one which failed to
        // clear them would not be hidden by the one before.
        channels.print_format_flags[0] = channels.print_format_flags[1] = true;
        select();
        EXPECT_FALSE(channels.print_format_flags[0]);
        EXPECT_FALSE(channels.print_format_flags[1]);
    }
    channels.select_printer();
    EXPECT_EQ(channels.current_channel(), &channels.printer_channel());
    channels.select_output_file(2);
    EXPECT_EQ(channels.current_channel(), out);
    channels.select_console();
    EXPECT_TRUE(channels.console_selected());
}

TEST_F(ChannelsTest, SelectOutputFileRefusesMissingAndInputChannels) {
    open_record(1);
    // Moves the selection off the console first, so the last check can show that neither refused
    // selection changed the current channel.
    channels.select_printer();
    EXPECT_EQ(error_of([&] { channels.select_output_file(3); }), err_bad_file_number);
    EXPECT_EQ(error_of([&] { channels.select_output_file(1); }), err_bad_file_mode);
    EXPECT_EQ(channels.current_channel(), &channels.printer_channel());
}

} // namespace
} // namespace qp
