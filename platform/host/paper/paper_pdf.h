// The sheets of the paper drawn as a PDF document: one PDF page per sheet,
// every character in DejaVu Sans Mono at its print position and in its style
// (bold, italic, underlined, as wide as its pitch), as text that a reader can
// select, search and copy. The printer's form (the 8-inch line, every line of
// the page) is scaled uniformly, where needed, to fit the part of the sheet a
// printer can print on: no line or column is lost at the sheet's edges.
//
// Pages are written as they are drawn: a document of any length takes no
// more memory than one page, and a few bytes a page (where each object is).
// The writer is the document's own (paper_pdf.cpp), made for pages of
// monospaced text; the faces are subset from their files (font_file.h).
#pragma once

#include "platform/host/paper/paper.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qp {

// The edges of a sheet a printer cannot print on, in points.
struct Margins {
    double left, top, right, bottom;
};

// A PDF file's printable area: 0.5 in at the top and bottom, 0.25 in at the
// sides.
inline constexpr Margins pdf_margins{18, 36, 18, 36};

// Where the form sits on the sheet: scaled by `scale` (never above 1) to fit
// the printable area, at its top (where the paper's first line is fed to)
// and centred across it.
struct PageLayout {
    double sheet_width;  // points
    double sheet_height; // points
    double scale;
    double left; // the form's top-left corner on the sheet, in points
    double top;
};

PageLayout page_layout(const PaperFormat& form, double sheet_width, double sheet_height,
                       const Margins& printable);

// The layout of the sheet the form is named after, with the PDF file's
// margins.
PageLayout pdf_page_layout(const PaperFormat& form);

// Where the document's bytes go as they are made: false when they cannot
// be taken, which ends the document (nothing more is offered). The first
// page comes at once, the rest in blocks of about 16 KiB.
using PdfSink = std::function<bool(const unsigned char* data, size_t size)>;

// What a document says of itself (its title, subject and creator); an empty
// entry is left out.
struct PdfDescription {
    std::string title;
    std::string subject;
    std::string creator;
};

// The typefaces the pages are drawn in, for the glyphs of the code page in
// use: DejaVu Sans Mono where it is installed, else the monospaced face
// fontconfig gives for "monospace" (one that says it is monospaced), and for
// each glyph that face lacks, a monospaced face that has it. Chosen once.
// PrinterError, naming the package to install, when there is no monospaced
// face at all.
struct PdfTypefaces {
    std::vector<std::string> families;  // the first draws every glyph it has
    std::array<uint8_t, 256> face_of{}; // the family each code is drawn in
    std::vector<uint8_t> missing;       // codes no monospaced face here has
};
const PdfTypefaces& pdf_typefaces();

// A line for the operator when some codes of the code page show as boxes on
// the pages: which ones, and why; empty when every glyph can be drawn.
// PrinterError as pdf_typefaces.
std::string pdf_missing_glyphs_notice();

// The creation date a document carries (ISO 8601, UTC):
// the time `source_date_epoch` (SOURCE_DATE_EPOCH's seconds since 1970) gives,
// as reproducible builds do, else none at all, so that the same paper always
// gives the same bytes. An unset, empty or unreadable value is none.
std::string pdf_creation_date(const char* source_date_epoch);

class PdfDocument {
public:
    // Starts the document. PrinterError when zlib or fontconfig cannot be
    // loaded, or the typeface's regular face cannot be read.
    PdfDocument(const PageLayout& layout, PdfSink sink);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // Draws a sheet as the next page and ends the page. False when the
    // document cannot go on: the sink refused bytes, or zlib failed (see
    // error()).
    bool add_page(const PaperPage& sheet);
    // An entry of the document's outline (a bookmark) that opens `page`
    // (1 for the first; the one being drawn at the latest) at print line
    // `line`.
    void add_outline(const std::string& title, int page, int line);
    // The document's title, subject and creator, until finish.
    void describe(const PdfDescription& description);
    // Ends the document: its last bytes reach the sink. False as add_page.
    bool finish();
    // The document's account of a failure, empty while all is well.
    std::string error() const;
    int pages() const { return pages_; }

private:
    class Drawing;
    std::unique_ptr<Drawing> drawing_;
    int pages_ = 0;
};

// The whole document as bytes. PrinterError when it cannot be made.
std::string paper_pdf(const std::vector<PaperPage>& sheets, const PageLayout& layout);

} // namespace qp
