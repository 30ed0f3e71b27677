/*
 * Checks how the program's arguments become an action and the settings of a machine, without
 * starting a run. The parser answers with a CommandLine value: the action to take, the settings
 * gathered on the way and, for a usage error, a message of one line. Spelling, ranges and missing
 * values are judged there, from the text alone. Whether the named disks exist is a separate
 * question, put to check_directories with the finished settings. Many command lines are parsed one
 * after another in the same process, so no call may depend on what an earlier one left behind.
 */
#include "app/command_line.h"
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

namespace fs = std::filesystem;
using Action = CommandLine::Action;

// Lets a test write its arguments as a plain list. The program's own name is not among them: an
// empty list is a command line without options.
CommandLine parse(std::initializer_list<std::string_view> arguments) {
    return parse_command_line(std::vector<std::string_view>(arguments));
}

TEST(CommandLineTest, DefaultsSetUpTheStandardMachine) {
    CommandLine line = parse({});
    EXPECT_EQ(line.action, Action::run);
    EXPECT_EQ(line.settings.disk, ".");
    // The printer is left unset and not filled with a default name, so later code can tell "not
    // given" from a target the user chose.
    EXPECT_FALSE(line.settings.printer);
    EXPECT_EQ(line.settings.printer_timeout, 30);
    EXPECT_EQ(line.settings.video_mode, 3);
    EXPECT_EQ(line.settings.code_page, 437);
    // An empty path marks a drive letter that has no directory assigned.
    for (const std::string& drive : line.settings.drives)
        EXPECT_TRUE(drive.empty());
}

// The same machine, however its options are spelled: long with a blank or an
// equals sign, shortened, short with the value apart or attached.
TEST(CommandLineTest, EveryOptionInEverySpelling) {
    // The rows differ in spelling but must give equal settings. A shortened name works as soon as
    // one option fits it, so --di and --dr are enough. --printer is also the beginning of
    // --printer-timeout, but a full name wins over a longer one. A lone -- at the end adds
    // nothing.
    const std::vector<std::vector<std::string_view>> spellings = {
        {"--disk", "letters", "--drive", "b=/tmp/b", "--drive=Y=/y", "--printer=|lp -o raw",
         "--printer-timeout", "2.5", "--video-mode=5", "--code-page=850"},
        {"--di=letters", "--dr", "b=/tmp/b", "--dri", "Y=/y", "--printer", "|lp -o raw",
         "--printer-t=2.5", "--vid", "5", "--co", "850"},
        {"-d", "letters", "--drive", "b=/tmp/b", "--drive", "y=/y", "-p|lp -o raw", "-t", "2.5",
         "--video-mode", "5", "--code-page", "850", "--"},
        {"-dletters", "-t2.5", "--drive=b=/tmp/b", "--drive=Y=/y", "-p", "|lp -o raw",
         "--video-mode", "5", "--code-page", "0850"},
    };
    for (const auto& arguments : spellings) {
        SCOPED_TRACE(arguments[0]);
        CommandLine line = parse_command_line(arguments);
        ASSERT_EQ(line.action, Action::run) << line.error;
        EXPECT_EQ(line.settings.disk, "letters");
        // Drives are indexed from A as 0, so B is 1 and Y is 24, and a small letter means the same
        // drive as a capital.
        EXPECT_EQ(line.settings.drives[1], "/tmp/b");
        EXPECT_EQ(line.settings.drives[24], "/y");
        // The target arrives as one argument and is kept whole, with its bar and its blanks.
        EXPECT_EQ(line.settings.printer, "|lp -o raw");
        EXPECT_EQ(line.settings.printer_timeout, 2.5);
        EXPECT_EQ(line.settings.video_mode, 5);
        // The last row writes 0850: a leading zero is accepted and the number is still read as
        // decimal.
        EXPECT_EQ(line.settings.code_page, 850);
    }
    // The time-out's range, from a millisecond to a day, ends included.
    EXPECT_EQ(parse({"-t", "0.001"}).settings.printer_timeout, 0.001);
    // The upper end, 24 times 3600 seconds, is itself accepted; 86400.5 is refused in the table of
    // bad arguments.
    EXPECT_EQ(parse({"-t", "86400"}).settings.printer_timeout, 86400);
    // Job options are kept in order; the last copies count holds.
    CommandLine job = parse({"-o", "sides=two-sided-long-edge", "--job-option=media=A4", "-n", "3",
                             "-oprint-quality=5", "--job-copies=2"});
    ASSERT_EQ(job.action, Action::run) << job.error;
    // The three spellings, short with a blank, long with an equals sign and short with the value
    // attached, feed one list. The first equals sign after --job-option ends the option's name,
    // and the one in media=A4 belongs to the value.
    EXPECT_EQ(job.settings.job_options, (std::vector<std::string>{"sides=two-sided-long-edge",
                                                                  "media=A4", "print-quality=5"}));
    EXPECT_EQ(job.settings.copies, 2);
    // A value may itself look like an option.
    EXPECT_EQ(parse({"--printer", "-"}).settings.printer, "-");
    // An option that needs a value takes the next argument whatever it looks like, so this --help
    // is a printer target and no help is given.
    EXPECT_EQ(parse({"-p", "--help"}).settings.printer, "--help");
}

TEST(CommandLineTest, OptionsThatAnswerInsteadOfRunning) {
    // Help ends the scan where it stands, which is why the unknown --bogus after -h does no harm.
    // Listing and checking let the scan go on, so -d x may follow them, and in the group -lh the
    // later h replaces the list with help.
    const std::vector<std::pair<std::vector<std::string_view>, Action>> cases = {
        {{"--help"}, Action::help},
        {{"-h"}, Action::help},
        {{"--he"}, Action::help},
        {{"--disk", "x", "-h", "--bogus"}, Action::help}, // help is given at once
        {{"--version"}, Action::version},
        {{"-V"}, Action::version},
        {{"--vers"}, Action::version},
        {{"--list-letters"}, Action::list_letters},
        {{"-l", "-d", "x"}, Action::list_letters},
        {{"--li"}, Action::list_letters},
        {{"--check", "-d", "x"}, Action::check},
        {{"--ch"}, Action::check},
        {{"-lh"}, Action::help},
    };
    for (const auto& [arguments, action] : cases) {
        SCOPED_TRACE(arguments[0]);
        EXPECT_EQ(parse_command_line(arguments).action, action);
    }
}

TEST(CommandLineTest, BadArgumentsAreUsageErrors) {
    struct Case {
        std::vector<std::string_view> arguments;
        // Rows with an empty message still have to be refused with some text on a single line;
        // only the wording is left open.
        std::string message; // exactly, or empty: any one line
    };
    // A name longer than an option, such as --diskette, is unknown, while one that begins several
    // options, such as --d, is ambiguous and the message lists them. In the group -lx just the
    // faulty letter is named, as -x. Drive letters end at Y: Z is refused, as are a missing path
    // and a name of two letters.
    const std::vector<Case> cases = {
        {{"letters"}, "unexpected argument: letters"},
        {{"--", "--help"}, "unexpected argument: --help"},
        {{"-d", "x", "letters", "-h"}, "unexpected argument: letters"},
        {{"--disk"}, "option --disk needs a value"},
        {{"-d"}, "option --disk needs a value"},
        {{"-p"}, "option --printer needs a value"},
        {{"--disk="}, "--disk needs a directory"},
        {{"-d", ""}, "--disk needs a directory"},
        {{"--printer="}, "--printer needs a target"},
        {{"--help=yes"}, "option --help takes no value"},
        {{"--list-letters=1"}, "option --list-letters takes no value"},
        {{"--check=x"}, "option --check takes no value"},
        {{"-x"}, "unknown option: -x"},
        {{"-lx"}, "unknown option: -x"},
        {{"--bogus=1"}, "unknown option: --bogus=1"},
        {{"--diskette", "x"}, "unknown option: --diskette"},
        {{"--d", "x"}, "ambiguous option: --d (--disk, --drive)"},
        {{"--print=x"}, "ambiguous option: --print=x (--printer, --printer-timeout)"},
        {{"--drive", "Z=/z"}, ""},
        {{"--drive", "A"}, ""},
        {{"--drive", "A="}, ""},
        {{"--drive", "AB=/x"}, ""},
        {{"--printer-timeout", "0"}, ""},
        {{"-t", "-1"}, ""},
        {{"--printer-timeout", "soon"}, ""},
        {{"--printer-timeout", "nan"}, ""},
        {{"--printer-timeout", "1e9"},
         "--printer-timeout needs a number of seconds from 0.001 to 86400: 1e9"},
        {{"-t", "86400.5"},
         "--printer-timeout needs a number of seconds from 0.001 to 86400: 86400.5"},
        // Below a millisecond: no wait at all, not a time-out.
        {{"-t", "1e-300"},
         "--printer-timeout needs a number of seconds from 0.001 to 86400: 1e-300"},
        {{"-t", "0.0009"},
         "--printer-timeout needs a number of seconds from 0.001 to 86400: 0.0009"},
        {{"--video-mode", "8"}, ""},
        {{"--video-mode", "-1"}, ""},
        {{"--video-mode", "33"}, ""},
        {{"--code-page", "latin1"}, "--code-page needs a code page number such as 850: latin1"},
        {{"--code-page", "-850"}, ""},
        {{"--code-page", "0"}, ""},
        {{"-o", ""}, "--job-option needs NAME=VALUE: "},
        {{"-o", "=A4"}, "--job-option needs NAME=VALUE: =A4"},
        {{"-n", "0"}, "--job-copies needs a number from 1 to 9999: 0"},
        {{"--job-copies", "two"}, ""},
        {{"-n", "10000"}, ""},
        {{"-n", "2.5"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0]);
        CommandLine line = parse_command_line(c.arguments);
        EXPECT_EQ(line.action, Action::usage_error);
        EXPECT_FALSE(line.error.empty());
        // The caller can print the message as one line, so an embedded line end would break that
        // rule even where the wording is not compared.
        EXPECT_EQ(line.error.find('\n'), std::string::npos) << "one line: " << line.error;
        if (!c.message.empty()) {
            EXPECT_EQ(line.error, c.message);
        }
    }
    // A scan that stopped inside a group of short options leaves nothing
    // behind for the next one.
    EXPECT_EQ(parse({"-hl"}).action, Action::help);
    EXPECT_EQ(parse({"-d", "x"}).settings.disk, "x");
}

// The parser accepts a path that leads nowhere; check_directories finds it and answers with a
// message, or with an empty string when the drives can be used.
TEST(CommandLineTest, DrivesThatCannotBeUsedAreFoundBeforeTheRun) {
    test::ScratchDir scratch;
    fs::path file = scratch.path / "README.md";
    // Ten characters and a line end make the 11 bytes that the messages below quote.
    test::write_file(file, "not a disk\n");
    MachineSettings settings;
    settings.disk = scratch.path.string();
    // A directory is enough: this one holds a README.md and no letters, and is still accepted.
    EXPECT_EQ(check_directories(settings), "");
    settings.disk = (scratch.path / "missing").string();
    EXPECT_EQ(check_directories(settings), "the disk " + settings.disk + " does not exist");
    settings.disk = file.string();
    EXPECT_EQ(check_directories(settings),
              "the disk " + settings.disk +
                  " is not a directory or a DOS disk: it is a file of 11 bytes shorter than a "
                  "boot sector");
    // The default disk is made good again first, so that the message expected next can come only
    // from the lettered drive. Index 2 is drive C, and the message names it by that letter.
    settings.disk = ".";
    settings.drives[2] = file.string();
    EXPECT_EQ(check_directories(settings),
              "drive C, " + file.string() +
                  ", is not a directory or a DOS disk: it is a file of 11 bytes shorter than a "
                  "boot sector");
}

} // namespace
} // namespace qp
