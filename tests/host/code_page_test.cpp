// The glyphs of other DOS code pages: chosen for 80h-FFh through the C
// library's converters, the PC's own glyphs kept below 80h, on the screen
// and on the PDF paper; the paper's bytes stay as they were sent.
#include "platform/host/code_page.h"
#include "tests/support/program_run.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::command_output;
using test::file_text;

// Puts code page 437 back when the test ends: the choice is the process's.
struct CodePageChoice {
    ~CodePageChoice() { select_code_page(437); }
};

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

TEST(CodePageTest, ChoosesTheGlyphsOfTheUpperHalf) {
    CodePageChoice restore;
    struct Case {
        int code_page;
        uint8_t code;
        char32_t glyph;
    };
    const Case cases[] = {
        {437, 0x9B, U'¢'}, {437, 0xD0, U'╨'}, {437, 0x01, U'☺'}, {850, 0x9B, U'ø'},
        {850, 0xD0, U'ð'}, {850, 0x82, U'é'}, {850, 0xB3, U'│'}, {850, 0x01, U'☺'},
        {850, 0x7F, U'⌂'}, {850, 0x41, U'A'}, // below 80h: the PC's own
        {852, 0xD0, U'đ'}, {852, 0xA5, U'ą'}, {865, 0x9B, U'ø'}, {865, 0x9D, U'Ø'},
        {865, 0xD0, U'╨'}, {860, 0x84, U'ã'}, {863, 0x84, U'Â'},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(select_code_page(c.code_page), "") << c.code_page;
        EXPECT_EQ(display_glyphs()[c.code], c.glyph) << c.code_page << " " << int(c.code);
        std::string text;
        append_glyph_utf8(text, c.code);
        EXPECT_EQ(text, utf8(c.glyph));
        EXPECT_EQ(pc_code_of_glyph(c.glyph), c.code); // typed, it is that code
    }
    select_code_page(437);
    EXPECT_EQ(pc_code_of_glyph(U'ð'), -1);
}

TEST(CodePageTest, WhatCannotBeAnOneByteCodePageIsRefused) {
    CodePageChoice restore;
    ASSERT_EQ(select_code_page(850), "");
    for (int number : {12345, 932, 0})
        EXPECT_NE(select_code_page(number), "") << number;
    EXPECT_EQ(display_glyphs()[0xD0], U'ð'); // a refusal keeps the choice in force
}

// A letter written on a DOS machine of Western Europe (code page 850): on the
// screen (the keys typed are codes, shown as their glyphs) and in the PDF its
// accented letters show as they were written, while the raw paper keeps the
// bytes.
TEST(CodePageProgramTest, LetterOfCodePage850OnTheScreenAndInThePdf) {
    if (std::system("command -v pdftotext >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
    test::ScratchDir scratch;
    const fs::path dir = scratch.path;
    fs::create_directories(dir / "disk");
    for (const auto& entry : fs::directory_iterator(fs::path(QP_SOURCE_DIR) / "examples/letters"))
        fs::copy_file(entry.path(), dir / "disk" / entry.path().filename());
    const std::string letter = "Cher Fran\x87ois, \x82t\x82 \x85 Z\x81rich: \x9B \xD0 \x9D\r\n\x1A";
    std::ofstream(dir / "disk/bo", std::ios::binary) << letter;

    const std::string pdf = (dir / "bo.pdf").string();
    test::ProgramResult result = test::run_program(
        {{"--disk", (dir / "disk").string(), "--code-page", "850", "--printer", "pdf:" + pdf},
         "\xD0\x9B\r106\r"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("? ðø\n?Redo from start"), std::string::npos) << result.err;
    EXPECT_NE(
        command_output("pdftotext '" + pdf + "' -").find("Cher François, été à Zürich: ø ð Ø"),
        std::string::npos);

    const std::string raw = (dir / "bo.prn").string();
    result = test::run_program(
        {{"--disk", (dir / "disk").string(), "--code-page", "850", "--printer", raw}, "106\r"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(file_text(raw).find("      " + letter.substr(0, letter.size() - 3) + "\r\n"),
              std::string::npos);
}

TEST(CodePageProgramTest, UnknownCodePageIsAUsageError) {
    test::ProgramResult result =
        test::run_program({{"--code-page", "12345", "--printer", "none"}, "1\r"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("there is no code page 12345"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("This program prints"), std::string::npos);
}

} // namespace
} // namespace qp
