#include "platform/host/signals.h"
#include "platform/host/terminal.h"
#include "platform/host/terminal_screen.h"
#include "tests/job_control_shell.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace qp {
namespace {

// Counts the breaks the console delivers through the break vector.
struct BreakCounter {
    Interrupts interrupts;
    int breaks = 0;
    BreakCounter() {
        interrupts.break_vector = [](void* context) {
            ++static_cast<BreakCounter*>(context)->breaks;
        };
        interrupts.break_context = this;
    }
};

// A pipe holding `bytes`, closed for writing: piped keystrokes.
int piped_input(const std::string& bytes) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    close(fds[1]);
    return fds[0];
}

std::string read_everything(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    return text;
}

void write_text(HostConsole& console, int row, int column, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        console.set_cursor_position(0, uint8_t(row), uint8_t(column + i));
        console.write_char(uint8_t(text[i]), 0, 0x07, 1);
    }
}

// ---- the cell grid ----

TEST(TerminalScreen, TextShowsGlyphsAndTrimsBlanks) {
    VirtualVideo screen(3);
    const uint8_t codes[] = {0x01, 0x00, 0xB3, 0x08, 0x7F, 0xE1, 0xFF, 0x20, 0x00};
    for (int c = 0; c < 9; ++c) {
        screen.set_cursor_position(0, 2, uint8_t(c));
        screen.write_char(codes[c], 0, 0x07, 1);
    }
    // 00h shows as a blank; FFh is the no-break space; trailing blanks and 00h go.
    EXPECT_EQ(screen_text_utf8(screen), "\n\n☺ │◘⌂ß\u00a0\n");
    EXPECT_EQ(last_used_row(screen), 2);
    screen.set_mode(3);
    EXPECT_EQ(screen_text_utf8(screen), "");
    EXPECT_EQ(last_used_row(screen), -1);
}

// ---- without a terminal ----

TEST(HostConsolePiped, BytesAreKeysAndTheirEndIsABreak) {
    BreakCounter counter;
    int input = piped_input("12\r\n\x1b[D\x7f\x1b");
    HostConsole console(counter.interrupts, 3, {input, -1, -1});
    EXPECT_FALSE(console.on_terminal());
    std::vector<std::pair<int, int>> keys;
    while (console.key_waiting()) {
        KeyStroke key = console.read_keystroke();
        keys.emplace_back(key.code, key.scan);
    }
    EXPECT_EQ(keys,
              (std::vector<std::pair<int, int>>{
                  {'1', 0x02}, {'2', 0x03}, {0x0D, 0x1C}, {0, 0x4B}, {0x08, 0x0E}, {0x1B, 0x01}}));
    EXPECT_EQ(counter.breaks, 0);
    // A wait with a deadline ends at the deadline, not in a break.
    uint64_t until = console.now() + 2;
    console.idle(until);
    EXPECT_GE(console.now(), until);
    EXPECT_EQ(counter.breaks, 0);
    console.idle(0);
    EXPECT_EQ(counter.breaks, 1);
    KeyStroke after = console.read_keystroke();
    EXPECT_EQ(counter.breaks, 2);
    EXPECT_EQ(after.code, 0);
    EXPECT_EQ(after.scan, 0);
    close(input);
}

TEST(HostConsolePiped, ScreenTextGoesToStandardErrorAtTheEnd) {
    BreakCounter counter;
    int input = piped_input("");
    int error[2];
    ASSERT_EQ(pipe(error), 0);
    {
        HostConsole console(counter.interrupts, 1, {input, -1, error[1]});
        console.set_mode(console.get_mode());
        console.on(1193); // no terminal: the speaker is silent
        EXPECT_EQ(console.get_mode(), 1);
        write_text(console, 0, 0, "What letter?");
        write_text(console, 1, 0, "? 12   ");
        console.set_cursor_position(0, 2, 38);
        console.write_char(0x01, 0, 0x07, 3); // runs on into the next row of 40
        console.set_cursor_position(0, 24, 0);
        console.write_char(0x00, 0, 0x07, 40);
        console.finish();
        console.finish(); // once only
    }
    close(error[1]);
    EXPECT_EQ(read_everything(error[0]), "What letter?\n? 12\n" + std::string(38, ' ') + "☺☺\n☺\n");
    close(error[0]);
    close(input);
}

TEST(HostConsolePiped, SignalsBecomeBreaksAndTerminationRequests) {
    BreakCounter counter;
    int input = piped_input("5");
    struct sigaction before {};
    sigaction(SIGTERM, nullptr, &before);
    {
        HostConsole console(counter.interrupts, 3, {input, -1, -1});
        raise(SIGINT);
        EXPECT_EQ(counter.breaks, 0); // not inside the handler
        EXPECT_TRUE(console.key_waiting());
        EXPECT_EQ(counter.breaks, 1);

        raise(SIGTERM);
        EXPECT_TRUE(pending_termination());
        try {
            console.read_keystroke();
            ADD_FAILURE() << "no termination request";
        } catch (const TerminationRequest& request) {
            EXPECT_EQ(request.signal, SIGTERM);
        }
        console.finish();
    }
    struct sigaction after {};
    sigaction(SIGTERM, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler); // the handlers are gone with the console
    close(input);
}

// ---- on a terminal ----

// Just enough of a terminal to show what the console drew: cursor moves,
// clears, erasing, text in UTF-8, the cursor's visibility and shape.
struct TerminalModel {
    static constexpr int rows = 25, columns = 80;
    std::array<std::array<std::string, columns>, rows> cells;
    int row = 0, column = 0;
    bool wrap_pending = false;
    bool cursor_visible = true;
    int cursor_shape = 0; // DECSCUSR value
    int bells = 0;
    int height = rows; // the terminal's rows: a line feed on the last one scrolls

    TerminalModel() { clear(); }
    void clear() {
        for (auto& r : cells)
            r.fill(" ");
    }
    void line_feed() {
        if (row + 1 < height) {
            ++row;
            return;
        }
        for (int r = 0; r + 1 < height; ++r)
            cells[r] = cells[r + 1];
        cells[height - 1].fill(" ");
    }
    void put(const std::string& glyph) {
        if (wrap_pending) {
            column = 0;
            line_feed();
            wrap_pending = false;
        }
        cells[row][column] = glyph;
        if (column + 1 < columns)
            ++column;
        else
            wrap_pending = true;
    }
    void feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size();) {
            unsigned char b = bytes[i];
            if (b == 0x1B && i + 1 < bytes.size() && bytes[i + 1] == '[') {
                size_t j = i + 2;
                std::string params;
                while (j < bytes.size() &&
                       ((bytes[j] >= 0x30 && bytes[j] <= 0x3F) || bytes[j] == ' '))
                    params += bytes[j++];
                char final = bytes[j];
                i = j + 1;
                std::vector<int> p{0};
                for (char c : params)
                    if (c == ';')
                        p.push_back(0);
                    else if (c >= '0' && c <= '9')
                        p.back() = p.back() * 10 + (c - '0');
                wrap_pending = false;
                if (final == 'H') {
                    row = std::max(p[0], 1) - 1;
                    column = p.size() > 1 ? std::max(p[1], 1) - 1 : 0;
                } else if (final == 'J' && p[0] == 2) {
                    clear();
                } else if (final == 'K') {
                    for (int c = column; c < columns; ++c)
                        cells[row][c] = " ";
                } else if (final == 'h' && params == "?25") {
                    cursor_visible = true;
                } else if (final == 'l' && params == "?25") {
                    cursor_visible = false;
                } else if (final == 'q') {
                    cursor_shape = p[0];
                }
                continue;
            }
            if (b == '\r') {
                column = 0;
                wrap_pending = false;
            } else if (b == '\n') {
                line_feed();
            } else if (b == '\a') {
                ++bells;
            } else {
                size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
                put(bytes.substr(i, length));
                i += length;
                continue;
            }
            ++i;
        }
    }
    std::string row_text(int r) const {
        std::string text;
        for (const auto& cell : cells[r])
            text += cell;
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        return text;
    }
};

// A pseudo-terminal of 80x25 with the console's keyboard and screen on it.
class PtyTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TERM", "xterm", 1);
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
        fcntl(master, F_SETFL, O_NONBLOCK);
        ASSERT_EQ(tcgetattr(slave, &original), 0);
    }
    void TearDown() override {
        close(master);
        close(slave);
    }
    // What the console wrote since the last call, also fed to the model.
    std::string drain() {
        std::string out;
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            out.append(buffer, size_t(n));
        model.feed(out);
        return out;
    }
    void type(const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void expect_settings_restored() {
        termios now{};
        ASSERT_EQ(tcgetattr(master, &now), 0);
        EXPECT_EQ(now.c_iflag, original.c_iflag);
        EXPECT_EQ(now.c_oflag, original.c_oflag);
        EXPECT_EQ(now.c_lflag, original.c_lflag);
        EXPECT_EQ(now.c_cflag, original.c_cflag);
        EXPECT_EQ(0, memcmp(now.c_cc, original.c_cc, sizeof now.c_cc));
    }
    HostConsoleOptions options() const { return {slave, -1, -1}; }

    int master = -1, slave = -1;
    termios original{};
    TerminalModel model;
    BreakCounter counter;
};

TEST_F(PtyTest, RawModeWhileRunningAndEverythingBackAtTheEnd) {
    HostConsole console(counter.interrupts, 3, options());
    ASSERT_TRUE(console.on_terminal());
    termios raw{};
    ASSERT_EQ(tcgetattr(master, &raw), 0);
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_NE(raw.c_lflag & ISIG, 0u); // for Ctrl-Z
    EXPECT_EQ(raw.c_cc[VINTR], _POSIX_VDISABLE);
    EXPECT_EQ(raw.c_iflag & ICRNL, 0u);
    console.set_mode(3);
    write_text(console, 0, 0, "Done");
    console.set_cursor_position(0, 2, 0);
    type("abc"); // typed while the letters print: not for the shell
    pollfd typed{slave, POLLIN, 0};
    ASSERT_EQ(poll(&typed, 1, 5000), 1); // the terminal has taken them
    console.finish();
    drain();
    expect_settings_restored();
    EXPECT_EQ(model.row_text(0), "Done");
    EXPECT_TRUE(model.cursor_visible);
    EXPECT_EQ(model.cursor_shape, 0); // the terminal's own shape
    EXPECT_EQ(model.row, 2);          // the shell's prompt comes back on the cursor's row
    EXPECT_EQ(model.column, 0);
    pollfd ready{slave, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 0), 0) << "typed-ahead keys were left for the shell";
}

TEST_F(PtyTest, DrawsGlyphsAndSendsOnlyChanges) {
    HostConsole console(counter.interrupts, 3, options());
    console.set_mode(3);
    write_text(console, 0, 0, "Hello");
    const std::string codes = {'\x01', '\x00', '\xb3', '\x08', '\x1b', '\x0d', '\xdb'};
    write_text(console, 1, 2, codes);
    console.set_cursor_position(0, 0, 76);
    console.write_char('W', 0, 0x07, 6); // wraps onto the next row
    console.idle(console.now() + 1);     // a key wait: the screen is brought up to date
    drain();
    EXPECT_EQ(model.row_text(0), "Hello" + std::string(71, ' ') + "WWWW");
    EXPECT_EQ(model.row_text(1), "WW☺ │◘←♪█");

    // One cell changed: one cursor move and one glyph, not the whole screen.
    write_text(console, 3, 10, "x");
    console.idle(console.now() + 1);
    std::string changes = drain();
    EXPECT_LT(changes.size(), 20u) << changes;
    EXPECT_EQ(model.row_text(3), std::string(10, ' ') + "x");

    // A scroll moves the rows on the terminal too.
    console.scroll_up(1, 0, 0, 23, 79, 0x07);
    console.idle(console.now() + 1);
    drain();
    EXPECT_EQ(model.row_text(0), "WW☺ │◘←♪█");
    EXPECT_EQ(model.row_text(2), std::string(10, ' ') + "x");
    console.finish();
    drain();
}

TEST_F(PtyTest, CursorFollowsTheBiosCursorShapeAndVisibility) {
    HostConsole console(counter.interrupts, 3, options());
    console.set_mode(3);
    struct Shape {
        uint8_t start, end;
        bool visible;
        int decscusr;
    };
    const Shape shapes[] = {
        {0x26, 7, false, 3}, // hidden
        {6, 7, true, 3},     // normal: underline
        {4, 7, true, 1},     // insert: the taller shape, a block
        {11, 12, true, 3},   // mode 7's normal shape
        {4, 12, true, 1},    // mode 7's insert shape
    };
    for (const Shape& shape : shapes) {
        console.set_cursor_type(shape.start, shape.end);
        console.set_cursor_position(0, 5, 7);
        console.idle(console.now() + 1);
        drain();
        EXPECT_EQ(model.cursor_visible, shape.visible) << int(shape.start);
        if (shape.visible) {
            EXPECT_EQ(model.cursor_shape, shape.decscusr) << int(shape.start);
            EXPECT_EQ(model.row, 5);
            EXPECT_EQ(model.column, 7);
        }
    }
    console.finish();
    drain();
    EXPECT_TRUE(model.cursor_visible);
    EXPECT_EQ(model.cursor_shape, 0);
}

TEST_F(PtyTest, KeysFromTheTerminal) {
    HostConsole console(counter.interrupts, 3, options());
    type("1\r\x1b[1;5C\x1bOP\x7f");
    std::vector<std::pair<int, int>> keys;
    for (int i = 0; i < 5; ++i) {
        KeyStroke key = console.read_keystroke();
        keys.emplace_back(key.code, key.scan);
    }
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{
                        {'1', 0x02}, {0x0D, 0x1C}, {0, 0x74}, {0, 0x3B}, {0x08, 0x0E}}));
    // A lone Esc stands alone once no more bytes follow it.
    type("\x1b");
    KeyStroke esc = console.read_keystroke();
    EXPECT_EQ(esc.code, 0x1B);
    EXPECT_EQ(esc.scan, 0x01);
    EXPECT_FALSE(console.key_waiting());
    console.finish();
}

TEST_F(PtyTest, TerminationSignalsEndTheWaitAndTheSettingsComeBack) {
    for (int signal : {SIGTERM, SIGHUP}) {
        {
            HostConsole console(counter.interrupts, 3, options());
            raise(signal);
            try {
                console.read_keystroke();
                ADD_FAILURE() << "no termination request for " << signal;
            } catch (const TerminationRequest& request) {
                EXPECT_EQ(request.signal, signal);
            }
            console.finish();
        }
        drain();
        expect_settings_restored();
    }
}

TEST_F(PtyTest, SigintIsTheCtrlBreakAndTheBellRings) {
    HostConsole console(counter.interrupts, 3, options());
    raise(SIGINT);
    EXPECT_EQ(counter.breaks, 0); // delivered by the keyboard services, not the handler
    KeyStroke key = console.read_keystroke();
    EXPECT_EQ(counter.breaks, 1);
    EXPECT_EQ(key.code, 0); // as on the PC: a break leaves the keystroke 0000h
    EXPECT_EQ(key.scan, 0);
    console.on(1193); // 1000 Hz
    console.off();
    console.on(2386); // 500 Hz
    console.off();
    console.finish();
    drain();
    EXPECT_EQ(model.bells, 2); // one ring per tone
}

TEST_F(PtyTest, SmallTerminalShowsTheColumnsThatFitAndTheCursorsRows) {
    HostConsole console(counter.interrupts, 3, options());
    console.set_mode(3);
    for (int row = 0; row < 24; ++row)
        write_text(console, row, 0, "row " + std::to_string(row + 1) + std::string(60, '-') + "|");
    console.set_cursor_position(0, 23, 2);
    console.idle(console.now() + 1);
    drain();
    EXPECT_EQ(model.row_text(23), "row 24" + std::string(60, '-') + "|");

    winsize small{};
    small.ws_row = 20;
    small.ws_col = 50;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &small), 0);
    model.height = 20;
    raise(SIGWINCH); // the slave is not this process's terminal: the signal comes by hand
    console.idle(console.now() + 1);
    drain();
    // Rows 5-24 are in view, so the cursor's row is the terminal's last; 50 columns of each.
    EXPECT_EQ(model.row_text(0), "row 5" + std::string(45, '-'));
    EXPECT_EQ(model.row_text(19), "row 24" + std::string(44, '-'));
    EXPECT_EQ(model.row_text(20), "");
    EXPECT_EQ(model.row, 19);
    EXPECT_EQ(model.column, 2);
    console.finish();
    drain();
    // Handed back below the last row in use, which is the terminal's last: it scrolls.
    EXPECT_EQ(model.row, 19);
    EXPECT_EQ(model.row_text(18), "row 24" + std::string(44, '-'));
    EXPECT_EQ(model.row_text(19), "");
}

TEST_F(PtyTest, FortyColumnModeShowsFortyColumns) {
    HostConsole console(counter.interrupts, 1, options());
    console.set_mode(console.get_mode());
    console.set_cursor_position(0, 0, 38);
    console.write_char('#', 0, 0x07, 4);
    console.idle(console.now() + 1);
    drain();
    EXPECT_EQ(model.row_text(0), std::string(38, ' ') + "##");
    EXPECT_EQ(model.row_text(1), "##");
    console.finish();
}

TEST_F(PtyTest, FatalSignalPutsTheTerminalBack) {
    auto die_in_raw_mode = [this] {
        rlimit no_core{};
        setrlimit(RLIMIT_CORE, &no_core);
        HostConsole console(counter.interrupts, 3, options());
        console.set_cursor_type(0x26, 7);
        console.idle(console.now() + 1);
        abort();
    };
    EXPECT_EXIT(die_in_raw_mode(), testing::KilledBySignal(SIGABRT), "");
    drain();
    expect_settings_restored();
    EXPECT_TRUE(model.cursor_visible);
}

TEST_F(PtyTest, LinuxConsoleKeysComeFromTerminfo) {
    setenv("TERM", "linux", 1); // its F1-F5 are ESC [ [ A - ESC [ [ E
    HostConsole console(counter.interrupts, 3, options());
    type("\x1b[[A\x1b[[E\x1b[D");
    std::vector<std::pair<int, int>> keys;
    for (int i = 0; i < 3; ++i) {
        KeyStroke key = console.read_keystroke();
        keys.emplace_back(key.code, key.scan);
    }
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{0, 0x3B}, {0, 0x3F}, {0, 0x4B}}));
    console.set_cursor_type(4, 7);
    console.idle(console.now() + 1);
    EXPECT_NE(drain().find("\x1b[?4c"), std::string::npos); // the console's own cursor shapes
    console.finish();
    EXPECT_NE(drain().find("\x1b[?0c"), std::string::npos);
}

TEST_F(PtyTest, AttributesOtherThanNormalGetColours) {
    HostConsole console(counter.interrupts, 3, options());
    console.set_mode(3);
    console.set_cursor_position(0, 0, 0);
    console.write_char('A', 0, 0x1E, 1); // yellow on blue
    console.set_cursor_position(0, 0, 1);
    console.write_char('B', 0, 0x07, 1); // normal: the terminal's own colours
    console.idle(console.now() + 1);
    std::string out = drain();
    EXPECT_NE(out.find("\x1b[0;93;44mA\x1b[0mB"), std::string::npos) << testing::PrintToString(out);
    console.finish();
}

// Ctrl-Z under a shell with job control: the terminal is put back while the
// run is stopped, and raw mode and the screen come back when it continues.
TEST_F(PtyTest, SuspendAndResume) {
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t shell = qp::job_control::start_shell(slave, report[1], go[0], [&] {
        BreakCounter breaks;
        HostConsole console(breaks.interrupts, 3, {slave, -1, -1});
        console.set_mode(3);
        for (char c : std::string("Letter?")) {
            console.write_char(uint8_t(c), 0, 0x07, 1);
            console.set_cursor_position(0, 0, uint8_t(console.screen().cursor_column() + 1));
        }
        KeyStroke key = console.read_keystroke(); // Ctrl-Z comes first
        console.finish();
        _exit(key.code == 'x' ? 0 : 1);
    });
    ASSERT_GE(shell, 0);
    // Waits until the terminal shows `text` (or five seconds pass).
    auto wait_for_screen = [&](const std::string& text) {
        for (int i = 0; i < 5000 && model.row_text(0) != text; ++i) {
            usleep(1000);
            drain();
        }
        return model.row_text(0) == text;
    };
    ASSERT_TRUE(wait_for_screen("Letter?"));
    type("\x1a"); // Ctrl-Z
    char stopped = 0;
    ASSERT_EQ(read(report[0], &stopped, 1), 1);
    EXPECT_EQ(stopped, 'S');
    drain();
    expect_settings_restored(); // the shell has its terminal back as it was
    EXPECT_TRUE(model.cursor_visible);
    EXPECT_EQ(model.cursor_shape, 0);

    model.clear(); // the shell wrote over the screen
    char next = 'g';
    ASSERT_EQ(write(go[1], &next, 1), 1);
    EXPECT_TRUE(wait_for_screen("Letter?")) << "not redrawn";
    termios now{};
    for (int i = 0; i < 5000; ++i) {
        tcgetattr(master, &now);
        if ((now.c_lflag & ICANON) == 0) break;
        usleep(1000);
    }
    EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u) << "raw mode not back";
    type("x");
    char ended = 0;
    ASSERT_EQ(read(report[0], &ended, 1), 1);
    EXPECT_EQ(ended, '0');
    int status = 0;
    waitpid(shell, &status, 0);
    drain();
    expect_settings_restored();
    for (int fd : {report[0], report[1], go[0], go[1]})
        close(fd);
}

} // namespace
} // namespace qp
