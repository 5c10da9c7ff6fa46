// The phasing network's handling of one UDP datagram from the SDR server, apart
// from its sockets and threads: the reader thread checks each datagram here, and
// the fuzz target and tests drive the same functions.
//
// A datagram is 4 header bytes (the sequence number, little-endian, in bytes 2-3)
// and 128 frames of four little-endian int16: I1, Q1 of receiver 1, I2, Q2 of
// receiver 2.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvik::sdr::phasing {

constexpr int kFrames = 128;
constexpr size_t kDatagram = 4 + kFrames * 8;  // 1028

// Receiver 1 is turned by -phi and scaled by gain1; receiver 2 is scaled by gain2.
struct Gains {
    double gain1 = 1, gain2 = 1, cosPhi = 1, sinPhi = 0;
};

enum class Verdict {
    kTaken,          // from the server, whole, in sequence (or the first)
    kTakenAfterGap,  // the same, but its sequence number is not the last one's next
    kForeign,        // from another address: dropped
    kWrongSize,      // not 1,028 bytes (empty, cut short, oversized): dropped
};

// The sequence numbers of the datagrams taken so far.
struct Sequence {
    bool have = false;
    uint16_t last = 0;
};

// Checks one datagram of n bytes (its real length, however much of it was read)
// from address `from` against the server's `peer` (both in network byte order).
// Only a taken datagram moves the sequence on; b must hold kDatagram bytes then.
Verdict CheckDatagram(uint32_t from, uint32_t peer, const uint8_t *b, size_t n, Sequence &seq);

// The combined signal, in place of a datagram's 128 frames: I and Q of
// ((receiver 1 turned and scaled) - (receiver 2 scaled)) / 2, saturated to int16,
// and zeros for receiver 2.
void Combine(const Gains &g, uint8_t *frames);

}  // namespace tarvik::sdr::phasing
