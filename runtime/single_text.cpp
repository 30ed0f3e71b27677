// The printed form of a Single (number_text) and the typed form (parse_number).
// Both work in integers on fixed buffers: no heap, no host floating point.
#include "runtime/error.h"
#include "runtime/single.h"
#include "runtime/single_parts.h"

namespace qp {

namespace {

constexpr uint32_t pow10_u32[] = {1,      10,      100,      1000,      10000,
                                  100000, 1000000, 10000000, 100000000, 1000000000};

int decimal_length(uint32_t n) {
    int length = 1;
    while (length < 10 && n >= pow10_u32[length])
        ++length;
    return length;
}

constexpr int floor_div(int a, int b) {
    return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0);
}

// The power of ten k that brings a value with exponent byte e to 8 or 9 digits:
// k = floor(8.222 - 0.30103 x (e - 129)), in millionths to stay exact.
constexpr int scale_for_exponent(int e) {
    return floor_div(8222000 - 301030 * (e - 129), 1000000);
}

static_assert(scale_for_exponent(129) == 8 && scale_for_exponent(127) == 8);
static_assert(scale_for_exponent(134) == 6 && scale_for_exponent(136) == 6);
static_assert(scale_for_exponent(255) == lowest_power && scale_for_exponent(1) == 46);

} // namespace

NumberText number_text(Single v) {
    NumberText t{};
    char* out = t.text;
    if (v.is_zero()) {
        *out++ = ' ';
        *out++ = '0';
        t.length = static_cast<uint8_t>(out - t.text);
        return t;
    }
    *out++ = v.negative() ? '-' : ' ';

    // N = |v| x 10^k rounded to an integer, ties to even. The product of the
    // 24-bit mantissa and the 56-bit power is exact; it is a fixed-point number
    // whose binary point lies `shift` bits up (about 50 bits for every exponent).
    const int k = scale_for_exponent(v.bytes[3]);
    const SingleParts p = unpack(v);
    const PowerOfTen& power = power_of_ten(k);
    const uint128 product = uint128{p.mantissa} * power.mantissa;
    const int shift = -(p.exponent + power.exponent);
    const uint128 rest = product & ((uint128{1} << shift) - 1);
    const uint128 half = uint128{1} << (shift - 1);
    uint32_t n = static_cast<uint32_t>(product >> shift);
    if (rest > half || (rest == half && (n & 1u) != 0)) ++n;

    // D x 10^x with at most seven digits, rounding half up on the first one dropped.
    int x = -k;
    uint32_t d = n;
    const int length = decimal_length(n);
    if (length > 7) {
        const int dropped = length - 7;
        d = n / pow10_u32[dropped];
        const uint32_t first_dropped = (n / pow10_u32[dropped - 1]) % 10;
        x += dropped;
        if (first_dropped >= 5) ++d; // 9999999 becomes 10000000: its zeros go below
    }
    while (d % 10 == 0) {
        d /= 10;
        ++x;
    }
    char digits[10]; // at most seven are ever used
    const int count = decimal_length(d);
    for (int i = count - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + d % 10);
        d /= 10;
    }
    const int before_point = x + count;

    if (x >= -7 && before_point <= 7) {
        if (before_point <= 0) {
            *out++ = '.';
            for (int i = 0; i < -before_point; ++i)
                *out++ = '0';
            for (int i = 0; i < count; ++i)
                *out++ = digits[i];
        } else if (before_point < count) {
            for (int i = 0; i < count; ++i) {
                if (i == before_point) *out++ = '.';
                *out++ = digits[i];
            }
        } else {
            for (int i = 0; i < count; ++i)
                *out++ = digits[i];
            for (int i = 0; i < x; ++i)
                *out++ = '0';
        }
    } else {
        *out++ = digits[0];
        if (count > 1) {
            *out++ = '.';
            for (int i = 1; i < count; ++i)
                *out++ = digits[i];
        }
        const int power10 = before_point - 1;
        const int magnitude = power10 < 0 ? -power10 : power10;
        *out++ = 'E';
        *out++ = power10 < 0 ? '-' : '+';
        *out++ = static_cast<char>('0' + magnitude / 10);
        *out++ = static_cast<char>('0' + magnitude % 10);
    }
    t.length = static_cast<uint8_t>(out - t.text);
    return t;
}

namespace {

// Hands out the characters of a typed text one at a time: blanks (space, TAB,
// LF) are skipped and lower-case letters come out in upper case. The end of the
// text or a zero byte reads as 0 and is never taken.
class Fetcher {
public:
    Fetcher(std::string_view text, size_t position)
        : text_(text), position_(position < text.size() ? position : text.size()),
          last_(position_) {}

    char fetch() {
        while (position_ < text_.size() &&
               (text_[position_] == ' ' || text_[position_] == '\t' || text_[position_] == '\n'))
            ++position_;
        last_ = position_;
        if (position_ == text_.size() || text_[position_] == '\0') return '\0';
        char c = text_[position_++];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        return c;
    }
    // The next fetch, or the caller, sees the last character again.
    void put_back() { position_ = last_; }
    // An optional "+" or "-": true for a minus sign.
    bool take_sign() {
        const char c = fetch();
        if (c != '-' && c != '+') put_back();
        return c == '-';
    }
    size_t position() const { return position_; }

private:
    std::string_view text_;
    size_t position_;
    size_t last_;
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A type character ends the number; an exponent part ("E" or "D", a sign, digits)
// is returned, stopping at 32767 however many digits follow.
int read_ending(Fetcher& in) {
    const char c = in.fetch();
    if (c == '%' || c == '#' || c == '!') return 0;
    if (c != 'E' && c != 'D') {
        in.put_back();
        return 0;
    }
    const bool negative = in.take_sign();
    int value = 0;
    for (;;) {
        const char digit = in.fetch();
        if (!is_digit(digit)) {
            in.put_back();
            break;
        }
        value = value * 10 + (digit - '0');
        if (value > 32767) value = 32767;
    }
    return negative ? -value : value;
}

// "&H" hexadecimal, "&O" or "&" octal: at most 16 bits, read as a signed number.
Single read_radix(Fetcher& in) {
    unsigned base = 8;
    const char c = in.fetch();
    if (c == 'H')
        base = 16;
    else if (c != 'O')
        in.put_back(); // the first octal digit, or not a digit at all (value 0)
    uint32_t value = 0;
    for (;;) {
        const char ch = in.fetch();
        unsigned digit;
        if (is_digit(ch))
            digit = static_cast<unsigned>(ch - '0');
        else if (ch >= 'A' && ch <= 'F')
            digit = static_cast<unsigned>(ch - 'A' + 10);
        else
            digit = base; // no digit of any base
        if (digit >= base) {
            in.put_back();
            break;
        }
        value = value * base + digit;
        if (value > 0xFFFFu) raise_error(err_overflow);
    }
    // 8000h to FFFFh are -32768 to -1.
    return Single::from_int(value >= 0x8000u ? static_cast<int32_t>(value) - 0x10000
                                             : static_cast<int32_t>(value));
}

// The accumulator is held exactly below 2^24; from there on it grows to 64 bits
// (the wide path) while it is below 1999h x 2^48, so that one more digit still fits.
constexpr uint64_t single_path_limit = uint64_t{1} << single_bits;
constexpr uint64_t accumulator_limit = uint64_t{0x1999} << 48;

// Decimal exponents beyond these give "Overflow" or zero whatever the mantissa.
constexpr int highest_decimal_exponent = 38;
constexpr int lowest_decimal_exponent = -55;

Single scale_single(uint64_t accumulator, int n) {
    const Single exact = Single::from_int(static_cast<int32_t>(accumulator));
    if (n == 0) return exact;
    const SingleParts m = unpack(exact);
    const SingleParts& power = single_powers_of_ten[n > 0 ? n : -n];
    return pack_single(n > 0 ? multiply_parts(m, power, single_bits)
                             : divide_parts(m, power, single_bits));
}

Single scale_wide(uint64_t accumulator, bool sticky, int n) {
    WideSingle w = pack_wide(round_to_width(false, accumulator, 0, sticky, wide_bits));
    if (n != 0) {
        const SingleParts m = unpack_wide(w);
        const SingleParts power = wide_power_parts(n > 0 ? n : -n);
        w = pack_wide(n > 0 ? multiply_parts(m, power, wide_bits)
                            : divide_parts(m, power, wide_bits));
    }
    return single_from_wide(w);
}

Single negated(Single v) {
    if (!v.is_zero()) v.bytes[2] ^= 0x80u;
    return v;
}

} // namespace

ParsedNumber parse_number(std::string_view text, size_t position) {
    Fetcher in(text, position);
    if (in.fetch() == '&') {
        const Single value = read_radix(in);
        read_ending(in); // a type character or an exponent part may follow
        return {value, in.position()};
    }
    in.put_back();

    const bool negative = in.take_sign();

    uint64_t accumulator = 0;
    bool sticky = false; // a non-zero digit that did not fit
    bool in_fraction = false;
    int n = 0; // the decimal exponent
    for (;;) {
        const char c = in.fetch();
        if (is_digit(c)) {
            const unsigned digit = static_cast<unsigned>(c - '0');
            if (accumulator < accumulator_limit) {
                accumulator = accumulator * 10 + digit;
                if (in_fraction) --n;
            } else {
                if (!in_fraction) ++n;
                if (digit != 0) sticky = true;
            }
        } else if (c == '.' && !in_fraction) {
            in_fraction = true;
        } else {
            in.put_back();
            break;
        }
    }
    n += read_ending(in);

    if (n > highest_decimal_exponent) raise_error(err_overflow);
    Single value;
    if (n >= lowest_decimal_exponent && accumulator != 0)
        value = accumulator < single_path_limit ? scale_single(accumulator, n)
                                                : scale_wide(accumulator, sticky, n);
    return {negative ? negated(value) : value, in.position()};
}

} // namespace qp
