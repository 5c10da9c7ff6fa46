// Test transmitter for DGPS beacons, written from RTCM SC-104 version 2 and the MSK
// definition: RTCM words with the GPS parity and the D29*/D30* complement, the
// message types 1, 3, 9 and 16, the 6-of-8 byte format of receivers, and
// minimum-shift keying as audio or complex baseband, with seeded noise. Pure C++,
// no dependency on the library.
#pragma once

#include <complex>
#include <cstdint>
#include <string>
#include <vector>

namespace dgpstx {

struct Header {
    int type = 9;
    int station = 0;    // 0..1023
    int zcount = 0;     // 0..5999 (units of 0.6 s)
    int sequence = 0;   // 0..7
    int health = 0;     // 0..7
};

struct Correction {
    int satellite = 1;  // 1..32 (32 is sent as 0)
    int scale = 0;      // 0: 0.02 m, 0.002 m/s; 1: 0.32 m, 0.032 m/s
    int udre = 0;
    int prc = 0;        // raw, signed 16 bits
    int rrc = 0;        // raw, signed 8 bits
    int iod = 0;
};

// The 24-bit data words of messages (header words first).
std::vector<uint32_t> CorrectionsMessage(const Header &h, const std::vector<Correction> &sats);  // types 1, 9
std::vector<uint32_t> StationMessage(const Header &h, int64_t xcm, int64_t ycm, int64_t zcm);   // type 3
std::vector<uint32_t> TextMessage(const Header &h, const std::string &text);                    // type 16
std::vector<uint32_t> RawMessage(const Header &h, const std::vector<uint32_t> &body);           // any type

// The six parity bits of one word (D25..D30) from its source data d1..d24 (d1 first)
// and the last two bits sent before it.
uint32_t Parity(uint32_t data, int d29star, int d30star);

// A stream of words as sent: each word's data complemented when the previous word
// ended in D30* = 1, parity after. The chain state carries across calls.
class WordChain {
public:
    // Returns the 30-bit words (D1 in bit 29).
    std::vector<uint32_t> Send(const std::vector<uint32_t> &data);
    int d29 = 0, d30 = 0;
};

// Bits of 30-bit words, D1 of the first word first.
std::vector<int> Bits(const std::vector<uint32_t> &words);
// The bit stream in 6-of-8 bytes (01 marker in bits 7..6, first bit in bit 0).
std::vector<uint8_t> SixOfEight(const std::vector<int> &bits);
// Reads 30-bit words back out of 6-of-8 bytes by parity lock (bytes without the
// marker skipped); returns each message's data words.
std::vector<std::vector<uint32_t>> ReadSixOfEight(const std::vector<uint8_t> &bytes);

// MSK: bit 1 on centre + baud/4, bit 0 on centre - baud/4, phase continuous.
std::vector<double> MskAudio(const std::vector<int> &bits, double baud, double centre, double rate,
                             double amplitude, double startPhase = 0.0);
// The same as complex baseband at `offset` Hz from 0, unit amplitude.
std::vector<std::complex<double>> MskBaseband(const std::vector<int> &bits, double baud, double offset,
                                              double rate, double startPhase = 0.0);

// Seeded Gaussian noise (xorshift and Box-Muller: the same on every machine).
class Noise {
public:
    explicit Noise(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    double Gaussian();

private:
    uint64_t s_;
    bool spare_ = false;
    double keep_ = 0;
    double Uniform();
};

// Adds real noise to audio so that a keyed signal of power `power` stands `snrDb`
// over the noise measured in `bandwidth` Hz.
void AddAudioNoise(std::vector<double> &audio, double power, double snrDb, double bandwidth, double rate,
                   Noise &noise);
// The same for complex samples (power of the complex signal).
void AddIqNoise(std::vector<std::complex<double>> &iq, double power, double snrDb, double bandwidth, double rate,
                Noise &noise);

// Interleaved 16-bit I/Q with clipping.
std::vector<int16_t> ToInt16Iq(const std::vector<std::complex<double>> &iq);
std::vector<int16_t> ToInt16(const std::vector<double> &audio);

// A beacon transmission: a run of messages with idle fill in between, as bits.
// Fill words keep the chain going (RTCM sends alternating bits between messages).
std::vector<int> Transmission(const std::vector<std::vector<uint32_t>> &messages, WordChain &chain,
                              int leadBits = 64);

}  // namespace dgpstx
