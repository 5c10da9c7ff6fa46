/*
 * Encodes 12 data bits into a 24-bit word and corrects damaged words by lookup. The code is
 * linear, so a word's syndrome depends only on which bits are wrong; GolayDecode finds the pattern
 * for that syndrome, flips those bits and returns the data half.
 */
#include "coding/golay24.h"

#include <array>
#include <bit>
#include <cstddef>

namespace coding {

namespace {

// Remainder of the 23-bit polynomial a modulo the generator.
constexpr uint32_t Mod(uint32_t a) {
    // Clears bits 22 down to 11 by subtracting shifted generators, which leaves an 11-bit
    // remainder.
    for (int bit = 22; bit >= 11; --bit)
        if (a & (1u << bit)) a ^= kGolayGenerator << (bit - 11);
    return a;
}

constexpr uint32_t Check(uint32_t data) {
    data &= 0xfffu;
    const uint32_t c11 = Mod(data << 11);
    const uint32_t parity = static_cast<uint32_t>(std::popcount(data) + std::popcount(c11)) & 1u;
    return (c11 << 1) | parity;
}

// The check bits of any data are the XOR of the rows of its set bits, which is how Syndrome
// recomputes them.
constexpr std::array<uint32_t, 12> kRows = [] {
    std::array<uint32_t, 12> r{};
    for (int j = 0; j < 12; ++j) r[static_cast<size_t>(j)] = Check(1u << j);
    return r;
}();

constexpr uint32_t Syndrome(uint32_t word) {
    uint32_t s = word & 0xfffu;
    const uint32_t data = (word >> 12) & 0xfffu;
    for (int j = 0; j < 12; ++j)
        if (data & (1u << j)) s ^= kRows[static_cast<size_t>(j)];
    return s;
}

// Error pattern of each syndrome, for every pattern of up to three bits (distinct,
// since the distance is 8); 0xffffffff where four or more bits are wrong.
struct Patterns {
    std::array<uint32_t, 4096> error;
    std::array<uint8_t, 4096> weight;
};

constexpr Patterns MakePatterns() {
    Patterns p{};
    // Only 1 + 24 + 276 + 2024 = 2325 of the 4096 syndromes get a pattern; the others keep this
    // mark.
    for (auto &e : p.error) e = 0xffffffffu;
    p.error[0] = 0;
    p.weight[0] = 0;
    for (int a = 0; a < 24; ++a) {
        for (int b = a; b < 24; ++b) {
            for (int c = b; c < 24; ++c) {
                uint32_t e = (1u << a) | (1u << b) | (1u << c);
                if (b == a && c != b) continue;  // each pattern once: a<b<c, a=b=c, a<b=c
                const uint32_t s = Syndrome(e);
                p.error[s] = e;
                p.weight[s] = static_cast<uint8_t>(std::popcount(e));
            }
        }
    }
    return p;
}

const Patterns &Table() {
    // Built on the first decode and only read after that.
    static const Patterns p = MakePatterns();
    return p;
}

}  // namespace

uint32_t GolayCheck(uint32_t data) { return Check(data); }

uint32_t GolayEncode(uint32_t data) { return ((data & 0xfffu) << 12) | Check(data); }

uint32_t GolaySyndrome(uint32_t word) { return Syndrome(word); }

GolayResult GolayDecode(uint32_t word) {
    word &= 0xffffffu;
    const Patterns &p = Table();
    const uint32_t s = Syndrome(word);
    const uint32_t e = p.error[s];
    if (e == 0xffffffffu) return {.data = -1, .errors = 4};
    // The count includes wrong check bits, so it can be above 0 when the data bits were right.
    return {.data = static_cast<int>(((word ^ e) >> 12) & 0xfffu), .errors = p.weight[s]};
}

}  // namespace coding
