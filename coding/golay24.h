// The extended Golay (24,12) code: 12 data bits, 12 check bits, minimum distance 8,
// so up to three wrong bits in a word are corrected and four are detected.
//
// Layout (that of MIL-STD-188-141 ALE words): the check bits of data d are 11 bits c
// such that d·x^11 + c is a multiple of the generator x^11 + x^9 + x^7 + x^6 + x^5 +
// x + 1 (0xAE3, bit i the coefficient of x^i), shifted up one place, with bit 0 the
// even parity of the whole word. GolayCheck(1 << j) is row 11 - j of the standard's
// check table (0xAE3, 0xF92, ...); a code word is data << 12 | check.
#pragma once

#include <cstdint>

namespace coding {

constexpr uint32_t kGolayGenerator = 0xAE3;

// The 12 check bits of the low 12 bits of `data`.
uint32_t GolayCheck(uint32_t data);
// The 24-bit code word: data in bits 12..23, check bits in 0..11.
uint32_t GolayEncode(uint32_t data);
// 12-bit syndrome of a 24-bit word: 0 for a code word.
uint32_t GolaySyndrome(uint32_t word);

struct GolayResult {
    int data;    // the corrected 12 data bits, or -1 when the word cannot be corrected
    int errors;  // bits corrected (0..3); 4 when uncorrectable
};
// Corrects up to three wrong bits of the low 24 bits of `word`.
GolayResult GolayDecode(uint32_t word);

}  // namespace coding
