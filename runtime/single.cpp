// Single arithmetic: add, compare, multiply and divide, done in integers so that
// every result is the same bit for bit on every host.
#include "runtime/single.h"

#include "runtime/error.h"
#include "runtime/single_parts.h"

#include <utility>

namespace qp {

namespace {

Single pack(bool negative, uint32_t mantissa, int exponent_byte) {
    // The top mantissa bit is implied; bit 7 of byte 2 carries the sign instead.
    return Single::from_bytes(
        static_cast<uint8_t>(mantissa), static_cast<uint8_t>(mantissa >> 8),
        static_cast<uint8_t>(((mantissa >> 16) & 0x7Fu) | (negative ? 0x80u : 0u)),
        static_cast<uint8_t>(exponent_byte));
}

} // namespace

Single pack_single(const Rounded& r) {
    const int exponent_byte = r.parts.exponent + single_exponent_bias;
    if (exponent_byte - (r.carried ? 1 : 0) < 1) return Single{}; // below 2^-128: zero
    if (exponent_byte > 255) raise_error(err_overflow);
    return pack(r.parts.negative, static_cast<uint32_t>(r.parts.mantissa), exponent_byte);
}

Single Single::from_int(int32_t n) {
    const bool negative = n < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(int64_t{n}) : n;
    return round_to_single(negative, magnitude, 0, false);
}

Single single_add(Single a, Single b) {
    if (a.is_zero()) return b;
    if (b.is_zero()) return a;
    if (b.bytes[3] > a.bytes[3]) std::swap(a, b); // a: the larger exponent
    const int d = a.bytes[3] - b.bytes[3];
    if (d > 24) return a; // b lies wholly below a's rounding bits

    // 24-bit mantissas with 8 guard bits below.
    const SingleParts pa = unpack(a);
    const SingleParts pb = unpack(b);
    const uint32_t ma = static_cast<uint32_t>(pa.mantissa) << 8;
    const uint32_t mb_full = static_cast<uint32_t>(pb.mantissa) << 8;
    uint32_t mb = mb_full >> d;
    if ((mb << d) != mb_full) mb |= 1; // a 1 shifted out stays as a sticky guard bit
    int exponent = a.bytes[3];
    bool negative = pa.negative;
    uint32_t sum;
    if (pa.negative == pb.negative) {
        const uint64_t wide_sum = uint64_t{ma} + mb;
        if (wide_sum >> 32) {
            // Carry out: one bit right, and the bit that falls off is dropped.
            // Only the shift of the smaller operand keeps a sticky bit, so a
            // carried sum just above a tie rounds as the tie it is cut to.
            sum = static_cast<uint32_t>(wide_sum >> 1);
            if (++exponent > 255) raise_error(err_overflow);
        } else {
            sum = static_cast<uint32_t>(wide_sum);
        }
    } else {
        if (ma >= mb) {
            sum = ma - mb;
        } else {
            sum = mb - ma; // borrowed: the result takes b's sign
            negative = pb.negative;
        }
        if (sum == 0) return Single{};
        while ((sum & 0x80000000u) == 0) {
            sum <<= 1;
            if (--exponent == 0) return Single{};
        }
    }

    // Round by the guard byte: above 80h up, below down, exactly 80h to even.
    uint32_t mantissa = sum >> 8;
    const uint32_t guard = sum & 0xFFu;
    if (guard > 0x80u || (guard == 0x80u && (mantissa & 1u) != 0)) {
        if (++mantissa == 0x1000000u) {
            mantissa = 0x800000u;
            if (++exponent > 255) raise_error(err_overflow);
        }
    }
    return pack(negative, mantissa, exponent);
}

Single single_multiply(Single a, Single b) {
    if (a.is_zero() || b.is_zero()) return Single{};
    return pack_single(multiply_parts(unpack(a), unpack(b), single_bits));
}

Single single_divide(Single a, Single b) {
    // A zero divisor never reaches here: the only divisors are powers of ten.
    if (a.is_zero() || b.is_zero()) return Single{};
    return pack_single(divide_parts(unpack(a), unpack(b), single_bits));
}

Order single_compare(Single a, Single b) {
    if (a.is_zero() && b.is_zero()) return Order::equal;
    if (a.is_zero()) return b.negative() ? Order::greater : Order::less;
    if (b.is_zero()) return a.negative() ? Order::less : Order::greater;
    if (a.negative() != b.negative()) return a.negative() ? Order::less : Order::greater;
    // Same sign: exponent byte, then the stored mantissa bits from the top.
    const auto magnitude = [](Single v) {
        return (uint32_t{v.bytes[3]} << 23) | (uint32_t{v.bytes[2] & 0x7Fu} << 16) |
               (uint32_t{v.bytes[1]} << 8) | v.bytes[0];
    };
    const uint32_t ma = magnitude(a);
    const uint32_t mb = magnitude(b);
    if (ma == mb) return Order::equal;
    const bool a_larger = ma > mb;
    return a_larger != a.negative() ? Order::greater : Order::less;
}

// ---------------------------------------------------------------------------
// The wide form

SingleParts unpack_wide(const WideSingle& w) {
    SingleParts p;
    if (w.is_zero()) return p;
    p.negative = (w.bytes[6] & 0x80u) != 0;
    uint64_t m = w.bytes[6] & 0x7Fu;
    for (int i = 5; i >= 0; --i)
        m = (m << 8) | w.bytes[i];
    p.mantissa = m | (uint64_t{1} << (wide_bits - 1));
    p.exponent = int32_t{w.bytes[7]} - wide_exponent_bias;
    return p;
}

WideSingle pack_wide(const Rounded& r) {
    WideSingle w;
    const int exponent_byte = r.parts.exponent + wide_exponent_bias;
    if (exponent_byte - (r.carried ? 1 : 0) < 1) return w;
    if (exponent_byte > 255) raise_error(err_overflow);
    const uint64_t m = r.parts.mantissa;
    for (int i = 0; i < 6; ++i)
        w.bytes[i] = static_cast<uint8_t>(m >> (8 * i));
    w.bytes[6] = static_cast<uint8_t>(((m >> 48) & 0x7Fu) | (r.parts.negative ? 0x80u : 0u));
    w.bytes[7] = static_cast<uint8_t>(exponent_byte);
    return w;
}

Single single_from_wide(const WideSingle& w) {
    if (w.is_zero()) return Single{};
    const SingleParts p = unpack_wide(w);
    return round_to_single(p.negative, p.mantissa, p.exponent, false);
}

} // namespace qp
