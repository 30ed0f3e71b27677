// The command on a terminal (a pseudo-terminal): whichever way the run ends —
// its normal end, an error report, a break, SIGTERM, SIGHUP, after a resize —
// the terminal's settings are as they were before it started and the cursor
// is shown.
#include "tests/job_control_shell.h"
#include "tests/program_run.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

namespace qp::end_to_end {
namespace {

class TerminalRestore : public ::testing::Test {
protected:
    void SetUp() override {
        open_terminal(master, slave);
        ASSERT_EQ(tcgetattr(slave, &original), 0);
    }
    void TearDown() override {
        if (master >= 0) close(master);
        close(slave);
    }

    ChildOptions options() const {
        ChildOptions o;
        o.arguments = {"--disk", (fs::path(QP_SOURCE_DIR) / "examples/letters").string(),
                       "--printer", (scratch.path / "paper.prn").string()};
        o.input_fd = o.output_fd = o.error_fd = slave;
        o.terminal_master = master;
        return o;
    }
    void type(const std::string& keys) {
        ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    bool settings_are(const termios& expected) const {
        termios now{};
        if (tcgetattr(slave, &now) != 0) return false;
        return now.c_iflag == expected.c_iflag && now.c_oflag == expected.c_oflag &&
               now.c_lflag == expected.c_lflag && now.c_cflag == expected.c_cflag &&
               memcmp(now.c_cc, expected.c_cc, sizeof now.c_cc) == 0;
    }
    // The child has put the terminal in its raw mode: it is running.
    bool wait_raw(Child& child) {
        for (int i = 0; i < 400; ++i) {
            child.pump(25);
            termios now{};
            if (tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON)) return true;
        }
        return false;
    }
    // The cursor is shown after the last time it was hidden.
    static bool cursor_shown(const std::string& drawn) {
        size_t hidden = drawn.rfind("\x1b[?25l"), shown = drawn.rfind("\x1b[?25h");
        return hidden == std::string::npos || (shown != std::string::npos && shown > hidden);
    }

    int master = -1, slave = -1;
    termios original{};
    ScratchDir scratch;
};

TEST_F(TerminalRestore, EveryWayOutPutsTheTerminalBack) {
    struct Row {
        const char* way;
        std::string keys; // typed once the run waits
        int signal;       // then sent
        std::string then; // typed after the signal
        int status, killed_by;
        std::string seen; // drawn on the terminal (blank cells are skipped, not drawn)
        std::string printer{}; // a printer command (with a time-out of 1 s), or the file
    } rows[] = {
        {"normal end", "1\r", 0, "", 0, 0, ""},      {"error report", "107\r", 0, "", 3, 0, "DATA"},
        {"break", "1\x03", 0, "", 3, 0, "*Break*"},  {"SIGTERM", "1", SIGTERM, "", -1, SIGTERM, ""},
        {"SIGHUP", "1", SIGHUP, "", -1, SIGHUP, ""}, {"resized", "1", SIGWINCH, "\r", 0, 0, ""},
        {"a stuck printer's time-out", "1\r", 0, "", 3, 0, "Timeout", "|exec sleep 60"},
        {"SIGTERM while the end waits for the printer", "1\r", SIGTERM, "", -1, SIGTERM, "",
         "|cat >/dev/null; exec sleep 60"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.way);
        ChildOptions o = options();
        if (!row.printer.empty()) {
            o.arguments[3] = row.printer;
            o.arguments.insert(o.arguments.end(), {"--printer-timeout", "1"});
            if (row.signal) o.arguments.back() = "600";
        }
        auto start = Clock::now();
        Child child(o);
        ASSERT_TRUE(wait_raw(child)) << "the run never took the terminal";
        type(row.keys);
        if (row.signal) {
            child.pump(300);
            if (row.signal == SIGWINCH) {
                winsize larger{};
                larger.ws_row = 40;
                larger.ws_col = 120;
                ASSERT_EQ(ioctl(master, TIOCSWINSZ, &larger), 0);
            }
            child.send(row.signal);
            child.pump(300);
            type(row.then);
        }
        Outcome out = child.finish(30);
        ASSERT_FALSE(out.timed_out);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << "waited beyond the time-out";
        EXPECT_EQ(out.status, row.status);
        EXPECT_EQ(out.signal, row.killed_by);
        EXPECT_TRUE(settings_are(original)) << "the terminal's settings are not as before";
        EXPECT_TRUE(cursor_shown(out.terminal)) << "the cursor is left hidden";
        EXPECT_NE(out.terminal.find(row.seen), std::string::npos);
    }
}

// The terminal goes away (the connection to it drops) while the number is
// typed: the keys have ended, so the run ends at once as after a break, and
// does not spin or hang on a terminal that is gone.
TEST_F(TerminalRestore, TheTerminalGoneEndsTheRun) {
    Child child(options());
    ASSERT_TRUE(wait_raw(child));
    type("1");
    child.pump(300);
    close(master);
    master = -1;
    auto gone = Clock::now();
    Outcome out = child.finish(20);
    ASSERT_FALSE(out.timed_out) << "the run hangs on a terminal that is gone";
    EXPECT_LT(Clock::now() - gone, std::chrono::seconds(5));
    EXPECT_EQ(out.status, 3) << "ended as when the keys run out";
}

// Ctrl-Z under a shell with job control: while the run is stopped the shell
// has its terminal back as it was; after fg the run goes on where it was and
// ends normally.
TEST_F(TerminalRestore, CtrlZStopsTheRunWithTheTerminalPutBackAndFgGoesOn) {
    fs::path paper = scratch.path / "paper.prn";
    std::vector<std::string> argv_text = {QP_PROGRAM, "--disk",
                                          (fs::path(QP_SOURCE_DIR) / "examples/letters").string(),
                                          "--printer", paper.string()};
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int report[2], go[2];
    ASSERT_EQ(pipe(report), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t shell = qp::job_control::start_shell(slave, report[1], go[0], [&] {
        for (int fd = 0; fd < 3; ++fd)
            dup2(slave, fd);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd); // the pty's master above all
        execv(argv[0], argv.data());
    });
    ASSERT_GE(shell, 0);
    close(report[1]);
    close(go[0]);
    // Whatever fails below, the shell goes, and with it (by the hang-up of
    // its terminal) the job.
    struct ShellEnd {
        pid_t shell;
        int report, go;
        ~ShellEnd() {
            close(go);
            close(report);
            kill(shell, SIGKILL);
            waitpid(shell, nullptr, 0);
        }
    } shell_end{shell, report[0], go[1]};
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string drawn;
    auto drain = [&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(master, buffer, sizeof buffer)) > 0)
            drawn.append(buffer, size_t(n));
    };
    // Waits, drawing, until `holds`; false after ten seconds.
    auto wait_until = [&](auto holds) {
        for (int i = 0; i < 1000; ++i) {
            drain();
            if (holds()) return true;
            usleep(10000);
        }
        return false;
    };
    auto is_raw = [&] {
        termios now{};
        return tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON);
    };
    // The shell's next report, drawing meanwhile.
    auto next_report = [&] {
        char c = 0;
        wait_until([&] {
            pollfd p{report[0], POLLIN, 0};
            return poll(&p, 1, 0) == 1 && read(report[0], &c, 1) == 1;
        });
        return c;
    };

    ASSERT_TRUE(wait_until(is_raw)) << "the run never took the terminal";
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    type("1\x1a"); // a digit, then Ctrl-Z
    EXPECT_EQ(next_report(), 'S') << "the run did not stop";
    drain();
    EXPECT_TRUE(settings_are(original)) << "the terminal stays raw while the run is stopped";
    EXPECT_TRUE(cursor_shown(drawn));

    ASSERT_EQ(write(go[1], "g", 1), 1); // fg
    EXPECT_TRUE(wait_until([&] { return settings_are(raw); })) << "raw mode not back after fg";
    type("\r");
    EXPECT_EQ(next_report(), '0') << "the run did not end normally";
    drain();
    EXPECT_TRUE(settings_are(original));
    EXPECT_TRUE(cursor_shown(drawn));
    EXPECT_NE(file_text(paper).find(" 106 File Name: "), std::string::npos) << "the whole paper";
}

} // namespace
} // namespace qp::end_to_end
