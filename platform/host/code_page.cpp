/*
 * Keeps one table from the 256 character codes to Unicode for the whole program and turns codes
 * into UTF-8, or a code point back into a code, through it. A code page is built in a separate
 * copy and installed only once complete, so an error leaves the earlier table in force. Codes 00h
 * to 7Fh come from pc_glyphs under every code page; iconv supplies the upper half alone.
 */
#include "platform/host/code_page.h"

#include <cerrno>
#include <iconv.h>

namespace qp {

namespace {

std::array<char32_t, 256> glyphs = pc_glyphs;

constexpr char32_t replacement = 0xFFFD; // a code the code page leaves undefined

} // namespace

const std::array<char32_t, 256>& display_glyphs() {
    return glyphs;
}

std::string select_code_page(int number) {
    std::array<char32_t, 256> chosen = pc_glyphs;
    if (number == 437) {
        glyphs = chosen;
        return "";
    }
    std::string name = "IBM" + std::to_string(number);
    // The byte order is named so that iconv writes no byte order mark, whose four extra bytes
    // would fail the length test below.
    iconv_t convert = ::iconv_open("UTF-32LE", name.c_str());
    if (convert == iconv_t(-1)) {
        name = "CP" + std::to_string(number);
        convert = ::iconv_open("UTF-32LE", name.c_str());
    }
    if (number <= 0 || convert == iconv_t(-1))
        return "--code-page: there is no code page " + std::to_string(number) +
               " on this system (437, 850, 852, 860, 863, 865 and the like)";
    for (int code = 0x80; code <= 0xFF; ++code) {
        char in = char(code);
        unsigned char out[8] = {};
        char* in_at = &in;
        char* out_at = reinterpret_cast<char*>(out);
        size_t in_left = 1, out_left = sizeof out;
        ::iconv(convert, nullptr, nullptr, nullptr, nullptr); // a fresh shift state
        size_t done = ::iconv(convert, &in_at, &in_left, &out_at, &out_left);
        // EINVAL means an incomplete sequence: the byte is a lead byte that needs more after it.
        if (done == size_t(-1) && errno == EINVAL) {
            ::iconv_close(convert);
            return "--code-page: " + std::to_string(number) +
                   " is not a code page of one byte a character";
        }
        if (done == size_t(-1) || sizeof out - out_left != 4) {
            chosen[code] = replacement;
            continue;
        }
        chosen[code] = char32_t(out[0]) | char32_t(out[1]) << 8 | char32_t(out[2]) << 16 |
                       char32_t(out[3]) << 24;
    }
    ::iconv_close(convert);
    glyphs = chosen;
    return "";
}

void append_glyph_utf8(std::string& out, uint8_t code) {
    append_utf8(out, glyphs[code]);
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// With duplicates the lowest code wins; -1 means no code shows this character.
int pc_code_of_glyph(char32_t code_point) {
    if (code_point == U' ') return 0x20; // 00h shows as a blank too; the blank is 20h
    for (int code = 0; code < 256; ++code)
        if (glyphs[code] == code_point) return code;
    return -1;
}

} // namespace qp
