// Scans over runs of characters sixteen (or eight) bytes at a time, for the
// paths that move whole runs of a line between the record buffers, the line
// buffer and the printer in one step.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qp {

// True when one of the eight bytes of `word` is below 20h (a control
// character). Exact for the word as a whole, not for which byte it is.
constexpr bool has_control_byte(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101;
    return ((word - 0x20 * ones) & ~word & 0x80 * ones) != 0;
}
// The same for the four bytes of `word`.
constexpr bool has_control_byte(uint32_t word) {
    constexpr uint32_t ones = 0x01010101;
    return ((word - 0x20 * ones) & ~word & 0x80 * ones) != 0;
}

// Copies k bytes, k below 16, with a few overlapping moves.
inline void copy_short(uint8_t* out, const uint8_t* p, size_t k) {
    if (k >= 8) {
        uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + k - 8, 8);
        std::memcpy(out, &a, 8);
        std::memcpy(out + k - 8, &b, 8);
    } else if (k >= 4) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + k - 4, 4);
        std::memcpy(out, &a, 4);
        std::memcpy(out + k - 4, &b, 4);
    } else {
        for (size_t i = 0; i < k; ++i)
            out[i] = p[i];
    }
}

#if defined(__SSE2__)
// All ones in each byte of `v` that is below 20h: those that come to zero
// when 1Fh is taken from them, held at zero. `v` is used once, so a block
// looked at as it is loaded need not be loaded again.
inline __m128i control_lanes(__m128i v) {
    return _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1F)), _mm_setzero_si128());
}

// Bit i set when byte i of the sixteen at `p` is below 20h.
inline unsigned control_bytes16(const uint8_t* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return unsigned(_mm_movemask_epi8(control_lanes(v)));
}
#endif

// How many of the `n` bytes at `p` come before the first one for which
// `stops` is true. `stops` must be false for every byte from 20h to FFh: only
// the control characters are looked at one by one. The last block read
// overlaps the one before, so no byte is read past p + n.
template <class Stops>
[[gnu::always_inline]] inline size_t run_before(const uint8_t* p, size_t n, Stops stops) {
#if defined(__SSE2__)
    if (n >= 16) {
        for (size_t i = 0;; i += 16) {
            if (i + 16 > n) i = n - 16;
            for (unsigned mask = control_bytes16(p + i); mask; mask &= mask - 1) {
                size_t k = i + size_t(__builtin_ctz(mask));
                if (stops(p[k])) return k;
            }
            if (i + 16 == n) return n;
        }
    }
#endif
    if (n >= 8) {
        for (size_t i = 0;; i += 8) {
            if (i + 8 > n) i = n - 8;
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (has_control_byte(word))
                for (size_t k = i; k < i + 8; ++k)
                    if (stops(p[k])) return k;
            if (i + 8 == n) return n;
        }
    }
    if (n >= 4) {
        // Four to seven bytes: two words of four that overlap cover them.
        uint32_t first, last;
        std::memcpy(&first, p, 4);
        std::memcpy(&last, p + n - 4, 4);
        if (!has_control_byte(first) && !has_control_byte(last)) return n;
    }
    for (size_t i = 0; i < n; ++i)
        if (stops(p[i])) return i;
    return n;
}

// Copies `n` bytes, in blocks of sixteen where there are as many.
inline void copy_bytes(uint8_t* out, const uint8_t* p, size_t n) {
    if (n < 16) return copy_short(out, p, n);
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        std::memcpy(out + i, p + i, 16);
    if (i < n) std::memcpy(out + n - 16, p + n - 16, 16);
}

// Copies the `n` bytes at `p` (one to two words of them) to `out` as two
// words that overlap, when no byte of them is a control character; answers
// whether it did.
template <class Word> inline bool copy_printing_words(const uint8_t* p, size_t n, uint8_t* out) {
    Word first, last;
    std::memcpy(&first, p, sizeof first);
    std::memcpy(&last, p + n - sizeof last, sizeof last);
    if (has_control_byte(first) || has_control_byte(last)) return false;
    std::memcpy(out, &first, sizeof first);
    std::memcpy(out + n - sizeof last, &last, sizeof last);
    return true;
}

// Copies the bytes at `p` that come before the first one for which `stops`
// is true, at most `n`, to `out`; answers how many. Whole blocks are copied
// as they are looked at, so bytes after the stopping one may be copied too,
// but nothing is written past out + n.
// Inline at every caller: each is a hot path, and each knows its own bounds.
template <class Stops>
[[gnu::always_inline]] inline size_t copy_run_before(const uint8_t* p, size_t n, uint8_t* out,
                                                     Stops stops) {
#if defined(__SSE2__)
    if (n >= 16) {
        for (size_t i = 0;; i += 16) {
            if (i + 16 > n) i = n - 16; // the last sixteen, overlapping
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
            for (unsigned mask = unsigned(_mm_movemask_epi8(control_lanes(v))); mask;
                 mask &= mask - 1) {
                size_t k = i + size_t(__builtin_ctz(mask));
                if (stops(p[k])) return k;
            }
            if (i + 16 == n) return n;
        }
    }
#endif
    // Four to fifteen bytes of printing characters: two words that overlap
    // cover them, looked at and copied at once.
    if (n >= 8 && n < 16) {
        if (copy_printing_words<uint64_t>(p, n, out)) return n;
    } else if (n >= 4 && n < 8) {
        if (copy_printing_words<uint32_t>(p, n, out)) return n;
    }
    size_t length = run_before(p, n, stops);
    copy_bytes(out, p, length);
    return length;
}

// Where the control characters (00h-1Fh) lie in a block of 128 bytes: bit i
// is set when byte i is one.
class ControlMask128 {
public:
    ControlMask128() = default;
    explicit ControlMask128(const uint8_t* p) {
#if defined(__SSE2__)
        uint64_t half[2] = {0, 0};
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i)
            half[i / 4] |= uint64_t(control_bytes16(p + 16 * i)) << (16 * (i % 4));
        bits_ = u128(half[0]) | u128(half[1]) << 64;
#else
        for (int i = 0; i < 128; ++i)
            if (p[i] < 0x20) bits_ |= u128(1) << i;
#endif
    }

    // How many bytes from `from` (at most 128) come before the first control
    // character, or up to the end of the block when none is.
    size_t distance_from(size_t from) const {
        u128 rest = bits_ >> (from & 127); // from 128: any, cut to none below
        uint64_t low = uint64_t(rest), high = uint64_t(rest >> 64);
        size_t k = low ? size_t(std::countr_zero(low)) : 64 + size_t(std::countr_zero(high));
        return std::min(k, 128 - from);
    }

private:
    __extension__ using u128 = unsigned __int128;
    u128 bits_ = 0;
};

// True when the two bytes at `p` are CR and LF, looked at as one word.
inline bool is_cr_lf(const uint8_t* p) {
    uint16_t word;
    std::memcpy(&word, p, 2);
    return word == (std::endian::native == std::endian::little ? 0x0A0D : 0x0D0A);
}

// Copies exactly N bytes, N a multiple of sixteen, in as many fixed moves:
// for a run of at most N whose end is found elsewhere, when both sides have
// room for N.
template <size_t N> [[gnu::always_inline]] inline void copy_block(uint8_t* out, const uint8_t* p) {
    static_assert(N % 16 == 0);
#pragma GCC unroll 16
    for (size_t i = 0; i < N; i += 16)
        std::memcpy(out + i, p + i, 16);
}

// Clears the N bytes at `p` (a multiple of sixteen) with plain stores: the
// compiler's own clearing of a block this small is a string instruction,
// which is slow to start.
template <size_t N> inline void clear_block(uint8_t* p) {
    static_assert(N % 16 == 0);
#if defined(__SSE2__)
#pragma GCC unroll 16
    for (size_t i = 0; i < N; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), _mm_setzero_si128());
#else
    std::memset(p, 0, N);
#endif
}

// The length of the run of printing characters (20h-FFh) at the start of the
// `n` bytes at `p`.
inline size_t printing_run(const uint8_t* p, size_t n) {
    return run_before(p, n, [](uint8_t c) { return c < 0x20; });
}

// Copies exactly N bytes (a multiple of sixteen) from `p` to `out`, as
// copy_block does, and answers whether the first `n` of them (n below N)
// are all printing characters (20h-FFh): one look at all of them, with no
// branch on n, for a run whose source and destination both have room for N.
template <size_t N>
[[gnu::always_inline]] inline bool copy_block_printing(uint8_t* out, const uint8_t* p, size_t n) {
    static_assert(N % 16 == 0 && N <= 128);
#if defined(__SSE2__)
    // Each byte's place against n, sixteen at a time: places and n are
    // below 128, so they compare as signed bytes.
    const __m128i limit = _mm_set1_epi8(char(n));
    __m128i place = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i controls = _mm_setzero_si128();
#pragma GCC unroll 8
    for (size_t i = 0; i < N; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
        controls =
            _mm_or_si128(controls, _mm_and_si128(control_lanes(v), _mm_cmpgt_epi8(limit, place)));
        place = _mm_add_epi8(place, _mm_set1_epi8(16));
    }
    return _mm_movemask_epi8(controls) == 0;
#else
    copy_block<N>(out, p);
    return printing_run(p, n) == n;
#endif
}

} // namespace qp
