// The printed and typed forms of numbers: both run for every letter header and
// every typed entry, on fixed buffers.
#include "runtime/single.h"

#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

namespace {

using qp::Single;

// The letter numbers the print run sends, then values that need the exponent form
// and powers of ten far from 1.
void BM_NumberTextLetterNumbers(benchmark::State& state) {
    std::array<Single, 106> values;
    for (int i = 0; i < 106; ++i)
        values[i] = Single::from_int(i + 1);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qp::number_text(values[i]));
        i = i + 1 == values.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_NumberTextLetterNumbers);

void BM_NumberTextAnyValue(benchmark::State& state) {
    const std::array<Single, 6> values = {
        Single::from_bytes(0xCD, 0xCC, 0x4C, 0x7D), // 0.1
        Single::from_bytes(0xFF, 0xFF, 0x7F, 0xFF), // the largest value
        Single::from_bytes(0x00, 0x00, 0x00, 0x01), // the smallest value
        Single::from_bytes(0xAB, 0xAA, 0x2A, 0x7F), // 1/3
        Single::from_bytes(0x79, 0xE9, 0x76, 0x87), // 123.456
        Single::from_int(12345678),
    };
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qp::number_text(values[i]));
        i = i + 1 == values.size() ? 0 : i + 1;
    }
}
BENCHMARK(BM_NumberTextAnyValue);

void parse_all(benchmark::State& state, std::string_view const* texts, size_t count) {
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(qp::parse_number(texts[i], 0));
        i = i + 1 == count ? 0 : i + 1;
    }
}

// What the operator types: a start number.
void BM_ParseNumberStartNumber(benchmark::State& state) {
    static constexpr std::string_view texts[] = {"1", "5", "42", " 106 ", "17"};
    parse_all(state, texts, std::size(texts));
}
BENCHMARK(BM_ParseNumberStartNumber);

// Fractions and exponents (the Single path) and long digit strings (the wide path).
void BM_ParseNumberAnyText(benchmark::State& state) {
    static constexpr std::string_view texts[] = {
        "-3.5",
        "1.5E2",
        "250e-2",
        "0.001E41",
        "5E-39",
        "&HFFFF",
        "12345678901234567890",
        "3.14159265358979323846",
        "1.7E38",
    };
    parse_all(state, texts, std::size(texts));
}
BENCHMARK(BM_ParseNumberAnyText);

} // namespace
