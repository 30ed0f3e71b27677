#include "platform/host/cp437.h"

namespace qp {

void append_cp437_utf8(std::string& out, uint8_t code) {
    uint32_t c = cp437_code_point(code);
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else { // every glyph of the code page lies in the basic multilingual plane
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

} // namespace qp
