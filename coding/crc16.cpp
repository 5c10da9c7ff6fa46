/*
 * Computes CRC-16 values of byte blocks and the remainders that single wrong bits leave. Crc16
 * goes through one of two 256-entry tables for the CCITT polynomial and divides bit by bit for
 * others. Tables and syndromes are constants built by the compiler, so no setup call is needed and
 * no state is shared between calls.
 */
#include "coding/crc16.h"

namespace coding {

namespace {

// Bit i moves to bit 15 - i: 0x1021 becomes 0x8408.
constexpr uint16_t Reflect16(uint16_t v) {
    uint16_t r = 0;
    for (int i = 0; i < 16; ++i)
        if (v & (1u << i)) r = static_cast<uint16_t>(r | (1u << (15 - i)));
    return r;
}

// Byte table of a polynomial, for the direct (most significant bit first) or the
// reflected register.
constexpr std::array<uint16_t, 256> MakeTable(uint16_t poly, bool reflect) {
    std::array<uint16_t, 256> t{};
    const uint16_t rpoly = Reflect16(poly);
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t r;
        if (reflect) {
            r = static_cast<uint16_t>(b);
            for (int i = 0; i < 8; ++i) r = static_cast<uint16_t>((r & 1u) ? (r >> 1) ^ rpoly : r >> 1);
        } else {
            // The entry is what eight shifts make of the byte alone. For b = 1, seven shifts give
            // 0x8000 and the eighth gives 0x1021.
            r = static_cast<uint16_t>(b << 8);
            for (int i = 0; i < 8; ++i) r = static_cast<uint16_t>((r & 0x8000u) ? (r << 1) ^ poly : r << 1);
        }
        t[b] = r;
    }
    return t;
}

constexpr auto kCcittDirect = MakeTable(kCcittPolynomial, false);
constexpr auto kCcittReflected = MakeTable(kCcittPolynomial, true);

// Each value is stored before a zero bit is shifted in, so entries 0 to 15 are 1, 2, 4 up to
// 0x8000, and entry 16 is 0x1021.
constexpr auto kSyndromes = [] {
    std::array<uint16_t, kMaxSyndromeDistance> t{};
    Crc16Register r(BitOrder::kMsbFirst, 1);
    for (auto &v : t) {
        v = r.Value();
        r.Bit(0);
    }
    return t;
}();

}  // namespace

uint16_t SingleBitSyndrome(int distance) {
    // 0 can mark a distance out of range because a single wrong bit never leaves a zero remainder.
    if (distance < 0 || distance >= kMaxSyndromeDistance) return 0;
    return kSyndromes[static_cast<size_t>(distance)];
}

uint16_t Crc16(const Crc16Params &p, std::span<const uint8_t> bytes) {
    uint16_t crc = p.init;
    if (p.poly == kCcittPolynomial) {
        if (p.reflect) {
            // The initial value is given in direct bit order, so the reflected register starts
            // from its mirror image.
            crc = Reflect16(crc);
            for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ kCcittReflected[(crc ^ b) & 0xffu]);
        } else {
            for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc << 8) ^ kCcittDirect[((crc >> 8) ^ b) & 0xffu]);
        }
        return static_cast<uint16_t>(crc ^ p.xorOut);
    }
    // Any other polynomial, bit by bit.
    const uint16_t rpoly = Reflect16(p.poly);
    if (p.reflect) crc = Reflect16(crc);
    for (uint8_t b : bytes) {
        if (p.reflect) {
            crc ^= b;
            for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 1u) ? (crc >> 1) ^ rpoly : crc >> 1);
        } else {
            crc = static_cast<uint16_t>(crc ^ (b << 8));
            for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>((crc & 0x8000u) ? (crc << 1) ^ p.poly : crc << 1);
        }
    }
    return static_cast<uint16_t>(crc ^ p.xorOut);
}

}  // namespace coding
