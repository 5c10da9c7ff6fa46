// Test-side ALE transmitter, written from MIL-STD-188-141 (second generation), with no
// dependency on the library: words of a preamble and three 7-bit characters, each
// half Golay (24,12) coded (the second half's check bits inverted), interleaved with a
// stuff bit, sent three times, as 8-ary FSK at 125 symbols per second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsupport {

enum AlePreamble { kAleData = 0, kAleThru = 1, kAleTo = 2, kAleTwas = 3, kAleFrom = 4, kAleTis = 5, kAleCmd = 6, kAleRep = 7 };

struct AleWord {
    int preamble = 0;
    unsigned char c1 = 0, c2 = 0, c3 = 0;
    // Bits of the two 24-bit Golay code words flipped before interleaving, so all
    // three copies carry them (bit i of flipA flips bit i of A; the same for B).
    uint32_t flipA = 0, flipB = 0;
};

// The 24-bit word: preamble in bits 21..23, then the characters, first highest.
uint32_t AleWord24(const AleWord &w);
// The check bits of the standard's (24,12) code for 12 data bits.
uint32_t AleGolayCheck(uint32_t data12);
// The 49 bits of a word as sent, first bit first (A23, B23, ..., A0, B0, stuff bit).
std::vector<int> AleWordBits(const AleWord &w);
// The 49 symbols (0..7) of one word: the 49 bits three times, in triads.
std::vector<int> AleWordSymbols(const AleWord &w);

// The symbols of several words back to back as audio: continuous-phase 8-FSK with
// exact fractional symbol timing (the first symbol starts `offsetSamples` after the
// start, which may be a fraction), amplitude `amplitude` (16-bit scale).
std::vector<float> AleAudio(const std::vector<AleWord> &words, double rate, double amplitude, double offsetSamples = 0,
                            double tailSeconds = 0.5);

// An address as words: the first word of `preamble` carries three characters, the
// rest continue as DATA, REP, DATA, ... words (padded with '@').
std::vector<AleWord> AleAddressWords(int preamble, const std::string &address);

}  // namespace tsupport
