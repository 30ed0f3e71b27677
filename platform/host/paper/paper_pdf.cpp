#include "platform/host/paper/paper_pdf.h"

#include "platform/host/code_page.h"
#include "platform/host/printer_error.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fontconfig/fontconfig.h>
#include <malloc.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/host/paper/lazy_cairo.h"      // last: cairo opened at its first call
#include "platform/host/paper/lazy_fontconfig.h" // and fontconfig

namespace qp {

namespace {

constexpr double dot_points = 72.0 / dots_per_inch; // 0.6
constexpr double line_points = 72.0 / 6;            // 6 lines an inch
// At 12 points a glyph is about as wide as a pica column (DejaVu Sans Mono
// advances 0.602 em; each face is stretched across to 7.2 points exactly)
// and as tall as a line. A character of another pitch is the same glyph
// stretched to its width.
constexpr double type_size = 12;
constexpr const char* typeface = "DejaVu Sans Mono";
// The package of that typeface, which a machine without any monospaced one
// is told to install.
constexpr const char* typeface_package = "fonts-dejavu-core";
// The face is 1.16 em high, centred on the line: its glyphs reach this far
// above the first line and below the last, which the printable area must
// hold too.
constexpr double glyph_overhang = 1.0;
// Free memory the C library keeps at the top of its heap while pages are
// drawn, rather than giving it back: a few pages' worth.
constexpr int keep_free_memory = 8 * 1024 * 1024;
// An underline is one row of dots of the print head: about 1/100 in.
constexpr double underline_thickness = 0.7;

struct CairoDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(cairo_t* c) const { cairo_destroy(c); }
    void operator()(cairo_font_face_t* f) const { cairo_font_face_destroy(f); }
};
using Surface = std::unique_ptr<cairo_surface_t, CairoDeleter>;
using Context = std::unique_ptr<cairo_t, CairoDeleter>;
using FontFace = std::unique_ptr<cairo_font_face_t, CairoDeleter>;

// One face of the typeface (regular, bold, oblique, bold oblique) and the
// glyph of each code in it, looked up once.
class Face {
public:
    Face(const std::string& family, cairo_font_slant_t slant, cairo_font_weight_t weight)
        : face_(cairo_toy_font_face_create(family.c_str(), slant, weight)) {}

    cairo_font_face_t* get() const { return face_.get(); }
    // How much the face is stretched across for its advance to be a pica
    // column's at the type size exactly: the glyphs then fall where the face
    // puts them, and the document holds a line as a plain string, not a
    // correction between every two glyphs.
    double across = 1;

    // Looks up the glyph of every code in the face, which is set on `cr`;
    // the text of one character maps to one glyph in a monospaced face.
    void look_up_glyphs(cairo_t* cr) {
        for (int code = 0; code < 256; ++code) {
            std::string text;
            append_glyph_utf8(text, uint8_t(code));
            std::vector<unsigned long> found = glyphs_of(cr, text);
            index_[code] = found.empty() ? 0 : found[0];
        }
        // A document tells a glyph's character from the face's own map
        // when it is not told the text: the lowest character the face maps
        // to that glyph. Where that is another one (a glyph the face shares
        // between two characters), or the glyph is missing, the text goes
        // with the glyphs.
        const std::array<char32_t, 256>& chars = display_glyphs();
        char32_t highest = *std::max_element(chars.begin(), chars.end());
        std::string below;
        size_t characters = 0;
        for (char32_t c = 0x20; c <= highest; ++c)
            if (c < 0xD800 || c > 0xDFFF) {
                append_utf8(below, c);
                ++characters;
            }
        std::vector<unsigned long> map = glyphs_of(cr, below);
        std::vector<std::pair<unsigned long, char32_t>> lowest; // glyph, its lowest character
        char32_t c = 0x20;
        for (unsigned long glyph : map) {
            if (c == 0xD800) c = 0xE000;
            if (glyph != 0) lowest.push_back({glyph, c});
            ++c;
        }
        if (map.size() != characters) {
            needs_text_.fill(true); // not one glyph a character: always the text
            return;
        }
        std::stable_sort(lowest.begin(), lowest.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (int code = 0x20; code < 256; ++code) {
            auto first = std::lower_bound(
                lowest.begin(), lowest.end(), index_[code],
                [](const auto& entry, unsigned long glyph) { return entry.first < glyph; });
            needs_text_[code] = index_[code] == 0 || first == lowest.end() ||
                                first->first != index_[code] || first->second != chars[code];
        }
    }
    unsigned long glyph(uint8_t code) const { return index_[code]; }
    // Whether the glyph of `code` needs its text told (see look_up_glyphs).
    bool needs_text(uint8_t code) const { return needs_text_[code]; }

private:
    // The glyphs of `text` in the face set on `cr`, one a character.
    static std::vector<unsigned long> glyphs_of(cairo_t* cr, const std::string& text) {
        cairo_glyph_t* glyphs = nullptr;
        int count = 0;
        std::vector<unsigned long> found;
        if (cairo_scaled_font_text_to_glyphs(cairo_get_scaled_font(cr), 0, 0, text.data(),
                                             int(text.size()), &glyphs, &count, nullptr, nullptr,
                                             nullptr) == CAIRO_STATUS_SUCCESS)
            for (int i = 0; i < count; ++i)
                found.push_back(glyphs[i].index);
        cairo_glyph_free(glyphs);
        return found;
    }

    FontFace face_;
    std::array<unsigned long, 256> index_{};
    std::array<bool, 256> needs_text_{};
};

cairo_status_t to_sink(void* closure, const unsigned char* data, unsigned int length) {
    return (*static_cast<PdfSink*>(closure))(data, length) ? CAIRO_STATUS_SUCCESS
                                                           : CAIRO_STATUS_WRITE_ERROR;
}

// Characters that are drawn as one text operation: struck one after another
// on one line, in one style, pitch and typeface.
bool continues_run(const PrintedChar& previous, const PrintedChar& next,
                   const std::array<uint8_t, 256>& face_of) {
    return next.line == previous.line && next.x == previous.x + previous.width &&
           next.style == previous.style && next.width == previous.width &&
           face_of[next.code] == face_of[previous.code];
}

// ---- the typefaces, through fontconfig ----

struct PatternDeleter {
    void operator()(FcPattern* p) const { FcPatternDestroy(p); }
    void operator()(FcFontSet* s) const { FcFontSetDestroy(s); }
    void operator()(FcCharSet* c) const { FcCharSetDestroy(c); }
};
using Pattern = std::unique_ptr<FcPattern, PatternDeleter>;

// A pattern of fontconfig's name syntax, with the configuration's and the
// defaults' substitutions made, as a match wants it; `c`, when not 0, a
// character the face must have.
Pattern font_pattern(const char* name, char32_t c = 0) {
    Pattern pattern(FcNameParse(reinterpret_cast<const FcChar8*>(name)));
    if (!pattern) return nullptr;
    if (c != 0) {
        std::unique_ptr<FcCharSet, PatternDeleter> charset(FcCharSetCreate());
        FcCharSetAddChar(charset.get(), c);
        FcPatternAddCharSet(pattern.get(), FC_CHARSET, charset.get());
    }
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    return pattern;
}

std::string family_of(FcPattern* font) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(font, FC_FAMILY, 0, &family) != FcResultMatch || !family) return "";
    return reinterpret_cast<const char*>(family);
}

// Whether a face says it is monospaced (dual width and character cell faces
// are too).
bool monospaced(FcPattern* font) {
    int spacing = FC_PROPORTIONAL;
    return FcPatternGetInteger(font, FC_SPACING, 0, &spacing) == FcResultMatch &&
           spacing >= FC_DUAL;
}

bool has_char(FcPattern* font, char32_t c) {
    FcCharSet* charset = nullptr;
    return FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) == FcResultMatch && charset &&
           FcCharSetHasChar(charset, c);
}

// The family of the monospaced face nearest "monospace" (that has `c`, when
// not 0), or empty.
std::string monospaced_family(char32_t c = 0) {
    Pattern pattern = font_pattern("monospace:spacing=mono", c);
    if (!pattern) return "";
    FcResult result;
    std::unique_ptr<FcFontSet, PatternDeleter> fonts(
        FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
    if (!fonts) return "";
    for (int i = 0; i < fonts->nfont; ++i) {
        FcPattern* font = fonts->fonts[i];
        if (monospaced(font) && (c == 0 || has_char(font, c))) return family_of(font);
    }
    return "";
}

// The face fontconfig gives for a family name, when it is that family.
Pattern installed_family(const char* family) {
    Pattern pattern = font_pattern(family);
    if (!pattern) return nullptr;
    FcResult result;
    Pattern font(FcFontMatch(nullptr, pattern.get(), &result));
    if (!font || family_of(font.get()) != family) return nullptr;
    return font;
}

PdfTypefaces choose_typefaces() {
    PdfTypefaces faces;
    Pattern main = installed_family(typeface);
    std::string family = main ? typeface : monospaced_family();
    if (family.empty())
        throw PrinterError(std::string("there is no monospaced typeface to draw the PDF pages "
                                       "in; install one, e.g. apt-get install ") +
                           typeface_package);
    if (!main) main = installed_family(family.c_str());
    faces.families.push_back(family);
    const std::array<char32_t, 256>& glyphs = display_glyphs();
    for (int code = 0x20; code < 0x100; ++code) {
        char32_t c = glyphs[code];
        if (c == U' ' || (main && has_char(main.get(), c))) continue;
        std::string fallback = monospaced_family(c);
        if (fallback.empty() || fallback == family) {
            faces.missing.push_back(uint8_t(code));
            continue;
        }
        auto known = std::find(faces.families.begin(), faces.families.end(), fallback);
        if (known == faces.families.end()) known = faces.families.insert(known, fallback);
        faces.face_of[code] = uint8_t(known - faces.families.begin());
    }
    return faces;
}

// "80h-9Ah, FFh": the codes, runs of them as ranges.
std::string code_ranges(const std::vector<uint8_t>& codes) {
    auto hex = [](int code) {
        char text[8];
        std::snprintf(text, sizeof text, "%02Xh", code);
        return std::string(text);
    };
    std::string text;
    for (size_t i = 0; i < codes.size();) {
        size_t j = i;
        while (j + 1 < codes.size() && codes[j + 1] == codes[j] + 1)
            ++j;
        if (!text.empty()) text += ", ";
        text += hex(codes[i]);
        if (j > i) text += "-" + hex(codes[j]);
        i = j + 1;
    }
    return text;
}

} // namespace

const PdfTypefaces& pdf_typefaces() {
    static const PdfTypefaces faces = choose_typefaces();
    return faces;
}

std::string pdf_missing_glyphs_notice() {
    const PdfTypefaces& faces = pdf_typefaces();
    if (faces.missing.empty()) return "";
    return "the PDF pages show codes " + code_ranges(faces.missing) +
           " as boxes: no monospaced typeface here has their glyphs (install one that has them, "
           "e.g. fonts-freefont-ttf)";
}

PageLayout page_layout(const PaperFormat& form, double sheet_width, double sheet_height,
                       const Margins& printable) {
    double area_width = std::max(1.0, sheet_width - printable.left - printable.right);
    double area_height = std::max(1.0, sheet_height - printable.top - printable.bottom);
    double form_height = form.form_height_points() + 2 * glyph_overhang;
    double scale =
        std::min({1.0, area_width / form.form_width_points(), area_height / form_height});
    return {sheet_width, sheet_height, scale,
            printable.left + (area_width - form.form_width_points() * scale) / 2,
            printable.top + glyph_overhang * scale};
}

PageLayout pdf_page_layout(const PaperFormat& form) {
    return page_layout(form, form.width_points, form.height_points, pdf_margins);
}

class PdfDocument::Drawing {
public:
    Drawing(const PageLayout& layout, PdfSink sink) : layout_(layout), sink_(std::move(sink)) {
        // cairo takes and frees a page's buffers with every page: the C
        // library is not to hand that memory back to the kernel each time,
        // only to fault it in again for the next page.
        ::mallopt(M_TRIM_THRESHOLD, keep_free_memory);
        surface_.reset(cairo_pdf_surface_create_for_stream(to_sink, &sink_, layout.sheet_width,
                                                           layout.sheet_height));
        // No date unless one is asked for: cairo leaves an empty one out.
        cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_CREATE_DATE,
                                       pdf_creation_date(std::getenv("SOURCE_DATE_EPOCH")).c_str());
        cairo_pdf_surface_set_metadata(surface_.get(), CAIRO_PDF_METADATA_CREATOR,
                                       "quillprint " QP_VERSION);
        cr_.reset(cairo_create(surface_.get()));
        cairo_translate(cr_.get(), layout.left, layout.top);
        cairo_scale(cr_.get(), layout.scale, layout.scale);
        cairo_set_source_rgb(cr_.get(), 0, 0, 0);
        const PdfTypefaces& typefaces = pdf_typefaces();
        face_of_ = typefaces.face_of;
        for (const std::string& family : typefaces.families) {
            std::array<std::unique_ptr<Face>, 4>& styles = faces_.emplace_back();
            for (int style = 0; style < 4; ++style)
                styles[style] = std::make_unique<Face>(
                    family,
                    style & style_italic ? CAIRO_FONT_SLANT_OBLIQUE : CAIRO_FONT_SLANT_NORMAL,
                    style & style_bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
        }
        for (auto& styles : faces_)
            for (std::unique_ptr<Face>& face : styles) {
                cairo_set_font_face(cr_.get(), face->get());
                cairo_set_font_size(cr_.get(), type_size);
                face->look_up_glyphs(cr_.get());
                cairo_glyph_t zero = {face->glyph('0'), 0, 0};
                cairo_text_extents_t extents;
                cairo_glyph_extents(cr_.get(), &zero, 1, &extents);
                if (extents.x_advance > 0)
                    face->across = pica_dots * dot_points / extents.x_advance;
            }
        // The face's full height, centred on the line: box-drawing glyphs
        // span it and join the lines above and below.
        use_face(0, 0, pica_dots);
        cairo_font_extents_t extents;
        cairo_font_extents(cr_.get(), &extents);
        ascent_offset_ = (line_points - (extents.ascent + extents.descent)) / 2 + extents.ascent;
        // The underline in the middle of what the line has below its baseline.
        underline_top_ = ascent_offset_ +
                         std::max(0.0, (line_points - ascent_offset_ - underline_thickness) / 2);
    }

    // Draws the sheet: its glyphs in one text operation for each face, style
    // and pitch (a page of plain letters is one), each glyph at its print
    // position, the runs of struck characters kept as the text; then its
    // underlines.
    void draw(const PaperPage& sheet) {
        const std::vector<PrintedChar>& chars = sheet.chars;
        for (TextGroup& group : groups_)
            group.clear();
        for (size_t start = 0; start < chars.size();) {
            if (chars[start].code == ' ') { // a run starts with the first struck glyph
                ++start;
                continue;
            }
            size_t end = start + 1;
            while (end < chars.size() && continues_run(chars[end - 1], chars[end], face_of_))
                ++end;
            add_run(&chars[start], end - start);
            start = end;
        }
        for (TextGroup& group : groups_) {
            if (group.glyphs.empty()) continue;
            use_face(group.face, group.style, group.width);
            // The text goes with the glyphs only where the document could not
            // tell it from the face: writing it costs as much as the glyphs.
            if (group.needs_text)
                cairo_show_text_glyphs(cr_.get(), group.text.data(), int(group.text.size()),
                                       group.glyphs.data(), int(group.glyphs.size()),
                                       group.clusters.data(), int(group.clusters.size()),
                                       cairo_text_cluster_flags_t(0));
            else
                cairo_show_glyphs(cr_.get(), group.glyphs.data(), int(group.glyphs.size()));
        }
        underline(chars);
        cairo_show_page(cr_.get());
    }

    void add_outline(const std::string& title, int page, int line) {
        double y = layout_.top + line * line_points * layout_.scale;
        std::string destination = "page=" + std::to_string(page) + " pos=[0 " +
                                  std::to_string(int(std::max(0.0, y - line_points))) + "]";
        cairo_pdf_surface_add_outline(surface_.get(), CAIRO_PDF_OUTLINE_ROOT, title.c_str(),
                                      destination.c_str(), cairo_pdf_outline_flags_t(0));
    }

    void describe(const PdfDescription& description) {
        auto set = [this](cairo_pdf_metadata_t entry, const std::string& text) {
            if (!text.empty()) cairo_pdf_surface_set_metadata(surface_.get(), entry, text.c_str());
        };
        set(CAIRO_PDF_METADATA_TITLE, description.title);
        set(CAIRO_PDF_METADATA_SUBJECT, description.subject);
        set(CAIRO_PDF_METADATA_CREATOR, description.creator);
    }

    cairo_status_t finish() {
        cairo_status_t status = cairo_status(cr_.get());
        cr_.reset();
        cairo_surface_finish(surface_.get());
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface_.get());
        return status;
    }

    cairo_status_t status() const {
        if (!cr_) return cairo_surface_status(surface_.get());
        cairo_status_t status = cairo_status(cr_.get());
        return status != CAIRO_STATUS_SUCCESS ? status : cairo_surface_status(surface_.get());
    }

private:
    // The face `face` of the style, stretched to the width of a character.
    Face& use_face(uint8_t face_index, uint8_t style, int width) {
        Face& face = *faces_[face_index][style & (style_bold | style_italic)];
        cairo_set_font_face(cr_.get(), face.get());
        cairo_matrix_t matrix;
        cairo_matrix_init_scale(&matrix, type_size * face.across * width / pica_dots, type_size);
        cairo_set_font_matrix(cr_.get(), &matrix);
        return face;
    }

    double baseline(const PrintedChar& c) const { return c.line * line_points + ascent_offset_; }

    // The glyphs of one face, style and pitch on a page, with their text.
    struct TextGroup {
        uint8_t face, style, width;
        std::string text;
        std::vector<cairo_glyph_t> glyphs;
        std::vector<cairo_text_cluster_t> clusters; // a character a glyph
        bool needs_text = false;
        void clear() {
            needs_text = false;
            text.clear();
            glyphs.clear();
            clusters.clear();
        }
    };

    // Puts a run's glyphs, each at its print position, into the group of its
    // face, style and pitch.
    void add_run(const PrintedChar* run, size_t count) {
        uint8_t face = face_of_[run[0].code];
        uint8_t style = run[0].style & (style_bold | style_italic);
        auto group = std::find_if(groups_.begin(), groups_.end(), [&](const TextGroup& g) {
            return g.face == face && g.style == style && g.width == run[0].width;
        });
        if (group == groups_.end())
            group = groups_.insert(groups_.end(),
                                   TextGroup{face, style, run[0].width, {}, {}, {}, false});
        const Face& drawn = *faces_[face][style];
        for (size_t i = 0; i < count; ++i) {
            size_t before = group->text.size();
            append_glyph_utf8(group->text, run[i].code);
            group->glyphs.push_back(
                {drawn.glyph(run[i].code), run[i].x * dot_points, baseline(run[i])});
            group->clusters.push_back({int(group->text.size() - before), 1});
            if (drawn.needs_text(run[i].code)) group->needs_text = true;
        }
    }

    // The underlines: as the printer strikes them, a rule in the line's own
    // descent, below the baseline and above the next line's capitals, as
    // wide as the characters; one rule for a row of underlined characters.
    void underline(const std::vector<PrintedChar>& chars) {
        bool any = false;
        int line = -1, from = 0, to = 0;
        auto rule = [&] {
            if (line < 0) return;
            cairo_rectangle(cr_.get(), from * dot_points, line * line_points + underline_top_,
                            (to - from) * dot_points, underline_thickness);
            any = true;
        };
        for (const PrintedChar& c : chars) {
            if (!(c.style & style_underline)) continue;
            if (c.line == line && c.x <= to && c.x + c.width >= from) {
                from = std::min(from, c.x);
                to = std::max(to, c.x + c.width);
                continue;
            }
            rule();
            line = c.line;
            from = c.x;
            to = c.x + c.width;
        }
        rule();
        if (any) cairo_fill(cr_.get());
    }

    PageLayout layout_;
    PdfSink sink_;
    Surface surface_;
    Context cr_;
    std::vector<std::array<std::unique_ptr<Face>, 4>> faces_; // by family, then style
    std::array<uint8_t, 256> face_of_{};
    std::vector<TextGroup> groups_; // kept from page to page with their room
    double ascent_offset_ = 0;
    double underline_top_ = 0; // below the line's top
};

std::string pdf_creation_date(const char* source_date_epoch) {
    if (!source_date_epoch || !*source_date_epoch) return "";
    char* end = nullptr;
    errno = 0;
    long long seconds = std::strtoll(source_date_epoch, &end, 10);
    if (*end != '\0' || errno != 0 || seconds < 0 || !std::isdigit(uint8_t(*source_date_epoch)))
        return "";
    std::time_t time = std::time_t(seconds);
    std::tm utc;
    if (!::gmtime_r(&time, &utc) || utc.tm_year + 1900 > 9999) return "";
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

PdfDocument::PdfDocument(const PageLayout& layout, PdfSink sink)
    : drawing_(std::make_unique<Drawing>(layout, std::move(sink))) {
    if (cairo_status_t status = drawing_->status(); status != CAIRO_STATUS_SUCCESS)
        throw PrinterError(std::string("cannot draw the paper as PDF: ") +
                           cairo_status_to_string(status));
}

PdfDocument::~PdfDocument() = default;

bool PdfDocument::add_page(const PaperPage& sheet) {
    drawing_->draw(sheet);
    ++pages_;
    return drawing_->status() == CAIRO_STATUS_SUCCESS;
}

void PdfDocument::add_outline(const std::string& title, int page, int line) {
    drawing_->add_outline(title, page, line);
}

void PdfDocument::describe(const PdfDescription& description) {
    drawing_->describe(description);
}

bool PdfDocument::finish() {
    return drawing_->finish() == CAIRO_STATUS_SUCCESS;
}

std::string PdfDocument::error() const {
    cairo_status_t status = drawing_->status();
    return status == CAIRO_STATUS_SUCCESS ? "" : cairo_status_to_string(status);
}

std::string paper_pdf(const std::vector<PaperPage>& sheets, const PageLayout& layout) {
    std::string pdf;
    PdfDocument document(layout, [&pdf](const unsigned char* data, size_t size) {
        pdf.append(reinterpret_cast<const char*>(data), size);
        return true;
    });
    bool ok = true;
    for (const PaperPage& sheet : sheets)
        ok = ok && document.add_page(sheet);
    ok = document.finish() && ok;
    if (!ok) throw PrinterError("cannot draw the paper as PDF: " + document.error());
    return pdf;
}

} // namespace qp
