// Paper to a regular file: the printer hands each full buffer to a writer
// thread and goes on filling the next. These tests hold that path to the
// answers of a printer that writes everything itself: the paper whole across
// many hand-overs wherever the file starts, a write error the writer meets
// told to the run or at the end, and a run ended by a signal, or stopped and
// resumed, leaving on the paper every byte the printer took.
#include "job/catalogue.h"
#include "platform/host/printer/printer_target.h"
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace qp::test {
namespace {

using Kind = PrinterTarget::Kind;
constexpr size_t buffer_size = HostPrinter::file_buffer_size; // a regular file's buffer
constexpr uint8_t failing = 0x09; // the status bits the run-time stops on

// Every byte value, in lines of varied length, `size` bytes in all.
std::string paper_bytes(size_t size) {
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i) {
        text += char(i * 7 % 256);
        if (i % 97 == 0) text += "\r\n";
    }
    text.resize(size);
    return text;
}

// Whether the printer's window is open for `n` characters now.
bool window_open(const PrinterBios::Window& room, size_t n) {
    return size_t(room.end - room.next) >= n && room.closed.load() == 0;
}

// Waits, a few seconds at most, for the printer's threads to close its window.
bool window_closes(const PrinterBios::Window& room) {
    for (int i = 0; i < 1000 && room.closed.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return room.closed.load() != 0;
}

// Sends `text` as the run does, in blocks of many sizes with some characters
// sent alone and some runs written into the window in between, up to the
// first character not taken.
struct Sent {
    size_t taken = 0;
    uint8_t status = printer_status::ready; // of the first character not taken
};
Sent send(HostPrinter& printer, const std::string& text) {
    Sent sent;
    const auto* data = reinterpret_cast<const uint8_t*>(text.data());
    PrinterBios::Window* room = printer.window(0);
    for (size_t size = 1; sent.taken < text.size(); size = (size * 31 + 17) % 3001) {
        size_t n = std::min(size, text.size() - sent.taken);
        uint8_t status = printer_status::ready;
        size_t took = 0;
        if (size % 3 == 1 && room && window_open(*room, n)) {
            std::memcpy(room->next, data + sent.taken, n);
            room->next += n;
            took = n;
        } else if (size % 5 == 0) {
            status = printer.print_char(0, data[sent.taken]);
            took = status == printer_status::ready ? 1 : 0;
        } else {
            took = printer.print_block(0, data + sent.taken, n, failing, status);
        }
        sent.taken += took;
        if (status != printer_status::ready) {
            sent.status = status;
            return sent;
        }
    }
    return sent;
}

// The process's file size limit, lowered for as long as it lives.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
        rlimit lowered = saved_;
        lowered.rlim_cur = bytes;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST(FilePaper, ArrivesWholeAcrossManyHandOvers) {
    ScratchDir scratch;
    const std::string text = paper_bytes(7 * buffer_size + 777);
    struct Case {
        const char* what;
        std::string before;   // already in the file
        bool standard_output; // the file is the run's standard output, at its end
        bool finished;        // finish() is called, else the printer is only destroyed
    } cases[] = {
        {"a new file", "", false, true},
        {"a file with earlier paper", "earlier run\r\n", false, true},
        {"standard output written to before", paper_bytes(1000), true, true},
        {"a printer destroyed without finish", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path paper = scratch.path / "paper.prn";
        write_file(paper, c.before);
        int saved_output = -1;
        if (c.standard_output) {
            // The shell's descriptor: not appending, its offset at the end.
            saved_output = ::dup(STDOUT_FILENO);
            int file = ::open(paper.c_str(), O_WRONLY);
            ASSERT_GE(file, 0);
            ::lseek(file, 0, SEEK_END);
            ::dup2(file, STDOUT_FILENO);
            ::close(file);
        }
        {
            HostPrinter printer(c.standard_output ? PrinterTarget{Kind::standard_output, ""}
                                                  : PrinterTarget{Kind::path, paper.string()});
            Sent sent = send(printer, text);
            EXPECT_EQ(sent.taken, text.size());
            EXPECT_EQ(sent.status, printer_status::ready);
            if (c.finished) {
                EXPECT_NO_THROW(printer.finish());
            }
        }
        if (saved_output >= 0) {
            ::dup2(saved_output, STDOUT_FILENO);
            ::close(saved_output);
        }
        std::string arrived = file_text(paper);
        EXPECT_EQ(arrived.size(), c.before.size() + text.size());
        EXPECT_TRUE(arrived == c.before + text) << "the paper differs from the bytes taken";
        fs::remove(paper);
    }
}

// The file size limit lowered once the printer has reserved its space: the
// writer's own write meets it (a write error the reservation could not
// foresee, as EIO would be).
TEST(FilePaper, AWriteErrorTheWriterMeetsIsToldAtTheNextCharacterOrAtTheEnd) {
    ScratchDir scratch;
    const size_t room = buffer_size + buffer_size / 2; // the second block is cut short
    struct Case {
        const char* what;
        size_t sent;    // bytes the run sends
        bool run_hears; // a character the run sends meets the failure
    } cases[] = {
        // The writer fails on the second block while the run fills the ones
        // after it: a character after it is refused, at the latest the one
        // that hands over a buffer the writer can only have once it is done
        // with the second.
        {"the run goes on", (2 + HostPrinter::file_buffers) * buffer_size, true},
        // The second block is handed over by the last character: only the end
        // can tell what did not arrive.
        {"the run ends", 2 * buffer_size + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path paper = scratch.path / "paper.prn";
        const std::string text = paper_bytes(c.sent);
        {
            HostPrinter printer({Kind::path, paper.string()});
            ASSERT_EQ(send(printer, text.substr(0, 1)).taken, 1u); // the space is reserved
            FileSizeLimit limit(room);
            Sent sent = send(printer, text.substr(1));
            ++sent.taken;
            if (c.run_hears) {
                EXPECT_EQ(sent.status, printer_status::no_paper); // EFBIG is a full disk
                EXPECT_GT(sent.taken, 2 * buffer_size) << "told before the writer could know";
                EXPECT_LE(sent.taken, (1 + HostPrinter::file_buffers) * buffer_size)
                    << "the hand-over did not tell it";
                EXPECT_EQ(printer.print_char(0, 'x'), printer_status::no_paper);
                EXPECT_NO_THROW(printer.finish()) << "the run has heard of it";
            } else {
                EXPECT_EQ(sent.taken, text.size());
                EXPECT_EQ(sent.status, printer_status::ready);
                try {
                    printer.finish();
                    ADD_FAILURE() << "finish told nothing of the paper that did not arrive";
                } catch (const PrinterFailure& e) {
                    EXPECT_EQ(std::string(e.what()),
                              paper.string() + " could not be written: File too large; " +
                                  std::to_string(text.size() - room) + " bytes did not arrive");
                    EXPECT_EQ(e.status, printer_status::no_paper);
                }
            }
        }
        EXPECT_TRUE(file_text(paper) == text.substr(0, room))
            << "the paper is not what was written";
        fs::remove(paper);
    }
}

// The printer's window closes by itself once the writer meets an error, or
// once a pipe's reader has gone: the run's next characters come through
// calls, which tell the failure.
TEST(FilePaper, TheWindowClosesWhenTheWriterFailsOrTheReaderGoes) {
    ScratchDir scratch;
    {
        HostPrinter printer({Kind::path, (scratch.path / "paper.prn").string()});
        PrinterBios::Window& room = *printer.window(0);
        ASSERT_EQ(send(printer, "a").taken, 1u); // the space is reserved
        FileSizeLimit limit(buffer_size + buffer_size / 2);
        // The second buffer is handed over, and cut short by the limit.
        ASSERT_EQ(send(printer, paper_bytes(2 * buffer_size)).taken, 2 * buffer_size);
        EXPECT_TRUE(window_closes(room));
        EXPECT_EQ(printer.print_char(0, 'x'), printer_status::no_paper);
        EXPECT_NO_THROW(printer.finish()) << "the run has heard of it";
    }
    fs::path fifo = scratch.path / "printer.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    HostPrinter printer({Kind::path, fifo.string()});
    PrinterBios::Window& room = *printer.window(0);
    EXPECT_EQ(printer.print_char(0, 'a'), printer_status::ready);
    EXPECT_TRUE(window_open(room, 100)) << "a pipe with its reader lends a window";
    ::close(reader);
    EXPECT_TRUE(window_closes(room));
    uint8_t status = 0;
    EXPECT_EQ(printer.print_block(0, reinterpret_cast<const uint8_t*>("b\r\n"), 3, failing, status),
              2u)
        << "the line feed meets the reader gone";
    EXPECT_EQ(status, printer_status::io_error);
    EXPECT_NO_THROW(printer.finish()) << "the run has heard of it";
}

// ---- whole runs ----

class FilePaperRun : public ::testing::Test {
protected:
    // Letters of 2000 lines of 62 characters: some 15 MB of paper, over a
    // hundred buffers.
    void SetUp() override {
        fs::create_directory(disk);
        for (int n = 1; n <= int(LetterCatalogue::entry_count); ++n) {
            std::string text;
            for (int i = 0; i < 2000; ++i) {
                std::string line = "Letter " + std::to_string(n) + " line " + std::to_string(i);
                line.resize(62, '.');
                text += line + "\r\n";
            }
            write_file(letter(n), text); // a name listed twice holds its later letter
        }
        // The paper the letters make: a top margin, each header and each line
        // indented.
        sound = "\r\n\r\n\r\n\r\n";
        for (int n = 1; n <= int(LetterCatalogue::entry_count); ++n) {
            sound += " " + std::to_string(n) +
                     " File Name: " + std::string(LetterCatalogue::entries[n - 1]) + "\r\n";
            std::string text = file_text(letter(n));
            for (size_t at = 0; at < text.size(); at += 64)
                sound += "      " + text.substr(at, 64);
        }
    }
    fs::path letter(int n) const { return disk / std::string(LetterCatalogue::entries[n - 1]); }
    std::vector<std::string> arguments() const {
        return {"--disk", disk.string(), "--printer", paper.string()};
    }
    size_t paper_size() const {
        std::error_code error;
        auto size = fs::file_size(paper, error);
        return error ? 0 : size_t(size);
    }
    static char process_state(pid_t pid) {
        std::string stat = file_text("/proc/" + std::to_string(pid) + "/stat");
        size_t end = stat.rfind(')');
        return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
    }

    ScratchDir scratch;
    fs::path disk = scratch.path / "disk";
    fs::path paper = scratch.path / "paper.prn";
    std::string sound;
};

TEST_F(FilePaperRun, ASoundRunIsTheWholePaper) {
    Outcome out = run_to_end(arguments(), "1\r");
    EXPECT_TRUE(out.exited && out.status == 0) << out.screen;
    std::string arrived = file_text(paper);
    EXPECT_EQ(arrived.size(), sound.size());
    EXPECT_TRUE(arrived == sound)
        << "the paper departs from the letters after byte "
        << std::mismatch(arrived.begin(), arrived.end(), sound.begin()).first - arrived.begin();
}

// A signal once the paper is a few buffers long: SIGTERM and SIGHUP end the
// run with every byte taken on the paper, which then ends where the run
// stopped sending (at a line end, after a line's indent or after a piece of a
// header), never where a buffer ended; a stop and resume (Ctrl-Z) or SIGINT
// change nothing.
TEST_F(FilePaperRun, ASignalWhileTheLettersPrintLeavesEveryByteTaken) {
    struct Row {
        const char* what;
        int signal;
        int killed_by; // the signal that ends the process, or 0 for a whole run
    } rows[] = {
        {"SIGTERM", SIGTERM, SIGTERM},
        {"SIGHUP", SIGHUP, SIGHUP},
        {"stopped and resumed", SIGTSTP, 0},
        {"SIGINT", SIGINT, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(paper);
        Child child({arguments()});
        ASSERT_TRUE(child.type("1\r"));
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (paper_size() < 3 * buffer_size && Clock::now() < deadline)
            usleep(200);
        ASSERT_GE(paper_size(), 3 * buffer_size);
        if (row.signal == SIGTSTP) {
            child.send(SIGTSTP);
            while (process_state(child.pid()) != 'T' && Clock::now() < deadline)
                usleep(1000);
            EXPECT_EQ(process_state(child.pid()), 'T') << "not stopped";
            EXPECT_LT(paper_size(), sound.size()) << "the run ended before the stop";
        } else {
            // Held still, so that the signal surely comes in the middle of the run.
            child.send(SIGSTOP);
            child.send(row.signal);
        }
        child.send(SIGCONT);
        Outcome out = child.finish();
        ASSERT_FALSE(out.timed_out);
        EXPECT_EQ(out.signal, row.killed_by) << out.screen;
        std::string arrived = file_text(paper);
        if (!row.killed_by) {
            EXPECT_EQ(out.status, 0) << out.screen;
            EXPECT_TRUE(arrived == sound) << "the whole paper";
            continue;
        }
        ASSERT_LT(arrived.size(), sound.size());
        EXPECT_TRUE(sound.compare(0, arrived.size(), arrived) == 0) << "not the paper's start";
        EXPECT_NE(arrived.size() % buffer_size, 0u) << "the paper ends where a buffer ended";
        std::string last_line = arrived.substr(arrived.rfind("\r\n") + 2);
        bool header_piece =
            last_line.size() >= 2 && last_line[0] == ' ' && std::isdigit(uint8_t(last_line[1]));
        EXPECT_TRUE(last_line.empty() || last_line == "      " || header_piece)
            << "the paper ends inside a piece the run sent: \"" << last_line << "\"";
    }
}

} // namespace
} // namespace qp::test
