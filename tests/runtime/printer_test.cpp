/*
 * Drives the printer device through the channel layer on a virtual machine whose printer keeps the
 * accepted characters as paper, then compares that paper, the column and the error numbers raised.
 * PrinterMachine installs and starts the device and selects the printer, so that put can send
 * bytes through the current channel; error_of captures the error of a single call instead.
 * Numbered files from open_printer must be selected before put reaches them, and they share the
 * column of the unit they are opened on. Status answers and widths have to be set before the bytes
 * they are meant to affect.
 */
#include "runtime/channels/printer.h"

#include "platform/virtual/virtual_machine.h"
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qp {
namespace {

// A machine with the printer devices installed and started; `ports` gives the
// BIOS data area's port words for LPT1-LPT3.
struct PrinterMachine {
    // The port words go in before the printer is installed and started, because availability and
    // port initialisation are settled from them. Selection comes last, giving put a current
    // channel to write to.
    explicit PrinterMachine(std::array<uint16_t, 3> ports = {0x378, 0, 0}) {
        for (int i = 0; i < 3; ++i)
            vm.bios_data.printer_port[i] = ports[i];
        printer.install();
        channels.device_start_steps();
        channels.select_printer();
    }

    // Sends each byte through the current channel; answers the number of the
    // error that stopped it, if any.
    std::optional<uint8_t> put(std::string_view bytes) {
        // Stops at the first byte that raises an error, leaving the earlier ones on the paper.
        // Only RunTimeError becomes a number; another exception would leave put and fail the test.
        try {
            for (char c : bytes)
                channels.channel_put_char(uint8_t(c));
        } catch (const RunTimeError& e) {
            return e.number();
        }
        return std::nullopt;
    }

    // Declaration order matters: members are constructed from top to bottom, and the platform is
    // taken from vm, while the printer is built from both platform and channels.
    VirtualMachine vm;
    Platform platform = vm.platform();
    Channels channels;
    Printer printer{platform, channels};
};

// Gives 0 when the step raises nothing, so a comparison with an expected error number also fails
// if the step unexpectedly succeeds.
uint8_t error_of(auto&& step) {
    try {
        step();
    } catch (const RunTimeError& e) {
        return e.number();
    }
    return 0;
}

TEST(PrinterStartTest, FillsInThePrinterChannelAndSettlesAvailability) {
    // A zero port word in the middle shows that each unit is judged by its own word: LPT2 is
    // missing, yet LPT3 stays available under its own number.
    PrinterMachine m({0x378, 0, 0x278});
    const Channel& channel = m.channels.printer_channel();
    EXPECT_EQ(channel.mode, mode_output);
    EXPECT_EQ(channel.device, device_lpt1);
    EXPECT_EQ(channel.width, 80);

    EXPECT_TRUE(m.printer.unit(0).available);
    EXPECT_FALSE(m.printer.unit(1).available);
    EXPECT_TRUE(m.printer.unit(2).available);
    EXPECT_EQ(m.vm.printer.inits[0], 1);
    EXPECT_EQ(m.vm.printer.inits[1], 0); // no port: not initialised
    EXPECT_EQ(m.vm.printer.inits[2], 1);

    EXPECT_TRUE(m.channels.available(device_lpt1));
    EXPECT_FALSE(m.channels.available(device_lpt2));
    EXPECT_TRUE(m.channels.available(device_lpt3));
    // The fixture installs only the printer, so starting the devices must not make the cassette or
    // serial devices available.
    for (int8_t device : {device_cas1, device_com1, device_com2})
        EXPECT_FALSE(m.channels.available(device)) << int(device);
    EXPECT_TRUE(m.vm.printer.paper[0].empty()); // nothing is printed at start-up
}

TEST(PrinterStartTest, AStatusFromThePortInitialisationIsIgnored) {
    // Calls the base version so that the initialisation is still counted in inits, then replaces
    // its answer with a status full of error bits.
    struct FailingInit : VirtualPrinter {
        uint8_t init_port(uint8_t printer) override {
            VirtualPrinter::init_port(printer);
            return 0x29; // out of paper, I/O error, time-out
        }
    };
    VirtualMachine vm;
    FailingInit bios;
    // Put together by hand so that the failing printer takes the place of vm.printer; the other
    // services still come from vm. The counts are therefore read from bios, not from vm.printer.
    Platform platform{vm.video, vm.keyboard, bios,     vm.bios_data,
                      vm.dos,   vm.speaker,  vm.clock, vm.interrupts};
    Channels channels;
    Printer printer{platform, channels};
    printer.install();
    channels.device_start_steps();
    EXPECT_TRUE(printer.unit(0).available);
    EXPECT_EQ(bios.inits[0], 1);
}

TEST(PrinterStartTest, WithoutAPortForLpt1EveryOperationIsUnavailable) {
    PrinterMachine m({0, 0, 0});
    // Op::eof is among these on purpose: on an available printer it is an illegal function call,
    // so this result shows that availability is checked before the operation itself.
    for (Op op : {Op::put_char, Op::column, Op::width, Op::eof})
        EXPECT_EQ(error_of([&] { m.channels.device_call(op, &m.channels.printer_channel(), 'A'); }),
                  err_device_unavailable);
    EXPECT_EQ(m.vm.printer.sent[0], 0u);
    EXPECT_EQ(m.vm.printer.inits[0], 0);
}

// Only the CR gets a companion: "\r" arrives as CR LF, while the LF sent on its own stays a single
// byte and leaves the column at 2.
TEST(PrinterPutTest, LineEndIsCrLfAndTheColumnCountsPrintingCharacters) {
    PrinterMachine m;
    EXPECT_EQ(m.put("AB"), std::nullopt);
    EXPECT_EQ(m.channels.channel_column(), 2);
    // TAB, LF, form feed and the other control characters go out as they are
    // and do not move the column; bytes 80h-FFh count as printing characters.
    EXPECT_EQ(m.put("\t\n\f\x1b"), std::nullopt);
    EXPECT_EQ(m.channels.channel_column(), 2);
    EXPECT_EQ(m.put("\x80\xff"), std::nullopt);
    EXPECT_EQ(m.channels.channel_column(), 4);
    EXPECT_EQ(m.put("\r"), std::nullopt);
    EXPECT_EQ(m.channels.channel_column(), 0);
    EXPECT_EQ(m.vm.printer.paper[0], "AB\t\n\f\x1b\x80\xff\r\n");
}

TEST(PrinterPutTest, TheLineEndsAutomaticallyAtTheWidth) {
    PrinterMachine m;
    // The 80th character completes the line and brings CR LF at once; the 81st then starts the
    // next line, leaving column 1.
    std::string line(81, 'x');
    EXPECT_EQ(m.put(line), std::nullopt);
    EXPECT_EQ(m.vm.printer.paper[0], std::string(80, 'x') + "\r\nx");
    EXPECT_EQ(m.channels.channel_column(), 1);
}

// Selecting the printer again must not reset the count, since the paper has not moved: after "ABC"
// it is still 3.
TEST(PrinterPutTest, TheColumnBelongsToThePrinterNotToTheSelection) {
    PrinterMachine m;
    m.put("ABC");
    m.channels.select_printer();
    EXPECT_EQ(m.channels.channel_column(), 3);
    EXPECT_EQ(m.printer.unit(0).column, 3);
}

TEST(PrinterStatusTest, EachStatusIsJudgedOnTheCharacterThatFailed) {
    // Bit 08h raises error 25, or 27 when 20h is set as well; without 08h, bit 01h raises 24. So
    // 09h gives 25 and 29h gives 27, but 21h gives 24. The bits 10h, 20h, 40h and 80h raise
    // nothing by themselves.
    struct Row {
        uint8_t status;
        uint8_t error; // 0: nothing raised
    } rows[] = {
        {0x90, 0},  {0x20, 0},  {0x10, 0},  {0x40, 0},  {0x80, 0},  {0x01, 24}, {0x21, 24},
        {0x08, 25}, {0x09, 25}, {0x18, 25}, {0x28, 27}, {0x29, 27}, {0xA8, 27},
    };
    for (const Row& row : rows) {
        PrinterMachine m;
        // Characters are counted from 0, and the answer must be set before put sends anything.
        m.vm.printer.answer_at(1, row.status); // the 'B'
        std::optional<uint8_t> error = m.put("ABC");
        SCOPED_TRACE(testing::Message() << "status " << std::hex << int(row.status));
        if (row.error == 0) {
            EXPECT_EQ(error, std::nullopt);
            EXPECT_EQ(m.vm.printer.paper[0], "ABC");
            EXPECT_EQ(m.printer.unit(0).column, 3);
        } else {
            EXPECT_EQ(error, row.error);
            EXPECT_EQ(m.vm.printer.paper[0], "A"); // accepted before the failure; nothing after
            // The count of sent characters includes the refused 'B', whereas the paper holds only
            // the accepted 'A'.
            EXPECT_EQ(m.vm.printer.sent[0], 2u);
            EXPECT_EQ(m.printer.unit(0).column, 1); // the failed character is not counted
        }
    }
}

// The column is reset only once both CR and LF are accepted. Here A, B and CR are characters 0 to
// 2 and the LF is character 3, so the CR is on the paper but the column stays 2, and 'C' is never
// sent.
TEST(PrinterStatusTest, ACrWhoseLfFailsHasNotResetTheColumn) {
    PrinterMachine m;
    m.vm.printer.answer_at(3, 0x01); // the LF after "AB\r"
    EXPECT_EQ(m.put("AB\rC"), err_device_timeout);
    EXPECT_EQ(m.vm.printer.paper[0], "AB\r");
    EXPECT_EQ(m.printer.unit(0).column, 2);
}

// The 80th 'x' is counted before the automatic line end is tried, so a failure there leaves the
// column equal to the width. Code reading the column must cope with 80 as well as 0 to 79.
TEST(PrinterStatusTest, AFailedAutomaticLineEndLeavesTheFullLineCounted) {
    PrinterMachine m;
    m.vm.printer.answer_from(80, 0x28); // the CR of the automatic line end
    EXPECT_EQ(m.put(std::string(80, 'x')), err_out_of_paper);
    EXPECT_EQ(m.vm.printer.paper[0], std::string(80, 'x'));
    EXPECT_EQ(m.printer.unit(0).column, 80);
}

// A printer opened as numbered file 2 in `mode`.
Channel* open_printer(PrinterMachine& m, uint8_t mode, int8_t device = device_lpt1) {
    // A refused open leaves through the exception from device_open, before the lookup; callers
    // expecting that wrap the call in error_of.
    FileSpec name;
    name.device = device;
    m.channels.device_open(device, OpenRequest{2, &name, mode, 0});
    return m.channels.lookup_channel(2);
}

TEST(PrinterFileTest, OpensInOutputAndRandomModeWithWidth80) {
    for (uint8_t mode : {mode_output, mode_random}) {
        PrinterMachine m;
        Channel* record = open_printer(m, mode);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->mode, mode);
        EXPECT_EQ(record->device, device_lpt1);
        EXPECT_EQ(record->width, 80);
        // Closing must also free the file number, so looking up 2 finds nothing afterwards.
        m.channels.device_call(Op::close, record);
        EXPECT_EQ(m.channels.lookup_channel(2), nullptr);
    }
    for (uint8_t mode : {mode_input, mode_append}) {
        PrinterMachine m;
        EXPECT_EQ(error_of([&] { open_printer(m, mode); }), err_bad_file_mode) << int(mode);
    }
}

// These errors come from an available, open printer, unlike the unavailable error that a printer
// without a port gives.
TEST(PrinterFileTest, OperationsAPrinterLacksAreIllegal) {
    PrinterMachine m;
    Channel* record = open_printer(m, mode_output);
    for (Op op : {Op::eof, Op::position, Op::length, Op::record_io, Op::push_back, Op::read_char})
        EXPECT_EQ(error_of([&] { m.channels.device_call(op, record); }), err_illegal_function_call)
            << int(op);
}

TEST(PrinterFileTest, AnUnavailablePrinterCannotBeOpened) {
    PrinterMachine m;
    EXPECT_EQ(error_of([&] { open_printer(m, mode_output, device_lpt2); }), err_device_unavailable);
    // A refused open must not leave a half-made record in the list of open files.
    EXPECT_EQ(m.channels.open_list(), nullptr);
}

TEST(PrinterFileTest, OnlyARandomPrinterOfUnlimitedWidthGetsNoLfAfterCr) {
    // Both conditions are needed to suppress the LF; each of the other two rows changes just one
    // of them and gets CR LF again.
    struct Row {
        uint8_t mode;
        uint8_t width;
        const char* paper;
    } rows[] = {
        {mode_random, 255, "A\r"},
        {mode_random, 80, "A\r\n"},
        {mode_output, 255, "A\r\n"},
    };
    for (const Row& row : rows) {
        PrinterMachine m;
        Channel* record = open_printer(m, row.mode);
        m.channels.device_call(Op::set_width, record, row.width);
        m.channels.select(record);
        EXPECT_EQ(m.put("A\r"), std::nullopt);
        EXPECT_EQ(m.vm.printer.paper[0], row.paper) << int(row.mode) << " " << int(row.width);
    }
}

// The count passes both ways: "ABC" through the printer channel shows as 3 through the file, and
// the 'D' sent through the file shows as 4 back on the printer channel.
TEST(PrinterFileTest, AFileOnLpt1SharesThePrintersColumn) {
    PrinterMachine m;
    m.put("ABC");
    Channel* record = open_printer(m, mode_output);
    m.channels.select(record);
    EXPECT_EQ(m.channels.channel_column(), 3);
    m.put("D");
    m.channels.select_printer();
    EXPECT_EQ(m.channels.channel_column(), 4);
}

TEST(PrinterFileTest, UnlimitedWidthNeverEndsALine) {
    PrinterMachine m;
    Channel* record = open_printer(m, mode_output);
    m.channels.device_call(Op::set_width, record, 255);
    m.channels.select(record);
    EXPECT_EQ(m.channels.channel_width(), 255);
    // 300 characters go past 255 itself, so the value is shown to mean no limit and not a line of
    // 255 characters.
    EXPECT_EQ(m.put(std::string(300, 'x')), std::nullopt);
    EXPECT_EQ(m.vm.printer.paper[0], std::string(300, 'x'));
}

TEST(PrinterFileTest, AWidthOfZeroIsRefused) {
    PrinterMachine m;
    Channel* record = open_printer(m, mode_output);
    // 256 does not fit the byte-sized width and its low byte is 0, so cutting it down would let a
    // zero width in.
    for (uint16_t width : {0, 256})
        EXPECT_EQ(error_of([&] { m.channels.device_call(Op::set_width, record, width); }),
                  err_illegal_function_call)
            << width;
    // A refused width leaves the former one in force.
    EXPECT_EQ(record->width, 80);
    // The smallest width accepted: each character fills its line, so both 'A' and 'B' are followed
    // by CR LF.
    m.channels.device_call(Op::set_width, record, 1);
    m.channels.select(record);
    m.put("AB");
    EXPECT_EQ(m.vm.printer.paper[0], "A\r\nB\r\n");
}

} // namespace
} // namespace qp
