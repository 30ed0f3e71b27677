// Single numbers: the byte layout, the printed form, the typed form and the
// behaviours the print run relies on, each row an input and its exact result.
#include "runtime/error.h"
#include "runtime/single.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qp {
namespace {

using Bytes = std::array<uint8_t, 4>;

Single of(Bytes b) {
    return Single{b};
}
Single of_int(int32_t n) {
    return Single::from_int(n);
}
Single quotient(int32_t a, int32_t b) {
    return single_divide(of_int(a), of_int(b));
}

std::string hex(Single v) {
    char text[16];
    snprintf(text, sizeof text, "%02X %02X %02X %02X", v.bytes[0], v.bytes[1], v.bytes[2],
             v.bytes[3]);
    return text;
}

std::string text_of(Single v) {
    return std::string(number_text(v).view());
}

// Parses the whole of a text from its start.
Single parsed(std::string_view text) {
    return parse_number(text, 0).value;
}

bool overflows(auto&& step) {
    try {
        step();
    } catch (const RunTimeError& e) {
        return e.number() == err_overflow;
    }
    return false;
}

TEST(SingleLayoutTest, ValuesHaveTheirFourBytes) {
    struct Row {
        const char* what;
        Single value;
        const char* bytes;
    } rows[] = {
        {"1", of_int(1), "00 00 00 81"},
        {"4", of_int(4), "00 00 00 83"},
        {"55", of_int(55), "00 00 5C 86"},
        {"106", of_int(106), "00 00 54 87"},
        {"-2.5", quotient(-5, 2), "00 00 A0 82"},
        {"nearest to 0.1", quotient(1, 10), "CD CC 4C 7D"},
        {"0", of_int(0), "00 00 00 00"},
        {"1/3", quotient(1, 3), "AB AA 2A 7F"},
        {"2/3", quotient(2, 3), "AB AA 2A 80"},
        {"2^24 - 1", of_int(0xFFFFFF), "FF FF 7F 98"},
        {"-2^23", of_int(-0x800000), "00 00 80 98"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(hex(row.value), row.bytes) << row.what;
}

TEST(SingleTextTest, PrintedFormsOfTheExamples) {
    struct Row {
        const char* what;
        Single value;
        const char* text;
    } rows[] = {
        {"0", of_int(0), " 0"},
        {"1", of_int(1), " 1"},
        {"7", of_int(7), " 7"},
        {"106", of_int(106), " 106"},
        {"-2.5", quotient(-5, 2), "-2.5"},
        {"0.5", quotient(1, 2), " .5"},
        {"0.05", quotient(5, 100), " .05"},
        {"123.456", quotient(123456, 1000), " 123.456"},
        {"9999999", of_int(9999999), " 9999999"},
        {"10000000", of_int(10000000), " 1E+07"},
        {"12345678", of_int(12345678), " 1.234568E+07"},
        {"1234567.5", quotient(2469135, 2), " 1234568"},
        {"1/3", quotient(1, 3), " .3333333"},
        {"2/3", quotient(2, 3), " .6666667"},
        {"10^-7", of(Bytes{0x95, 0xBF, 0x56, 0x69}), " .0000001"},
        {"1.5 x 10^-7", of(Bytes{0xB0, 0x0F, 0x21, 0x6A}), " 1.5E-07"},
        {"10^-8", of(Bytes{0x77, 0xCC, 0x2B, 0x66}), " 1E-08"},
        {"61956.89453125", quotient(15860965, 256), " 61956.9"},
        {"the largest value", of(Bytes{0xFF, 0xFF, 0x7F, 0xFF}), " 1.701412E+38"},
        {"the smallest value", of(Bytes{0x00, 0x00, 0x00, 0x01}), " 2.938736E-39"},
        {"-the largest value", of(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), "-1.701412E+38"},
        {"exponent byte 0, other bytes set", of(Bytes{0x12, 0x34, 0xD6, 0x00}), " 0"},
        {"-1234567 x 10^-44, thirteen characters", of(Bytes{0xB4, 0x6E, 0x86, 0x03}),
         "-1.234567E-38"},
        {"1/8: point then digits", quotient(1, 8), " .125"},
        {"-1000000", of_int(-1000000), "-1000000"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(text_of(row.value), row.text) << row.what;
}

TEST(SingleParseTest, TypedTextsGiveTheirValueAndStopWhereTheNumberEnds) {
    struct Row {
        const char* text;
        const char* bytes; // nullptr: "Overflow"
        size_t position;
    } rows[] = {
        {"12", "00 00 40 84", 2},
        {"  -3.5  ", "00 00 E0 82", 8}, // the trailing blanks are fetched too
        {"1.5E2", "00 00 16 88", 5},
        {"1.5d+2", "00 00 16 88", 6},
        {"250E-2", "00 00 20 82", 6},
        {"7%", "00 00 60 83", 2},
        {"7#,8", "00 00 60 83", 2},
        {"&H10", "00 00 00 85", 4},
        {"&HFFFF", "00 00 80 81", 6},
        {"&hff", "00 00 7F 88", 4},
        {"&17", "00 00 70 84", 3},
        {"&O17!", "00 00 70 84", 5},
        {"1.2.3", "9A 99 19 81", 3}, // the second point and the 3 are left
        {"0E39", nullptr, 0},
        {"1E-56", "00 00 00 00", 5},
        // edge cases
        {"0E-45", "00 00 00 00", 5},
        {".0D-50", "00 00 00 00", 6},
        {"0.001E41", "99 76 16 FF", 8}, // 10^38
        {"1E38", "99 76 16 FF", 4},
        {"5E-39", "DD C7 59 01", 5},
        {"1E-39", "00 00 00 00", 5},
        {"2E38", nullptr, 0},
        {"1.7E38", "9E C9 7F FF", 6},
        {"12345678901234567890", "AA 54 2B C0", 20},
        {"&H", "00 00 00 00", 2},
        {"&9", "00 00 00 00", 1}, // the 9 is left for the caller
        {"&O177777", "00 00 80 81", 8},
        {"&H10000", nullptr, 0},
        {"&O200000", nullptr, 0},
        {"&H0000FFFF", "00 00 80 81", 10},
        {"&H1E2", "00 00 71 89", 5}, // E is a hexadecimal digit here
        {"&17E2", "00 00 70 84", 5}, // an exponent part is read but leaves the value
        {"&H1F!", "00 00 78 85", 5},
        {"&-5", "00 00 00 00", 1}, // no sign in this form
        {"1E99999", nullptr, 0},
        {"1E-99999", "00 00 00 00", 8},
        // blanks between any two characters, lower case as upper case
        {"1 000", "00 00 7A 8A", 5},
        {"- 5", "00 00 A0 83", 3},
        {"2 e 3", "00 00 7A 8B", 5},
        {"\t+\n4", "00 00 00 83", 4},
        // no digits at all
        {"", "00 00 00 00", 0},
        {"+", "00 00 00 00", 1},
        {"-", "00 00 00 00", 1},
        {".", "00 00 00 00", 1},
        {"E", "00 00 00 00", 1},
        {"X", "00 00 00 00", 0},
        {"12X", "00 00 40 84", 2},
        {"12E+X", "00 00 40 84", 4},
        {"1E2.5", "00 00 48 87", 3}, // the point ends the exponent part
        {"9!E2", "00 00 10 84", 2},  // no exponent part after a type character
        // the Single path: an exact accumulator scaled by one rounded power
        {".1", "CD CC 4C 7D", 2},
        {"16777215", "FF FF 7F 98", 8},
        {"123.456", "79 E9 76 87", 7},
        {"1234567E-44", "B4 6E 06 03", 11},
        // the wide path: 2^24 and above, rounded to 56 bits first
        {"16777217", "00 00 00 99", 8}, // a tie, to even
        {"16777219", "02 00 00 99", 8},
        {"1.6777217E7", "00 00 00 99", 11},
        {"170141173319264429905852091742258462720", "FF FF 7F FF", 39}, // the largest
        {"170141178389866830818769697729071284224", nullptr, 0},        // half a unit above
    };
    for (const Row& row : rows) {
        if (row.bytes == nullptr) {
            EXPECT_TRUE(overflows([&] { parse_number(row.text, 0); })) << row.text;
            continue;
        }
        try {
            const ParsedNumber r = parse_number(row.text, 0);
            EXPECT_EQ(hex(r.value), row.bytes) << row.text;
            EXPECT_EQ(r.position, row.position) << row.text;
        } catch (const RunTimeError& e) {
            ADD_FAILURE() << row.text << " raised " << int(e.number());
        }
    }
}

TEST(SingleParseTest, ReadsFromTheGivenPositionAndStopsAtAZeroByte) {
    const std::string line("7,-12\0"
                           "99",
                           8);
    const ParsedNumber first = parse_number(line, 0);
    EXPECT_EQ(first.value, of_int(7));
    EXPECT_EQ(first.position, 1u);
    const ParsedNumber second = parse_number(line, 2);
    EXPECT_EQ(second.value, of_int(-12));
    EXPECT_EQ(second.position, 5u); // the zero byte is never taken
    EXPECT_EQ(parse_number(line, 40).position, line.size());
}

TEST(SingleParseTest, TheExponentPartStopsGrowingAt32767) {
    // A mantissa of many fraction digits pulls the decimal exponent back, but never
    // far enough to bring a capped exponent part into range.
    std::string small(200, '0');
    small.insert(0, 1, '.');
    small.append("1E99999999999");
    EXPECT_TRUE(overflows([&] { parsed(small); }));
    std::string large(200, '0');
    large.insert(0, 1, '1');
    large.append("E-99999999");
    EXPECT_EQ(parsed(large), Single{});
}

TEST(SingleParseTest, DigitsBeyondTheWideAccumulatorStillCount) {
    // 1.2345678901234567890123... x 10^29: the digits that no longer fit raise the
    // decimal exponent (before the point) or are dropped (after it).
    EXPECT_EQ(text_of(parsed("123456789012345678901234567890")), " 1.234568E+29");
    EXPECT_EQ(text_of(parsed("1234567890123456789.0123456789")), " 1.234568E+18");
    // 2^24 + 1, written with 25 zeros behind it: the zeros leave no sticky bit, so
    // the tie of the wide accumulator still goes to even, as if typed as the number.
    EXPECT_EQ(parsed("16777217.0000000000000000000000000"), of_int(16777216));
}

TEST(SingleArithmeticTest, WhatThePrintRunReliesOn) {
    EXPECT_EQ(single_add(of_int(4), of_int(1)), of_int(5));
    EXPECT_EQ(single_add(of_int(106), of_int(1)), of_int(107));
    EXPECT_EQ(single_compare(of_int(5), of_int(4)), Order::greater); // 5 <= 4 is false
    EXPECT_EQ(single_compare(of_int(4), of_int(4)), Order::equal);
    EXPECT_EQ(single_compare(of_int(55), of_int(106)), Order::less);
    for (int32_t n = 1; n <= 106; ++n)
        EXPECT_EQ(single_add(of_int(n), of_int(1)), of_int(n + 1));
}

TEST(SingleArithmeticTest, AValueAndItsNegativeAddToZero) {
    for (const Single v : {of_int(1), quotient(1, 3), of(Bytes{0xFF, 0xFF, 0x7F, 0xFF})}) {
        Single minus = v;
        minus.bytes[2] ^= 0x80;
        const Single sum = single_add(v, minus);
        EXPECT_EQ(hex(sum), "00 00 00 00") << hex(v);
        EXPECT_EQ(single_compare(sum, of_int(0)), Order::equal);
    }
}

TEST(SingleArithmeticTest, AddRoundsAtTheTwentyFourthBit) {
    const Single two_24 = of(Bytes{0, 0, 0, 0x99});
    EXPECT_EQ(single_add(two_24, of_int(1)), two_24); // a tie: stays even
    const Single two_24_and_2 = of(Bytes{1, 0, 0, 0x99});
    EXPECT_EQ(hex(single_add(two_24_and_2, of_int(1))), "02 00 00 99"); // 2^24 + 4
    // Far below the last bit: the larger operand comes back unchanged.
    EXPECT_EQ(single_add(of_int(1), of(Bytes{0xFF, 0xFF, 0x7F, 0x68})), of_int(1));
    // A carry out of the rounding raises the exponent: (2^24 - 1) + 0.5 is a tie
    // at an odd mantissa and rounds up to 2^24.
    EXPECT_EQ(single_add(of_int(0xFFFFFF), quotient(1, 2)), two_24);
}

TEST(SingleArithmeticTest, ACarriedSumDropsTheBitItShiftsOut) {
    // The carry out of an equal-signs sum shifts it right by one bit and drops
    // that bit, so a sum just above a tie becomes the tie and rounds to even.
    // Only the smaller operand's own shift keeps a sticky bit.
    struct Case {
        Bytes a, b;
        const char* sum;
    } cases[] = {
        // 0xFF8001 + 0x800001 x 2^-8: 0x800000.80 after the carry (a 1 dropped).
        {{0x01, 0x80, 0x7F, 0x98}, {0x01, 0x00, 0x00, 0x90}, "00 00 00 99"},
        // Exponents C8h and C0h: the carried sum's guard byte is 80h and its
        // mantissa even, with a 1 dropped below it.
        {{0x44, 0xB8, 0x7F, 0xC8}, {0x01, 0xC1, 0x3B, 0xC0}, "02 3A 00 C9"},
        // A tie at an odd mantissa rounds up: 0xFF8000 + 0x800301 x 2^-8.
        {{0x00, 0x80, 0x7F, 0x98}, {0x01, 0x03, 0x00, 0x90}, "02 00 00 99"},
        // Above the tie by more than the dropped bit: up.
        {{0x44, 0xB8, 0x7F, 0xC8}, {0x03, 0xC1, 0x3B, 0xC0}, "03 3A 00 C9"},
        // The sticky bit of the smaller operand's shift is the bit the carry
        // drops: 0xFFFF81 + 0x800001 x 2^-16 is cut to a tie at an even mantissa.
        {{0x81, 0xFF, 0x7F, 0x98}, {0x01, 0x00, 0x00, 0x88}, "00 00 00 99"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(single_add(of(c.a), of(c.b))), c.sum)
            << hex(of(c.a)) << " + " << hex(of(c.b));
        EXPECT_EQ(hex(single_add(of(c.b), of(c.a))), c.sum) << "in either order";
    }
}

TEST(SingleArithmeticTest, ResultsBeyondTheRangeOverflowAndBelowItAreZero) {
    const Single largest = of(Bytes{0xFF, 0xFF, 0x7F, 0xFF});
    const Single smallest = of(Bytes{0x00, 0x00, 0x00, 0x01});
    EXPECT_TRUE(overflows([&] { single_add(largest, largest); }));
    // Half a unit of the last place rounds the largest value up out of range.
    EXPECT_TRUE(overflows([&] { single_add(largest, of(Bytes{0, 0, 0, 0xE7})); }));
    EXPECT_TRUE(overflows([&] { single_multiply(largest, of_int(2)); }));
    EXPECT_TRUE(overflows([&] { single_divide(largest, quotient(1, 2)); }));
    EXPECT_EQ(single_multiply(smallest, quotient(1, 2)), Single{});
    EXPECT_EQ(single_divide(smallest, of_int(3)), Single{});
    // The difference of the two smallest values falls below the range.
    EXPECT_EQ(single_add(of(Bytes{1, 0, 0, 1}), of(Bytes{0, 0, 0x80, 1})), Single{});
    EXPECT_EQ(single_multiply(of_int(0), largest), Single{});
}

TEST(SingleCompareTest, OrdersBySignThenExponentThenMantissa) {
    const Single junk_zero = of(Bytes{0x12, 0x34, 0xD6, 0x00});
    struct Row {
        Single a, b;
        Order expected;
    } rows[] = {
        {of_int(0), junk_zero, Order::equal},
        {junk_zero, of_int(-1), Order::greater},
        {junk_zero, of_int(1), Order::less},
        {of_int(-1), of_int(0), Order::less},
        {of_int(-1), of_int(1), Order::less},
        {of_int(-2), of_int(-1), Order::less},
        {of_int(-3), of_int(-2), Order::less},
        {of_int(3), of_int(2), Order::greater},
        {of(Bytes{0xFF, 0xFF, 0x7F, 0x81}), of_int(1), Order::greater},
        {of(Bytes{0x01, 0x00, 0x80, 0x81}), of_int(-1), Order::less},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(single_compare(row.a, row.b), row.expected) << hex(row.a) << " vs " << hex(row.b);
        EXPECT_EQ(single_compare(row.b, row.a), Order(-int(row.expected)));
    }
    EXPECT_EQ(single_add(junk_zero, of_int(3)), of_int(3));
    EXPECT_EQ(single_add(of_int(3), junk_zero), of_int(3));
}

} // namespace
} // namespace qp
