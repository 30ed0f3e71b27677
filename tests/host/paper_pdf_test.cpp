// The paper as a PDF: what a text extractor reads back from it, what it
// looks like (against a golden picture), and the printer target that writes
// it at the end of the run.
#include "job/catalogue.h"
#include "platform/host/code_page.h"
#include "platform/host/paper/font_file.h"
#include "platform/host/paper/paper.h"
#include "platform/host/paper/paper_pdf.h"
#include "platform/host/printer/pdf_printer.h"
#include "platform/host/unique_fd.h"

#include "job/print_job.h"
#include "platform/host/printer/printer_target.h"
#include "platform/virtual/virtual_machine.h"
#include "tests/support/program_run.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace qp {
namespace {

namespace fs = std::filesystem;
using test::file_text;

bool have_tool(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

#define REQUIRE_TOOL(name)                                                                         \
    if (!have_tool(name)) GTEST_SKIP() << name " (poppler-utils) is not installed"

// The standard output of a shell command that must succeed.
std::string output_of(const std::string& command) {
    int status = -1;
    std::string out = test::command_output(command, &status);
    EXPECT_EQ(status, 0) << command;
    return out;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string trimmed(const std::string& s) {
    size_t first = s.find_first_not_of(" \f");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \f") - first + 1);
}

// A fresh directory for one test's files.
struct Scratch {
    std::string path(const std::string& name) const { return (dir / name).string(); }
    test::ScratchDir made;
    fs::path dir = made.path;
};

std::string write_pdf(const Scratch& scratch, std::string_view bytes,
                      PaperSize size = PaperSize::letter) {
    std::string path = scratch.path("paper.pdf");
    PdfPrinter printer(path, size);
    for (char c : bytes)
        EXPECT_EQ(printer.print_char(0, uint8_t(c)), 0x90);
    printer.finish();
    return path;
}

int page_count(const std::string& pdf) {
    std::smatch m;
    std::string info = output_of("pdfinfo '" + pdf + "'");
    if (!std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"))) return -1;
    return std::stoi(m[1]);
}

// Extracted text (UTF-8) back in PC codes, as the printer took it; a
// character that no PC code shows becomes '?'. Control codes stay as they are.
std::string pc_text(const std::string& utf8) {
    std::string codes;
    for (size_t i = 0; i < utf8.size();) {
        auto byte = [&](size_t k) { return char32_t(uint8_t(utf8[i + k])); };
        char32_t c = byte(0);
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (i + length > utf8.size()) break;
        if (length == 2) c = (c & 0x1F) << 6 | (byte(1) & 0x3F);
        if (length == 3) c = (c & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        if (length == 4) c = 0xFFFD;
        int code = c < 0x20 ? int(c) : pc_code_of_glyph(c); // line and page ends stay
        codes += code < 0 ? '?' : char(code);
        i += length;
    }
    return codes;
}

// The text of an XML element with its entities resolved.
std::string unescaped(const std::string& text) {
    static const std::pair<const char*, char> entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (auto [entity, ch] : entities)
            if (text.compare(i, std::strlen(entity), entity) == 0) {
                out += ch;
                i += std::strlen(entity);
                replaced = true;
                break;
            }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Every line of every page as the extractor places the words: a word's
// column and line follow from its box, 1/10 in and 1/6 in of the form a step.
std::vector<std::vector<std::string>> placed_text(const std::string& pdf,
                                                  const PaperFormat& format) {
    const PageLayout layout = pdf_page_layout(format);
    std::vector<std::vector<std::string>> pages;
    std::regex page("<page "),
        word("<word xMin=\"(-?[0-9.]+)\" yMin=\"(-?[0-9.]+)\"[^>]*>([^<]*)</word>");
    for (const std::string& line : split_lines(output_of("pdftotext -bbox '" + pdf + "' -"))) {
        std::smatch m;
        if (std::regex_search(line, page)) {
            pages.emplace_back(format.lines_per_page);
        } else if (std::regex_search(line, m, word) && !pages.empty()) {
            int column = int(std::lround((std::stod(m[1]) - layout.left) / (7.2 * layout.scale)));
            int row = int(std::lround((std::stod(m[2]) - layout.top) / (12 * layout.scale)));
            std::string text = pc_text(unescaped(m[3]));
            if (row < 0 || row >= format.lines_per_page || column < 0) {
                ADD_FAILURE() << "word off the print area: " << line;
                continue;
            }
            std::string& target = pages.back()[row];
            if (target.size() < size_t(column)) target.resize(column, ' ');
            target.replace(column, std::min(text.size(), target.size() - column), text);
        }
    }
    return pages;
}

// One entry of a document's outline: its title and the page it opens.
struct OutlineEntry {
    std::string title;
    int page;
};

// The document's outline, as qpdf reads it.
std::vector<OutlineEntry> outline_of(const std::string& pdf) {
    std::string json = output_of("qpdf --json --json-key=outlines '" + pdf + "'");
    std::vector<OutlineEntry> entries;
    std::regex entry("\"destpageposfrom1\": (\\d+),[^}]*?\"title\": \"([^\"]*)\"");
    for (std::sregex_iterator it(json.begin(), json.end(), entry), end; it != end; ++it)
        entries.push_back({(*it)[2], std::stoi((*it)[1])});
    return entries;
}

// A field of the document's information as pdfinfo shows it; empty when it
// has none.
std::string info_field(const std::string& pdf, const std::string& name) {
    std::smatch m;
    std::string info = output_of("pdfinfo '" + pdf + "'");
    if (!std::regex_search(info, m, std::regex("(^|\n)" + name + ":\\s+([^\n]*)"))) return "";
    return m[2];
}

// ---- a whole print run ----

// A line's words, one blank between them.
std::string words_of(const std::string& line) {
    std::istringstream in(line);
    std::string words, word;
    while (in >> word)
        words += (words.empty() ? "" : " ") + word;
    return words;
}

// Checks that the PDF holds `paper` (its lines, CR LF-ended, as the printer
// took them) on pages of 66 lines: the page count, every word at its line and
// column, and each page's lines as the layout extractor reads them out.
void expect_pdf_holds_paper(const std::string& pdf, const std::vector<std::string>& paper) {
    const PaperFormat format = paper_format(PaperSize::letter);
    const size_t pages = (paper.size() + 65) / 66;
    EXPECT_EQ(page_count(pdf), int(pages));
    EXPECT_NE(output_of("pdfinfo '" + pdf + "'").find("612 x 792 pts (letter)"), std::string::npos);
    EXPECT_NE(output_of("pdffonts '" + pdf + "'").find("DejaVuSansMono"), std::string::npos);

    std::vector<std::vector<std::string>> placed = placed_text(pdf, format);
    ASSERT_EQ(placed.size(), pages);
    for (size_t p = 0; p < pages; ++p) {
        std::vector<std::string> expected(66, "");
        for (size_t i = 0; i < 66 && p * 66 + i < paper.size(); ++i) {
            const std::string& line = paper[p * 66 + i];
            expected[i] = line.substr(0, line.find_last_not_of(' ') + 1);
        }
        EXPECT_EQ(placed[p], expected) << "page " << p + 1;
    }

    // The extractor separates pages by form feeds and drops empty lines at a
    // page's top and bottom; within a line it keeps the words in order.
    std::string layout = output_of("pdftotext -layout '" + pdf + "' -");
    std::vector<std::string> extracted_pages;
    for (size_t start = 0; start <= layout.size();) {
        size_t end = std::min(layout.find('\f', start), layout.size());
        extracted_pages.push_back(layout.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_GE(extracted_pages.size(), pages);
    for (size_t p = 0; p < pages; ++p) {
        std::vector<std::string> expected, extracted;
        for (size_t i = p * 66; i < std::min(paper.size(), p * 66 + 66); ++i)
            if (!words_of(paper[i]).empty()) expected.push_back(words_of(paper[i]));
        for (const std::string& line : split_lines(pc_text(extracted_pages[p])))
            if (!words_of(line).empty()) extracted.push_back(words_of(line));
        EXPECT_EQ(extracted, expected) << "page " << p + 1;
    }
}

// The paper's lines in a stream of CR LF-ended lines.
std::vector<std::string> paper_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the stream does not end with CR LF";
            break;
        }
        lines.push_back(bytes.substr(start, end - start));
        EXPECT_EQ(lines.back().find_first_of("\r\n\f"), std::string::npos) << lines.back();
        start = end + 2;
    }
    return lines;
}

// Passes every character on to the PDF printer and keeps a copy.
struct CopyingPrinter : PrinterBios {
    explicit CopyingPrinter(PrinterBios& target) : target(target) {}
    uint8_t print_char(uint8_t printer, uint8_t ch) override {
        if (printer == 0) bytes += char(ch);
        return target.print_char(printer, ch);
    }
    uint8_t init_port(uint8_t printer) override { return target.init_port(printer); }
    void finish() override { target.finish(); }
    PrinterBios& target;
    std::string bytes;
};

// A run of the print job on the sample letter disk, typed start number
// `start`, with the PDF printer on LPT1, told of each letter opened;
// `missing` is left off the disk.
struct SampleRun {
    explicit SampleRun(const std::string& missing = "", const std::string& start = "1") {
        for (const auto& entry :
             fs::directory_iterator(fs::path(QP_SOURCE_DIR) / "examples/letters")) {
            std::string name = entry.path().filename().string();
            if (name[0] != '.' && name != missing) vm.dos.add_file(name, file_text(entry.path()));
        }
        vm.keyboard.type(start + "\r");
    }
    uint8_t go() {
        Platform platform{vm.video,   vm.keyboard, printer,       vm.bios_data, vm.dos,
                          vm.speaker, vm.clock,    vm.interrupts, pdf_printer};
        return PrintJob(platform).run(); // the end of the run writes the PDF
    }

    Scratch scratch;
    std::string pdf = scratch.path("run.pdf");
    PdfPrinter pdf_printer{
        pdf, PaperSize::letter, {"Quillfold letters", "Letter disk letters", ""}};
    CopyingPrinter printer{pdf_printer};
    VirtualMachine vm;
};

TEST(PaperPdfTest, WholePrintRunOfTheSampleDiskReadsBackPageByPage) {
    REQUIRE_TOOL("pdftotext");
    REQUIRE_TOOL("pdfinfo");
    REQUIRE_TOOL("pdffonts");
    SampleRun run;
    EXPECT_EQ(run.go(), 0);
    std::vector<std::string> paper = paper_lines(run.printer.bytes);
    ASSERT_GT(paper.size(), 66u * 10);
    EXPECT_EQ(paper[4], " 1 File Name: LEMADUDI");
    expect_pdf_holds_paper(run.pdf, paper);
}

TEST(PaperPdfTest, RunThatFailsKeepsThePagesPrintedSoFar) {
    REQUIRE_TOOL("pdftotext");
    REQUIRE_TOOL("pdfinfo");
    REQUIRE_TOOL("pdffonts");
    SampleRun run("nopifo"); // letter 17: "File not found" before its header
    EXPECT_EQ(run.go(), 3);
    EXPECT_NE(run.vm.video.screen_text().find("File not found"), std::string::npos);
    std::vector<std::string> paper = paper_lines(run.printer.bytes);
    auto last_header = std::find_if(paper.rbegin(), paper.rend(), [](const std::string& line) {
        return line.find("File Name:") != std::string::npos;
    });
    ASSERT_NE(last_header, paper.rend());
    EXPECT_EQ(*last_header, " 16 File Name: femozod");
    expect_pdf_holds_paper(run.pdf, paper);
    // Letter 17 was opened but never reached the paper: no entry, and the
    // title names the letters printed.
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    std::vector<OutlineEntry> outline = outline_of(run.pdf);
    ASSERT_EQ(outline.size(), 16u);
    EXPECT_EQ(outline.back().title, "16 femozod");
    EXPECT_EQ(info_field(run.pdf, "Title"), "Quillfold letters 1-16");
}

// Each letter has an outline entry ("3 MAZ") that opens the page its header
// is printed on; the document's title, subject and creator say what it is.
TEST(PaperPdfTest, OutlineOpensTheLettersAndTheDocumentSaysWhatItIs) {
    REQUIRE_TOOL("pdftotext");
    REQUIRE_TOOL("pdfinfo");
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    SampleRun run("", "3");
    EXPECT_EQ(run.go(), 0);
    std::vector<OutlineEntry> outline = outline_of(run.pdf);
    ASSERT_EQ(outline.size(), 104u);
    EXPECT_EQ(outline[0].title, "3 MAZ");
    EXPECT_EQ(outline.back().title, "106 bo");
    // The page each header is on, as the text extractor finds it.
    std::vector<std::vector<std::string>> placed =
        placed_text(run.pdf, paper_format(PaperSize::letter));
    for (const OutlineEntry& entry : outline) {
        std::string number = entry.title.substr(0, entry.title.find(' '));
        std::string header = " " + number + " File Name: " + entry.title.substr(number.size() + 1);
        int page = 0;
        for (size_t p = 0; p < placed.size() && page == 0; ++p)
            for (const std::string& line : placed[p])
                if (line == header) page = int(p) + 1;
        EXPECT_EQ(entry.page, page) << entry.title;
    }
    EXPECT_GT(outline.back().page, 40);
    EXPECT_EQ(info_field(run.pdf, "Title"), "Quillfold letters 3-106");
    EXPECT_EQ(info_field(run.pdf, "Subject"), "Letter disk letters");
    EXPECT_EQ(info_field(run.pdf, "Creator"), "quillprint " QP_VERSION);
}

TEST(PaperPdfTest, FullAndOverlongLinesReadBack) {
    REQUIRE_TOOL("pdftotext");
    REQUIRE_TOOL("pdfinfo");
    REQUIRE_TOOL("pdffonts");
    std::vector<std::string> paper = {"", "", "", "", " 2 File Name: MODEDU", "      Dear Sir,"};
    paper.push_back("      " + std::string(74, '=')); // 74 fill the line; an empty one follows
    paper.push_back("");
    paper.push_back("      "); // 75 start on a fresh line after the indentation
    paper.push_back("Total: " + std::string(68, '.'));
    for (int i = 0; i < 70; ++i)
        paper.push_back("      line " + std::to_string(i) + " goes on  past   the page end");
    std::string bytes;
    for (const std::string& line : paper)
        bytes += line + "\r\n";
    Scratch scratch;
    expect_pdf_holds_paper(write_pdf(scratch, bytes), paper);
}

TEST(PaperPdfTest, A4PagesHoldSeventyLines) {
    REQUIRE_TOOL("pdfinfo");
    std::string bytes;
    for (int i = 1; i <= 141; ++i)
        bytes += "      line " + std::to_string(i) + "\r\n";
    Scratch scratch;
    std::string pdf = write_pdf(scratch, bytes, PaperSize::a4);
    EXPECT_EQ(page_count(pdf), 3);
    EXPECT_NE(output_of("pdfinfo '" + pdf + "'").find("595.28 x 841.89 pts (A4)"),
              std::string::npos);
}

// Every line and column of a full page is printed inside the margins (0.5 in
// at the top and bottom, 0.25 in at the sides), none lost at the edges.
TEST(PaperPdfTest, FullPageLiesInsideThePrintableArea) {
    REQUIRE_TOOL("pdftotext");
    for (PaperSize size : {PaperSize::letter, PaperSize::a4}) {
        const PaperFormat format = paper_format(size);
        std::string bytes;
        for (int line = 1; line <= format.lines_per_page; ++line) {
            std::string text = "L" + std::to_string(line);
            bytes += text + std::string(79 - text.size(), '-') + "|\r\n";
        }
        Scratch scratch;
        std::string pdf = write_pdf(scratch, bytes, size);
        std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"([0-9.]+)\" xMax=\"([0-9.]+)\" "
                        "yMax=\"([0-9.]+)\">([^<]*)</word>");
        int words = 0;
        double left = 1e9, right = 0, top = 1e9, bottom = 0;
        for (const std::string& line : split_lines(output_of("pdftotext -bbox '" + pdf + "' -"))) {
            std::smatch m;
            if (!std::regex_search(line, m, word)) continue;
            ++words;
            left = std::min(left, std::stod(m[1]));
            top = std::min(top, std::stod(m[2]));
            right = std::max(right, std::stod(m[3]));
            bottom = std::max(bottom, std::stod(m[4]));
            EXPECT_EQ(std::string(m[5]).size(), 80u) << line; // no column lost
        }
        SCOPED_TRACE(size == PaperSize::a4 ? "A4" : "Letter");
        EXPECT_EQ(words, format.lines_per_page); // no line lost, none moved to another page
        EXPECT_GE(left, 18);
        EXPECT_LE(right, format.width_points - 18);
        EXPECT_GE(top, 36);
        EXPECT_LE(bottom, format.height_points - 36);
        // The form is only scaled down as far as the margins need.
        EXPECT_GT(bottom - top, format.height_points - 72 - 12);
    }
}

// ---- what the page looks like ----

// A letter that overprints, runs over a page end and is cut by a form feed,
// with glyphs of the PC character set and the period printer's codes: tabs,
// backspaces, bold, underline, italic, condensed, elite and double width.
std::string picture_letter() {
    // clang-format off
    std::string s = " 7 File Name: OVERPRNT\r\n";
    s += "      Total due: 125.00\r      ___________________\r\n"; // underlined by overprinting
    s += "      Smile\x01here \xB3 bar \xDB\xDB\xDB block \xC9\xCD\xBB\r\n"; // 01h prints nothing
    s += "      Bold: XX\r      Bold: XX\r\n";
    s += "      Col:\t1\t2\tName\b\b\b\b____ Bold\b\b\b\bBold\r\n";
    s += "      \x1B" "EImportant\x1B" "F \x1B-1under\x1B-0 \x1B" "4italic\x1B" "5\r\n";
    s += "      \x0F" "condensed type\x12 \x1BMelite\x1BP \x0E" "WIDE\x14 end\r\n";
    for (int line = 8; line <= 66; ++line)
        s += "      line " + std::to_string(line) + " of the letter\r\n";
    s += "      line 67 starts page 2\r\n      line 68\r\n";
    s += "      line 69 before the form feed\r\n\f";
    s += "      after the form feed\r\n";
    s += "Unix\nline ends\n"; // LF returns the carriage too
    s += "\x1BW1\tWIDE\x1BW0 at the first stop\r\n"; // double width keeps the stops
    s += "vertical\x0Btab\r\n"; // VT with no stops set: a line feed
    s += "\x1B" "D\x14\x1E\x01" "\tat 20\tat 30\r\n"; // a stop list ended without its NUL
    s += "      \x1B-1under\x1B-0 line\r\n      CAPITALS BELOW\r\n";
    return s;
    // clang-format on
}

// A part of a page cut out for the picture: `lines` print lines from `first`.
struct Cut {
    int page;
    int first;
    int lines;
};
const Cut picture_cuts[] = {{1, 0, 8}, {1, 63, 3}, {2, 0, 4}, {3, 0, 9}};

// The picture is rendered at the resolution that makes a pica column of the
// scaled form 12 pixels wide and a line 20 high.
const PageLayout picture_layout = pdf_page_layout(paper_format(PaperSize::letter));
const double dpi = 120 / picture_layout.scale;
constexpr int cell_width = 12, cell_height = 20;
constexpr int picture_columns = 40; // the cuts keep the left half of the line
constexpr int margin_pixels = 30;   // the picture's strip left of column 0

// The form's top-left corner on the sheet, in pixels.
int form_left_pixels() {
    return int(std::lround(picture_layout.left * dpi / 72));
}
int form_top_pixels() {
    return int(std::lround(picture_layout.top * dpi / 72));
}

struct Image {
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface{nullptr,
                                                                         cairo_surface_destroy};
    int width() const { return cairo_image_surface_get_width(surface.get()); }
    int height() const { return cairo_image_surface_get_height(surface.get()); }
    // Darkness 0 (paper) to 1 (ink) of a pixel.
    double ink(int x, int y) const {
        const unsigned char* row = cairo_image_surface_get_data(surface.get()) +
                                   y * cairo_image_surface_get_stride(surface.get());
        uint32_t pixel;
        std::memcpy(&pixel, row + 4 * x, 4);
        return 1 - ((pixel >> 8) & 0xFF) / 255.0; // green: the gray level
    }
    // The darkness around a pixel (3 x 3): a glyph edge that another
    // rasteriser puts a pixel over hardly changes it.
    double smoothed_ink(int x, int y) const {
        double sum = 0;
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (x + dx >= 0 && x + dx < width() && y + dy >= 0 && y + dy < height()) {
                    sum += ink(x + dx, y + dy);
                    ++count;
                }
        return sum / count;
    }
};

Image load_png(const std::string& path) {
    Image image;
    image.surface.reset(cairo_image_surface_create_from_png(path.c_str()));
    cairo_surface_flush(image.surface.get());
    return image;
}

// The cuts rendered by the PDF rasteriser, one below the other in one picture.
Image render_cuts(const Scratch& scratch, const std::string& pdf) {
    int height = 0;
    for (const Cut& cut : picture_cuts)
        height += cut.lines * cell_height;
    int width = margin_pixels + picture_columns * cell_width;
    Image picture;
    picture.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    cairo_t* cr = cairo_create(picture.surface.get());
    int y = 0;
    for (const Cut& cut : picture_cuts) {
        std::string base = scratch.path("cut" + std::to_string(y));
        output_of("pdftoppm -gray -png -singlefile -r " + std::to_string(dpi) + " -f " +
                  std::to_string(cut.page) + " -l " + std::to_string(cut.page) + " -x " +
                  std::to_string(form_left_pixels() - margin_pixels) + " -y " +
                  std::to_string(form_top_pixels() + cut.first * cell_height) + " -W " +
                  std::to_string(width) + " -H " + std::to_string(cut.lines * cell_height) + " '" +
                  pdf + "' '" + base + "'");
        Image part = load_png(base + ".png");
        cairo_set_source_surface(cr, part.surface.get(), 0, y);
        cairo_paint(cr);
        y += cut.lines * cell_height;
    }
    cairo_destroy(cr);
    cairo_surface_flush(picture.surface.get());
    return picture;
}

TEST(PaperPdfTest, PageLooksLikeTheGoldenPicture) {
    REQUIRE_TOOL("pdftoppm");
    Scratch scratch;
    std::string pdf = write_pdf(scratch, picture_letter());
    Image picture = render_cuts(scratch, pdf);
    const std::string golden_path = QP_SOURCE_DIR "/tests/data/paper-golden.png";
    if (std::getenv("QP_UPDATE_GOLDEN")) {
        cairo_surface_write_to_png(picture.surface.get(), golden_path.c_str());
        GTEST_SKIP() << "wrote " << golden_path;
    }
    Image golden = load_png(golden_path);
    ASSERT_EQ(cairo_surface_status(golden.surface.get()), CAIRO_STATUS_SUCCESS) << golden_path;
    ASSERT_EQ(picture.width(), golden.width());
    ASSERT_EQ(picture.height(), golden.height());

    // Cell by cell, so that a missing, extra or misplaced glyph shows even
    // where the rasterisers of two versions smooth the edges differently.
    int rows = picture.height() / cell_height;
    for (int row = 0; row < rows; ++row) {
        for (int column = -1; column < picture_columns; ++column) {
            int x0 = column < 0 ? 0 : margin_pixels + column * cell_width;
            int x1 = column < 0 ? margin_pixels : x0 + cell_width;
            double difference = 0;
            for (int y = row * cell_height; y < (row + 1) * cell_height; ++y)
                for (int x = x0; x < x1; ++x)
                    difference += std::abs(picture.smoothed_ink(x, y) - golden.smoothed_ink(x, y));
            difference /= (x1 - x0) * cell_height;
            EXPECT_LT(difference, 0.05) << "picture row " << row << ", column " << column;
        }
    }
}

TEST(PaperPdfTest, PictureLetterReadsBack) {
    REQUIRE_TOOL("pdftotext");
    Scratch scratch;
    std::string pdf = write_pdf(scratch, picture_letter());
    EXPECT_EQ(page_count(pdf), 3);
    std::string page1 = output_of("pdftotext -layout -f 1 -l 1 '" + pdf + "' -");
    EXPECT_NE(page1.find("Smilehere │ bar ███ block ╔═╗"), std::string::npos) << page1;
    // Overstruck characters read as themselves; escape sequences not at all.
    EXPECT_NE(page1.find("Total due: 125.00__"), std::string::npos) << page1;
    std::vector<std::vector<std::string>> placed =
        placed_text(pdf, paper_format(PaperSize::letter));
    ASSERT_FALSE(placed.empty());
    EXPECT_EQ(placed[0][4], "      Col:      1       2       Name Bold"); // tab stops of 8
    EXPECT_NE(page1.find("Important under italic"), std::string::npos) << page1;
    EXPECT_EQ(page1.find("Name_"), std::string::npos) << page1;
    EXPECT_NE(page1.find("line 66 of the letter"), std::string::npos);
    EXPECT_EQ(page1.find("line 67"), std::string::npos);
    std::string page2 = output_of("pdftotext -layout -f 2 -l 2 '" + pdf + "' -");
    EXPECT_EQ(trimmed(split_lines(page2).at(0)), "line 67 starts page 2");
    std::string page3 = output_of("pdftotext -layout -f 3 -l 3 '" + pdf + "' -");
    EXPECT_EQ(trimmed(split_lines(page3).at(0)), "after the form feed");
    ASSERT_GE(placed.size(), 3u);
    const std::vector<std::string> page3_lines = {"      after the form feed",
                                                  "Unix",
                                                  "line ends",
                                                  "        WIDE     at the first stop",
                                                  "vertical",
                                                  "tab",
                                                  "                    at 20     at 30",
                                                  "      under line",
                                                  "      CAPITALS BELOW"};
    for (size_t i = 0; i < page3_lines.size(); ++i)
        EXPECT_EQ(placed[2][i], page3_lines[i]) << "page 3, line " << i;
}

// Rows of a rendered strip that hold ink, top to bottom: for each pixel row,
// whether any pixel in it is dark.
std::vector<bool> inked_rows(const Image& image) {
    std::vector<bool> rows(image.height());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width() && !rows[y]; ++x)
            rows[y] = image.ink(x, y) > 0.5;
    return rows;
}

TEST(PaperPdfTest, UnderlineLiesInTheLinesOwnDescent) {
    REQUIRE_TOOL("pdftoppm");
    Scratch scratch;
    // Underlined capitals over a line of capitals: the rule must be apart
    // from both, below the first line's baseline and above the second's tops.
    std::string pdf = write_pdf(scratch, "\x1B-1HHHH\x1B-0\r\nHHHH\r\n");
    const double pixels_per_point = 8;
    const double dpi_here = 72 * pixels_per_point;
    int left = int(picture_layout.left * pixels_per_point);
    int top = int(picture_layout.top * pixels_per_point);
    int line = int(12 * picture_layout.scale * pixels_per_point);
    output_of("pdftoppm -gray -png -singlefile -r " + std::to_string(dpi_here) + " -x " +
              std::to_string(left) + " -y " + std::to_string(top - line / 2) + " -W " +
              std::to_string(int(4 * 7.2 * pixels_per_point)) + " -H " + std::to_string(2 * line) +
              " '" + pdf + "' '" + scratch.path("strip") + "'");
    Image strip = load_png(scratch.path("strip.png"));
    ASSERT_EQ(cairo_surface_status(strip.surface.get()), CAIRO_STATUS_SUCCESS);
    // Top to bottom: the first capitals, a gap, the rule, a gap, the second
    // capitals.
    std::vector<bool> rows = inked_rows(strip);
    std::vector<std::pair<int, int>> bands; // [first, last] row of each inked band
    for (int y = 0; y < int(rows.size()); ++y)
        if (rows[y] && (y == 0 || !rows[y - 1]))
            bands.push_back({y, y});
        else if (rows[y])
            bands.back().second = y;
    ASSERT_EQ(bands.size(), 3u) << "the underline touches a line's capitals";
    int line_end = line / 2 + line; // the first line's band ends here in the strip
    EXPECT_LT(bands[1].second, line_end) << "the underline is below its own line";
    EXPECT_GT(bands[2].first, line_end);
}

// ---- the document's own writer ----

// A page of 66 full lines of letters that compress poorly, so that a few
// pages fill a block of the document.
PaperPage noisy_page(uint32_t seed) {
    PaperPage page;
    for (int line = 0; line < 66; ++line)
        for (int column = 0; column < 80; ++column) {
            seed = seed * 1103515245 + 12345;
            page.chars.push_back({line, column * pica_dots, uint8_t('a' + (seed >> 16) % 26)});
        }
    return page;
}

// A sink that refuses bytes ends the document: the page it refused and
// every later one fail, nothing more is offered to it, and the end fails
// too. The first page is offered at once, the rest a block at a time.
TEST(PdfDocumentTest, SinkThatRefusesEndsTheDocument) {
    for (int taken : {0, 1, 3}) { // the calls the sink takes before it refuses
        SCOPED_TRACE(taken);
        int calls = 0, after_refusal = 0;
        bool refused = false;
        PdfDocument document(picture_layout, [&](const unsigned char*, size_t) {
            if (refused) ++after_refusal;
            if (calls++ < taken) return true;
            refused = true;
            return false;
        });
        int failed_at = 0;
        for (int page = 1; page <= 60; ++page) {
            bool drawn = document.add_page(noisy_page(uint32_t(page)));
            if (!drawn && failed_at == 0) failed_at = page;
            EXPECT_EQ(drawn, failed_at == 0) << "page " << page;
        }
        EXPECT_FALSE(document.finish());
        EXPECT_TRUE(refused);
        EXPECT_EQ(after_refusal, 0);
        EXPECT_NE(document.error(), "");
        if (taken == 0) {
            EXPECT_EQ(failed_at, 1);
        } else {
            EXPECT_GT(failed_at, 1);
        }
    }
}

// A face file that is cut short or damaged is refused with a reason, or
// read within its bytes (the sanitizers' build tells a read past them), and
// its subset is a face file again.
TEST(PdfDocumentTest, FaceFilesCutShortAreReadWithinTheirBytes) {
    const std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    if (!fs::exists(path)) GTEST_SKIP() << "needs fonts-dejavu-core";
    const std::string whole = file_text(path);
    std::string why;
    std::optional<FontFile> face = FontFile::parse(whole, 0, why);
    ASSERT_TRUE(face) << why;
    EXPECT_EQ(face->postscript_name(), "DejaVuSansMono");
    EXPECT_EQ(face->advance(face->glyph(U'0')), face->advance(face->glyph(U'\u2588')));
    EXPECT_NE(face->glyph(U'\u2554'), 0); // ╔
    EXPECT_EQ(face->glyph(U'\u05D0'), 0); // Hebrew: not in the face
    std::vector<bool> used(size_t(face->glyph_count()), false);
    used[face->glyph(U'A')] = used[face->glyph(U'\u00C5')] = true; // Å: a composite
    std::string subset = face->embedded(used);
    EXPECT_LT(subset.size(), whole.size() / 4);
    EXPECT_EQ(subset.substr(0, 4), std::string("\0\1\0\0", 4));

    // Cut short, and 4 KiB overwritten with FFh at places through the file.
    std::vector<std::string> damaged;
    for (size_t cut : {size_t(0), size_t(4), size_t(12), size_t(200), size_t(5000),
                       whole.size() / 2, whole.size() - 1})
        damaged.push_back(whole.substr(0, cut));
    for (size_t at = 0; at + 4096 < whole.size(); at += whole.size() / 16)
        damaged.push_back(whole.substr(0, at) + std::string(4096, '\xFF') +
                          whole.substr(at + 4096));
    for (const std::string& bytes : damaged) {
        SCOPED_TRACE(bytes.size());
        why.clear();
        std::optional<FontFile> short_face = FontFile::parse(bytes, 0, why);
        if (!short_face) {
            EXPECT_NE(why, "");
            continue;
        }
        for (char32_t c : {U'A', U'\u2554', U'\uFFFF'})
            short_face->advance(short_face->glyph(c));
        short_face->embedded(std::vector<bool>(size_t(short_face->glyph_count()), true));
    }
    why.clear();
    EXPECT_FALSE(FontFile::parse("ttcf" + whole.substr(4, 8), 0, why)); // a collection of none
    EXPECT_NE(why, "");
}

// ---- the printer target ----

TEST(PdfPrinterTest, TakesEveryCharacterOnLpt1) {
    REQUIRE_TOOL("pdfinfo");
    Scratch scratch;
    std::string path = scratch.path("paper.pdf");
    PdfPrinter printer(path, PaperSize::letter);
    EXPECT_EQ(printer.init_port(0), 0x90);
    for (int ch = 0; ch < 256; ++ch)
        EXPECT_EQ(printer.print_char(0, uint8_t(ch)), 0x90);
    EXPECT_EQ(printer.print_char(1, 'x'), 0x01); // nothing on LPT2: time-out
    printer.finish();
    // The form feed (0Ch) leaves the first sheet blank; 20h-FFh strike the second.
    EXPECT_EQ(page_count(path), 2);
}

TEST(PdfPrinterTest, FinishWritesThePagesPrintedSoFar) {
    REQUIRE_TOOL("pdfinfo");
    REQUIRE_TOOL("pdftotext");
    Scratch scratch;
    std::string path = scratch.path("cut.pdf");
    auto printer = make_pdf_printer(path, PaperSize::letter);
    EXPECT_FALSE(fs::exists(path)); // written beside it, named at the end
    std::string bytes;
    for (int i = 1; i <= 70; ++i) // a run cut off on the fourth line of page 2
        bytes += "      line\r\n";
    bytes += "      cut off in mid-li";
    for (char c : bytes)
        printer->print_char(0, uint8_t(c));
    printer->finish();
    EXPECT_EQ(page_count(path), 2);
    EXPECT_NE(output_of("pdftotext -f 2 -l 2 '" + path + "' -").find("cut off in mid-li"),
              std::string::npos);
}

// A run that printed nothing (a break at the prompt; blank lines and form
// feeds alone) makes no file.
TEST(PdfPrinterTest, NothingPrintedMakesNoFile) {
    for (std::string_view bytes : {std::string_view(""), std::string_view("\r\n\r\n   \f\f")}) {
        Scratch scratch;
        std::string path = write_pdf(scratch, bytes);
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::is_empty(scratch.dir)); // nor a temporary one
    }
}

// The same paper gives the same bytes: no time of the run in them, unless
// SOURCE_DATE_EPOCH asks for a creation date.
TEST(PdfPrinterTest, SamePaperGivesTheSameBytes) {
    REQUIRE_TOOL("pdfinfo");
    const char* saved = std::getenv("SOURCE_DATE_EPOCH");
    std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    // Each way, without SOURCE_DATE_EPOCH and with it, written twice with
    // the clock's second turned between: a stamp of the time would differ.
    const char* epochs[] = {nullptr, "1700000000"};
    auto write = [](const char* epoch, const Scratch& scratch) {
        if (epoch)
            ::setenv("SOURCE_DATE_EPOCH", epoch, 1);
        else
            ::unsetenv("SOURCE_DATE_EPOCH");
        return write_pdf(scratch, picture_letter());
    };
    Scratch first[2], second[2];
    std::string before_the_second[2];
    for (int i = 0; i < 2; ++i)
        before_the_second[i] = file_text(write(epochs[i], first[i]));
    for (std::time_t start = std::time(nullptr); std::time(nullptr) == start;)
        ::usleep(10000);
    for (int i = 0; i < 2; ++i) {
        std::string pdf = write(epochs[i], second[i]);
        EXPECT_EQ(file_text(pdf), before_the_second[i]) << (epochs[i] ? epochs[i] : "unset");
        std::string date = info_field(pdf, "CreationDate");
        if (epochs[i])
            EXPECT_NE(date.find("Nov 14 22:13:20 2023"), std::string::npos) << date;
        else
            EXPECT_EQ(date, "");
    }
    if (before)
        ::setenv("SOURCE_DATE_EPOCH", before->c_str(), 1);
    else
        ::unsetenv("SOURCE_DATE_EPOCH");
}

TEST(PdfPrinterTest, CreationDateFromSourceDateEpoch) {
    const std::pair<const char*, std::string> cases[] = {
        {"0", "1970-01-01T00:00:00Z"},
        {"1700000000", "2023-11-14T22:13:20Z"},
        {"", ""},
        {"12x", ""},
        {"-5", ""},
        {" 5", ""},
        {"99999999999999999999", ""},
    };
    for (const auto& [epoch, date] : cases)
        EXPECT_EQ(pdf_creation_date(epoch), date) << epoch;
    EXPECT_EQ(pdf_creation_date(nullptr), "");
}

struct TargetCase {
    const char* text;
    std::optional<std::string> path; // nothing: not a PDF target
    PaperSize size = PaperSize::letter;
};

TEST(PdfPrinterTest, TargetTexts) {
    const TargetCase cases[] = {
        {"pdf:paper.pdf", "paper.pdf"},
        {"pdf:/tmp/run 1.pdf", "/tmp/run 1.pdf"},
        {"pdf-a4:out/paper.pdf", "out/paper.pdf", PaperSize::a4},
        {"pdf:pdf:x", "pdf:x"}, // the path is everything after the first prefix
        {"paper.pdf", std::nullopt},
        {"PDF:paper.pdf", std::nullopt},
        {"|lpr", std::nullopt},
    };
    for (const TargetCase& c : cases) {
        std::optional<PdfTarget> target = parse_pdf_target(c.text);
        ASSERT_EQ(target.has_value(), c.path.has_value()) << c.text;
        if (!target) continue;
        EXPECT_EQ(target->path, *c.path) << c.text;
        EXPECT_EQ(target->size, c.size) << c.text;
    }
    EXPECT_THROW(parse_pdf_target("pdf:"), PrinterError);
    EXPECT_THROW(parse_pdf_target("pdf-a4:"), PrinterError);
}

// The message of the PrinterError a step throws; empty when it runs through.
std::string failure_of(auto&& step) {
    try {
        step();
    } catch (const PrinterError& e) {
        return e.what();
    }
    return "";
}

TEST(PdfPrinterTest, PathThatCannotBeOpenedStopsBeforeTheRun) {
    Scratch scratch;
    std::string path = scratch.path("no/such/dir/paper.pdf");
    EXPECT_EQ(failure_of([&] { PdfPrinter(path, PaperSize::a4); }),
              "cannot open the printer target " + path +
                  ": cannot make a temporary file beside it in " + scratch.path("no/such/dir") +
                  ": No such file or directory");
}

// What a document that cannot be written answers: a full disk is out of
// paper, any other write error an I/O error; every later character the same.
TEST(PdfPrinterTest, WriteFailureStopsThePaper) {
    std::signal(SIGPIPE, SIG_IGN);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]); // a reader that has gone
    UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    struct Case {
        int fd;
        uint8_t status;
        const char* why;
    };
    const Case cases[] = {{full.get(), 0x28, "No space left on device"},
                          {pipe_ends[1], 0x08, "Broken pipe"}};
    for (const Case& c : cases) {
        if (c.fd < 0) continue; // no /dev/full here
        PdfPages paper(c.fd, PaperSize::letter, pdf_page_layout(paper_format(PaperSize::letter)));
        uint8_t status = 0x90;
        for (int page = 0; page < 40 && status == 0x90; ++page)
            for (char ch : std::string("      a line of the letter\r\n\f"))
                if ((status = paper.feed(uint8_t(ch))) != 0x90) break;
        EXPECT_EQ(status, c.status) << c.why;
        EXPECT_EQ(paper.feed('x'), c.status);
        EXPECT_EQ(paper.finish(), c.status);
        EXPECT_EQ(paper.failure_text(), c.why);
    }
    ::close(pipe_ends[1]);
}

TEST(PdfPrinterTest, TargetThatIsNotARegularFileIsRefused) {
    Scratch scratch;
    std::string fifo = scratch.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink("no-such-file", scratch.dir / "dangling");
    for (std::string path :
         {fifo, scratch.dir.string(), std::string("/dev/null"), scratch.path("dangling")})
        EXPECT_NE(
            failure_of([&] { PdfPrinter(path, PaperSize::letter); }).find("not a regular file"),
            std::string::npos)
            << path;
}

// The document replaces the target only when it is complete and holds
// something printed; the old file is kept otherwise. A symbolic link keeps
// pointing at the file it names, which takes the document.
TEST(PdfPrinterTest, TargetIsReplacedOnlyByACompleteDocument) {
    REQUIRE_TOOL("pdfinfo");
    Scratch scratch;
    std::string path = scratch.path("precious.txt");
    auto write_old = [&] { std::ofstream(path) << "old text\n"; };
    auto left_in_dir = [&] {
        int files = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.dir))
            ++files;
        return files;
    };

    write_old();
    {
        PdfPrinter unfinished(path, PaperSize::letter);
        unfinished.print_char(0, 'x');
    }
    EXPECT_EQ(file_text(path), "old text\n"); // the run never ended: nothing replaced
    {
        PdfPrinter blank(path, PaperSize::letter);
        blank.print_char(0, ' ');
        blank.print_char(0, '\f');
        blank.finish();
    }
    EXPECT_EQ(file_text(path), "old text\n"); // nothing printed
    EXPECT_EQ(left_in_dir(), 1);              // no temporary file left behind

    fs::permissions(path, fs::perms(0640));
    fs::create_symlink(path, scratch.dir / "link.pdf");
    {
        PdfPrinter printer(scratch.path("link.pdf"), PaperSize::letter);
        printer.print_char(0, 'x');
        printer.finish();
    }
    EXPECT_TRUE(fs::is_symlink(scratch.dir / "link.pdf"));
    EXPECT_TRUE(file_text(path).starts_with("%PDF-"));
    EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
    EXPECT_EQ(page_count(path), 1);
    EXPECT_EQ(left_in_dir(), 2);
}

// Where the file system makes unnamed files, the document has no name until
// it is complete: nothing of a run that is killed is left in the directory.
bool makes_unnamed_files(const fs::path& dir) {
    qp::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    return bool(fd);
}

TEST(PdfPrinterTest, TheDocumentHasNoNameUntilItIsComplete) {
    Scratch scratch;
    if (!makes_unnamed_files(scratch.dir))
        GTEST_SKIP() << scratch.dir << " cannot hold unnamed files (O_TMPFILE)";
    for (bool exists : {false, true}) {
        SCOPED_TRACE(exists ? "over an existing file" : "a new file");
        std::string path = scratch.path("letters.pdf");
        if (exists) std::ofstream(path) << "the old letters\n";
        PdfPrinter printer(path, PaperSize::letter);
        for (int line = 0; line < 200; ++line)
            for (char ch : std::string("      a line of the letter\r\n"))
                printer.print_char(0, uint8_t(ch));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(scratch.dir))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names,
                  exists ? std::vector<std::string>{"letters.pdf"} : std::vector<std::string>{});
        if (exists) {
            EXPECT_EQ(file_text(path), "the old letters\n");
        }
        printer.finish();
        EXPECT_TRUE(file_text(path).starts_with("%PDF-"));
        EXPECT_EQ(std::distance(fs::directory_iterator(scratch.dir), fs::directory_iterator()), 1);
        fs::remove(path);
    }
}

// ---- the command ----

TEST(PdfPrinterProgramTest, PrinterOptionPdfWritesThePaper) {
    REQUIRE_TOOL("pdftotext");
    REQUIRE_TOOL("pdfinfo");
    Scratch scratch;
    std::string pdf = scratch.path("letters.pdf");
    test::ProgramResult result = test::run_program(
        {{"--disk", QP_SOURCE_DIR "/examples/letters", "--printer", "pdf:" + pdf}, "105\n"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(page_count(pdf), 1);
    std::string text = output_of("pdftotext -layout '" + pdf + "' -");
    EXPECT_NE(text.find("105 File Name: "), std::string::npos) << text;
    EXPECT_NE(text.find("106 File Name: bo"), std::string::npos) << text;
    EXPECT_EQ(info_field(pdf, "Title"), "Quillfold letters 105-106");
    EXPECT_EQ(info_field(pdf, "Subject"), "Letter disk letters");
    EXPECT_EQ(info_field(pdf, "Creator"), "quillprint " QP_VERSION);
    if (!have_tool("qpdf")) return;
    std::vector<OutlineEntry> outline = outline_of(pdf);
    ASSERT_EQ(outline.size(), 2u);
    EXPECT_EQ(outline[1].title, "106 bo");
}

// The file a run that breaks at the prompt, before printing, was given
// stays as it was; a target without a name, or that is not a file, is a
// usage error before the dialogue.
TEST(PdfPrinterProgramTest, TargetIsUntouchedWithoutPaperAndCheckedFirst) {
    Scratch scratch;
    std::string precious = scratch.path("precious.txt");
    std::ofstream(precious) << "keep me\n";
    test::ProgramResult broken = test::run_program(
        {{"--disk", QP_SOURCE_DIR "/examples/letters", "--printer", "pdf:" + precious}, ""});
    EXPECT_EQ(broken.status, 3) << broken.err;
    EXPECT_NE(broken.err.find("*Break*"), std::string::npos) << broken.err;
    EXPECT_EQ(file_text(precious), "keep me\n");
    // A new file is not made at all.
    test::ProgramResult no_paper =
        test::run_program({{"--disk", QP_SOURCE_DIR "/examples/letters", "--printer",
                            "pdf:" + scratch.path("new.pdf")},
                           ""});
    EXPECT_EQ(no_paper.status, 3) << no_paper.err;
    EXPECT_FALSE(fs::exists(scratch.path("new.pdf")));

    std::string fifo = scratch.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string target;
        std::string message;
    };
    const Case cases[] = {{"pdf:", "the printer target pdf: needs a file name"},
                          {"pdf-a4:", "the printer target pdf-a4: needs a file name"},
                          {"pdf:" + fifo, "is not a regular file"},
                          {"pdf:" + scratch.dir.string(), "is not a regular file"}};
    for (const Case& c : cases) {
        test::ProgramResult result = test::run_program(
            {{"--disk", QP_SOURCE_DIR "/examples/letters", "--printer", c.target}, "1\n"});
        EXPECT_EQ(result.status, 2) << c.target;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("This program prints"), std::string::npos) << c.target;
    }
    EXPECT_FALSE(fs::exists("pdf:"));
}

// A writable file in a directory the user cannot write is written in place;
// a new file there, or a file that cannot be written either, is a usage
// error that says why. (Root writes every directory: the run is then made
// as the user nobody, and the document is made in the temporary directory.)
TEST(PdfPrinterProgramTest, FileInADirectoryThatCannotBeWrittenIsWrittenInPlace) {
    bool root = ::geteuid() == 0;
    REQUIRE_TOOL("pdftotext");
    Scratch scratch;
    fs::permissions(scratch.dir, fs::perms(0755)); // the scratch's parents must be passable too
    fs::path locked = scratch.dir / "locked";
    fs::create_directory(locked);
    std::string writable = (locked / "letters.pdf").string();
    std::string read_only = (locked / "kept.pdf").string();
    std::ofstream(writable) << "the old letters\n";
    std::ofstream(read_only) << "kept\n";
    fs::permissions(writable, fs::perms(0666));
    fs::permissions(read_only, fs::perms(0444));
    fs::permissions(locked, fs::perms(0555));
    struct stat before;
    ASSERT_EQ(::stat(writable.c_str(), &before), 0);
    // As root the runs are made as the unprivileged user, whom the build
    // directory may be closed to (a clone in root's home): they run a copy of
    // the program beside the files, and read a copy of the letters there.
    std::string program = QP_PROGRAM, letters = QP_SOURCE_DIR "/examples/letters";
    if (root) {
        program = (scratch.dir / "quillprint").string();
        fs::copy_file(QP_PROGRAM, program);
        fs::permissions(program, fs::perms(0755));
        letters = (scratch.dir / "letters").string();
        fs::copy(QP_SOURCE_DIR "/examples/letters", letters);
        fs::permissions(letters, fs::perms(0755));
    }
    auto run = [&](const std::string& target) {
        test::ChildOptions options;
        options.arguments = {"--disk", letters, "--printer", "pdf:" + target};
        options.program = program;
        if (root) options.user = 65534;
        test::Child child(options);
        child.type("106\n");
        return child.finish(30);
    };
    test::Outcome written = run(writable);
    EXPECT_EQ(written.status, 0) << written.screen;
    std::string text = output_of("pdftotext -layout '" + writable + "' -");
    EXPECT_NE(text.find("106 File Name: bo"), std::string::npos) << text;
    struct stat after;
    ASSERT_EQ(::stat(writable.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino); // the same file, written over
    EXPECT_EQ(std::distance(fs::directory_iterator(locked), fs::directory_iterator()), 2);

    struct Case {
        std::string target;
        std::string message;
    };
    const Case cases[] = {
        {(locked / "new.pdf").string(),
         "cannot make a temporary file beside it in " + locked.string() + ": Permission denied"},
        {read_only, "and the file itself cannot be written: Permission denied"},
    };
    for (const Case& c : cases) {
        test::Outcome refused = run(c.target);
        EXPECT_EQ(refused.status, 2) << c.target;
        EXPECT_NE(refused.screen.find(c.message), std::string::npos) << refused.screen;
    }
    EXPECT_EQ(file_text(read_only), "kept\n");
    fs::permissions(locked, fs::perms(0755));
}

// A fontconfig configuration that sees only `fonts` (linked into a folder
// of its own), in force for the program runs while it lives.
class OnlyFonts {
public:
    OnlyFonts(const Scratch& scratch, const std::string& name, const std::vector<fs::path>& fonts) {
        if (const char* saved = std::getenv("FONTCONFIG_FILE")) saved_ = saved;
        fs::path folder = scratch.dir / name;
        fs::create_directory(folder);
        for (const fs::path& font : fonts)
            fs::create_symlink(font, folder / font.filename());
        std::string conf = (scratch.dir / (name + ".conf")).string();
        std::ofstream(conf) << "<?xml version=\"1.0\"?>\n<fontconfig><dir>" << folder.string()
                            << "</dir><cachedir>" << (scratch.dir / "cache").string()
                            << "</cachedir></fontconfig>\n";
        ::setenv("FONTCONFIG_FILE", conf.c_str(), 1);
    }
    ~OnlyFonts() {
        if (saved_)
            ::setenv("FONTCONFIG_FILE", saved_->c_str(), 1);
        else
            ::unsetenv("FONTCONFIG_FILE");
    }
    OnlyFonts(const OnlyFonts&) = delete;
    OnlyFonts& operator=(const OnlyFonts&) = delete;

private:
    std::optional<std::string> saved_;
};

// Letter 106 of a disk of its own holding `bytes`, printed by the program to
// `pdf`, the PC's glyphs of `code_page`.
test::ProgramResult print_letter_to_pdf(const Scratch& scratch, const std::string& bytes,
                                        const std::string& pdf, int code_page = 437) {
    fs::create_directories(scratch.dir / "disk");
    std::ofstream(scratch.dir / "disk" / "bo", std::ios::binary) << bytes;
    return test::run_program({{"--disk", (scratch.dir / "disk").string(), "--code-page",
                               std::to_string(code_page), "--printer", "pdf:" + pdf},
                              "106\n"});
}

// The faces pdffonts lists, "NAME" for a subset (its tag left off) and
// "NAME (whole)" for a face embedded whole, each once, in order; and
// whether each is embedded and gives its characters back (ToUnicode).
std::string embedded_faces(const std::string& pdf) {
    std::string names;
    std::regex face(
        "^([A-Z]{6}\\+)?(\\S+)\\s.*\\s(yes|no)\\s+(yes|no)\\s+(yes|no)\\s+\\d+\\s+\\d+$");
    for (const std::string& line : split_lines(output_of("pdffonts '" + pdf + "'"))) {
        std::smatch m;
        if (!std::regex_search(line, m, face)) continue;
        std::string name = std::string(m[2]) + (m[1].matched ? "" : " (whole)");
        if (m[3] != "yes") name += " (not embedded)";
        if (m[4] != (m[1].matched ? "yes" : "no")) name += " (subset flag wrong)";
        if (m[5] != "yes") name += " (no ToUnicode)";
        if ((" " + names + " ").find(" " + name + " ") == std::string::npos)
            names += (names.empty() ? "" : " ") + name;
    }
    return names;
}

// Print line `line` of page 1 from column `column`, `columns` wide,
// rendered at `pixels_per_point`.
Image render_line(const Scratch& scratch, const std::string& pdf, int line, int column, int columns,
                  double pixels_per_point = 4) {
    const double column_points = 7.2 * picture_layout.scale,
                 line_points = 12 * picture_layout.scale;
    std::string base = scratch.path("line");
    output_of(
        "pdftoppm -gray -png -singlefile -r " + std::to_string(72 * pixels_per_point) + " -x " +
        std::to_string(int((picture_layout.left + column * column_points) * pixels_per_point)) +
        " -y " + std::to_string(int((picture_layout.top + line * line_points) * pixels_per_point)) +
        " -W " + std::to_string(int(columns * column_points * pixels_per_point)) + " -H " +
        std::to_string(int(line_points * pixels_per_point)) + " '" + pdf + "' '" + base + "'");
    return load_png(base + ".png");
}

double total_ink(const Image& image) {
    double ink = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ink += image.ink(x, y);
    return ink;
}

// How far the ink of the top quarter of the inked rows lies right of the
// bottom quarter's, in pixels: a slanted glyph's lean.
double lean(const Image& image) {
    std::vector<std::pair<double, double>> rows; // ink and its x moment, of inked rows
    for (int y = 0; y < image.height(); ++y) {
        double ink = 0, moment = 0;
        for (int x = 0; x < image.width(); ++x) {
            ink += image.ink(x, y);
            moment += image.ink(x, y) * x;
        }
        if (ink > 0.5) rows.push_back({ink, moment});
    }
    if (rows.size() < 4) return 0;
    auto centre = [&](size_t from, size_t to) {
        double ink = 0, moment = 0;
        for (size_t i = from; i < to; ++i) {
            ink += rows[i].first;
            moment += rows[i].second;
        }
        return moment / ink;
    };
    size_t quarter = rows.size() / 4;
    return centre(0, quarter) - centre(rows.size() - quarter, rows.size());
}

// The pages are drawn in a monospaced typeface that fontconfig finds, with
// each glyph the first one lacks drawn in a monospaced one that has it; what
// no face here has is said before the run, and no monospaced face at all is
// a usage error that names the package. Each case sees only the fonts of its
// own fontconfig configuration.
TEST(PdfPrinterProgramTest, TypefacesAreMonospacedAndCoverTheCodePage) {
    REQUIRE_TOOL("pdffonts");
    REQUIRE_TOOL("pdftotext");
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    const fs::path freemono = "/usr/share/fonts/truetype/freefont/FreeMono.ttf";
    if (!fs::exists(dejavu) || !fs::exists(freemono))
        GTEST_SKIP() << "needs fonts-dejavu-core and fonts-freefont-ttf";
    Scratch scratch;
    struct Case {
        const char* name;
        std::vector<fs::path> fonts;
        int status;
        std::string told;  // on standard error, or "" for no quillprint: line
        std::string faces; // pdffonts' names, in order
    };
    const Case cases[] = {
        {"both", {dejavu, freemono}, 0, "", "DejaVuSansMono FreeMono"},
        {"dejavu",
         {dejavu},
         0,
         "quillprint: the PDF pages show codes 80h-9Ah as boxes",
         "DejaVuSansMono"},
        {"freemono", {freemono}, 0, "", "FreeMono"},
        {"serif", // a proportional face is no stand-in: its letters would overlap
         {"/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"},
         2,
         "there is no monospaced typeface",
         ""},
        {"none",
         {},
         2,
         "there is no monospaced typeface to draw the PDF pages in; install one, e.g. apt-get "
         "install fonts-dejavu-core",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnlyFonts only(scratch, c.name, c.fonts);
        std::string pdf = scratch.path(std::string(c.name) + ".pdf");
        // Hebrew letters of code page 862.
        test::ProgramResult result =
            print_letter_to_pdf(scratch, "\x80\x81\x82 shalom\r\n", pdf, 862);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.told.empty())
            EXPECT_EQ(result.err.find("quillprint:"), std::string::npos) << result.err;
        else
            EXPECT_NE(result.err.find(c.told), std::string::npos) << result.err;
        if (c.status != 0) {
            EXPECT_FALSE(fs::exists(pdf));
            continue;
        }
        EXPECT_EQ(embedded_faces(pdf), c.faces);
        std::string text = output_of("pdftotext '" + pdf + "' -");
        EXPECT_NE(text.find("shalom"), std::string::npos) << text;
        for (const char* letter : {"א", "ב", "ג"})
            EXPECT_NE(text.find(letter), std::string::npos) << text; // kept as text, box or not
    }
}

// Every code 20h-FFh of a code page, in the subset of the face the pages
// embed: a document qpdf finds sound, whose every character the text
// extractors of poppler and of MuPDF give back as the code page shows it
// (MuPDF reads the Unicode map through the faces' CIDs, and gave nothing
// for codes whose CIDs were beyond one byte), and whose glyphs are the
// characters' own (a cut-off subset would draw them all as one box).
TEST(PdfPrinterProgramTest, EveryCodeOfTheCodePageReadsBackFromTheSubsetFace) {
    REQUIRE_TOOL("pdffonts");
    REQUIRE_TOOL("pdftotext");
    REQUIRE_TOOL("pdftoppm");
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    if (!have_tool("mutool")) GTEST_SKIP() << "mutool (mupdf-tools) is not installed";
    for (int code_page : {437, 850}) {
        SCOPED_TRACE(code_page);
        Scratch scratch;
        // Sixteen codes a line between bars, which keep the blanks (20h, and
        // FFh, the no-break space) inside the line.
        std::string bytes;
        for (int code = 0x20; code < 0x100; code += 16) {
            bytes += "|";
            for (int c = code; c < code + 16; ++c)
                bytes += char(c);
            bytes += "|\r\n";
        }
        bytes += "\r\nl\r\nW\r\n";
        ASSERT_EQ(select_code_page(code_page), "");
        std::vector<std::string> expected;
        for (int code = 0x20; code < 0x100; code += 16) {
            std::string line = "|";
            for (int c = code; c < code + 16; ++c)
                if (display_glyphs()[c] == 0xA0)
                    line += ' '; // the extractor gives the no-break space as a blank
                else
                    append_glyph_utf8(line, uint8_t(c));
            expected.push_back(line + "|");
        }
        ASSERT_EQ(select_code_page(437), "");
        std::string pdf = scratch.path("codes.pdf");
        test::ProgramResult result = print_letter_to_pdf(scratch, bytes, pdf, code_page);
        ASSERT_EQ(result.status, 0) << result.err;
        int status = -1;
        std::string check = test::command_output("qpdf --check '" + pdf + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << check;
        EXPECT_EQ(embedded_faces(pdf), "DejaVuSansMono");
        for (const char* reader : {"pdftotext -layout '%s' -", "mutool draw -q -F txt '%s' 1"}) {
            SCOPED_TRACE(reader);
            char command[512];
            std::snprintf(command, sizeof command, reader, pdf.c_str());
            std::vector<std::string> lines = split_lines(output_of(command));
            for (const std::string& line : expected)
                EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                                       [&](const std::string& l) { return trimmed(l) == line; }),
                          lines.end())
                    << line;
        }
        // The glyphs of "l" and "W" (print lines 20 and 21, column 6: the
        // letter's lines start on line 5, after six blanks) hold different
        // amounts of ink.
        double l = total_ink(render_line(scratch, pdf, 20, 6, 1)),
               w = total_ink(render_line(scratch, pdf, 21, 6, 1));
        EXPECT_GT(l, 10);
        EXPECT_LT(l * 1.3, w);
    }
}

// Each style in a face of its own where the typeface has one; where it has
// not, the regular face slanted (oblique) or drawn heavier (bold); a
// fallback face of CFF outlines embedded whole. Each case sees only its own
// faces.
TEST(PdfPrinterProgramTest, StylesAreDrawnInTheirFacesOrMadeFromTheRegularOne) {
    REQUIRE_TOOL("pdffonts");
    REQUIRE_TOOL("pdftotext");
    REQUIRE_TOOL("pdftoppm");
    if (!have_tool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
    const fs::path dejavu = "/usr/share/fonts/truetype/dejavu";
    const fs::path nimbus = "/usr/share/fonts/opentype/urw-base35/NimbusMonoPS-Regular.otf";
    struct Case {
        const char* name;
        std::vector<fs::path> fonts;
        std::string faces; // embedded_faces
    };
    const Case cases[] = {
        {"own faces",
         {dejavu / "DejaVuSansMono.ttf", dejavu / "DejaVuSansMono-Oblique.ttf",
          dejavu / "DejaVuSansMono-Bold.ttf", dejavu / "DejaVuSansMono-BoldOblique.ttf"},
         "DejaVuSansMono DejaVuSansMono-Oblique DejaVuSansMono-Bold DejaVuSansMono-BoldOblique"},
        {"regular only", {dejavu / "DejaVuSansMono.ttf"}, "DejaVuSansMono"},
        {"cff", {nimbus}, "NimbusMonoPS-Regular (whole)"},
    };
    // Print lines 5 to 8: capitals I italic, plain, bold, bold italic.
    const std::string letter = "\x1B"
                               "4IIII\x1B"
                               "5\r\nIIII\r\n\x1B"
                               "EIIII\x1B"
                               "F\r\n"
                               "\x1B"
                               "E\x1B"
                               "4IIII\x1B"
                               "5\x1B"
                               "F\r\n";
    std::string not_installed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!std::all_of(c.fonts.begin(), c.fonts.end(),
                         [](const fs::path& font) { return fs::exists(font); })) {
            not_installed += std::string(" ") + c.name;
            continue;
        }
        Scratch scratch;
        OnlyFonts only(scratch, "fonts", c.fonts);
        std::string pdf = scratch.path("styles.pdf");
        test::ProgramResult result = print_letter_to_pdf(scratch, letter, pdf);
        ASSERT_EQ(result.status, 0) << result.err;
        int status = -1;
        std::string check = test::command_output("qpdf --check '" + pdf + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << check;
        EXPECT_EQ(embedded_faces(pdf), c.faces);
        std::vector<std::string> lines =
            split_lines(output_of("pdftotext -layout '" + pdf + "' -"));
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return trimmed(l) == "IIII"; }),
                  4);
        Image italic = render_line(scratch, pdf, 5, 6, 4, 6),
              plain = render_line(scratch, pdf, 6, 6, 4, 6),
              bold = render_line(scratch, pdf, 7, 6, 4, 6),
              bold_italic = render_line(scratch, pdf, 8, 6, 4, 6);
        EXPECT_GT(total_ink(plain), 100);
        EXPECT_LT(std::abs(lean(plain)), 1.5);
        EXPECT_GT(lean(italic), 4);
        EXPECT_GT(lean(bold_italic), 4);
        EXPECT_GT(total_ink(bold), 1.2 * total_ink(plain));
        EXPECT_GT(total_ink(bold_italic), 1.2 * total_ink(plain));
    }
    if (!not_installed.empty())
        GTEST_SKIP() << "the faces of these cases are not installed (fonts-dejavu-core, "
                        "fonts-dejavu-extra, fonts-urw-base35):"
                     << not_installed;
}

// A file system that takes no more (here the file size limit, EFBIG) is
// "Out of Paper" while the letters print; the old file stays as it was, and
// standard error says why.
TEST(PdfPrinterProgramTest, FullDiskIsOutOfPaperAndKeepsTheOldFile) {
    Scratch scratch;
    std::string pdf = scratch.path("letters.pdf");
    std::ofstream(pdf) << "the old letters\n";
    test::ChildOptions options;
    options.program = "/bin/sh";
    options.arguments = {
        "-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" --disk \"$1\" --printer \"pdf:$2\"",
        QP_PROGRAM, QP_SOURCE_DIR "/examples/letters", pdf};
    test::Child child(options);
    child.type("1\n");
    test::Outcome outcome = child.finish(30);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.status, 3) << outcome.screen;
    EXPECT_NE(outcome.screen.find("Out of Paper at address"), std::string::npos) << outcome.screen;
    EXPECT_NE(
        outcome.screen.find("quillprint: cannot write the paper to " + pdf + ": File too large"),
        std::string::npos)
        << outcome.screen;
    EXPECT_EQ(file_text(pdf), "the old letters\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.dir), fs::directory_iterator()), 1);
}

// A run killed while it draws its pages (SIGKILL: nothing of the program
// runs) leaves nothing beside the target, at the bundled disk's size and at
// a large one.
TEST(PdfPrinterProgramTest, AKilledRunLeavesNothingBehind) {
    Scratch scratch;
    if (!makes_unnamed_files(scratch.dir))
        GTEST_SKIP() << scratch.dir << " cannot hold unnamed files (O_TMPFILE)";
    fs::path large = scratch.dir / "large";
    fs::create_directory(large);
    for (size_t n = 0; n < qp::LetterCatalogue::entry_count; ++n) {
        std::ofstream letter(large / std::string(qp::LetterCatalogue::entries[n]));
        for (int line = 0; line < 3000; ++line)
            letter << "Letter " << n + 1 << ", line " << line << " of a long letter\r\n";
    }
    fs::path out = scratch.dir / "out";
    for (const fs::path& disk : {fs::path(QP_SOURCE_DIR "/examples/letters"), large}) {
        SCOPED_TRACE(disk);
        for (int wait_ms : {0, 20, 200}) {
            SCOPED_TRACE(wait_ms);
            fs::create_directory(out);
            test::Child child(
                {{"--disk", disk.string(), "--printer", "pdf:" + (out / "letters.pdf").string()}});
            child.type("1\r");
            child.pump(wait_ms);
            child.send(SIGKILL);
            test::Outcome outcome = child.finish(30);
            if (outcome.exited) continue; // the run had ended already
            EXPECT_EQ(outcome.signal, SIGKILL);
            // Killed before the document took its name: nothing is left. A
            // slow run (under the sanitizers) may be killed just after that,
            // before it exits: then the whole document is there, and only it.
            std::vector<fs::path> left;
            for (const auto& entry : fs::directory_iterator(out))
                left.push_back(entry.path());
            if (!left.empty()) {
                ASSERT_EQ(left.size(), 1u) << "a file was left behind: " << left[0];
                EXPECT_EQ(left[0].filename(), "letters.pdf") << "a temporary file was left behind";
                EXPECT_TRUE(file_text(left[0]).ends_with("%%EOF\n")) << "a part of a document";
            }
            fs::remove_all(out);
        }
        fs::remove_all(out);
    }
}

// The file the dynamic linker opens for a library's name, or empty.
std::string library_file(const char* soname) {
    void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!library) return "";
    link_map* map = nullptr;
    std::string path;
    if (::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) path = map->l_name;
    ::dlclose(library);
    return path;
}

// Without a library a target draws or prints with (fontconfig and zlib; the
// CUPS client),
// the target is a usage error before the dialogue. The library is hidden from
// the program alone, in a mount namespace of its own (root only).
TEST(PdfPrinterProgramTest, MissingLibraryIsAUsageError) {
    if (::geteuid() != 0 || !have_tool("unshare"))
        GTEST_SKIP() << "hiding a library needs root and unshare (util-linux)";
    // Root may still have no mount namespaces of its own: without
    // CAP_SYS_ADMIN (as in a container), or in a chroot, whose root is no
    // mount point.
    if (std::system("unshare -m true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "hiding a library needs a mount namespace, and `unshare -m true` fails "
                        "here (no CAP_SYS_ADMIN, as in a container, or a chroot)";
    struct Case {
        const char* soname;
        const char* target;
    };
    const Case cases[] = {{"libfontconfig.so.1", "pdf:letters.pdf"},
                          {"libz.so.1", "pdf:letters.pdf"},
                          {"libcups.so.2", "cups:Office"}};
    for (const Case& c : cases) {
        std::string library = library_file(c.soname);
        if (library.empty()) continue; // not on this machine: nothing to hide
        Scratch scratch;
        test::ChildOptions options;
        options.program = "/usr/bin/unshare";
        options.arguments = {"-m",
                             "/bin/sh",
                             "-c",
                             "mount --bind /dev/null \"$0\" && exec \"$1\" --disk \"$2\" "
                             "--printer \"$3\"",
                             library,
                             QP_PROGRAM,
                             QP_SOURCE_DIR "/examples/letters",
                             c.target};
        options.directory = scratch.dir.string();
        test::Child child(options);
        child.type("1\n");
        test::Outcome outcome = child.finish(30);
        EXPECT_EQ(outcome.status, 2) << c.soname << ": " << outcome.screen;
        EXPECT_NE(outcome.screen.find(std::string("quillprint: cannot load ") + c.soname),
                  std::string::npos)
            << outcome.screen;
        EXPECT_EQ(outcome.screen.find("This program prints"), std::string::npos) << c.soname;
        EXPECT_FALSE(fs::exists(scratch.dir / "letters.pdf"));
    }
}

TEST(PdfPrinterProgramTest, PdfTargetThatCannotBeOpenedIsAUsageError) {
    Scratch scratch;
    std::string pdf = scratch.path("no/dir/letters.pdf");
    test::ProgramResult result = test::run_program(
        {{"--disk", QP_SOURCE_DIR "/examples/letters", "--printer", "pdf-a4:" + pdf}, "1\n"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("cannot open the printer target " + pdf), std::string::npos)
        << result.err;
}

} // namespace
} // namespace qp
