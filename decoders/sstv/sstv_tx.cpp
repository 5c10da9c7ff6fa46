// The SSTV transmitter: a VIS header and the picture of a lent bitmap as one
// continuous-phase tone whose frequency changes segment by segment, built in memory
// and copied to the host's buffer or appended to the general output ring.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "audio/sound_io.h"
#include "decoders/sstv/sstv_internal.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"

namespace sstv {
namespace {

// Tone generator: the phase (an index into the cosine table) and the fraction of a
// sample carried from one segment to the next, kept across transmissions.
struct ToneState {
    double phase = 0;
    double remainder = 0;
};
ToneState gTone;
std::atomic<double> gPpmMult{1.0};
std::mutex gTxLock;  // one transmission (and its tone state) at a time

Picture gTxPicture;  // lent by the host; read under gTxLock

// Appends segments to a sample vector, or only counts them.
struct Writer {
    std::vector<int16_t> *out = nullptr;
    int64_t count = 0;
    ToneState state;
    double ppm = 1.0;

    // Rounds down to whole samples and carries the rest, so the errors of many short segments
    // don't add up: pixels of 0.4576 ms are 20.18 samples, written as 20 until, from an empty
    // carry, the sixth becomes 21. ppm stretches the duration here and lowers the frequency below
    // by the same factor, which makes up for a sample clock that is off.
    void Tone(double frequency, double ms) {
        if (!(ms > 0)) return;
        state.remainder += ms * 1000.0 * 0.0441 * ppm;
        const int64_t n = static_cast<int64_t>(state.remainder);
        state.remainder -= static_cast<double>(n);
        count += n;
        if (!out) return;
        // Silence leaves the phase where it is; the next tone goes on from there.
        if (frequency <= 2.0) {
            out->insert(out->end(), static_cast<size_t>(n), 0);
            return;
        }
        // Table entries per sample: 1900 Hz at 44100 samples/s moves on by about 2823.5 of 65536.
        // The phase runs on from the previous segment, which avoids clicks where the frequency
        // changes.
        const double step = frequency / ppm * 65536.0 / kRate;
        for (int64_t i = 0; i < n; ++i) {
            out->push_back(cosTableTransmit[static_cast<int>(state.phase) & 0xFFFF]);
            state.phase += step;
            if (state.phase >= 65536.0) state.phase -= 65536.0;
        }
    }
};

void Sink(void *context, double frequency, double ms) { static_cast<Writer *>(context)->Tone(frequency, ms); }

// Leader, break, leader, start bit, the code's bits and a stop bit. The parts around the code's
// bits add up to the 670 ms that VisDuration counts on.
void Vis(Writer &w, int32_t code) {
    w.Tone(1900, 300);
    w.Tone(1200, 10);
    w.Tone(1900, 300);
    w.Tone(1200, 30);
    uint32_t bits, n;
    if (code >= 0 && code < 256) {
        // Seven bits and a parity bit that makes the number of ones even: 44 is 0101100 with three
        // ones, so it goes out as 172. Codes outside 0..255 go as 16 bits without parity.
        bits = static_cast<uint32_t>(code) & 0x7F;
        if (__builtin_popcount(bits) & 1) bits |= 0x80;
        n = 8;
    } else {
        bits = static_cast<uint32_t>(code) & 0xFFFF;
        n = 16;
    }
    // Lowest bit first; 1100 Hz is a one.
    for (uint32_t i = 0; i < n; ++i) w.Tone((bits >> i) & 1 ? 1100 : 1300, 30);
    w.Tone(1200, 30);
}

double Clamp(double f) { return std::clamp(f, 1500.0, 2300.0); }
double Level(double v) { return Clamp(1500.0 + 3.125 * v); }
// Black is 1550 Hz and white about 2234 Hz, a narrower span than Level's 1500 to 2297 Hz.
double Luma(double r, double g, double b) { return Clamp(1550 + 0.01220625 * (65.738 * r + 129.057 * g + 25.064 * b)); }
// The weights add up to 0, so a grey of any brightness gives 1900 Hz; pure red gives about 2250
// Hz.
double Cr(double r, double g, double b) { return Clamp(1900 + 0.01220625 * (112.439 * r - 94.154 * g - 18.285 * b)); }
double Cb(double r, double g, double b) { return Clamp(1900 + 0.01220625 * (-37.945 * r - 74.494 * g + 112.439 * b)); }
// From the sums of the two rows of a pair.
double CrPair(double r, double g, double b) { return Clamp(1900 + 0.01220625 * (56.2195 * r - 47.077 * g - 9.1425 * b)); }
// Half of Cb's weights, since the arguments are sums of two rows: the result is the colour of
// their mean.
double CbPair(double r, double g, double b) { return Clamp(1900 + 0.01220625 * (-18.9725 * r - 37.247 * g + 56.2195 * b)); }

struct Emit {
    SegmentSink sink;
    void *ctx;
    void operator()(double f, double ms) const { sink(ctx, f, ms); }
};

}  // namespace

// Outside the picture, or without data, pixels read as black, so a small or absent bitmap still
// gives a transmission of full length.
void Picture::Get(uint32_t x, uint32_t y, double &r, double &g, double &b) const {
    if (!data || x >= width || y >= height) {
        r = g = b = 0;
        return;
    }
    const uint8_t *p = data + static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * bytesPerPixel;
    r = p[0];
    g = p[1];
    b = p[2];
}

// Hands the sink the segments in sending order, as Hz and ms. Durations depend on the mode and
// never on the pixels, which lets PictureDuration run it without a picture. A length changed here
// must be matched by the offsets in Render.
void PictureSegments(const Mode &m, const Picture &pic, SegmentSink sink, void *context) {
    const Emit emit{sink, context};
    const uint32_t W = m.width, code = m.visCode;
    const double p = m.pixelTime;
    const int rows = static_cast<int>(m.numLines);
    const int rowStep = HalfRows(code) ? 2 : 1;
    double r, g, b;
    auto yrow = [&](int y, double px) {
        for (uint32_t x = 0; x < W; ++x) {
            pic.Get(x, y, r, g, b);
            emit(Luma(r, g, b), px);
        }
    };
    // With pair, rows y and y + 1 go out as one averaged line, which both rows share in Render.
    auto chroma = [&](int y, double px, bool red, bool pair) {
        double r2, g2, b2;
        for (uint32_t x = 0; x < W; ++x) {
            pic.Get(x, y, r, g, b);
            if (pair) {
                pic.Get(x, y + 1, r2, g2, b2);
                emit(red ? CrPair(r + r2, g + g2, b + b2) : CbPair(r + r2, g + g2, b + b2), px);
            } else {
                emit(red ? Cr(r, g, b) : Cb(r, g, b), px);
            }
        }
    };
    auto channel = [&](int y, int c, double px) {
        for (uint32_t x = 0; x < W; ++x) {
            pic.Get(x, y, r, g, b);
            emit(Level(c == 0 ? r : c == 1 ? g : b), px);
        }
    };
    switch (m.colourScheme) {
    case 0:
        for (int y = 0; y < rows; ++y) {
            emit(1200, code == 2 ? 6.893 : 7.0);
            for (uint32_t x = 0; x < W; ++x) {
                pic.Get(x, y, r, g, b);
                // Length of the colour vector, scaled so that white gives 0.575 * 441.7 = 254.
                emit(Level(std::min(255.0, 0.575 * std::sqrt(r * r + g * g + b * b))), p);
            }
        }
        break;
    case 2:
        // Sent once: the later pulses stand between blue and red, so the first green would
        // otherwise have none ahead of it.
        emit(1200, 9.0);
        for (int y = 0; y < rows; y += rowStep) {
            emit(1500, 1.5);
            channel(y, 1, p);
            emit(1500, 1.5);
            channel(y, 2, p);
            emit(1200, 9.0);
            emit(1500, 1.5);
            channel(y, 0, p);
        }
        break;
    case 3:
        for (int y = 0; y < rows; y += rowStep) {
            emit(1200, 4.862);
            emit(1500, 0.572);
            channel(y, 1, p);
            emit(1500, 0.572);
            channel(y, 2, p);
            emit(1500, 0.572);
            channel(y, 0, p);
            emit(1500, 0.572);
        }
        break;
    case 4:
        for (int y = 0; y < rows; ++y) {
            emit(1200, 5.5225);
            emit(1500, 0.5);
            for (int c = 0; c < 3; ++c) channel(y, c, p);
        }
        break;
    case 5:
    case 7: {
        const bool r12 = m.colourScheme == 5;
        const double yp = (r12 ? 60.0 : 88.0) / W, cp = (r12 ? 30.0 : 44.0) / W;
        // One pass sends two rows of luma, with one colour difference after each, both averaged
        // over the pair.
        for (int y = 0; y + 1 < rows || y < rows; y += 2) {
            emit(1200, r12 ? 7.0 : 9.0);
            if (!r12) emit(1500, 3.0);
            yrow(y, yp);
            emit(1500, r12 ? 3.0 : 6.0);
            chroma(y, cp, true, true);
            emit(1200, r12 ? 7.0 : 9.0);
            if (!r12) emit(1500, 3.0);
            yrow(y + 1, yp);
            // The separator tells the colour differences apart: 1500 Hz before Cr, 2300 Hz before
            // Cb.
            emit(2300, r12 ? 3.0 : 6.0);
            chroma(y, cp, false, true);
        }
        break;
    }
    case 6:
    case 8: {
        const bool r24 = m.colourScheme == 6;
        const double yp = (r24 ? 88.0 : 138.0) / W, cp = (r24 ? 44.0 : 69.0) / W;
        for (int y = 0; y < rows; ++y) {
            emit(1200, 9.0);
            emit(1500, 3.0);
            yrow(y, yp);
            emit(1500, 6.0);
            chroma(y, cp, true, false);
            emit(2300, 6.0);
            chroma(y, cp, false, false);
        }
        break;
    }
    case 9:
    case 11:
        for (int y = 0; y < rows; y += 2) {
            if (m.colourScheme == 9) {
                emit(1200, 20.0);
                emit(1500, 2.08);
            } else {
                emit(1200, 9.0);
                emit(1500, 1.0);
            }
            yrow(y, p);
            chroma(y, p, true, true);
            chroma(y, p, false, true);
            yrow(y + 1, p);
        }
        break;
    case 10: {
        double S, P;
        // The gap P comes before, between and after the colours, so a line lasts S + 4 P + 3 W p.
        PasokonTiming(code, S, P);
        for (int y = 0; y < rows; ++y) {
            emit(1200, S);
            emit(1500, P);
            channel(y, 0, p);
            emit(1500, P);
            channel(y, 1, p);
            emit(1500, P);
            channel(y, 2, p);
            emit(1500, P);
        }
        break;
    }
    case 12:
        for (int y = 0; y < rows; ++y) {
            emit(1200, 10.0);
            yrow(y, p);
            emit(1500, 0.1);
            chroma(y, p / 2, true, false);
            emit(2300, 0.1);
            chroma(y, p / 2, false, false);
            emit(2300, 0.1);
        }
        break;
    case 13: {
        // A slot is 430.66 samples, so the 544 slots (32 groups of 17, 5312.5 ms) rely on the
        // carry in Writer::Tone to keep their total length.
        const double slot = 9.765625;
        for (int k = 0; k < 32; ++k) {
            emit(1900, slot);
            emit(2200, slot);
            emit(1600, slot);
            emit(2200, slot);
            // The group's number, highest bit first, and inverted in the second loop: 5 is 00101,
            // sent as 1600, 1600, 2200, 1600, 2200 and later as 2200, 2200, 1600, 2200, 1600.
            for (int bit = 4; bit >= 0; --bit) emit((k >> bit) & 1 ? 2200 : 1600, slot);
            emit(1600, slot);
            emit(2200, slot);
            emit(1600, slot);
            for (int bit = 4; bit >= 0; --bit) emit((k >> bit) & 1 ? 1600 : 2200, slot);
        }
        for (int y = 0; y < rows; ++y)
            for (int c = 0; c < 3; ++c) channel(y, c, p);
        break;
    }
    default:
        break;
    }
}

// Must follow Vis and the repeats in Build: 670 + 8 * 30 = 910 ms for a short code, 1150 ms for a
// 16-bit one, three times that for scheme 13.
double VisDuration(const Mode &m) {
    const double one = 670.0 + 30.0 * (m.visCode < 256 ? 8 : 16);
    return m.colourScheme == 13 ? 3 * one : one;
}

// A dry run of PictureSegments with a sink that adds up the durations, so the two cannot drift
// apart.
double PictureDuration(const Mode &m) {
    struct Sum {
        double ms = 0;
    } s;
    Picture none;
    PictureSegments(m, none, [](void *c, double, double ms) { static_cast<Sum *>(c)->ms += ms; }, &s);
    return s.ms;
}

namespace {

// Builds a whole transmission of the current mode. Returns false when the mode is not
// in the table; throws std::bad_alloc when memory cannot be had.
bool Build(const Mode &m, double tail, bool countOnly, Writer &w) {
    const int reps = m.colourScheme == 13 ? 3 : 1;
    for (int i = 0; i < reps; ++i) Vis(w, static_cast<int32_t>(m.visCode));
    if (countOnly) {
        // One long tone stands for the picture, as the count needs just the total; rounding can
        // shift it by a sample, for which callers add 1.
        w.Tone(1500, PictureDuration(m));
    } else {
        PictureSegments(m, gTxPicture, Sink, &w);
    }
    w.Tone(0, tail * 1000.0);
    return true;
}

int CurrentModeIndex() { return FindMode(CurrentVisCode()); }

// An hour: far beyond any built-in mode (P7 is under 7 minutes), well inside an int.
constexpr int64_t kMaxTransmission = 3600LL * 44100;

bool GoodTail(double tail) { return std::isfinite(tail) && tail >= 0 && tail <= 60; }

// Counts first, so a transmission that is too long or does not fit out is refused before samples
// are built or the tone state changes. With out it returns the number of samples copied; without,
// it queues them in the output ring and returns 0. A refusal is -1, an unknown mode 0.
int Transmit(int16_t *out, int64_t capacity, double tail) {
    my_syslog("SstvStartTransmit");
    if (!GoodTail(tail)) return -1;
    const Mode *m = ModeAt(CurrentModeIndex());
    if (!m) return 0;
    EnsureCosineTable();
    std::lock_guard<std::mutex> lock(gTxLock);
    try {
        Writer w;
        w.ppm = gPpmMult.load();
        w.state = gTone;
        // A copy, so counting leaves the real writer's carry untouched.
        Writer counter = w;
        Build(*m, tail, true, counter);
        if (counter.count > kMaxTransmission) {
            my_syslog("SstvStartTransmit refused: %lld samples", static_cast<long long>(counter.count));
            return -1;
        }
        if (out && counter.count + 1 > capacity) return -1;
        std::vector<int16_t> samples;
        samples.reserve(static_cast<size_t>(counter.count) + 1);
        w.out = &samples;
        Build(*m, tail, false, w);
        // Kept after the whole build, so a failed allocation leaves the old phase and carry in
        // place.
        gTone = w.state;
        const int n = static_cast<int>(samples.size());
        if (out) {
            if (n > capacity) return -1;
            std::memcpy(out, samples.data(), samples.size() * sizeof(int16_t));
            return n;
        }
        if (!soundoutputBuffer.Ensure()) return -1;
        // The samples are queued whole or not at all.
        if (n > kGeneralRingSize - 1 - soundoutputBuffer.Available()) {
            my_syslog("SstvStartTransmit output ring full");
            return -1;
        }
        soundOutputIndexSinceImageStart.store(0);
        soundOutputIsDone.store(0);
        soundoutputBuffer.Append(samples.data(), n);
        return 0;
    } catch (const std::bad_alloc &) {
        return -1;
    }
}

// Lets fill write into a fresh vector, then copies it to buffer at position and returns the
// position after it. With a null buffer it appends to the output ring and returns the ring's write
// index. When memory runs out, position comes back unchanged. The caller must have room in buffer,
// as no size is passed.
uint32_t WriteSegments(int16_t *buffer, uint32_t position, void (*fill)(Writer &, const void *), const void *arg) {
    std::lock_guard<std::mutex> lock(gTxLock);
    EnsureCosineTable();
    try {
        std::vector<int16_t> samples;
        Writer w;
        w.ppm = gPpmMult.load();
        w.state = gTone;
        w.out = &samples;
        fill(w, arg);
        // Carried over, so tones from successive calls join without a jump in phase.
        gTone = w.state;
        if (buffer) {
            std::memcpy(buffer + position, samples.data(), samples.size() * sizeof(int16_t));
            return position + static_cast<uint32_t>(samples.size());
        }
        if (!soundoutputBuffer.Ensure()) return position;
        soundoutputBuffer.Append(samples.data(), static_cast<int>(samples.size()));
        return static_cast<uint32_t>(soundoutputBuffer.WriteIndex());
    } catch (const std::bad_alloc &) {
        return position;
    }
}

}  // namespace

// The table has to exist before a Writer makes samples; call_once lets several threads ask for it.
void EnsureCosineTable() {
    static std::once_flag once;
    std::call_once(once, [] { BuildCosineTable(); });
}

// Waits for a running transmission. The description is copied but the pixels remain the host's,
// and must stay valid while they may be sent.
void SetTransmitPicture(const Picture &pic) {
    std::lock_guard<std::mutex> lock(gTxLock);
    gTxPicture = pic;
}

}  // namespace sstv

using namespace sstv;

// No capacity is checked here, so out needs room for SstvTransmitLength samples. A null out
// selects the ring.
int SstvStartTransmit(int16_t *out, double tailSeconds) { return Transmit(out, INT64_MAX, tailSeconds); }

int SstvStartTransmitSized(int16_t *out, uint32_t capacity, double tailSeconds) {
    if (!out) return -1;
    return Transmit(out, capacity, tailSeconds);
}

int SstvTransmitLength(double tailSeconds) {
    if (!GoodTail(tailSeconds)) return -1;
    const Mode *m = ModeAt(CurrentModeIndex());
    if (!m) return -1;
    std::lock_guard<std::mutex> lock(gTxLock);
    Writer w;
    w.ppm = gPpmMult.load();
    w.state = gTone;
    Build(*m, tailSeconds, true, w);
    // The extra sample matches the margin Transmit asks for, so a buffer of this length is
    // accepted while mode, tail, ppm and carry stay the same.
    return w.count > kMaxTransmission ? -1 : static_cast<int>(w.count + 1);
}

int SstvStopTransmit(void) {
    my_syslog("SstvStopTransmit");
    soundoutputBuffer.Flush();
    return 0;
}

int SetSstvTransmitBitmap(const void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel) {
    my_syslog("SetSstvTransmitBitmap address %x  bytesRow %d  bytesPixel %d",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(address)), static_cast<int>(bytesPerRow),
              static_cast<int>(bytesPerPixel));
    Picture p;
    p.data = static_cast<const uint8_t *>(address);
    p.bytesPerRow = bytesPerRow;
    p.bytesPerPixel = bytesPerPixel;
    // The host gives no size, so the largest side is assumed and the bitmap must cover the rows
    // and columns the mode reads.
    p.width = kMaxTxSide;
    p.height = kMaxTxSide;
    SetTransmitPicture(p);
    return 0;
}

int SetSstvTransmitBitmapSized(const void *address, uint32_t bytesPerRow, uint32_t bytesPerPixel, uint32_t width,
                               uint32_t height) {
    // Get reads three bytes per pixel. The product is taken in 64 bits, or a huge width could wrap
    // and pass.
    if (!address || bytesPerPixel < 3 || static_cast<uint64_t>(bytesPerRow) < static_cast<uint64_t>(width) * bytesPerPixel)
        return -1;
    Picture p;
    p.data = static_cast<const uint8_t *>(address);
    p.bytesPerRow = bytesPerRow;
    p.bytesPerPixel = bytesPerPixel;
    p.width = std::min<uint32_t>(width, kMaxTxSide);
    p.height = std::min<uint32_t>(height, kMaxTxSide);
    SetTransmitPicture(p);
    return 0;
}

int SetTransmitPPM(double ppm) {
    if (!std::isfinite(ppm) || std::fabs(ppm) > 10000) return -1;
    // 50 ppm gives 1.00005. A Writer takes its value at the start, so a running transmission keeps
    // the old one.
    gPpmMult.store(ppm * 0.000001 + 1.0);
    return 0;
}

int SstvOutputToneFrequency(double hz) {
    if (!std::isfinite(hz) || hz < 0 || hz > 20000) return -1;
    sstvToneFrequency.store(hz);
    return 0;
}

uint32_t SendVisCode(int32_t code, uint32_t position, int16_t *buffer) {
    return WriteSegments(
        buffer, position, [](Writer &w, const void *c) { Vis(w, *static_cast<const int32_t *>(c)); }, &code);
}

uint32_t InsertAudioToBuffer(int16_t *buffer, uint32_t position, double frequency, double durationUs) {
    // Bad input, or more than a minute, writes nothing and returns position unchanged.
    if (!std::isfinite(frequency) || !std::isfinite(durationUs) || durationUs <= 0 || durationUs > 60e6)
        return position;
    const double seg[2] = {frequency, durationUs / 1000.0};
    return WriteSegments(
        buffer, position,
        [](Writer &w, const void *s) {
            const double *v = static_cast<const double *>(s);
            w.Tone(v[0], v[1]);
        },
        seg);
}
