// V41 frames: whitening, Reed-Solomon over the two interleaved codewords, the
// CRC of each block, and the fields of the status, GPS time and position blocks.
#include <bit>
#include <cmath>
#include <cstring>

#include "coding/crc16.h"
#include "decoders/radiosonde/sonde_internal.h"

namespace sonde::v41 {

const uint8_t kMask[64] = {
    0x96, 0x83, 0x3E, 0x51, 0xB1, 0x49, 0x08, 0x98, 0x32, 0x05, 0x59, 0x0E, 0xF9, 0x44, 0xC6, 0x26,
    0x21, 0x60, 0xC2, 0xEA, 0x79, 0x5D, 0x6D, 0xA1, 0x54, 0x69, 0x47, 0x0C, 0xDC, 0xE8, 0x5C, 0xF1,
    0xF7, 0x76, 0x82, 0x7F, 0x07, 0x99, 0xA2, 0x2C, 0x93, 0x7C, 0x30, 0x63, 0xF5, 0x10, 0x2E, 0x61,
    0xD0, 0xBC, 0xB4, 0xB6, 0x06, 0xAA, 0xF4, 0x23, 0x78, 0x6E, 0x3B, 0xAE, 0xBF, 0x7B, 0x4C, 0xC1};

namespace {

constexpr int kRsRoots = 24;
constexpr int kParity = 8;     // first parity byte
constexpr int kMessage = 56;   // first message byte (the frame type)
constexpr int kStatus = 57;    // 0x79, 40 bytes
constexpr int kGpsInfo = 147;  // 0x7C, 30 bytes
constexpr int kGpsPos = 274;   // 0x7B, 21 bytes

uint32_t Le(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// A block [type][length][data][crc, little-endian] at `at` of the de-whitened frame.
bool BlockOk(const uint8_t *d, int frameLength, int at, uint8_t type, uint8_t length) {
    if (at + 4 + length > frameLength || d[at] != type || d[at + 1] != length) return false;
    uint16_t crc = coding::Crc16(coding::kCrc16Ibm3740, std::span<const uint8_t>(d + at + 2, length));
    return crc == (d[at + 2 + length] | (d[at + 3 + length] << 8));
}

}  // namespace

int FrameLength(uint8_t rawType) {
    uint8_t t = static_cast<uint8_t>(rawType ^ kMask[kMessage % 64]);
    return std::popcount(static_cast<unsigned>(t ^ 0x0F)) <= std::popcount(static_cast<unsigned>(t ^ 0xF0))
               ? kFrameShort
               : kFrameMax;
}

void EcefToGeodetic(double x, double y, double z, double &lat, double &lon, double &h) {
    constexpr double a = 6378137.0, b = 6356752.31424518;
    constexpr double e2 = 0.006694379990141124, ep2b = 42841.311513312336, e2a = 42697.67270717874;
    const double p = std::sqrt(x * x + y * y);
    const double t = std::atan2(z * a, p * b);
    const double st = std::sin(t), ct = std::cos(t);
    const double phi = std::atan2(z + ep2b * st * st * st, p - e2a * ct * ct * ct);
    const double lam = std::atan2(y, x);
    const double sp = std::sin(phi);
    const double n = a / std::sqrt(1.0 - e2 * sp * sp);
    lat = phi * 57.29577951308232;
    lon = lam * 57.29577951308232;
    // Near the poles p / cos(phi) loses precision; |z| / sin(phi) does not.
    h = std::fabs(std::cos(phi)) > 0.1 ? p / std::cos(phi) - n : std::fabs(z) / std::fabs(sp) - n * (1.0 - e2);
}

Result Decode(uint8_t *raw, int length) {
    Result r;
    if (length != kFrameShort) length = kFrameMax;
    uint8_t d[kFrameMax];
    for (int i = 0; i < kFrameMax; ++i) d[i] = i < kHeaderBytes ? raw[i] : static_cast<uint8_t>(raw[i] ^ kMask[i % 64]);
    // Bytes past a standard frame are zeros of the (shortened) codewords.
    for (int i = length; i < kFrameMax; ++i) d[i] = 0;

    r.rsOk = true;
    for (int c = 0; c < 2; ++c) {
        uint8_t cw[255];
        std::memcpy(cw, d + kParity + kRsRoots * c, kRsRoots);
        for (int i = 0; i < 231; ++i) {
            int at = kMessage + 2 * i + c;
            cw[kRsRoots + i] = at < length ? d[at] : 0;
        }
        uint8_t before[255];
        std::memcpy(before, cw, sizeof cw);
        int fixed = RsDecode(cw, kRsRoots);
        bool padTouched = false;
        for (int i = 0; i < 231 && fixed > 0; ++i)
            if (kMessage + 2 * i + c >= length && cw[kRsRoots + i] != 0) padTouched = true;
        if (fixed < 0 || padTouched) {
            r.rsOk = false;
            continue;
        }
        r.rsCorrected += fixed;
        std::memcpy(d + kParity + kRsRoots * c, cw, kRsRoots);
        for (int i = 0; i < 231; ++i) {
            int at = kMessage + 2 * i + c;
            if (at < length) d[at] = cw[kRsRoots + i];
        }
        (void)before;
    }
    // Hand the mended bytes back, whitened as received.
    if (r.rsOk && r.rsCorrected > 0)
        for (int i = kHeaderBytes; i < length; ++i) raw[i] = static_cast<uint8_t>(d[i] ^ kMask[i % 64]);

    r.statusOk = BlockOk(d, length, kStatus, 0x79, 0x28);
    r.frameNumber = static_cast<int>(Le(d + 59, 2));
    r.idPrintable = true;
    for (int i = 0; i < 8; ++i) {
        uint8_t ch = d[61 + i];
        if (ch < 32 || ch > 126) {
            r.idPrintable = false;
            ch = '*';
        }
        r.id[i] = static_cast<char>(ch);
    }
    r.timeOk = BlockOk(d, length, kGpsInfo, 0x7C, 0x1E);
    r.week = static_cast<int>(Le(d + 149, 2));
    r.timeOfWeek = static_cast<int32_t>(Le(d + 151, 4));

    // The position block as stored, one bit late (an extra bit was received before
    // it) or one bit early (a bit was lost).
    for (int shift : {0, 1, -1}) {
        uint8_t p[kFrameMax];
        std::memcpy(p, d, sizeof p);
        if (shift != 0) {
            for (int k = kGpsPos; k < kGpsPos + 25 && k + 1 < length; ++k) {
                int v = shift > 0 ? ((raw[k + 1] << 8 | raw[k]) >> 1) & 0xFF : ((raw[k] << 8 | raw[k - 1]) >> 7) & 0xFF;
                p[k] = static_cast<uint8_t>(v ^ kMask[k % 64]);
            }
        }
        if (BlockOk(p, length, kGpsPos, 0x7B, 0x15)) {
            r.positionOk = true;
            r.alignment = shift;
            const uint8_t *q = p + kGpsPos + 2;
            r.x = static_cast<int32_t>(Le(q, 4)) * 0.01;
            r.y = static_cast<int32_t>(Le(q + 4, 4)) * 0.01;
            r.z = static_cast<int32_t>(Le(q + 8, 4)) * 0.01;
            r.vx = static_cast<int16_t>(Le(q + 12, 2)) * 0.01;
            r.vy = static_cast<int16_t>(Le(q + 14, 2)) * 0.01;
            r.vz = static_cast<int16_t>(Le(q + 16, 2)) * 0.01;
            break;
        }
    }
    return r;
}

}  // namespace sonde::v41
