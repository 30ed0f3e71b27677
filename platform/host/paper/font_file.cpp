/*
 * Turns a font file into a tag-sorted list of table positions, answers character and advance
 * look-ups from it, and writes a new font file for embedding. FontFile::parse checks the directory
 * and the table sizes once, then read_cmap flattens the character map into sorted ranges for glyph
 * to search. The tables stay inside data_, and table cuts a view out of it at each request.
 * FontFile::embedded gathers the tables to keep and hands them to sfnt, which lays out the
 * directory, padding and checksums afresh.
 */
#include "platform/host/paper/font_file.h"

#include <algorithm>
#include <string_view>
#include <utility>

namespace qp {

namespace {

// The first character lands in the top byte, so comparing two tags as numbers orders them
// alphabetically: "head" is 0x68656164. The name must have four characters, hence the trailing
// blank in "CFF " and "cvt ".
constexpr uint32_t tag(std::string_view name) {
    return uint32_t(uint8_t(name[0])) << 24 | uint32_t(uint8_t(name[1])) << 16 |
           uint32_t(uint8_t(name[2])) << 8 | uint32_t(uint8_t(name[3]));
}

// Big-endian numbers of a table, 0 past its end: a damaged table reads as
// zeros rather than past the file.
struct Reader {
    std::string_view bytes;
    uint32_t u8(size_t at) const { return at < bytes.size() ? uint8_t(bytes[at]) : 0; }
    uint32_t u16(size_t at) const { return u8(at) << 8 | u8(at + 1); }
    // Passing through int16_t carries the sign: the bytes FF FE read as -2, not 65534.
    int32_t s16(size_t at) const { return int16_t(uint16_t(u16(at))); }
    uint32_t u32(size_t at) const { return u16(at) << 16 | u16(at + 2); }
    // Subtracting from the size, rather than adding at and n, keeps a huge n from wrapping round
    // and passing.
    bool holds(size_t at, size_t n) const { return at <= bytes.size() && n <= bytes.size() - at; }
};

void put16(std::string& out, uint32_t v) {
    out += char(v >> 8 & 0xFF);
    out += char(v & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}
// Overwrites four bytes in place, so out must already reach at + 4.
void set32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = char(v >> (24 - 8 * i) & 0xFF);
}

// Sums big-endian words modulo 2^32. A short last word is read with zeros behind it, which matches
// the padding sfnt writes: 01 02 03 04 05 gives 0x01020304 + 0x05000000 = 0x06020304.
uint32_t checksum(std::string_view bytes) {
    Reader r{bytes};
    uint32_t sum = 0;
    for (size_t at = 0; at < bytes.size(); at += 4)
        sum += r.u32(at);
    return sum;
}

// A face file of the tables given (tag and bytes, in tag order), with its
// directory, checksums and head's checksum adjustment.
std::string sfnt(uint32_t version, const std::vector<std::pair<uint32_t, std::string>>& tables) {
    // The directory header carries figures for a binary search, from the largest power of two not
    // above the count. Nine tables give power 8 and log 3, so the fields are 128, 3 and 144 - 128
    // = 16.
    uint16_t count = uint16_t(tables.size());
    uint16_t power = 1, log = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++log;
    }
    std::string out;
    put32(out, version);
    put16(out, count);
    put16(out, power * 16);
    put16(out, log);
    put16(out, count * 16 - power * 16);
    // Table data starts after the 12-byte header and 16 bytes per entry. The directory is written
    // before the data, so this running offset must round up exactly as the second loop pads: a
    // 5-byte table is listed with length 5 but takes 8.
    size_t offset = 12 + 16 * tables.size();
    size_t head_at = 0;
    for (const auto& [name, bytes] : tables) {
        put32(out, name);
        put32(out, checksum(bytes));
        put32(out, uint32_t(offset));
        put32(out, uint32_t(bytes.size()));
        offset += (bytes.size() + 3) & ~size_t(3);
    }
    for (const auto& [name, bytes] : tables) {
        // Table data never starts at 0, so a head_at of 0 can stand for "no head table".
        if (name == tag("head")) head_at = out.size();
        out += bytes;
        out.resize((out.size() + 3) & ~size_t(3), '\0');
    }
    if (head_at != 0 && out.size() >= head_at + 12)
        set32(out, head_at + 8, 0xB1B0AFBA - checksum(out));
    return out;
}

} // namespace

std::optional<FontFile> FontFile::parse(std::string data, int index, std::string& why) {
    FontFile font;
    font.data_ = std::move(data);
    // This view points into font.data_, so the bytes have to be moved there first.
    Reader file{font.data_};
    size_t directory = 0;
    if (file.u32(0) == tag("ttcf")) {
        if (index < 0 || uint32_t(index) >= file.u32(8)) {
            why = "the collection has no face " + std::to_string(index);
            return std::nullopt;
        }
        // A collection lists one 32-bit directory position per face from byte 12, so face 2 is
        // read at byte 20. Table offsets in that directory still count from the start of the file.
        // For a file that is no collection, index is not looked at.
        directory = file.u32(12 + 4 * size_t(index));
    }
    font.version_ = file.u32(directory);
    if (font.version_ != 0x00010000 && font.version_ != tag("true") &&
        font.version_ != tag("OTTO")) {
        why = "not a TrueType or OpenType face";
        return std::nullopt;
    }
    uint32_t count = file.u16(directory + 4);
    if (!file.holds(directory + 12, size_t(count) * 16)) {
        why = "its table directory is cut short";
        return std::nullopt;
    }
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = directory + 12 + 16 * size_t(i);
        Table t{file.u32(at), file.u32(at + 8), file.u32(at + 12)};
        // With this bound checked here, table can cut its view without checking again.
        if (!file.holds(t.offset, t.length)) {
            why = "a table lies past the file's end";
            return std::nullopt;
        }
        font.tables_.push_back(t);
    }
    // In the order of their tags, the first of any tag given twice.
    std::stable_sort(font.tables_.begin(), font.tables_.end(),
                     [](const Table& a, const Table& b) { return a.tag < b.tag; });
    // The stable sort keeps file order among equal tags, so the erase leaves the first one. The
    // binary search in table relies on this order.
    font.tables_.erase(std::unique(font.tables_.begin(), font.tables_.end(),
                                   [](const Table& a, const Table& b) { return a.tag == b.tag; }),
                       font.tables_.end());
    font.cff_ = font.version_ == tag("OTTO");

    Reader head{font.table(tag("head"))}, hhea{font.table(tag("hhea"))},
        maxp{font.table(tag("maxp"))};
    // The minimum sizes cover the fixed fields read below, such as hhea's at 34 and maxp's at 4.
    // They also let embedded write bytes 50 and 51 of its copy of head directly.
    if (head.bytes.size() < 54 || hhea.bytes.size() < 36 || maxp.bytes.size() < 6 ||
        font.table(tag("hmtx")).empty()) {
        why = "it lacks the tables of its metrics";
        return std::nullopt;
    }
    if (!font.cff_ && (font.table(tag("glyf")).empty() || font.table(tag("loca")).empty())) {
        why = "it has no outlines";
        return std::nullopt;
    }
    if (font.cff_ && font.table(tag("CFF ")).empty()) {
        why = "it has no outlines a PDF can hold (CFF2)";
        return std::nullopt;
    }
    font.units_per_em_ = int(head.u16(18));
    if (font.units_per_em_ == 0) font.units_per_em_ = 1000;
    for (int i = 0; i < 4; ++i)
        font.bbox_[i] = int16_t(head.s16(36 + 2 * size_t(i)));
    font.long_loca_ = head.s16(50) != 0;
    font.ascent_ = hhea.s16(4);
    font.descent_ = hhea.s16(6);
    font.long_metrics_ = int(hhea.u16(34));
    font.glyph_count_ = int(maxp.u16(4));
    Reader os2{font.table(tag("OS/2"))};
    // Some faces leave hhea's heights at zero; the typographic ascender and descender of OS/2 then
    // stand in, if that table reaches byte 72.
    if (font.ascent_ == 0 && font.descent_ == 0 && os2.bytes.size() >= 72) {
        font.ascent_ = os2.s16(68);
        font.descent_ = os2.s16(70);
    }
    // The capital height exists from version 2 of OS/2 on; without it the ascent is used.
    font.cap_height_ = os2.bytes.size() >= 90 && os2.u16(0) >= 2 ? os2.s16(88) : font.ascent_;
    Reader post{font.table(tag("post"))};
    // The angle is signed 16.16 fixed point: 0xFFF40000 is -786432, which divided by 65536 gives
    // -12 degrees.
    if (post.bytes.size() >= 8) font.italic_angle_ = int32_t(post.u32(4)) / 65536.0;

    // The PostScript name: Windows' (UTF-16) or Macintosh's (bytes) record.
    Reader name{font.table(tag("name"))};
    uint32_t records = name.u16(2), strings = name.u16(4);
    for (uint32_t i = 0; i < records && font.postscript_name_.empty(); ++i) {
        size_t at = 6 + 12 * size_t(i);
        uint32_t platform = name.u16(at), id = name.u16(at + 6);
        uint32_t length = name.u16(at + 8), offset = name.u16(at + 10);
        if (id != 6 || (platform != 1 && platform != 3)) continue;
        // Windows strings take two bytes a character, high byte first, so the character is the
        // second of each pair: 00 41 gives "A". A pair with a nonzero high byte is skipped.
        size_t step = platform == 3 ? 2 : 1;
        for (size_t k = 0; k + step <= length; k += step) {
            uint32_t c = name.u8(strings + offset + k + step - 1);
            if (platform == 3 && name.u8(strings + offset + k) != 0) continue;
            if (c > 0x20 && c < 0x7F &&
                std::string_view("[](){}<>/%#").find(char(c)) == std::string_view::npos)
                font.postscript_name_ += char(c);
        }
    }
    if (font.postscript_name_.empty()) font.postscript_name_ = "Face";
    if (!font.read_cmap(why)) return std::nullopt;
    return font;
}

// Gives an empty view for a table the face lacks, which a Reader then reads as zeros. The view
// points into data_ and must not outlive it.
std::string_view FontFile::table(uint32_t name) const {
    auto found = std::lower_bound(tables_.begin(), tables_.end(), name,
                                  [](const Table& t, uint32_t n) { return t.tag < n; });
    if (found == tables_.end() || found->tag != name) return {};
    return std::string_view(data_).substr(found->offset, found->length);
}

bool FontFile::read_cmap(std::string& why) {
    std::string_view cmap = table(tag("cmap"));
    Reader r{cmap};
    // The Unicode subtables: the full repertoire (format 12) first, else the
    // Basic Multilingual Plane's (format 4).
    size_t best = 0;
    // Rank 0 means nothing usable was found. The strict comparison below keeps the first subtable
    // among those of equal rank.
    int best_rank = 0;
    for (uint32_t i = 0, n = r.u16(2); i < n; ++i) {
        size_t at = 4 + 8 * size_t(i);
        uint32_t platform = r.u16(at), encoding = r.u16(at + 2), offset = r.u32(at + 4);
        bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
        if (!unicode || !r.holds(offset, 4)) continue;
        uint32_t format = r.u16(offset);
        int rank = format == 12 ? 2 : format == 4 ? 1 : 0;
        if (rank > best_rank) {
            best_rank = rank;
            best = offset;
        }
    }
    if (best_rank == 0) {
        why = "it has no Unicode character map";
        return false;
    }
    if (best_rank == 2) {
        format12_ = true;
        uint32_t groups = r.u32(best + 12);
        if (!r.holds(best + 16, size_t(groups) * 12)) {
            why = "its character map is cut short";
            return false;
        }
        for (uint32_t g = 0; g < groups; ++g) {
            size_t at = best + 16 + 12 * size_t(g);
            ranges_.push_back({r.u32(at), r.u32(at + 4), r.u32(at + 8), 0, 0});
        }
    } else {
        uint32_t segments = r.u16(best + 6) / 2;
        // The four arrays follow one another, with two unused bytes after the ends. For 3 segments
        // they begin at best + 14, + 22, + 28 and + 34.
        size_t ends = best + 14, starts = ends + 2 * size_t(segments) + 2,
               deltas = starts + 2 * size_t(segments), offsets = deltas + 2 * size_t(segments);
        if (!r.holds(offsets, 2 * size_t(segments))) {
            why = "its character map is cut short";
            return false;
        }
        for (uint32_t s = 0; s < segments; ++s) {
            uint32_t range_offset = r.u16(offsets + 2 * s);
            // A segment's range offset counts from its own word in the table, so that word's
            // position is added here and glyph can index cmap directly.
            ranges_.push_back({r.u16(starts + 2 * s), r.u16(ends + 2 * s), 0, r.s16(deltas + 2 * s),
                               range_offset == 0 ? 0 : uint32_t(offsets + 2 * s + range_offset)});
        }
    }
    // Ordered by last character because glyph searches for the first range that ends at or after
    // its character.
    std::sort(ranges_.begin(), ranges_.end(),
              [](const Range& a, const Range& b) { return a.last < b.last; });
    return true;
}

uint16_t FontFile::glyph(char32_t c) const {
    auto range = std::lower_bound(ranges_.begin(), ranges_.end(), c,
                                  [](const Range& r, char32_t ch) { return r.last < ch; });
    // The range found may begin after c, when c falls in a gap between two ranges.
    if (range == ranges_.end() || c < range->first) return 0;
    uint32_t gid = 0;
    if (format12_) {
        gid = range->start + (c - range->first);
    } else if (range->offset == 0) {
        // The sum is taken modulo 65536, as format 4 defines it: character 0x41 with delta -29
        // gives glyph 36.
        gid = uint32_t(int32_t(c) + range->delta) & 0xFFFF;
    } else {
        gid = Reader{table(tag("cmap"))}.u16(range->offset + 2 * size_t(c - range->first));
        // A 0 in the glyph array means no glyph and must stay 0, so the delta is left off.
        if (gid != 0) gid = uint32_t(int32_t(gid) + range->delta) & 0xFFFF;
    }
    // A map may name glyphs the face does not have; those become glyph 0 too.
    return gid < uint32_t(glyph_count_) ? uint16_t(gid) : 0;
}

int FontFile::advance(uint16_t gid) const {
    if (long_metrics_ == 0) return 0;
    Reader hmtx{table(tag("hmtx"))};
    // Each full entry is an advance and a side bearing, 4 bytes in all. Glyphs past the last full
    // entry share its advance: with long_metrics_ at 1, glyph 50 reads entry 0.
    return int(hmtx.u16(4 * size_t(std::min<int>(gid, long_metrics_ - 1))));
}

std::string FontFile::embedded(const std::vector<bool>& used) const {
    std::vector<std::pair<uint32_t, std::string>> tables;
    if (cff_) {
        // Whole: every table of the face, as a file of its own (out of a
        // collection too).
        for (const Table& t : tables_)
            tables.push_back({t.tag, std::string(table(t.tag))});
        return sfnt(version_, tables);
    }
    Reader loca{table(tag("loca"))};
    std::string_view glyf = table(tag("glyf"));
    auto glyph_bytes = [&](uint32_t gid) -> std::string_view {
        // Short loca entries hold half the byte offset, so a stored 100 means byte 200. The glyph
        // ends where the next entry begins.
        uint32_t from = long_loca_ ? loca.u32(4 * size_t(gid)) : loca.u16(2 * size_t(gid)) * 2;
        uint32_t to =
            long_loca_ ? loca.u32(4 * size_t(gid) + 4) : loca.u16(2 * size_t(gid) + 2) * 2;
        if (to <= from || to > glyf.size()) return {};
        return glyf.substr(from, to - from);
    };
    // The glyphs kept: those used, glyph 0, and every component of a
    // composite kept (which may be composite itself).
    std::vector<bool> keep(size_t(glyph_count_), false);
    std::vector<uint32_t> pending;
    auto add = [&](uint32_t gid) {
        // Marking a glyph as it is queued lets each one in once, so components that refer back to
        // each other cannot loop for ever. Numbers past the glyph count are dropped.
        if (gid < keep.size() && !keep[gid]) {
            keep[gid] = true;
            pending.push_back(gid);
        }
    };
    add(0);
    for (size_t gid = 0; gid < used.size(); ++gid)
        if (used[gid]) add(uint32_t(gid));
    while (!pending.empty()) {
        uint32_t gid = pending.back();
        pending.pop_back();
        Reader g{glyph_bytes(gid)};
        // A negative contour count marks a composite; its component records start after the
        // 10-byte glyph header.
        if (g.bytes.size() < 10 || g.s16(0) >= 0) continue;
        for (size_t at = 10; g.holds(at, 4);) {
            uint32_t flags = g.u16(at);
            add(g.u16(at + 2));
            // The record's length depends on its flags: 0x0021 means word arguments and another
            // component, so 4 + 4 bytes are passed and the next record is at 18.
            at += 4 + (flags & 0x0001 ? 4 : 2); // ARG_1_AND_2_ARE_WORDS
            if (flags & 0x0008)
                at += 2; // WE_HAVE_A_SCALE
            else if (flags & 0x0040)
                at += 4; // WE_HAVE_AN_X_AND_Y_SCALE
            else if (flags & 0x0080)
                at += 8;                  // WE_HAVE_A_TWO_BY_TWO
            if (!(flags & 0x0020)) break; // MORE_COMPONENTS
        }
    }
    std::string new_glyf, new_loca;
    for (uint32_t gid = 0; gid < uint32_t(glyph_count_); ++gid) {
        // An offset is written for dropped glyphs too, which makes them empty while the numbering
        // holds. If glyph 0 has 30 bytes, glyph 1 is dropped and glyph 2 kept, the offsets are 0,
        // 32 and 32.
        put32(new_loca, uint32_t(new_glyf.size()));
        if (!keep[gid]) continue;
        new_glyf += glyph_bytes(gid);
        new_glyf.resize((new_glyf.size() + 3) & ~size_t(3), '\0');
    }
    // One entry beyond the last glyph marks where that glyph ends.
    put32(new_loca, uint32_t(new_glyf.size()));
    std::string head(table(tag("head")));
    // The new loca holds 32-bit offsets even if the source used short ones, so head has to say so.
    head[50] = 0; // indexToLocFormat: long offsets
    head[51] = 1;
    // The zero also enters head's own directory checksum, which sfnt takes before filling the
    // field.
    set32(head, 8, 0); // checkSumAdjustment, set once the file is whole
    // The tables a PDF reader needs of the face, in the order of their tags.
    auto copy = [&](std::string_view name) {
        // The hinting tables are optional, so an absent one is left out rather than written empty.
        if (std::string_view bytes = table(tag(name)); !bytes.empty())
            tables.push_back({tag(name), std::string(bytes)});
    };
    copy("cvt ");
    copy("fpgm");
    tables.push_back({tag("glyf"), std::move(new_glyf)});
    tables.push_back({tag("head"), std::move(head)});
    copy("hhea");
    // The metrics and glyph count can be copied unchanged because no glyph was renumbered.
    copy("hmtx");
    tables.push_back({tag("loca"), std::move(new_loca)});
    copy("maxp");
    copy("prep");
    return sfnt(0x00010000, tables);
}

} // namespace qp
