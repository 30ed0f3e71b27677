#include "platform/host/paper_pdf.h"

#include "platform/host/printer_target.h"
#include "platform/host/terminal_glyphs.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <array>
#include <memory>

#include "platform/host/lazy_cairo.h" // last: cairo opened at its first call

namespace qp {

namespace {

constexpr double column_points = 72.0 / 10; // pica: 10 characters an inch
constexpr double line_points = 72.0 / 6;    // 6 lines an inch
// DejaVu Sans Mono advances 0.602 em: at 12 points a glyph is as wide as a
// pica column and as tall as a line.
constexpr double type_size = 12;
constexpr const char* typeface = "DejaVu Sans Mono";

struct CairoDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using Context = std::unique_ptr<cairo_t, CairoDeleter>;

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The glyph of each code in the chosen face, looked up once.
class GlyphCache {
public:
    explicit GlyphCache(cairo_scaled_font_t* font) : font_(font) {}

    // The font's glyph index for `code`; the text of one character maps to
    // one glyph in a monospaced face.
    unsigned long glyph_index(uint8_t code) {
        if (!known_[code]) {
            std::string text;
            append_glyph_utf8(text, code);
            cairo_glyph_t* glyphs = nullptr;
            int count = 0;
            cairo_status_t status =
                cairo_scaled_font_text_to_glyphs(font_, 0, 0, text.data(), int(text.size()),
                                                 &glyphs, &count, nullptr, nullptr, nullptr);
            index_[code] = status == CAIRO_STATUS_SUCCESS && count > 0 ? glyphs[0].index : 0;
            cairo_glyph_free(glyphs);
            known_[code] = true;
        }
        return index_[code];
    }

private:
    cairo_scaled_font_t* font_;
    std::array<unsigned long, 256> index_{};
    std::array<bool, 256> known_{};
};

// Draws one run of characters struck one after another on one line: one
// text operation, with each glyph placed exactly on its pica column and the
// characters kept as the run's text.
void show_run(cairo_t* cr, GlyphCache& cache, const PaperFormat& format, double ascent_offset,
              const PrintedChar* run, size_t count) {
    std::string text;
    std::vector<cairo_glyph_t> glyphs(count);
    std::vector<cairo_text_cluster_t> clusters(count);
    double baseline = run[0].line * line_points + ascent_offset;
    for (size_t i = 0; i < count; ++i) {
        size_t before = text.size();
        append_glyph_utf8(text, run[i].code);
        glyphs[i] = {cache.glyph_index(run[i].code),
                     format.left_margin_points() + run[i].column * column_points, baseline};
        clusters[i] = {int(text.size() - before), 1};
    }
    cairo_show_text_glyphs(cr, text.data(), int(text.size()), glyphs.data(), int(count),
                           clusters.data(), int(count), cairo_text_cluster_flags_t(0));
}

} // namespace

std::string paper_pdf(const std::vector<PaperPage>& sheets, const PaperFormat& format) {
    std::string pdf;
    Surface surface(cairo_pdf_surface_create_for_stream(append_bytes, &pdf, format.width_points,
                                                        format.height_points));
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, "Printer paper");
    cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "quillprint");
    Context cr(cairo_create(surface.get()));
    cairo_select_font_face(cr.get(), typeface, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr.get(), type_size);
    cairo_set_source_rgb(cr.get(), 0, 0, 0);

    // The face's full height, centred on the line: box-drawing glyphs span it
    // and join the lines above and below.
    cairo_font_extents_t extents;
    cairo_font_extents(cr.get(), &extents);
    double ascent_offset = (line_points - (extents.ascent + extents.descent)) / 2 + extents.ascent;

    GlyphCache cache(cairo_get_scaled_font(cr.get()));
    for (const PaperPage& sheet : sheets) {
        const std::vector<PrintedChar>& chars = sheet.chars;
        for (size_t start = 0; start < chars.size();) {
            if (chars[start].code == ' ') { // a run starts with the first struck glyph
                ++start;
                continue;
            }
            size_t end = start + 1;
            while (end < chars.size() && chars[end].line == chars[end - 1].line &&
                   chars[end].column == chars[end - 1].column + 1)
                ++end;
            show_run(cr.get(), cache, format, ascent_offset, &chars[start], end - start);
            start = end;
        }
        cairo_show_page(cr.get());
    }
    cairo_status_t status = cairo_status(cr.get());
    cr.reset();
    cairo_surface_finish(surface.get());
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
    if (status != CAIRO_STATUS_SUCCESS)
        throw PrinterError(std::string("cannot draw the paper as PDF: ") +
                           cairo_status_to_string(status));
    return pdf;
}

} // namespace qp

#if defined(__SANITIZE_ADDRESS__)
// fontconfig, which cairo finds the typeface through, keeps its configuration
// for the life of the process and cairo offers no way to end it: the leak
// check at exit is not to count it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
#endif
