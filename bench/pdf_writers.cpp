// The same pages written by libHaru, for bench/README.md's comparison of PDF
// writers (made while the pages were drawn with cairo; the writer of
// quillprint's own that replaced it is measured by run.sh): the paper's
// lines (CR LF-ended, form feeds ignored) on pages of 66 lines of US Letter,
// in DejaVu Sans Mono embedded as TrueType, each line one text operation at
// its print position, the content compressed.
// Only the text of code page 437's printable ASCII is drawn: the other
// codes are shown as '?', which is enough for the timing and the size.
//
// Not part of the build (libHaru is no dependency of quillprint):
//   g++ -O2 -std=c++20 bench/pdf_writers.cpp -lhpdf -o /tmp/pdf_writers
//   /tmp/pdf_writers PAPER OUT.pdf [FONT.ttf]
#include <hpdf.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

void on_error(HPDF_STATUS error, HPDF_STATUS detail, void*) {
    std::fprintf(stderr, "libHaru error %04X (%u)\n", unsigned(error), unsigned(detail));
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pdf_writers PAPER OUT.pdf [FONT.ttf]\n");
        return 2;
    }
    const char* font_file =
        argc > 3 ? argv[3] : "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    auto start = std::chrono::steady_clock::now();
    std::ifstream in(argv[1], std::ios::binary);
    std::string paper((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    HPDF_Doc pdf = HPDF_New(on_error, nullptr);
    HPDF_SetCompressionMode(pdf, HPDF_COMP_ALL);
    const char* name = HPDF_LoadTTFontFromFile(pdf, font_file, HPDF_TRUE);
    HPDF_Font font = HPDF_GetFont(pdf, name, "WinAnsiEncoding");
    const double scale = 10.0 / 11.0, size = 12 * scale, left = 18 + 0.5 * (576 - 576 * scale);
    HPDF_Page page = nullptr;
    int line = 66, pages = 0;
    std::string text;
    for (size_t at = 0; at < paper.size();) {
        size_t end = paper.find("\r\n", at);
        if (end == std::string::npos) end = paper.size();
        if (line == 66) {
            page = HPDF_AddPage(pdf);
            HPDF_Page_SetWidth(page, 612);
            HPDF_Page_SetHeight(page, 792);
            HPDF_Page_SetFontAndSize(page, font, HPDF_REAL(size));
            HPDF_Page_SetCharSpace(page, 0);
            line = 0;
            ++pages;
        }
        text.assign(paper, at, end - at);
        size_t first = text.find_first_not_of(' ');
        if (first != std::string::npos) {
            for (char& c : text)
                if (uint8_t(c) < 0x20 || uint8_t(c) > 0x7E) c = '?';
            HPDF_Page_BeginText(page);
            HPDF_Page_TextOut(page, HPDF_REAL(left + first * 7.2 * scale),
                              HPDF_REAL(792 - 37 - (line + 0.8) * 12 * scale),
                              text.c_str() + first);
            HPDF_Page_EndText(page);
        }
        ++line;
        at = end + 2;
    }
    HPDF_SaveToFile(pdf, argv[2]);
    HPDF_Free(pdf);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("libHaru: %d pages in %.3f s\n", pages, seconds);
    return 0;
}
