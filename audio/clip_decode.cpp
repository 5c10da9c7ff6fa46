/*
 * Turns MP3 and WAV clips, from a path or from memory, into interleaved 16-bit samples and then
 * brings them to 44,100 Hz stereo. A decoder first clears the caller's Pcm, then fills it with
 * samples, rate and channel count; Normalise takes that same Pcm and swaps in the converted
 * samples. WAV files are read whole and parsed in memory, while MP3 data runs through a new mpg123
 * handle for each call. The library's one-time initialisation is the only state that calls share.
 * Both decoders cut a clip at kMaxValues samples.
 */
#include "audio/clip_decode.h"

#include <mpg123.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace clips {
namespace {

std::once_flag gMpgInit;

// Owns the decoder handle, so each return path, and a bad_alloc thrown while samples are
// collected, closes and deletes it.
struct Handle {
    mpg123_handle *h = nullptr;
    ~Handle() {
        if (h) {
            mpg123_close(h);
            mpg123_delete(h);
        }
    }
};

bool NewHandle(Handle &hd) {
    // Runs once per process, before the first handle is made, even when several threads decode at
    // the same time.
    std::call_once(gMpgInit, [] { mpg123_init(); });
    int err = 0;
    hd.h = mpg123_new(nullptr, &err);
    if (!hd.h) return false;
    mpg123_param(hd.h, MPG123_FLAGS, MPG123_QUIET | MPG123_GAPLESS, 0.0);
    // Clears the accepted output formats; the loop below then allows only signed 16-bit, mono or
    // stereo, at each rate the library offers. ReadAll depends on this when it counts two bytes
    // per sample.
    mpg123_format_none(hd.h);
    const long *rates = nullptr;
    size_t n = 0;
    mpg123_rates(&rates, &n);
    for (size_t i = 0; i < n; ++i) mpg123_format(hd.h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    return true;
}

// Reads until the end, a format change after the first format, or an error.
bool ReadAll(mpg123_handle *h, Pcm &out, bool feed) {
    std::vector<unsigned char> buf(1 << 16);
    long rate = 0;
    int channels = 0, enc = 0;
    bool haveFormat = false;
    for (;;) {
        size_t done = 0;
        const int r = mpg123_read(h, buf.data(), buf.size(), &done);
        // Reports the format before samples in it are taken, and can come with no data at all.
        if (r == MPG123_NEW_FORMAT) {
            long nr = 0;
            int nc = 0;
            mpg123_getformat(h, &nr, &nc, &enc);
            // A repeat of the same format is harmless. A real change ends the clip, since one Pcm
            // has a single rate and channel count.
            if (haveFormat && (nr != rate || nc != channels)) {
                my_syslog("clip: MP3 format changes mid-stream (%ld Hz %d ch -> %ld Hz %d ch); kept the first part",
                          rate, channels, nr, nc);
                break;
            }
            rate = nr;
            channels = nc;
            haveFormat = true;
        }
        if (done > 0 && haveFormat) {
            const size_t values = done / 2;
            // A block that would pass the limit is dropped whole, so a cut clip may end up to
            // 32,768 samples below it.
            if (out.values.size() + values > kMaxValues) {
                my_syslog("clip: MP3 longer than the largest clip; cut");
                break;
            }
            const size_t at = out.values.size();
            out.values.resize(at + values);
            std::memcpy(out.values.data() + at, buf.data(), values * 2);
        }
        // In feed mode all the bytes were handed over beforehand, so a request for more means the
        // end.
        if (r == MPG123_DONE || (feed && r == MPG123_NEED_MORE)) break;
        // An error ends the loop but not the result: what was decoded before it is kept and judged
        // below.
        if (r != MPG123_OK && r != MPG123_NEW_FORMAT) {
            if (r == MPG123_ERR) my_syslog("clip: MP3 decoding stopped: %s", mpg123_strerror(h));
            break;
        }
    }
    if (!haveFormat || out.values.empty() || (channels != 1 && channels != 2)) return false;
    out.rate = static_cast<uint32_t>(rate);
    out.channels = static_cast<uint32_t>(channels);
    // Keeps whole frames only: 7 stereo samples become 6.
    out.values.resize(out.values.size() / out.channels * out.channels);
    return !out.values.empty();
}

// Assembles little-endian bytes, whatever the machine's order or the pointer's alignment. The
// caller has checked that the bytes exist.
uint32_t U16(const uint8_t *p) { return p[0] | (p[1] << 8); }
uint32_t U32(const uint8_t *p) {
    // Widened before shifting, because a top byte of 128 or more shifted by 24 would overflow an
    // int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int16_t Sat16(double v) {
    // The negated test catches NaN too, which becomes 0.
    if (!(v > -32768.0)) return v != v ? 0 : -32768;
    // Rounds to the nearest integer; the range has been checked on both sides.
    return v > 32767.0 ? 32767 : static_cast<int16_t>(std::lrint(v));
}

}  // namespace

bool DecodeMp3File(const char *path, Pcm &out) {
    out = Pcm{};
    if (!path) return false;
    try {
        Handle hd;
        if (!NewHandle(hd)) return false;
        if (mpg123_open(hd.h, path) != MPG123_OK) {
            my_syslog("clip: cannot open %s", path);
            return false;
        }
        return ReadAll(hd.h, out, false);
    } catch (const std::bad_alloc &) {
        // Drops a partly filled result, so running out of memory leaves an empty Pcm.
        out = Pcm{};
        return false;
    }
}

bool DecodeMp3Memory(const uint8_t *data, size_t size, Pcm &out) {
    out = Pcm{};
    if (!data || size == 0) return false;
    try {
        Handle hd;
        if (!NewHandle(hd)) return false;
        if (mpg123_open_feed(hd.h) != MPG123_OK) return false;
        // The whole input goes in before the first read, which is why ReadAll is told that it is
        // feeding.
        if (mpg123_feed(hd.h, data, size) != MPG123_OK) return false;
        return ReadAll(hd.h, out, true);
    } catch (const std::bad_alloc &) {
        out = Pcm{};
        return false;
    }
}

bool DecodeWavMemory(const uint8_t *d, size_t size, Pcm &out) {
    out = Pcm{};
    // Twelve bytes hold the RIFF tag, the size and the WAVE tag; the size field is not relied on.
    if (!d || size < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) {
        my_syslog("clip: not a RIFF/WAVE file");
        return false;
    }
    uint32_t format = 0, channels = 0, rate = 0, bits = 0, blockAlign = 0;
    bool haveFmt = false;
    const uint8_t *data = nullptr;
    size_t dataBytes = 0;
    size_t at = 12;
    // Walks the chunks: 4 bytes of name, 4 of length, then the body. Unknown chunks are stepped
    // over, and the first data chunk counts.
    while (at + 8 <= size) {
        const uint32_t len = U32(d + at + 4);
        const size_t body = at + 8;
        const size_t avail = size - body;
        const size_t n = std::min<size_t>(len, avail);  // a chunk longer than the file is cut at its end
        if (std::memcmp(d + at, "fmt ", 4) == 0 && n >= 16) {
            format = U16(d + body);
            channels = U16(d + body + 2);
            rate = U32(d + body + 4);
            blockAlign = U16(d + body + 12);
            bits = U16(d + body + 14);
            if (format == 0xFFFE && n >= 40) format = U16(d + body + 24);  // extensible: the sub-format
            haveFmt = true;
        } else if (std::memcmp(d + at, "data", 4) == 0 && !data) {
            data = d + body;
            dataBytes = n;
        }
        // Chunk bodies are padded to an even length: one of 5 bytes is followed by the next header
        // 6 bytes on.
        const size_t next = body + static_cast<size_t>(len) + (len & 1u);
        // Ends at a chunk that reaches past the file, and also if the sum wrapped round, which
        // would send the walk backwards.
        if (next <= at || next > size) break;
        at = next;
    }
    if (!haveFmt || !data) {
        my_syslog("clip: WAV without fmt or data chunk");
        return false;
    }
    const bool pcm = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == 3 && (bits == 32 || bits == 64);
    // Below 1,000 Hz there is no sound to play, only a 44-fold (up to 44,100-fold) blow-up.
    if ((!pcm && !flt) || channels < 1 || channels > 2 || rate < 1000 || rate > 768000 ||
        blockAlign != channels * (bits / 8)) {
        my_syslog("clip: WAV format %u, %u channels, %u Hz, %u bits is not played", format, channels, rate, bits);
        return false;
    }
    const size_t bytesPer = bits / 8;
    size_t values = dataBytes / bytesPer;
    // Drops an incomplete last frame: 11 bytes of 16-bit stereo hold 5 samples, of which 4 are
    // used.
    values -= values % channels;
    if (values == 0) return false;
    if (values > kMaxValues) values = kMaxValues - kMaxValues % channels;
    out.values.resize(values);
    for (size_t i = 0; i < values; ++i) {
        const uint8_t *p = data + i * bytesPer;
        int16_t v = 0;
        if (pcm) {
            switch (bits) {
                // 8-bit samples are unsigned around 128: 0 gives -32768, 128 gives 0 and 255 gives
                // 32512.
                case 8: v = static_cast<int16_t>((static_cast<int>(p[0]) - 128) * 256); break;
                case 16: v = static_cast<int16_t>(U16(p)); break;
                // Keeps the upper two of three bytes; the lowest is cut off, not rounded.
                case 24: v = static_cast<int16_t>(static_cast<uint16_t>(p[1] | (p[2] << 8))); break;
                default: v = static_cast<int16_t>(static_cast<uint16_t>(p[2] | (p[3] << 8))); break;
            }
        } else if (bits == 32) {
            float f;
            // Copied bytewise, since the sample may not be aligned for a float.
            std::memcpy(&f, p, 4);
            // Full scale 1.0 becomes 32767, and louder values saturate.
            v = Sat16(static_cast<double>(f) * 32767.0);
        } else {
            double f;
            std::memcpy(&f, p, 8);
            v = Sat16(f * 32767.0);
        }
        out.values[i] = v;
    }
    out.rate = rate;
    out.channels = channels;
    return true;
}

// After a failure out may hold the part read so far, so callers must go by the result.
bool ReadFile(const char *path, std::vector<uint8_t> &out, size_t limit) {
    out.clear();
    if (!path) return false;
    std::FILE *f = std::fopen(path, "rb");
    if (!f) {
        my_syslog("clip: cannot open %s", path);
        return false;
    }
    bool ok = true;
    try {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            // Tested before appending, so out does not grow past the limit.
            if (out.size() + n > limit) {
                my_syslog("clip: %s is larger than %zu bytes", path, limit);
                ok = false;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        // fread returns 0 both at the end and on an error; only ferror tells them apart.
        if (std::ferror(f)) ok = false;
    } catch (const std::bad_alloc &) {
        // Caught here rather than passed on, so that the file is still closed.
        ok = false;
    }
    std::fclose(f);
    return ok;
}

bool DecodeWavFile(const char *path, Pcm &out) {
    std::vector<uint8_t> bytes;
    // Four bytes for each sample of the longest clip, plus room for headers and other chunks.
    // Files of 64-bit floats reach this limit at half as many samples.
    if (!ReadFile(path, bytes, kMaxValues * 4 + 65536)) return false;
    return DecodeWavMemory(bytes.data(), bytes.size(), out);
}

// Builds the result beside the input and swaps it in at the end, so a false return leaves pcm as
// it was.
bool Normalise(Pcm &pcm) {
    if (pcm.rate == 0 || (pcm.channels != 1 && pcm.channels != 2) || pcm.values.empty()) return false;
    try {
        const size_t ch = pcm.channels;
        const size_t frames = pcm.values.size() / ch;
        std::vector<int16_t> perChannel[2];
        if (pcm.rate != 44100) {
            // Input frames per output frame: 22,050 Hz gives 0.5, so each input frame yields about
            // two.
            const double ratio = pcm.rate / 44100.0;
            // The output is sized from the input that is there: a clip that would
            // convert to more than the longest clip is refused, and up-sampling from a
            // low rate takes smaller chunks so that one chunk's output stays small.
            if (static_cast<double>(frames) / ratio > static_cast<double>(kMaxValues / 2)) return false;
            // Keeps a chunk's output near 100,000 frames: at 1,000 Hz the ratio is 0.0227 and a
            // chunk is 2267 frames in. At 44,100 Hz and above it stays at 100,000 in.
            const int kChunk = static_cast<int>(std::clamp(100000.0 * ratio, 1.0, 100000.0));
            std::vector<double> in(static_cast<size_t>(kChunk));
            // A few samples more than the ratio predicts, as a chunk's output need not come out at
            // an exact count.
            std::vector<int16_t> tmp(static_cast<size_t>(kChunk / ratio) + 4);
            for (size_t c = 0; c < ch; ++c) {
                // Each channel gets its own unit, used for all of that channel's chunks in order,
                // so the channels do not mix.
                RESAMPLER_UNIT *u = FractionalResamplerUnit_Init(kChunk);
                if (!u) return false;
                perChannel[c].reserve(static_cast<size_t>(frames / ratio) + 16);
                for (size_t at = 0; at < frames; at += kChunk) {
                    const int n = static_cast<int>(std::min<size_t>(kChunk, frames - at));
                    for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = pcm.values[(at + i) * ch + c];
                    const int got =
                        FractionalResamplerUnit_ResampleShortLength(u, n, in.data(), tmp.data(), ratio, 1.0);
                    if (got > 0) perChannel[c].insert(perChannel[c].end(), tmp.data(), tmp.data() + got);
                }
                FractionalResamplerUnit_FreeMemory(u);
                // FreeMemory is followed by a free of the unit itself; both are needed.
                std::free(u);
            }
        } else {
            for (size_t c = 0; c < ch; ++c) {
                perChannel[c].resize(frames);
                for (size_t i = 0; i < frames; ++i) perChannel[c][i] = pcm.values[i * ch + c];
            }
        }
        // The shorter channel sets the length, so no frame lacks a side.
        const size_t outFrames = ch == 2 ? std::min(perChannel[0].size(), perChannel[1].size()) : perChannel[0].size();
        if (outFrames == 0) return false;
        std::vector<int16_t> stereo(outFrames * 2);
        for (size_t i = 0; i < outFrames; ++i) {
            stereo[2 * i] = perChannel[0][i];
            stereo[2 * i + 1] = ch == 2 ? perChannel[1][i] : perChannel[0][i];
        }
        // From here on nothing can fail, so samples, rate and channels change together.
        pcm.values.swap(stereo);
        pcm.rate = 44100;
        pcm.channels = 2;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace clips
