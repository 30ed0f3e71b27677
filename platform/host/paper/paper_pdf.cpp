#include "platform/host/paper/paper_pdf.h"

#include "platform/host/code_page.h"
#include "platform/host/paper/font_file.h"
#include "platform/host/printer_error.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fontconfig/fontconfig.h>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <zlib.h>

#include "platform/host/paper/lazy_fontconfig.h" // last: fontconfig opened at its first call
#include "platform/host/paper/lazy_zlib.h"       // and zlib

namespace qp {

namespace {

constexpr double line_points = 72.0 / 6; // 6 lines an inch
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
// An underline is one row of dots of the print head: about 1/100 in.
constexpr double underline_thickness = 0.7;
// A face that has no oblique of its own is slanted by this shear (about 12
// degrees, as fontconfig's synthetic oblique), one with no bold of its own
// drawn with its outline stroked this wide as well as filled.
constexpr double synthetic_shear = 0.2;
constexpr double synthetic_bold_stroke = 0.4;
// The document goes to the sink in blocks of about this size.
constexpr size_t sink_block = 16 * 1024;
// zlib's level for the pages and faces. A page's text is a kilobyte or two
// compressed, too short for the higher levels' longer searches to find
// much more: on 12 MB of letters level 1 makes a file 5 % larger than level
// 6 (its default) and 9, in three quarters of the time (bench/README.md,
// "The PDF printer").
constexpr int page_compression = 1;

// Characters that are drawn as one text string: struck one after another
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

// Whether a face is one the document can embed: TrueType or OpenType (a
// bitmap or Type 1 face is not).
bool embeddable(FcPattern* font) {
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch || !format)
        return false;
    std::string_view name = reinterpret_cast<const char*>(format);
    return name == "TrueType" || name == "CFF";
}

// Whether a face says it is monospaced (dual width and character cell faces
// are too), and can be embedded.
bool monospaced(FcPattern* font) {
    int spacing = FC_PROPORTIONAL;
    return FcPatternGetInteger(font, FC_SPACING, 0, &spacing) == FcResultMatch &&
           spacing >= FC_DUAL && embeddable(font);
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

// Where a face of a family is: its file and its number in the file, and
// whether it is bold and slanted itself.
struct FaceLocation {
    std::string file;
    int index = 0;
    bool bold = false;
    bool slanted = false;
};

// The face of `family` nearest the style (bold, italic) that the document
// can embed, or nothing.
std::optional<FaceLocation> locate_face(const std::string& family, uint8_t style) {
    Pattern pattern(FcPatternCreate());
    if (!pattern) return std::nullopt;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT,
                        style & style_bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern.get(), FC_SLANT,
                        style & style_italic ? FC_SLANT_OBLIQUE : FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result;
    std::unique_ptr<FcFontSet, PatternDeleter> fonts(
        FcFontSort(nullptr, pattern.get(), FcFalse, nullptr, &result));
    if (!fonts) return std::nullopt;
    for (int i = 0; i < fonts->nfont; ++i) {
        FcPattern* font = fonts->fonts[i];
        FcChar8* file = nullptr;
        if (family_of(font) != family || !embeddable(font) ||
            FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file)
            continue;
        FaceLocation found;
        found.file = reinterpret_cast<const char*>(file);
        int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
        FcPatternGetInteger(font, FC_INDEX, 0, &found.index);
        FcPatternGetInteger(font, FC_WEIGHT, 0, &weight);
        FcPatternGetInteger(font, FC_SLANT, 0, &slant);
        found.bold = weight >= FC_WEIGHT_DEMIBOLD;
        found.slanted = slant != FC_SLANT_ROMAN;
        return found;
    }
    return std::nullopt;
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

// ---- the document's bytes ----

// Appends a number to PDF text: an integer as it is, else with at most
// `decimals` places, no trailing zeros.
void put_number(std::string& out, double value, int decimals = 3) {
    char text[32];
    auto [end, error] =
        std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (error != std::errc()) {
        out += '0';
        return;
    }
    char* last = end;
    if (std::find(text, end, '.') != end) {
        while (last[-1] == '0')
            --last;
        if (last[-1] == '.') --last;
    }
    if (last - text == 2 && text[0] == '-' && text[1] == '0') {
        out += '0';
        return;
    }
    out.append(text, last);
}

void put_integer(std::string& out, long long value) {
    char text[24];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    out.append(text, error == std::errc() ? end : text);
}

// Appends `key` and a reference to object `object`: " /Parent 12 0 R".
void put_reference(std::string& out, const char* key, long long object) {
    out += key;
    put_integer(out, object);
    out += " 0 R";
}

// Appends tenths as a decimal number: -72 as "-7.2", 120 as "12".
void put_tenths(std::string& out, int tenths) {
    if (tenths < 0) {
        out += '-';
        tenths = -tenths;
    }
    put_integer(out, tenths / 10);
    if (tenths % 10 != 0) {
        out += '.';
        out += char('0' + tenths % 10);
    }
}

// A text string of the document: ASCII as a literal string, anything else
// as UTF-16 (big-endian, with its byte order mark) in hexadecimal.
void put_text_string(std::string& out, const std::string& utf8) {
    bool ascii = std::all_of(utf8.begin(), utf8.end(),
                             [](char c) { return uint8_t(c) >= 0x20 && uint8_t(c) < 0x7F; });
    if (ascii) {
        out += '(';
        for (char c : utf8) {
            if (c == '(' || c == ')' || c == '\\') out += '\\';
            out += c;
        }
        out += ')';
        return;
    }
    static const char hex[] = "0123456789ABCDEF";
    auto unit = [&](uint32_t u) {
        for (int shift = 12; shift >= 0; shift -= 4)
            out += hex[u >> shift & 0xF];
    };
    out += "<FEFF";
    for (size_t i = 0; i < utf8.size();) {
        uint32_t c = uint8_t(utf8[i]);
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        if (length > 1) c &= 0x3F >> (length - 1);
        for (size_t k = 1; k < length; ++k)
            c = c << 6 | (i + k < utf8.size() ? uint8_t(utf8[i + k]) & 0x3F : 0);
        i += length;
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    out += '>';
}

void put_hex_byte(std::string& out, uint8_t byte) {
    static const char hex[] = "0123456789ABCDEF";
    out += '<';
    out += hex[byte >> 4];
    out += hex[byte & 0xF];
    out += '>';
}

// How each byte of a page's text goes into a literal string: as it is, or
// escaped.
struct StringBytes {
    std::array<bool, 256> plain{};
    StringBytes() {
        for (int c = 0x20; c < 0x100; ++c)
            plain[c] = c != '(' && c != ')' && c != '\\';
    }
};
const StringBytes string_bytes;

void put_escaped(std::string& out, uint8_t code) {
    out += '\\';
    if (code == '(' || code == ')' || code == '\\') {
        out += char(code);
        return;
    }
    out += char('0' + (code >> 6));
    out += char('0' + (code >> 3 & 7));
    out += char('0' + (code & 7));
}

// A face file's bytes, or empty with `why` set.
std::string read_file(const std::string& path, std::string& why) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot be opened";
        return "";
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0);
    std::string data(size > 0 ? size_t(size) : 0, '\0');
    if (size <= 0 || !in.read(data.data(), size)) {
        why = "cannot be read";
        return "";
    }
    return data;
}

// The tag of a subset face, six capitals from the face's name and the
// glyphs kept: the same subset has the same tag.
std::string subset_tag(const std::string& name, const std::vector<bool>& used) {
    uint64_t hash = 1469598103934665603ULL;
    auto mix = [&](uint64_t v) {
        hash ^= v;
        hash *= 1099511628211ULL;
    };
    for (char c : name)
        mix(uint8_t(c));
    for (size_t gid = 0; gid < used.size(); ++gid)
        if (used[gid]) mix(gid);
    std::string tag;
    for (int i = 0; i < 6; ++i) {
        tag += char('A' + hash % 26);
        hash /= 26;
    }
    return tag;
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

// A zlib stream that compresses one piece after another, ended with its
// owner (also when a constructor after it throws).
struct Deflater {
    z_stream stream{};
    Deflater() {
        if (deflateInit(&stream, page_compression) != Z_OK)
            throw PrinterError("cannot draw the paper as PDF: zlib cannot start a stream");
    }
    ~Deflater() { deflateEnd(&stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;
};

// The document, written as it is drawn: the header at the start, each page
// (its content stream and its page object) as it is drawn, and at the end
// what refers to all the pages (the page tree, the outline, the faces, the
// cross-reference table). What it keeps from page to page is an offset a
// PDF object and a number a page.
//
// The text is drawn in Type 0 faces whose character codes are the PC's
// codes themselves, one byte each: an embedded CMap and the face's glyph
// map give each code the glyph of its character in the face, the
// /DW width gives every glyph the face's own advance, and Tz stretches it
// to the character's pitch; a line of struck characters is then one plain
// string. A ToUnicode map gives each code its character (code_page.h's
// display glyphs), whatever glyph it is drawn with: a box for a glyph no
// face has, or a glyph the face shares between two characters.
class PdfDocument::Drawing {
public:
    Drawing(const PageLayout& layout, PdfSink sink) : layout_(layout), sink_(std::move(sink)) {
        const PdfTypefaces& typefaces = pdf_typefaces();
        families_ = typefaces.families;
        face_of_ = typefaces.face_of;
        styles_.resize(families_.size());
        Face* main = style(0, 0).face;
        if (!main)
            throw PrinterError("cannot draw the paper as PDF: the typeface " + families_[0] +
                               " cannot be read" + (face_error_.empty() ? "" : ": " + face_error_));
        // The face's full height, centred on the line: box-drawing glyphs
        // span it and join the lines above and below.
        double unit = type_size / main->font.units_per_em();
        double ascent = main->font.ascent() * unit, descent = -main->font.descent() * unit;
        ascent_offset_ = (line_points - (ascent + descent)) / 2 + ascent;
        // The underline in the middle of what the line has below its baseline.
        underline_top_ = ascent_offset_ +
                         std::max(0.0, (line_points - ascent_offset_ - underline_thickness) / 2);

        // Objects 1 to 3 are the catalog, the page tree and the resources
        // every page shares, written at the end.
        next_object_ = first_page_object;
        offsets_.assign(first_page_object, 0);
        out_ += "%PDF-1.6\n%\xE2\xE3\xCF\xD3\n";
        page_start_ = "q ";
        put_number(page_start_, layout.scale, 6);
        page_start_ += " 0 0 ";
        put_number(page_start_, layout.scale, 6);
        page_start_ += ' ';
        put_number(page_start_, layout.left);
        page_start_ += ' ';
        put_number(page_start_, layout.sheet_height - layout.top);
        page_start_ += " cm\n";
        page_box_ = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ";
        put_number(page_box_, layout.sheet_width);
        page_box_ += ' ';
        put_number(page_box_, layout.sheet_height);
        page_box_ += "] /Resources 3 0 R /Contents ";
        creator_ = "quillprint " QP_VERSION;
        creation_date_ = pdf_creation_date(std::getenv("SOURCE_DATE_EPOCH"));
    }

    // Writes the sheet as the next page: its runs of struck characters, each
    // a string at its print position, then its underlines.
    bool draw(const PaperPage& sheet) {
        if (!error_.empty()) return false;
        content_.assign(page_start_);
        text_state_ = {};
        const std::vector<PrintedChar>& chars = sheet.chars;
        bool text = false;
        for (size_t start = 0; start < chars.size();) {
            if (chars[start].code == ' ') { // a run starts with the first struck glyph
                ++start;
                continue;
            }
            size_t end = start + 1;
            while (end < chars.size() && continues_run(chars[end - 1], chars[end], face_of_))
                ++end;
            if (!text) content_ += "BT\n";
            text = true;
            put_run(&chars[start], end - start);
            start = end;
        }
        if (text) content_ += "ET\n";
        underline(chars);
        content_ += "Q\n";

        uint32_t contents = next_object_++;
        uint32_t page = next_object_++;
        if (!compress(content_)) return false;
        begin_object(contents);
        out_ += "<< /Length ";
        put_integer(out_, (long long)(compressed_.size()));
        out_ += " /Filter /FlateDecode >>\nstream\n";
        out_ += compressed_;
        out_ += "\nendstream\nendobj\n";
        begin_object(page);
        out_ += page_box_;
        put_reference(out_, "", contents);
        out_ += " >>\nendobj\n";
        ++pages_;
        // The first page goes to the sink at once, so that a sink that
        // takes nothing is told at the first page; the rest a block at a time.
        return pages_ == 1 ? flush() : flush_if_full();
    }

    void add_outline(const std::string& title, int page, int line) {
        outline_.push_back({title, page, line});
    }

    void describe(const PdfDescription& description) {
        title_ = description.title;
        subject_ = description.subject;
        if (!description.creator.empty()) creator_ = description.creator;
    }

    bool finish() {
        if (!error_.empty()) return false;
        if (finished_) return true;
        finished_ = true;
        std::string fonts;
        for (const std::unique_ptr<Face>& face : faces_) {
            if (!face ||
                std::none_of(face->used.begin(), face->used.end(), [](bool u) { return u; }))
                continue;
            uint32_t font = write_face(*face);
            if (font == 0) return false;
            fonts += " /F";
            put_integer(fonts, face->number);
            put_reference(fonts, " ", font);
        }
        begin_object(3);
        out_ += "<< /Font <<" + fonts + " >> >>\nendobj\n";

        begin_object(2);
        out_ += "<< /Type /Pages /Count ";
        put_integer(out_, pages_);
        out_ += "\n/Kids [";
        for (uint32_t i = 0; i < pages_; ++i) {
            put_reference(out_, i % 10 == 0 ? "\n" : " ", page_object(i + 1));
            if (i % 1000 == 999 && !flush_if_full()) return false;
        }
        out_ += "\n] >>\nendobj\n";

        uint32_t outlines = write_outline();
        uint32_t info = next_object_++;
        begin_object(info);
        out_ += "<<";
        auto entry = [this](const char* key, const std::string& text) {
            if (text.empty()) return;
            out_ += "\n/";
            out_ += key;
            out_ += ' ';
            put_text_string(out_, text);
        };
        entry("Title", title_);
        entry("Subject", subject_);
        entry("Creator", creator_);
        entry("Producer", "quillprint " QP_VERSION);
        if (creation_date_.size() == 20) { // 2023-11-14T22:13:20Z
            const std::string& d = creation_date_;
            entry("CreationDate", "D:" + d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2) +
                                      d.substr(11, 2) + d.substr(14, 2) + d.substr(17, 2) + "Z");
        }
        out_ += "\n>>\nendobj\n";

        begin_object(1);
        out_ += "<< /Type /Catalog /Pages 2 0 R";
        if (outlines != 0) {
            put_reference(out_, " /Outlines ", outlines);
            out_ += " /PageMode /UseOutlines";
        }
        out_ += " >>\nendobj\n";

        uint64_t xref = position();
        out_ += "xref\n0 ";
        put_integer(out_, next_object_);
        out_ += "\n0000000000 65535 f \n";
        for (uint32_t object = 1; object < next_object_; ++object) {
            char entry_text[] = "0000000000 00000 n \n";
            for (uint64_t offset = offsets_[object], at = 10; at-- > 0; offset /= 10)
                entry_text[at] = char('0' + offset % 10);
            out_ += entry_text;
            if (object % 4096 == 0 && !flush_if_full()) return false;
        }
        out_ += "trailer\n<< /Size ";
        put_integer(out_, next_object_);
        out_ += " /Root 1 0 R";
        put_reference(out_, " /Info ", info);
        out_ += " >>\nstartxref\n";
        put_integer(out_, (long long)xref);
        out_ += "\n%%EOF\n";
        return flush();
    }

    const std::string& error() const { return error_; }

private:
    static constexpr uint32_t first_page_object = 4;

    // A face file of a family as the document embeds it: the glyph of each
    // code in it, and the codes drawn in it.
    struct Face {
        FontFile font;
        std::string file;
        int index = 0;
        int number = 0; // its resource, /F<number>
        bool bold = false, slanted = false;
        double advance = 0.6; // a glyph's, in em (whole thousandths)
        std::array<uint16_t, 256> glyph{};
        std::array<bool, 256> used{};
    };
    // How a family's style is drawn: in a face, made bold or slanted by the
    // document where the face is not.
    struct Style {
        Face* face = nullptr;
        bool bold = false;    // the outline stroked too
        bool oblique = false; // sheared
    };

    // The face of a family's style (bold, italic), looked up and read at its
    // first use: the family's own face of the style, else its regular face
    // made bold or oblique, else family 0's of the style; nullptr only when
    // not even family 0's regular face can be read.
    const Style& style(uint8_t family, uint8_t wanted) {
        std::optional<Style>& slot = styles_[family][wanted];
        if (slot) return *slot;
        Face* face = nullptr;
        if (std::optional<FaceLocation> at = locate_face(families_[family], wanted))
            face = load_face(*at);
        if (!face && wanted != 0) face = style(family, 0).face;
        if (!face && family != 0) face = style(0, wanted).face;
        Style drawn{face, face && (wanted & style_bold) && !face->bold,
                    face && (wanted & style_italic) && !face->slanted};
        slot = drawn;
        return *slot;
    }

    Face* load_face(const FaceLocation& at) {
        for (const std::unique_ptr<Face>& face : faces_)
            if (face->file == at.file && face->index == at.index) return face.get();
        std::string why;
        std::string data = read_file(at.file, why);
        std::optional<FontFile> font;
        if (!data.empty()) font = FontFile::parse(std::move(data), at.index, why);
        if (!font) {
            face_error_ = at.file + " " + why;
            return nullptr;
        }
        auto face = std::make_unique<Face>();
        face->font = std::move(*font);
        face->file = at.file;
        face->index = at.index;
        face->number = int(faces_.size());
        face->bold = at.bold;
        face->slanted = at.slanted;
        const std::array<char32_t, 256>& chars = display_glyphs();
        for (int code = 0; code < 256; ++code)
            face->glyph[code] = face->font.glyph(code == 0 ? U' ' : chars[code]);
        // In whole thousandths of an em, as /DW is read (poppler takes no
        // fraction there).
        int advance = face->font.advance(face->glyph['0']);
        if (advance > 0)
            face->advance =
                std::max(1L, std::lround(1000.0 * advance / face->font.units_per_em())) / 1000.0;
        faces_.push_back(std::move(face));
        return faces_.back().get();
    }

    // The text state of the page being drawn: the face, its pitch, whether
    // glyphs are stroked too, and where the last run started.
    struct TextState {
        int face = -1;
        int width = 0;
        bool stroked = false;
        bool stroke_width = false; // set on this page
        bool sheared = false;      // the text matrix is an oblique face's
        bool placed = false;       // a run was placed on this page
        int x = 0, line = 0;
    };

    // A run of struck characters, in its face and pitch at its position.
    void put_run(const PrintedChar* run, size_t count) {
        const Style& drawn =
            style(face_of_[run[0].code], run[0].style & (style_bold | style_italic));
        Face& face = *drawn.face;
        TextState& state = text_state_;
        if (face.number != state.face) {
            content_ += "/F";
            put_integer(content_, face.number);
            content_ += " 12 Tf\n";
        }
        if (face.number != state.face || run[0].width != state.width) {
            // Stretched so that the face's advance is the pitch's width.
            put_number(content_, 100 * 0.6 / face.advance * run[0].width / type_size, 4);
            content_ += " Tz\n";
        }
        state.face = face.number;
        state.width = run[0].width;
        if (drawn.bold != state.stroked) {
            if (drawn.bold && !state.stroke_width) {
                put_number(content_, synthetic_bold_stroke);
                content_ += " w ";
                state.stroke_width = true;
            }
            content_ += drawn.bold ? "2 Tr\n" : "0 Tr\n";
            state.stroked = drawn.bold;
        }
        if (drawn.oblique || state.sheared || !state.placed) {
            // The text matrix from the form's corner, sheared for an oblique.
            if (drawn.oblique || state.sheared) {
                content_ += "1 0 ";
                put_number(content_, drawn.oblique ? synthetic_shear : 0);
                content_ += " 1 ";
            }
            put_tenths(content_, run[0].x * 6);
            content_ += ' ';
            put_number(content_, -(run[0].line * line_points + ascent_offset_));
            content_ += drawn.oblique || state.sheared ? " Tm\n" : " Td\n";
            state.sheared = drawn.oblique;
        } else {
            put_tenths(content_, (run[0].x - state.x) * 6);
            content_ += ' ';
            put_integer(content_, -(run[0].line - state.line) * 12);
            content_ += " Td\n";
        }
        state.placed = true;
        state.x = run[0].x;
        state.line = run[0].line;
        content_ += '(';
        for (size_t i = 0; i < count; ++i) {
            uint8_t code = run[i].code;
            face.used[code] = true;
            if (string_bytes.plain[code])
                content_ += char(code);
            else
                put_escaped(content_, code);
        }
        content_ += ")Tj\n";
    }

    // The underlines: as the printer strikes them, a rule in the line's own
    // descent, below the baseline and above the next line's capitals, as
    // wide as the characters; one rule for a row of underlined characters.
    void underline(const std::vector<PrintedChar>& chars) {
        bool any = false;
        int line = -1, from = 0, to = 0;
        auto rule = [&] {
            if (line < 0) return;
            put_tenths(content_, from * 6);
            content_ += ' ';
            put_number(content_, -(line * line_points + underline_top_ + underline_thickness));
            content_ += ' ';
            put_tenths(content_, (to - from) * 6);
            content_ += ' ';
            put_number(content_, underline_thickness);
            content_ += " re\n";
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
        if (any) content_ += "f\n";
    }

    // `data` deflated into compressed_, which is made as large as zlib says
    // the data can become: one call compresses it all.
    bool compress(const std::string& data) {
        z_stream& zlib = zlib_.stream;
        if (deflateReset(&zlib) != Z_OK) return fail("zlib cannot compress the page");
        compressed_.resize(deflateBound(&zlib, uLong(data.size())));
        zlib.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zlib.avail_in = uInt(data.size());
        zlib.next_out = reinterpret_cast<Bytef*>(compressed_.data());
        zlib.avail_out = uInt(compressed_.size());
        if (deflate(&zlib, Z_FINISH) != Z_STREAM_END) return fail("zlib cannot compress the page");
        compressed_.erase(std::min<size_t>(zlib.total_out, compressed_.size())); // a shrink
        return true;
    }

    // A stream object of `data`, compressed, with `entries` in its
    // dictionary.
    void put_stream(uint32_t object, const std::string& data, const std::string& entries) {
        begin_object(object);
        bool packed = compress(data);
        out_ += "<< /Length ";
        put_integer(out_, (long long)(packed ? compressed_.size() : data.size()));
        if (packed) out_ += " /Filter /FlateDecode";
        out_ += entries;
        out_ += " >>\nstream\n";
        out_ += packed ? compressed_ : data;
        out_ += "\nendstream\nendobj\n";
    }

    // The objects of a face: the Type 0 font (its number is answered), its
    // CID font, descriptor, embedded face, code map and Unicode map.
    uint32_t write_face(Face& face) {
        const FontFile& font = face.font;
        std::vector<bool> glyphs(size_t(font.glyph_count()), false);
        for (int code = 0; code < 256; ++code)
            if (face.used[code]) glyphs[face.glyph[code]] = true;
        std::string name =
            font.cff() ? font.postscript_name()
                       : subset_tag(font.postscript_name(), glyphs) + "+" + font.postscript_name();
        uint32_t type0 = next_object_++, cid = next_object_++, descriptor = next_object_++,
                 program = next_object_++, encoding = next_object_++, unicode = next_object_++,
                 glyph_map = font.cff() ? 0 : next_object_++;
        begin_object(type0);
        out_ += "<< /Type /Font /Subtype /Type0 /BaseFont /" + name;
        put_reference(out_, " /Encoding ", encoding);
        put_reference(out_, " /DescendantFonts [", cid);
        out_ += ']';
        put_reference(out_, " /ToUnicode ", unicode);
        out_ += " >>\nendobj\n";

        begin_object(cid);
        out_ += "<< /Type /Font /Subtype /";
        out_ += font.cff() ? "CIDFontType0" : "CIDFontType2";
        out_ += " /BaseFont /" + name +
                " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >>";
        put_reference(out_, " /FontDescriptor ", descriptor);
        out_ += " /DW ";
        put_integer(out_, std::lround(face.advance * 1000));
        if (!font.cff()) put_reference(out_, " /CIDToGIDMap ", glyph_map);
        out_ += " >>\nendobj\n";

        double unit = 1000.0 / font.units_per_em();
        begin_object(descriptor);
        out_ += "<< /Type /FontDescriptor /FontName /" + name + " /Flags ";
        put_integer(out_, 1 | 4 | (face.slanted ? 64 : 0)); // fixed pitch, symbolic
        out_ += " /FontBBox [";
        for (int i = 0; i < 4; ++i) {
            out_ += i ? " " : "";
            put_integer(out_, std::lround(font.bbox()[i] * unit));
        }
        out_ += "] /ItalicAngle ";
        put_number(out_, font.italic_angle(), 2);
        out_ += " /Ascent ";
        put_integer(out_, std::lround(font.ascent() * unit));
        out_ += " /Descent ";
        put_integer(out_, std::lround(font.descent() * unit));
        out_ += " /CapHeight ";
        put_integer(out_, std::lround(font.cap_height() * unit));
        out_ += face.bold ? " /StemV 140" : " /StemV 80";
        put_reference(out_, font.cff() ? " /FontFile3 " : " /FontFile2 ", program);
        out_ += " >>\nendobj\n";

        std::string embedded = font.embedded(glyphs);
        std::string entries = font.cff() ? " /Subtype /OpenType" : " /Length1 ";
        if (!font.cff()) put_integer(entries, (long long)embedded.size());
        put_stream(program, embedded, entries);

        // The code map and the Unicode map: each code's character. In a
        // TrueType face each code is its own CID, and the CID's glyph is in
        // the glyph map: CIDs then stay within the codes' one byte, where
        // readers that carry the Unicode map over from codes to CIDs (MuPDF)
        // look for them. A CFF face's CIDs are its glyph numbers.
        std::string cmap = cmap_start("QuillprintCodes", "Identity", 1);
        if (!font.cff()) {
            cmap += "1 begincidrange\n<00> <FF> 0\nendcidrange\n";
            std::string map(512, '\0');
            for (int code = 0; code < 256; ++code)
                if (face.used[code]) {
                    map[2 * size_t(code)] = char(face.glyph[code] >> 8);
                    map[2 * size_t(code) + 1] = char(face.glyph[code] & 0xFF);
                }
            put_stream(glyph_map, map, "");
        }
        std::string to_unicode = cmap_start("QuillprintUnicode", "UCS", 2);
        std::vector<int> codes;
        for (int code = 0; code < 256; ++code)
            if (face.used[code]) codes.push_back(code);
        const std::array<char32_t, 256>& chars = display_glyphs();
        for (size_t from = 0; from < codes.size(); from += 100) {
            size_t n = std::min<size_t>(100, codes.size() - from);
            if (font.cff()) {
                put_integer(cmap, (long long)n);
                cmap += " begincidchar\n";
            }
            put_integer(to_unicode, (long long)n);
            to_unicode += " beginbfchar\n";
            for (size_t i = from; i < from + n; ++i) {
                uint8_t code = uint8_t(codes[i]);
                if (font.cff()) {
                    put_hex_byte(cmap, code);
                    cmap += ' ';
                    put_integer(cmap, face.glyph[code]);
                    cmap += '\n';
                }
                put_hex_byte(to_unicode, code);
                char32_t c = code == 0 ? U' ' : chars[code];
                char text[16];
                if (c >= 0x10000)
                    std::snprintf(text, sizeof text, " <%04X%04X>\n",
                                  unsigned(0xD800 + ((c - 0x10000) >> 10)),
                                  unsigned(0xDC00 + ((c - 0x10000) & 0x3FF)));
                else
                    std::snprintf(text, sizeof text, " <%04X>\n", unsigned(c));
                to_unicode += text;
            }
            if (font.cff()) cmap += "endcidchar\n";
            to_unicode += "endbfchar\n";
        }
        cmap += cmap_end;
        to_unicode += cmap_end;
        put_stream(encoding, cmap,
                   " /Type /CMap /CMapName /QuillprintCodes /CIDSystemInfo << /Registry (Adobe) "
                   "/Ordering (Identity) /Supplement 0 >>");
        put_stream(unicode, to_unicode, "");
        return flush_if_full() ? type0 : 0;
    }

    // The start of a CMap of one-byte codes: `type` 1 maps codes onto CIDs,
    // 2 onto Unicode.
    static std::string cmap_start(const char* name, const char* ordering, int type) {
        std::string text = "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                           "/CIDSystemInfo << /Registry (Adobe) /Ordering (";
        text += ordering;
        text += ") /Supplement 0 >> def\n/CMapName /";
        text += name;
        text += " def\n/CMapType ";
        put_integer(text, type);
        text += " def\n1 begincodespacerange\n<00> <FF>\nendcodespacerange\n";
        return text;
    }
    static constexpr const char* cmap_end =
        "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";

    // The outline: an entry a letter, opening its page at its line. The
    // root's number, or 0 for none.
    uint32_t write_outline() {
        if (outline_.empty()) return 0;
        uint32_t root = next_object_++;
        uint32_t first = next_object_;
        next_object_ += uint32_t(outline_.size());
        begin_object(root);
        out_ += "<< /Type /Outlines";
        put_reference(out_, " /First ", first);
        put_reference(out_, " /Last ", first + uint32_t(outline_.size()) - 1);
        out_ += " /Count ";
        put_integer(out_, (long long)outline_.size());
        out_ += " >>\nendobj\n";
        for (size_t i = 0; i < outline_.size(); ++i) {
            const OutlineEntry& entry = outline_[i];
            begin_object(first + uint32_t(i));
            out_ += "<< /Title ";
            put_text_string(out_, entry.title);
            put_reference(out_, " /Parent ", root);
            if (i > 0) put_reference(out_, " /Prev ", first + uint32_t(i) - 1);
            if (i + 1 < outline_.size()) put_reference(out_, " /Next ", first + uint32_t(i) + 1);
            if (pages_ > 0) {
                put_reference(out_, " /Dest [",
                              page_object(uint32_t(std::clamp<long long>(entry.page, 1, pages_))));
                // The line a little below the window's top edge.
                double y = layout_.top + entry.line * line_points * layout_.scale;
                out_ += " /XYZ 0 ";
                put_number(out_, layout_.sheet_height - std::max(0.0, y - line_points), 2);
                out_ += " null]";
            }
            out_ += " >>\nendobj\n";
            if (!flush_if_full()) return 0;
        }
        return root;
    }

    uint64_t position() const { return written_ + out_.size(); }

    // The page object of page `page` (1 for the first): each page is its
    // content stream and its page object, in turn from the first object
    // after the three the end writes.
    static uint32_t page_object(uint32_t page) { return first_page_object + 2 * page - 1; }

    void begin_object(uint32_t object) {
        if (offsets_.size() <= object) offsets_.resize(object + 1, 0);
        offsets_[object] = position();
        put_integer(out_, object);
        out_ += " 0 obj\n";
    }

    bool fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    bool flush_if_full() { return out_.size() < sink_block || flush(); }

    bool flush() {
        if (!error_.empty()) return false;
        if (out_.empty()) return true;
        if (!sink_(reinterpret_cast<const unsigned char*>(out_.data()), out_.size()))
            return fail("error while writing the document");
        written_ += out_.size();
        out_.clear();
        return true;
    }

    struct OutlineEntry {
        std::string title;
        int page;
        int line;
    };

    PageLayout layout_;
    PdfSink sink_;
    Deflater zlib_;
    std::vector<std::string> families_;
    std::array<uint8_t, 256> face_of_{};
    std::vector<std::array<std::optional<Style>, 4>> styles_; // by family, then style
    std::vector<std::unique_ptr<Face>> faces_;
    std::string face_error_; // why the last face could not be read
    double ascent_offset_ = 0;
    double underline_top_ = 0; // below the line's top

    std::string page_start_; // each page's content starts so: the form on the sheet
    std::string page_box_;   // and its page object so
    std::string content_;    // the page being drawn
    std::string compressed_;
    TextState text_state_;
    std::string out_;      // written, not yet given to the sink
    uint64_t written_ = 0; // bytes the sink took
    uint32_t next_object_ = 0;
    std::vector<uint64_t> offsets_; // of each object
    uint32_t pages_ = 0;
    std::vector<OutlineEntry> outline_;
    std::string title_, subject_, creator_, creation_date_;
    bool finished_ = false;
    std::string error_;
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
    : drawing_(std::make_unique<Drawing>(layout, std::move(sink))) {}

PdfDocument::~PdfDocument() = default;

bool PdfDocument::add_page(const PaperPage& sheet) {
    ++pages_;
    return drawing_->draw(sheet);
}

void PdfDocument::add_outline(const std::string& title, int page, int line) {
    drawing_->add_outline(title, page, line);
}

void PdfDocument::describe(const PdfDescription& description) {
    drawing_->describe(description);
}

bool PdfDocument::finish() {
    return drawing_->finish();
}

std::string PdfDocument::error() const {
    return drawing_->error();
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
