// A test-side ACARS transmitter, written from ARINC 618 and independent of the
// library's decoder: it builds the characters of a block as they go on the air and
// keys them as the audio a VHF AM receiver gives.
//
// On the air a block is: pre-key (all ones), bit sync '+' '*', character sync SYN SYN,
// SOH, mode, 7-character address, technical acknowledgement, 2-character label,
// block identifier, STX, text, suffix ETX (last block) or ETB (more follow), the
// 16-bit block check sequence, and DEL. Every character is 7-bit ASCII with odd
// parity in bit 7, sent least significant bit first; the check is the reflected
// CRC-16 of polynomial x^16 + x^12 + x^5 + 1 (initial value 0) over mode..suffix,
// low byte first. Keying: the tone is 2,400 Hz while the bit repeats the previous
// one and 1,200 Hz where it changes, 2,400 bit/s, phase continuous (MSK).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsupport {

struct AcarsBlock {
    char mode = '2';
    std::string address = ".N12345";  // 7 characters, padded on the left with '.' when shorter
    char acknowledge = 0x15;          // NAK: nothing acknowledged
    std::string label = "H1";
    char blockId = '1';
    bool hasText = true;              // STX and text present
    std::string text;                 // after STX (a downlink begins with message number and flight)
    bool moreFollows = false;         // suffix ETB instead of ETX
};

// A downlink's text: 4-character message number, 6-character flight, then free text.
std::string AcarsDownlinkText(const std::string &messageNumber, const std::string &flight, const std::string &text);

// Adds the odd-parity bit (bit 7) to a 7-bit character.
uint8_t AcarsOddParity(uint8_t ch);

// Block check sequence over the given characters (as sent, parity included).
uint16_t AcarsBcs(const uint8_t *bytes, size_t count);

// Characters of the block on the air, from the first pre-key byte to DEL.
// `bodyStart` (optional) receives the index of the mode character.
std::vector<uint8_t> AcarsBlockBytes(const AcarsBlock &block, int preKeyBytes = 16, size_t *bodyStart = nullptr);

// Bits in transmission order, least significant bit of each byte first.
std::vector<int> AcarsBits(const std::vector<uint8_t> &bytes);

// MSK keying of the bits at `rate` samples per second, amplitude 1.0, phase
// continuous from `phase` (radians; updated). `previousBit` is the bit sent before
// the first (the carrier idles as ones) and is updated.
void AppendAcarsAudio(std::vector<float> &out, const std::vector<int> &bits, double rate, double &phase,
                      int &previousBit);

// Audio of one block at `rate`, amplitude 1.0.
std::vector<float> AcarsBlockAudio(const AcarsBlock &block, double rate = 48000.0, int preKeyBytes = 16);

// What a VHF AM receiver makes of an audio signal: the carrier is modulated to
// `depth` (0..1), complex Gaussian noise of the given carrier-to-noise ratio (dB, the
// noise power over the receiver's `bandwidth` Hz at `rate`) is added before envelope
// detection, and the carrier's DC is removed. A cnrDb above 200 adds no noise.
std::vector<float> AmReceiverAudio(const std::vector<float> &audio, double depth, double cnrDb, double bandwidth,
                                   double rate, uint64_t seed);

}  // namespace tsupport
