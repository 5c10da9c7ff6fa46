// MSK beacon demodulator: one channel (beacon frequency and baud rate) of an IQ
// stream or of receiver audio, turned into soft bits by correlating each bit period
// with the two MSK tones, searched at every sample position for the RTCM preamble.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "decoders/dgps/dgps_internal.h"
#include "dsp/demodulator.h"
#include "tarvik_frame.h"

// Turns one tuned channel into queued RTCM messages. The two ProcessData functions cut the stream
// into chunks, let the demodulator unit filter them and hand the result to Block, which appends it
// behind a kept history, has SoftDifferential fill the soft bits and runs Search. Search passes
// preamble candidates to CheckFrame; an accepted frame opens a capture, whose bits Slice feeds to
// the framer until a message can be queued. Capture and resume positions are buffer indices, so
// they must move whenever Block shifts the buffers. DGPSDemodulator_SetCenterFreq has to come
// first, since Block does nothing without a positive sample rate and baud.
int32_t offsetMinus = 0;
int32_t offsetPlus = 0;
// Spacing in Hz of the passes DGPSDemod makes from offsetMinus to offsetPlus: -20, 20 and 10 give
// five passes.
int32_t offsetStep = 1;
int32_t searchStep = 1;
// Read only while a channel is being tuned, so a change takes effect at the next
// DGPSDemodulator_SetCenterFreq.
int32_t iq_demod_mode = 0;
int32_t offsetFreq = 0;

using namespace dgps;

namespace {

constexpr double kTwoPi = 2.0 * M_PI;

// Settings may be stored by another thread while decoding runs. A relaxed load gives each value
// whole, but promises no order between several of them.
int32_t Load(const int32_t &v) { return __atomic_load_n(&v, __ATOMIC_RELAXED); }

// Both tones start at phase zero at k = 0, the first sample of a window. The caller keeps len
// within the table size and passes 0 when fs is unusable.
void FillTones(ToneTable &t, int len, double fa, double fb, double fs) {
    for (int k = 0; k < len; ++k) {
        t.cosA[k] = std::cos(k * kTwoPi * fa / fs);
        t.sinA[k] = std::sin(k * kTwoPi * fa / fs);
        t.cosB[k] = std::cos(k * kTwoPi * fb / fs);
        t.sinB[k] = std::sin(k * kTwoPi * fb / fs);
    }
}

// One bit of samples at fs, refused (0) when it does not fit the tables.
int32_t BitLength(double bitSeconds, double fs, const DGPS_DEMODULATOR *u) {
    const double l = bitSeconds * fs;
    // Written as a negation so that NaN is refused along with negative lengths.
    if (!(l >= 0)) return 0;
    if (l > kToneTable) {
        my_syslog("DGPS %g kHz: channel rate %g too high for the tone tables", u->radioFreq, fs);
        return 0;
    }
    // The fraction is dropped: 0.005 s at 8500 Hz is 42.5 samples and gives 42. Bit positions are
    // taken from the fractional spb instead, so this error does not add up along a frame.
    return static_cast<int32_t>(l);
}

bool HasBuffers(const DGPS_DEMODULATOR *u) {
    return u != nullptr && u->softBits && u->samples && u->iqSamples && u->tone100 && u->tone200 && u->toneIq;
}

// Positions whose soft bits may be computed: their window must lie inside the buffer.
int32_t Positions(int32_t count, int32_t len) {
    return std::clamp(count, 0, kBufferSamples - len);
}

// Reads the bits of a running capture that this piece's soft bits hold.
void Slice(DGPS_DEMODULATOR *u, const Geometry &g, int valid) {
    Capture &c = u->captures[u->currentPass];
    DgpsMessage m;
    while (c.active) {
        const int64_t pos = BitPosition(c.p0, c.k, g.spb);
        // The bit has not fully arrived. The capture stays active and goes on from the same c.k
        // after Block has shifted p0 and added samples.
        if (pos >= valid) return;
        // A negative position means the bit has already left the buffer; the bit limit ends a
        // capture that never completes.
        if (pos < 0 || c.k >= kMaxCaptureBits) {
            c.active = false;
            return;
        }
        const double soft = u->softBits[pos];
        // c.k starts at -2, so from here c.k + 2 is the number of bits pushed. The test for 32
        // below thus falls after the two leading bits and one 30-bit word, when the framer must
        // have entered a message.
        ++c.k;
        const bool was = c.framer.InMessage();
        // The sign of the soft bit is the bit and its magnitude goes along as the confidence in
        // it.
        if (c.framer.Push(soft > 0 ? 1 : 0, &m, static_cast<float>(std::fabs(soft)))) {
            c.active = false;
            // Several tone offsets may read the same message: it is kept once.
            if (u->lastWords == (uint64_t{m.words[0]} << 24 | m.words[1]) && std::abs(c.time - u->lastTime) < 2.0) continue;
            // A repeat skips these lines, so the two-second span counts from the copy that was
            // kept and is not extended by later ones.
            u->lastWords = uint64_t{m.words[0]} << 24 | m.words[1];
            u->lastTime = c.time;
            m.time = static_cast<uint32_t>(c.time);
            m.frequency = u->radioFreq;
            m.baud = static_cast<int32_t>(u->baud);
            m.inverted = c.inverted;
            m.booked = c.booked;
            QueueMessage(m);
            c.active = false;
        } else if (c.k + 2 >= 32 && !c.framer.InMessage() && (was || c.k + 2 == 32)) {
            c.active = false;  // a word failed its parity
        }
    }
}

// Reads the running capture up to position `upTo` when this pass owns it.
void SliceOwn(DGPS_DEMODULATOR *u, const Geometry &g, int64_t upTo) {
    if (u->captures[u->currentPass].active) Slice(u, g, upTo);
}

// Searches positions [2 spb, n + 2 spb) of the soft bits for preambles; a running
// capture is read up to each candidate first, so messages are taken in order.
// `valid` is the first position whose soft bit is not yet complete.
void Search(DGPS_DEMODULATOR *u, const Geometry &g, int32_t n, int64_t valid) {
    const int32_t step = std::max(1, Load(searchStep));
    // Two bits are left in front because CheckFrame also reads the two bits before the frame. The
    // range moves on by n samples per piece, just as the buffer does, so successive pieces join
    // without gap or overlap.
    const int64_t start = static_cast<int64_t>(2 * g.spb), end = start + n;
    const uint32_t baud = static_cast<uint32_t>(u->baud);
    // Eight soft bits, one bit period apart, first bit highest. The offset is computed afresh from
    // the fractional spb for each bit.
    auto byteAt = [u, &g](int64_t p) {
        uint32_t byte = 0;
        for (int k = 0; k < 8; ++k) byte = (byte << 1) | (u->softBits[p + static_cast<int64_t>(k * g.spb)] > 0 ? 1u : 0u);
        return byte;
    };
    // Each pass has its own resume position, because a frame accepted at one tone offset says
    // nothing about the others.
    for (int64_t p = std::max(start, u->searchResume[u->currentPass]); p < end; p += step) {
        const uint32_t byte = byteAt(p);
        // 0x66 is the preamble and 0x99 its complement, which appears when the tones are swapped;
        // CheckFrame then flips the bits back.
        if (byte != 0x66 && byte != 0x99) continue;
        // The first position that shows the preamble lies at the edge of the bits; the
        // frame is read where the preamble's soft bits agree most (the eye's middle).
        int64_t at = p;
        double best = -1e300;
        for (int64_t q = p; q < p + static_cast<int64_t>(g.spb); ++q) {
            double score = 0;
            for (int k = 0; k < 8; ++k) {
                const double v = u->softBits[q + static_cast<int64_t>(k * g.spb)];
                // Soft bits that agree with the expected sign add to the score and others
                // subtract, so a large sum means eight clear bits at this position.
                score += ((byte >> (7 - k)) & 1u) ? v : -v;
            }
            if (score > best) best = score, at = q;
        }
        // Must come before the tests below: a message that ends ahead of this candidate is
        // completed here, which frees the capture for the new frame.
        SliceOwn(u, g, std::min(at, valid));
        // Inside a message whose words keep their parity a preamble is data.
        const Capture &own = u->captures[u->currentPass];
        if (own.active && own.framer.InMessage()) continue;
        const int r = CheckFrame(u, static_cast<uint32_t>(at), byte == 0x99, baud, g.spb, u->radioFreq);
        // A good frame from a station that is not on the list returns kNoStation, and it too is
        // skipped over.
        if (r != -1) {
            p = at + g.word;  // one frame is checked and booked once, also across blocks
            // Kept because the skip may reach beyond this piece; Block lowers it by the samples it
            // removes.
            u->searchResume[u->currentPass] = p + step;
        }
    }
    // Reads what has arrived after the last candidate, including the first bits of a capture
    // opened in this call.
    SliceOwn(u, g, valid);
}

// Works through the input in pieces that fit the buffer. The store holds the history in [0,
// history) and the new samples behind it, one double per sample for width 1 and an I/Q pair for
// width 2. After each piece the last samples become the next history, and everything that refers
// to a buffer position is shifted by m.
template <typename Demodulate>
void Block(DGPS_DEMODULATOR *u, int32_t count, double *store, int width, const void *in, Demodulate demodulate) {
    if (!HasBuffers(u) || count <= 0 || !(u->sampleRate > 0) || !(u->baud > 0)) return;
    const Geometry g = GeometryOf(u);
    const int lmax = kToneTable + 1;
    // The reserve of one table length plus one keeps history + m + len inside the buffer, so
    // Positions does not cut the range and the last windows stay within bounds.
    const int32_t piece = kBufferSamples - g.history - lmax;
    // At a high sample rate the history alone can fill the buffer; the input is then ignored.
    if (piece <= 0) return;
    for (int32_t done = 0; done < count;) {
        const int32_t m = std::min(count - done, piece);
        if (width == 1) {
            const int16_t *a = static_cast<const int16_t *>(in) + done;
            for (int32_t i = 0; i < m; ++i) store[g.history + i] = a[i];
        } else {
            std::memcpy(store + 2 * static_cast<size_t>(g.history),
                        static_cast<const double *>(in) + 2 * static_cast<size_t>(done), sizeof(double) * 2 * m);
        }
        const int valid = g.history + m;
        demodulate(g, m, valid);
        std::memmove(store, store + static_cast<size_t>(width) * m, sizeof(double) * width * g.history);
        // The soft bits move with the samples, so a pass with unchanged tuning can reuse them and
        // compute only the new positions.
        std::memmove(u->softBits.get(), u->softBits.get() + m, sizeof(double) * g.history);
        // May turn p0 negative in a long message. That is harmless while the bit to be read next
        // still lies in the buffer.
        for (Capture &c : u->captures) c.p0 -= m;
        for (int64_t &r : u->searchResume) r = std::max<int64_t>(0, r - m);
        // CheckFrame adds this to blockTime to date a frame, so it has to advance with the shift
        // of the buffers.
        u->pieceStart += m / u->sampleRate;
        done += m;
    }
}

}  // namespace

// The unit is created at the first tuning and belongs to this object.
DGPS_DEMODULATOR::~DGPS_DEMODULATOR() { dsp2::DestroyDemodulator(demod); }

namespace dgps {

// Mixes the centre down to 0 Hz, keeps running sums and compares the phase of the bit period after
// each position with the one before it. A window sum is then one subtraction, whatever len is.
// Positions below `from` keep their old values, so the caller must know that they are still right.
void SoftDifferential(DGPS_DEMODULATOR *u, int32_t from, int32_t count, bool complexInput, double centre, int len) {
    const double fs = u->sampleRate;
    const int32_t n = Positions(count, len);
    if (len <= 0 || !(fs > 0) || n <= 0) return;
    const int32_t samples = std::min(kBufferSamples, n + len);
    double *sum = u->prefix.get();
    const double *x = complexInput ? u->iqSamples.get() : u->samples.get();
    const double w = -kTwoPi * centre / fs;
    double sr = 0, si = 0;
    // Only the sums the new positions read: from one bit before the first of them.
    const int32_t base = std::max(0, std::max(from, 0) - len);
    // Starting from zero anywhere is fine, as only differences of sums are used. The mixer phase,
    // tied to the buffer index, cancels likewise in b * conj(a), so old and new soft bits agree.
    sum[2 * base] = sum[2 * base + 1] = 0;
    for (int32_t start = base; start < samples; start += 1024) {
        // The mixer's phasor, renewed every 1024 samples so that it keeps its length.
        double c = std::cos(w * start), s = std::sin(w * start);
        const double dc = std::cos(w), ds = std::sin(w);
        const int32_t end = std::min(samples, start + 1024);
        for (int32_t k = start; k < end; ++k) {
            const double re = complexInput ? x[2 * k] : x[k], im = complexInput ? x[2 * k + 1] : 0.0;
            sr += re * c - im * s;
            si += re * s + im * c;
            sum[2 * (k + 1)] = sr;
            sum[2 * (k + 1) + 1] = si;
            // One step of rotation. The new cosine waits in c2 because the sine still needs the
            // old one.
            const double c2 = c * dc - s * ds;
            s = c * ds + s * dc;
            c = c2;
        }
    }
    double *out = u->softBits.get();
    for (int32_t i = std::max(from, 0); i < n; ++i) {
        // There is no complete window before these positions.
        if (i < len) {
            out[i] = 0;
            continue;
        }
        // Windows [i - len, i) and [i, i + len).
        const double ar = sum[2 * i] - sum[2 * (i - len)], ai = sum[2 * i + 1] - sum[2 * (i - len) + 1];
        const double br = sum[2 * (i + len)] - sum[2 * i], bi = sum[2 * (i + len) + 1] - sum[2 * i + 1];
        // Positive when the phase advances. At 200 baud the upper tone, 50 Hz above the centre,
        // turns 0.25 cycle in 5 ms, and sin 90 degrees is the positive maximum; the lower tone
        // gives the negative one.
        out[i] = bi * ar - br * ai;  // Im(b * conj(a))
    }
}

// Sizes in samples: at 8000 Hz and 200 baud spb is 40, a word 1200 and the history 2400 + 160 =
// 2560. These 64 bits cover the two bits before the search range, up to one bit of centring, the
// 60 bits of a frame and one window.
Geometry GeometryOf(const DGPS_DEMODULATOR *u) {
    Geometry g;
    g.spb = u->baud > 0 ? u->sampleRate / u->baud : 0;
    g.word = static_cast<int>(30 * g.spb);
    // Two words, and four bits more: a frame tested at the end of the search window
    // still has both of its words (and the correlator's last window) buffered.
    g.history = 2 * g.word + static_cast<int>(4 * g.spb);
    return g;
}

void StartCapture(DGPS_DEMODULATOR *u, int64_t p, int inverted, int booked, double time) {
    Capture &c = u->captures[u->currentPass];
    // A running capture is not replaced; the new frame is still booked by CheckFrame.
    if (c.active) return;
    c.active = true;
    c.p0 = p;
    // Starts two bits early, because the parity of a word also covers the last two bits of the
    // word before it.
    c.k = -2;
    c.inverted = inverted;
    c.booked = booked;
    c.time = time;
    c.framer.Reset();
    c.framer.SetRepair(kRepairSingles);
}

void DestroyDemodulator(DGPS_DEMODULATOR *u) { delete u; }

}  // namespace dgps

// Both steps are held at 1 or more, or the loops over offsets and positions would not advance. A
// minus above plus makes DGPSDemod run no pass at all.
int set_decodeSteps(int minus, int plus, int step, int search) {
    __atomic_store_n(&offsetMinus, minus, __ATOMIC_RELAXED);
    __atomic_store_n(&offsetPlus, plus, __ATOMIC_RELAXED);
    __atomic_store_n(&offsetStep, std::max(1, step), __ATOMIC_RELAXED);
    __atomic_store_n(&searchStep, std::max(1, search), __ATOMIC_RELAXED);
    return 0;
}

// Allocates all buffers up front and returns null if one is missing, so the decoding calls need no
// allocation of their own. The demodulator unit follows at the first tuning.
DGPS_DEMODULATOR *DGPSDemodulator_Init(void *stations, int32_t numStations) {
    auto *u = new (std::nothrow) DGPS_DEMODULATOR();
    if (u == nullptr) return nullptr;
    u->stations = stations;
    u->numStations = numStations;
    u->softBits = MakeBuffer<double>(kBufferSamples + 2);
    u->samples = MakeBuffer<double>(kBufferSamples);
    u->iqSamples = MakeBuffer<double>(2 * static_cast<size_t>(kBufferSamples));
    u->iqOut = MakeBuffer<double>(2 * static_cast<size_t>(kIqOutSize));
    u->audioOut = MakeBuffer<int16_t>(kAudioOutSize);
    u->prefix = MakeBuffer<double>(2 * static_cast<size_t>(kBufferSamples + 1));
    u->tone100.reset(new (std::nothrow) ToneTable());
    u->tone200.reset(new (std::nothrow) ToneTable());
    u->toneIq.reset(new (std::nothrow) ToneTable());
    if (!HasBuffers(u) || !u->iqOut || !u->audioOut || !u->prefix) {
        delete u;
        return nullptr;
    }
    return u;
}

// The centre and f are in kHz, streamCentre in Hz. May be called again to retune; a baud other
// than 100 is taken as 200. In audio mode the beacon is placed at `centre` in the upper sideband,
// in IQ mode at 0 Hz.
void DGPSDemodulator_SetCenterFreq(DGPS_DEMODULATOR *u, int32_t baud, float centre, float f, float streamCentre,
                                   float fs) {
    if (u == nullptr) return;
    u->centreFreq = 1000.0f * centre;
    u->baud = static_cast<float>(baud == 100 ? 100 : 200);
    u->radioFreq = f;
    if (u->demod == nullptr) u->demod = DemodulatorUnit_Init();
    if (u->demod == nullptr) return;
    const bool slow = baud == 100;
    const bool iq = Load(iq_demod_mode) != 0;
    int32_t mode;
    double filter, pbt, base, lo, hi;
    if (!iq) {
        mode = DEMOD_USB;
        filter = slow ? 120.0 : 240.0;
        pbt = std::clamp(1000.0 * (centre - (slow ? 0.06 : 0.12)), -5000.0, 5000.0);
        // With f = 300 and centre = 1 the oscillator goes to 299 kHz, which puts the beacon at
        // 1000 Hz in the audio, where centreFreq expects it.
        base = f - centre;
        lo = f - centre;
        hi = f + (slow ? 0.12 : 0.24) - centre;
    } else {
        mode = DEMOD_AM;
        filter = slow ? 80.0 : 160.0;
        pbt = 0;
        base = f;
        lo = f - (slow ? 0.04 : 0.08);
        hi = f + (slow ? 0.04 : 0.08);
    }
    const double nco = 1000.0 * base - streamCentre;
    u->sampleRate = DemodulatorUnit_SetInputSampleRate(u->demod, fs, 8000.0);
    DemodulatorUnit_SetNCO(u->demod, nco);
    // This later rate replaces the one above and fixes the bit length, the history and the frame
    // times.
    u->sampleRate = DemodulatorUnit_SetDemodMode(u->demod, mode, filter, pbt, filter);
    // Captures, cached soft bits and resume positions belong to the old channel and would mix its
    // bits into the new one.
    for (Capture &c : u->captures) c.active = false;
    u->softCached = 0;
    for (int64_t &r : u->searchResume) r = 0;
    my_syslog("tuned: %g  baud %g   center %g   startFreq %g   endFreq %g   nco %g   bw %g", f, u->baud,
              u->centreFreq, lo, hi, nco, filter);
}

// Sets the bit lengths and tone tables for one offset. It must run after tuning and before the
// audio correlators below, which use these lengths. The tones lie a quarter of the baud rate from
// the centre: 25 Hz at 100 baud, 50 Hz at 200.
void InitFilters_C(DGPS_DEMODULATOR *u, double offset) {
    if (!HasBuffers(u)) return;
    const double fs = u->sampleRate, c = u->centreFreq + offset;
    u->len100 = fs > 0 ? BitLength(0.01, fs, u) : 0;
    u->len200 = fs > 0 ? BitLength(0.005, fs, u) : 0;
    FillTones(*u->tone100, u->len100, c + 25, c - 25, fs);
    FillTones(*u->tone200, u->len200, c + 50, c - 50, fs);
}

namespace {
// Correlates the window with sine and cosine of both tones, so the unknown carrier phase drops out
// of the energies. The upper tone minus the lower gives a positive value for a 1. Each position
// costs len steps.
void SoftAudio(DGPS_DEMODULATOR *u, int32_t from, int32_t count) {
    const bool slow = u->baud == 100.0f;
    const int len = slow ? u->len100 : u->len200;
    const ToneTable &t = slow ? *u->tone100 : *u->tone200;
    const double *x = u->samples.get();
    double *out = u->softBits.get();
    const int32_t n = Positions(count, len);
    for (int32_t i = std::max(from, 0); i < n; ++i) {
        const double *xi = x + i;
        double ac = 0, as = 0, bc = 0, bs = 0;
        for (int k = 0; k < len; ++k) {
            ac += xi[k] * t.cosA[k];
            as += xi[k] * t.sinA[k];
            bc += xi[k] * t.cosB[k];
            bs += xi[k] * t.sinB[k];
        }
        out[i] = (ac * ac + as * as) - (bc * bc + bs * bs);
    }
}
}  // namespace

void afsk12_demod_baud_C(DGPS_DEMODULATOR *u, int32_t count) {
    if (HasBuffers(u)) SoftAudio(u, 0, count);
}

// Takes the difference of magnitudes instead of energies. The sign is the same but the scale
// differs: energies of 9 and 4 give 1 here and 5 in afsk12_demod_baud_C.
void afsk12_demod_baud_Cx(DGPS_DEMODULATOR *u, int32_t count) {
    if (!HasBuffers(u)) return;
    const bool slow = u->baud == 100.0f;
    const int len = slow ? u->len100 : u->len200;
    const ToneTable &t = slow ? *u->tone100 : *u->tone200;
    const int32_t n = Positions(count, len);
    for (int32_t i = 0; i < n; ++i) {
        const double *xi = u->samples.get() + i;
        double ac = 0, as = 0, bc = 0, bs = 0;
        for (int k = 0; k < len; ++k) {
            ac += xi[k] * t.cosA[k];
            as += xi[k] * t.sinA[k];
            bc += xi[k] * t.cosB[k];
            bs += xi[k] * t.sinB[k];
        }
        u->softBits[i] = std::hypot(ac, as) - std::hypot(bc, bs);
    }
}

// Finds the same tone energies by recursion, without the tables, but still takes the window length
// from InitFilters_C. It works at centreFreq itself and ignores a pass offset.
void goertzel_demod_baud_C(DGPS_DEMODULATOR *u, int32_t count) {
    if (!HasBuffers(u)) return;
    const bool slow = u->baud == 100.0f;
    const int len = slow ? u->len100 : u->len200;
    const double shift = u->baud / 4.0, c = u->centreFreq, fs = u->sampleRate;
    if (!(fs > 0)) return;
    const double ca = CalcCoef(c + shift, fs), cb = CalcCoef(c - shift, fs);
    const int32_t n = Positions(count, len);
    for (int32_t i = 0; i < n; ++i)
        u->softBits[i] = Goertzel(len, u->samples.get() + i, ca) - Goertzel(len, u->samples.get() + i, cb);
}

namespace {
// Correlates complex samples with both tones around offsetFreq. The tables are rebuilt only when
// the offset, the rate or the baud has changed.
void SoftIq(DGPS_DEMODULATOR *u, int32_t from, int32_t count) {
    const double fs = u->sampleRate, baud = u->baud;
    if (!(fs > 0) || !(baud > 0)) return;
    const double centre = Load(offsetFreq);
    // The MSK tones lie at +/- baud/4 around the carrier.
    if (u->iqToneFreq != centre || u->iqToneRate != fs || u->iqToneBaud != baud) {
        u->lenIq = BitLength(1.0 / baud, fs, u);
        FillTones(*u->toneIq, u->lenIq, centre + baud / 4, centre - baud / 4, fs);
        u->iqToneFreq = centre, u->iqToneRate = fs, u->iqToneBaud = baud;
    }
    const int len = u->lenIq;
    const ToneTable &t = *u->toneIq;
    const double *z = u->iqSamples.get();
    const int32_t n = Positions(count, len);
    for (int32_t i = std::max(from, 0); i < n; ++i) {
        const double *zi = z + 2 * static_cast<size_t>(i);
        double ar = 0, ai = 0, br = 0, bi = 0;
        for (int k = 0; k < len; ++k) {
            const double re = zi[2 * k], im = zi[2 * k + 1];
            // z times exp(-j w k)
            ar += re * t.cosA[k] + im * t.sinA[k];
            ai += im * t.cosA[k] - re * t.sinA[k];
            br += re * t.cosB[k] + im * t.sinB[k];
            bi += im * t.cosB[k] - re * t.sinB[k];
        }
        u->softBits[i] = static_cast<float>(std::hypot(ar, ai) - std::hypot(br, bi));
    }
}
}  // namespace

void afsk12_demod_baud_IQ(DGPS_DEMODULATOR *u, int32_t count) {
    if (HasBuffers(u)) SoftIq(u, 0, count);
}

// Makes one full pass per tone offset over the same samples. All passes share the soft-bit buffer,
// while captures and resume positions are held per pass.
void DGPSDemod(DGPS_DEMODULATOR *u, int32_t count, const int16_t *audio) {
    if (audio == nullptr) return;
    Block(u, count, u ? u->samples.get() : nullptr, 1, audio, [u](const Geometry &g, int32_t m, int valid) {
        const int32_t minus = Load(offsetMinus), plus = Load(offsetPlus), step = std::max(1, Load(offsetStep));
        int passes = 0;
        const bool single = minus == plus;
        // Counted in 64 bits so that adding the step near the top of the int32_t range cannot
        // overflow.
        for (int64_t off = minus; off <= plus; off += step) {
            u->currentOffset = static_cast<int>(off);
            // Passes beyond the last slot share it.
            u->currentPass = static_cast<int>(std::min<int64_t>((off - minus) / step, kMaxPasses - 1));
            InitFilters_C(u, static_cast<double>(off));
            const int len = u->baud == 100.0f ? u->len100 : u->len200;
            // With one offset the soft bits of the history are those of the last block.
            const SoftKey key{static_cast<double>(off), u->centreFreq, u->sampleRate, u->baud};
            // Reuse needs a single offset: with several, the buffer holds the soft bits of
            // whichever pass ran last.
            SoftDifferential(u, single && u->softKey == key ? u->softCached : 0, g.history + m, false,
                             u->centreFreq + static_cast<double>(off), len);
            u->softKey = key;
            // A position is complete when its window of len samples had arrived. With a history of
            // 2560 and len 40, positions 0 to 2520 are complete after the shift, so 2521 can be
            // kept.
            u->softCached = single ? std::max(0, g.history - len + 1) : 0;
            Search(u, g, m, valid - len);
            ++passes;
        }
        if (!single) u->softCached = 0;
        // Captures of passes no longer run are given up.
        for (int k = std::min(passes, kMaxPasses); k < kMaxPasses; ++k) u->captures[k].active = false;
    });
}

// Runs a single pass in slot 0, with the window centred on offsetFreq.
void DGPSDemod_IQ(DGPS_DEMODULATOR *u, int32_t count, const double *iq) {
    if (iq == nullptr) return;
    Block(u, count, u ? u->iqSamples.get() : nullptr, 2, iq, [u](const Geometry &g, int32_t m, int valid) {
        u->currentOffset = 0;
        u->currentPass = 0;
        // The added 1e6 sets this key apart from the one DGPSDemod makes for the same offset,
        // since both paths fill the same soft bits.
        const SoftKey key{static_cast<double>(Load(offsetFreq)) + 1e6, u->centreFreq, u->sampleRate, u->baud};
        const int len = BitLength(1.0 / u->baud, u->sampleRate, u);
        u->lenIq = len;
        SoftDifferential(u, u->softKey == key ? u->softCached : 0, g.history + m, true, Load(offsetFreq), len);
        u->softKey = key;
        u->softCached = std::max(0, g.history - u->lenIq + 1);
        Search(u, g, m, valid - u->lenIq);
    });
}

namespace {
// Limits each run to kUnitChunk input samples, because its output goes into a buffer of fixed
// size. Returns the total of output samples, not of input samples.
template <typename Run>
uint32_t Pieces(DGPS_DEMODULATOR *u, const double *iq, int32_t count, Run run) {
    if (u == nullptr || u->demod == nullptr || iq == nullptr || count <= 0) return 0;
    // Frame times count from blockTime, which therefore has to belong to the first sample of this
    // call.
    u->pieceStart = 0;
    uint32_t total = 0;
    for (int32_t done = 0; done < count; done += kUnitChunk) {
        const int32_t m = std::min(count - done, kUnitChunk);
        total += run(iq + 2 * static_cast<size_t>(done), m);
    }
    return total;
}
}  // namespace

uint32_t DGPSDemodulator_ProcessData(DGPS_DEMODULATOR *u, const double *iq, int32_t count) {
    return Pieces(u, iq, count, [u](const double *in, int32_t m) {
        const uint32_t n = DemodulatorUnit_ProcessData(u->demod, in, m, u->audioOut.get());
        DGPSDemod(u, static_cast<int32_t>(n), u->audioOut.get());
        return n;
    });
}

// Expects a channel tuned with iq_demod_mode set, which puts the beacon at 0 Hz, where offsetFreq
// is measured from.
uint32_t DGPSDemodulator_ProcessData_IQ(DGPS_DEMODULATOR *u, const double *iq, int32_t count) {
    return Pieces(u, iq, count, [u](const double *in, int32_t m) {
        const uint32_t n = DemodulatorUnit_ProcessData_IQ_Output(u->demod, in, m, u->iqOut.get());
        DGPSDemod_IQ(u, static_cast<int32_t>(n), u->iqOut.get());
        return n;
    });
}

// ---- small signal helpers ----------------------------------------------------

double mac_C(const double *a, const double *b, int32_t n) {
    if (a == nullptr || b == nullptr) return 0;
    double s = 0;
    for (int32_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Sums a * b without conjugation: 1+2j times 3+4j gives -5+10j.
void mac_Complex(const double *a, const double *b, int32_t n, double *out) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    double re = 0, im = 0;
    for (int32_t i = 0; i < n; ++i) {
        re += a[2 * i] * b[2 * i] - a[2 * i + 1] * b[2 * i + 1];
        im += a[2 * i] * b[2 * i + 1] + a[2 * i + 1] * b[2 * i];
    }
    out[0] = re, out[1] = im;
}

// Sums a times the conjugate of b: 1+2j with 3+4j gives 11+2j. The result is stored after the
// loop, so out may overlap an input.
void mac_Complex1(const double *a, const double *b, int32_t n, double *out) {
    if (a == nullptr || b == nullptr || out == nullptr) return;
    double re = 0, im = 0;
    for (int32_t i = 0; i < n; ++i) {
        re += a[2 * i] * b[2 * i] + a[2 * i + 1] * b[2 * i + 1];
        im += a[2 * i + 1] * b[2 * i] - a[2 * i] * b[2 * i + 1];
    }
    out[0] = re, out[1] = im;
}

double fsqr_C(double x) { return x * x; }

double CalcCoef(double f, double fs) { return fs != 0 ? 2.0 * std::cos(kTwoPi * f / fs) : 0.0; }

// One step of the Goertzel recursion; s[0] is the newest state and s[1] the one before. Both must
// be zero ahead of the first sample.
void QfeedbackLeg(double *s, double x, double coef) {
    if (s == nullptr) return;
    const double s0 = x + coef * s[0] - s[1];
    s[1] = s[0];
    s[0] = s0;
}

// Energy of the tone from the last two states, equal to the squared magnitude of the correlation
// with it. The phase is not available from this.
double ADmnsqrLeg(const double *s, double coef) {
    return s == nullptr ? 0.0 : s[0] * s[0] + s[1] * s[1] - coef * s[0] * s[1];
}

// For the samples 1, 0 the states end as coef and 1, and the energy is coef² + 1 - coef² = 1, as
// expected of a single unit pulse.
double Goertzel(int32_t n, const double *x, double coef) {
    if (x == nullptr) return 0;
    double s[2] = {0, 0};
    for (int32_t i = 0; i < n; ++i) QfeedbackLeg(s, x[i], coef);
    return ADmnsqrLeg(s, coef);
}

double FindToneCoeff(int32_t n, const double *x, double coef) { return Goertzel(n, x, coef); }

// Computes a cosine on each call; for repeated use of one tone, CalcCoef with FindToneCoeff avoids
// that.
double FindTone(int32_t n, const double *x, double f, double fs) { return Goertzel(n, x, CalcCoef(f, fs)); }
