/*
 * Text from outside is made printable in one pass from left to right, then written to standard
 * error as one line. Usage and setup errors go through tell, so their messages are escaped too,
 * and they return the exit status for main to pass on. No state is kept between calls.
 */
#include "app/operator_line.h"

#include <cstdint>
#include <cstdio>

namespace qp {

namespace {

// Writes three digits even for small values, so a digit that follows in the text cannot be read as
// part of the escape: ESC, 0x1B, gives 033.
void octal(std::string& out, uint8_t byte) {
    out += '\\';
    out += char('0' + (byte >> 6));
    out += char('0' + ((byte >> 3) & 7));
    out += char('0' + (byte & 7));
}

// The length of the well-formed UTF-8 character at the start of `text`, or 0.
size_t utf8_length(std::string_view text) {
    auto byte = [&](size_t i) { return uint8_t(text[i]); };
    auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    // The first byte is read without a length check, so `text` must not be empty.
    uint8_t lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (!continuation(1) || !continuation(2)) return 0;
        uint8_t second = byte(1);
        if (lead == 0xE0 && second < 0xA0) return 0; // overlong
        if (lead == 0xED && second > 0x9F) return 0; // a surrogate
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
        uint8_t second = byte(1);
        if (lead == 0xF0 && second < 0x90) return 0; // overlong
        if (lead == 0xF4 && second > 0x8F) return 0; // beyond U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

std::string escaped_for_terminal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint8_t c = uint8_t(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += char(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default: octal(out, c); break; // ESC, DEL and the rest
            }
            ++i;
            continue;
        }
        size_t length = utf8_length(text.substr(i));
        // U+0080 to U+009F are well-formed as C2 80 to C2 9F, yet are controls, so both bytes are
        // escaped.
        bool c1_control = length == 2 && c == 0xC2 && uint8_t(text[i + 1]) <= 0x9F;
        if (length == 0 || c1_control) {
            // A malformed sequence gives up one byte only, so a good character after it survives:
            // C3 41 becomes \303A.
            size_t bytes = length == 0 ? 1 : length;
            for (size_t k = 0; k < bytes; ++k)
                octal(out, uint8_t(text[i + k]));
            i += bytes;
            continue;
        }
        out.append(text.substr(i, length));
        i += length;
    }
    return out;
}

void tell_operator(std::string_view text) {
    // The line end is added after the escaping, or it would itself be shown as \n.
    std::string line = "quillprint: " + escaped_for_terminal(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

int usage_error(const std::string& message) {
    tell(message);
    std::fputs("Try 'quillprint --help' for more information.\n", stderr);
    std::fflush(stderr);
    return 2;
}

int setup_error(const std::string& message) {
    tell(message);
    return 2;
}

} // namespace qp
