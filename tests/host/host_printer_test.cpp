#include "platform/host/printer/printer_port.h"
#include "platform/host/printer/printer_target.h"
#include "platform/host/printer/termination_watch.h"
#include "platform/host/signals.h"
#include "platform/virtual/virtual_machine.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qp {
namespace {

namespace fs = std::filesystem;
using Kind = PrinterTarget::Kind;
using namespace std::string_literals;
using test::file_text;

// Lines of letters, each ended by CR LF, `size` bytes in all.
std::string paper_of(size_t size) {
    std::string text;
    for (size_t line = 0; text.size() < size; ++line)
        text += "      line " + std::to_string(line) + " of the letter\r\n";
    text.resize(size);
    return text;
}

// The size the kernel gives a new pipe (or FIFO).
size_t default_pipe_size() {
    int ends[2];
    if (::pipe(ends) != 0) return 0;
    int size = ::fcntl(ends[1], F_GETPIPE_SZ);
    ::close(ends[0]);
    ::close(ends[1]);
    return size_t(size);
}

// Sends `text` as the BIOS would, one character at a time, up to the first
// character not taken.
struct Printed {
    size_t taken = 0;
    uint8_t status = printer_status::ready; // of the first character not taken
};
Printed print(HostPrinter& printer, std::string_view text) {
    Printed printed;
    for (char c : text) {
        uint8_t status = printer.print_char(0, uint8_t(c));
        if (status != printer_status::ready) {
            printed.status = status;
            return printed;
        }
        ++printed.taken;
    }
    return printed;
}

struct HostPrinterTest : ::testing::Test {
    test::ScratchDir scratch;
    fs::path root = scratch.path;
    PrinterTarget file_target(const fs::path& path) { return {Kind::path, path.string()}; }
};

TEST(PrinterTargets, TextsNameTheirTargets) {
    struct Case {
        std::string_view text;
        Kind kind;
        std::string_view rest;
    } cases[] = {
        {"-", Kind::standard_output, ""},
        {"none", Kind::none, ""},
        {"|lpr -P office", Kind::command, "lpr -P office"},
        {"paper.txt", Kind::path, "paper.txt"},
        {"/dev/usb/lp0", Kind::path, "/dev/usb/lp0"},
        {"./none", Kind::path, "./none"},
        {"--", Kind::path, "--"},
    };
    for (const Case& c : cases) {
        PrinterTarget target = parse_printer_target(c.text);
        EXPECT_EQ(target.kind, c.kind) << c.text;
        EXPECT_EQ(target.text, c.rest) << c.text;
    }
    EXPECT_THROW(parse_printer_target("|"), PrinterError);
    EXPECT_THROW(parse_printer_target("|  "), PrinterError);
}

TEST(PrinterTargets, PortStatusRegisterAsTheBiosAnswersIt) {
    struct Case {
        int port;
        uint8_t status;
    } cases[] = {
        {0xD8, 0x90}, // not busy, acknowledge idle, selected, no error: ready
        {0xF0, 0xB8}, // paper end with the error line low: out of paper (28h)
        {0x50, 0x18}, // busy, error line low: an I/O error
        {0xDF, 0x90}, // the low bits are the BIOS's own
    };
    for (const Case& c : cases)
        EXPECT_EQ(pc_printer_status(c.port), c.status) << c.port;
}

TEST(PrinterTargets, NoneHasNoPort) {
    HostPrinter printer({Kind::none, ""});
    EXPECT_FALSE(printer.has_port());
    EXPECT_EQ(printer.print_char(0, 'A') & 0x09, printer_status::time_out);
    printer.finish();
}

TEST_F(HostPrinterTest, AFileIsAppendedTo) {
    fs::path paper = root / "LPT1.PRN";
    std::ofstream(paper, std::ios::binary) << "earlier run\r\n";
    for (std::string_view text : {"first\r\n", "second, no line end"}) {
        HostPrinter printer(file_target(paper));
        EXPECT_TRUE(printer.has_port());
        EXPECT_EQ(printer.init_port(0), printer_status::ready);
        EXPECT_EQ(print(printer, text).taken, text.size());
        printer.finish();
    }
    EXPECT_EQ(file_text(paper), "earlier run\r\nfirst\r\nsecond, no line end");
}

TEST_F(HostPrinterTest, ALongRunArrivesWholeAndTheReservationIsGivenBack) {
    fs::path paper = root / "long.prn";
    std::string text = paper_of(9 << 20); // beyond one reservation chunk
    {
        HostPrinter printer(file_target(paper));
        ASSERT_EQ(print(printer, text).taken, text.size());
        printer.finish();
    }
    EXPECT_TRUE(file_text(paper) == text);
    struct stat st {};
    ASSERT_EQ(::stat(paper.c_str(), &st), 0);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, text.size() + (1 << 20)) << "space left reserved";
}

TEST_F(HostPrinterTest, AFullDiskIsOutOfPaperExactlyWhereTheSpaceEnds) {
    // The file size limit stands for the disk: the printer reserves within it.
    fs::path paper = root / "full.prn";
    std::ofstream(paper, std::ios::binary) << "old";
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 3 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::unique_ptr<HostPrinter> printer;
    try {
        printer = std::make_unique<HostPrinter>(file_target(paper));
    } catch (...) {
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(printer);

    std::string text = paper_of(4 << 20);
    Printed printed = print(*printer, text);
    EXPECT_EQ(printed.status, printer_status::no_paper);
    EXPECT_EQ(printed.taken, (3u << 20) - 3);
    EXPECT_EQ(printer->print_char(0, 'x'), printer_status::no_paper) << "nothing after it";
    printer->finish();
    EXPECT_TRUE(file_text(paper) == "old" + text.substr(0, printed.taken))
        << "every character taken is on the paper";
}

TEST_F(HostPrinterTest, DevFullIsOutOfPaperAtTheEndOfTheFirstLine) {
    HostPrinter printer({Kind::path, "/dev/full"});
    Printed printed = print(printer, "a line\r\nanother\r\n");
    EXPECT_EQ(printed.status, printer_status::no_paper);
    EXPECT_EQ(printed.taken, 7u) << "the line feed is refused";
    EXPECT_EQ(printer.print_char(0, 'a'), printer_status::no_paper);
    printer.finish();
}

TEST_F(HostPrinterTest, DevNullTakesEverything) {
    HostPrinter printer({Kind::path, "/dev/null"});
    std::string text = paper_of(1 << 20);
    EXPECT_EQ(print(printer, text).taken, text.size());
    printer.finish();
}

TEST_F(HostPrinterTest, ACommandGetsEveryByteAndIsWaitedFor) {
    fs::path out = root / "out", done = root / "done";
    std::string text = paper_of(300000) + "\x1A\xFF\x00 last"s;
    HostPrinter printer(
        {Kind::command, "cat > '" + out.string() + "'; sleep 0.2; : > '" + done.string() + "'"});
    EXPECT_EQ(print(printer, text).taken, text.size());
    printer.finish();
    EXPECT_TRUE(fs::exists(done)) << "finish waits for the command";
    EXPECT_TRUE(file_text(out) == text);
}

TEST_F(HostPrinterTest, ACommandThatFailsIsReportedByFinish) {
    struct Case {
        std::string command;
        std::string message;
    } cases[] = {
        {"cat > /dev/null; exit 3", "exited with status 3"},
        {"cat > /dev/null; kill -TERM $$", "signal 15"},
    };
    for (const Case& c : cases) {
        HostPrinter printer({Kind::command, c.command});
        print(printer, "paper\r\n");
        try {
            printer.finish();
            ADD_FAILURE() << c.command << ": no failure reported";
        } catch (const PrinterFailure& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            EXPECT_EQ(e.status, printer_status::io_error);
        }
    }
}

TEST_F(HostPrinterTest, AReaderThatExitsEarlyIsADeviceFaultAtTheLineEnd) {
    fs::path gone = root / "gone";
    // The reader takes what the pipe holds and goes; the character after it
    // is taken, as the pipe it made room in, and only its line end meets the
    // reader's going.
    const size_t pipe = default_pipe_size();
    HostPrinter printer({Kind::command, "head -c " + std::to_string(pipe) + " > /dev/null; : > '" +
                                            gone.string() + "'"});
    ASSERT_EQ(print(printer, paper_of(pipe + 1)).taken, pipe + 1);
    for (int i = 0; i < 500 && !fs::exists(gone); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(gone));
    // From now on the failure comes, at a line end, with nothing else written.
    Printed printed;
    for (int i = 0; i < 500 && printed.status == printer_status::ready; ++i) {
        printed = print(printer, "some words\r\n");
        if (printed.status == printer_status::ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(printed.status, printer_status::io_error);
    EXPECT_EQ(printed.taken, 11u) << "reported on the line feed";
    EXPECT_EQ(printer.print_char(0, 'x'), printer_status::io_error);
    printer.finish(); // the command itself ended well
}

TEST_F(HostPrinterTest, AStuckReaderTimesOut) {
    fs::path fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (bool reader_there : {true, false}) {
        SCOPED_TRACE(reader_there ? "a reader that never reads" : "no reader at all");
        int reader = reader_there ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        HostPrinter printer(file_target(fifo), 0.3);
        std::string text = paper_of(1 << 20);
        auto start = std::chrono::steady_clock::now();
        Printed printed = print(printer, text);
        double waited =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(printed.status, printer_status::time_out);
        // The printer holds no more than the pipe takes: met while printing.
        EXPECT_EQ(printed.taken, default_pipe_size()) << "what the pipe takes, and no more";
        EXPECT_GE(waited, 0.29);
        EXPECT_LT(waited, 5.0);
        // The run has heard of the time-out: the end waits no second one, and
        // completes its account with what did not arrive: in the pipe of a
        // reader still there, paper it may yet take; without a reader, paper
        // never sent.
        start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW(printer.finish());
        const std::string pipe = std::to_string(default_pipe_size());
        EXPECT_EQ(printer.failure_account(),
                  fifo.string() + " took 0 of " + pipe +
                      " bytes, then nothing for the printer time-out (0.3 s); " + pipe +
                      (reader_there ? " bytes are left in the pipe, for its reader to take"
                                    : " bytes did not arrive"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        if (reader >= 0) ::close(reader);
    }
}

TEST_F(HostPrinterTest, PaperThatCannotGoOutAtTheEndIsReported) {
    fs::path fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    HostPrinter printer(file_target(fifo), 0.2);
    EXPECT_EQ(print(printer, "taken, but nobody reads it\r\n").status, printer_status::ready);
    try {
        printer.finish();
        ADD_FAILURE() << "the paper was not told";
    } catch (const PrinterFailure& e) {
        EXPECT_EQ(e.status, printer_status::time_out) << e.what();
    }
}

TEST_F(HostPrinterTest, StandardOutputToAFileOrAPipe) {
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    std::string text = paper_of(20000);

    fs::path paper = root / "stdout.prn";
    int file = ::open(paper.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
    {
        HostPrinter printer({Kind::standard_output, ""});
        EXPECT_EQ(print(printer, text).taken, text.size());
        printer.finish();
    }

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    char piped[64] = {};
    {
        HostPrinter printer({Kind::standard_output, ""});
        EXPECT_EQ(print(printer, "piped\r\n").taken, 7u);
        // The end waits for the pipe's reader to take the paper.
        std::thread reader([&] { EXPECT_EQ(::read(ends[0], piped, sizeof piped), 7); });
        printer.finish();
        reader.join();
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(ends[0]);

    EXPECT_TRUE(file_text(paper) == text);
    EXPECT_EQ(std::string(piped), "piped\r\n");
}

TEST_F(HostPrinterTest, ATargetThatCannotBeOpenedIsRefused) {
    EXPECT_THROW(HostPrinter(file_target(root / "no" / "such" / "dir")), PrinterError);
    EXPECT_THROW(HostPrinter(file_target(root)), PrinterError);
    // A device that is not there is not made as a file.
    const fs::path device = "/dev/qp-no-such-printer-" + std::to_string(::getpid());
    EXPECT_THROW(HostPrinter(file_target(device)), PrinterError);
    EXPECT_FALSE(fs::exists(device));
}

// A SIGTERM or SIGHUP closes the printer's window through the termination
// watch, at once when one is pending as the window is lent, so that the run's
// next characters go through the watch's look; once the watch is gone, a
// termination leaves the window alone.
TEST(TerminationWatchTest, ATerminationClosesThePrintersWindow) {
    for (bool pending_first : {false, true}) {
        SCOPED_TRACE(pending_first ? "pending when the window is lent" : "while it is open");
        SignalHandlers handlers(false);
        VirtualPrinter printer;
        printer.lend_window(64);
        PrinterBios::Window* room = nullptr;
        {
            TerminationWatch watch(printer);
            if (pending_first) std::raise(SIGTERM);
            room = watch.window(0);
            ASSERT_NE(room, nullptr);
            if (!pending_first) {
                EXPECT_EQ(room->closed.load(), 0);
                std::raise(SIGTERM);
            }
            EXPECT_NE(room->closed.load(), 0);
            EXPECT_THROW(watch.print_char(0, 'x'), TerminationRequest);
        }
        room->closed = 0;
        std::raise(SIGHUP);
        EXPECT_EQ(room->closed.load(), 0);
    }
}

} // namespace
} // namespace qp

namespace qp {
namespace {

// A file system that holds writes or the sync up (a stuck NFS or FUSE mount,
// a dying USB stick), played through the file's calls.
std::atomic<int> write_delay_ms{0}, sync_delay_ms{0};
std::atomic<int> slow_writes_begun{0};
ssize_t slow_write(int fd, const void* data, size_t n) {
    ++slow_writes_begun;
    std::this_thread::sleep_for(std::chrono::milliseconds(write_delay_ms.load()));
    return ::write(fd, data, n);
}
int slow_fsync(int fd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(sync_delay_ms.load()));
    return ::fsync(fd);
}

// Another writer that takes no lock appends to the paper file after the
// run's last write and before its end: the end gives back only the room
// reserved past the run's own paper, so what the other wrote stays, after the
// run's paper, at the bundled disk's size and a large one's.
std::string other_writers_file;
std::atomic<bool> other_has_written{false};
ssize_t write_then_another_appends(int fd, const void* data, size_t n) {
    ssize_t written = ::write(fd, data, n);
    if (!other_has_written.exchange(true)) {
        int other = ::open(other_writers_file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (other >= 0) {
            [[maybe_unused]] ssize_t appended = ::write(other, "ANOTHER'S", 9);
            ::close(other);
        }
    }
    return written;
}

TEST_F(HostPrinterTest, WhatAnotherWriterAppendedBeforeTheEndIsKept) {
    for (size_t size : {size_t(87211), size_t(3) << 20}) {
        SCOPED_TRACE(size);
        const fs::path path = root / ("paper-" + std::to_string(size) + ".prn");
        test::write_file(path, "OLD\r\n");
        other_writers_file = path.string();
        other_has_written = false;
        const std::string paper = paper_of(size);
        // The other writes once, after the run's first block has gone: for
        // the large paper, later blocks follow its bytes.
        file_calls() = {write_then_another_appends, ::fsync};
        {
            HostPrinter printer(file_target(path), 5);
            Printed printed = print(printer, paper);
            EXPECT_EQ(printed.taken, paper.size());
            printer.finish();
        }
        file_calls() = {::write, ::fsync};
        const std::string got = file_text(path);
        EXPECT_TRUE(got.starts_with("OLD\r\n")) << "what was there is kept";
        EXPECT_NE(got.find("ANOTHER'S"), std::string::npos) << "the other's bytes were cut";
        EXPECT_EQ(got.size(), 5 + paper.size() + 9) << "nothing more, nothing less";
    }
}

// The time-out holds for a regular file too: a write or the final sync that
// makes no progress for it is a time-out, and a termination ends the wait at
// once. The bundled disk's paper goes out at the end; a large one's while it
// prints.
class StuckFileSystem : public HostPrinterTest,
                        public ::testing::WithParamInterface<std::tuple<size_t, int>> {
protected:
    enum { slow_writes, stuck_sync, terminated_while_stuck };
    void SetUp() override {
        file_calls() = {slow_write, slow_fsync};
        write_delay_ms = std::get<1>(GetParam()) == stuck_sync ? 0 : 3000;
        sync_delay_ms = std::get<1>(GetParam()) == stuck_sync ? 3000 : 0;
    }
    void TearDown() override { file_calls() = {::write, ::fsync}; }
};

TEST_P(StuckFileSystem, IsATimeOutWithinTheTimeOut) {
    const auto [size, fault] = GetParam();
    const bool terminated = fault == terminated_while_stuck;
    std::atomic<int> ending{0};
    HostPrinter printer(file_target(root / "paper.prn"), terminated ? 600 : 0.3);
    printer.give_up_waiting_when(ending);
    std::thread signal;
    slow_writes_begun = 0;
    if (terminated) // once a write is held up
        signal = std::thread([&ending] {
            while (slow_writes_begun == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ending = SIGTERM;
        });
    auto start = std::chrono::steady_clock::now();
    Printed printed = print(printer, paper_of(size));
    std::string told;
    uint8_t status = printed.status;
    try {
        printer.finish();
        told = printer.failure_account();
    } catch (const PrinterFailure& failure) {
        told = failure.what();
        status = failure.status;
    }
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (signal.joinable()) signal.join();
    EXPECT_LT(waited, 2.5) << "held up by the file system";
    EXPECT_EQ(status & printer_status::time_out, printer_status::time_out) << told;
    const std::string path = (root / "paper.prn").string();
    switch (fault) {
    case slow_writes:
        EXPECT_TRUE(told.starts_with(path + " took 0 of ")) << told;
        // What the printer took is no more than what was printed.
        EXPECT_LE(std::stoul(told.substr(path.size() + 11)), size) << told;
        EXPECT_NE(told.find(", then its writes made no progress for the printer time-out (0.3 s)"),
                  std::string::npos)
            << told;
        break;
    case stuck_sync:
        EXPECT_EQ(printed.taken, size);
        EXPECT_EQ(told, path + " took all " + std::to_string(size) +
                            " bytes, but its sync made no progress for the printer time-out "
                            "(0.3 s)");
        break;
    case terminated_while_stuck:
        EXPECT_NE(told.find("then its writes made no progress until SIGTERM ended the run"),
                  std::string::npos)
            << told;
        break;
    }
}

std::string stuck_case(const ::testing::TestParamInfo<std::tuple<size_t, int>>& info) {
    static const char* const faults[] = {"SlowWrites", "StuckSync", "TerminatedWhileStuck"};
    return std::string(std::get<0>(info.param) < (1u << 20) ? "BundledDisk" : "Large") +
           faults[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckFileSystem,
                         ::testing::Combine(::testing::Values(size_t(87211), size_t(3) << 20),
                                            ::testing::Values(0, 1, 2)),
                         stuck_case);

} // namespace
} // namespace qp
