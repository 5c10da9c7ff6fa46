// Radiosonde test transmitters (see sonde_tx.h).
#include "support/tx/sonde_tx.h"

#include <cmath>
#include <cstring>

namespace sondetx {

namespace {

// Builds the byte frames and line bits of three radiosonde signals and, for V41 and LMS6, their
// audio. A frame function lays the fields into a byte vector, a later step turns bytes into bits
// or symbols, and Nrz shapes those into samples. Order matters: fields go in before the CRC over
// them, and in V41 the block CRCs come before the Reed-Solomon parity and the parity before
// whitening. Only ConvolutionalEncoder keeps state from one call to the next.
constexpr double kPi = 3.14159265358979323846;

// ---- GF(256), polynomial x^8 + x^4 + x^3 + x^2 + 1 ----
uint8_t GfMul(uint8_t a, uint8_t b) {
    // Shift-and-add: each set bit of b XORs in a times that power of x. 0x1D is x^8 reduced by the
    // polynomial, which keeps a within 8 bits: GfMul(0x80, 2) gives 0x1D.
    uint8_t p = 0;
    while (b) {
        if (b & 1) p ^= a;
        b >>= 1;
        a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1D : 0));
    }
    return p;
}

// Systematic RS(255,231), roots alpha^0..alpha^23: the parity p(x) = m(x) x^24 mod g(x),
// coefficients of x^0..x^23, for the message coefficients of x^24..x^254.
void RsParity(const uint8_t msg[231], uint8_t parity[24]) {
    uint8_t gen[25] = {1};
    uint8_t root = 1;
    for (int j = 0; j < 24; ++j) {
        // Multiplies the generator so far by (x + root). i runs downwards because gen[i] needs the
        // old gen[i - 1].
        for (int i = j + 1; i >= 1; --i) gen[i] = static_cast<uint8_t>(gen[i - 1] ^ GfMul(gen[i], root));
        gen[0] = GfMul(gen[0], root);
        root = GfMul(root, 2);
    }
    // Polynomial remainder: start from m(x) x^24 and cancel from the top.
    uint8_t work[255] = {};
    std::memcpy(work + 24, msg, 231);
    for (int deg = 254; deg >= 24; --deg) {
        uint8_t c = work[deg];
        if (c == 0) continue;
        // gen[24] is 1, so this clears work[deg] exactly and otherwise touches only the 24
        // coefficients below it. After the last step work[0..23] holds the remainder.
        for (int i = 0; i <= 24; ++i) work[deg - 24 + i] ^= GfMul(c, gen[i]);
    }
    std::memcpy(parity, work, 24);
}

// The vector must already reach at + n, since nothing here grows it. Bits above the nth byte are
// dropped, so negative values cast to unsigned keep their two's complement form.
void PutLe(std::vector<uint8_t> &f, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutBe(std::vector<uint8_t> &f, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Writes block [type][len][data...][crc] at `at`; returns the position after it.
size_t Block(std::vector<uint8_t> &f, size_t at, uint8_t type, uint8_t len) {
    f[at] = type;
    f[at + 1] = len;
    // The CRC covers only the data, not type or len, and is stored low byte first. The data must
    // be in place before the call; a field written later would leave a stale CRC.
    uint16_t c = Crc16(0xFFFF, f.data() + at + 2, len);
    f[at + 2 + len] = static_cast<uint8_t>(c & 0xFF);
    f[at + 3 + len] = static_cast<uint8_t>(c >> 8);
    return at + 4 + len;
}

const uint8_t kWhitening[64] = {
    0x96, 0x83, 0x3E, 0x51, 0xB1, 0x49, 0x08, 0x98, 0x32, 0x05, 0x59, 0x0E, 0xF9, 0x44, 0xC6, 0x26,
    0x21, 0x60, 0xC2, 0xEA, 0x79, 0x5D, 0x6D, 0xA1, 0x54, 0x69, 0x47, 0x0C, 0xDC, 0xE8, 0x5C, 0xF1,
    0xF7, 0x76, 0x82, 0x7F, 0x07, 0x99, 0xA2, 0x2C, 0x93, 0x7C, 0x30, 0x63, 0xF5, 0x10, 0x2E, 0x61,
    0xD0, 0xBC, 0xB4, 0xB6, 0x06, 0xAA, 0xF4, 0x23, 0x78, 0x6E, 0x3B, 0xAE, 0xBF, 0x7B, 0x4C, 0xC1};

}  // namespace

uint16_t Crc16(uint16_t init, const uint8_t *data, size_t n) {
    uint16_t c = init;
    for (size_t i = 0; i < n; ++i) {
        for (int k = 7; k >= 0; --k) {
            bool in = ((data[i] >> k) & 1) != ((c >> 15) & 1);
            c = static_cast<uint16_t>(c << 1);
            if (in) c ^= 0x1021;
        }
    }
    return c;
}

void GeodeticToEcef(double latDeg, double lonDeg, double h, double &x, double &y, double &z) {
    const double a = 6378137.0, f = 1.0 / 298.257223563, e2 = f * (2 - f);
    const double phi = latDeg * kPi / 180, lam = lonDeg * kPi / 180;
    // Radius of curvature in the prime vertical, equal to a at the equator. Latitude 0, longitude
    // 0, height 0 gives (6378137, 0, 0).
    const double n = a / std::sqrt(1 - e2 * std::sin(phi) * std::sin(phi));
    x = (n + h) * std::cos(phi) * std::cos(lam);
    y = (n + h) * std::cos(phi) * std::sin(lam);
    z = (n * (1 - e2) + h) * std::sin(phi);
}

void EnuToEcefVelocity(double latDeg, double lonDeg, double vn, double ve, double vu, double &vx, double &vy,
                       double &vz) {
    const double phi = latDeg * kPi / 180, lam = lonDeg * kPi / 180;
    const double sp = std::sin(phi), cp = std::cos(phi), sl = std::sin(lam), cl = std::cos(lam);
    // Columns: east, north, up unit vectors in ECEF.
    vx = -sl * ve - sp * cl * vn + cp * cl * vu;
    vy = cl * ve - sp * sl * vn + cp * sl * vu;
    vz = cp * vn + sp * vu;
}

void AppendBitsLsbFirst(std::vector<uint8_t> &bits, const uint8_t *bytes, size_t n) {
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 8; ++k) bits.push_back((bytes[i] >> k) & 1);
}

std::vector<uint8_t> Filler(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    // A xorshift generator cannot leave state 0, so the seed is mixed first: seed 0 starts from
    // 12345. Equal seeds give equal bytes.
    uint32_t s = seed * 2654435761u + 12345u;
    for (auto &b : out) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        b = static_cast<uint8_t>(s >> 7);
    }
    return out;
}

std::vector<float> Nrz(const std::vector<uint8_t> &bits, double baud, double rate, double bt, double amplitude,
                       double clock) {
    const double spb = rate / (baud * clock);
    const size_t n = static_cast<size_t>(std::ceil(bits.size() * spb));
    std::vector<float> level(n);
    for (size_t i = 0; i < n; ++i) {
        // Each sample takes the bit under its centre, counted from the start of the signal, so a
        // fractional spb causes no drift. Because n is rounded up, the last centre can pass the
        // last bit: one bit at 3.2 samples gives n = 4, and 3.5 / 3.2 would select bit 1 without
        // the clamp.
        size_t b = static_cast<size_t>((i + 0.5) / spb);
        if (b >= bits.size()) b = bits.size() - 1;
        level[i] = bits[b] ? 1.0f : -1.0f;
    }
    if (bt <= 0) {
        for (auto &v : level) v = static_cast<float>(v * amplitude);
        return level;
    }
    // Gaussian pulse shaping: sigma = sqrt(ln 2) / (2 pi BT) bit periods.
    const double sigma = std::sqrt(std::log(2.0)) / (2 * kPi * bt) * spb;
    // The kernel is cut at three sigma. With 10 samples a bit and BT 0.5, sigma is about 2.65
    // samples, half is 8 and there are 17 taps.
    const int half = static_cast<int>(std::ceil(3 * sigma));
    std::vector<double> h(2 * half + 1);
    double sum = 0;
    for (int k = -half; k <= half; ++k) sum += h[k + half] = std::exp(-0.5 * k * k / (sigma * sigma));
    for (auto &v : h) v /= sum;
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
        double acc = 0;
        for (int k = -half; k <= half; ++k) {
            long j = static_cast<long>(i) + k;
            // Repeats the end levels beyond the signal, so it does not fade towards zero there.
            j = j < 0 ? 0 : (j >= static_cast<long>(n) ? static_cast<long>(n) - 1 : j);
            acc += h[k + half] * level[static_cast<size_t>(j)];
        }
        out[i] = static_cast<float>(acc * amplitude);
    }
    return out;
}

// ---- V41 ----------------------------------------------------------------------------
std::vector<uint8_t> V41PlainFrame(const V41Fields &f) {
    const size_t len = f.extended ? 518 : 320;
    std::vector<uint8_t> d(518, 0);
    const uint8_t header[8] = {0x10, 0xB6, 0xCA, 0x11, 0x22, 0x96, 0x12, 0xF8};
    std::memcpy(d.data(), header, 8);
    d[56] = f.extended ? 0xF0 : 0x0F;
    // Status block: frame number, identifier, then battery, flags and the like (zero).
    PutLe(d, 59, static_cast<uint32_t>(f.frame), 2);
    for (size_t i = 0; i < 8; ++i) d[61 + i] = i < f.id.size() ? static_cast<uint8_t>(f.id[i]) : ' ';
    // The blocks start at 57, 101, 147, 181 and 274, and the position block ends at 299. The last
    // block fills the rest: 299 + 4 + 17 = 320, or 299 + 4 + 215 = 518. Changing one length means
    // making it up in another.
    size_t at = Block(d, 57, 0x79, 0x28);
    at = Block(d, at, 0x7A, 0x2A);  // measurements
    PutLe(d, at + 2, static_cast<uint32_t>(f.week), 2);
    PutLe(d, at + 4, static_cast<uint32_t>(f.timeOfWeek), 4);
    at = Block(d, at, 0x7C, 0x1E);  // GPS time
    at = Block(d, at, 0x7D, 0x59);  // GPS raw data
    if (f.havePosition) {
        double x, y, z, vx, vy, vz;
        GeodeticToEcef(f.lat, f.lon, f.alt, x, y, z);
        EnuToEcefVelocity(f.lat, f.lon, f.vn, f.ve, f.vu, vx, vy, vz);
        // Position is in centimetres as signed 32-bit values, velocity in cm/s as signed 16-bit
        // ones, so each velocity component must stay within about 327 m/s.
        PutLe(d, at + 2, static_cast<uint32_t>(static_cast<int32_t>(std::lround(x * 100))), 4);
        PutLe(d, at + 6, static_cast<uint32_t>(static_cast<int32_t>(std::lround(y * 100))), 4);
        PutLe(d, at + 10, static_cast<uint32_t>(static_cast<int32_t>(std::lround(z * 100))), 4);
        PutLe(d, at + 14, static_cast<uint32_t>(static_cast<int16_t>(std::lround(vx * 100))), 2);
        PutLe(d, at + 16, static_cast<uint32_t>(static_cast<int16_t>(std::lround(vy * 100))), 2);
        PutLe(d, at + 18, static_cast<uint32_t>(static_cast<int16_t>(std::lround(vz * 100))), 2);
        d[at + 20] = 9;  // satellites
        at = Block(d, at, 0x7B, 0x15);
    } else {
        at = Block(d, at, 0x7B, 0x15);  // no fix yet: the receiver reports the earth's centre
    }
    if (!f.extended) {
        Block(d, at, 0x76, 0x11);  // padding to 320
    } else {
        // An extended frame carries auxiliary data in the rest.
        size_t xlen = 518 - at - 4;
        if (xlen > 255) xlen = 255;
        Block(d, at, 0x7E, static_cast<uint8_t>(xlen));
    }
    // Two codewords, message bytes interleaved from byte 56; bytes past the frame are zero.
    for (int c = 0; c < 2; ++c) {
        uint8_t msg[231];
        for (int i = 0; i < 231; ++i) {
            // Codeword 0 takes the even positions and codeword 1 the odd ones, up to 56 + 2 * 230
            // + 1 = 517, the last byte of an extended frame. Parity goes into bytes 8 to 55,
            // outside both messages.
            size_t p = 56 + 2 * static_cast<size_t>(i) + c;
            msg[i] = p < len ? d[p] : 0;
        }
        RsParity(msg, d.data() + 8 + 24 * c);
    }
    d.resize(len);
    return d;
}

std::vector<uint8_t> V41AirFrame(const V41Fields &f) {
    std::vector<uint8_t> d = V41PlainFrame(f);
    // The table index counts from the start of the frame, so byte 8 uses entry 8. Applying the
    // same XOR again restores the plain frame.
    for (size_t i = 8; i < d.size(); ++i) d[i] ^= kWhitening[i % 64];
    return d;
}

std::vector<float> V41Audio(const std::vector<std::vector<uint8_t>> &airFrames, bool inverted, double amplitude,
                            double clock) {
    std::vector<uint8_t> bits;
    uint32_t seed = 1;
    for (const auto &fr : airFrames) {
        size_t start = bits.size();
        AppendBitsLsbFirst(bits, fr.data(), fr.size());
        // A 320-byte frame has 2,560 bits and needs 2,240 of filler. The seed advances so that
        // successive seconds get different filler.
        std::vector<uint8_t> fill = Filler(600, seed++);
        size_t k = 0;
        while (bits.size() - start < 4800) bits.push_back((fill[k / 8 % fill.size()] >> (k % 8)) & 1), ++k;
    }
    if (inverted)
        for (auto &b : bits) b ^= 1;
    return Nrz(bits, 4800.0, 48000.0, 0.5, amplitude, clock);
}

// ---- LMS6 ----------------------------------------------------------------------------
std::vector<uint8_t> Lms6FrameBytes(const Lms6Fields &f) {
    std::vector<uint8_t> b(34, 0);
    PutBe(b, 0, f.id, 3);
    PutBe(b, 3, static_cast<uint32_t>(f.frame), 2);
    PutBe(b, 5, f.timeOfWeek, 4);
    // The scale is slightly under 2^32 / 360, so 180 degrees becomes 2,147,483,520 and still fits
    // a signed 32-bit value.
    PutBe(b, 13, static_cast<uint32_t>(static_cast<int32_t>(std::lround(f.lat * 11930464.0))), 4);
    PutBe(b, 17, static_cast<uint32_t>(static_cast<int32_t>(std::lround(f.lon * 11930464.0))), 4);
    PutBe(b, 21, static_cast<uint32_t>(static_cast<int32_t>(std::lround(f.alt * 1000))), 4);
    // Velocities are mm/s in 24-bit two's complement: -2.25 m/s is -2250, sent as FF F7 36.
    PutBe(b, 25, static_cast<uint32_t>(static_cast<int32_t>(std::lround(f.ve * 1000))) & 0xFFFFFF, 3);
    PutBe(b, 28, static_cast<uint32_t>(static_cast<int32_t>(std::lround(f.vn * 1000))) & 0xFFFFFF, 3);
    PutBe(b, 31, static_cast<uint32_t>(static_cast<int32_t>(std::lround(f.vu * 1000))) & 0xFFFFFF, 3);
    return b;
}

std::vector<uint8_t> Lms6Second(const Lms6Fields &f) {
    std::vector<uint8_t> s = {0xCA, 0xCA, 0xCA, 0xCA, 0x24, 0x54, 0x00, 0x00, 0x00};
    std::vector<uint8_t> frame = Lms6FrameBytes(f);
    s.insert(s.end(), frame.begin(), frame.end());
    // 43 bytes are used so far, leaving 257. At two symbols a bit, 300 bytes make 4,800 symbols,
    // one second of Lms6Audio.
    std::vector<uint8_t> fill = Filler(300 - s.size(), static_cast<uint32_t>(f.frame));
    s.insert(s.end(), fill.begin(), fill.end());
    return s;
}

void ConvolutionalEncoder::Encode(const std::vector<uint8_t> &bytes, std::vector<uint8_t> &symbols) {
    for (uint8_t byte : bytes)
        for (int k = 0; k < 8; ++k) {
            // The register holds this bit and the six before it. From state 0, inputs 1, 0 are
            // sent as 1, 0, 1, 1. Successive seconds of one signal must pass through the same
            // object in order.
            state_ = ((state_ << 1) | ((byte >> k) & 1u)) & 0x7F;  // bit 0: the current input
            const unsigned c0 = __builtin_parity(state_ & 0x4F);
            const unsigned c1 = __builtin_parity(state_ & 0x6D);
            symbols.push_back(static_cast<uint8_t>(c0));
            symbols.push_back(static_cast<uint8_t>(c1 ^ 1u));
        }
}

std::vector<float> Lms6Audio(const std::vector<uint8_t> &symbols, bool inverted, double amplitude, double clock) {
    std::vector<uint8_t> s = symbols;
    if (inverted)
        for (auto &b : s) b ^= 1;
    return Nrz(s, 4800.0, 48000.0, 0.5, amplitude, clock);
}

// ---- Mark2 ----------------------------------------------------------------------------
std::vector<uint8_t> Mark2GpsFrame(const Mark2Gps &g) {
    const int n = g.satellites;
    // With 4 satellites length is 84 and the frame 96 bytes: satellite filler fills bytes 42 to
    // 93, and the CRC 94 and 95.
    const int length = 32 + 13 * n;  // the frame is length + 12 bytes with its check bytes
    std::vector<uint8_t> f(static_cast<size_t>(length + 12), 0);
    f[0] = '$';
    f[1] = 'R';
    f[2] = 'T';
    f[3] = '1';
    PutBe(f, 4, g.id, 2);
    PutBe(f, 6, g.counter, 2);
    PutBe(f, 8, static_cast<uint32_t>(length), 2);
    PutBe(f, 10, static_cast<uint32_t>(g.timeOfWeek), 4);
    PutBe(f, 18, static_cast<uint32_t>(static_cast<int32_t>(std::lround(g.lat / 180.0 * 2147483648.0))), 4);
    PutBe(f, 22, static_cast<uint32_t>(static_cast<int32_t>(std::lround(g.lon / 180.0 * 2147483648.0))), 4);
    PutBe(f, 26, static_cast<uint32_t>(static_cast<int32_t>(std::lround(g.alt * 1000))), 4);
    f[41] = static_cast<uint8_t>(n);
    std::vector<uint8_t> sats = Filler(static_cast<size_t>(13 * n), g.counter);
    std::memcpy(f.data() + 42, sats.data(), sats.size());
    uint16_t c = Crc16(0, f.data(), f.size() - 2);  // CRC-16/XMODEM
    PutBe(f, f.size() - 2, c, 2);
    return f;
}

std::vector<uint8_t> Mark2PtuFrame(uint16_t id, uint16_t counter) {
    const int total = 68;
    std::vector<uint8_t> f(total, 0);
    f[0] = '$';
    f[1] = 'R';
    f[2] = 'M';
    f[3] = '2';
    PutBe(f, 4, id, 2);
    PutBe(f, 6, counter, 2);
    // Low byte of the 16-bit length at offset 8; the high byte stays 0.
    f[9] = static_cast<uint8_t>(total - 12);
    std::vector<uint8_t> body = Filler(total - 12, counter + 7u);
    std::memcpy(f.data() + 10, body.data(), total - 12);
    uint16_t c = Crc16(0, f.data(), f.size() - 2);
    PutBe(f, f.size() - 2, c, 2);
    return f;
}

std::vector<uint8_t> Mark2Bits(const std::vector<uint8_t> &bytes, int idleBits) {
    // idleBits must not be negative, as the cast would make it a huge size. The idle 1s turn the
    // first start bit into a change of level.
    std::vector<uint8_t> bits(static_cast<size_t>(idleBits), 1);
    for (uint8_t b : bytes) {
        bits.push_back(0);
        for (int k = 0; k < 8; ++k) bits.push_back((b >> k) & 1);
        bits.push_back(1);
    }
    return bits;
}

}  // namespace sondetx
