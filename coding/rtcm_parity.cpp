/*
 * Computes six parity bits from 24 data bits and the previous word's last two, and builds, checks
 * and repairs words with them. Encoding and checking share one parity routine, and repair reruns
 * the check on each trial flip. No state is kept, so the caller supplies the previous word every
 * time.
 */
#include "coding/rtcm_parity.h"

#include <algorithm>
#include <bit>

namespace coding {

namespace {

// Data bits entering D25..D30 (d1 in bit 23), and which of D29* (1) and D30* (0)
// each one takes.
constexpr uint32_t kMasks[6] = {0xEC7CD2, 0x763E69, 0xBB1F34, 0x5D8F9A, 0xAEC7CD, 0x2DEA27};
constexpr int kPrevious[6] = {1, 0, 1, 0, 0, 1};  // bit of previousWord: 1 = D29*, 0 = D30*

}  // namespace

uint32_t RtcmParity(uint32_t data24, uint32_t previousWord) {
    data24 &= 0xffffffu;
    uint32_t parity = 0;
    for (int k = 0; k < 6; ++k) {
        // The low bit of the count is the XOR of the masked bits. Data 0x000001 after a zero word
        // gives 010011, or 0x13.
        const uint32_t bit = (static_cast<uint32_t>(std::popcount(data24 & kMasks[k])) ^ (previousWord >> kPrevious[k])) & 1u;
        parity = (parity << 1) | bit;
    }
    return parity;
}

uint32_t RtcmEncodeWord(uint32_t data24, uint32_t previousWord) {
    data24 &= 0xffffffu;
    const uint32_t sent = (previousWord & 1u) ? data24 ^ 0xffffffu : data24;
    // Parity covers the source bits, not the inverted ones sent, so a check must undo the
    // inversion first.
    return (sent << 6) | RtcmParity(data24, previousWord);
}

uint32_t RtcmWordData(uint32_t word, uint32_t previousWord) {
    const uint32_t data = (word >> 6) & 0xffffffu;
    return (previousWord & 1u) ? data ^ 0xffffffu : data;
}

bool RtcmParityOk(uint32_t word, uint32_t previousWord) {
    return RtcmParity(RtcmWordData(word, previousWord), previousWord) == (word & 0x3fu);
}

int RtcmRepairWord(uint32_t *word, uint32_t previousWord, const float reliability[30], int singles) {
    if (word == nullptr) return -1;
    // A word that already holds needs no reliabilities, so null passes here.
    if (RtcmParityOk(*word, previousWord)) return 0;
    if (reliability == nullptr) return -1;
    singles = std::clamp(singles, 0, 30);
    int order[30];
    for (int j = 0; j < 30; ++j) order[j] = j;
    std::partial_sort(order, order + singles, order + 30, [reliability](int a, int b) {
        return reliability[a] < reliability[b] || (reliability[a] == reliability[b] && a < b);
    });
    uint32_t found = 0;
    int candidates = 0;
    for (int a = 0; a < singles; ++a) {
        const uint32_t w = *word ^ (1u << (29 - order[a]));
        // The search continues after a hit, because a second candidate makes the repair ambiguous
        // and *word must then stay unchanged.
        if (RtcmParityOk(w, previousWord)) found = w, ++candidates;
    }
    if (candidates != 1) return -1;
    *word = found;
    return 1;
}

}  // namespace coding
