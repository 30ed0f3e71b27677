// The bash completion, completion/quillprint.bash: what Tab offers after a
// command line typed so far, with the words split as bash splits them (at
// blanks, and at : and =), in a directory of a letter disk, a disk image and
// a PDF, with an lpstat that knows two CUPS queues.
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::write_file;

const fs::path completion = fs::path(QP_SOURCE_DIR) / "completion/quillprint.bash";

class Completion : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(scratch.path / "examples/letters");
        fs::create_directories(scratch.path / "bin");
        write_file(scratch.path / "letters.pdf", "");
        write_file(scratch.path / "disk.img", "");
        write_file(scratch.path / "bin/lpstat",
                   "#!/bin/sh\n[ \"$1\" = -e ] && printf 'Office_LaserJet\\nEpson_LX300\\n'\n");
        fs::permissions(scratch.path / "bin/lpstat", fs::perms(0755));
    }

    // What Tab offers after `line`, one candidate a line, with `path` as the PATH.
    std::set<std::string> offered(const std::string& line, const std::string& path) {
        write_file(scratch.path / "line", line);
        std::string script =
            "cd '" + scratch.path.string() + "' && PATH=" + path + " && . '" + completion.string() +
            "' && COMP_LINE=$(cat line) && COMP_POINT=${#COMP_LINE} && "
            "read -ra COMP_WORDS <<<\"$(printf '%s' \"$COMP_LINE\" | sed 's/[:=]/ & /g')\" && "
            "case $COMP_LINE in *' ') COMP_WORDS+=('') ;; esac && "
            "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && _quillprint 2>&1 && "
            "printf '%s\\n' \"${COMPREPLY[@]}\"";
        write_file(scratch.path / "complete.sh", script);
        std::string command = "bash '" + (scratch.path / "complete.sh").string() + "'";
        int status = -1;
        std::string text = test::command_output(command, &status);
        EXPECT_EQ(status, 0) << line << "\n" << text;
        std::set<std::string> candidates;
        std::istringstream in(text);
        for (std::string candidate; std::getline(in, candidate);)
            if (!candidate.empty()) candidates.insert(candidate);
        return candidates;
    }

    test::ScratchDir scratch;
};

TEST_F(Completion, OffersWhatEachPlaceTakes) {
    struct Case {
        std::string line;
        std::set<std::string> offered; // the part after bash's last break
    };
    const std::vector<Case> cases = {
        {"quillprint --pr", {"--printer", "--printer-timeout"}},
        {"quillprint --l", {"--list-letters"}},
        {"quillprint --ch", {"--check"}},
        {"quillprint -d exa", {"examples"}},
        {"quillprint -d dis", {"disk.img"}}, // a DOS disk's image
        {"quillprint --disk=exa", {"examples"}},
        {"quillprint -dexa", {"-dexamples"}},
        {"quillprint --drive=C=exa", {"examples"}},
        {"quillprint --drive ", {"A=", "B=", "C=", "D="}},
        {"quillprint --video-mode ", {"0", "1", "2", "3", "4", "5", "6", "7"}},
        {"quillprint --code-page=86", {"860", "863", "865"}},
        {"quillprint -p cu", {"cups", "cups:", "cups-raw", "cups-raw:"}},
        {"quillprint -p pdf", {"pdf:", "pdf-a4:"}},
        {"quillprint -p pdf:let", {"letters.pdf"}},
        {"quillprint -p cups:", {"Office_LaserJet", "Epson_LX300"}},
        {"quillprint --printer=cups-raw:Ep", {"Epson_LX300"}},
        {"quillprint -d examples -p cups:Off", {"Office_LaserJet"}},
        {"quillprint -p let", {"letters.pdf"}},
    };
    std::string path = (scratch.path / "bin").string() + ":/usr/bin:/bin";
    for (const Case& c : cases)
        EXPECT_EQ(offered(c.line, path), c.offered) << c.line;
}

// Every option of the help is offered, its short form too.
TEST_F(Completion, OffersEveryOptionOfTheHelp) {
    std::string help = test::command_output(std::string(QP_PROGRAM) + " --help");
    std::set<std::string> options;
    std::regex option("\n  (?:(-[A-Za-z]), |    )(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it) {
        options.insert((*it)[2]);
        if ((*it)[1].matched) options.insert((*it)[1]);
    }
    ASSERT_GE(options.size(), 8u) << help;
    std::set<std::string> offered = this->offered("quillprint -", "/usr/bin:/bin");
    for (const std::string& name : options)
        EXPECT_TRUE(offered.contains(name)) << name << " is not offered";
}

// With no scheduler to ask, no queue is offered, and lpstat's complaint stays
// off the command line.
TEST_F(Completion, NoQueuesWhenLpstatFails) {
    fs::create_directories(scratch.path / "no-cups");
    write_file(scratch.path / "no-cups/lpstat",
               "#!/bin/sh\necho 'lpstat: Scheduler is not running.' >&2\nexit 1\n");
    fs::permissions(scratch.path / "no-cups/lpstat", fs::perms(0755));
    std::string path = (scratch.path / "no-cups").string() + ":/usr/bin:/bin";
    EXPECT_EQ(offered("quillprint -p cups:", path), std::set<std::string>{});
}

} // namespace
} // namespace qp
