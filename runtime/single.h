// Single-precision numbers: four bytes, 24-bit mantissa with the leading 1
// implied, exponent biased by 128, exponent byte 0 meaning zero.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qp {

struct Single {
    // Byte 0: mantissa bits 7-0; byte 1: bits 15-8; byte 2: sign (bit 7) and
    // bits 22-16; byte 3: exponent, biased by 128 (0 means zero).
    std::array<uint8_t, 4> bytes{};

    static constexpr Single from_bytes(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
        return Single{{b0, b1, b2, b3}};
    }
    // A whole number: exact for |n| < 2^24, above that rounded to nearest, ties to even.
    static Single from_int(int32_t n);
    constexpr bool is_zero() const { return bytes[3] == 0; }
    constexpr bool negative() const { return (bytes[2] & 0x80) != 0; }
    friend bool operator==(const Single&, const Single&) = default; // byte identity
};

enum class Order : int8_t { less = -1, equal = 0, greater = 1 };

Single single_add(Single a, Single b); // raises Overflow
Single single_multiply(Single a, Single b);
Single single_divide(Single a, Single b);
Order single_compare(Single a, Single b);

// The printed form: sign position and digits, at most 13 characters.
struct NumberText {
    char text[16];
    uint8_t length;
    std::string_view view() const { return {text, length}; }
};
NumberText number_text(Single v);

// The typed form: reads a number from text at a position. The end of the text
// (or a zero byte) ends the number. Raises Overflow.
struct ParsedNumber {
    Single value;
    size_t position; // the first character not used
};
ParsedNumber parse_number(std::string_view text, size_t position);

} // namespace qp
