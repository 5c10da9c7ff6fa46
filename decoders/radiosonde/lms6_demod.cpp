// The LMS6 decoder: the differential header search, the capture after it, the
// hard-decision decoder of the convolutional code, and the frame's line.
//
// The air symbols are a rate-1/2, K=7 convolutional code sent as plain two-level
// symbols. Taking each symbol as "same sign as the one before" ('1') or "changed"
// ('0') makes the stream independent of polarity; in that form the code becomes the
// K=8 pair of taps below, which the decoder inverts bit by bit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoders/radiosonde/sonde_internal.h"
#include "tarvik_frame.h"

using namespace sonde;

namespace {

constexpr char kHeader[] = "001110110010000000000000000000000000000000000000";
constexpr char kPolyA[] = "10010101";
constexpr char kPolyB[] = "00100010";
constexpr double kB60B60 = 11930464.0;
constexpr int kSyncSamples = 480;
constexpr int kCapture = 96000;
// The first attempt needs the samples of every printed byte (bytes 0..33: raw bits
// 0..543, samples up to 5,440 from the start offset) and a margin for the offsets.
constexpr int kFirstAttempt = 5460;
constexpr int kAttempts = 5;
constexpr int kRawBits = 4800;
constexpr int kCheckedBits = 272;  // bits 0..271 carry bytes 0..33

struct Gpx {
    int frame = 0;
    int id = 0;
    uint32_t tow = 0, prevTow = 0;
    int weekday = 0, hour = 0, minute = 0;
    double seconds = 0;
    double lat = 0, lon = 0, alt = 0, prevAlt = 0;
    bool prevAltValid = false;
    double vE = 0, vN = 0, vU = 0, speed = 0, direction = 0, climb = 0;
};

struct Lms6State {
    int sampleBuf[kSyncSamples] = {};
    int sums[kSyncSamples] = {};  // sum of the 10 samples ending at each position
    int bufPtr = 0;
    int runSum = 0;
    int syncLastSign = 0;
    bool capturing = false;
    float *raw = nullptr;  // kCapture samples, allocated on first sync
    int captured = 0;
    int decodeTry = 0;
    int rbit0 = 0;
    char rawBits[kRawBits + 1] = {};
    char bits[kRawBits / 2 + 16] = {};
    uint8_t bytes[300] = {};
    Gpx gpx;
    int good = 0;
    // The 48-character ring of increment_buffer_position / compare_buffer_to_header.
    char buf[48] = {};
    int bufpos = -1;
};
Lms6State g;

int32_t Be(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    if (n < 4 && (v & (1u << (8 * n - 1)))) v |= ~0u << (8 * n);  // sign of a 24-bit field
    return static_cast<int32_t>(v);
}

float GroupSum(int at) {
    float s = 0;
    for (int j = 0; j < 10; ++j) s += at + j < kCapture ? g.raw[at + j] : 48.0f;
    return s;
}

// The symbol period of the capture: 10 samples unless a period within 0.3 % opens
// the eye of the checked symbols clearly wider (the sum of the groups' magnitudes),
// so that a sound card or sonde clock a little off still lines up to the last bit.
double SymbolPeriod(int k) {
    auto eye = [k](double period) {
        double e = 0;
        for (int b = 0; b < 2 * kCheckedBits - 8; ++b) e += std::fabs(GroupSum(k + static_cast<int>(std::lround(period * b))));
        return e;
    };
    double best = 10.0, bestEye = eye(10.0) * 1.01;
    for (int j = -8; j <= 8; ++j) {
        if (j == 0) continue;
        const double period = 10.0 + 0.004 * j;
        const double e = eye(period);
        if (e > bestEye) {
            bestEye = e;
            best = period;
        }
    }
    return best;
}

// One decode attempt from start offset k of the capture.
bool Attempt(int k) {
    int prev = g.rbit0;
    const double period = SymbolPeriod(k);
    for (int b = 0; b < kRawBits; ++b) {
        const float s = GroupSum(k + static_cast<int>(std::lround(period * b)));
        int n = s < 0 ? 1 : 0;
        g.rawBits[b] = n == prev ? '1' : '0';
        prev = n;
    }
    g.rawBits[kRawBits] = 0;
    deconvolve(g.rawBits, g.bits);
    for (int i = 0; i < kCheckedBits; ++i)
        if (g.bits[7 + i] != '0' && g.bits[7 + i] != '1') return false;
    convert_bits_to_bytes(g.bits + 7, g.bytes);
    decode_the_lms6_frame();
    return true;
}

void Search(double x) {
    const int v = static_cast<int>(x);
    // Running sum of the newest 10 samples.
    g.runSum += v - g.sampleBuf[(g.bufPtr + kSyncSamples - 10) % kSyncSamples];
    g.sampleBuf[g.bufPtr] = v;
    g.sums[g.bufPtr] = g.runSum;
    const int newest = g.bufPtr;
    g.bufPtr = (g.bufPtr + 1) % kSyncSamples;
    // Groups of 10, oldest first: group m ends 10 * (47 - m) samples before the newest.
    // The first character compares the oldest group with a sign from outside the
    // window, so it is left out of the match.
    int prevSign = g.sums[(newest + kSyncSamples - 470) % kSyncSamples] < 0;
    bool match = true;
    for (int m = 1; m < 48 && match; ++m) {
        int s = g.sums[(newest + kSyncSamples - 10 * (47 - m)) % kSyncSamples] < 0;
        match = (s == prevSign ? '1' : '0') == kHeader[m];
        prevSign = s;
    }
    g.syncLastSign = g.sums[newest] < 0;
    if (!match) return;
    if (g.raw == nullptr) {
        g.raw = static_cast<float *>(std::malloc(sizeof(float) * kCapture));
        if (g.raw == nullptr) return;
    }
    std::fill(g.raw, g.raw + kCapture, 48.0f);
    g.capturing = true;
    g.decodeTry = 0;
    g.raw[0] = static_cast<float>(g.sampleBuf[(newest + kSyncSamples - 1) % kSyncSamples]);
    g.raw[1] = static_cast<float>(v);
    g.captured = 2;
    // The first symbol after the header is read against the newest header symbol.
    g.rbit0 = g.syncLastSign;
}

void ClearSync() {
    std::memset(g.sampleBuf, 0, sizeof g.sampleBuf);
    std::memset(g.sums, 0, sizeof g.sums);
    g.runSum = 0;
}

}  // namespace

void Lms6Reset() {
    float *raw = g.raw;
    g = Lms6State{};
    g.raw = raw;
}

extern "C" {

void LMS6ProcessSoundSample(double sample) {
    if (!std::isfinite(sample)) sample = 0;
    if (!g.capturing) {
        Search(sample);
        return;
    }
    if (g.captured < kCapture) g.raw[g.captured++] = static_cast<float>(sample);
    if (g.captured < kFirstAttempt) return;
    const int k = g.decodeTry;
    const int reference = g.rbit0;
    if (Attempt(k)) {
        ClearSync();
        g.capturing = false;
        return;
    }
    g.rbit0 = reference;
    if (++g.decodeTry >= kAttempts) g.capturing = false;
}

int deconvolve(const char *raw, char *out) {
    if (raw == nullptr || out == nullptr) return 0;
    const int length = static_cast<int>(strnlen(raw, kRawBits * 4));
    std::memset(out, '0', 7);
    out[7] = 0;
    if (length < 17) return 0;
    int errors = 0, i = 0;
    for (; 2 * i + 2 < length - 16; ++i) {
        const int r0 = raw[2 * i] == '1', r1 = raw[2 * i + 1] == '1';
        int a0 = 0, b0 = 0;
        for (int j = 0; j < 7; ++j) {
            const int d = out[i + j] == '1' || out[i + j] == '9';
            a0 ^= (kPolyA[j] == '1') & d;
            b0 ^= (kPolyB[j] == '1') & d;
        }
        const int a7 = kPolyA[7] == '1', b7 = kPolyB[7] == '1';
        char c;
        if (r0 == (a0 ^ a7) && r1 == (b0 ^ b7))
            c = '1';
        else if (r0 == a0 && r1 == b0)
            c = '0';
        else {
            c = (r0 == a0 && r1 == (b0 ^ b7)) ? '9' : '8';
            if (i < 256) ++errors;
        }
        out[7 + i] = c;
    }
    out[7 + i] = 0;
    return errors;
}

void convert_bits_to_bytes(const char *bits, uint8_t *bytes) {
    if (bits == nullptr || bytes == nullptr) return;
    bool ended = false;
    for (int n = 0; n < 300; ++n) {
        int v = 0;
        for (int k = 0; k < 8; ++k) {
            const char c = ended ? 0 : bits[8 * n + k];
            if (c == 0) ended = true;
            if (c == '1' || c == '9') v |= 1 << k;
        }
        bytes[n] = static_cast<uint8_t>(v);
    }
}

int get_lms6_sonde_if(void) {
    g.gpx.id = (g.bytes[0] << 16) | (g.bytes[1] << 8) | g.bytes[2];
    return 0;
}
int get_lms6_frame_number(void) {
    g.gpx.frame = (g.bytes[3] << 8) | g.bytes[4];
    return 0;
}
int get_lms6_gps_time(void) {
    const uint32_t t = static_cast<uint32_t>(Be(g.bytes + 5, 4));
    if (!(t < 604800000u || t > 4208567296u)) return -1;
    const int32_t ts = static_cast<int32_t>(t);
    g.gpx.tow = t;
    g.gpx.weekday = ts / 86400000;
    if (g.gpx.weekday < 0) g.gpx.weekday = 0;
    const int32_t s = ts / 1000;
    const int32_t sod = s % 86400;
    g.gpx.hour = sod / 3600;
    g.gpx.minute = (sod % 3600) / 60;
    g.gpx.seconds = (s % 60) + (ts - 1000 * s) * 0.001;
    return 0;
}
int get_lms6_latitude(void) {
    g.gpx.lat = Be(g.bytes + 13, 4) / kB60B60;
    return 0;
}
int get_lms6_longitude(void) {
    g.gpx.lon = Be(g.bytes + 17, 4) / kB60B60;
    return 0;
}
int get_lms6_altitude(void) {
    g.gpx.alt = Be(g.bytes + 21, 4) * 0.001;
    return g.gpx.alt >= -100.0 && g.gpx.alt <= 60000.0 ? 0 : -1;
}
int get_lms6_velocity(void) {
    g.gpx.vE = Be(g.bytes + 25, 3) * 0.001;
    g.gpx.vN = Be(g.bytes + 28, 3) * 0.001;
    g.gpx.vU = Be(g.bytes + 31, 3) * 0.001;
    return 0;
}

void decode_the_lms6_frame(void) {
    if ((g.bytes[0] >> 4) != 7) return;
    get_lms6_sonde_if();
    get_lms6_frame_number();
    const bool timeOk = get_lms6_gps_time() == 0;
    SondeFrameRecord rec{};
    rec.type = RADIOSONDE_LMS6;
    std::snprintf(rec.id, sizeof rec.id, "%x", g.gpx.id);
    rec.frame = g.gpx.frame;
    rec.gpsWeek = -1;
    rec.timeOfWeek = timeOk ? static_cast<int32_t>(g.gpx.tow) : 0;
    rec.weekday = g.gpx.weekday;
    rec.hour = g.gpx.hour;
    rec.minute = g.gpx.minute;
    rec.seconds = g.gpx.seconds;
    rec.crc = -1;

    char line[1024];
    int n = std::snprintf(line, sizeof line, "%x %d %s %02d:%02d:%06.3f ", g.gpx.id, g.gpx.frame,
                          kWeekday[g.gpx.weekday % 7], g.gpx.hour, g.gpx.minute, g.gpx.seconds);
    get_lms6_latitude();
    get_lms6_longitude();
    if (get_lms6_altitude() == 0) {
        get_lms6_velocity();
        const double dt = (static_cast<double>(g.gpx.tow) - static_cast<double>(g.gpx.prevTow)) * 0.001;
        g.gpx.prevTow = g.gpx.tow;
        g.gpx.speed = std::sqrt(g.gpx.vE * g.gpx.vE + g.gpx.vN * g.gpx.vN);
        double dir = std::atan2(g.gpx.vE, g.gpx.vN) * 57.29577951308232;
        g.gpx.direction = dir < 0 ? dir + 360.0 : dir;
        g.gpx.climb = g.gpx.vU;
        // The climb from two altitudes needs a previous one of this flight.
        if (dt >= 0.5 && dt < 30.0 && g.gpx.prevAltValid) g.gpx.climb = (g.gpx.alt - g.gpx.prevAlt) / dt;
        g.gpx.prevAlt = g.gpx.alt;
        g.gpx.prevAltValid = true;
        rec.hasFix = 1;
        rec.latitude = g.gpx.lat;
        rec.longitude = g.gpx.lon;
        rec.altitude = g.gpx.alt;
        rec.velocityEast = g.gpx.vE;
        rec.velocityNorth = g.gpx.vN;
        rec.velocityUp = g.gpx.vU;
        rec.speed = g.gpx.speed;
        rec.direction = g.gpx.direction;
        rec.climb = g.gpx.climb;
        FillBearing(rec);
        n = AppendPosition(line, sizeof line, n, rec, false);
    }
    PutFrameLine(line, sizeof line, n);
    g.good++;
    PushRecord(rec);
}

int increment_buffer_position(void) {
    g.bufpos = (g.bufpos + 1) % 48;
    return g.bufpos;
}

int compare_buffer_to_header(void) {
    int same = 0, inverse = 0;
    int at = g.bufpos < 0 ? 0 : g.bufpos;
    for (int i = 47; i >= 0; --i) {
        if (g.buf[at] == kHeader[i]) ++same;
        if (g.buf[at] == invert_the_cb(kHeader[i])) ++inverse;
        at = at == 0 ? 47 : at - 1;
    }
    return same == 48 ? 1 : inverse == 48 ? -1 : 0;
}

char invert_the_cb(char c) { return c == '0' ? '1' : c == '1' ? '0' : c; }

void TarvikLms6SetFrameBytes(const uint8_t *bytes, int count) {
    std::memset(g.bytes, 0, sizeof g.bytes);
    if (bytes != nullptr && count > 0) std::memcpy(g.bytes, bytes, static_cast<size_t>(std::min(count, 300)));
}

int TarvikLms6GoodFrames(void) { return g.good; }

}  // extern "C"
