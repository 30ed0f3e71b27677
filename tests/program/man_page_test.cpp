// The manual page, docs/quillprint.1: it renders cleanly, and it keeps up with
// the program — every option the command's help names, every message a run
// can report, every error location of the print run, and the version.
#include "job/print_run.h"
#include "runtime/error.h"
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>

namespace qp {
namespace {

namespace fs = std::filesystem;

const fs::path man_page = fs::path(QP_SOURCE_DIR) / "docs/quillprint.1";

// The page's text with troff's escapes for the minus and the quotes taken out,
// so that options read as they are typed.
std::string page_text() {
    std::string text = test::file_text(man_page);
    for (auto [escape, plain] : {std::pair{"\\-", "-"}, std::pair{"\\(aq", "'"}})
        for (size_t at; (at = text.find(escape)) != text.npos;)
            text.replace(at, std::string_view(escape).size(), plain);
    return text;
}

// The text of one section, from its heading to the next.
std::string section(const std::string& page, const std::string& heading) {
    size_t start = page.find("\n.SH " + heading + "\n");
    if (start == page.npos) return "";
    return page.substr(start, page.find("\n.SH ", start + 1) - start);
}

bool groff_available() {
    return std::system("groff --version >/dev/null 2>&1") == 0;
}

TEST(ManPage, RendersWithoutWarnings) {
    if (!groff_available()) GTEST_SKIP() << "groff is not installed: the page cannot be rendered";
    std::string command = "groff -man -Tutf8 -ww -z '" + man_page.string() + "' 2>&1";
    int status = -1;
    std::string warnings = test::command_output(command, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(warnings, "");
}

// Each option of the help, with its short form where it has one, heads an
// entry of the page's OPTIONS.
TEST(ManPage, NamesEveryOptionOfTheHelp) {
    test::ProgramRun run;
    run.arguments = {"--help"};
    std::string help = test::run_program(run).out;
    std::string page = page_text();
    std::map<std::string, std::string> options; // long name: short one, or empty
    std::regex option("\n  (?:(-[A-Za-z]), |    )(--[a-z][a-z-]*)");
    for (auto it = std::sregex_iterator(help.begin(), help.end(), option);
         it != std::sregex_iterator(); ++it)
        options[(*it)[2]] = (*it)[1];
    EXPECT_GE(options.size(), 8u) << help;
    // The tag lines of the entries: the line after each .TP.
    std::string described = section(page, "OPTIONS");
    std::vector<std::string> tags;
    for (size_t at = 0; (at = described.find("\n.TP\n", at)) != described.npos;) {
        at += 5;
        tags.push_back(described.substr(at, described.find('\n', at) - at) + " ");
    }
    for (const auto& [name, short_name] : options) {
        bool found = std::any_of(tags.begin(), tags.end(), [&](const std::string& tag) {
            return (tag.find(" " + name + " ") != tag.npos ||
                    tag.find(" \"" + name + " ") != tag.npos) &&
                   (short_name.empty() || tag.find(" " + short_name + " ") != tag.npos);
        });
        EXPECT_TRUE(found) << name << " " << short_name << " is not described";
    }
    for (const char* target :
         {".BI | COMMAND\n", ".B none\n", ".BI pdf: FILE\n", ".BI pdf-a4: FILE\n", "LPT1.PRN"})
        EXPECT_NE(page.find(target), std::string::npos) << target;
    EXPECT_NE(help.find("pdf-a4:FILE"), std::string::npos);
}

TEST(ManPage, ExplainsEveryReportARunCanMake) {
    std::string page = page_text();
    // The errors a run of the job can meet; Overflow only re-asks the number.
    for (uint8_t number : {4, 24, 25, 27, 53, 68, 70, 71, 72})
        EXPECT_NE(page.find(".B " + std::string(error_message(number)) + "\n"), std::string::npos)
            << error_message(number);
    for (const char* text : {"*Break*", "Overflow", "?Redo\\ from\\ start"})
        EXPECT_NE(page.find(text), std::string::npos) << text;
}

// The locations are read from the print run's list of call sites, so a call
// moved or added there must be described here too, and the page names no
// location that does not exist.
TEST(ManPage, ListsExactlyTheErrorLocationsOfThePrintRun) {
    std::string header = test::file_text(fs::path(QP_SOURCE_DIR) / "job/print_run.h");
    std::regex site("([a-z_0-9]+) = 0x([0-9A-Fa-f]{4}),");
    std::set<std::string> locations;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), site);
         it != std::sregex_iterator(); ++it) {
        std::string offset = (*it)[2];
        for (char& c : offset)
            c = char(std::toupper(uint8_t(c)));
        char segment[8];
        std::snprintf(segment, sizeof segment, "%04X:", unsigned(call_site::segment));
        locations.insert(segment + offset);
    }
    ASSERT_GE(locations.size(), 20u) << "the call sites were not found in job/print_run.h";
    std::string listed = section(page_text(), "ERROR LOCATIONS");
    std::set<std::string> described;
    std::regex location("[0-9A-F]{4}:[0-9A-F]{4}");
    for (auto it = std::sregex_iterator(listed.begin(), listed.end(), location);
         it != std::sregex_iterator(); ++it)
        described.insert(it->str());
    EXPECT_EQ(described, locations);
}

TEST(ManPage, ShowsTheProgramsVersion) {
    EXPECT_NE(page_text().find("\"quillprint " QP_VERSION "\""), std::string::npos);
}

} // namespace
} // namespace qp
