// A TrueType or OpenType face read from its file's own tables, for the PDF
// pages: its glyph for a character (the Unicode cmap), its metrics (head,
// hhea, hmtx, OS/2, post) and its name, and the face as the document embeds
// it.
//
// The tables are read directly rather than through FreeType: the embedded
// subset is made of the raw tables anyway (a glyph's outline and its
// components, copied out of glyf), the lookups the pages need are a cmap
// and an advance, and so the program needs no further library for them, nor
// depends on one library version's behaviour.
//
// A TrueType face (glyf outlines) is embedded as a subset that keeps the
// glyph numbers: only the glyphs the document used, their composite
// components and glyph 0 keep their outlines, every other glyph is empty,
// and the tables a PDF reader needs of a CID-keyed TrueType face are kept
// (head, hhea, maxp, hmtx, loca, glyf and the hinting tables cvt, fpgm,
// prep). That is a few hundred lines against harfbuzz's hb-subset, which
// would be one more run-time library with an interface that changed between
// the versions of the distributions (2.7 to 6.0), for a job this small. A
// CFF-based OpenType face (a fallback only, none of DejaVu's) is embedded
// whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

class FontFile {
public:
    // The face `index` of the font file's bytes `data` (a collection holds
    // several); nothing, with `why` set, when it is no face this can embed.
    static std::optional<FontFile> parse(std::string data, int index, std::string& why);

    // The glyph of the character `c`: 0 (the face's box) when it has none.
    uint16_t glyph(char32_t c) const;
    // The advance of glyph `gid`, in font units.
    int advance(uint16_t gid) const;

    int units_per_em() const { return units_per_em_; }
    // The face's line height above and below the baseline, in font units
    // (hhea's, as the face's own renderers take it; descent is below 0).
    int ascent() const { return ascent_; }
    int descent() const { return descent_; }
    // The box of all its glyphs, in font units.
    const int16_t* bbox() const { return bbox_; }
    int cap_height() const { return cap_height_; }
    double italic_angle() const { return italic_angle_; }
    int glyph_count() const { return glyph_count_; }
    // Its PostScript name (name ID 6), with no characters a PDF name would
    // need to escape.
    const std::string& postscript_name() const { return postscript_name_; }
    // Whether its outlines are CFF (an OpenType "OTTO" face): embedded whole.
    bool cff() const { return cff_; }

    // The face as a file of its own holding only the glyphs `used` marks
    // (by glyph number; the rest are emptied, keeping every number), with
    // their components and glyph 0. For a CFF face, the whole face.
    std::string embedded(const std::vector<bool>& used) const;

private:
    struct Table {
        uint32_t tag;
        uint32_t offset;
        uint32_t length;
    };
    std::string_view table(uint32_t tag) const;
    bool read_cmap(std::string& why);

    std::string data_;
    std::vector<Table> tables_;
    uint32_t version_ = 0;
    bool cff_ = false;
    int units_per_em_ = 1000;
    int ascent_ = 0, descent_ = 0;
    int16_t bbox_[4]{};
    int cap_height_ = 0;
    double italic_angle_ = 0;
    int glyph_count_ = 0;
    int long_metrics_ = 0;   // hhea's numberOfHMetrics
    bool long_loca_ = false; // head's indexToLocFormat
    std::string postscript_name_;
    // The Unicode cmap: a format 12 table's groups, else a format 4's
    // segments, as ranges of characters onto glyphs.
    struct Range {
        char32_t first, last;
        uint32_t start;  // format 12: the glyph of `first`
        int32_t delta;   // format 4: added to the character
        uint32_t offset; // format 4: where in cmap `first`'s glyph index is, 0 for none
    };
    std::vector<Range> ranges_;
    bool format12_ = false;
};

} // namespace qp
