// IQ recording formats (see iq_format.h).
#include "sdr/iq_format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <cstring>

namespace tarvik::sdr {

namespace {

// Turns raw IQ bytes into doubles, maps times to byte offsets, and handles two binary layouts, the
// chain description and the WAV header. The integer helpers assemble values byte by byte, so their
// results don't depend on host byte order or alignment. Both parsers check the length before they
// read, and report a refusal through a local lambda that fills the optional reason. No function
// keeps state between calls, so they can be called in any order.
uint32_t Le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Going through memcpy allows an unaligned p, which a pointer cast would not.
double F64(const uint8_t *p) {
    double d;
    std::memcpy(&d, p, sizeof d);
    return d;
}
int32_t I32(const uint8_t *p) { return static_cast<int32_t>(Le32(p)); }

}  // namespace

int ComponentBytes(int bits) {
    switch (bits) {
    case 8: return 1;
    case 16: return 2;
    case 24: return 3;
    case 32: return 4;
    default: return 0;
    }
}

bool ConvertIq(const uint8_t *b, size_t count, int bits, double *out) {
    if (b == nullptr || out == nullptr || ComponentBytes(bits) == 0) return false;
    const size_t n = 2 * count;
    switch (bits) {
    case 8:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(static_cast<int>(b[i]) - 128);
        break;
    case 16: {
        size_t i = 0;
#if defined(__SSE2__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // Four values at a time: sign-extend to 32 bits, then two to double per register.
        for (; i + 4 <= n; i += 4) {
            // Loads exactly eight bytes, the four components the loop condition has ensured, so
            // the read stays inside the input.
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(b + 2 * i));
            // Doubling each 16-bit value fills the upper half of a 32-bit lane, and the arithmetic
            // shift brings it down with its sign: 0xFFFE becomes 0xFFFEFFFE, then -2.
            const __m128i w = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
            _mm_storeu_pd(out + i, _mm_cvtepi32_pd(w));
            // The conversion reads only the two low lanes, so 0xEE first moves lanes 2 and 3 down.
            _mm_storeu_pd(out + i + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(w, 0xEE)));
        }
#endif
        for (; i < n; ++i) out[i] = static_cast<int16_t>(Le16(b + 2 * i));
        break;
    }
    case 24:
        for (size_t i = 0; i < n; ++i) {
            const uint8_t *p = b + 3 * i;
            // Sign-extend by placing the 24 bits at the top of a 32-bit word.
            const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                                   static_cast<uint32_t>(p[2]) << 24) >>
                              8;
            // Puts 24-bit data on the 16-bit scale: bytes FF FF 7F are 8388607, which gives about
            // 32767.996.
            out[i] = v * (1.0 / 256.0);
        }
        break;
    case 32:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<int32_t>(Le32(b + 4 * i)) * (1.0 / 65536.0);
        break;
    }
    return true;
}

int64_t BytePosition(double seconds, double rate, int bits, int64_t offset) {
    const int fb = FrameBytes(bits);
    // The negated comparisons also reject NaN, which compares false with everything.
    if (fb == 0 || !(seconds >= 0) || !(rate > 0) || !std::isfinite(seconds) || !std::isfinite(rate) || offset < 0)
        return -1;
    const double frames = std::floor(seconds * rate);
    // Must precede the cast, since converting a double too large for int64_t is undefined; an
    // infinite product is caught here too.
    if (frames > 9.0e15 / fb) return -1;
    // Half a second at 48000 Hz with 16 bits and offset 44 is 24000 frames of 4 bytes, so 96044.
    return offset + static_cast<int64_t>(frames) * fb;
}

bool ParseChain(const uint8_t *desc, size_t size, std::vector<ChainEntry> &out, std::string *why) {
    // Clearing out here means a bad third file leaves no partial chain of the first two.
    auto refuse = [&](const std::string &reason) {
        if (why != nullptr) *why = reason;
        out.clear();
        return false;
    };
    out.clear();
    if (desc == nullptr || size < 1) return refuse("no description");
    const int count = desc[0];
    if (count < 1) return refuse("no files");
    // Covers every read in the loop: two files need 12000 bytes, and the last field read ends at
    // byte 532 of its 1000-byte entry.
    if (size < ChainBytes(count)) return refuse("description shorter than its file count");
    for (int i = 0; i < count; ++i) {
        const uint8_t *e = desc + kChainHeaderBytes + kChainEntryBytes * static_cast<size_t>(i);
        // The limit keeps a path without its NUL from running into the fields behind it; a length
        // of 500 signals that case.
        const size_t len = strnlen(reinterpret_cast<const char *>(e), kChainPathBytes);
        const std::string n = "file " + std::to_string(i) + ": ";
        if (len == kChainPathBytes) return refuse(n + "path not NUL-terminated within 500 bytes");
        if (len == 0) return refuse(n + "empty path");
        ChainEntry c;
        c.path.assign(reinterpret_cast<const char *>(e), len);
        c.start = F64(e + 500);
        c.duration = F64(e + 508);
        c.offset = I32(e + 516);
        for (int k = 0; k < 3; ++k) c.extra[k] = I32(e + 520 + 4 * k);
        if (!std::isfinite(c.start) || c.start < 0) return refuse(n + "bad start");
        if (!std::isfinite(c.duration) || !(c.duration > 0)) return refuse(n + "bad duration");
        if (c.offset < 0) return refuse(n + "negative data offset");
        out.push_back(std::move(c));
    }
    return true;
}

// Both ends of a span are inclusive, so a time on the border of two adjoining files yields the
// lower index.
int FindChainFile(const std::vector<ChainEntry> &chain, double t) {
    for (size_t i = 0; i < chain.size(); ++i)
        if (chain[i].Contains(t)) return static_cast<int>(i);
    return -1;
}

void MakeWavHeader(uint8_t h[44], uint32_t samples) {
    // At the cap the data size is 4294967258 and the RIFF size 4294967294, both still within 32
    // bits.
    if (samples > kWavMaxSamples) samples = kWavMaxSamples;
    const uint32_t data = 2 * samples;
    std::memcpy(h, "RIFF", 4);
    // The RIFF size leaves out the file's first 8 bytes: 44100 samples give 88200 data bytes and
    // 88236 here.
    Put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, 1);
    Put32(h + 24, 44100);
    Put32(h + 28, 88200);
    Put16(h + 32, 2);
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    Put32(h + 40, data);
}

bool CheckCanonicalWav(const uint8_t *h, size_t n, uint64_t fileSize, uint32_t *samples, std::string *why) {
    auto refuse = [&](const char *reason) {
        if (why != nullptr) *why = reason;
        return false;
    };
    // Has to come first, as the checks after it read up to byte 43.
    if (h == nullptr || n < 44 || fileSize < 44) return refuse("shorter than a WAV header");
    if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0) return refuse("not a RIFF WAVE file");
    if (Le32(h + 16) != 16 || Le16(h + 20) != 1) return refuse("not a plain PCM format chunk");
    if (Le16(h + 22) != 1 || Le32(h + 24) != 44100 || Le16(h + 34) != 16 || Le16(h + 32) != 2 ||
        Le32(h + 28) != 88200)
        return refuse("not mono 16-bit 44100 Hz");
    if (std::memcmp(h + 36, "data", 4) != 0) return refuse("extra chunks before the data");
    const uint32_t data = Le32(h + 40);
    if (data % 2 != 0 || Le32(h + 4) != 36u + data) return refuse("inconsistent chunk sizes");
    if (fileSize != 44u + static_cast<uint64_t>(data)) return refuse("data size does not match the file size");
    if (samples != nullptr) *samples = data / 2;
    return true;
}

}  // namespace tarvik::sdr
