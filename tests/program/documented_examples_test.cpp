// The examples of the README and of the manual page, run as written from a
// directory laid out like the repository's root: the sample disk and the
// documents in it, the built program on the PATH and as build/quillprint.
// A README example is a fenced block whose info string starts with "sh"; in
// the manual page, an .EX block of EXAMPLES after a comment line
// `.\" example: WORDS`. The words say how it runs (docs/design.md):
// exit=N, terminal, cups, printer, setup.
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::command_output;
using test::file_text;
using test::shell_quoted;
using test::write_file;

const fs::path source = QP_SOURCE_DIR;

struct Example {
    std::string name;   // where it is: the document and its line
    std::string script; // the commands, as written
    std::vector<std::string> words;
    std::string problem; // a block that breaks the documents' convention
};

void PrintTo(const Example& example, std::ostream* out) {
    *out << example.name;
}

std::vector<std::string> split_words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::vector<Example> readme_examples() {
    std::vector<Example> examples;
    std::istringstream in(file_text(source / "README.md"));
    bool in_block = false, collecting = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        bool fence = line.starts_with("```");
        if (in_block) {
            if (fence)
                in_block = collecting = false;
            else if (collecting)
                examples.back().script += line + "\n";
            continue;
        }
        if (!fence) continue;
        in_block = true;
        std::vector<std::string> words = split_words(line.substr(3));
        std::string name = "README_md_line_" + std::to_string(number);
        if (words.empty()) {
            examples.push_back({name, "", {}, "a fenced block without an info string"});
        } else if (words[0] == "sh") {
            examples.push_back({name, "", {words.begin() + 1, words.end()}, ""});
            collecting = true;
        }
    }
    return examples;
}

// troff's escapes in an example, as the page shows them.
std::string unescaped(std::string text) {
    for (auto [escape, plain] : {std::pair{"\\-", "-"}, std::pair{"\\(aq", "'"},
                                 std::pair{"\\(dq", "\""}, std::pair{"\\e", "\\"}})
        for (size_t at = 0; (at = text.find(escape, at)) != text.npos;
             at += std::string_view(plain).size())
            text.replace(at, std::string_view(escape).size(), plain);
    return text;
}

std::vector<Example> man_page_examples() {
    std::vector<Example> examples;
    std::istringstream in(file_text(source / "docs/quillprint.1"));
    bool in_section = false;
    std::string previous;
    bool open = false;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.starts_with(".SH ")) in_section = line == ".SH EXAMPLES";
        if (!in_section) {
            previous = line;
            continue;
        }
        if (line == ".EX") {
            Example& example = examples.emplace_back();
            example.name = "quillprint_1_line_" + std::to_string(number);
            const std::string marker = ".\\\" example:";
            if (previous.starts_with(marker))
                example.words = split_words(previous.substr(marker.size()));
            else
                example.problem = "an example without a `.\\\" example:` line before it";
            open = true;
        } else if (line == ".EE") {
            open = false;
        } else if (open) {
            examples.back().script += unescaped(line) + "\n";
        }
        previous = line;
    }
    return examples;
}

// The marks of examples that are not run here, and why.
const std::map<std::string, std::string> not_run = {
    {"setup", "builds, installs or changes the system: not run here"},
    {"cups", "needs the CUPS queue it names"},
    {"printer", "needs the printer device it names"},
    {"floppy", "needs the floppy drive it names"},
};

bool has_word(const Example& example, const std::string& word) {
    for (const std::string& w : example.words)
        if (w == word) return true;
    return false;
}

int expected_status(const Example& example) {
    for (const std::string& w : example.words)
        if (w.starts_with("exit=")) return std::atoi(w.c_str() + 5);
    return 0;
}

// A shell command's exit status (128 + the signal that ended it).
int shell_status(const std::string& command) {
    int status = std::system(command.c_str());
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

class DocumentedExample : public ::testing::TestWithParam<Example> {
protected:
    // The repository's root as the examples see it.
    void SetUp() override {
        fs::create_directories(root / "bin");
        fs::create_directories(root / "build");
        fs::create_directory_symlink(source / "examples", root / "examples");
        fs::create_directory_symlink(source / "docs", root / "docs");
        fs::create_symlink(QP_PROGRAM, root / "bin/quillprint");
        fs::create_symlink(QP_PROGRAM, root / "build/quillprint");
        write_file(scratch.path / "example.sh", GetParam().script);
    }

    // Runs the example by sh -e in `root`, the built program first on the
    // PATH, standard input empty; its exit status. The PATH ends in /usr/sbin
    // and /sbin, as the README tells users to have it for mkfs.fat.
    std::string environment() const {
        return "cd " + shell_quoted(root.string()) +
               " && PATH=" + shell_quoted((root / "bin").string()) + ":\"$PATH\":/usr/sbin:/sbin ";
    }

    int run_in_shell() {
        return shell_status(environment() + "timeout 60 sh -e " +
                            shell_quoted((scratch.path / "example.sh").string()) + " </dev/null >" +
                            shell_quoted((scratch.path / "out").string()) + " 2>&1");
    }

    // Runs it at a terminal, a tmux pane of 80 by 25, typing the letter
    // number 1 and Enter once the question shows; its exit status, or -1.
    int run_at_terminal() {
        // A server of its own for each run: the last run's may still be
        // going away from its socket when the next starts.
        std::string socket = "tmux-" + std::to_string(++terminal_runs);
        std::string tmux = "tmux -S " + shell_quoted((scratch.path / socket).string()) + " ";
        fs::path status = scratch.path / "status";
        fs::remove(status);
        std::string inner = "sh -e " + shell_quoted((scratch.path / "example.sh").string()) +
                            "; echo $? > " + shell_quoted(status.string()) + "; sleep 60";
        if (shell_status(environment() + tmux + "-f /dev/null new-session -d -x 80 -y 25 " +
                         shell_quoted(inner)) != 0)
            return -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        bool typed = false;
        while (!fs::exists(status) || file_text(status).empty()) {
            if (std::chrono::steady_clock::now() > deadline) break;
            if (!typed && command_output(tmux + "capture-pane -p").find("printing at?\n?") !=
                              std::string::npos) {
                typed = shell_status(tmux + "send-keys 1 Enter") == 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        screen = command_output(tmux + "capture-pane -p");
        shell_status(tmux + "kill-server 2>/dev/null");
        std::string text = fs::exists(status) ? file_text(status) : "";
        return text.empty() ? -1 : std::atoi(text.c_str());
    }

    test::ScratchDir scratch;
    fs::path root = scratch.path / "repository";
    std::string screen; // the terminal's last screen
    int terminal_runs = 0;
};

// Each example runs twice in the same directory: a reader runs one again,
// and the second run meets the files the first one left.
TEST_P(DocumentedExample, RunsAsWrittenTwiceInARow) {
    const Example& example = GetParam();
    ASSERT_EQ(example.problem, "") << example.script;
    for (const std::string& word : example.words)
        ASSERT_TRUE(word == "terminal" || word.starts_with("exit=") || not_run.contains(word))
            << "an unknown mark: " << word;
    for (const auto& [word, reason] : not_run)
        if (has_word(example, word)) GTEST_SKIP() << reason;
    if (has_word(example, "terminal")) {
        if (shell_status("tmux -V >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "tmux is not installed: no terminal to run it at";
        for (int run = 1; run <= 2; ++run)
            EXPECT_EQ(run_at_terminal(), expected_status(example))
                << "run " << run << ":\n"
                << example.script << "the screen:\n"
                << screen;
        return;
    }
    for (int run = 1; run <= 2; ++run)
        EXPECT_EQ(run_in_shell(), expected_status(example)) << "run " << run << ":\n"
                                                            << example.script << "its output:\n"
                                                            << file_text(scratch.path / "out");
}

std::vector<Example> all_examples() {
    std::vector<Example> examples = readme_examples();
    for (Example& example : man_page_examples())
        examples.push_back(std::move(example));
    return examples;
}

INSTANTIATE_TEST_SUITE_P(Docs, DocumentedExample, ::testing::ValuesIn(all_examples()),
                         [](const ::testing::TestParamInfo<Example>& info) {
                             return info.param.name;
                         });

} // namespace
} // namespace qp
