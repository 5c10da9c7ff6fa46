// Inside the radiosonde family: what the front end, the three decoders and the
// coding helpers share.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "tarvik_sonde.h"

namespace sonde {

constexpr int kSampleRate = 48000;
constexpr const char *kWeekday[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// ---- front end ----------------------------------------------------------------------
// The observer, set by SetLocation and read by the decoders' thread.
struct Observer {
    float latitude, longitude, altitude;
};
Observer CurrentObserver();

// Appends a decoded frame to the record queue (dropped and counted when full).
void PushRecord(const SondeFrameRecord &record);
// The bearing fields of a record from the current observer.
void FillBearing(SondeFrameRecord &record);
// The frame line's position fields of a record ("lat lon alt speed direction climb
// distance azimuth elevation", with a blank before them when `space`), appended to
// the n characters of `line`; returns the new length.
int AppendPosition(char *line, size_t size, int n, const SondeFrameRecord &record, bool space);
// Ends a frame line of n characters with a newline and puts it on the text ring (a
// line its buffer cut short is left out).
void PutFrameLine(char *line, size_t size, int n);

// ---- coding ----------------------------------------------------------------------------
// Reed-Solomon (255, 255 - roots) over GF(256), field polynomial 0x11D, first
// consecutive root alpha^0. cw[i] is the coefficient of x^i; the parity occupies
// cw[0 .. roots-1]. Returns the symbols corrected, or -1 when the word cannot be.
int RsDecode(uint8_t cw[255], int roots);

// ---- bit clock ----------------------------------------------------------------------------
// Bits from a two-level signal at samplesPerBit samples per bit. A short moving
// mean takes off noise; zero crossings, interpolated between samples, pull the
// bit phase; each bit is the sum of its samples (integrate and dump), so the sign
// is the hard bit and the size its reliability.
class BitClock {
public:
    void Configure(double samplesPerBit);
    void Reset();
    // Feeds one sample; returns true when a bit ended, with its soft value in *soft.
    bool Feed(float x, float *soft);

private:
    double spb_ = 10.0;
    double gain_ = 0.04;
    int smoothLen_ = 5;
    float smooth_[32] = {};
    int smoothAt_ = 0;
    float smoothSum_ = 0;
    float last_ = 0;      // previous smoothed sample
    double phase_ = 0;    // samples since the start of the current bit
    float sum_ = 0;       // integrator of the current bit
};

// Bits from the bit clock's sums when each sum also holds part of its neighbours
// (the Gaussian shaping of GFSK): y(k) = hm b(k-1) + h0 b(k) + hp b(k+1) + noise,
// with the three weights learnt from the decisions. A four-state Viterbi search
// gives each bit kDelay bits late.
class IsiDetector {
public:
    static constexpr int kDelay = 40;
    void Reset();
    // Takes one sum; returns true with the bit decided kDelay bits ago.
    bool Feed(float y, int *bit);

private:
    double hm_ = 0, h0_ = 1, hp_ = 0;
    double scale_ = 0;
    double metric_[4] = {};
    uint64_t survivor_[4] = {};
    float history_[64] = {};  // the last sums, scaled
    int count_ = 0;
};

}  // namespace sonde

// The decoders' state, reset by TarvikRadiosondeReset.
void Lms6Reset();
void Mark2Reset();
void V41Reset();

// ---- V41 frames ---------------------------------------------------------------------------
namespace sonde::v41 {

constexpr int kFrameMax = 518;    // extended frame
constexpr int kFrameShort = 320;  // standard frame
constexpr int kHeaderBytes = 8;
constexpr uint8_t kHeader[8] = {0x10, 0xB6, 0xCA, 0x11, 0x22, 0x96, 0x12, 0xF8};
extern const uint8_t kMask[64];

// What one frame carries, after error correction and the block checks.
struct Result {
    int rsCorrected = 0;   // bytes mended by Reed-Solomon (both codewords)
    bool rsOk = false;     // both codewords consistent after correction
    bool statusOk = false; // status block (frame number, identifier) passed its CRC
    bool timeOk = false;   // GPS time block passed its CRC
    bool positionOk = false; // position block found (any alignment) and passed its CRC
    int alignment = 0;     // bit offset of the position block: 0, +1 (one extra bit), -1
    int frameNumber = 0;
    char id[9] = {};
    bool idPrintable = false;
    int week = 0;
    int32_t timeOfWeek = 0;  // ms
    double x = 0, y = 0, z = 0, vx = 0, vy = 0, vz = 0;  // ECEF m, m/s
};

// Frame length from the frame-type byte (de-whitened byte 56): 320 or 518.
int FrameLength(uint8_t rawType);
// Decodes a received frame (raw bytes as on air, header included, length 320 or 518;
// shorter frames are zero-filled). `raw` is corrected in place where Reed-Solomon can.
Result Decode(uint8_t *raw, int length);
// Geodetic latitude, longitude (degrees) and height (m) of an earth-centred point.
void EcefToGeodetic(double x, double y, double z, double &lat, double &lon, double &h);

}  // namespace sonde::v41
