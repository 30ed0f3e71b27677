// Single arithmetic against exact rational arithmetic on many random operands,
// the printed form of every whole number up to 2^24, and the powers of ten
// checked against exact big-integer arithmetic.
#include "runtime/error.h"
#include "runtime/single.h"
#include "runtime/single_parts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qp {
namespace {

// ---------------------------------------------------------------------------
// The exact reference: num / den x 2^exponent, rounded once to 24 bits.

struct Expected {
    bool overflow = false;
    Single value;
    bool tie = false; // the exact value lay half-way between two Singles
};

int length_of(uint128 x) {
    int n = 0;
    for (; x != 0; x >>= 1)
        ++n;
    return n;
}

Expected round_exact(bool negative, uint128 num, uint128 den, int exponent) {
    Expected out;
    if (num == 0) return out;
    // Find t with 2^23 <= num / (den x 2^t) < 2^24.
    int t = length_of(num) - length_of(den) - 24;
    uint128 n, d, q;
    for (;;) {
        n = t >= 0 ? num : num << -t;
        d = t >= 0 ? den << t : den;
        q = n / d;
        if (q >= (uint128{1} << 24))
            ++t;
        else if (q < (uint128{1} << 23))
            --t;
        else
            break;
    }
    const uint128 r = n - q * d;
    int e = t + exponent + 152; // value = q x 2^(e - 152)
    if (e < 1) return out;      // below the range before any rounding: zero
    out.tie = 2 * r == d;
    if (2 * r > d || (out.tie && (q & 1) != 0)) ++q;
    if (q == (uint128{1} << 24)) {
        q >>= 1;
        ++e;
    }
    if (e > 255) {
        out.overflow = true;
        return out;
    }
    const uint32_t m = static_cast<uint32_t>(q);
    out.value = Single::from_bytes(m & 0xFF, (m >> 8) & 0xFF,
                                   ((m >> 16) & 0x7F) | (negative ? 0x80 : 0), e);
    return out;
}

struct Operand {
    bool negative;
    int e;      // exponent byte
    uint32_t m; // mantissa with its top bit
    Single v;
};

Operand operand_of(Single v) {
    return {v.negative(), v.bytes[3],
            0x800000u | (uint32_t{v.bytes[2] & 0x7Fu} << 16) | (uint32_t{v.bytes[1]} << 8) |
                v.bytes[0],
            v};
}

Expected expected_add(Single a, Single b) {
    Operand x = operand_of(a), y = operand_of(b);
    if (y.e > x.e) std::swap(x, y);
    Expected out;
    if (x.e - y.e > 24) { // the smaller one lies wholly below the rounding bits
        out.value = x.v;
        return out;
    }
    // Exactly: (+-x.m x 2^d +- y.m) x 2^(y.e - 152).
    const int d = x.e - y.e;
    const int64_t big = int64_t{x.m} << d;
    const int64_t sum = (x.negative ? -big : big) + (y.negative ? -int64_t{y.m} : int64_t{y.m});
    uint64_t magnitude = static_cast<uint64_t>(sum < 0 ? -sum : sum);
    // A sum of equal signs that carries out of 24 bits keeps only 8 bits below
    // its new last place before it is rounded: the bits below are cut, not
    // rounded (in units of y's last place, those below 2^(d - 7)).
    if (x.negative == y.negative && magnitude >> (24 + d) != 0 && d >= 8)
        magnitude &= ~((uint64_t{1} << (d - 7)) - 1);
    return round_exact(sum < 0, magnitude, 1, y.e - 152);
}

Expected expected_multiply(Single a, Single b) {
    const Operand x = operand_of(a), y = operand_of(b);
    return round_exact(x.negative != y.negative, uint128{x.m} * y.m, 1, x.e + y.e - 304);
}

Expected expected_divide(Single a, Single b) {
    const Operand x = operand_of(a), y = operand_of(b);
    return round_exact(x.negative != y.negative, x.m, y.m, x.e - y.e);
}

// ---------------------------------------------------------------------------
// Operands: uniform ones, mantissas near the ends of a binade or with many trailing
// zeros (which make exact ties), and exponents near the ends of the range.

class Operands {
public:
    explicit Operands(uint32_t seed) : random_(seed) {}

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(random_() % n); }

    uint32_t mantissa() {
        switch (below(4)) {
        case 0: return 0x800000u | below(0x800000u);
        case 1: { // a random odd number of few bits, shifted up: trailing zeros
            const int bits = 1 + static_cast<int>(below(23));
            const uint32_t odd = (1u << (bits - 1)) | below(1u << (bits - 1)) | 1u;
            return odd << (24 - bits);
        }
        case 2: return 0xFFFFFFu - below(4);  // just below a power of two
        default: return 0x800000u + below(4); // just above one
        }
    }
    int exponent() {
        switch (below(4)) {
        case 0: return 1 + static_cast<int>(below(8));
        case 1: return 248 + static_cast<int>(below(8));
        default: return 1 + static_cast<int>(below(255));
        }
    }
    Single make(bool negative, int e, uint32_t m) {
        return Single::from_bytes(m & 0xFF, (m >> 8) & 0xFF,
                                  ((m >> 16) & 0x7F) | (negative ? 0x80 : 0), e);
    }
    Single any() { return make(below(2) != 0, exponent(), mantissa()); }
    // An exponent byte near `e` (between 1 and 255).
    int near(int e, int spread) {
        const int r = e - spread + static_cast<int>(below(2 * spread + 1));
        return r < 1 ? 1 : r > 255 ? 255 : r;
    }

private:
    std::mt19937 random_;
};

struct Tally {
    int ties = 0, overflows = 0, zeros = 0;
};

// Runs `op` on many pairs (a random, b with its exponent byte chosen by `aim`) and
// compares each result with the exact reference.
template <typename Op, typename Reference, typename Aim>
Tally check_against_reference(uint32_t seed, Op op, Reference reference, Aim aim) {
    constexpr int rounds = 300000;
    const auto bytes = [](Single v) {
        return ::testing::PrintToString(std::vector<int>(v.bytes.begin(), v.bytes.end()));
    };
    Operands gen(seed);
    Tally tally;
    for (int i = 0; i < rounds; ++i) {
        const Single a = gen.any();
        const Single b = gen.make(gen.below(2) != 0, aim(gen, a.bytes[3]), gen.mantissa());
        const Expected expected = reference(a, b);
        bool overflowed = false;
        Single got;
        try {
            got = op(a, b);
        } catch (const RunTimeError& e) {
            EXPECT_EQ(e.number(), err_overflow);
            overflowed = true;
        }
        EXPECT_EQ(overflowed, expected.overflow) << bytes(a) << " " << bytes(b);
        if (!overflowed && !expected.overflow) {
            EXPECT_EQ(got, expected.value) << bytes(a) << " " << bytes(b) << " gave " << bytes(got)
                                           << " not " << bytes(expected.value);
        }
        tally.ties += expected.tie;
        tally.overflows += expected.overflow;
        tally.zeros += !expected.overflow && expected.value.is_zero();
    }
    return tally;
}

// The exponent byte of b: one third at random, and one third each near the two
// values that put the result at the ends of the range.
int aim_at_the_ends(Operands& gen, int low_end, int high_end) {
    switch (gen.below(3)) {
    case 0: return gen.near(low_end, 2);
    case 1: return gen.near(high_end, 2);
    default: return gen.exponent();
    }
}

TEST(SinglePropertyTest, AddIsTheSumRoundedOnceAfterACarryCutsItsLowBits) {
    // Mostly overlapping operands, so that guard and sticky bits matter.
    const Tally tally =
        check_against_reference(1, single_add, expected_add, [](Operands& gen, int e) {
            return gen.below(8) == 0 ? gen.exponent() : gen.near(e, 26);
        });
    // The operands reach the cases that matter.
    EXPECT_GT(tally.ties, 1000);
    EXPECT_GT(tally.overflows, 1000);
    EXPECT_GT(tally.zeros, 100);
}

TEST(SinglePropertyTest, MultiplyIsTheExactProductRoundedOnce) {
    // The product's exponent byte is about e(a) + e(b) - 128.
    const Tally tally =
        check_against_reference(2, single_multiply, expected_multiply, [](Operands& gen, int e) {
            return aim_at_the_ends(gen, 128 + 1 - e, 128 + 255 - e);
        });
    EXPECT_GT(tally.ties, 1000);
    EXPECT_GT(tally.overflows, 1000);
    EXPECT_GT(tally.zeros, 1000);
}

TEST(SinglePropertyTest, DivideIsTheExactQuotientRoundedOnce) {
    // The quotient's exponent byte is about e(a) - e(b) + 128 (a quotient is never a tie).
    const Tally tally =
        check_against_reference(3, single_divide, expected_divide, [](Operands& gen, int e) {
            return aim_at_the_ends(gen, e + 128 - 255, e + 128 - 1);
        });
    EXPECT_GT(tally.overflows, 1000);
    EXPECT_GT(tally.zeros, 1000);
}

// ---------------------------------------------------------------------------

// Writes n's decimal digits; returns the number written.
int write_digits(char* out, uint32_t n) {
    char reversed[10];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    for (int i = 0; i < count; ++i)
        out[i] = reversed[count - 1 - i];
    return count;
}

TEST(SingleTextTest, EveryWholeNumberUpTo2To24) {
    // Below 10^7 the digits themselves; from 10^7 (eight digits) on, seven
    // significant digits rounded half up, in the exponent form.
    char expected[16];
    for (uint32_t n = 0; n <= (1u << 24); ++n) {
        expected[0] = ' ';
        int length = 1;
        if (n < 10000000) {
            length += write_digits(expected + 1, n);
        } else {
            uint32_t d = n / 10 + (n % 10 >= 5 ? 1 : 0);
            while (d % 10 == 0)
                d /= 10;
            char digits[10];
            const int count = write_digits(digits, d);
            expected[length++] = digits[0];
            if (count > 1) {
                expected[length++] = '.';
                for (int i = 1; i < count; ++i)
                    expected[length++] = digits[i];
            }
            for (const char c : {'E', '+', '0', '7'})
                expected[length++] = c;
        }
        const NumberText got = number_text(Single::from_int(static_cast<int32_t>(n)));
        if (got.view() != std::string_view(expected, length)) {
            ADD_FAILURE() << n << " printed as '" << got.view() << "'";
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// A small unsigned big integer for checking the power table.

struct Big {
    std::vector<uint32_t> limbs{0};

    static Big of(uint64_t v) {
        Big b;
        b.limbs = {static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32)};
        return b;
    }
    Big& times(uint32_t f) {
        uint64_t carry = 0;
        for (uint32_t& l : limbs) {
            const uint64_t t = uint64_t{l} * f + carry;
            l = static_cast<uint32_t>(t);
            carry = t >> 32;
        }
        if (carry) limbs.push_back(static_cast<uint32_t>(carry));
        return *this;
    }
    Big& times_pow(uint32_t f, int n) {
        for (int i = 0; i < n; ++i)
            times(f);
        return *this;
    }
    size_t size() const {
        size_t n = limbs.size();
        while (n > 0 && limbs[n - 1] == 0)
            --n;
        return n;
    }
    uint32_t limb(size_t i) const { return i < limbs.size() ? limbs[i] : 0; }
    friend int compare(const Big& a, const Big& b) {
        for (size_t i = std::max(a.size(), b.size()); i-- > 0;)
            if (a.limb(i) != b.limb(i)) return a.limb(i) < b.limb(i) ? -1 : 1;
        return 0;
    }
    friend Big difference(const Big& a, const Big& b) { // a >= b
        Big d;
        d.limbs.assign(a.size(), 0);
        int64_t borrow = 0;
        for (size_t i = 0; i < a.size(); ++i) {
            int64_t t = int64_t{a.limb(i)} - b.limb(i) - borrow;
            borrow = t < 0;
            d.limbs[i] = static_cast<uint32_t>(t + (borrow << 32));
        }
        return d;
    }
};

// The exact decimal digits of a Single: m x 2^j is m x 2^j (j >= 0) or
// m x 5^-j x 10^j (j < 0). Returns the digits; `*scale` gets their power of ten.
std::string exact_decimal(Single v, int* scale) {
    const uint32_t m =
        0x800000u | (uint32_t{v.bytes[2] & 0x7Fu} << 16) | (uint32_t{v.bytes[1]} << 8) | v.bytes[0];
    const int j = v.bytes[3] - 152;
    Big x = Big::of(m);
    if (j >= 0) {
        x.times_pow(2, j);
        *scale = 0;
    } else {
        x.times_pow(5, -j);
        *scale = j;
    }
    std::string digits;
    while (x.size() != 0) {
        uint64_t rest = 0;
        for (size_t i = x.limbs.size(); i-- > 0;) {
            const uint64_t t = (rest << 32) | x.limbs[i];
            x.limbs[i] = static_cast<uint32_t>(t / 10);
            rest = t % 10;
        }
        digits.insert(digits.begin(), static_cast<char>('0' + rest));
    }
    return digits;
}

// What a printed text says: its significant digits (no trailing zeros) and the
// power of ten of the first one, read back without regard to the form used.
struct Reading {
    std::string digits;
    int first_power;
    bool exponent_form;
};

Reading read_back(std::string_view text) {
    Reading r{"", 0, false};
    const size_t e = text.find('E');
    r.exponent_form = e != std::string_view::npos;
    const std::string_view mantissa = text.substr(1, r.exponent_form ? e - 1 : text.npos);
    const size_t point = mantissa.find('.');
    int before_point = 0;
    for (size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.') continue;
        if (point == std::string_view::npos || i < point) ++before_point;
        if (r.digits.empty() && mantissa[i] == '0') {
            if (point != std::string_view::npos && i > point) --before_point;
            if (point == std::string_view::npos || i < point) --before_point;
            continue;
        }
        r.digits += mantissa[i];
    }
    while (!r.digits.empty() && r.digits.back() == '0')
        r.digits.pop_back();
    r.first_power = before_point - 1;
    if (r.exponent_form) r.first_power = std::stoi(std::string(text.substr(e + 1)));
    return r;
}

TEST(SingleTextTest, AnyValuePrintsItsSevenDigitsRoundedFromTheExactValue) {
    std::mt19937 random(4);
    int checked = 0;
    for (int round = 0; round < 20000; ++round) {
        const uint32_t bits = static_cast<uint32_t>(random());
        const uint8_t e = static_cast<uint8_t>(1 + random() % 255);
        const Single v =
            Single::from_bytes(bits & 0xFF, (bits >> 8) & 0xFF, (bits >> 16) & 0xFF, e);
        int scale;
        const std::string exact = exact_decimal(v, &scale);
        // N: the exact value to the 8 or 9 digits that the printed form starts from
        // (with k chosen from e, the digits of N number 8 or 9: find them from the
        // length of the exact digits), rounded to nearest, ties to even.
        const int first_power = static_cast<int>(exact.size()) - 1 + scale;
        const int k = [&] {
            const int scaled = 8222000 - 301030 * (e - 129);
            return scaled >= 0 ? scaled / 1000000 : -((-scaled + 999999) / 1000000);
        }();
        const int n_length = first_power + k + 1;
        ASSERT_TRUE(n_length == 8 || n_length == 9) << n_length;
        std::string n = exact.substr(0, n_length);
        n.resize(n_length, '0');
        const std::string rest = exact.size() > size_t(n_length) ? exact.substr(n_length) : "";
        const std::string fraction = rest.substr(0, rest.find_last_not_of('0') + 1);
        // Within a small fraction of a tie the last unit is free for k outside 0 to 10.
        if ((k < 0 || k > 10) && fraction.size() >= 6 &&
            (fraction.compare(0, 6, "499999") == 0 || fraction.compare(0, 6, "500000") == 0))
            continue;
        const bool tie = fraction == "5";
        const bool up = !fraction.empty() && (fraction[0] > '5' || (fraction[0] == '5' && !tie) ||
                                              (tie && (n.back() - '0') % 2 == 1));
        const std::string rounded = std::to_string(std::stoull(n) + (up ? 1 : 0));
        // Seven digits, one up when the eighth is 5 or more; no trailing zeros.
        std::string digits =
            std::to_string(std::stoull(rounded.substr(0, 7)) + (rounded[7] >= '5' ? 1 : 0));
        int last_power = first_power - n_length + 1 + static_cast<int>(rounded.size()) - 7;
        while (digits.back() == '0') {
            digits.pop_back();
            ++last_power;
        }
        const int expected_first = last_power + static_cast<int>(digits.size()) - 1;
        const bool fixed_form = last_power >= -7 && expected_first + 1 <= 7;

        const NumberText text = number_text(v);
        const Reading got = read_back(text.view());
        EXPECT_EQ(text.text[0], v.negative() ? '-' : ' ');
        EXPECT_LE(text.length, 13);
        EXPECT_EQ(got.digits, digits) << text.view() << " exact " << exact << "e" << scale;
        EXPECT_EQ(got.first_power, expected_first) << text.view();
        EXPECT_EQ(got.exponent_form, !fixed_form) << text.view();
        ++checked;
    }
    EXPECT_GT(checked, 19000);
}

TEST(SinglePowersTest, EachPowerOfTenIsTheNearest56BitValue) {
    for (int k = lowest_power; k <= highest_power; ++k) {
        const PowerOfTen& p = power_of_ten(k);
        ASSERT_EQ(p.mantissa >> 55, 1u) << k;
        // |m x 2^e - 10^k| < 2^(e-1), everything scaled to whole numbers by
        // 2^(1 - min(e, 0)) x 10^max(-k, 0).
        const int e = p.exponent;
        const int two_up = e < 0 ? -e : 0;
        const int ten_up = k < 0 ? -k : 0;
        Big table = Big::of(p.mantissa).times_pow(2, e + 1 + two_up).times_pow(10, ten_up);
        Big exact = Big::of(1).times_pow(10, k + ten_up).times_pow(2, 1 + two_up);
        Big bound = Big::of(1).times_pow(2, e + two_up).times_pow(10, ten_up);
        const Big error =
            compare(table, exact) >= 0 ? difference(table, exact) : difference(exact, table);
        EXPECT_LT(compare(error, bound), 0) << "10^" << k;
    }
    // Two of them written out: 10^-1 and 10^38.
    EXPECT_EQ(power_of_ten(-1).mantissa, 0xCCCCCCCCCCCCCDu);
    EXPECT_EQ(power_of_ten(-1).exponent, -59);
    EXPECT_EQ(power_of_ten(38).mantissa, 0x96769950B50D89u);
    EXPECT_EQ(power_of_ten(38).exponent, 71);
}

TEST(SinglePowersTest, TheWideFormHoldsItsBytesInOrder) {
    const WideSingle tenth = pack_wide({{true, power_of_ten(-1).exponent, 0xCCCCCCCCCCCCCDu}});
    const WideSingle expected{{0xCD, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0x7D}};
    EXPECT_EQ(tenth, expected); // sign in bit 7 of byte 6, exponent 125 in byte 7
    EXPECT_EQ(unpack_wide(tenth).mantissa, 0xCCCCCCCCCCCCCDu);
    EXPECT_EQ(single_from_wide(tenth), Single::from_bytes(0xCD, 0xCC, 0xCC, 0x7D)); // -0.1
}

} // namespace
} // namespace qp
