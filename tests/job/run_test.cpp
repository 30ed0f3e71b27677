// Whole runs of the run-time on the virtual machine: the screen, the paper and
// the end status of a run from the typed number to its one way out.
#include "job/catalogue.h"
#include "job/print_job.h"
#include "platform/virtual/virtual_machine.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace qp {
namespace {

using test::file_text;

// The four rows a run shows before its "? " prompt. The tests build their expected screens by
// appending the prompt, the typed text and whatever follows it; in 80 columns these lines fill
// rows 0 to 3, so the first entry stands on row 4.
const std::string dialogue = "This program prints the Quillfold letters out on paper\n"
                             "Make sure your printer is on with plenty of paper.\n"
                             "Put the Quillfold letter disk in the defalt disk drive.\n"
                             "What letter number do you want to start printing at?\n";

// The sample disk's lines: every line is CR LF-ended and shorter than 74
// characters, and the text ends with 1Ah, so each prints as six blanks, the
// line and CR LF.
std::string sample_paper(int first, int last = 106) {
    // The top margin of four line ends, 8 bytes in all. The tests that cut into this text count on
    // that length.
    std::string paper = "\r\n\r\n\r\n\r\n";
    for (int n = first; n <= last; ++n) {
        // Letter numbers start at 1 and the table at 0, so letter 106 is entries[105].
        std::string name(LetterCatalogue::entries[n - 1]);
        paper += " " + std::to_string(n) + " File Name: " + name + "\r\n";
        std::string text =
            file_text(std::filesystem::path(QP_SOURCE_DIR) / "examples/letters" / name);
        // The text stops before the first 1Ah, which is itself not printed. A sample without one
        // would make find() answer npos and resize() throw.
        text.resize(text.find('\x1A'));
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find("\r\n", start);
            paper += "      " + text.substr(start, end - start) + "\r\n";
            // Steps over the CR LF. The text has to end in CR LF, so that start lands exactly on
            // text.size() and the loop stops.
            start = end + 2;
        }
    }
    return paper;
}

// One virtual machine loaded with the sample letters, and what a run on it left behind. Keys,
// faults and changed files are set on vm before go(), because the run takes place entirely inside
// that call; the paper, screen and counters are read from vm afterwards.
struct VirtualRun {
    // Mode 3 gives the 80-column screen that dialogue is written for; the forty-column test passes
    // 4 instead.
    explicit VirtualRun(uint8_t mode = 3) : vm(mode) {
        // Copies the sample files into the virtual disk, so a test can empty or remove a letter
        // without touching the source tree. Names that start with a dot are left out.
        for (const auto& entry : std::filesystem::directory_iterator(
                 std::filesystem::path(QP_SOURCE_DIR) / "examples/letters"))
            if (entry.path().filename().string()[0] != '.')
                vm.dos.add_file(entry.path().filename().string(), file_text(entry.path()));
    }
    // The job lives only as long as this call, so its account of a disk failure is copied out
    // before it is destroyed. Checks made after go(), such as the count of open files, therefore
    // see the machine once the job is gone.
    uint8_t go() {
        PrintJob job(platform);
        status = job.run();
        disk_failure = job.runtime().disk_failure();
        return status;
    }
    const std::string& paper() const { return vm.printer.paper[0]; }
    std::string screen() const { return vm.video.screen_text(); }

    // Has to be declared before platform, whose initializer calls vm.platform(): members are built
    // in the order of their declaration.
    VirtualMachine vm;
    Platform platform = vm.platform();
    // 0xFF is neither of the end statuses expected here, 0 and 3, so it cannot pass for the result
    // of a run.
    uint8_t status = 0xFF;
    std::string disk_failure; // what the run kept of a disk failure
};

TEST(RunTest, AWholeRunFromOnePrintsEveryLetterAndEndsNormally) {
    VirtualRun run;
    run.vm.keyboard.type("1\r");
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.paper(), sample_paper(1));
    EXPECT_EQ(run.screen(), dialogue + "? 1\n");
    // Rows count from 0: the entry is on row 4, Enter moves to row 5, and the end's own line end
    // gives row 6.
    EXPECT_EQ(run.vm.video.cursor_row(), 6) << "the end adds one line end below the entry's row";
    EXPECT_EQ(run.vm.bios_data.end_status, 0);
    EXPECT_FALSE(run.vm.video.cursor_hidden());
    EXPECT_EQ(run.vm.dos.open_files(), 0);
}

// The run starts at the first letter whose number is not below the typed one: 5.5 passes over
// letter 5 and gives 6, while .5, -3 and an empty entry all give 1.
TEST(RunTest, StartNumbersPickTheFirstLetter) {
    struct Case {
        const char* typed;
        int first;
    } cases[] = {{"5.5\r", 6}, {"5\r", 5}, {"106\r", 106}, {"\r", 1}, {"-3\r", 1}, {".5\r", 1}};
    for (const Case& c : cases) {
        VirtualRun run;
        run.vm.keyboard.type(c.typed);
        EXPECT_EQ(run.go(), 0) << c.typed;
        EXPECT_EQ(run.paper(), sample_paper(c.first)) << c.typed;
    }
}

TEST(RunTest, AStartBeyondTheCatalogueReportsOutOfData) {
    VirtualRun run;
    run.vm.keyboard.type("107\r");
    EXPECT_EQ(run.go(), 3);
    // The margin goes out before the catalogue is searched, so the paper holds the four line ends
    // although no letter is found.
    EXPECT_EQ(run.paper(), "\r\n\r\n\r\n\r\n");
    EXPECT_EQ(run.screen(), dialogue + "? 107\n\nOut of DATA at address 1000:0086\n");
    // The entry is on row 4, an empty row 5 follows, the report is on row 6 and its empty line on
    // row 7, which leaves the cursor on row 8.
    EXPECT_EQ(run.vm.video.cursor_row(), 8) << "an empty line follows the report";
    EXPECT_EQ(run.vm.bios_data.end_status, 3);
}

TEST(RunTest, ABadEntryAndAnOverflowAreAskedAgain) {
    VirtualRun run;
    // Three entries are queued at once. 12abc is not a number and gets the redo line alone; 1E40
    // is well formed but too large, so Overflow comes before the same redo line; 106 is then
    // accepted.
    run.vm.keyboard.type("12abc\r1E40\r106\r");
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.screen(), dialogue + "? 12abc\n?Redo from start\n"
                                       "? 1E40\nOverflow\n?Redo from start\n"
                                       "? 106\n");
    EXPECT_EQ(run.paper(), sample_paper(106));
}

// A break can arrive as the character 03h among the keys or as the keyboard's break signal, and
// both must give the same screen and status. The paper stays empty, without even the margin, since
// printing starts only after an entry is accepted.
TEST(RunTest, ABreakWhileTypingEndsTheRunWithoutPrinting) {
    for (bool typed_ctrl_c : {true, false}) {
        VirtualRun run;
        run.vm.keyboard.type("12");
        if (typed_ctrl_c)
            run.vm.keyboard.type("\x03");
        else
            run.vm.keyboard.send_break();
        EXPECT_EQ(run.go(), 3);
        EXPECT_EQ(run.screen(), dialogue + "? 12\n*Break*\n");
        EXPECT_EQ(run.paper(), "");
        EXPECT_FALSE(run.vm.video.cursor_hidden());
    }
}

TEST(RunTest, AnEmptyLetterPrintsItsHeaderAlone) {
    VirtualRun run;
    // The file is emptied but stays in the directory, so its open succeeds and the run goes on to
    // letter 3. Removing the file, as the next test does, ends the run instead.
    run.vm.dos.file(0, "MODEDU")->clear();
    run.vm.keyboard.type("1\r");
    EXPECT_EQ(run.go(), 0);
    // sample_paper(3) begins with a margin of its own; substr(8) drops those four CR LF pairs, as
    // the margin is printed once a run.
    EXPECT_EQ(run.paper(),
              sample_paper(1, 1) + " 2 File Name: MODEDU\r\n" + sample_paper(3).substr(8));
}

TEST(RunTest, AMissingLetterEndsTheRunBeforeItsHeader) {
    VirtualRun run;
    run.vm.dos.remove_file(0, "MODEDU");
    run.vm.keyboard.type("1\r");
    EXPECT_EQ(run.go(), 3);
    // Letter 2 leaves no trace on the paper: its file is opened before its header is printed, so a
    // failed open comes first.
    EXPECT_EQ(run.paper(), sample_paper(1, 1));
    EXPECT_EQ(run.screen(), dialogue + "? 1\n\nFile not found at address 1000:00B1\n");
}

// Beside the report on the screen, the run keeps a text that names the letter by number and file.
// It must stay empty when the run ends for a reason other than the disk, even if the disk failed
// at something earlier.
TEST(RunTest, ADiskFailureIsKeptWithTheLetterItMet) {
    struct Case {
        const char* what;
        const char* keys;
        void (*fault)(VirtualMachine& vm);
        const char* kept;
    } cases[] = {
        {"a missing letter", "1\r", [](VirtualMachine& vm) { vm.dos.remove_file(0, "MAZ"); },
         "letter 3 (MAZ) is not on the disk"},
        {"a read error in the middle of the first letter", "1\r",
         [](VirtualMachine& vm) {
             vm.dos.inject_critical_error(VirtualDos::Call::read, 3, critical_media_error);
         },
         "letter 1 (LEMADUDI) could not be read"},
        {"a drive not ready at an open", "5\r",
         [](VirtualMachine& vm) {
             // Letters 1 to 4 are passed over without being opened, so the first open of this run
             // is letter 5's.
             vm.dos.inject_critical_error(VirtualDos::Call::open, 1, critical_drive_not_ready);
         },
         "letter 5 (bebuz) could not be read"},
        {"not a disk failure", "107\r", [](VirtualMachine&) {}, ""},
        {"a printer failure, with the disk's account of an earlier miss", "1\r",
         [](VirtualMachine& vm) {
             // This open fails before the run begins and leaves the disk with a miss to tell of.
             // The run itself then stops on the printer, at offset 10, just past the 8-byte margin
             // and inside the first header, so the old miss must not be taken for its cause.
             Fcb missing; // a name the disk does not have
             std::fill_n(missing.bytes.begin() + Fcb::name_offset, 11, 'Q');
             vm.dos.open_file(missing);
             vm.printer.answer_from(10, 0x28);
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualRun run;
        c.fault(run.vm);
        run.vm.keyboard.type(c.keys);
        EXPECT_EQ(run.go(), 3);
        EXPECT_EQ(run.disk_failure, c.kept);
    }
}

TEST(RunTest, PrinterFaultsStopOnTheCharacterThatFailed) {
    // 28h contains the 08h bit that alone means Device Fault, so the first row also shows that the
    // out-of-paper bit is looked at first.
    struct Case {
        uint8_t status;
        const char* message;
    } cases[] = {{0x28, "Out of Paper"}, {0x08, "Device Fault"}, {0x01, "Device Timeout"}};
    for (const Case& c : cases) {
        VirtualRun run;
        run.vm.keyboard.type("1\r");
        std::string whole = sample_paper(1);
        size_t fail_at = 8 + 23 + 6 + 3; // in the first body line of letter 1, after "Dea"
        run.vm.printer.answer_from(fail_at, c.status);
        EXPECT_EQ(run.go(), 3);
        // The sum above is 40, so exactly the first 40 bytes of the whole paper are expected: the
        // character that failed is neither struck nor followed by others.
        EXPECT_EQ(run.paper(), whole.substr(0, fail_at));
        EXPECT_EQ(run.screen(), dialogue + "? 1\n\n" + c.message + " at address 1000:0120\n");
        EXPECT_EQ(run.vm.dos.open_files(), 0) << "the end closes the letter file";
    }
}

TEST(RunTest, NoPrinterPortEndsTheRunAtTheFirstMarginLine) {
    VirtualRun run;
    // A port address of 0 in the BIOS data stands for no printer. The first margin line already
    // fails, so the report carries that line's address, 006D, and not the 0120 of a failure inside
    // a letter.
    run.vm.bios_data.printer_port[0] = 0;
    run.vm.keyboard.type("1\r");
    EXPECT_EQ(run.go(), 3);
    EXPECT_EQ(run.paper(), "");
    EXPECT_EQ(run.screen(), dialogue + "? 1\n\nDevice Unavailable at address 1000:006D\n");
}

// The address in a report tells which step of the job failed. Open and first read share 00B1,
// because a fault on the first read is still reported at the open; closing has its own, 012C.
// Letter 106 is the last, so one file is enough to meet each of them.
TEST(RunTest, DiskErrorsNameTheFileStepOfTheJob) {
    struct Case {
        VirtualDos::Call call;
        uint8_t code;
        const char* report;
    } cases[] = {
        {VirtualDos::Call::open, critical_drive_not_ready, "Disk not Ready at address 1000:00B1"},
        {VirtualDos::Call::read, critical_media_error, "Disk Media Error at address 1000:00B1"},
        {VirtualDos::Call::close, critical_write_protect,
         "Disk Write Protect at address 1000:012C"},
    };
    for (const Case& c : cases) {
        VirtualRun run;
        run.vm.keyboard.type("106\r");
        run.vm.dos.inject_critical_error(c.call, 1, c.code);
        EXPECT_EQ(run.go(), 3);
        EXPECT_EQ(run.screen(), dialogue + "? 106\n\n" + c.report + "\n") << c.report;
        // The count is left unchecked after a failed close, the very call that should have lowered
        // it.
        if (c.call != VirtualDos::Call::close) {
            EXPECT_EQ(run.vm.dos.open_files(), 0) << c.report;
        }
    }
}

// A failure met while the end closes the letter file or finishes the
// printer: one run, one report. After a report or a break nothing more is
// shown; after a normal end it is the report, with its empty line, and the
// run still ends exactly once.
TEST(RunTest, AFailureWhileTheRunEndsIsReportedOnlyWhenNothingWasBefore) {
    {
        VirtualRun run;
        run.vm.keyboard.type("1\r");
        // The paper runs out inside letter 1 while its file is open, so the end has to close that
        // file and meets the second fault there. The screen keeps the first report alone.
        run.vm.printer.answer_from(40, 0x28);
        run.vm.dos.inject_critical_error(VirtualDos::Call::close, 1, critical_drive_not_ready);
        EXPECT_EQ(run.go(), 3);
        EXPECT_EQ(run.screen(), dialogue + "? 1\n\nOut of Paper at address 1000:0120\n");
        EXPECT_EQ(run.vm.dos.closes, 1) << "the failed close is not tried again";
    }
    struct Case {
        const char* keys;
        std::string screen;
        // A report is followed by an empty line and a break is not: *Break* on row 5 leaves the
        // cursor on row 6, a report on row 6 leaves it on row 8.
        int cursor_row; // below the report's empty line
    } cases[] = {
        {"107\r", "? 107\n\nOut of DATA at address 1000:0086\n", 8},
        {"1\x03", "? 1\n*Break*\n", 6},
        {"106\r", "? 106\n\nDevice Timeout at address 1000:0144\n", 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        VirtualRun run;
        run.vm.keyboard.type(c.keys);
        // Finishing the printer fails in all three rows, but shows only in the last, where nothing
        // had been reported before; that otherwise normal run then ends with status 3.
        run.vm.printer.finish_status = printer_status::time_out;
        EXPECT_EQ(run.go(), 3);
        EXPECT_EQ(run.screen(), dialogue + c.screen);
        EXPECT_EQ(run.vm.video.cursor_row(), c.cursor_row);
        EXPECT_EQ(run.vm.printer.finishes, 1);
    }
}

TEST(RunTest, APrinterThatFailsAtTheEndIsReported) {
    VirtualRun run;
    run.vm.keyboard.type("106\r");
    run.vm.printer.finish_status = printer_status::io_error;
    EXPECT_EQ(run.go(), 3);
    // The whole letter is already on paper when finishing fails, yet the status is 3. The address
    // 0144 sets this failure apart from one met while printing a character, 0120.
    EXPECT_EQ(run.paper(), sample_paper(106));
    EXPECT_EQ(run.screen(), dialogue + "? 106\n\nDevice Fault at address 1000:0144\n");
    EXPECT_EQ(run.vm.printer.finishes, 1);
}

TEST(RunTest, AHostFailureAtTheEndIsADeviceFaultWithItsAccountKept) {
    struct FailingPrinter : VirtualPrinter {
        // An exception from the host's side of the printer must not leave the run: it becomes the
        // Device Fault below, and its text is kept by the run-time.
        void finish() override { throw std::runtime_error("the command exited with status 1"); }
    } printer;
    VirtualRun run;
    run.vm.keyboard.type("106\r");
    Platform platform = run.platform;
    // The same machine with just the printer exchanged. The values are given by position, so they
    // have to follow the order of Platform's members. go() would use the machine's own printer, so
    // the job is built here directly.
    Platform with_failing{platform.video, platform.keyboard, printer,        platform.bios_data,
                          platform.dos,   platform.speaker,  platform.clock, platform.interrupts};
    PrintJob job(with_failing);
    EXPECT_EQ(job.run(), 3);
    EXPECT_EQ(run.screen(), dialogue + "? 106\n\nDevice Fault at address 1000:0144\n");
    EXPECT_EQ(job.runtime().printer_failure(), "the command exited with status 1");
}

// The three ways out are a normal end, an error report and a break before anything was printed.
TEST(RunTest, EveryWayOutFinishesThePrinterOnce) {
    for (const char* keys : {"106\r", "107\r", "1\x03"}) {
        VirtualRun run;
        run.vm.keyboard.type(keys);
        run.go();
        EXPECT_EQ(run.vm.printer.finishes, 1) << keys;
    }
}

TEST(RunTest, FortyColumnsFromGraphicsModes) {
    VirtualRun run(4);
    run.vm.keyboard.type("106\r");
    EXPECT_EQ(run.go(), 0);
    EXPECT_EQ(run.vm.video.width(), 40);
    // The first instruction has 54 characters: 40 fill row 0, splitting the word "letters", and
    // the other 14 go to row 1. The paper keeps its full lines whatever the screen's width.
    EXPECT_EQ(run.vm.video.row_trimmed(0), "This program prints the Quillfold letter");
    EXPECT_EQ(run.vm.video.row_trimmed(1), "s out on paper");
    EXPECT_EQ(run.paper(), sample_paper(106));
}

// The host's progress display is told each letter as it opens, once, and
// never those passed over; a letter that fails to open was still told.
TEST(RunTest, EachLetterOpenedIsToldToTheProgressDisplayOnce) {
    using Letter = VirtualProgress::Letter;
    // The expected calls for a range of letters, both ends included: the number counted from 1,
    // the catalogue's size of 106 and the file name.
    auto letters = [](size_t first, size_t last) {
        std::vector<Letter> told;
        for (size_t n = first; n <= last; ++n)
            told.push_back({n, 106, std::string(LetterCatalogue::entries[n - 1])});
        return told;
    };
    struct Case {
        const char* what;
        const char* typed;
        size_t missing; // the letter whose file is taken off the disk, or 0
        std::vector<Letter> told;
    } cases[] = {
        {"the whole catalogue", "1\r", 0, letters(1, 106)},
        {"the last three", "104\r", 0, letters(104, 106)},
        {"a missing letter", "104\r", 105, letters(104, 105)},
        {"beyond the catalogue", "107\r", 0, {}},
        {"a break", "1\x03", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VirtualRun run;
        if (c.missing)
            run.vm.dos.remove_file(0, std::string(LetterCatalogue::entries[c.missing - 1]));
        run.vm.keyboard.type(c.typed);
        run.go();
        // With letter 105 missing, a start at 104 must tell 104 and 105 but not 106: the display
        // hears of a letter before its open is tried, and the failed open ends the run.
        EXPECT_EQ(run.vm.progress.letters, c.told);
    }
}

} // namespace
} // namespace qp
