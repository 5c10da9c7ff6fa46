// RTCM SC-104 version 2 messages (the word parity is coding/rtcm_parity): the message
// framer fed one bit at a time, and the fields of the message types a beacon sends.
// No threads, no globals: what the fuzz targets drive.
#pragma once

#include <cstdint>

#include "tarvik_dgps.h"

namespace dgps {

constexpr uint32_t kPreamble = 0x66;
constexpr uint32_t kDataMask = 0xFFFFFF;
constexpr int kZCountUnitsPerHour = 6000;  // units of 0.6 s

// A received word of 30 bits (bit 29 first) after D29*, D30*: true when its parity
// holds; *data gets the 24 data bits with the D30* complement undone.
bool RtcmWordCheck(uint32_t word, uint32_t d29, uint32_t d30, uint32_t *data);

// Error of a received z-count z against a prediction p, both in 0.6 s units within
// the hour: the difference taken modulo the hour, in -3000..2999.
int ZCountError(int predicted, int z);

// Fills the fields of a message from its data words (header first). Returns false
// when the words do not hold a message (no preamble, wrong length).
bool RtcmFillMessage(const uint32_t *words, int numWords, DgpsMessage *out);

// Finds RTCM messages in a stream of bits. Hunts for a word with the preamble and
// good parity, takes the header's length and collects that many words; any word with
// bad parity sends it back to hunting. Polarity does not matter: an inverted stream
// keeps its parity through the D29*, D30* complement.
class RtcmFramer {
public:
    // Adds one bit (0 or 1) and how reliable it was (larger is surer; used only with
    // repair on). Returns true when a message was completed into *out (its time,
    // frequency, baud, inverted and booked fields left at zero).
    bool Push(int bit, DgpsMessage *out, float reliability = 0);
    void Reset();
    // Repair of the words inside a message whose parity fails (coding::RtcmRepairWord):
    // one flip among the `singles` least reliable bits. Off (0) by default: hard bits
    // carry no reliability. Kept by Reset.
    void SetRepair(int singles) { singles_ = singles; }
    // Bits flipped by repair in the message last completed.
    int RepairedBits() const { return lastRepaired_; }
    // True while inside a message (after a header, before its last word).
    bool InMessage() const { return state_ != kHunt; }
    int64_t BitsSinceStart() const { return bits_; }

private:
    enum State { kHunt, kHeader2, kData };
    uint64_t shift_ = 0;  // received bits, the newest in bit 0
    int64_t bits_ = 0;    // bits pushed since the last reset
    int phase_ = 0;       // bits of the current word collected
    State state_ = kHunt;
    int numWords_ = 0;
    int wanted_ = 0;
    uint32_t words_[DGPS_MAX_WORDS] = {};
    float reliability_[30] = {};  // of the current word's bits, first transmitted first
    int singles_ = 0;
    int repaired_ = 0, lastRepaired_ = 0;
};

}  // namespace dgps
