// Scans over runs of characters eight bytes at a time, for the paths that
// move whole runs of a line between the record buffers, the line buffer and
// the printer in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qp {

// True when one of the eight bytes of `word` is below 20h (a control
// character). Exact for the word as a whole, not for which byte it is.
constexpr bool has_control_byte(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101;
    return ((word - 0x20 * ones) & ~word & 0x80 * ones) != 0;
}

// How many of the `n` bytes at `p` come before the first one for which
// `stops` is true; `stops` must be false for every byte from 20h to FFh.
template <class Stops> size_t run_before(const uint8_t* p, size_t n, Stops stops) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (!has_control_byte(word)) continue;
        for (size_t k = 0; k < 8; ++k)
            if (stops(p[i + k])) return i + k;
    }
    for (; i < n; ++i)
        if (stops(p[i])) return i;
    return n;
}

// Copies the bytes at `p` that come before the first one for which `stops`
// is true, at most `n`, to `out`; answers how many. Nothing is written past
// out + n.
template <class Stops>
size_t copy_run_before(const uint8_t* p, size_t n, uint8_t* out, Stops stops) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (has_control_byte(word))
            for (size_t k = 0; k < 8; ++k)
                if (stops(p[i + k])) {
                    std::memcpy(out + i, p + i, k);
                    return i + k;
                }
        std::memcpy(out + i, &word, 8);
    }
    for (; i < n; ++i) {
        if (stops(p[i])) return i;
        out[i] = p[i];
    }
    return n;
}

// The length of the run of printing characters (20h-FFh) at the start of the
// `n` bytes at `p`.
inline size_t printing_run(const uint8_t* p, size_t n) {
    return run_before(p, n, [](uint8_t c) { return c < 0x20; });
}

} // namespace qp
