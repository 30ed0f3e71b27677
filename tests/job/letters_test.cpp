// The bundled sample letter disk, examples/letters/: one DOS text file for
// each distinct name in the letter catalogue, and nothing else.
#include "job/catalogue.h"
#include "tests/support/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::file_text;

const fs::path letter_disk = fs::path(QP_SOURCE_DIR) / "examples" / "letters";

// Keeps git from turning the CR LF line ends into LF on checkout.
constexpr const char* attributes_file = ".gitattributes";

// The indentation of six blanks leaves 74 positions on the 80-column paper
// line; a line that fills all 74 is followed by an empty paper line, so a
// letter line stays below that.
constexpr size_t longest_line = 73;
constexpr size_t fewest_lines = 8;
constexpr size_t most_lines = 40;

constexpr char cr = '\x0d';
constexpr char lf = '\x0a';
constexpr char end_of_file = '\x1a'; // DOS end-of-file mark, after the last line

std::set<std::string> distinct_names() {
    std::set<std::string> names;
    for (std::string_view entry : LetterCatalogue::entries)
        names.emplace(entry);
    return names;
}

// What keeps `bytes` from being a letter file of the period: lines of plain
// text, each ending in CR LF, then one 1Ah as the very last byte. Empty when
// the file is sound; otherwise one text per fault found.
std::vector<std::string> dos_text_faults(const std::string& bytes) {
    std::vector<std::string> faults;
    if (bytes.empty() || bytes.back() != end_of_file) {
        faults.push_back("does not end with 1Ah");
        return faults;
    }
    const std::string text = bytes.substr(0, bytes.size() - 1);
    if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0)
        faults.push_back("last line does not end in CR LF");

    size_t line_count = 0;
    size_t line_start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::string where = "line " + std::to_string(line_count + 1) + ": ";
        if (c == cr) {
            if (i + 1 == text.size() || text[i + 1] != lf)
                faults.push_back(where + "CR without LF");
            const size_t length = i - line_start;
            if (length > longest_line)
                faults.push_back(where + std::to_string(length) + " characters");
            ++line_count;
            if (i + 1 < text.size() && text[i + 1] == lf) ++i;
            line_start = i + 1;
        } else if (c == lf) {
            faults.push_back(where + "LF without CR");
            ++line_count;
            line_start = i + 1;
        } else if (c < 0x20 || c == 0x7f) {
            faults.push_back(where + "control character " + std::to_string(c));
        }
    }
    if (line_count < fewest_lines || line_count > most_lines)
        faults.push_back(std::to_string(line_count) + " lines");
    return faults;
}

std::string ten_lines_then(const std::string& tail) {
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += "Dear Sir,\r\n";
    return text + tail;
}

TEST(LetterDiskCheckTest, FindsEachKindOfFault) {
    struct Row {
        const char* what;
        std::string bytes;
        bool sound;
    } rows[] = {
        {"sound file", ten_lines_then("\x1a"), true},
        {"empty line and 73 characters", ten_lines_then("\r\n" + std::string(73, 'x') + "\r\n\x1a"),
         true},
        {"code page 437 pound sign", ten_lines_then(std::string("\x9c") + "12.50\r\n\x1a"), true},
        {"74 characters", ten_lines_then(std::string(74, 'x') + "\r\n\x1a"), false},
        {"no end-of-file mark", ten_lines_then(""), false},
        {"1Ah before the end", ten_lines_then("Yours\x1a\r\n\x1a"), false},
        {"last line without CR LF", ten_lines_then("Yours\x1a"), false},
        {"LF alone", ten_lines_then("Yours\n\x1a"), false},
        {"CR alone", ten_lines_then("Yours\rfaithfully\r\n\x1a"), false},
        {"tab", ten_lines_then("Qty\t12\r\n\x1a"), false},
        {"form feed", ten_lines_then("\x0c\r\n\x1a"), false},
        {"too few lines", "Dear Sir,\r\n\x1a", false},
        {"empty file", "", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(dos_text_faults(row.bytes).empty(), row.sound) << row.what;
}

TEST(LetterDiskTest, EveryCatalogueNameHasItsFile) {
    const std::set<std::string> names = distinct_names();
    ASSERT_EQ(names.size(), 99u);
    for (const std::string& name : names)
        EXPECT_TRUE(fs::is_regular_file(letter_disk / name)) << name;
}

TEST(LetterDiskTest, HoldsNoOtherFiles) {
    const std::set<std::string> names = distinct_names();
    ASSERT_TRUE(fs::is_directory(letter_disk));
    for (const fs::directory_entry& entry : fs::directory_iterator(letter_disk)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(names.count(name) == 1 || name == attributes_file) << name;
    }
}

TEST(LetterDiskTest, EveryLetterIsADosTextFile) {
    for (const std::string& name : distinct_names()) {
        const fs::path path = letter_disk / name;
        if (!fs::is_regular_file(path)) continue; // reported by EveryCatalogueNameHasItsFile
        for (const std::string& fault : dos_text_faults(file_text(path)))
            ADD_FAILURE() << name << ": " << fault;
    }
}

TEST(LetterDiskTest, GitKeepsTheLineEndsUnchanged) {
    EXPECT_EQ(file_text(letter_disk / attributes_file), "* -text\n");
}

} // namespace
} // namespace qp
