// The command on a terminal (a pseudo-terminal) as the operator meets it:
// the screen once Enter is pressed while the printer does not read, refused
// keys held down, an Enter typed before the run started, Alt with a letter.
#include "tests/support/program_run.h"
#include "tests/support/terminal_model.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <string>

namespace qp::test {
namespace {

class TerminalTyping : public ::testing::Test {
protected:
    void SetUp() override { open_terminal(master, slave); }
    void TearDown() override {
        close(master);
        close(slave);
    }

    ChildOptions options(const std::string& printer) const {
        ChildOptions o;
        o.arguments = {"--disk", (fs::path(QP_SOURCE_DIR) / "examples/letters").string(),
                       "--printer", printer};
        o.input_fd = o.output_fd = o.error_fd = slave;
        o.terminal_master = master;
        return o;
    }
    fs::path paper_path() const { return scratch.path / "paper.prn"; }
    void type(const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    // Feeds what the child drew since the last look to the model.
    void look(Child& child) {
        const std::string& drawn = child.terminal_so_far();
        model.feed(drawn.substr(fed));
        fed = drawn.size();
    }
    // Collects what the child draws until `holds` (true), or ten seconds pass.
    template <class Holds> bool wait_until(Child& child, Holds holds) {
        child.pump(10000, [&] {
            look(child);
            return holds();
        });
        look(child);
        return holds();
    }
    bool wait_raw(Child& child) {
        return wait_until(child, [&] {
            termios now{};
            return tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON) &&
                   model.row_text(4) == "?";
        });
    }
    // The paper starts with the letter `number`.
    bool paper_starts_at(int number) const {
        return file_text(paper_path())
            .starts_with("\r\n\r\n\r\n\r\n " + std::to_string(number) + " File Name: ");
    }

    int master = -1, slave = -1;
    ScratchDir scratch;
    TerminalModel model;
    size_t fed = 0;
};

// A printer that never reads: once Enter is pressed, the screen shows the
// entry as it stands, with the cursor hidden, while the run waits for the
// printer, and again after the terminal changes size; a report shows before
// the end of the run waits for the printer.
TEST_F(TerminalTyping, TheScreenWhileThePrinterDoesNotRead) {
    fs::path disk = scratch.path / "disk";
    fs::copy(fs::path(QP_SOURCE_DIR) / "examples/letters", disk);
    fs::remove(disk / "MAZ"); // letter 3
    struct Row {
        const char* way;
        std::string keys;
        int row;
        std::string shown;
        bool resized = false;
    } rows[] = {
        {"waiting for the printer", "5\r", 4, "? 5"},
        {"resized while waiting", "5\r", 0, "This program prints the Quillfold letter", true},
        {"the end waiting for it", "1\r", 6, "File not found at address 1000:00B1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.way);
        model = TerminalModel();
        fed = 0;
        // A new FIFO whose reader is open but never reads: the printer takes
        // what its pipe holds, then nothing.
        const fs::path fifo = scratch.path / "printer";
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        struct Reader {
            int fd;
            ~Reader() { close(fd); }
        } reader{open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
        ASSERT_GE(reader.fd, 0);
        ChildOptions o = options(fifo.string());
        o.arguments[1] = disk.string();
        o.arguments.insert(o.arguments.end(), {"--printer-timeout", "600"});
        Child child(o);
        ASSERT_TRUE(wait_raw(child)) << "the run never asked";
        type(row.keys);
        if (row.resized) {
            ASSERT_TRUE(wait_until(child, [&] { return model.row_text(4) == "? 5"; }));
            winsize narrow{};
            narrow.ws_row = 10;
            narrow.ws_col = 40;
            ASSERT_EQ(ioctl(master, TIOCSWINSZ, &narrow), 0);
            child.send(SIGWINCH); // not its controlling terminal: the signal comes by hand
        }
        EXPECT_TRUE(wait_until(child, [&] { return model.row_text(row.row) == row.shown; }))
            << "not shown: " << model.row_text(row.row);
        EXPECT_FALSE(model.cursor_visible);
        child.send(SIGTERM);
        Outcome out = child.finish(20);
        EXPECT_EQ(out.signal, SIGTERM);
    }
}

// Forty Ups in one burst, then a number: the keyboard holds 15 of them, so
// the number comes after 15 refusals (two tones each, the terminal's bell
// here) and the beep of the full buffer, not after 40.
TEST_F(TerminalTyping, FortyRefusedKeysThenANumber) {
    std::string ups;
    for (int i = 0; i < 40; ++i)
        ups += "\x1b[A";
    Child child(options(paper_path().string()));
    ASSERT_TRUE(wait_raw(child));
    type(ups);
    // The second refusal sounds: its key has left the buffer, so the whole
    // burst has arrived and there is room for one more.
    ASSERT_TRUE(wait_until(child, [&] { return model.bells >= 3; }));
    type("5");
    ASSERT_TRUE(wait_until(child, [&] { return model.row_text(4) == "? 5"; }));
    // 15 refusals and one beep when the burst comes in one read; at most one
    // refusal and two beeps more when the terminal hands it over in pieces.
    EXPECT_GE(model.bells, 2 * 15 + 1);
    EXPECT_LE(model.bells, 2 * 16 + 3) << "more refusals than the keyboard holds";
    type("\r");
    Outcome out = child.finish(30);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(paper_starts_at(5));
}

// Typed in the shell before the run took the terminal, the Enter arrives as
// the LF of the terminal's normal mode: it is still Enter.
TEST_F(TerminalTyping, AnEnterTypedAheadInCookedMode) {
    type("106\r");
    pollfd line{slave, POLLIN, 0};
    ASSERT_EQ(poll(&line, 1, 5000), 1); // the terminal holds the line before the run starts
    Child child(options(paper_path().string()));
    Outcome out = child.finish(30);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(paper_starts_at(106));
    model.feed(out.terminal);
    EXPECT_EQ(model.row_text(4), "? 106");
    EXPECT_EQ(model.bells, 0) << "the Enter was refused";
}

// Alt with a letter (ESC and the letter at once) is a key the editor
// refuses, the entry unchanged; an Esc alone still erases it.
TEST_F(TerminalTyping, AltXInAnEntry) {
    struct Row {
        const char* way;
        std::string entry, key, then;
        int bells;
        int letter;
    } rows[] = {
        {"Alt-X", "12", "\x1bx", "\r", 2, 12},
        {"Esc alone", "99", "\x1b", "7\r", 0, 7},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.way);
        model = TerminalModel();
        fed = 0;
        fs::remove(paper_path()); // the paper is appended to
        Child child(options(paper_path().string()));
        ASSERT_TRUE(wait_raw(child));
        // Each part typed once the run has taken the one before and waits
        // for no more of it: an Esc alone has waited out the time for a key
        // behind it.
        auto taken = [&] {
            int queued = 1;
            return ioctl(slave, FIONREAD, &queued) == 0 && queued == 0;
        };
        for (const std::string* keys : {&row.entry, &row.key}) {
            long waits = child.waits_for_a_key();
            type(*keys);
            ASSERT_TRUE(child.wait_for_next_key(waits, taken));
        }
        type(row.then);
        Outcome out = child.finish(30);
        look(child);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(model.bells, row.bells);
        EXPECT_TRUE(paper_starts_at(row.letter));
    }
}

// A terminal with no cursor addressing (TERM=dumb: Emacs' shell, a serial
// line of no known type) gets the dialogue as plain lines, each written once,
// the entry echoed as typed and a Backspace as BS, blank, BS: no escape
// sequence at all.
TEST_F(TerminalTyping, APlainLineModeWithoutCursorAddressing) {
    setenv("TERM", "dumb", 1);
    Child child(options(paper_path().string()));
    auto drawn_ends_with = [&](const std::string& text) {
        child.pump(10000, [&] { return child.terminal_so_far().ends_with(text); });
        return child.terminal_so_far().ends_with(text);
    };
    const std::string dialogue = "This program prints the Quillfold letters out on paper\r\n"
                                 "Make sure your printer is on with plenty of paper.\r\n"
                                 "Put the Quillfold letter disk in the defalt disk drive.\r\n"
                                 "What letter number do you want to start printing at?\r\n";
    ASSERT_TRUE(drawn_ends_with(dialogue + "? "))
        << testing::PrintToString(child.terminal_so_far());
    type("12");
    ASSERT_TRUE(drawn_ends_with("? 12"));
    type("\x7f");
    ASSERT_TRUE(drawn_ends_with("? 12\b \b"));
    type("x\r"); // not a number: asked again
    ASSERT_TRUE(drawn_ends_with("?Redo from start\r\n? "));
    type("13\r");
    Outcome out = child.finish(30);
    EXPECT_EQ(out.status, 0);
    EXPECT_TRUE(paper_starts_at(13));
    // After the screen, the line that says where the paper went.
    EXPECT_EQ(out.terminal,
              dialogue + "? 12\b \bx\r\n?Redo from start\r\n? 13\r\n\r\n" +
                  appended_line(paper_path().string(), file_text(paper_path()).size()) + "\r\n");
    EXPECT_EQ(out.terminal.find('\x1b'), std::string::npos) << testing::PrintToString(out.terminal);
}

} // namespace
} // namespace qp::test
