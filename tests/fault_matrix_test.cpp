// The fault matrix: the real command under every fault its outside world can
// show it — the printer, the letter disk, the keyboard and the signals — with
// the report, the end status and the paper each must give. What was printed
// before a fault is never lost: the paper is always the start of the paper of
// a sound run.
#include "job/catalogue.h"
#include "tests/program_run.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

namespace qp::end_to_end {
namespace {

const fs::path sample_disk = fs::path(QP_SOURCE_DIR) / "examples/letters";

std::string header(int n) {
    return " " + std::to_string(n) + " File Name: " + std::string(LetterCatalogue::entries[n - 1]);
}

bool starts_with(const std::string& text, const std::string& start) {
    return text.compare(0, start.size(), start) == 0;
}

// A letter disk in a scratch directory, and the paper of a sound run of it.
class FaultMatrix : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(disk);
        for (const auto& entry : fs::directory_iterator(sample_disk))
            fs::copy_file(entry.path(), disk / entry.path().filename());
    }

    // Every letter made to measure: `lines` lines of 62 characters, CR LF
    // ended (two lines to a 128-byte record), without 1Ah.
    void make_letters(int lines) {
        fs::remove_all(disk);
        fs::create_directory(disk);
        for (int n = 1; n <= int(LetterCatalogue::entry_count); ++n)
            write_file(letter(n), letter_text(n, lines));
    }
    static std::string letter_text(int n, int lines, const std::string& word = "line") {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            std::string line = "Letter " + std::to_string(n) + " " + word + " " + std::to_string(i);
            line.resize(62, '.');
            text += line + "\r\n";
        }
        return text;
    }
    fs::path letter(int n) const { return disk / std::string(LetterCatalogue::entries[n - 1]); }

    std::vector<std::string> arguments(const std::string& printer,
                                       std::vector<std::string> more = {}) const {
        std::vector<std::string> a{"--disk", disk.string(), "--printer", printer};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }

    // The paper of a sound run from letter 1 on this disk, as it is now.
    std::string sound_paper() {
        fs::path paper = scratch.path / "sound.prn";
        Outcome sound = run_to_end(arguments(paper.string()), "1\r");
        EXPECT_TRUE(sound.exited && sound.status == 0) << sound.screen;
        std::string text = file_text(paper);
        fs::remove(paper);
        EXPECT_TRUE(starts_with(text, "\r\n\r\n\r\n\r\n" + header(1) + "\r\n"));
        return text;
    }

    // The paper is the start of a sound run's paper.
    void expect_start_of(const std::string& paper, const std::string& sound) {
        EXPECT_LE(paper.size(), sound.size());
        EXPECT_TRUE(starts_with(sound, paper))
            << "the paper departs from a sound run's after byte "
            << std::mismatch(paper.begin(), paper.end(), sound.begin()).first - paper.begin();
    }

    // A FIFO with a reader that never reads: a printer there stalls once the
    // pipe is full. The reader stays open until the test ends.
    void make_stuck_printer() {
        ASSERT_EQ(mkfifo(stuck_printer.c_str(), 0600), 0);
        stuck_reader = open(stuck_printer.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(stuck_reader, 0);
    }
    void TearDown() override {
        if (stuck_reader >= 0) close(stuck_reader);
    }

    ScratchDir scratch;
    fs::path disk = scratch.path / "disk";
    fs::path stuck_printer = scratch.path / "stuck";
    int stuck_reader = -1;
};

// ---- the printer ----

TEST_F(FaultMatrix, PrinterFaultsAreReportedAndThePaperTakenArrives) {
    make_letters(120); // 900 KB of paper: far more than the printer buffers
    const std::string sound = sound_paper();
    ASSERT_NO_FATAL_FAILURE(make_stuck_printer());

    struct Row {
        const char* fault;
        std::string printer;
        std::vector<std::string> more;
        std::string report;
    } rows[] = {
        {"disk full", "/dev/full", {}, "Out of Paper"},
        {"the reader gone", "|head -c 100", {}, "Device Fault"},
        {"stuck", stuck_printer.string(), {"--printer-timeout", "1"}, "Device Timeout"},
        {"no port", "none", {}, "Device Unavailable"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        Outcome out = run_to_end(arguments(row.printer, row.more), "1\r");
        ASSERT_FALSE(out.timed_out);
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.status, 3);
        EXPECT_NE(out.screen.find("\n\n" + row.report + " at address "), std::string::npos)
            << out.screen;
        // The command's output is the paper's start: head's 100 bytes.
        EXPECT_EQ(out.paper, row.printer[0] == '|' ? sound.substr(0, 100) : "");
    }

    // What the stuck printer took is the start of the paper.
    std::string stuck_paper;
    char buffer[65536];
    ssize_t n;
    while ((n = read(stuck_reader, buffer, sizeof buffer)) > 0)
        stuck_paper.append(buffer, size_t(n));
    EXPECT_GT(stuck_paper.size(), 0u);
    expect_start_of(stuck_paper, sound);
}

// A printer that fails only once the run has handed over all its paper (it
// all fits in the printer's buffer): the failure is still reported, with what
// did not arrive, and the status is 3.
TEST_F(FaultMatrix, APrinterThatFailsAtTheEndIsReported) {
    const std::string sound = sound_paper();
    fs::path kept = scratch.path / "kept.prn";
    ASSERT_NO_FATAL_FAILURE(make_stuck_printer());
    struct Row {
        const char* fault;
        std::string printer;
        std::string told;
    } rows[] = {
        {"stuck", stuck_printer.string(), "did not arrive: no progress for the printer time-out"},
        {"command fails", "|cat >" + kept.string() + "; exit 4",
         "the printer command exited with status 4"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        Outcome out = run_to_end(arguments(row.printer, {"--printer-timeout", "1"}), "1\r");
        EXPECT_EQ(out.status, 3);
        EXPECT_NE(out.screen.find("\n\nDevice Fault at address "), std::string::npos) << out.screen;
        EXPECT_NE(out.screen.find(row.told), std::string::npos) << out.screen;
    }
    EXPECT_TRUE(file_text(kept) == sound) << "the failing command had the whole paper";
}

// ---- the letter disk ----

TEST_F(FaultMatrix, BadLettersEndTheRunBeforeTheirHeader) {
    const std::string sound = sound_paper();
    const std::string before_third = sound.substr(0, sound.find(header(3)));
    struct Row {
        const char* fault;
        void (*make)(const fs::path& letter);
        std::string report;
    } rows[] = {
        {"missing", [](const fs::path& l) { fs::remove(l); }, "File not found"},
        {"a directory",
         [](const fs::path& l) {
             fs::remove(l);
             fs::create_directory(l);
         },
         "File not found"},
        {"a dangling link",
         [](const fs::path& l) {
             fs::remove(l);
             fs::create_symlink(l.parent_path() / "nowhere", l);
         },
         "File not found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.fault);
        fs::path third = letter(3);
        std::string keep = file_text(third);
        row.make(third);
        Outcome out = run_to_end(arguments("-"), "1\r");
        EXPECT_EQ(out.status, 3);
        EXPECT_NE(out.screen.find("\n" + row.report + " at address "), std::string::npos)
            << out.screen;
        EXPECT_EQ(out.paper, before_third) << "the letters before it are whole";
        fs::remove_all(third);
        write_file(third, keep);
    }
}

TEST_F(FaultMatrix, ALetterThatCannotBeReadIsADiskError) {
    const std::string sound = sound_paper();
    fs::path third = letter(3);
    fs::permissions(third, fs::perms::none);
    ChildOptions options{arguments("-")};
    if (geteuid() == 0) {
        // Root reads any file whatever its permissions: the run is made as
        // the unprivileged user, who can reach the disk but not the letter.
        // The build directory may be closed to that user (a clone in root's
        // home), so the program it runs is a copy beside the disk.
        fs::permissions(scratch.path, fs::perms::all, fs::perm_options::add);
        options.user = 65534;
        options.program = scratch.path / "quillprint";
        fs::copy_file(QP_PROGRAM, options.program);
        fs::permissions(options.program, fs::perms(0755));
    }
    Child child(options);
    ASSERT_TRUE(child.type("1\r"));
    Outcome out = child.finish();
    if (out.exited && (out.status == 126 || out.status == 127))
        GTEST_SKIP() << "the unprivileged user cannot run " << options.program
                     << " (is the temporary directory " << fs::temp_directory_path()
                     << " closed to others?)";
    EXPECT_EQ(out.status, 3);
    EXPECT_NE(out.screen.find("\n\nDisk Media Error at address "), std::string::npos) << out.screen;
    EXPECT_EQ(out.paper, sound.substr(0, sound.find(header(3))));
}

// The disk goes away while the letters print (its directory moved away at
// once): the run ends with "Disk not Ready", and every letter printed before
// is whole.
TEST_F(FaultMatrix, TheDiskRemovedWhileTheLettersPrint) {
    make_letters(120); // 7.5 KB letters: the paper outruns every buffer on the way
    const std::string sound = sound_paper();
    Child child({arguments("-")});
    ASSERT_TRUE(child.type("1\r"));
    ASSERT_TRUE(child.wait_for_paper(header(5)));
    fs::rename(disk, scratch.path / "taken-out");
    Outcome out = child.finish();
    ASSERT_FALSE(out.timed_out);
    EXPECT_EQ(out.status, 3);
    EXPECT_NE(out.screen.find("\n\nDisk not Ready at address "), std::string::npos) << out.screen;
    EXPECT_LT(out.paper.size(), sound.size());
    expect_start_of(out.paper, sound);
    // The letter being read when the disk went is read to its end: the paper
    // stops before a header.
    size_t next = out.paper.size();
    ASSERT_LT(next + 1, sound.size());
    EXPECT_TRUE(sound[next] == ' ' && std::isdigit(uint8_t(sound[next + 1])))
        << "the paper stops inside a letter";
}

// A letter that changes while it is read: the paper holds what the reader
// met, whole lines of it, and the letters after it are whole.
TEST_F(FaultMatrix, ALetterThatShrinksOrGrowsWhileItIsRead) {
    const int big = 20, lines = 32768; // 2 MB: far more than is read ahead or buffered
    make_letters(4);
    write_file(letter(big), letter_text(big, lines));
    const std::string sound = sound_paper();
    const size_t section = sound.find(header(big)), after = sound.find(header(big + 1));

    struct Row {
        const char* change;
        int keep_lines;    // of the letter, once changed
        std::string added; // to its end
    } rows[] = {
        {"shrinks", lines / 2, ""},
        {"grows", lines, letter_text(big, 100, "added")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.change);
        Child child({arguments("-")});
        ASSERT_TRUE(child.type("1\r"));
        ASSERT_TRUE(child.wait_for_paper(header(big)));
        if (row.keep_lines < lines) fs::resize_file(letter(big), size_t(row.keep_lines) * 64);
        if (!row.added.empty()) {
            std::ofstream out(letter(big), std::ios::binary | std::ios::app);
            out << row.added;
        }
        Outcome out = child.finish();
        ASSERT_FALSE(out.timed_out);
        EXPECT_EQ(out.status, 0) << out.screen;
        EXPECT_EQ(out.paper.find('\0'), std::string::npos) << "no filler bytes on the paper";
        // Up to the letter the paper is the sound one, after it too.
        EXPECT_EQ(out.paper.substr(0, section), sound.substr(0, section));
        size_t out_after = out.paper.find(header(big + 1));
        ASSERT_NE(out_after, std::string::npos);
        EXPECT_EQ(out.paper.substr(out_after), sound.substr(after));
        std::string printed = out.paper.substr(section, out_after - section);
        std::string expected = sound.substr(section, after - section);
        if (row.keep_lines < lines)
            expected.resize(header(big).size() + 2 + size_t(row.keep_lines) * (6 + 64));
        else
            for (size_t at = 0; at < row.added.size(); at += 64)
                expected += "      " + row.added.substr(at, 64);
        EXPECT_EQ(printed.size(), expected.size());
        EXPECT_TRUE(printed == expected) << "the letter's paper is not what its file held";
        write_file(letter(big), letter_text(big, lines));
    }
}

// ---- the keyboard and the signals ----

TEST_F(FaultMatrix, KeysThatEndEarlyAreABreak) {
    for (const std::string keys : {"", "1", "12\x1b"}) {
        SCOPED_TRACE(keys);
        Outcome out = run_to_end(arguments("-"), keys);
        EXPECT_EQ(out.status, 3);
        EXPECT_NE(out.screen.find("\n*Break*"), std::string::npos) << out.screen;
        EXPECT_EQ(out.paper, "") << "nothing printed";
    }
}

// A signal while the number is typed: SIGINT is the Ctrl-Break, SIGTERM and
// SIGHUP end the run and the process by that signal; a window change and a
// stop and resume change nothing.
TEST_F(FaultMatrix, SignalsWhileTheNumberIsTyped) {
    const std::string sound = sound_paper();
    struct Row {
        const char* what;
        std::vector<int> signals;
        int status;    // the exit status, or -1
        int killed_by; // the signal that ends the process, or 0
        bool whole_paper;
    } rows[] = {
        {"SIGINT", {SIGINT}, 3, 0, false},
        {"SIGTERM", {SIGTERM}, -1, SIGTERM, false},
        {"SIGHUP", {SIGHUP}, -1, SIGHUP, false},
        {"window change", {SIGWINCH}, 0, 0, true},
        {"stopped and resumed", {SIGTSTP, SIGCONT}, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Child child({arguments("-")});
        ASSERT_TRUE(child.type("1"));
        child.wait_keys_taken();
        for (int signal : row.signals) {
            child.send(signal);
            usleep(100000);
        }
        child.type("\r");
        Outcome out = child.finish();
        ASSERT_FALSE(out.timed_out);
        EXPECT_EQ(out.status, row.status) << out.screen;
        EXPECT_EQ(out.signal, row.killed_by);
        EXPECT_EQ(out.paper, row.whole_paper ? sound : "");
        if (row.signals[0] == SIGINT) {
            EXPECT_NE(out.screen.find("\n*Break*"), std::string::npos) << out.screen;
        }
    }
}

// A signal while the letters print: SIGINT has no effect, SIGTERM and SIGHUP
// end the run; either way the paper the run took arrives, and nothing else.
TEST_F(FaultMatrix, SignalsWhileTheLettersPrint) {
    make_letters(120);
    const std::string sound = sound_paper();
    struct Row {
        const char* what;
        int signal;
        int status, killed_by;
        bool whole_paper;
    } rows[] = {
        {"SIGINT", SIGINT, 0, 0, true},
        {"SIGTERM", SIGTERM, -1, SIGTERM, false},
        {"SIGHUP", SIGHUP, -1, SIGHUP, false},
        {"window change", SIGWINCH, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Child child({arguments("-")});
        ASSERT_TRUE(child.type("1\r"));
        ASSERT_TRUE(child.wait_for_paper(header(5)));
        child.send(row.signal);
        Outcome out = child.finish();
        ASSERT_FALSE(out.timed_out);
        EXPECT_EQ(out.status, row.status) << out.screen;
        EXPECT_EQ(out.signal, row.killed_by);
        if (row.whole_paper) {
            EXPECT_TRUE(out.paper == sound) << "the whole paper";
        } else {
            expect_start_of(out.paper, sound);
        }
    }
}

// SIGTERM while the printer is stuck: the printer's wait gives up at once,
// without waiting out its time-out, answered as that time-out, which is
// reported; then the run ends by the signal, not with a status that looks
// like an ordinary failure.
TEST_F(FaultMatrix, SigtermWhileThePrinterIsStuck) {
    make_letters(120);
    ASSERT_NO_FATAL_FAILURE(make_stuck_printer());
    Child child({arguments(stuck_printer.string(), {"--printer-timeout", "600"})});
    ASSERT_TRUE(child.type("1\r"));
    child.pump(500);
    child.send(SIGTERM);
    auto sent = Clock::now();
    Outcome out = child.finish(60);
    ASSERT_FALSE(out.timed_out) << "the printer's wait held the termination up";
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(30)) << "the time-out was waited out";
    EXPECT_EQ(out.signal, SIGTERM) << out.screen;
    EXPECT_NE(out.screen.find("Device Timeout"), std::string::npos) << out.screen;
}

} // namespace
} // namespace qp::end_to_end
