// The interface's stand-alone Golay (23,12) codec with the (24,12) parity extension:
// data in bits 0..11, check bits in bits 12..22, bit 23 the overall even parity.
// Correction is by error trapping: a pattern of at most three errors that lies within
// the 11 check positions of some cyclic rotation of the word equals that rotation's
// syndrome; patterns that no rotation traps are first reduced by one trial flip.
#include "tarvik_ale.h"

namespace {

constexpr unsigned long kPoly = 0xAE3;       // x^11 + x^9 + x^7 + x^6 + x^5 + x + 1
constexpr unsigned long kMask23 = 0x7FFFFF;

// Remainder of the 23-bit word, in bits 0..10 of the result.
unsigned long Remainder(unsigned long cw) {
    cw &= kMask23;
    for (int i = 0; i < 12; ++i) {
        if (cw & 1) cw ^= kPoly;
        cw >>= 1;
    }
    return cw;
}

constexpr int kNibbleWeight[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};

}  // namespace

unsigned long golay(unsigned long data) {
    data &= 0xFFF;
    return (Remainder(data) << 12) | data;
}

unsigned long syndrome(unsigned long cw) { return Remainder(cw) << 12; }

int parity(unsigned long cw) {
    unsigned long v = cw & 0xFFFFFF;
    v ^= v >> 16;
    v ^= v >> 8;
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return static_cast<int>(v & 1);
}

int weight(unsigned long cw) {
    int w = 0;
    for (int shift = 0; shift < 24; shift += 4) w += kNibbleWeight[(cw >> shift) & 0xF];
    return w;
}

unsigned long rotate_left(unsigned long cw, int n) {
    cw &= kMask23;
    for (int i = 0; i < n; ++i) cw = ((cw << 1) | (cw >> 22)) & kMask23;
    return cw;
}

unsigned long rotate_right(unsigned long cw, int n) {
    cw &= kMask23;
    for (int i = 0; i < n; ++i) cw = ((cw >> 1) | ((cw & 1) << 22)) & kMask23;
    return cw;
}

unsigned long correct(unsigned long cw, int *errors) {
    const unsigned long input = cw & kMask23;
    if (errors != nullptr) *errors = 0;
    // Trial -1: the word as it is, up to three errors; trial j: bit j flipped, up to two more.
    for (int trial = -1; trial < 23; ++trial) {
        unsigned long word = trial < 0 ? input : input ^ (1ul << trial);
        const int limit = trial < 0 ? 3 : 2;
        unsigned long s = syndrome(word);
        if (s == 0) {
            if (trial < 0) return word;
            continue;  // the flip made a code word at distance 1: a 1-error case trial -1 traps
        }
        for (int i = 0; i < 23; ++i) {
            const int w = weight(s);
            if (w <= limit) {
                word = rotate_right(word ^ s, i);
                if (errors != nullptr) *errors = w + (trial < 0 ? 0 : 1);
                return word;
            }
            word = rotate_left(word, 1);
            s = syndrome(word);
        }
    }
    return input;
}

int decode_golay(int mode, int *errors, unsigned long *cw) {
    int dummy = 0;
    if (errors == nullptr) errors = &dummy;
    if (cw == nullptr) {
        *errors = 0;
        return 0;
    }
    if (mode != 0) {
        const unsigned long top = *cw & 0x800000;
        *cw = correct(*cw, errors) | top;
        return parity(*cw);
    }
    if (parity(*cw)) {
        *errors = 1;
        return 1;
    }
    if (syndrome(*cw) != 0) {
        *errors = 1;
        return 2;
    }
    *errors = 0;
    return 0;
}
