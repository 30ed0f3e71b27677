// The command on a terminal (a pseudo-terminal): whichever way the run ends —
// its normal end, an error report, a break, SIGTERM, SIGHUP, any other signal
// that ends it, after a resize or a Ctrl-Z — the terminal's settings are as
// they were before it started, the cursor is shown and the user's title is
// back.
#include "job/catalogue.h"
#include "tests/support/case_names.h"
#include "tests/support/job_control_shell.h"
#include "tests/support/program_run.h"
#include "tests/support/terminal_titles.h"
#include "tests/support/time_outs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

namespace qp::test {
namespace {

using test::title_operations;
using test::title_shown;
using test::user_title_back;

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
        auto raw = [&] {
            termios now{};
            return tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON);
        };
        child.pump(10000, raw);
        return raw();
    }
    // The run has taken the keys typed and drawn something since `drawn`
    // bytes of its output: at the prompt, the keys echoed.
    bool keys_drawn(const Child& child, size_t drawn) const {
        int queued = 1;
        return ioctl(slave, FIONREAD, &queued) == 0 && queued == 0 &&
               child.terminal_so_far().size() > drawn;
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

// Each way out is a test of its own, so that those that wait go side by side.
struct WayOut {
    const char* way;
    std::string keys; // typed once the run waits
    int signal;       // then sent
    std::string then; // typed after the signal
    int status, killed_by;
    std::string seen;  // drawn on the terminal (blank cells are skipped, not drawn)
    std::string title; // in a title shown while it ran; empty: none was shown
    // A printer command (with a time-out of 1 s), "{stuck}" for a FIFO whose
    // reader never reads (the same time-out), or the file. A command run in
    // the scratch directory: one that makes the file "read" has had the
    // whole paper then.
    std::string printer{};
};

void PrintTo(const WayOut& row, std::ostream* out) {
    *out << row.way;
}

const WayOut ways_out[] = {
    {"normal end", "1\r", 0, "", 0, 0, "", "quillprint: letter 106 of 106, bo"},
    {"error report", "107\r", 0, "", 3, 0, "DATA", ""},
    {"break", "1\x03", 0, "", 3, 0, "*Break*", ""},
    {"SIGTERM", "1", SIGTERM, "", -1, SIGTERM, "", ""},
    {"SIGHUP", "1", SIGHUP, "", -1, SIGHUP, "", ""},
    {"resized", "1", SIGWINCH, "\r", 0, 0, "", "letter 106 of 106"},
    {"a stuck printer's time-out", "1\r", 0, "", 3, 0, "Timeout", "quillprint: letter ", "{stuck}"},
    {"SIGTERM while the end waits for the printer", "1\r", SIGTERM, "", -1, SIGTERM, "",
     "letter 106 of 106", "|cat >/dev/null; : >read; exec sleep 60"},
    {"SIGHUP while the printer is stuck", "1\r", SIGHUP, "", -1, SIGHUP,
     "ended with the run by SIGHUP", "quillprint: letter ", "|exec sleep 60"},
};

class EveryWayOut : public TerminalRestore, public ::testing::WithParamInterface<WayOut> {};

TEST_P(EveryWayOut, PutsTheTerminalBack) {
    const WayOut& row = GetParam();
    SCOPED_TRACE(row.way);
    ChildOptions o = options();
    struct Reader {
        int fd = -1;
        ~Reader() {
            if (fd >= 0) close(fd);
        }
    } stuck_reader;
    if (!row.printer.empty()) {
        o.arguments[3] = row.printer;
        if (row.printer == "{stuck}") {
            o.arguments[3] = (scratch.path / "stuck").string();
            ASSERT_EQ(mkfifo(o.arguments[3].c_str(), 0600), 0);
            stuck_reader.fd = open(o.arguments[3].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(stuck_reader.fd, 0);
        }
        o.arguments.insert(o.arguments.end(), {"--printer-timeout", "1"});
        if (row.signal) o.arguments.back() = "600";
        o.directory = scratch.path.string();
    }
    auto start = Clock::now();
    Child child(o);
    ASSERT_TRUE(wait_raw(child)) << "the run never took the terminal";
    size_t drawn = child.terminal_so_far().size();
    type(row.keys);
    if (row.signal) {
        // The signal comes once the run waits: at the prompt with the keys
        // taken and drawn, for a printer that read the whole paper, or for
        // one stuck with the letter's title up.
        const bool reads = row.printer.find(": >read") != std::string::npos;
        child.pump(20000, [&] {
            if (reads) return fs::exists(scratch.path / "read");
            if (!row.printer.empty())
                return title_shown(title_operations(child.terminal_so_far()), "letter ");
            return keys_drawn(child, drawn);
        });
        if (row.signal == SIGWINCH) {
            winsize larger{};
            larger.ws_row = 40;
            larger.ws_col = 120;
            ASSERT_EQ(ioctl(master, TIOCSWINSZ, &larger), 0);
        }
        drawn = child.terminal_so_far().size();
        child.send(row.signal);
        if (row.signal == SIGWINCH) {
            // The screen is drawn anew at the new size before Enter.
            child.pump(20000, [&] { return child.terminal_so_far().size() > drawn; });
            EXPECT_GT(child.terminal_so_far().size(), drawn) << "not drawn again after the resize";
        }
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
    std::vector<std::string> titles = title_operations(out.terminal);
    EXPECT_TRUE(user_title_back(titles)) << testing::PrintToString(titles);
    if (row.title.empty())
        EXPECT_EQ(titles, std::vector<std::string>{});
    else
        EXPECT_TRUE(title_shown(titles, row.title)) << testing::PrintToString(titles);
}

INSTANTIATE_TEST_SUITE_P(TerminalRestore, EveryWayOut, ::testing::ValuesIn(ways_out),
                         [](const auto& info) { return case_name(info.param.way); });

// A whole run writes the title once per letter, in order, between one save
// of the user's title and one restore of it.
TEST_F(TerminalRestore, TheTitleIsWrittenOncePerLetter) {
    Child child(options());
    ASSERT_TRUE(wait_raw(child)) << "the run never took the terminal";
    type("1\r");
    Outcome out = child.finish(30);
    ASSERT_EQ(out.status, 0);
    std::vector<std::string> expected{"save"};
    for (size_t n = 1; n <= LetterCatalogue::entry_count; ++n)
        expected.push_back("quillprint: letter " + std::to_string(n) + " of 106, " +
                           std::string(LetterCatalogue::entries[n - 1]));
    expected.emplace_back("restore");
    EXPECT_EQ(title_operations(out.terminal), expected);
}

// A sanitizer build reports these faults itself, and then ends as it is
// told (the run's handler is not installed over another's).
bool sanitizer_handles(int signal) {
    return sanitizer_build && (signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE);
}

// Every other signal whose default action ends the process: the terminal's
// settings, the cursor and the user's title are put back first, then the
// process ends by that signal. At the prompt, and while the letters print
// with the run's title up (the printer stuck after its pipe filled).
// Each signal at each moment is a test of its own, so that they go side by
// side.
struct TerminatingSignal {
    const char* what;
    const char* keys;
    bool printing;
    int signal;
};

void PrintTo(const TerminatingSignal& row, std::ostream* out) {
    *out << row.what << ": signal " << row.signal << " (" << strsignal(row.signal) << ")";
}

std::vector<TerminatingSignal> terminating_signals() {
    // (SIGPIPE and SIGXFSZ are ignored: a write error, a full disk.)
    const int prompt_signals[] = {SIGUSR1,  SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF,
                                  SIGIO,    SIGPWR,  SIGSTKFLT, SIGRTMIN,  SIGRTMIN + 5,
                                  SIGRTMAX, SIGQUIT, SIGXCPU,   SIGSYS,    SIGTRAP,
                                  SIGSEGV,  SIGBUS,  SIGFPE,    SIGILL,    SIGABRT};
    const int printing_signals[] = {SIGUSR1, SIGALRM, SIGPWR, SIGRTMAX, SIGQUIT, SIGSEGV};
    std::vector<TerminatingSignal> rows;
    for (int signal : prompt_signals)
        rows.push_back({"at the prompt", "1", false, signal});
    for (int signal : printing_signals)
        rows.push_back({"while the letters print", "1\r", true, signal});
    return rows;
}

class EveryTerminatingSignal : public TerminalRestore,
                               public ::testing::WithParamInterface<TerminatingSignal> {};

TEST_P(EveryTerminatingSignal, PutsTheTerminalBack) {
    const TerminatingSignal& row = GetParam();
    const int signal = row.signal;
    SCOPED_TRACE(std::string(row.what) + ": signal " + std::to_string(signal) + " (" +
                 strsignal(signal) + ")");
    ChildOptions o = options();
    o.arguments[3] = "|exec sleep 60";
    o.arguments.insert(o.arguments.end(), {"--printer-timeout", "600"});
    Child child(o);
    ASSERT_TRUE(wait_raw(child)) << "the run never took the terminal";
    const size_t drawn = child.terminal_so_far().size();
    type(row.keys);
    if (row.printing)
        child.pump(5000, [&] {
            return title_shown(title_operations(child.terminal_so_far()), "letter ");
        });
    else
        child.pump(5000, [&] { return keys_drawn(child, drawn); });
    child.send(signal);
    Outcome out = child.finish(10);
    ASSERT_FALSE(out.timed_out);
    if (!sanitizer_handles(signal)) {
        EXPECT_EQ(out.signal, signal);
    }
    EXPECT_TRUE(settings_are(original)) << "the terminal's settings are not as before";
    EXPECT_TRUE(cursor_shown(out.terminal)) << "the cursor is left hidden";
    std::vector<std::string> titles = title_operations(out.terminal);
    EXPECT_TRUE(user_title_back(titles)) << testing::PrintToString(titles);
    EXPECT_EQ(title_shown(titles, "letter "), row.printing);
}

// "AtThePrompt_Signal10": the moment and the signal's number.
INSTANTIATE_TEST_SUITE_P(TerminalRestore, EveryTerminatingSignal,
                         ::testing::ValuesIn(terminating_signals()), [](const auto& info) {
                             return case_name(info.param.what) + "_Signal" +
                                    std::to_string(info.param.signal);
                         });

// The terminal goes away (the connection to it drops) while the number is
// typed: the keys have ended, so the run ends at once as after a break, and
// does not spin or hang on a terminal that is gone.
TEST_F(TerminalRestore, TheTerminalGoneEndsTheRun) {
    Child child(options());
    ASSERT_TRUE(wait_raw(child));
    const size_t drawn = child.terminal_so_far().size();
    long waits = child.waits_for_a_key();
    type("1");
    ASSERT_TRUE(child.wait_for_next_key(waits, [&] { return keys_drawn(child, drawn); }));
    close(master);
    master = -1;
    auto gone = Clock::now();
    Outcome out = child.finish(20);
    ASSERT_FALSE(out.timed_out) << "the run hangs on a terminal that is gone";
    EXPECT_LT(Clock::now() - gone, std::chrono::seconds(5));
    EXPECT_EQ(out.status, 3) << "ended as when the keys run out";
}

// Ctrl-Z under a shell with job control: while the run is stopped the shell
// has its terminal back as it was, the user's title included; after fg the
// run goes on where it was, its title up again, and ends normally. At the
// prompt, and while the letters print (the printer starts reading only
// once the run is back in the foreground).
struct CtrlZCase {
    const char* what;
    const char* before_stop; // typed before Ctrl-Z
    const char* after_fg;    // typed after fg
    bool printing;           // Ctrl-Z once the run's title is up
};

void PrintTo(const CtrlZCase& c, std::ostream* out) {
    *out << c.what;
}

const CtrlZCase ctrl_z_cases[] = {{"at the prompt", "1", "\r", false},
                                  {"while the letters print", "1\r", "", true}};

class CtrlZ : public TerminalRestore, public ::testing::WithParamInterface<CtrlZCase> {};

TEST_P(CtrlZ, StopsTheRunWithTheTerminalPutBackAndFgGoesOn) {
    const CtrlZCase& c = GetParam();
    SCOPED_TRACE(c.what);
    fs::path paper = scratch.path / "paper.prn", go = scratch.path / "go";
    fs::remove(paper);
    std::string printer =
        c.printing ? "|" + until_made(go.string()) + "exec cat >" + shell_quoted(paper.string())
                   : paper.string();
    test::ShellJob job(master, slave,
                       {QP_PROGRAM, "--disk",
                        (fs::path(QP_SOURCE_DIR) / "examples/letters").string(), "--printer",
                        printer});
    ASSERT_TRUE(job.started());
    auto is_raw = [&] {
        termios now{};
        return tcgetattr(slave, &now) == 0 && !(now.c_lflag & ICANON);
    };

    ASSERT_TRUE(job.wait_until(is_raw)) << "the run never took the terminal";
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    type(c.before_stop);
    if (c.printing) {
        ASSERT_TRUE(job.wait_until([&] {
            return title_shown(title_operations(job.drawn()), "letter ");
        })) << "no title while the letters print";
        ASSERT_TRUE(job.wait_still()); // waiting for the printer
    }
    type("\x1a"); // Ctrl-Z
    EXPECT_EQ(job.next_report(), 'S') << "the run did not stop";
    job.drain();
    EXPECT_TRUE(settings_are(original)) << "the terminal stays raw while the run is stopped";
    EXPECT_TRUE(cursor_shown(job.drawn()));
    EXPECT_TRUE(user_title_back(title_operations(job.drawn())));
    size_t stopped_at = job.drawn().size();

    ASSERT_TRUE(job.fg());
    EXPECT_TRUE(job.wait_until([&] { return settings_are(raw); })) << "raw mode not back after fg";
    write_file(go, ""); // the printer reads on
    type(c.after_fg);
    EXPECT_EQ(job.next_report(), '0') << "the run did not end normally";
    job.drain();
    const std::string& drawn = job.drawn();
    EXPECT_TRUE(settings_are(original));
    EXPECT_TRUE(cursor_shown(drawn));
    std::vector<std::string> titles = title_operations(drawn);
    EXPECT_TRUE(user_title_back(titles)) << testing::PrintToString(titles);
    // After fg, the run's title goes up again over the user's at once,
    // before the next letter's.
    std::vector<std::string> before = title_operations(drawn.substr(0, stopped_at));
    std::vector<std::string> after = title_operations(drawn.substr(stopped_at));
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0], "save");
    if (c.printing) {
        ASSERT_GE(before.size(), 3u);
        EXPECT_EQ(before.back(), "restore");
        EXPECT_EQ(after[1], before[before.size() - 2])
            << "not the title it had: " << ::testing::PrintToString(before) << " then "
            << ::testing::PrintToString(after);
    }
    EXPECT_NE(file_text(paper).find(" 106 File Name: "), std::string::npos) << "the whole paper";
}

INSTANTIATE_TEST_SUITE_P(TerminalRestore, CtrlZ, ::testing::ValuesIn(ctrl_z_cases),
                         [](const auto& info) { return case_name(info.param.what); });

} // namespace
} // namespace qp::test
