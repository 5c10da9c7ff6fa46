// Test transmitters for the radiosondes, written from the sonde formats: V41 frames
// (blocks with CRC-16, two interleaved Reed-Solomon (255,231) codewords, whitening,
// GFSK at 4,800 baud), the LMS6 stream (K=7 convolutional code, 4,800 symbols/s)
// and Mark2 frames (8N1 characters at 9,600 or 9,616 bit/s, CRC-16/XMODEM).
// Pure C++: no dependency on the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sondetx {

// ---- shared -------------------------------------------------------------------------
// Earth-centred coordinates (m) of a geodetic point on WGS 84.
void GeodeticToEcef(double latDeg, double lonDeg, double h, double &x, double &y, double &z);
// Earth-centred velocity (m/s) of a north/east/up velocity at a point.
void EnuToEcefVelocity(double latDeg, double lonDeg, double vn, double ve, double vu, double &vx, double &vy,
                       double &vz);
// Two-level waveform of bits: bit 1 at +amplitude, 0 at -amplitude, `baud` bits per
// second at `rate`, shaped by a Gaussian filter of this BT (0: none). `clock` scales
// the bit rate (1.0002: the transmitter 200 ppm fast).
std::vector<float> Nrz(const std::vector<uint8_t> &bits, double baud, double rate, double bt, double amplitude,
                       double clock = 1.0);
// Bits of bytes, least significant first.
void AppendBitsLsbFirst(std::vector<uint8_t> &bits, const uint8_t *bytes, size_t n);
// Deterministic filler bytes.
std::vector<uint8_t> Filler(size_t n, uint32_t seed);

// ---- V41 ----------------------------------------------------------------------------
struct V41Fields {
    int frame = 1000;
    std::string id = "S1234567";
    int week = 2369;
    int32_t timeOfWeek = 86400000;  // ms
    bool havePosition = true;
    double lat = 52.2189, lon = 20.9838, alt = 150.0;  // degrees, m
    double vn = 0, ve = 0, vu = 0;                     // m/s
    bool extended = false;                             // 518-byte frame instead of 320
};
// The de-whitened frame with blocks, CRCs and Reed-Solomon parity (header included).
std::vector<uint8_t> V41PlainFrame(const V41Fields &f);
// The frame as sent: whitened after the header.
std::vector<uint8_t> V41AirFrame(const V41Fields &f);
// One frame a second: each frame's bits then filler bits to 4,800; GFSK (BT 0.5) at 48,000 Hz.
std::vector<float> V41Audio(const std::vector<std::vector<uint8_t>> &airFrames, bool inverted, double amplitude,
                            double clock = 1.0);
// CRC-16 (poly 0x1021, MSB first) from `init`.
uint16_t Crc16(uint16_t init, const uint8_t *data, size_t n);

// ---- LMS6 ----------------------------------------------------------------------------
struct Lms6Fields {
    uint32_t id = 0x712345;
    int frame = 100;
    uint32_t timeOfWeek = 86400000;  // ms
    double lat = 16.0, lon = -20.5, alt = 1234.5;
    double ve = 1.5, vn = -2.25, vu = 5.125;
};
// The 34 leading bytes of a frame (identifier to up velocity).
std::vector<uint8_t> Lms6FrameBytes(const Lms6Fields &f);
// The bytes of one second: 0xCA sync bytes, "24 54 00 00 00", the frame, filler (300 in all).
std::vector<uint8_t> Lms6Second(const Lms6Fields &f);
// K=7 code (taps 0x4F, 0x6D, current bit least significant), sending (c0, not c1), from
// an encoder state carried across calls.
class ConvolutionalEncoder {
public:
    void Encode(const std::vector<uint8_t> &bytes, std::vector<uint8_t> &symbols);

private:
    unsigned state_ = 0;
};
// Symbols at 4,800 per second, 48,000 Hz, low-pass shaped.
std::vector<float> Lms6Audio(const std::vector<uint8_t> &symbols, bool inverted, double amplitude, double clock = 1.0);

// ---- Mark2 ----------------------------------------------------------------------------
struct Mark2Gps {
    uint16_t id = 0xEC64;
    uint16_t counter = 1495;
    int32_t timeOfWeek = 429143995;
    double lat = 46.765376, lon = -100.767395, alt = 1834.30;
    int satellites = 4;
};
std::vector<uint8_t> Mark2GpsFrame(const Mark2Gps &g);
std::vector<uint8_t> Mark2PtuFrame(uint16_t id, uint16_t counter);
// 8N1 characters (start 0, data LSB first, stop 1) of every byte, with `idleBits`
// of idle line (1) before them.
std::vector<uint8_t> Mark2Bits(const std::vector<uint8_t> &bytes, int idleBits);

}  // namespace sondetx
