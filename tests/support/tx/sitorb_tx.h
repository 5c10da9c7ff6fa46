// SITOR-B (ITU-R M.476 / M.625 mode B, collective FEC) and NAVTEX (ITU-R M.540)
// transmitter for tests.
//
// Text is coded in the 7-unit constant-ratio code (four B and three Y elements per
// character, B = binary 1, first element sent first), with letters/figures shifts.
// Each character is sent twice in time diversity: the DX copy, and the RX copy five
// character positions (350 ms) later, DX and RX positions alternating, so the RX copy
// of character n travels with the DX copy of character n + 2. The emission starts
// with phasing (phasing signal 1, RQ, in the DX positions and phasing signal 2,
// alpha, in the RX positions) and ends with idle alpha. Keying is 100 Bd
// continuous-phase FSK, 170 Hz shift.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsupport {

// Control and shift codes of the 7-unit code.
namespace ccir476 {
constexpr int kLtrs = 0b0101101;
constexpr int kFigs = 0b0110110;
constexpr int kAlpha = 0b1111000;  // phasing signal 2, idle signal alpha
constexpr int kBeta = 0b1100110;   // idle signal beta
constexpr int kRq = 0b0110011;     // phasing signal 1, signal repetition
constexpr int kCr = 0b0001111;
constexpr int kLf = 0b0011011;
constexpr int kSpace = 0b0011101;
}  // namespace ccir476

// Codes of a text: letters, the figures A-Z row of ITA2 figures that NAVTEX uses
// (digits - ? : ( ) . , / = +), space, CR and LF; shifts inserted as needed, a
// letters shift first. Characters the code cannot carry are skipped.
std::vector<int> SitorBCodes(const std::string &text);

// One transmitted character position: its code and, for message characters, the
// index of the character and whether this is the RX (second) copy.
struct FecPosition {
    int code;
    int charIndex;  // -1 for phasing and idle signals
    bool rx;
    int erase = 0;  // mask of elements sent on the centre frequency (neither B nor Y)
};

// A NAVTEX transmitter phases for 10 s (36 pairs); the default here is short so that
// tests stay quick. The idle tail must outlast a receiver's decoding delay.
struct FecOptions {
    int phasingPairs = 12;      // DX/RX pairs of phasing before the message (0.14 s each)
    int idlePairs = 20;         // pairs of idle alpha after the message
};

// Interleaves the codes into DX/RX positions with phasing and idle signals.
std::vector<FecPosition> SitorBFecStream(const std::vector<int> &codes, const FecOptions &opt);

// Flips the given bits (mask of the 7-bit code) of one copy of a character.
void CorruptCopy(std::vector<FecPosition> &stream, int charIndex, bool rx, int mask);

// Sends the masked elements of one copy of a character on the centre frequency, so
// that a receiver cannot tell B from Y there (an erasure).
void EraseElements(std::vector<FecPosition> &stream, int charIndex, bool rx, int mask);

// Elements of the stream, first element of each character first: 1 = B, 0 = Y,
// 2 = erased (centre frequency).
std::vector<int> SitorBBits(const std::vector<FecPosition> &stream);

struct SitorBTx {
    double rate = 44100.0;      // nominal sample rate of the output
    double centre = 1000.0;     // audio centre frequency, Hz
    double shift = 170.0;
    bool bHigh = true;          // the B (1) condition on the higher tone
    double amplitude = 0.5;
    double clockPpm = 0.0;      // sample-clock error of the transmitter side
    double baud = 100.0;
};

// Keys elements as continuous-phase FSK (erased elements on the centre frequency).
std::vector<float> SitorBModulate(const std::vector<int> &bits, const SitorBTx &tx);

// A NAVTEX message: "ZCZC " + id + CR LF + body + CR LF + "NNNN" + CR LF.
std::string NavtexMessage(const std::string &id, const std::string &body);

// What a receiver prints for a text: line feeds dropped, characters the code
// cannot carry dropped.
std::string SitorBPrinted(const std::string &text);

// Whole emission of a text with default options.
std::vector<float> SitorBSignal(const std::string &text, const SitorBTx &tx = {}, const FecOptions &opt = {});

}  // namespace tsupport
