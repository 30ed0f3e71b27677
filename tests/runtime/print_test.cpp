#include "runtime/channels/print.h"

#include "platform/virtual/virtual_machine.h"
#include "runtime/channels/printer.h"
#include "runtime/error.h"
#include "runtime/string_variable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace qp {
namespace {

const std::string crlf = "\r\n";
const std::string indent(6, ' ');

// The print services on a started machine, with the printer selected; LPT1
// lends a window of `window` characters (none by default).
struct PrintMachine {
    explicit PrintMachine(uint16_t lpt1_port = 0x378, size_t window = 0) {
        vm.bios_data.printer_port[0] = lpt1_port;
        vm.printer.lend_window(window);
        printer.install();
        channels.device_start_steps();
        print.select_printer();
    }
    const std::string& paper() const { return vm.printer.paper[0]; }
    uint8_t column() { return channels.channel_column(); }

    VirtualMachine vm;
    Platform platform = vm.platform();
    Channels channels;
    Printer printer{platform, channels};
    PrintServices print{channels};
};

// A body line of `length` printing characters, each telling its position.
std::string body_line(size_t length) {
    std::string line;
    for (size_t i = 0; i < length; ++i)
        line += char('A' + i % 26);
    return line;
}

TEST(PrintBodyLineTest, EachLengthGivesItsExactBytes) {
    struct Row {
        size_t length;
        std::string (*expected)(const std::string& line);
    } rows[] = {
        {0, [](const std::string&) { return indent + crlf; }},
        {73, [](const std::string& l) { return indent + l + crlf; }},
        // fills the paper line: the automatic line end, then the line's own
        {74, [](const std::string& l) { return indent + l + crlf + crlf; }},
        // does not fit behind the indentation: a line of six blanks first
        {75, [](const std::string& l) { return indent + crlf + l + crlf; }},
        {79, [](const std::string& l) { return indent + crlf + l + crlf; }},
        {80, [](const std::string& l) { return indent + crlf + l + crlf + crlf; }},
        {160,
         [](const std::string& l) {
             return indent + crlf + l.substr(0, 80) + crlf + l.substr(80) + crlf + crlf;
         }},
        {255,
         [](const std::string& l) {
             return indent + crlf + l.substr(0, 80) + crlf + l.substr(80, 80) + crlf +
                    l.substr(160, 80) + crlf + l.substr(240) + crlf;
         }},
    };
    for (const Row& row : rows) {
        PrintMachine m;
        std::string line = body_line(row.length);
        m.print.print_tab(7);
        m.print.print_string_line(line);
        EXPECT_EQ(m.paper(), row.expected(line)) << "length " << row.length;
        EXPECT_EQ(m.column(), 0) << "length " << row.length;
    }
}

TEST(PrintBodyLineTest, ControlCharactersAreSentButNotCounted) {
    // 74 characters with a TAB and a form feed: only 72 count, so the line
    // does not reach column 80 and no empty line follows.
    std::string line(1, '\t');
    line += body_line(72);
    line += '\f';
    PrintMachine m;
    m.print.print_tab(7);
    m.print.print_string_line(line);
    EXPECT_EQ(m.paper(), indent + line + crlf);
}

TEST(PrintBodyLineTest, BytesFrom80hCountAsPrintingCharacters) {
    std::string line;
    for (int i = 0; i < 74; ++i)
        line += char(0x80 + i);
    PrintMachine m;
    m.print.print_tab(7);
    m.print.print_string_line(line);
    EXPECT_EQ(m.paper(), indent + line + crlf + crlf);
}

// What printing one line left behind on LPT1.
struct LineOutcome {
    std::string paper;
    uint8_t column = 0;
    uint8_t error = 0; // the error number raised, 0 for none
    bool operator==(const LineOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const LineOutcome& o) {
    return out << "paper \"" << o.paper << "\", column " << int(o.column) << ", error "
               << int(o.error);
}

// print_string_line of `text` from `column` on a printer of `width`, as the
// job's variable holding it as the line reader took it (known to hold only
// printing characters) or as a plain string; the printer lends a window of
// `window` characters and answers `status` for character `fail_at`.
LineOutcome print_line_at(const std::string& text, bool as_read, uint8_t width, uint8_t column,
                          size_t window, size_t fail_at, uint8_t status) {
    PrintMachine m(0x378, window);
    m.channels.printer_channel().width = width;
    m.printer.unit(0).column = column;
    m.vm.printer.answer_at(fail_at, status);
    LineOutcome outcome;
    try {
        if (as_read) {
            std::array<uint8_t, StringVariable::line_storage> buffer{};
            std::copy(text.begin(), text.end(), buffer.begin());
            StringVariable line;
            line.take_line(buffer, text.size(), true);
            m.print.print_string_line(line);
        } else {
            m.print.print_string_line(std::string_view(text));
        }
    } catch (const RunTimeError& e) {
        outcome.error = e.number();
    }
    m.vm.printer.take_window();
    outcome.paper = m.paper();
    outcome.column = m.column();
    return outcome;
}

TEST(PrintBodyLineTest, ALineKnownToBePrintingGoesAsAnyString) {
    // Around the line's fit from its column (its CR just inside the width,
    // the line filling it, one past it), the fixed move's length, and an
    // unlimited width near the wrap of its count.
    struct Row {
        uint8_t width, column;
    } rows[] = {{80, 0}, {80, 6},  {80, 40}, {80, 78}, {80, 79},   {80, 80},
                {20, 6}, {20, 25}, {1, 0},   {255, 6}, {255, 200}, {255, 254}};
    for (const Row& row : rows)
        for (int delta : {-3, -2, -1, 0, 1, 2, 200}) {
            int fit = int(row.width) - int(row.column) - 1; // the longest line whose CR fits
            for (int length : {fit + delta, 78 + delta + 2, 0}) {
                if (length < 0 || length > 255) continue;
                std::string text = body_line(size_t(length));
                SCOPED_TRACE("width " + std::to_string(row.width) + ", column " +
                             std::to_string(row.column) + ", length " + std::to_string(length));
                LineOutcome plain =
                    print_line_at(text, false, row.width, row.column, 0, SIZE_MAX, 0);
                size_t sent = plain.paper.size();
                // Without a window, with one too small for the line, and with
                // one that takes it; no failure, then a failure on every
                // fifth character sent and on the last three.
                for (size_t window : {0, 8, 400})
                    for (size_t at = 0; at <= sent + 1; ++at) {
                        if (at != sent + 1 && at % 5 != 0 && at + 3 < sent) continue;
                        size_t fail_at = at == sent + 1 ? SIZE_MAX : at;
                        for (uint8_t status : {uint8_t(0x28), uint8_t(0x01)})
                            ASSERT_EQ(print_line_at(text, true, row.width, row.column, window,
                                                    fail_at, status),
                                      print_line_at(text, false, row.width, row.column, window,
                                                    fail_at, status))
                                << "window " << window << ", status " << int(status)
                                << " at character " << at;
                    }
            }
        }
}

TEST(PrintHeaderTest, HeaderLinesOfTheFirstAndLastLetters) {
    struct Row {
        int number;
        const char* name;
        const char* expected;
    } rows[] = {
        {1, "LEMADUDI", " 1 File Name: LEMADUDI\r\n"},
        {106, "bo", " 106 File Name: bo\r\n"},
    };
    for (const Row& row : rows) {
        PrintMachine m;
        m.print.print_number(Single::from_int(row.number));
        m.print.print_string("File Name: ");
        m.print.print_string_line(row.name);
        EXPECT_EQ(m.paper(), row.expected);
    }
}

TEST(PrintHeaderTest, TheTrailingBlankOfANumberIsPartOfTheItem) {
    PrintMachine m;
    m.print.print_string(std::string(76, 'x'));
    m.print.print_number(Single::from_int(106)); // " 106 " does not fit into the 4 left
    EXPECT_EQ(m.paper(), std::string(76, 'x') + crlf + " 106 ");
}

TEST(PrintTabTest, MovesToThePositionOrOnToTheNextLine) {
    struct Row {
        uint8_t column; // the column before the tab
        int16_t n;
        std::string sent;
    } rows[] = {
        {0, 7, indent},
        {6, 7, ""},
        {10, 7, crlf + indent},
        {3, 0, crlf},
        {3, 1, crlf},
        {0, 0, ""},
        {0, -5, ""},
        {0, 80, std::string(79, ' ')},
        {0, 81, ""},                       // modulo the width: column 0
        {0, 87, indent},                   // column 86 modulo 80
        {0, -32768, std::string(47, ' ')}, // n - 1 in 16 bits is 32767; modulo 80: 47
    };
    for (const Row& row : rows) {
        PrintMachine m;
        m.print.print_string(std::string(row.column, 'x'));
        m.print.print_tab(row.n);
        EXPECT_EQ(m.paper().substr(row.column), row.sent)
            << "tab " << row.n << " at column " << int(row.column);
    }
}

TEST(PrintTabTest, UnlimitedWidthCountsModulo255) {
    PrintMachine m;
    FileSpec name;
    name.device = device_lpt1;
    m.channels.device_open(device_lpt1, OpenRequest{1, &name, mode_output, 0});
    Channel* record = m.channels.lookup_channel(1);
    m.channels.device_call(Op::set_width, record, 255);
    m.channels.select(record);
    m.print.print_tab(200);
    EXPECT_EQ(m.paper(), std::string(199, ' '));
    m.print.print_tab(257); // column 256 modulo 255 = 1: past it, so a line end first
    EXPECT_EQ(m.paper(), std::string(199, ' ') + crlf + " ");
    m.print.print_string(std::string(300, 'x')); // never moved to a new line nor broken
    EXPECT_EQ(m.paper().substr(202), std::string(300, 'x'));
}

TEST(PrintFitTest, AnItemLongerThanTheWidthIsSentWholeFromColumn0) {
    PrintMachine m;
    m.print.print_string(std::string(85, 'x'));
    EXPECT_EQ(m.paper(), std::string(80, 'x') + crlf + "xxxxx");
    m.print.print_string(std::string(75, 'y')); // 75 fits behind column 5
    EXPECT_EQ(m.column(), 0);
    m.print.print_string("z");
    EXPECT_EQ(m.paper(), std::string(80, 'x') + crlf + "xxxxx" + std::string(75, 'y') + crlf + "z");
}

TEST(PrintUnavailableTest, NoPortForLpt1StopsTheFirstPrinterOperation) {
    struct Row {
        const char* what;
        void (*step)(PrintServices&);
    } rows[] = {
        {"empty line", [](PrintServices& p) { p.print_string_line(""); }},
        {"string (its width question)", [](PrintServices& p) { p.print_string("A"); }},
        {"number", [](PrintServices& p) { p.print_number(Single::from_int(1)); }},
        {"tab", [](PrintServices& p) { p.print_tab(7); }},
    };
    for (const Row& row : rows) {
        PrintMachine m(0);
        uint8_t error = 0;
        try {
            row.step(m.print);
        } catch (const RunTimeError& e) {
            error = e.number();
        }
        EXPECT_EQ(error, err_device_unavailable) << row.what;
        EXPECT_EQ(m.vm.printer.sent[0], 0u) << row.what;
    }
}

// A console standing in for the screen: keeps what it is sent and counts the
// column the way the screen does, wrapping at its width.
struct FakeConsole : ConsoleDevice {
    void write_char(uint8_t c) override {
        text += char(c);
        if (c == 0x0D)
            col = 0;
        else if (++col == screen_width)
            col = 0;
    }
    uint8_t column() override { return col; }
    uint8_t width() override { return screen_width; }
    uint8_t read_char() override { return 0; }
    std::string text;
    uint8_t col = 0;
    uint8_t screen_width = 40;
};

TEST(PrintConsoleTest, TheServicesActOnTheConsoleWhenItIsSelected) {
    PrintMachine m;
    FakeConsole console;
    m.channels.set_console(&console);
    m.channels.select_console();
    m.print.print_string(std::string(38, 'x'));
    m.print.print_number(Single::from_int(5)); // " 5 " does not fit into the 2 left
    m.print.print_tab(7);
    m.print.print_string_line("A");
    EXPECT_EQ(console.text, std::string(38, 'x') + "\r 5    A\r");
    EXPECT_TRUE(m.paper().empty());
}

} // namespace
} // namespace qp
