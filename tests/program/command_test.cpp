// The quillprint command run as a user runs it: the keys on standard input,
// a letter disk, the options, and what comes back — the paper, the final
// screen on standard error, the exit status. Then the same on a real
// terminal (a tmux pane of 80 by 25), whose settings must come back whole.
#include "job/print_run.h"
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::command_output;
using test::file_text;
using test::ProgramResult;
using test::ProgramRun;
using test::run_program;
using test::shell_quoted;
using test::until_made;
using Scratch = test::ScratchDir;

const fs::path sample_disk = fs::path(QP_SOURCE_DIR) / "examples/letters";

// The catalogue as the letter disk's documentation lists it, one name a line,
// kept apart from the program's own table so that the paper is derived
// independently of it.
const std::vector<std::string>& catalogue() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        std::istringstream in(file_text(fs::path(QP_SOURCE_DIR) / "tests/data/catalogue.txt"));
        for (std::string name; std::getline(in, name);)
            list.push_back(name);
        return list;
    }();
    return names;
}

const std::string margin = "\r\n\r\n\r\n\r\n";

// The paper of letters `first` to `last` of the sample disk, after the top
// margin. Every sample line is CR LF-ended and shorter than 74 characters,
// and the text ends with 1Ah, so each line prints as six blanks, the line and
// CR LF.
std::string sample_paper(int first, int last = 106) {
    std::string paper = margin;
    for (int n = first; n <= last; ++n) {
        const std::string& name = catalogue().at(size_t(n - 1));
        paper += " " + std::to_string(n) + " File Name: " + name + "\r\n";
        std::string text = file_text(sample_disk / name);
        size_t end_of_text = text.find('\x1A');
        EXPECT_NE(end_of_text, std::string::npos) << name;
        text.resize(end_of_text);
        EXPECT_TRUE(text.ends_with("\r\n")) << name;
        for (size_t start = 0; start < text.size();) {
            size_t end = text.find("\r\n", start);
            EXPECT_LT(end - start, 74u) << name;
            paper += "      " + text.substr(start, end - start) + "\r\n";
            start = end + 2;
        }
    }
    return paper;
}

// An error report: the message and the location of the print run's call that
// failed.
std::string report(const std::string& message, call_site::Offset offset) {
    char location[16];
    std::snprintf(location, sizeof location, "%04X:%04X", unsigned(call_site::segment),
                  unsigned(offset));
    return message + " at address " + location;
}

const std::vector<std::string> instructions = {
    "This program prints the Quillfold letters out on paper",
    "Make sure your printer is on with plenty of paper.",
    "Put the Quillfold letter disk in the defalt disk drive.",
    "What letter number do you want to start printing at?",
};

// The final screen of an 80-column run: the instructions, then `rows`.
std::string screen(const std::vector<std::string>& rows) {
    std::string text;
    for (const std::string& row : instructions)
        text += row + "\n";
    for (const std::string& row : rows)
        text += row + "\n";
    return text;
}

// The instructions in 40 columns: each wraps after the 40th character, and a
// blank at the end of a row is trimmed.
std::string screen_40(const std::vector<std::string>& rows) {
    std::string text = "This program prints the Quillfold letter\n"
                       "s out on paper\n"
                       "Make sure your printer is on with plenty\n"
                       " of paper.\n"
                       "Put the Quillfold letter disk in the def\n"
                       "alt disk drive.\n"
                       "What letter number do you want to start\n"
                       "printing at?\n";
    for (const std::string& row : rows)
        text += row + "\n";
    return text;
}

// The line after a letter missing from a directory that holds none of them.
std::string none_of_the_letters(const std::string& disk) {
    std::string line = "quillprint: the directory " + disk + " holds none of the letters";
    if (fs::is_directory(QP_LETTERS_DIR))
        line += "; the sample letter disk is in " QP_LETTERS_DIR " (--disk " QP_LETTERS_DIR ")";
    return line;
}

// The arguments of a case with its places filled in: {disk} the sample disk,
// {holed} a copy of it without letter 3's file, {empty} an empty directory,
// {missing} a directory that does not exist, {paper} the paper file.
struct Places {
    Scratch scratch;
    fs::path holed = scratch.path / "holed";
    fs::path empty = scratch.path / "empty";
    fs::path missing = scratch.path / "missing";
    fs::path paper = scratch.path / "paper.prn";
    fs::path work = scratch.path / "work"; // the working directory of the run

    Places() {
        fs::create_directory(holed);
        fs::create_directory(empty);
        fs::create_directory(work);
        for (const auto& entry : fs::directory_iterator(sample_disk))
            if (entry.path().filename() != catalogue()[2])
                fs::copy_file(entry.path(), holed / entry.path().filename());
    }

    std::vector<std::string> fill(const std::vector<std::string>& arguments) const {
        std::vector<std::string> filled;
        for (std::string argument : arguments) {
            for (auto [place, path] :
                 {std::pair{"{disk}", sample_disk}, std::pair{"{holed}", holed},
                  std::pair{"{empty}", empty}, std::pair{"{missing}", missing},
                  std::pair{"{paper}", paper}})
                for (size_t at = argument.find(place); at != argument.npos;
                     at = argument.find(place, at + path.string().size()))
                    argument.replace(at, std::string_view(place).size(), path.string());
            filled.push_back(argument);
        }
        return filled;
    }
};

bool names_paper_file(const std::vector<std::string>& arguments) {
    for (const std::string& argument : arguments)
        if (argument.find("{paper}") != argument.npos) return true;
    return false;
}

// One run of the command per row: the paper is the file {paper} when the
// arguments name it, else standard output.
TEST(CommandRuns, KeysDiskAndOptionsGiveThePaperTheScreenAndTheStatus) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string keys;
        std::string paper;
        std::string screen;
        int status;
    };
    const std::vector<std::string> disk = {"--disk", "{disk}", "--printer", "{paper}"};
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> arguments = disk;
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    };
    const std::vector<Case> cases = {
        {"a whole run from 1", disk, "1\r", sample_paper(1), screen({"? 1"}), 0},
        {"5.5 starts at letter 6", disk, "5.5\r", sample_paper(6), screen({"? 5.5"}), 0},
        {"106 prints the last letter alone", disk, "106\r", sample_paper(106), screen({"? 106"}),
         0},
        {"107: the catalogue runs out after the margin", disk, "107\r", margin,
         screen({"? 107", "", report("Out of DATA", call_site::read_catalogue_entry),
                 "quillprint: the letter numbers run from 1 to 106"}),
         3},
        {"a bad entry and an overflow are asked again; LF ends an entry too", disk,
         "5x\r1E40\n105\r", sample_paper(105),
         screen({"? 5x", "?Redo from start", "? 1E40", "Overflow", "?Redo from start", "? 105"}),
         0},
        {"Ctrl-C while typing ends the run; later keys are not taken", disk,
         "12\x03"
         "5\r",
         "", screen({"? 12", "*Break*"}), 3},
        {"a missing letter file ends the run before its header",
         {"--disk", "{holed}", "--printer", "{paper}"},
         "1\r",
         sample_paper(1, 2),
         screen({"? 1", "", report("File not found", call_site::open_input),
                 "quillprint: letter 3 (MAZ) is not on the disk {holed}"}),
         3},
        {"no printer port",
         {"--disk", "{disk}", "--printer", "none"},
         "1\r",
         "",
         screen({"? 1", "", report("Device Unavailable", call_site::margin_line)}),
         3},
        {"40 columns", with({"--video-mode", "4"}), "106\r", sample_paper(106),
         screen_40({"? 106"}), 0},
        {"a lettered drive leaves the default drive as it is", with({"--drive", "A={empty}"}),
         "106\r", sample_paper(106), screen({"? 106"}), 0},
        {"letters on a lettered drive are not on the default one",
         {"--disk", "{empty}", "--drive=B={disk}", "--printer", "{paper}"},
         "106\r",
         margin,
         screen({"? 106", "", report("File not found", call_site::open_input),
                 "quillprint: letter 106 (bo) is not on the disk {empty}",
                 none_of_the_letters("{empty}")}),
         3},
        {"--printer - is standard output",
         {"--disk", "{disk}", "--printer", "-"},
         "105\r",
         sample_paper(105),
         screen({"? 105"}),
         0},
        {"standard output is the default printer when it is not a terminal",
         {"--disk", "{disk}"},
         "105\r",
         sample_paper(105),
         screen({"? 105"}),
         0},
        {"the options in their --option=value spelling",
         {"--disk={disk}", "--printer={paper}", "--printer-timeout=5", "--video-mode=7"},
         "106\r",
         sample_paper(106),
         screen({"? 106"}),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Places places;
        ProgramRun run;
        run.arguments = places.fill(c.arguments);
        run.input = c.keys;
        run.directory = places.work.string();
        ProgramResult result = run_program(run);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.err, places.fill({c.screen})[0]);
        const std::string& paper =
            names_paper_file(c.arguments) ? file_text(places.paper) : result.out;
        EXPECT_TRUE(paper == c.paper)
            << "paper of " << paper.size() << " bytes, expected " << c.paper.size();
        if (names_paper_file(c.arguments)) {
            EXPECT_EQ(result.out, "");
        }
        EXPECT_TRUE(fs::is_empty(places.work)) << "the run writes no file of its own";
    }
}

// A usage error runs nothing: status 2, a line on standard error naming the
// problem, nothing on standard output, no paper file. A mistake in the
// options ends with GNU's hint; what the machine lacks (`setup`) is told in
// one line.
TEST(CommandRuns, UsageErrorsRunNothing) {
    struct Case {
        std::vector<std::string> arguments;
        std::string names; // a part of the message
        bool setup = false;
    };
    const std::vector<Case> cases = {
        {{"--bogus"}, "unknown option: --bogus"},
        {{"-x"}, "unknown option: -x"},
        {{"--print", "{paper}"}, "ambiguous option: --print (--printer, --printer-timeout)"},
        {{"letters"}, "unexpected argument: letters"},
        {{"--", "-h"}, "unexpected argument: -h"},
        {{"--video-mode", "8"}, "--video-mode"},
        {{"--printer-timeout", "soon"}, "--printer-timeout"},
        {{"--drive", "Z={empty}"}, "--drive"},
        {{"--printer"}, "--printer needs a value"},
        {{"--help=yes"}, "--help"},
        {{"--disk", "{missing}"}, "missing does not exist", true},
        {{"-d", "{disk}/MAZ"}, "MAZ is not a directory", true},
        {{"--drive", "c={missing}"}, "drive C", true},
        {{"--printer", "{missing}/paper.prn"}, "missing/paper.prn", true},
        {{"--printer", "|"}, "needs a command"},
        {{"--printer", "pdf:{missing}/paper.pdf"}, "missing/paper.pdf", true},
        // Text from the command line reaches the line escaped: no colour, no
        // second line.
        {{"--disk", "{missing}/esc\x1b[31mRED\nnext"},
         "missing/esc\\033[31mRED\\nnext does not exist",
         true},
        {{"-t", "1e9"}, "from 0.001 to 86400: 1e9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        Places places;
        std::vector<std::string> arguments = {"--disk", "{disk}", "--printer", "{paper}"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProgramRun run;
        run.arguments = places.fill(arguments);
        run.input = "106\r";
        run.directory = places.work.string();
        ProgramResult result = run_program(run);
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("quillprint: ")) << result.err;
        const bool setup = c.setup;
        const std::string hint = "\nTry 'quillprint --help' for more information.\n";
        EXPECT_EQ(result.err.ends_with(hint), !setup) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), setup ? 1 : 2)
            << result.err;
        EXPECT_NE(result.err.find(c.names), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(places.paper)) << "no paper";
        EXPECT_TRUE(fs::is_empty(places.work));
    }
}

TEST(CommandRuns, HelpAndVersionAnswerAndEnd) {
    Places places;
    auto answer = [&](const std::string& option) {
        ProgramRun run;
        run.arguments = places.fill({"--disk", "{disk}", "--printer", "{paper}", option});
        run.input = "106\r";
        run.directory = places.work.string();
        ProgramResult result = run_program(run);
        EXPECT_EQ(result.status, 0) << option;
        EXPECT_EQ(result.err, "") << option;
        EXPECT_FALSE(fs::exists(places.paper)) << option << " prints nothing";
        return result.out;
    };
    std::string help = answer("--help");
    EXPECT_TRUE(help.starts_with("Usage: quillprint [OPTION]...\n")) << help;
    for (const char* part :
         {"-d, --disk PATH", "--drive L=PATH", "-p, --printer TARGET", "|COMMAND", "none",
          "pdf:FILE", "pdf-a4:FILE", "-t, --printer-timeout SECONDS", "--video-mode N",
          "-l, --list-letters", "-h, --help", "-V, --version", "Exit status"})
        EXPECT_NE(help.find(part), std::string::npos) << part;
    // It ends with where the manual is and where bugs go, as GNU programs' do.
    EXPECT_NE(help.find("\nThe full manual: man quillprint;"), std::string::npos) << help;
    EXPECT_TRUE(help.ends_with("\nReport bugs to: " QP_CONTACT "\n")) << help;
    std::istringstream lines(help);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 79u) << "fits an 80-column terminal: " << line;
    EXPECT_EQ(answer("-h"), help);
    std::string version = answer("--version");
    EXPECT_TRUE(version.starts_with("quillprint " QP_VERSION "\n")) << version;
    EXPECT_NE(version.find("MIT License"), std::string::npos) << version;
    EXPECT_EQ(answer("-V"), version);
}

// The catalogue the program lists is the disk's: each letter's number, right
// aligned, and the name its file must have.
TEST(CommandRuns, ListLettersGivesEveryNumberAndName) {
    Places places;
    ProgramRun run;
    run.arguments = places.fill({"--printer", "{paper}", "--list-letters"});
    run.directory = places.work.string();
    ProgramResult result = run_program(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::string expected;
    for (size_t i = 0; i < catalogue().size(); ++i) {
        char number[24];
        std::snprintf(number, sizeof number, "%3zu ", i + 1);
        expected += number + catalogue()[i] + "\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_FALSE(fs::exists(places.paper)) << "nothing is printed";
}

// ---- on a real terminal ----

bool wait_until(const std::function<bool()>& condition, double seconds = 30) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A tmux server of its own (its own socket) with one pane of 80 by 25 that
// runs `script` with sh in `directory`. The server is ended with the object.
class TmuxPane {
public:
    static bool available() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

    TmuxPane(const fs::path& directory, const std::string& script) {
        static int count = 0;
        socket_ = "quillprint-command-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        started_ =
            tmux("-f /dev/null new-session -d -x 80 -y 25 -c " + shell_quoted(directory.string()) +
                 " " + shell_quoted("sh " + shell_quoted(script)));
    }
    ~TmuxPane() { tmux("kill-server"); }
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_; }
    // Literal text typed on the keyboard.
    void type(const std::string& text) { tmux("send-keys -l " + shell_quoted(text)); }
    // A key by its tmux name: Enter, BSpace, C-c, ...
    void press(const std::string& key) { tmux("send-keys " + key); }
    // A tmux format of the pane, such as #{cursor_y}.
    std::string format(const std::string& text) {
        std::string out = command_output("env -u TMUX tmux -L " + socket_ + " display-message -p " +
                                         shell_quoted(text) + " 2>/dev/null");
        if (out.ends_with("\n")) out.pop_back();
        return out;
    }
    // The pane's rows, trailing blanks and trailing empty rows removed, each
    // ended by a newline.
    std::string screen() {
        std::string text =
            command_output("env -u TMUX tmux -L " + socket_ + " capture-pane -p 2>/dev/null");
        while (text.ends_with("\n\n"))
            text.pop_back();
        return text;
    }

private:
    bool tmux(const std::string& arguments) {
        return std::system(("env -u TMUX tmux -L " + socket_ + " " + arguments + " >/dev/null 2>&1")
                               .c_str()) == 0;
    }
    std::string socket_;
    bool started_ = false;
};

// The script a pane runs in `dir`: `setup`, then `command` between two
// readings of the terminal's settings (stty -g, into "before" and "after");
// "status" holds its exit status once both are read. Answers its path.
std::string pane_script(const fs::path& dir, const std::string& setup, const std::string& command) {
    std::ofstream(dir / "run.sh") << setup << "\n"
                                  << "stty -g >before\n"
                                  << command << "\n"
                                  << "echo $? >status.new\n"
                                  << "stty -g >after\n"
                                  << "mv status.new status\n"
                                  << "exec sleep 600\n";
    return (dir / "run.sh").string();
}

// Each row types its keys in a pane where a shell runs the command between
// two readings of the terminal's settings (stty -g). The paper is LPT1.PRN in
// the working directory, the default target when standard output is a
// terminal, unless the row names a printer. A row that breaks while printing
// waits for the printer command to have taken its first 1000 bytes, then
// types Ctrl-C and sends the program SIGINT, and that must change nothing.
TEST(CommandOnATerminal, TypedKeysTheScreenThePaperAndTheTerminalPutBack) {
    if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed: no terminal to run in";
    // A step of the typing: literal text, a key by its tmux name, or a wait
    // until the screen's last row shows a text (so that a lone Esc is not
    // read as the start of the next key's sequence).
    struct Key {
        std::string text;
        enum Kind { literal, named, shown } kind = literal;
    };
    auto key = [](const char* name) { return Key{name, Key::named}; };
    auto shown = [](const char* row) { return Key{row, Key::shown}; };
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<Key> keys;
        bool break_while_printing;
        std::string paper_file;
        std::string paper;
        std::string screen;
        int status;
    };
    // The printer takes its first 1000 bytes one by one, says so, and takes
    // the rest only once the test has made the file "go" (or after 30 s): the
    // run is still printing in between.
    const std::string slow_printer = "|dd bs=1 count=1000 of=paper 2>/dev/null; : >started; " +
                                     until_made("go") + "exec cat >>paper";
    // At a terminal a run says where a file's paper went.
    auto appended = [](const std::string& paper) {
        return test::appended_line("LPT1.PRN", paper.size());
    };
    const std::vector<Case> cases = {
        {"a number typed and Enter",
         {},
         {{"105"}, key("Enter")},
         false,
         "LPT1.PRN",
         sample_paper(105),
         screen({"? 105", "", appended(sample_paper(105))}),
         0},
        {"a bad entry, then the editing keys: Esc, Backspace, Left and Ins",
         {},
         {{"x"},
          key("Enter"),
          {"999"},
          key("Escape"),
          shown("?"),
          {"166"},
          key("BSpace"),
          key("Left"),
          key("IC"),
          {"0"},
          key("Enter")},
         false,
         "LPT1.PRN",
         sample_paper(106),
         screen({"? x", "?Redo from start", "? 106", "", appended(sample_paper(106))}),
         0},
        {"Ctrl-C while typing",
         {},
         {{"12"}, key("C-c")},
         false,
         "LPT1.PRN",
         "",
         screen({"? 12", "*Break*"}),
         3},
        {"Ctrl-C and SIGINT while the letters print",
         {"--printer", slow_printer},
         {{"1"}, key("Enter")},
         true,
         "paper",
         sample_paper(1),
         screen({"? 1"}),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const fs::path& dir = scratch.path;
        std::string command =
            shell_quoted(QP_PROGRAM) + " --disk " + shell_quoted(sample_disk.string());
        for (const std::string& option : c.options)
            command += " " + shell_quoted(option);
        TmuxPane pane(dir, pane_script(dir, "", "sh -c 'echo $$ >pid; exec \"$@\"' sh " + command));
        ASSERT_TRUE(pane.started());
        ASSERT_TRUE(wait_until([&] { return pane.screen().ends_with(instructions[3] + "\n?\n"); }))
            << pane.screen();
        for (const Key& k : c.keys) {
            if (k.kind == Key::literal) pane.type(k.text);
            if (k.kind == Key::named) pane.press(k.text);
            if (k.kind == Key::shown) {
                ASSERT_TRUE(wait_until([&] {
                    return pane.screen().ends_with("\n" + k.text + "\n");
                })) << pane.screen();
            }
        }
        if (c.break_while_printing) {
            ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "started"); }));
            pane.press("C-c");
            int pid = std::stoi(file_text(dir / "pid"));
            EXPECT_EQ(kill(pid, SIGINT), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::ofstream(dir / "go").flush();
        }
        ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "status"); })) << pane.screen();
        EXPECT_EQ(file_text(dir / "status"), std::to_string(c.status) + "\n");
        EXPECT_EQ(pane.screen(), c.screen);
        // The cursor is handed back visible, at the start of a row below
        // everything the run drew, where the shell's prompt can go.
        EXPECT_EQ(pane.format("#{cursor_flag} #{cursor_x}"), "1 0");
        EXPECT_GE(std::stoi(pane.format("#{cursor_y}")),
                  std::count(c.screen.begin(), c.screen.end(), '\n'));
        std::string paper = file_text(dir / c.paper_file);
        EXPECT_TRUE(paper == c.paper)
            << "paper of " << paper.size() << " bytes, expected " << c.paper.size();
        EXPECT_EQ(file_text(dir / "after"), file_text(dir / "before"))
            << "the terminal's settings are put back";
        EXPECT_NE(file_text(dir / "before"), "");
    }
}

// At a terminal a PDF's run says how many pages went where; the pages are
// the picture's (a sheet for letter 106 alone, its header and its lines).
TEST(CommandOnATerminal, APdfRunSaysWhereItsPagesWent) {
    if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed: no terminal to run in";
    Scratch scratch;
    const fs::path& dir = scratch.path;
    std::string command = shell_quoted(QP_PROGRAM) + " --disk " +
                          shell_quoted(sample_disk.string()) + " --printer pdf:letters.pdf";
    TmuxPane pane(dir, pane_script(dir, "", command));
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(wait_until([&] { return pane.screen().ends_with(instructions[3] + "\n?\n"); }))
        << pane.screen();
    pane.type("106");
    pane.press("Enter");
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "status"); })) << pane.screen();
    EXPECT_EQ(file_text(dir / "status"), "0\n");
    EXPECT_EQ(pane.screen(), screen({"? 106", "", "quillprint: 1 page written to letters.pdf"}));
    EXPECT_TRUE(file_text(dir / "letters.pdf").starts_with("%PDF-"));
}

// The terminal's title while the letters print: which letter, over the
// user's own title, which comes back at the end (tmux keeps xterm's title
// stack). The printer starts reading once the title has been seen, so the
// run waits at the letter where its pipe filled.
TEST(CommandOnATerminal, TheTitleTellsTheLetterAndTheUsersComesBack) {
    if (!TmuxPane::available()) GTEST_SKIP() << "tmux is not installed: no terminal to run in";
    Scratch scratch;
    const fs::path& dir = scratch.path;
    TmuxPane pane(dir, pane_script(dir, "printf '\\033]2;%s\\007' 'my own title'",
                                   shell_quoted(QP_PROGRAM) + " --disk " +
                                       shell_quoted(sample_disk.string()) + " --printer " +
                                       shell_quoted("|" + until_made("go") + "exec cat >paper")));
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(wait_until([&] { return pane.screen().ends_with(instructions[3] + "\n?\n"); }))
        << pane.screen();
    EXPECT_EQ(pane.format("#{pane_title}"), "my own title");
    pane.type("1");
    pane.press("Enter");
    std::string title;
    EXPECT_TRUE(wait_until(
        [&] {
            title = pane.format("#{pane_title}");
            return title.starts_with("quillprint: letter ");
        },
        10));
    std::smatch letter;
    std::ofstream(dir / "go").flush(); // the printer reads on
    ASSERT_TRUE(std::regex_match(title, letter,
                                 std::regex("quillprint: letter ([0-9]+) of 106, ([a-zA-Z0-9]+)")))
        << title;
    EXPECT_EQ(letter[2].str(), catalogue()[size_t(std::stoi(letter[1].str())) - 1]);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "status"); })) << pane.screen();
    EXPECT_EQ(file_text(dir / "status"), "0\n");
    EXPECT_EQ(pane.format("#{pane_title}"), "my own title");
    EXPECT_EQ(pane.screen(), screen({"? 1"})) << "the title stays off the screen";
    EXPECT_EQ(file_text(dir / "paper"), sample_paper(1)) << "and off the paper";
    EXPECT_EQ(file_text(dir / "after"), file_text(dir / "before"));
}

} // namespace
} // namespace qp
