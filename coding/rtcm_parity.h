// Parity of the 30-bit words of RTCM SC-104 (the GPS navigation-message parity):
// 24 data bits d1..d24 and six parity bits D25..D30, each the XOR of a fixed set of
// data bits and of bit D29 or D30 of the previous word (D29*, D30*). A word is sent
// with its data bits inverted when D30* is 1.
//
// Words are held in the low 30 bits, first transmitted bit (d1) in bit 29 and D30 in
// bit 0; the previous word's D29* and D30* are its bits 1 and 0.
#pragma once

#include <cstdint>

namespace coding {

// The six parity bits D25..D30 (D25 in bit 5) of the 24 source data bits (d1 in bit
// 23), given the previous word's last two bits.
uint32_t RtcmParity(uint32_t data24, uint32_t previousWord);
// The 30-bit word to transmit after previousWord: data inverted when D30* is 1.
uint32_t RtcmEncodeWord(uint32_t data24, uint32_t previousWord);
// Whether a received 30-bit word's parity holds after previousWord.
bool RtcmParityOk(uint32_t word, uint32_t previousWord);
// The source data bits of a received word (inversion by D30* undone).
uint32_t RtcmWordData(uint32_t word, uint32_t previousWord);

// Repairs a received word whose parity fails by flipping one of its `singles` least
// reliable bits (reliability[j] for the j-th transmitted bit, d1 first; larger is
// surer), taken only when exactly one such flip makes the parity hold. The code's
// distance is 4, so one flip never turns a word with two errors into another good
// word; three errors can be mistaken, which is why only the weakest bits are tried.
// Returns the bits flipped into *word (0 when its parity already held, 1), -1 when none.
int RtcmRepairWord(uint32_t *word, uint32_t previousWord, const float reliability[30], int singles);

}  // namespace coding
