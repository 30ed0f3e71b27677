// The fault matrix: the real command under every fault its outside world can
// show it — the printer, the letter disk, the keyboard and the signals — with
// the report, the end status and the paper each must give. What was printed
// before a fault is never lost: the paper is always the start of the paper of
// a sound run.
#include "job/catalogue.h"
#include "tests/support/case_names.h"
#include "tests/support/program_run.h"
#include "tests/support/time_outs.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>

#include <atomic>
#include <cctype>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qp::test {
namespace {

const fs::path sample_disk = fs::path(QP_SOURCE_DIR) / "examples/letters";

std::string header(int n) {
    return " " + std::to_string(n) + " File Name: " + std::string(LetterCatalogue::entries[n - 1]);
}

// What a new pipe, or a FIFO, holds.
size_t new_pipe_size() {
    int ends[2];
    if (pipe(ends) != 0) return 0;
    int size = fcntl(ends[1], F_GETPIPE_SZ);
    close(ends[0]);
    close(ends[1]);
    return size_t(size);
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

    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    ScratchDir scratch;
    fs::path disk = scratch.path / "disk";
    fs::path stuck_printer = scratch.path / "stuck";
    int stuck_reader = -1;
};

// ---- the printer ----

// The printer's faults at the sizes users meet: the bundled disk, whose 87 KB
// of paper fit in any buffer on the way, and large letters, 900 KB. Each fault
// gives its one report whatever the size, with the reason on standard error,
// and no wait beyond the time-out.
// Each fault is a test of its own, at each size, so that the faults that
// wait out the time-out wait side by side.
const double fault_timeout = test_seconds(0.5);
// "the printer time-out (0.5 s)", as the lines tell it.
const std::string fault_timeout_text =
    "the printer time-out (" + seconds_text(fault_timeout) + " s)";
struct PrinterFault {
    const char* fault;
    std::string printer; // "{fifo}": a FIFO, read by `reader`
    std::string reader;  // the FIFO's reader, a shell command, or none
    std::string report;  // the one report on the screen
    // The one quillprint: line on standard error ("": no line), whole:
    // {F} is the printer's path, {R} the bytes its reader took, {P} the
    // bytes the printer took and {L} those that did not arrive.
    std::string told;
    size_t read;  // {R}; npos: any
    size_t taken; // bytes the reader kept in the file "taken"; npos: not kept
};
constexpr size_t whole = std::string::npos - 1; // the whole paper

void PrintTo(const PrinterFault& fault, std::ostream* out) {
    *out << fault.fault;
}

// The large letters, or the bundled disk; the fault.
using SizeAndFault = std::tuple<bool, PrinterFault>;

// "Large_TakesEverythingNeverExits": the size and the fault's words.
std::string size_and_fault_name(const ::testing::TestParamInfo<SizeAndFault>& info) {
    return (std::get<0>(info.param) ? "Large_" : "BundledDisk_") +
           case_name(std::get<1>(info.param).fault);
}

class PrinterFaults : public FaultMatrix, public ::testing::WithParamInterface<SizeAndFault> {
protected:
    const double timeout = fault_timeout; // seconds
    using Row = PrinterFault;

    void SetUp() override {
        FaultMatrix::SetUp();
        if (std::get<0>(GetParam())) make_letters(120);
        sound = sound_paper();
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }

    // /bin/sh runs `command` in the scratch directory with the FIFO as its
    // standard input.
    pid_t start_reader(const std::string& command) {
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(fifo.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0 || chdir(scratch.path.c_str()) != 0) _exit(126);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    void check(const Row& row) {
        SCOPED_TRACE(row.fault);
        fs::path taken = scratch.path / "taken";
        fs::remove(taken);
        std::string printer = row.printer == "{fifo}" ? fifo.string() : row.printer;
        if (size_t at = printer.find(">taken"); at != std::string::npos)
            printer.replace(at, 6, ">'" + taken.string() + "'"); // the command's file, here
        pid_t reader = row.reader.empty() ? -1 : start_reader(row.reader);
        auto start = Clock::now();
        Outcome out =
            run_to_end(arguments(printer, {"--printer-timeout", seconds_text(timeout)}), "1\r");
        double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        if (reader > 0) {
            kill(reader, SIGKILL);
            waitpid(reader, nullptr, 0);
        }
        ASSERT_FALSE(out.timed_out);
        EXPECT_TRUE(out.exited);
        EXPECT_EQ(out.status, 3);
        EXPECT_NE(out.screen.find("\n\n" + row.report + " at address "), std::string::npos)
            << out.screen;
        EXPECT_EQ(count(out.screen, " at address "), 1u) << "one run, one report\n" << out.screen;
        expect_told(out.screen, row, printer);
        // The time-out is waited once, and nothing else is waited for.
        if (row.report == "Device Timeout") {
            EXPECT_GE(elapsed, timeout - 0.1);
        }
        EXPECT_LT(elapsed, timeout + test_seconds(1)) << "waited beyond the time-out";
        EXPECT_EQ(out.paper, "");
        if (row.taken != std::string::npos) {
            std::string kept = file_text(taken);
            EXPECT_EQ(kept.size(), row.taken == whole ? sound.size() : row.taken);
            expect_start_of(kept, sound);
        }
    }

    // The account says one thing once, and its counts add up: what the
    // reader took and what did not arrive make what the printer took, which
    // is no more than a sound run's paper.
    void expect_told(const std::string& screen, const Row& row, const std::string& printer) {
        std::vector<std::string> lines;
        for (size_t at = screen.find("\nquillprint: "); at != std::string::npos;
             at = screen.find("\nquillprint: ", at + 1))
            lines.push_back(screen.substr(at + 13, screen.find('\n', at + 1) - at - 13));
        if (row.told.empty()) {
            EXPECT_TRUE(lines.empty()) << screen;
            return;
        }
        ASSERT_EQ(lines.size(), 1u) << "one line, once\n" << screen;
        // Paper left in a pipe may come with paper never sent, which the run
        // still had in hand: that is counted with it.
        std::string line = lines[0];
        size_t unsent = 0;
        std::smatch tail;
        if (row.told.ends_with("left in the pipe, for its reader to take") &&
            std::regex_search(line, tail, std::regex("; ([0-9]+) bytes? did not arrive$"))) {
            unsent = std::stoul(tail[1].str());
            line.erase(size_t(tail.position(0)));
        }
        // The line as a pattern: each count a number, the rest as it is.
        auto literal = [](const std::string& text) {
            std::string escaped;
            for (char c : text)
                escaped += std::isalnum(uint8_t(c)) || c == ' ' ? std::string(1, c)
                                                                : "\\" + std::string(1, c);
            return escaped;
        };
        std::string pattern;
        std::vector<char> marks; // R, P, L in the order they come
        for (size_t i = 0; i < row.told.size(); ++i) {
            if (row.told.compare(i, 3, "{F}") == 0) {
                pattern += literal(printer);
            } else if (row.told[i] == '{' && i + 2 < row.told.size() && row.told[i + 2] == '}') {
                marks.push_back(row.told[i + 1]);
                pattern += "([0-9]+)";
            } else {
                pattern += literal(std::string(1, row.told[i]));
                continue;
            }
            i += 2;
        }
        // One of the counts may be 1 (a command that fails at once may have
        // been handed a single byte): "1 byte", not "1 bytes".
        for (size_t at = pattern.find("([0-9]+) bytes"); at != std::string::npos;
             at = pattern.find("([0-9]+) bytes", at + 1))
            pattern.insert(at + 14, "?");
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, std::regex(pattern))) << lines[0] << "\n is not\n"
                                                                        << row.told;
        std::map<char, size_t> count;
        for (size_t i = 0; i < marks.size(); ++i)
            count[marks[i]] = std::stoul(parts[i + 1].str());
        if (count.contains('L')) count['L'] += unsent;
        if (count.contains('P')) {
            EXPECT_LE(count['P'], sound.size()) << lines[0];
            if (count.contains('R') && count.contains('L')) {
                EXPECT_EQ(count['R'] + count['L'], count['P']) << lines[0];
            }
            if (row.told.find("all {P}") != std::string::npos) {
                EXPECT_EQ(count['P'], sound.size()) << "all of the paper\n" << lines[0];
            }
        }
        if (row.read != std::string::npos) {
            EXPECT_EQ(count['R'], row.read) << lines[0];
        }
    }

    std::string sound;
    fs::path fifo = scratch.path / "fifo";
};

const size_t npos = std::string::npos;

const PrinterFault fifo_faults[] = {
    {"a reader that never reads", "{fifo}", "exec sleep 60", "Device Timeout",
     "{F} took {R} of {P} bytes, then nothing for " + fault_timeout_text +
         "; {L} bytes are left in the pipe, for its reader to take",
     0, npos},
    {"a reader that takes 30,000 bytes and stops", "{fifo}", "head -c 30000 >taken; exec sleep 60",
     "Device Timeout",
     "{F} took {R} of {P} bytes, then nothing for " + fault_timeout_text +
         "; {L} bytes are left in the pipe, for its reader to take",
     30000, 30000},
    {"a reader that takes 30,000 bytes and goes", "{fifo}", "head -c 30000 >taken", "Device Fault",
     "{F}: its reader went after taking {R} of {P} bytes; {L} bytes did not arrive", 30000, 30000},
};

const std::string ended = " bytes, then neither read more nor exited for " + fault_timeout_text +
                          ", and was ended; {L} bytes did not arrive";
const PrinterFault command_faults[] = {
    {"reads nothing, never exits", "|exec sleep 60", "", "Device Timeout",
     "the printer command read {R} of {P}" + ended, 0, npos},
    {"takes 30,000 bytes, never exits", "|head -c 30000 >taken; exec sleep 60", "",
     "Device Timeout", "the printer command read {R} of {P}" + ended, 30000, 30000},
    {"takes everything, never exits", "|cat >taken; exec sleep 60", "", "Device Timeout",
     "the printer command read all {P} bytes, then did not exit for " + fault_timeout_text +
         ", and was ended",
     npos, whole},
    {"takes 30,000 bytes and exits", "|head -c 30000 >taken", "", "Device Fault",
     "the printer command exited after reading {R} of {P} bytes; {L} bytes did not arrive", 30000,
     30000},
    {"exits at once in error", "|false", "", "Device Fault",
     "the printer command exited with status 1 after reading {R} of {P} bytes; {L} bytes "
     "did not arrive",
     0, npos},
    {"takes 100 bytes, exits in error", "|head -c 100 >taken; exit 1", "", "Device Fault",
     "the printer command exited with status 1 after reading {R} of {P} bytes; {L} bytes "
     "did not arrive",
     100, 100},
    {"takes everything, exits in error", "|cat >taken; exit 4", "", "Device Fault",
     "the printer command exited with status 4 after reading all {P} bytes", npos, whole},
    // It exits well within the time-out.
    {"takes 10 bytes, exits later",
     "|dd bs=10 count=1 of=/dev/null 2>/dev/null; exec sleep " + seconds_text(fault_timeout / 3),
     "", "Device Fault",
     "the printer command exited after reading {R} of {P} bytes; {L} bytes did not arrive", 10,
     npos},
};

const PrinterFault disk_and_port_faults[] = {
    {"disk full", "/dev/full", "", "Out of Paper",
     "/dev/full could not be written: No space left on device; 1 byte did not arrive", npos, npos},
    {"no port", "none", "", "Device Unavailable", "", npos, npos},
};

class AFifoWhoseReaderStopsOrGoes : public PrinterFaults {};
class ACommandThatStopsFailsOrLingers : public PrinterFaults {};
class AFullDiskOrNoPort : public PrinterFaults {};

TEST_P(AFifoWhoseReaderStopsOrGoes, GivesItsOneReport) {
    check(std::get<1>(GetParam()));
}
TEST_P(ACommandThatStopsFailsOrLingers, GivesItsOneReport) {
    check(std::get<1>(GetParam()));
}
TEST_P(AFullDiskOrNoPort, GivesItsOneReport) {
    check(std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(PrinterFaults, AFifoWhoseReaderStopsOrGoes,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(fifo_faults)),
                         size_and_fault_name);
INSTANTIATE_TEST_SUITE_P(PrinterFaults, ACommandThatStopsFailsOrLingers,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(command_faults)),
                         size_and_fault_name);
INSTANTIATE_TEST_SUITE_P(PrinterFaults, AFullDiskOrNoPort,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::ValuesIn(disk_and_port_faults)),
                         size_and_fault_name);

// A printer command's own messages and processes: what it says goes to
// quillprint: lines after the run (the last 4 KiB of it), not over the
// dialogue; it has printed when its pipe is drained and its process group is
// done, and nothing it started is left once the run ends.
class CommandMessagesAndProcesses : public FaultMatrix,
                                    public ::testing::WithParamInterface<std::tuple<bool, int>> {
protected:
    enum {
        says_why_it_failed,
        chatters,
        reads_in_the_background,
        lingers_in_the_background,
        quit_while_the_end_waits,
        reads_while_it_is_ended
    };
    void SetUp() override {
        FaultMatrix::SetUp();
        if (std::get<0>(GetParam())) make_letters(120);
        sound = sound_paper();
    }
    static std::vector<std::string> told(const std::string& screen) {
        std::vector<std::string> lines;
        for (size_t at = screen.find("quillprint: "); at != std::string::npos;
             at = screen.find("quillprint: ", at + 1))
            lines.push_back(screen.substr(at + 12, screen.find('\n', at) - at - 12));
        return lines;
    }
    // The process whose number the command left in `file` has ended (it is
    // gone, or a zombie not yet reaped by whoever inherited it), at once or,
    // given `while_it_lands`, within that many milliseconds (a kill sent as
    // the run died).
    static void expect_gone(const fs::path& file, int while_it_lands = 0) {
        std::string text = file_text(file);
        ASSERT_FALSE(text.empty()) << "the command left no process number";
        std::string stat;
        auto gone = [&] {
            stat = file_text("/proc/" + std::to_string(std::stol(text)) + "/stat");
            size_t state = stat.rfind(") ");
            return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
        };
        auto deadline = Clock::now() + std::chrono::milliseconds(while_it_lands);
        while (!gone() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(gone()) << "process " << text << " left running: " << stat;
    }
    std::string sound;
    fs::path taken = scratch.path / "taken";
    fs::path pid_file = scratch.path / "pid";
};

TEST_P(CommandMessagesAndProcesses, AreTheRunsToTell) {
    const std::string to_taken = " >'" + taken.string() + "'";
    const std::string to_pid = " >'" + pid_file.string() + "'";
    switch (std::get<1>(GetParam())) {
    case says_why_it_failed: {
        Outcome out = run_to_end(
            arguments("|echo 'lpr: error - no default destination available.' >&2; exit 1"), "1\r");
        EXPECT_EQ(out.status, 3);
        EXPECT_NE(out.screen.find("\n\nDevice Fault at address "), std::string::npos) << out.screen;
        std::vector<std::string> lines = told(out.screen);
        ASSERT_EQ(lines.size(), 2u) << out.screen;
        EXPECT_TRUE(lines[0].starts_with("the printer command exited with status 1")) << lines[0];
        EXPECT_EQ(lines[1], "printer command: lpr: error - no default destination available.");
        EXPECT_EQ(count(out.screen, "no default destination"), 1u) << "said once\n" << out.screen;
        break;
    }
    case chatters: {
        // 168,894 bytes said: only the last lines, whole, up to 4 KiB.
        Outcome out =
            run_to_end(arguments("|cat" + to_taken + "; seq 1 30000; seq 1 30000 >&2"), "1\r");
        EXPECT_EQ(out.status, 0) << out.screen;
        EXPECT_TRUE(file_text(taken) == sound);
        std::vector<std::string> lines = told(out.screen);
        ASSERT_GE(lines.size(), 2u) << out.screen;
        std::smatch cut;
        ASSERT_TRUE(std::regex_match(lines[0], cut,
                                     std::regex("printer command: \\(([0-9]+) bytes it said "
                                                "before these lines are not shown\\)")))
            << lines[0];
        size_t shown = 0;
        for (size_t i = 1; i < lines.size(); ++i)
            shown += lines[i].size() - std::string("printer command: ").size() + 1;
        EXPECT_LE(shown, 4096u);
        EXPECT_GT(shown, 4000u);
        EXPECT_EQ(std::stoul(cut[1].str()) + shown, 2 * 168894u);
        EXPECT_EQ(lines.back(), "printer command: 30000");
        EXPECT_EQ(lines[lines.size() - 2], "printer command: 29999");
        break;
    }
    case reads_in_the_background: {
        // Its shell exits at once; a job it left reads the paper: printed.
        Outcome out =
            run_to_end(arguments("|exec 3<&0; cat <&3" + to_taken + " & echo $!" + to_pid), "1\r");
        EXPECT_EQ(out.status, 0) << out.screen;
        EXPECT_EQ(out.screen.find("quillprint: "), std::string::npos) << out.screen;
        EXPECT_TRUE(file_text(taken) == sound) << "the whole paper";
        expect_gone(pid_file);
        break;
    }
    case lingers_in_the_background: {
        // A job left holding the paper, never reading: a time-out, and the
        // job ended with the run.
        const double timeout = test_seconds(0.5);
        auto start = Clock::now();
        Outcome out = run_to_end(arguments("|exec 3<&0; sleep 60 <&3 & echo $!" + to_pid,
                                           {"--printer-timeout", seconds_text(timeout)}),
                                 "1\r");
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(),
                  timeout + test_seconds(1.5));
        EXPECT_EQ(out.status, 3) << out.screen;
        EXPECT_NE(out.screen.find("\n\nDevice Timeout at address "), std::string::npos)
            << out.screen;
        expect_gone(pid_file);
        break;
    }
    case reads_while_it_is_ended: {
        // It reads once more when it is asked to end: that counts too.
        Outcome out = run_to_end(arguments("|trap 'head -c 4096 >>'\\''" + taken.string() +
                                               "'\\''; exit 0' TERM; head -c 4096" + to_taken +
                                               "; sleep 10 & wait",
                                           {"--printer-timeout", seconds_text(test_seconds(0.5))}),
                                 "1\r");
        EXPECT_EQ(out.status, 3) << out.screen;
        EXPECT_EQ(file_text(taken).size(), 8192u);
        EXPECT_NE(out.screen.find("quillprint: the printer command read 8192 of "),
                  std::string::npos)
            << out.screen;
        break;
    }
    case quit_while_the_end_waits: {
        // A fatal signal while the end waits for the command: the process
        // dies by it, and the command's group with it. The command has
        // read the whole paper once it tells its process number.
        Child child({arguments("|cat >/dev/null; echo $$" + to_pid + "; exec sleep 60",
                               {"--printer-timeout", "600"})});
        ASSERT_TRUE(child.type("1\r"));
        child.pump(20000, [&] { return file_text(pid_file).ends_with("\n"); });
        ASSERT_TRUE(file_text(pid_file).ends_with("\n")) << "the command never read the paper";
        child.send(SIGQUIT);
        Outcome out = child.finish(30);
        ASSERT_FALSE(out.timed_out);
        EXPECT_EQ(out.signal, SIGQUIT);
        expect_gone(pid_file, 100); // the kill lands
        break;
    }
    }
}

std::string command_case(const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
    static const char* const cases[] = {"SaysWhyItFailed",      "Chatters",
                                        "ReadsInTheBackground", "LingersInTheBackground",
                                        "QuitWhileTheEndWaits", "ReadsWhileItIsEnded"};
    return std::string(std::get<0>(info.param) ? "Large" : "BundledDisk") +
           cases[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandMessagesAndProcesses,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(0, 1, 2, 3, 4, 5)),
                         command_case);

// A socket as the printer (standard output): what its peer read is not
// known, so the line says what was sent to it and that it took nothing more,
// or that it closed.
class SocketPeer : public FaultMatrix, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        FaultMatrix::SetUp();
        if (GetParam()) make_letters(120);
        sound = sound_paper();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    }
    void TearDown() override {
        for (int& fd : ends)
            if (fd >= 0) close(fd);
        FaultMatrix::TearDown();
    }
    std::string sound;
    int ends[2] = {-1, -1};
};

TEST_P(SocketPeer, ThatNeverReadsIsATimeOutTellingWhatWasSent) {
    const double timeout = test_seconds(0.5);
    ChildOptions options{arguments("-", {"--printer-timeout", seconds_text(timeout)})};
    options.output_fd = ends[1];
    Child child(options);
    close(ends[1]);
    ends[1] = -1;
    ASSERT_TRUE(child.type("1\r"));
    Outcome out = child.finish(30);
    ASSERT_FALSE(out.timed_out);
    EXPECT_EQ(out.status, 3);
    EXPECT_NE(out.screen.find("\n\nDevice Timeout at address "), std::string::npos) << out.screen;
    std::smatch told;
    ASSERT_TRUE(std::regex_search(
        out.screen, told,
        std::regex("\nquillprint: standard output was sent ([0-9]+) bytes, then took nothing "
                   "more for the printer time-out \\(" +
                   seconds_text(timeout) + " s\\)(; ([0-9]+) bytes were never sent)?\n")))
        << out.screen;
    size_t sent = std::stoul(told[1].str());
    size_t unsent = told[3].matched ? std::stoul(told[3].str()) : 0;
    EXPECT_GT(sent, 0u);
    EXPECT_LE(sent + unsent, sound.size());
}

TEST_P(SocketPeer, ThatClosesIsAFaultTellingWhatWasSent) {
    if (!GetParam()) GTEST_SKIP() << "the bundled disk's paper fits in the socket's buffers";
    ChildOptions options{arguments("-", {"--printer-timeout", "10"})};
    options.output_fd = ends[1];
    Child child(options);
    close(ends[1]);
    ends[1] = -1;
    ASSERT_TRUE(child.type("1\r"));
    std::string got;
    while (got.size() < 1000) {
        char piece[1000];
        ssize_t n = read(ends[0], piece, 1000 - got.size());
        if (n <= 0) break;
        got.append(piece, size_t(n));
    }
    close(ends[0]);
    ends[0] = -1;
    Outcome out = child.finish(30);
    ASSERT_FALSE(out.timed_out);
    EXPECT_EQ(out.status, 3);
    EXPECT_NE(out.screen.find("\n\nDevice Fault at address "), std::string::npos) << out.screen;
    std::smatch told;
    ASSERT_TRUE(std::regex_search(
        out.screen, told,
        std::regex("\nquillprint: standard output: its peer closed after ([0-9]+) bytes had been "
                   "sent(; ([0-9]+) bytes? w(as|ere) never sent)?\n")))
        << out.screen;
    EXPECT_GE(std::stoul(told[1].str()), 1000u);
}

std::string socket_size(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Large" : "BundledDisk";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SocketPeer, ::testing::Values(false, true), socket_size);

// Paper that piles up: runs printing into one file at once each land their
// paper whole and contiguous after what was there, one after the other; a
// file another run (or a script, with flock(1)) holds is a printer not ready.
class SharedPaperFile : public FaultMatrix,
                        public ::testing::WithParamInterface<std::tuple<bool, int>> {
protected:
    enum { together, held_for_good, held_a_while };
    void SetUp() override {
        FaultMatrix::SetUp();
        if (std::get<0>(GetParam())) make_letters(120);
        sound = sound_paper();
        write_file(paper, before);
    }
    const std::string before = "paper from before\r\n";
    fs::path paper = scratch.path / "shared.prn";
    std::string sound;
};

// A thread of the process waits between two tries (for a lock, say): it
// sleeps in poll() on no descriptor at all.
bool waits_between_tries(pid_t pid) {
    std::error_code error;
    for (const auto& task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const std::string call = file_text(task.path() / "syscall");
        for (long number : {
#ifdef SYS_poll
                 long(SYS_poll),
#endif
                 long(SYS_ppoll)})
            if (call.starts_with(std::to_string(number) + " 0x0 0x0 ")) return true;
    }
    return false;
}

TEST_P(SharedPaperFile, EachRunsPaperLandsWhole) {
    switch (std::get<1>(GetParam())) {
    case together: {
        std::vector<std::unique_ptr<Child>> runs;
        for (int i = 0; i < 3; ++i)
            runs.push_back(std::make_unique<Child>(ChildOptions{arguments(paper.string())}));
        for (auto& run : runs)
            ASSERT_TRUE(run->type("1\r"));
        for (auto& run : runs) {
            Outcome out = run->finish(120);
            EXPECT_TRUE(out.exited && out.status == 0) << out.screen;
        }
        EXPECT_TRUE(file_text(paper) == before + sound + sound + sound)
            << "three whole papers after what was there";
        break;
    }
    case held_for_good:
    case held_a_while: {
        const bool for_good = std::get<1>(GetParam()) == held_for_good;
        const double timeout = test_seconds(for_good ? 0.5 : 1);
        int holder = open(paper.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, LOCK_EX), 0);
        Child child({arguments(paper.string(), {"--printer-timeout", seconds_text(timeout)})});
        ASSERT_TRUE(child.type("1\r"));
        auto start = Clock::now();
        if (!for_good) {
            // Held until the run waits for it (within a third of the
            // time-out at most), well within the time-out.
            child.pump(int(timeout * 1000 / 3), [&] { return waits_between_tries(child.pid()); });
            write_file(paper, before + "the holder's own\r\n"); // what the holder printed
            close(holder);
        }
        Outcome out = child.finish(30);
        double waited = std::chrono::duration<double>(Clock::now() - start).count();
        if (for_good) close(holder);
        if (for_good) {
            EXPECT_EQ(out.status, 3);
            EXPECT_NE(out.screen.find("\n\nDevice Timeout at address "), std::string::npos)
                << out.screen;
            EXPECT_NE(out.screen.find("\nquillprint: " + paper.string() +
                                      " is held by another run, and was not let go for the "
                                      "printer time-out (" +
                                      seconds_text(timeout) + " s)\n"),
                      std::string::npos)
                << out.screen;
            EXPECT_GE(waited, timeout - 0.1);
            EXPECT_LT(waited, 2 * timeout);
            EXPECT_EQ(file_text(paper), before) << "nothing written";
        } else {
            EXPECT_EQ(out.status, 0) << out.screen;
            EXPECT_EQ(out.screen.find("quillprint: "), std::string::npos) << out.screen;
            EXPECT_TRUE(file_text(paper) == before + "the holder's own\r\n" + sound)
                << "the run's paper after the holder's";
        }
        break;
    }
    }
}

std::string shared_paper_case(const ::testing::TestParamInfo<std::tuple<bool, int>>& info) {
    static const char* const cases[] = {"ThreeRunsTogether", "HeldForGood", "HeldAWhile"};
    return std::string(std::get<0>(info.param) ? "Large" : "BundledDisk") +
           cases[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedPaperFile,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::Values(0, 1, 2)),
                         shared_paper_case);

// One run, one report: after an error report or a break, a printer that
// fails while the run ends adds only its quillprint: line.
struct FailureAfterTheEnd {
    const char* what;
    std::string keys, printer, report, told; // "{stuck}": the stuck printer's path
};

void PrintTo(const FailureAfterTheEnd& row, std::ostream* out) {
    *out << row.what;
}

const FailureAfterTheEnd failures_after_the_end[] = {
    {"after a break", "1\x03", "|exit 3", "*Break*", "the printer command exited with status 3"},
    {"after Out of DATA", "107\r", "|cat >/dev/null; exit 3",
     "\n\nOut of DATA at address 1000:0086",
     "the printer command exited with status 3 after reading all 8 bytes"},
    {"a stuck printer after Out of DATA", "107\r", "{stuck}",
     "\n\nOut of DATA at address 1000:0086",
     "{stuck} took 0 of 8 bytes, then nothing for {timeout}; 8 bytes are left in the pipe, for "
     "its reader to take"},
};

class APrinterFailingAfterAReportOrABreak
    : public FaultMatrix,
      public ::testing::WithParamInterface<FailureAfterTheEnd> {};

TEST_P(APrinterFailingAfterAReportOrABreak, AddsNoReport) {
    ASSERT_NO_FATAL_FAILURE(make_stuck_printer());
    FailureAfterTheEnd row = GetParam();
    // Waited out only by the stuck printer, where nothing comes.
    const double timeout = test_seconds(row.printer == "{stuck}" ? 0.5 : 1);
    for (std::string* text : {&row.printer, &row.told})
        if (size_t at = text->find("{stuck}"); at != std::string::npos)
            text->replace(at, 7, stuck_printer.string());
    if (size_t at = row.told.find("{timeout}"); at != std::string::npos)
        row.told.replace(at, 9, "the printer time-out (" + seconds_text(timeout) + " s)");
    SCOPED_TRACE(row.what);
    auto start = Clock::now();
    Outcome out =
        run_to_end(arguments(row.printer, {"--printer-timeout", seconds_text(timeout)}), row.keys);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2 * timeout);
    EXPECT_EQ(out.status, 3);
    size_t report = out.screen.find(row.report);
    EXPECT_NE(report, std::string::npos) << out.screen;
    EXPECT_EQ(out.screen.find(" at address ", report + row.report.size()), std::string::npos)
        << "a second report\n"
        << out.screen;
    EXPECT_NE(out.screen.find("\nquillprint: " + row.told + "\n"), std::string::npos) << out.screen;
    // Out of DATA has its own line, after the printer's.
    const bool out_of_data = row.keys == "107\r";
    if (out_of_data) {
        EXPECT_NE(out.screen.find("\nquillprint: " + row.told +
                                  "\nquillprint: the letter numbers run from 1 to 106\n"),
                  std::string::npos)
            << out.screen;
    }
    EXPECT_EQ(count(out.screen, "quillprint: "), out_of_data ? 2u : 1u) << out.screen;
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, APrinterFailingAfterAReportOrABreak,
                         ::testing::ValuesIn(failures_after_the_end),
                         [](const auto& info) { return case_name(info.param.what); });

// The end of the run waits for a command that has read its paper but lingers:
// SIGTERM and SIGHUP end the run at once; SIGINT is no break there, and the
// wait ends at the time-out.
struct SignalAtTheEnd {
    const char* what;
    int signal;
    double timeout;
    int status, killed_by;
    std::string told; // after "the printer command read all N bytes"
};

void PrintTo(const SignalAtTheEnd& row, std::ostream* out) {
    *out << row.what;
}

const SignalAtTheEnd signals_at_the_end[] = {
    {"SIGTERM", SIGTERM, 600, -1, SIGTERM, " and was ended with the run by SIGTERM"},
    {"SIGHUP", SIGHUP, 600, -1, SIGHUP, " and was ended with the run by SIGHUP"},
    {"SIGINT", SIGINT, fault_timeout, 3, 0,
     ", then did not exit for " + fault_timeout_text + ", and was ended"},
};

class SignalsWhileTheEndWaitsForTheCommand : public FaultMatrix,
                                             public ::testing::WithParamInterface<SignalAtTheEnd> {
};

TEST_P(SignalsWhileTheEndWaitsForTheCommand, EndTheRunOrAreNoBreak) {
    const std::string read_all =
        "the printer command read all " + std::to_string(sound_paper().size()) + " bytes";
    const SignalAtTheEnd& row = GetParam();
    SCOPED_TRACE(row.what);
    // The command has read the whole paper once it has made the file "read".
    const fs::path read = scratch.path / "read";
    Child child({arguments("|cat >/dev/null; : >" + shell_quoted(read.string()) + "; exec sleep 60",
                           {"--printer-timeout", seconds_text(row.timeout)})});
    ASSERT_TRUE(child.type("1\r"));
    child.pump(20000, [&] { return fs::exists(read); });
    ASSERT_TRUE(fs::exists(read)) << "the command never read the paper"; // the end waits
    child.send(row.signal);
    auto sent = Clock::now();
    Outcome out = child.finish(30);
    ASSERT_FALSE(out.timed_out);
    // Within the time-out, for SIGINT; else at once.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(),
              row.signal == SIGINT ? row.timeout + test_seconds(1) : test_seconds(1.5));
    EXPECT_EQ(out.status, row.status) << out.screen;
    EXPECT_EQ(out.signal, row.killed_by);
    EXPECT_EQ(out.screen.find("*Break*"), std::string::npos) << out.screen;
    if (row.signal != SIGINT) {
        // Ended by the signal, not by a time-out: no report.
        EXPECT_EQ(out.screen.find(" at address "), std::string::npos) << out.screen;
    }
    if (row.signal == SIGINT) {
        EXPECT_NE(out.screen.find("\n\nDevice Timeout at address 1000:0144"), std::string::npos)
            << out.screen;
    }
    EXPECT_NE(out.screen.find("\nquillprint: " + read_all + row.told + "\n"), std::string::npos)
        << out.screen;
    EXPECT_EQ(count(out.screen, "quillprint: "), 1u) << out.screen;
}

INSTANTIATE_TEST_SUITE_P(FaultMatrix, SignalsWhileTheEndWaitsForTheCommand,
                         ::testing::ValuesIn(signals_at_the_end),
                         [](const auto& info) { return std::string(info.param.what); });

// Without a thread to be had (few processes allowed), the printer works
// without its helpers: the paper is whole.
TEST_F(FaultMatrix, NoThreadToBeHad) {
    // Root has no process limit: the run is made as the unprivileged user,
    // with a copy of the program beside the disk (the build directory may be
    // closed to that user).
    fs::permissions(scratch.path, fs::perms::all, fs::perm_options::add);
    const fs::path program = scratch.path / "quillprint";
    fs::copy_file(QP_PROGRAM, program);
    fs::permissions(program, fs::perms(0755));
    // Under the address sanitizer, the leak check at exit needs a thread of
    // its own: it is left out for these runs.
    const char* sanitizer = getenv("ASAN_OPTIONS");
    const std::string saved = sanitizer ? sanitizer : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    struct Restore {
        const std::string& value;
        bool had;
        ~Restore() { had ? setenv("ASAN_OPTIONS", value.c_str(), 1) : unsetenv("ASAN_OPTIONS"); }
    } restore{saved, sanitizer != nullptr};
    for (bool large : {false, true}) {
        if (large) make_letters(120);
        fs::permissions(disk, fs::perms::all, fs::perm_options::add);
        const std::string sound = sound_paper();
        for (std::string printer : {std::string("-"), (scratch.path / "threadless.prn").string()}) {
            SCOPED_TRACE(printer + (large ? ", large" : ", bundled"));
            ChildOptions options{arguments(printer)};
            options.user = 65534;
            options.process_limit = 1;
            options.program = program;
            Child child(options);
            child.type("1\r");
            Outcome out = child.finish();
            if (out.exited && (out.status == 126 || out.status == 127))
                GTEST_SKIP() << "the unprivileged user cannot run " << program;
            EXPECT_TRUE(out.exited) << "ended by signal " << out.signal;
            EXPECT_EQ(out.status, 0) << out.screen;
            std::string paper = printer == "-" ? out.paper : file_text(printer);
            EXPECT_TRUE(paper == sound) << "the paper is not whole";
            if (printer != "-") fs::remove(printer);
        }
    }
}

// Standard error a pipe whose reader has gone: the run still ends with its
// own status, not by SIGPIPE.
TEST_F(FaultMatrix, StandardErrorGone) {
    for (const char* printer : {"none", "-"}) {
        SCOPED_TRACE(printer);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        ChildOptions options{arguments(printer)};
        options.error_fd = ends[1];
        Child child(options);
        close(ends[1]);
        child.type("1\r");
        Outcome out = child.finish();
        EXPECT_TRUE(out.exited) << "ended by signal " << out.signal;
        EXPECT_EQ(out.status, std::string(printer) == "none" ? 3 : 0);
    }
}

// A printer path that is, or would become, one of the letters, or a device
// that is not there: a usage error before anything runs, and nothing written.
TEST_F(FaultMatrix, PrinterTargetsThatWouldWriteTheDiskOrMakeADevice) {
    const std::string bo = file_text(letter(106));
    fs::remove(letter(17)); // "nopifo": a new file of that name would become the letter
    fs::create_symlink(letter(106), scratch.path / "link");
    const fs::path no_device = "/dev/quillprint-no-such-printer-" + std::to_string(getpid());
    for (const fs::path& target :
         {letter(106), disk / "BO", disk / "NoPiFo", scratch.path / "link", no_device}) {
        SCOPED_TRACE(target);
        Outcome out = run_to_end(arguments(target.string()), "1\r");
        EXPECT_EQ(out.status, 2) << out.screen;
        EXPECT_NE(out.screen.find("quillprint: "), std::string::npos);
        EXPECT_EQ(file_text(letter(106)), bo);
        EXPECT_FALSE(fs::exists(no_device));
        EXPECT_FALSE(fs::exists(letter(17)));
    }
    // Paper beside the letters is fine.
    Outcome out = run_to_end(arguments((disk / "LPT1.PRN").string()), "106\r");
    EXPECT_EQ(out.status, 0) << out.screen;
    EXPECT_FALSE(file_text(disk / "LPT1.PRN").empty());
}

// A file size limit (ulimit -f) under any target is a full disk: "Out of
// Paper", the paper up to the limit, and nothing left behind; never the
// process killed by SIGXFSZ. The limit is set by a shell that does not ignore
// the signal itself, so the program must.
TEST_F(FaultMatrix, AFileSizeLimitIsOutOfPaperForEveryTarget) {
    struct Size {
        const char* disk;
        int letter_lines;     // 0: the bundled disk
        int limit_blocks;     // of 512 bytes, as the shell counts them
        int pdf_limit_blocks; // a PDF's pages take less room
    } sizes[] = {{"the bundled disk", 0, 100, 100}, {"large letters", 120, 800, 200}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(size.disk);
        if (size.letter_lines) make_letters(size.letter_lines);
        const std::string sound = sound_paper();
        const size_t limit = size_t(size.limit_blocks) * 512;
        ASSERT_GT(sound.size(), limit);
        for (const std::string target : {"file", "pdf", "standard output"}) {
            SCOPED_TRACE(target);
            fs::path out = scratch.path / "out";
            fs::create_directory(out);
            fs::path paper = out / (target == "pdf" ? "paper.pdf" : "paper.prn");
            std::string printer = target == "file"  ? paper.string()
                                  : target == "pdf" ? "pdf:" + paper.string()
                                                    : "-";
            int output = -1;
            if (target == "standard output") {
                output = open(paper.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
                ASSERT_GE(output, 0);
            }
            ChildOptions options;
            options.program = "/bin/sh";
            int blocks = target == "pdf" ? size.pdf_limit_blocks : size.limit_blocks;
            options.arguments = {
                "-c", "ulimit -f " + std::to_string(blocks) + "; exec \"$0\" \"$@\"", QP_PROGRAM};
            for (const std::string& a : arguments(printer))
                options.arguments.push_back(a);
            options.output_fd = output;
            Child child(options);
            ASSERT_TRUE(child.type("1\r"));
            Outcome result = child.finish(60);
            if (output >= 0) close(output);
            ASSERT_FALSE(result.timed_out);
            EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
            EXPECT_EQ(result.status, 3) << result.screen;
            EXPECT_NE(result.screen.find("Out of Paper at address "), std::string::npos)
                << result.screen;
            EXPECT_NE(result.screen.find("File too large"), std::string::npos) << result.screen;
            if (target == "pdf") {
                EXPECT_FALSE(fs::exists(paper)) << "a PDF is not left half-written";
            } else {
                std::string got = file_text(paper);
                EXPECT_EQ(got.size(), limit);
                expect_start_of(got, sound);
            }
            size_t left = 0;
            for (const auto& entry : fs::directory_iterator(out))
                left += entry.path() != paper;
            EXPECT_EQ(left, 0u) << "nothing left behind";
            fs::remove_all(out);
        }
    }
}

// A printer on a terminal line (a pty here, as a serial port's ttyS0 or
// ttyUSB0): the paper's bytes arrive exactly, each LF without a CR added;
// while the run prints the line's output processing is off and its speed
// and flow control are as they were; afterwards its settings are back, on
// every way out: the end of the run, SIGTERM, and a fatal signal (SIGQUIT,
// with no terminal for the screen).
TEST_F(FaultMatrix, APrinterOnATerminalLine) {
    struct Way {
        const char* what;
        int signal; // sent once paper arrived, or 0
    } ways[] = {{"the end of the run", 0}, {"SIGTERM", SIGTERM}, {"SIGQUIT", SIGQUIT}};
    for (int lines : {0, 120}) { // the bundled disk, then large letters
        SCOPED_TRACE(lines);
        if (lines) make_letters(lines);
        const std::string sound = sound_paper();
        for (const Way& way : ways) {
            SCOPED_TRACE(way.what);
            int master = -1, line = -1;
            ASSERT_EQ(openpty(&master, &line, nullptr, nullptr, nullptr), 0);
            const std::string name = ttyname(line);
            termios settings{};
            ASSERT_EQ(tcgetattr(line, &settings), 0);
            cfsetispeed(&settings, B9600);
            cfsetospeed(&settings, B9600);
            settings.c_iflag |= IXON;
            settings.c_oflag |= OPOST | ONLCR;
            ASSERT_EQ(tcsetattr(line, TCSANOW, &settings), 0);
            ASSERT_EQ(tcgetattr(line, &settings), 0);

            std::string paper;
            std::atomic<size_t> arrived{0};
            // The reader takes the line's bytes until the run has ended (its
            // end wakes it: a byte in `ended`) and the whole paper of a run
            // that ends by itself is there, or nothing more has come for a
            // tenth of a second: the last bytes may still be on their way
            // through the pty.
            int ended[2];
            ASSERT_EQ(pipe(ended), 0);
            const size_t whole_paper = way.signal ? 0 : sound.size();
            std::thread reader([&] {
                char buffer[65536];
                bool over = false;
                for (;;) {
                    if (over && paper.size() >= whole_paper) break;
                    pollfd p[2] = {{master, POLLIN, 0}, {over ? -1 : ended[0], POLLIN, 0}};
                    int ready = poll(p, 2, over ? 100 : -1);
                    if (ready > 0 && p[0].revents) {
                        ssize_t n = read(master, buffer, sizeof buffer);
                        if (n <= 0) break;
                        paper.append(buffer, size_t(n));
                        arrived = paper.size();
                    } else if (ready > 0 && p[1].revents) {
                        over = true;
                    } else if (ready == 0 || over) {
                        break;
                    }
                }
            });
            Child child({arguments(name)});
            ASSERT_TRUE(child.type("1\r"));
            child.pump(10000, [&] { return arrived > 0; });
            termios during{};
            EXPECT_EQ(tcgetattr(line, &during), 0);
            if (arrived < sound.size()) { // still printing: the line as the run has it
                EXPECT_EQ(during.c_oflag & OPOST, 0u) << "output processing is off";
                EXPECT_EQ(cfgetospeed(&during), speed_t(B9600));
                EXPECT_NE(during.c_iflag & IXON, 0u) << "flow control is kept";
            }
            if (way.signal) child.send(way.signal);
            Outcome out = child.finish(60);
            EXPECT_EQ(write(ended[1], "", 1), 1);
            reader.join();
            close(ended[0]);
            close(ended[1]);
            ASSERT_FALSE(out.timed_out);
            if (!way.signal) {
                EXPECT_EQ(out.status, 0) << out.screen;
                EXPECT_EQ(paper.size(), sound.size());
                EXPECT_TRUE(paper == sound) << "the paper's bytes exactly";
            } else {
                EXPECT_EQ(out.signal, way.signal) << out.screen;
                expect_start_of(paper, sound);
            }
            termios after{};
            ASSERT_EQ(tcgetattr(line, &after), 0);
            EXPECT_EQ(after.c_oflag, settings.c_oflag) << "the line's settings are back";
            EXPECT_EQ(after.c_iflag, settings.c_iflag);
            EXPECT_EQ(after.c_cflag, settings.c_cflag);
            EXPECT_EQ(after.c_lflag, settings.c_lflag);
            EXPECT_EQ(cfgetospeed(&after), speed_t(B9600));
            close(master);
            close(line);
        }
    }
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

// A letter that changes while it is read: one that grows is read up to its
// size when it was opened, and the letters after it are whole; one that is
// cut short ends the run with "Disk Media Error" and a line that says how far
// it got, the paper holding whole lines of what the reader met.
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
        {"emptied, as an editor saves in place", 0, ""},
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
        EXPECT_EQ(out.paper.find('\0'), std::string::npos) << "no filler bytes on the paper";
        // Up to the letter the paper is the sound one.
        EXPECT_EQ(out.paper.substr(0, section), sound.substr(0, section));
        if (row.keep_lines < lines) {
            // Cut short: the run ends in the letter, after whole lines of it.
            EXPECT_EQ(out.status, 3) << out.screen;
            EXPECT_NE(out.screen.find("\n\nDisk Media Error at address "), std::string::npos)
                << out.screen;
            EXPECT_NE(out.screen.find("\nquillprint: letter " + std::to_string(big) + " (" +
                                      std::string(LetterCatalogue::entries[big - 1]) +
                                      ") was cut short while it printed: "),
                      std::string::npos)
                << out.screen;
            if (row.keep_lines > 0) {
                EXPECT_NE(out.screen.find(" printed: " + std::to_string(row.keep_lines * 64) +
                                          " of " + std::to_string(lines * 64) + " bytes\n"),
                          std::string::npos)
                    << out.screen;
            }
            expect_start_of(out.paper, sound);
            EXPECT_GE(out.paper.size(), section + header(big).size());
            // Never more than the lines the letter held up to its cut (an
            // emptied one's cut comes after what was read ahead).
            if (row.keep_lines > 0) {
                EXPECT_LE(out.paper.size(),
                          section + header(big).size() + 2 + size_t(row.keep_lines) * (6 + 64));
            }
            EXPECT_EQ(out.paper.find(header(big + 1)), std::string::npos);
            write_file(letter(big), letter_text(big, lines));
            continue;
        }
        EXPECT_EQ(out.status, 0) << out.screen;
        size_t out_after = out.paper.find(header(big + 1));
        ASSERT_NE(out_after, std::string::npos);
        EXPECT_EQ(out.paper.substr(out_after), sound.substr(after));
        // One that grows ends at the size it had when it was opened, so what
        // was added is not printed.
        std::string printed = out.paper.substr(section, out_after - section);
        EXPECT_TRUE(printed == sound.substr(section, after - section))
            << "the letter's paper is not what its file held";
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

// Standard input, output or error closed by the shell (`<&-`): no file the
// run opens takes its place. A closed standard input is keys that ended
// before Enter, at once, whatever the printer; a closed standard output is
// no printer; a closed standard error loses only its lines.
TEST_F(FaultMatrix, ClosedStandardStreams) {
    fs::path fifo = scratch.path / "fifo"; // nobody reads it
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto run_closed = [&](const std::string& closing, const std::vector<std::string>& args,
                          const std::string& keys) {
        ChildOptions options;
        options.program = "/bin/sh";
        options.arguments = {"-c", "exec \"$0\" \"$@\" " + closing, QP_PROGRAM};
        options.arguments.insert(options.arguments.end(), args.begin(), args.end());
        Child child(options);
        child.type(keys);
        return child.finish(10);
    };
    for (const std::string& printer : {std::string("-"), std::string("|cat >/dev/null"),
                                       fifo.string(), (scratch.path / "paper.prn").string()}) {
        SCOPED_TRACE(printer);
        auto started = Clock::now();
        Outcome out = run_closed("<&-", arguments(printer), "");
        ASSERT_FALSE(out.timed_out) << "the keyboard waited on another file";
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(out.status, 3) << out.screen;
        EXPECT_NE(out.screen.find("\n*Break*"), std::string::npos) << out.screen;
        EXPECT_EQ(out.paper, "");
    }
    Outcome no_output = run_closed(">&-", arguments("-"), "1\r");
    EXPECT_EQ(no_output.status, 2) << no_output.screen;
    EXPECT_NE(no_output.screen.find("standard output, which is closed"), std::string::npos)
        << no_output.screen;

    for (int lines : {0, 120}) { // the bundled disk, then large letters
        SCOPED_TRACE(lines);
        if (lines) make_letters(lines);
        const std::string sound = sound_paper();
        fs::path paper = scratch.path / "quiet.prn";
        Outcome quiet = run_closed("2>&-", arguments(paper.string()), "1\r");
        EXPECT_EQ(quiet.status, 0) << quiet.screen;
        EXPECT_TRUE(file_text(paper) == sound) << "the whole paper";
        fs::remove(paper);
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
        for (int signal : row.signals)
            child.send_and_wait_taken(signal);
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

// SIGTERM or SIGHUP while the printer is stuck: the printer's wait gives up
// at once, without waiting out its time-out; nothing timed out, so there is
// no report: the run ends by the signal, and its line says so and how far
// the paper got. What the pipe holds is still there for its reader.
class SignalWhileThePrinterIsStuck : public FaultMatrix,
                                     public ::testing::WithParamInterface<int> {};

TEST_P(SignalWhileThePrinterIsStuck, EndsTheRunWithoutAReport) {
    const int signal = GetParam();
    make_letters(120);
    ASSERT_NO_FATAL_FAILURE(make_stuck_printer());
    Child child({arguments(stuck_printer.string(), {"--printer-timeout", "600"})});
    ASSERT_TRUE(child.type("1\r"));
    // Stuck: the pipe is full.
    const int full = int(new_pipe_size());
    int held = 0;
    child.pump(20000, [&] { return ioctl(stuck_reader, FIONREAD, &held) == 0 && held >= full; });
    ASSERT_EQ(held, full) << "the printer's pipe never filled";
    child.send(signal);
    auto sent = Clock::now();
    Outcome out = child.finish(60);
    ASSERT_FALSE(out.timed_out) << "the printer's wait held the termination up";
    EXPECT_LT(Clock::now() - sent, std::chrono::seconds(30)) << "the time-out was waited out";
    EXPECT_EQ(out.signal, signal) << out.screen;
    EXPECT_EQ(out.screen.find(" at address "), std::string::npos) << out.screen;
    const std::string pipe = std::to_string(new_pipe_size());
    EXPECT_NE(out.screen.find("\nquillprint: " + stuck_printer.string() + " took 0 of " + pipe +
                              " bytes, then nothing until " +
                              (signal == SIGTERM ? "SIGTERM" : "SIGHUP") + " ended the run; " +
                              pipe + " bytes are left in the pipe, for its reader to take\n"),
              std::string::npos)
        << out.screen;
    EXPECT_EQ(count(out.screen, "quillprint: "), 1u) << out.screen;
}

std::string signal_case(const ::testing::TestParamInfo<int>& info) {
    return info.param == SIGTERM ? "SIGTERM" : "SIGHUP";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileThePrinterIsStuck, ::testing::Values(SIGTERM, SIGHUP),
                         signal_case);

} // namespace
} // namespace qp::test
