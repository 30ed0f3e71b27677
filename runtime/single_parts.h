// The pieces shared by the Single operations and the text conversions: a number
// taken apart into sign, mantissa and unbounded binary exponent, the rounding to a
// given number of significant bits, the eight-byte wide form, and the powers of
// ten to 56 significant bits.
#pragma once

#include "runtime/single.h"

#include <array>
#include <cstdint>

namespace qp {

using uint128 = unsigned __int128;

// value = (-1)^negative x mantissa x 2^exponent. The exponent is not bounded by
// the exponent byte, so powers of ten beyond the range can still act as divisors.
// A mantissa of 0 means zero.
struct SingleParts {
    bool negative = false;
    int32_t exponent = 0;
    uint64_t mantissa = 0;
};

// Mantissa widths: a Single keeps 24 bits, the wide form 56 (top bit implied in both).
inline constexpr int single_bits = 24;
inline constexpr int wide_bits = 56;
// value = m x 2^(e - bias) for an exponent byte e and a mantissa m of the given width:
// the byte is biased by 128 for the binary fraction 0.1fff... .
inline constexpr int single_exponent_bias = 128 + single_bits; // 152
inline constexpr int wide_exponent_bias = 128 + wide_bits;     // 184

constexpr int bit_length(uint128 x) {
    int n = 0;
    while (x != 0) {
        x >>= 1;
        ++n;
    }
    return n;
}

// The outcome of rounding: the mantissa with its top bit at width - 1, and whether
// the rounding carried out (which raised the exponent by one).
struct Rounded {
    SingleParts parts;
    bool carried = false;
};

// Rounds x x 2^exponent (x not zero) to `width` significant bits, to nearest with
// ties to even. `sticky` stands for a non-zero remainder below the last bit of x.
constexpr Rounded round_to_width(bool negative, uint128 x, int32_t exponent, bool sticky,
                                 int width) {
    Rounded r;
    r.parts.negative = negative;
    const int length = bit_length(x);
    if (length <= width) {
        // Exact: a sticky remainder never comes with so short a value.
        r.parts.mantissa = static_cast<uint64_t>(x << (width - length));
        r.parts.exponent = exponent - (width - length);
        return r;
    }
    const int shift = length - width;
    const uint128 half = uint128{1} << (shift - 1);
    const uint128 rest = x & ((uint128{1} << shift) - 1);
    uint64_t m = static_cast<uint64_t>(x >> shift);
    exponent += shift;
    const bool up = rest > half || (rest == half && (sticky || (m & 1) != 0));
    if (up && ++m == (uint64_t{1} << width)) {
        m >>= 1;
        ++exponent;
        r.carried = true;
    }
    r.parts.mantissa = m;
    r.parts.exponent = exponent;
    return r;
}

constexpr SingleParts unpack(Single v) {
    SingleParts p;
    if (v.is_zero()) return p;
    p.negative = v.negative();
    // The implied top bit (bit 23) comes back in front of the 23 stored bits.
    p.mantissa =
        0x800000u | (uint32_t{v.bytes[2] & 0x7Fu} << 16) | (uint32_t{v.bytes[1]} << 8) | v.bytes[0];
    p.exponent = int32_t{v.bytes[3]} - single_exponent_bias;
    return p;
}

// Packs a rounded 24-bit result. The exponent before the rounding decides an
// underflow (zero); the exponent after it an overflow ("Overflow").
Single pack_single(const Rounded& r);

// Rounds any exact value (x, with a sticky remainder) to a Single.
inline Single round_to_single(bool negative, uint128 x, int32_t exponent, bool sticky) {
    if (x == 0) return Single{};
    return pack_single(round_to_width(negative, x, exponent, sticky, single_bits));
}

// Exact product and quotient of two parts, rounded to `width` bits (neither is zero).
constexpr Rounded multiply_parts(const SingleParts& a, const SingleParts& b, int width) {
    return round_to_width(a.negative != b.negative, uint128{a.mantissa} * b.mantissa,
                          a.exponent + b.exponent, false, width);
}
constexpr Rounded divide_parts(const SingleParts& a, const SingleParts& b, int width) {
    // 64 quotient bits beyond the dividend leave well over width + 2 bits for both
    // widths; the remainder becomes the sticky bit.
    const uint128 dividend = uint128{a.mantissa} << 64;
    return round_to_width(a.negative != b.negative, dividend / b.mantissa,
                          a.exponent - b.exponent - 64, dividend % b.mantissa != 0, width);
}

// The wide form: bytes 0-5 mantissa bits 0-47, byte 6 the sign (bit 7) and bits
// 54-48, byte 7 the exponent biased by 128; 56 mantissa bits, the top one implied.
struct WideSingle {
    std::array<uint8_t, 8> bytes{};
    bool is_zero() const { return bytes[7] == 0; }
    friend bool operator==(const WideSingle&, const WideSingle&) = default;
};

SingleParts unpack_wide(const WideSingle& w);
// Packs a rounded 56-bit result with the same range rules as pack_single.
WideSingle pack_wide(const Rounded& r);
// The wide value rounded to a Single, its lower 32 bits acting as the sticky part.
Single single_from_wide(const WideSingle& w);

// ---------------------------------------------------------------------------
// Powers of ten to 56 significant bits, rounded to nearest, derived at compile
// time with exact integer arithmetic.

// 10^k = mantissa x 2^exponent, mantissa with its top bit at bit 55.
struct PowerOfTen {
    uint64_t mantissa;
    int32_t exponent;
};

inline constexpr int lowest_power = -30; // the printed form reaches down to 10^-30
inline constexpr int highest_power = 55; // typed texts reach up to 10^55

namespace power_table_detail {

// An unsigned integer of 320 bits, enough for 10^55 (183 bits) and for the
// dividend 2^(56 + 4 x 30) used for the negative powers.
struct BigInt {
    static constexpr int limbs = 10;
    std::array<uint32_t, limbs> limb{};

    constexpr void multiply_small(uint32_t factor) {
        uint64_t carry = 0;
        for (uint32_t& l : limb) {
            const uint64_t t = uint64_t{l} * factor + carry;
            l = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
    }
    // Returns the remainder.
    constexpr uint32_t divide_small(uint32_t divisor) {
        uint64_t rest = 0;
        for (int i = limbs - 1; i >= 0; --i) {
            const uint64_t t = (rest << 32) | limb[i];
            limb[i] = static_cast<uint32_t>(t / divisor);
            rest = t % divisor;
        }
        return static_cast<uint32_t>(rest);
    }
    constexpr bool bit(int n) const { return ((limb[n / 32] >> (n % 32)) & 1u) != 0; }
    constexpr int length() const {
        for (int n = limbs * 32 - 1; n >= 0; --n)
            if (bit(n)) return n + 1;
        return 0;
    }
    constexpr bool any_below(int n) const {
        for (int i = 0; i < n; ++i)
            if (bit(i)) return true;
        return false;
    }
};

// Rounds x x 2^exponent (with a sticky remainder) to 56 bits, ties to even.
constexpr PowerOfTen round_big(const BigInt& x, int32_t exponent, bool sticky) {
    const int length = x.length();
    uint64_t m = 0;
    if (length <= wide_bits) {
        for (int n = length - 1; n >= 0; --n)
            m = (m << 1) | (x.bit(n) ? 1u : 0u);
        return {m << (wide_bits - length), exponent - (wide_bits - length)};
    }
    const int shift = length - wide_bits;
    for (int n = length - 1; n >= shift; --n)
        m = (m << 1) | (x.bit(n) ? 1u : 0u);
    exponent += shift;
    const bool half = x.bit(shift - 1);
    const bool rest = sticky || x.any_below(shift - 1);
    if (half && (rest || (m & 1) != 0) && ++m == (uint64_t{1} << wide_bits)) {
        m >>= 1;
        ++exponent;
    }
    return {m, exponent};
}

constexpr PowerOfTen power_of_ten_56(int k) {
    BigInt x;
    if (k >= 0) {
        x.limb[0] = 1;
        for (int i = 0; i < k; ++i)
            x.multiply_small(10);
        return round_big(x, 0, false);
    }
    // 10^k = 2^-s x (2^s / 10^-k). Since 10 < 2^4, s = 56 + 4|k| leaves at least
    // 56 bits in the quotient; a floor divided by 10 again is still the floor of
    // the whole quotient, and any remainder on the way is the sticky part.
    const int s = wide_bits + 4 * -k;
    x.limb[s / 32] = 1u << (s % 32);
    bool sticky = false;
    for (int i = 0; i < -k; ++i)
        sticky |= x.divide_small(10) != 0;
    return round_big(x, -s, sticky);
}

consteval std::array<PowerOfTen, highest_power - lowest_power + 1> make_powers_of_ten() {
    std::array<PowerOfTen, highest_power - lowest_power + 1> table{};
    for (int k = lowest_power; k <= highest_power; ++k)
        table[k - lowest_power] = power_of_ten_56(k);
    return table;
}

consteval std::array<SingleParts, highest_power + 1> make_single_powers_of_ten() {
    std::array<SingleParts, highest_power + 1> table{};
    for (int k = 0; k <= highest_power; ++k) {
        const PowerOfTen p = power_of_ten_56(k);
        table[k] = round_to_width(false, p.mantissa, p.exponent, false, single_bits).parts;
    }
    return table;
}

} // namespace power_table_detail

inline constexpr auto powers_of_ten = power_table_detail::make_powers_of_ten();
// The Single nearest to each table value 10^0 to 10^55 (the exponent may lie beyond
// the range: such powers only ever divide).
inline constexpr auto single_powers_of_ten = power_table_detail::make_single_powers_of_ten();

constexpr const PowerOfTen& power_of_ten(int k) {
    return powers_of_ten[k - lowest_power];
}
constexpr SingleParts wide_power_parts(int k) {
    const PowerOfTen& p = power_of_ten(k);
    return {false, p.exponent, p.mantissa};
}

} // namespace qp
