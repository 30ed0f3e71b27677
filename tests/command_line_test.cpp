/*
 * Checks how command-line arguments become an action with machine settings, and how the
 * directories in those settings are then checked. The parsing tests compare the resulting action
 * before the settings or the error text. The directory test fills in its settings by hand, so a
 * missing path is tested apart from parsing.
 */
#include "platform/host/command_line.h"

#include <gtest/gtest.h>

namespace qp {
namespace {

using Action = CommandLine::Action;

// The list holds the arguments alone, with no program name in front, so an empty list asks for the
// defaults.
CommandLine parse(std::initializer_list<std::string_view> arguments) {
    return parse_command_line(std::vector<std::string_view>(arguments));
}

TEST(CommandLineTest, DefaultsSetUpTheStandardMachine) {
    CommandLine line = parse({});
    EXPECT_EQ(line.action, Action::run);
    EXPECT_EQ(line.settings.disk, ".");
    EXPECT_FALSE(line.settings.printer);
    EXPECT_EQ(line.settings.printer_timeout, 30);
    EXPECT_EQ(line.settings.video_mode, 3);
    for (const std::string& drive : line.settings.drives)
        EXPECT_TRUE(drive.empty());
}

TEST(CommandLineTest, EveryOptionInBothSpellings) {
    CommandLine line =
        parse({"--disk", "letters", "--drive", "b=/tmp/b", "--drive=Y=/y", "--printer=|lp -o raw",
               "--printer-timeout", "2.5", "--video-mode=5"});
    // A failed parse ends the test here and shows its message, before any setting is compared.
    ASSERT_EQ(line.action, Action::run) << line.error;
    EXPECT_EQ(line.settings.disk, "letters");
    // Drive letters count from A = 0 in either case: b is entry 1, Y entry 24.
    EXPECT_EQ(line.settings.drives[1], "/tmp/b");
    EXPECT_EQ(line.settings.drives[24], "/y");
    EXPECT_EQ(line.settings.printer, "|lp -o raw");
    EXPECT_EQ(line.settings.printer_timeout, 2.5);
    EXPECT_EQ(line.settings.video_mode, 5);
    EXPECT_EQ(parse({"--help"}).action, Action::help);
    EXPECT_EQ(parse({"--version"}).action, Action::version);
}

TEST(CommandLineTest, BadArgumentsAreUsageErrors) {
    // Each entry is one whole command line and must not be empty, because the failure message
    // reads arguments[0].
    const std::vector<std::vector<std::string_view>> cases = {
        {"letters"},
        {"--disk"},
        {"--disk="},
        {"--drive", "Z=/z"},
        {"--drive", "A"},
        {"--drive", "A="},
        {"--drive", "AB=/x"},
        {"--printer="},
        {"--printer-timeout", "0"},
        {"--printer-timeout", "-1"},
        {"--printer-timeout", "soon"},
        {"--printer-timeout", "nan"},
        {"--video-mode", "8"},
        {"--video-mode", "-1"},
        {"--video-mode", "33"},
        {"--help=yes"},
        {"-h"},
    };
    for (const auto& arguments : cases) {
        CommandLine line = parse_command_line(arguments);
        EXPECT_EQ(line.action, Action::usage_error) << arguments[0];
        EXPECT_FALSE(line.error.empty());
        EXPECT_EQ(line.error.find('\n'), std::string::npos) << "one line: " << line.error;
    }
}

TEST(CommandLineTest, MissingDirectoriesAreFoundBeforeTheRun) {
    MachineSettings settings;
    EXPECT_EQ(check_directories(settings), "");
    settings.disk = "/no/such/quillprint/disk";
    EXPECT_NE(check_directories(settings), "");
    // Back to the disk that passed above, so that only entry 2, drive C, can cause the message.
    settings.disk = ".";
    settings.drives[2] = "/no/such/drive";
    EXPECT_NE(check_directories(settings).find("drive C"), std::string::npos);
}

} // namespace
} // namespace qp
