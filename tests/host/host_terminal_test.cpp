#include "platform/host/console/host_console.h"
#include "platform/host/console/terminal_screen.h"
#include "platform/host/signals.h"
#include "tests/support/job_control_shell.h"
#include "tests/support/terminal_model.h"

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
#include <thread>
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

// The next `n` keystrokes, as code and scan code.
std::vector<std::pair<int, int>> read_keys(HostConsole& console, int n) {
    std::vector<std::pair<int, int>> keys;
    for (int i = 0; i < n; ++i) {
        KeyStroke key = console.read_keystroke();
        keys.emplace_back(key.code, key.scan);
    }
    return keys;
}

void write_text(HostConsole& console, int row, int column, const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        console.set_cursor_position(0, uint8_t(row), uint8_t(column + i));
        console.write_char(uint8_t(text[i]), 0, 0x07, 1);
    }
}

// ---- the cell grid ----

TEST(TerminalScreen, TextShowsGlyphsAndTrimsBlanks) {
    TextScreen screen(3);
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

// The plain line mode at the bottom of the screen, where each new row
// scrolls the others up: every row is still written once, in order, and the
// row being typed on is reached with backspaces.
TEST(TerminalScreen, TheLineModeFollowsTheScrolls) {
    TextScreen screen(3);
    TerminalCodes no_addressing;
    no_addressing.cursor_address.clear();
    TerminalPainter painter(CursorShapes::decscusr, no_addressing);
    auto put = [&](int row, const std::string& text) {
        for (size_t i = 0; i < text.size(); ++i) {
            screen.set_cursor_position(0, uint8_t(row), uint8_t(i));
            screen.write_char(uint8_t(text[i]), 0, 0x07, 1);
        }
        screen.set_cursor_position(0, uint8_t(row), uint8_t(text.size()));
    };
    auto new_row = [&] { // a line end on the bottom row: rows 1-24 scroll
        screen.scroll_up(1, 0, 0, 23, 79, 0x07);
        painter.scrolled(1, 0, 23);
        screen.set_cursor_position(0, 23, 0);
    };
    put(22, "What letter?");
    put(23, "? 1E4");
    std::string out;
    painter.paint(screen, out);
    EXPECT_TRUE(out.ends_with("\r\nWhat letter?\r\n? 1E4")) << testing::PrintToString(out);
    out.clear();
    put(23, "? 1E40");
    new_row();
    put(23, "Overflow");
    new_row();
    put(23, "?Redo from start");
    new_row();
    put(23, "? ");
    painter.paint(screen, out);
    EXPECT_EQ(out, "0\r\nOverflow\r\n?Redo from start\r\n? ");
    out.clear();
    put(23, "? 7");
    painter.paint(screen, out);
    screen.set_cursor_position(0, 23, 2);
    screen.write_char(' ', 0, 0x07, 1); // a Backspace
    painter.paint(screen, out);
    painter.hand_back(screen, out);
    EXPECT_EQ(out, "7\b \b\r\n");
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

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
    // ESC is the Esc key, and the bytes of a terminal's Left behind it are typed.
    EXPECT_EQ(keys, (std::vector<std::pair<int, int>>{{'1', 0x02},
                                                      {'2', 0x03},
                                                      {0x0D, 0x1C},
                                                      {0x1B, 0x01},
                                                      {'[', 0x1A},
                                                      {'D', 0x20},
                                                      {0x08, 0x0E},
                                                      {0x1B, 0x01}}));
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

// Piped keys are a script, not typing: however many there are, none is lost.
TEST(HostConsolePiped, KeysAreNeverDropped) {
    BreakCounter counter;
    std::string keys;
    for (int i = 0; i < 40; ++i)
        keys += "\x1b[A";
    int input = piped_input(keys + "5");
    HostConsole console(counter.interrupts, 3, {input, -1, -1});
    int escs = 0;
    KeyStroke key{};
    while (console.key_waiting()) {
        key = console.read_keystroke();
        if (key.code == 0x1B) ++escs;
    }
    EXPECT_EQ(escs, 40);
    EXPECT_EQ(key.code, '5');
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
        console.on(1193, 32); // no terminal: the speaker is silent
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
    test::TerminalModel model;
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
    EXPECT_EQ(read_keys(console, 5),
              (std::vector<std::pair<int, int>>{
                  {'1', 0x02}, {0x0D, 0x1C}, {0, 0x74}, {0, 0x3B}, {0x08, 0x0E}}));
    // A lone Esc stands alone once no more bytes follow it.
    type("\x1b");
    KeyStroke esc = console.read_keystroke();
    EXPECT_EQ(esc.code, 0x1B);
    EXPECT_EQ(esc.scan, 0x01);
    EXPECT_FALSE(console.key_waiting());
    console.finish();
}

// The keyboard holds 15 keystrokes not yet read, as the PC's buffer does: a
// key that finds it full is lost, with a beep that the terminal sounds.
TEST_F(PtyTest, KeyboardHoldsFifteenKeystrokes) {
    HostConsole console(counter.interrupts, 3, options());
    std::string keys;
    for (int i = 0; i < 40; ++i)
        keys += "\x1b[A";
    keys += "5";
    type(keys);
    int queued = 0;
    for (int i = 0; i < 5000 && queued < int(keys.size()); ++i) {
        ioctl(slave, FIONREAD, &queued); // until the terminal holds every byte
        usleep(1000);
    }
    ASSERT_EQ(queued, int(keys.size()));
    int taken = 0;
    while (console.key_waiting()) {
        KeyStroke key = console.read_keystroke();
        EXPECT_EQ(key.scan, 0x48);
        ++taken;
    }
    EXPECT_EQ(taken, 15); // the 25 Ups and the 5 after them found it full
    drain();
    EXPECT_GE(model.bells, 1);
    type("5"); // with room again, a key is kept
    KeyStroke five = console.read_keystroke();
    EXPECT_EQ(five.code, '5');
    // Ctrl-C is never lost: on a full buffer it comes as the Ctrl-Break.
    type(keys.substr(0, 16 * 3) + "\x03");
    for (int i = 0; i < 1000 && counter.breaks == 0; ++i) {
        console.key_waiting();
        usleep(1000);
    }
    EXPECT_EQ(counter.breaks, 1);
    console.finish();
}

// Keys typed before the run put the terminal in its raw mode went through its
// normal mode, which turns Enter's CR into LF: that LF is Enter. Once raw,
// LF is Ctrl-J again.
TEST_F(PtyTest, EnterTypedBeforeRawModeIsEnter) {
    type("7\r");
    pollfd line{slave, POLLIN, 0};
    ASSERT_EQ(poll(&line, 1, 5000), 1); // the terminal holds the whole line
    HostConsole console(counter.interrupts, 3, options());
    type("\n");
    EXPECT_EQ(read_keys(console, 3),
              (std::vector<std::pair<int, int>>{{'7', 0x08}, {0x0D, 0x1C}, {0x0A, 0x24}}));
    console.finish();
}

// Where the run waits on something else than the keyboard (the printer),
// the screen is shown when asked: nothing when it has not changed, all of it
// again, cursor included, after a resume or a new size.
TEST_F(PtyTest, ShowScreenSendsChangesAndRedrawsAfterAResume) {
    HostConsole console(counter.interrupts, 3, options());
    console.set_mode(3);
    write_text(console, 4, 0, "? 5");
    console.set_cursor_type(0x26, 7); // hidden: the key wait is over, the screen shows
    drain();
    EXPECT_EQ(model.row_text(4), "? 5");
    EXPECT_FALSE(model.cursor_visible);
    console.show_screen();
    EXPECT_EQ(drain(), "");
    model.clear(); // the shell used the terminal meanwhile
    model.cursor_visible = true;
    raise(SIGCONT);
    console.show_screen();
    drain();
    EXPECT_EQ(model.row_text(4), "? 5");
    EXPECT_FALSE(model.cursor_visible);
    console.finish();
}

// The end shows what changed since the last paint: a plain run leaves its
// dialogue once on the terminal (and in its scrollback); only a resume or a
// new size just before the end draws the whole screen again.
TEST_F(PtyTest, TheEndRepaintsOnlyAfterTheTerminalChanged) {
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "resumed before the end" : "a plain run");
        model = test::TerminalModel();
        {
            HostConsole console(counter.interrupts, 3, options());
            console.set_mode(3);
            write_text(console, 0, 0, "Letter?");
            console.idle(console.now() + 1);
            drain();
            write_text(console, 1, 0, "? 5");
            model.clear(); // the shell used the terminal meanwhile
            if (resumed) raise(SIGCONT);
            console.finish();
        }
        std::string end = drain();
        EXPECT_EQ(end.find("\x1b[2J") != std::string::npos, resumed) << testing::PrintToString(end);
        EXPECT_EQ(model.row_text(0), resumed ? "Letter?" : "");
        EXPECT_EQ(model.row_text(1), "? 5");
    }
}

// The terminal's modes for the run: the keypad in its application mode where
// terminfo has one (so that its Enter is not Ctrl-J), and on xterm Meta as
// ESC (so that Alt with a key is told apart); each put back at the end, the
// user's own Meta setting as it was.
TEST_F(PtyTest, TheKeypadAndXtermsMetaForTheRun) {
    struct Row {
        const char* term;
        bool keypad, meta;
    } rows[] = {{"xterm", true, true}, {"tmux-256color", true, false}, {"linux", false, false}};
    for (const Row& row : rows) {
        for (bool user_meta : {false, true}) {
            SCOPED_TRACE(std::string(row.term) + (user_meta ? ", Meta as ESC before" : ""));
            setenv("TERM", row.term, 1);
            model = test::TerminalModel();
            model.modes[1036] = user_meta;
            HostConsole console(counter.interrupts, 3, options());
            drain();
            EXPECT_EQ(model.keypad_application, row.keypad);
            EXPECT_EQ(model.mode(1036), row.meta || user_meta);
            type("\x1bOw\x1bOk\x1bOn\x1bOM");
            EXPECT_EQ(read_keys(console, 4),
                      (std::vector<std::pair<int, int>>{
                          {'7', 0x47}, {'+', 0x4E}, {'.', 0x53}, {0x0D, 0x1C}}));
            console.finish();
            drain();
            EXPECT_FALSE(model.keypad_application);
            EXPECT_EQ(model.mode(1036), user_meta);
        }
    }
}

// Keys typed while a tone sounds are read as they come, with their own
// spacing: an Esc and a 5 typed 40 ms apart stay Esc and 5, as when no tone
// sounds; typed at once they are still Alt-5.
TEST_F(PtyTest, KeysTypedDuringAToneKeepTheirSpacing) {
    struct Row {
        const char* way;
        int gap_ms;
        std::vector<std::pair<int, int>> keys;
    } rows[] = {
        {"Esc, then 5 40 ms later", 40, {{0x1B, 0x01}, {'5', 0x06}}},
        {"Esc and 5 at once", 0, {{0, 0x7C}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.way);
        HostConsole console(counter.interrupts, 3, options());
        console.on(1193, 116); // 1000 Hz, the terminal's bell here
        std::thread typist([&] {
            usleep(20'000);
            type("\x1b");
            if (row.gap_ms > 0) usleep(useconds_t(row.gap_ms) * 1000);
            type("5");
        });
        console.wait_until(console.now() + 116); // about 200 ms
        typist.join();
        console.off();
        std::vector<std::pair<int, int>> keys;
        for (int i = 0; i < 20 && keys.size() < row.keys.size(); ++i) {
            console.idle(console.now() + 12); // a held Esc stands alone meanwhile
            while (console.key_waiting()) {
                KeyStroke key = console.read_keystroke();
                keys.emplace_back(key.code, key.scan);
            }
        }
        EXPECT_EQ(keys, row.keys);
        console.finish();
        drain();
    }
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
    console.on(1193, 32); // 1000 Hz
    console.off();
    console.on(2386, 32); // 500 Hz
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

// Narrower than the screen, the columns in view follow the cursor: typing on
// past the window's edge shows the cursor and what was typed before it, and
// a new size draws the view again for it.
TEST_F(PtyTest, ANarrowTerminalFollowsTheCursorAcrossTheColumns) {
    winsize narrow{};
    narrow.ws_row = 20;
    narrow.ws_col = 60;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &narrow), 0);
    model.height = 20;
    HostConsole console(counter.interrupts, 3, options());
    console.set_mode(3);
    std::string entry = "? ";
    for (int i = 0; i < 68; ++i)
        entry += char('0' + i % 10);
    write_text(console, 4, 0, entry.substr(0, 50));
    console.set_cursor_position(0, 4, 50);
    console.idle(console.now() + 1);
    drain();
    EXPECT_EQ(model.row_text(4), entry.substr(0, 50));
    EXPECT_EQ(model.column, 50);

    write_text(console, 4, 50, entry.substr(50)); // typed on past column 60
    console.set_cursor_position(0, 4, 70);
    console.idle(console.now() + 1);
    drain();
    // Columns 21-80 in view: the cursor at column 71 is the terminal's 51st.
    EXPECT_EQ(model.row_text(4), entry.substr(20));
    EXPECT_EQ(model.row, 4);
    EXPECT_EQ(model.column, 50);

    narrow.ws_col = 40; // narrower still
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &narrow), 0);
    raise(SIGWINCH);
    model.clear();
    console.idle(console.now() + 1);
    drain();
    // Columns 41-80, the right ones: the cursor is the terminal's 31st.
    EXPECT_EQ(model.row_text(4), entry.substr(40));
    EXPECT_EQ(model.column, 30);

    console.set_cursor_position(0, 5, 0); // Enter: the next row, from its start
    console.idle(console.now() + 1);
    drain();
    EXPECT_EQ(model.row_text(4), entry.substr(0, 40));
    EXPECT_EQ(model.row, 5);
    EXPECT_EQ(model.column, 0);
    console.finish();
    drain();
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
    EXPECT_FALSE(model.keypad_application);
    EXPECT_FALSE(model.mode(1036));
}

TEST_F(PtyTest, LinuxConsoleKeysComeFromTerminfo) {
    setenv("TERM", "linux", 1); // its F1-F5 are ESC [ [ A - ESC [ [ E
    HostConsole console(counter.interrupts, 3, options());
    type("\x1b[[A\x1b[[E\x1b[D");
    EXPECT_EQ(read_keys(console, 3),
              (std::vector<std::pair<int, int>>{{0, 0x3B}, {0, 0x3F}, {0, 0x4B}}));
    console.set_cursor_type(4, 7);
    console.idle(console.now() + 1);
    EXPECT_NE(drain().find("\x1b[?4c"), std::string::npos); // the console's own cursor shapes
    console.finish();
    EXPECT_NE(drain().find("\x1b[?0c"), std::string::npos);
}

// The screen is drawn through the terminal's terminfo entry: a VT52 gets its
// own cursor addressing (ESC Y row column, offset by 32) and clear, and no
// ANSI sequence, colour or cursor shape it would not know.
TEST_F(PtyTest, DrawnThroughTheTerminalsOwnEntry) {
    setenv("TERM", "vt52", 1);
    HostConsole console(counter.interrupts, 3, options());
    console.set_mode(3);
    write_text(console, 3, 10, "x");
    console.set_cursor_position(0, 3, 11);
    console.write_char('A', 0, 0x1E, 1); // yellow on blue
    console.set_cursor_type(4, 7);       // the insert shape
    console.idle(console.now() + 1);
    std::string drawn = drain();
    EXPECT_NE(drawn.find("\x1bH\x1bJ"), std::string::npos) << testing::PrintToString(drawn);
    EXPECT_NE(drawn.find("\x1bY#*xA"), std::string::npos) << testing::PrintToString(drawn);
    console.finish();
    drawn += drain();
    EXPECT_EQ(drawn.find("\x1b["), std::string::npos) << testing::PrintToString(drawn);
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
    pid_t shell = qp::test::start_shell(slave, report[1], go[0], [&] {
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
