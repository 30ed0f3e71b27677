// The paths that move whole runs of characters at once must be
// indistinguishable from the character-by-character paths beneath them: the
// same bytes on the paper, the same column, the same lines read, and a
// failure on the same character.
#include "job/print_job.h"
#include "platform/host/printer/printer_target.h"
#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/files.h"
#include "runtime/channels/printer.h"
#include "runtime/error.h"
#include "tests/support/case_names.h"
#include "tests/support/files.h"
#include "tests/support/virtual_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qp {
namespace {

// ---- the printer device ----

// What a run of characters left behind on one printer.
struct PrinterOutcome {
    std::string paper;
    size_t sent = 0;
    uint8_t column = 0;
    uint8_t error = 0; // the error number raised, 0 for none

    bool operator==(const PrinterOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const PrinterOutcome& o) {
    return out << "paper of " << o.paper.size() << " bytes, " << o.sent << " sent, column "
               << int(o.column) << ", error " << int(o.error);
}

struct PrinterCase {
    const char* name;
    std::string text;
    uint8_t width = 80;
    uint8_t start_column = 0;
    uint8_t mode = mode_output;
};

// Puts `text` on LPT1 after the printer has been scripted to answer `status`
// for character `fail_at` (none when fail_at is past the end), one by one or
// as one run; a printer that lends a window of `window` characters takes
// what it can there.
enum class Way {
    one_by_one,
    as_run,
    as_line,
    as_readable_line,
    as_printing_run,
    as_printing_line,
};

// LPT1 on a virtual machine: set the machine up, then start the devices as
// the run does, which also selects the printer.
struct VirtualLpt1 {
    VirtualMachine vm;
    Platform platform = vm.platform();
    Channels channels;
    Printer printer{platform, channels};

    void start() {
        printer.install();
        channels.device_start_steps();
        channels.select_printer();
    }
};

PrinterOutcome put_on_printer(const PrinterCase& c, Way way, size_t fail_at, uint8_t status,
                              bool from_then_on, size_t window = 0) {
    VirtualLpt1 lpt1;
    auto& [vm, platform, channels, printer] = lpt1;
    vm.printer.lend_window(window);
    lpt1.start();
    channels.printer_channel().width = c.width;
    channels.printer_channel().mode = c.mode;
    printer.unit(0).column = c.start_column;
    if (from_then_on)
        vm.printer.answer_from(fail_at, status);
    else
        vm.printer.answer_at(fail_at, status);
    PrinterOutcome outcome;
    try {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.text.data());
        std::string_view text(c.text);
        if (way == Way::as_line && text.ends_with('\r')) {
            channels.channel_put_line(bytes, text.size() - 1,
                                      text.size()); // the characters, then the CR
        } else if ((way == Way::as_readable_line || way == Way::as_printing_line) &&
                   text.ends_with('\r')) {
            // From storage that may be read past the line, as a string
            // variable's: what lies past it is control characters, which
            // must not count. A line of printing characters also as one
            // known to be, as the line reader finds most lines.
            std::array<uint8_t, StringVariable::line_storage> storage;
            storage.fill('\t');
            std::copy(bytes, bytes + text.size() - 1, storage.begin());
            if (way == Way::as_printing_line)
                channels.channel_put_printing_line(storage.data(), text.size() - 1, storage.size());
            else
                channels.channel_put_line(storage.data(), text.size() - 1, storage.size());
        } else if (way == Way::as_printing_run) {
            // As the tab's blanks go: from storage that may be read past the
            // run, control characters there.
            std::array<uint8_t, 256> storage;
            storage.fill('\t');
            std::copy(bytes, bytes + std::min(text.size(), storage.size()), storage.begin());
            if (text.size() <= storage.size())
                channels.channel_put_printing(storage.data(), text.size(), storage.size());
            else
                channels.channel_put_printing(bytes, text.size(), text.size());
        } else if (way != Way::one_by_one) {
            channels.channel_put_chars(bytes, text.size());
        } else {
            for (uint8_t b : text)
                channels.channel_put_char(b);
        }
    } catch (const RunTimeError& e) {
        outcome.error = e.number();
    }
    vm.printer.take_window();
    outcome.paper = vm.printer.paper[0];
    outcome.sent = vm.printer.sent[0];
    outcome.column = printer.unit(0).column;
    return outcome;
}

void PrintTo(const PrinterCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<PrinterCase> printer_cases() {
    std::string high;
    for (int c = 0x80; c <= 0xFF; ++c)
        high += char(c);
    return {
        {"a short line", "      Dear Sir,\r"},
        {"a run that ends no line", std::string(70, 'r')},
        {"an empty line", "\r"},
        {"an empty line at the width", "\r", 20, 20},
        {"a line that runs past the width from its column", "abcdef\r", 80, 75},
        {"a short line that fills the width from its column", "abcde\r", 80, 75},
        {"a line of 255", std::string(255, 'w') + "\r", 255},
        {"74 characters after the indentation", "      " + std::string(74, 'x') + "\r"},
        {"a line of 160", std::string(160, 'y') + "\r"},
        {"controls inside do not count", "ab\tcd\fef\ngh" + std::string(78, 'z') + "\r"},
        {"1Fh, the last control, does not count; a blank does",
         std::string(40, 'c') + "\x1f" + std::string(38, ' ') + "d\r"},
        {"bytes 80h-FFh count as printing", high + "\r"},
        {"a narrow channel", "one two three four five", 7},
        {"a column already past the width", "abc", 20, 30},
        {"an unlimited width wraps the count", std::string(300, 'u'), 255, 200},
        {"an unlimited width wraps within a short run", std::string(60, 'v'), 255, 230},
        {"an unlimited width, a line from late in the count", std::string(40, 'k') + "\r", 255,
         240},
        {"a width of one", "abc\rd", 1},
        {"a line that just fits, then its CR", std::string(79, 'f') + "\r"},
        {"a line that fills the width, then its CR", std::string(80, 'g') + "\r"},
        {"a CR inside a short line", "ab\rcd\r"},
        {"a CR last in a short line", "abc\r\r"},
        {"the longest line moved in one step", std::string(79, 'm') + "\r", 255},
        {"the shortest line that is not", std::string(80, 'n') + "\r", 255},
        {"a line of 95", std::string(95, 'o') + "\r", 255},
        {"a line of 96", std::string(96, 'p') + "\r", 255},
        {"random of unlimited width: the CR alone", "ab\rcd\r", 255, 250, mode_random},
        {"the tab's blanks", "      "},
        {"blanks that reach the width", "      ", 80, 74},
        {"blanks past the width", "      ", 80, 77},
        {"blanks after an unlimited count's wrap", "      ", 255, 252},
    };
}

// Each case is a test of its own, so that they go side by side.
class ARunOfCharacters : public ::testing::TestWithParam<PrinterCase> {};

TEST_P(ARunOfCharacters, ActsAsTheCharactersOneByOne) {
    const uint8_t statuses[] = {0x28, 0x08, 0x01, 0x20, 0x90};
    const PrinterCase& c = GetParam();
    SCOPED_TRACE(c.name);
    const bool all_printing =
        std::all_of(c.text.begin(), c.text.end(), [](char ch) { return uint8_t(ch) >= 0x20; });
    PrinterOutcome whole = put_on_printer(c, Way::as_run, SIZE_MAX, 0, false);
    EXPECT_EQ(whole, put_on_printer(c, Way::one_by_one, SIZE_MAX, 0, false));
    // A failure on every character the run sends, line ends included.
    for (size_t at = 0; at <= whole.sent; ++at)
        for (uint8_t status : statuses)
            for (bool from_then_on : {false, true}) {
                SCOPED_TRACE("status " + std::to_string(status) + " at character " +
                             std::to_string(at));
                PrinterOutcome one_by_one =
                    put_on_printer(c, Way::one_by_one, at, status, from_then_on);
                // Without a window, then with one too small for the run,
                // one that ends inside it, and one that takes it whole.
                // A run of printing characters also as one known to be,
                // and a line of them as one known to be.
                for (Way way : {Way::as_run, Way::as_line, Way::as_readable_line,
                                Way::as_printing_run, Way::as_printing_line}) {
                    if (way == Way::as_printing_run && !all_printing) continue;
                    if (way == Way::as_printing_line &&
                        !(c.text.ends_with('\r') &&
                          std::all_of(c.text.begin(), c.text.end() - 1,
                                      [](char ch) { return uint8_t(ch) >= 0x20; })))
                        continue;
                    for (size_t window : {0, 1, 6, 7, 100, 400})
                        ASSERT_EQ(put_on_printer(c, way, at, status, from_then_on, window),
                                  one_by_one)
                            << (way == Way::as_line            ? "as a line"
                                : way == Way::as_readable_line ? "as a readable line"
                                : way == Way::as_printing_run  ? "as a printing run"
                                : way == Way::as_printing_line ? "as a printing line"
                                                               : "as a run")
                            << ", window of " << window;
                }
            }
}

INSTANTIATE_TEST_SUITE_P(PrinterRunTest, ARunOfCharacters, ::testing::ValuesIn(printer_cases()),
                         [](const auto& info) { return test::case_name(info.param.name); });

TEST(PrinterRunTest, RunsGoIntoTheWindowAndOnlyThereWhileItIsOpen) {
    VirtualLpt1 lpt1;
    auto& [vm, platform, channels, printer] = lpt1;
    vm.printer.lend_window(64);
    lpt1.start();
    auto put = [&](std::string_view text) {
        channels.channel_put_chars(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    };
    put("      ");
    put("Dear Sir,\r");
    // Nothing has been handed over by a call: the window holds it.
    EXPECT_EQ(vm.printer.paper[0], "");
    EXPECT_EQ(printer.unit(0).column, 0);
    vm.printer.take_window();
    EXPECT_EQ(vm.printer.paper[0], "      Dear Sir,\r\n");
    // A window the printer (or a watch over it) closes sends the run through
    // the printer's calls; open again, it takes the next run.
    PrinterBios::Window& room = *vm.printer.window(0);
    room.closed = 1;
    put("ok\r");
    EXPECT_EQ(vm.printer.paper[0], "      Dear Sir,\r\nok\r\n");
    put("no\r");
    EXPECT_EQ(vm.printer.paper[0], "      Dear Sir,\r\nok\r\nno\r\n");
    room.closed = 0;
    put("in\r");
    EXPECT_EQ(vm.printer.paper[0], "      Dear Sir,\r\nok\r\nno\r\n");
    vm.printer.take_window();
    EXPECT_EQ(vm.printer.paper[0], "      Dear Sir,\r\nok\r\nno\r\nin\r\n");
}

TEST(PrinterRunTest, AnUnavailablePrinterRefusesARunButNotAnEmptyOne) {
    VirtualLpt1 lpt1;
    auto& [vm, platform, channels, printer] = lpt1;
    vm.bios_data.printer_port[0] = 0;
    lpt1.start();
    const uint8_t text[] = {'a', 'b'};
    EXPECT_NO_THROW(channels.channel_put_chars(text, 0));
    try {
        channels.channel_put_chars(text, 2);
        ADD_FAILURE() << "no error";
    } catch (const RunTimeError& e) {
        EXPECT_EQ(e.number(), err_device_unavailable);
    }
    EXPECT_EQ(vm.printer.sent[0], 0u);
}

// ---- the host printer's block ----

struct HostBlockTest : ::testing::Test {
    test::ScratchDir scratch;
    std::filesystem::path root = scratch.path;
};

constexpr uint8_t failing = 0x09; // the status bits the run-time raises an error on

TEST_F(HostBlockTest, BlocksReachAFileAsTheirCharactersWould) {
    std::string text;
    for (int line = 0; text.size() < 3 * HostPrinter::file_buffer_size; ++line)
        text += "      line " + std::to_string(line) + " of the letter\r\n";
    std::string by_block = (root / "block.prn").string(), by_char = (root / "char.prn").string();
    {
        HostPrinter block({PrinterTarget::Kind::path, by_block});
        HostPrinter one({PrinterTarget::Kind::path, by_char});
        // Blocks of every size up to 1000 bytes, line feeds inside them too.
        size_t at = 0;
        for (size_t size = 1; at < text.size(); size = size % 1000 + 7) {
            size_t n = std::min(size, text.size() - at);
            uint8_t status = 0;
            ASSERT_EQ(block.print_block(0, reinterpret_cast<const uint8_t*>(text.data() + at), n,
                                        failing, status),
                      n);
            EXPECT_EQ(status, printer_status::ready);
            at += n;
        }
        for (char c : text)
            ASSERT_EQ(one.print_char(0, uint8_t(c)), printer_status::ready);
        block.finish();
        one.finish();
    }
    EXPECT_TRUE(test::file_text(by_block) == text);
    EXPECT_TRUE(test::file_text(by_char) == text);
}

TEST_F(HostBlockTest, ABlockStopsOnTheCharacterThatFails) {
    // /dev/full refuses the first line at its line feed, the end of the line.
    HostPrinter printer({PrinterTarget::Kind::path, "/dev/full"});
    const std::string text = "a line\r\nanother\r\n";
    uint8_t status = 0;
    EXPECT_EQ(printer.print_block(0, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                  failing, status),
              7u);
    EXPECT_EQ(status, printer_status::no_paper);
    EXPECT_EQ(printer.print_block(0, reinterpret_cast<const uint8_t*>("xy"), 2, failing, status),
              0u)
        << "nothing is taken after a failure";
    EXPECT_EQ(status, printer_status::no_paper);
    printer.finish();
}

TEST_F(HostBlockTest, ACallerThatStopsOnOtherBitsIsServedOneByOne) {
    // Stopping on the ready status's own bits stops on the first character,
    // which has been printed; the two after it are never sent.
    HostPrinter printer({PrinterTarget::Kind::path, (root / "p.prn").string()});
    uint8_t status = 0;
    EXPECT_EQ(printer.print_block(0, reinterpret_cast<const uint8_t*>("abc"), 3, 0x80, status), 0u);
    EXPECT_EQ(status, printer_status::ready);
    EXPECT_EQ(printer.print_block(0, reinterpret_cast<const uint8_t*>("def"), 3, 0, status), 3u);
    printer.finish();
    EXPECT_EQ(test::file_text(root / "p.prn"), "adef");
}

// ---- the line reader ----

// Reads every line of `content` with the disk file's own reader, or through
// the channel dispatch one character at a time when `through_dispatch`.
std::vector<std::string> read_all(const std::string& content, bool through_dispatch) {
    test::VirtualFiles disk;
    auto [vm, channels, files] = disk.parts();
    // A copy of the disk-file operations: the same routines, but the line
    // reader no longer knows them for its own.
    DeviceOps copy = *channels.dispatch_entry(device_disk);
    if (through_dispatch) channels.install_device(device_disk, &copy);
    vm.dos.add_file("LETTER", content);
    files.open_input(1, "LETTER", "I", 0);
    std::vector<std::string> lines;
    StringVariable line;
    while (!files.at_end_of_file(1)) {
        files.select_input_file(1);
        files.read_line(line);
        lines.push_back(std::string(line.view()));
        // A line said to hold only printing characters does: the printer
        // takes such a line without looking at it.
        if (line.printing()) {
            EXPECT_TRUE(std::all_of(lines.back().begin(), lines.back().end(),
                                    [](char c) { return uint8_t(c) >= 0x20; }))
                << "line " << lines.size();
        }
    }
    files.close_all();
    return lines;
}

TEST(LineReaderRunTest, TakingRunsReadsTheSameLinesAsReadingByCharacter) {
    // Texts of every mix: CR, LF, NUL, 1Ah, TAB and 1Fh (the last control
    // character) among ordinary characters, blanks and 80h-FFh included,
    // lines of every length up to beyond 255, records crossed.
    constexpr size_t special_count = 6; // the alphabet's first six, drawn apart
    const std::string alphabet =
        std::string("\r\n\0\x1a\t\x1f", special_count) + "\xff\x80 abcdefgh";
    std::mt19937 random(1987);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string content;
        size_t size = random() % 2000;
        // Mostly ordinary characters, with long stretches now and then.
        int special_weight = int(random() % 40) + 1;
        while (content.size() < size) {
            if (int(random() % 100) < special_weight)
                content += alphabet[random() % special_count];
            else
                content += alphabet[special_count + random() % (alphabet.size() - special_count)];
            if (random() % 200 == 0) content += std::string(random() % 400, 'w');
        }
        if (round % 3 == 0)
            content.erase(std::remove(content.begin(), content.end(), '\x1a'),
                          content.end()); // to the physical end
        ASSERT_EQ(read_all(content, false), read_all(content, true));
    }
}

TEST(LineReaderRunTest, EachSpecialAtEveryPlaceOfARecordEndsItsRunThere) {
    // CR, LF, NUL, 1Ah, a CR LF, TAB and 1Fh at every place of the first record
    // and just past it: every lane of every block of sixteen, both halves of
    // the record, its last byte and the next record's first; then lines that
    // cross into the next record from every place of the first.
    const std::string specials[] = {"\r", "\n", std::string(1, '\0'), "\x1a", "\r\n", "\t", "\x1f"};
    for (const std::string& special : specials)
        for (size_t at = 0; at <= 130; ++at) {
            SCOPED_TRACE("special " + std::to_string(uint8_t(special[0])) + " at " +
                         std::to_string(at));
            std::string content = std::string(at, 'a') + special + std::string(150, 'b') + "\r\n";
            ASSERT_EQ(read_all(content, false), read_all(content, true));
        }
    for (size_t start = 0; start < 128; ++start)
        for (size_t length :
             {1, 15, 16, 17, 63, 64, 65, 95, 96, 97, 127, 128, 200, 254, 255, 256, 300}) {
            SCOPED_TRACE("a line of " + std::to_string(length) + " from " + std::to_string(start));
            std::string content = std::string(start, 'h');
            if (start) content += "\r\n";
            content += std::string(length, 'l') + "\r\nend\r\n\x1a";
            ASSERT_EQ(read_all(content, false), read_all(content, true));
        }
}

// ---- a whole run ----

// The recording printer, counting the blocks it is handed; each character
// still gets its own scripted answer.
struct BlockPrinter : VirtualPrinter {
    size_t print_block(uint8_t printer, const uint8_t* data, size_t n, uint8_t stop,
                       uint8_t& status) override {
        ++blocks;
        longest = std::max(longest, n);
        return VirtualPrinter::print_block(printer, data, n, stop, status);
    }
    size_t blocks = 0;
    size_t longest = 0;
};

struct BlockRun {
    VirtualMachine vm;
    BlockPrinter printer;
    Platform platform{vm.video, vm.keyboard, printer,  vm.bios_data,
                      vm.dos,   vm.speaker,  vm.clock, vm.interrupts};
    uint8_t go() {
        vm.keyboard.type("106\r");
        PrintJob job(platform);
        return job.run();
    }
};

TEST(WholeRunTest, APrinterFailureAnywhereLeavesExactlyThePaperBeforeIt) {
    // The last letter only, with lines around the width and control characters.
    const std::string letter = "Dear Sir,\r\n" + std::string(73, 'a') + "\r\n" +
                               std::string(74, 'b') + "\r\n" + std::string(75, 'c') + "\r\n" +
                               "tab\there\r\n\r\n" + std::string(160, 'd') + "\r\n\xe9t\xe9\x1a";
    BlockRun clean;
    clean.vm.dos.add_file("bo", letter);
    ASSERT_EQ(clean.go(), 0);
    const std::string paper = clean.printer.paper[0];
    EXPECT_GT(clean.printer.longest, 70u) << "the body lines went as blocks";

    for (size_t at = 0; at < paper.size(); ++at) {
        SCOPED_TRACE("failing at character " + std::to_string(at));
        BlockRun run;
        run.vm.dos.add_file("bo", letter);
        run.printer.answer_at(at, 0x08);
        ASSERT_EQ(run.go(), 3);
        ASSERT_EQ(run.printer.paper[0], paper.substr(0, at));
        ASSERT_NE(run.vm.video.screen_text().find("Device Fault at address"), std::string::npos);
    }
}

} // namespace
} // namespace qp
