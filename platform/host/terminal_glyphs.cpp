#include "platform/host/terminal_glyphs.h"

namespace qp {

void append_glyph_utf8(std::string& out, uint8_t code) {
    char32_t c = pc_glyphs[code];
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else { // every glyph lies in the basic multilingual plane
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

int pc_code_of_glyph(char32_t code_point) {
    if (code_point == U' ') return 0x20; // 00h shows as a blank too; the blank is 20h
    for (int code = 0; code < 256; ++code)
        if (pc_glyphs[code] == code_point) return code;
    return -1;
}

} // namespace qp
