// ACARS demodulator: AM receiver audio to the bits of MSK, at a low internal rate.
//
// MSK is offset QPSK with half-sine shaping around a centre of 1,800 Hz (tones of
// 1,200 and 2,400 Hz, 2,400 bit/s). The audio is brought to an internal rate of
// 8,000..16,000 Hz (integer decimation after a low-pass filter; 12,500 Hz audio as it
// comes), mixed down by 1,800 Hz with a recursive oscillator (no trigonometry per
// sample), and kept in a short ring. Once per bit a matched filter (the half-sine of
// two bit periods, tabled for 32 fractional positions of the decision instant) is run
// over the ring at the decision instant. Turned back by j^k (k the bit's index), the
// arms of every bit lie on one axis; the reference of that axis is the running mean of
// the filter outputs times their decisions (no phase-locked loop to pull in).
//
// The bit clock is taken from the squared baseband: each tone squared is a line at
// +1,200 or -1,200 Hz, and where the tone changes (a bit boundary) both lines have
// the same phase, so the phase between the two averaged lines gives the boundaries
// modulo a bit, whatever the carrier's phase; while the framer looks for a block the
// decision instants are pulled towards them, which sets the clock within the first
// changes of tone. Inside the text a Gardner detector on the arm between its
// decisions keeps it.
//
// ACARS keys the tones differentially (2,400 Hz when a bit repeats, 1,200 Hz when it
// changes), which makes the arm decisions the data bits up to one fixed sign per arm;
// that sign is learnt from the pre-key (all ones) or from the character sync.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoders/acars/acars_internal.h"
#include "frame/decoder_doc.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kCentreHz = 1800.0;
constexpr double kBitRate = 2400.0;
constexpr double kHighestInternal = 16000.0;
constexpr int kRing = 16;            // baseband samples kept (two bit periods at 16,000 Hz and more)
constexpr int kFractions = 32;       // fractional positions of the matched filter's table
constexpr int kMaxTaps = 95;         // decimation filter length at most
// Loop constants. The reference's averaging (fraction per bit) while the framer looks
// for a block and reads its sync (quick to take a new burst's phase) and inside the
// text (quiet for weak signals). The clock: the clock lines' averaging (bits), how far
// a decision instant is pulled towards the lines' bit boundary while the framer looks
// for a block (fraction of the distance; the decision instants are the boundaries),
// and inside the text the Gardner detector's gain
// (samples per bit for a full-scale error) in its place.
constexpr float kSearchGain = 0.1f;
constexpr float kReferenceGain = 0.02f;
constexpr float kLineBits = 24.0f;
constexpr float kLinePull = 0.3f;
constexpr float kClockGain = 0.03f;
// Samples are limited to this magnitude on the 16-bit scale (non-finite ones are 0).
constexpr float kSampleLimit = 1e7f;

struct Complex {
    float re = 0, im = 0;
};

// Four floats worked on together (SSE2 where there is SSE2), each lane with the
// operations it would have alone: the same results as four scalar expressions.
#if defined(__SSE2__)
struct F4 {
    __m128 v;
};
inline F4 Set4(float a, float b, float c, float d) { return {_mm_setr_ps(a, b, c, d)}; }
inline F4 Load4(const float *p) { return {_mm_loadu_ps(p)}; }
inline F4 operator*(F4 a, F4 b) { return {_mm_mul_ps(a.v, b.v)}; }
inline F4 operator+(F4 a, F4 b) { return {_mm_add_ps(a.v, b.v)}; }
inline F4 operator-(F4 a, F4 b) { return {_mm_sub_ps(a.v, b.v)}; }
template <int a, int b, int c, int d>
inline F4 Pick(F4 x) {
    return {_mm_shuffle_ps(x.v, x.v, _MM_SHUFFLE(d, c, b, a))};
}
template <int k>
inline float Lane(F4 x) {
    return _mm_cvtss_f32(_mm_shuffle_ps(x.v, x.v, _MM_SHUFFLE(k, k, k, k)));
}
#else
struct F4 {
    float v[4];
};
inline F4 Set4(float a, float b, float c, float d) { return {{a, b, c, d}}; }
inline F4 Load4(const float *p) { return {{p[0], p[1], p[2], p[3]}}; }
inline F4 operator*(F4 a, F4 b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
inline F4 operator+(F4 a, F4 b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
inline F4 operator-(F4 a, F4 b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
template <int a, int b, int c, int d>
inline F4 Pick(F4 x) {
    return {{x.v[a], x.v[b], x.v[c], x.v[d]}};
}
template <int k>
inline float Lane(F4 x) {
    return x.v[k];
}
#endif

// One channel's demodulator.
struct Msk {
    double inputRate = 0;  // 0: not configured
    int decimation = 1;
    int taps = 0;          // decimation filter length (0: none)
    int phaseOfDecimation = 0;
    int historyAt = 0;
    float lowPass[kMaxTaps] = {};
    float history[2 * kMaxTaps] = {};

    float bitSamples = 0;  // internal samples per bit
    float oscRe = 1, oscIm = 0, stepRe = 1, stepIm = 0;
    int renormalise = 0;
    // Baseband samples, each stored twice (at i and i + kRing) so that the newest
    // kRing are always contiguous: ring[ringAt .. ringAt + kRing - 1], newest last.
    float ringRe[2 * kRing] = {}, ringIm[2 * kRing] = {};
    int ringAt = 0;
    float weights[kFractions][kRing] = {};
    float levelScale = 0;  // reference magnitude to tone amplitude

    // The clock's lines: the squared baseband turned by -+1,200 Hz and averaged (the
    // phase between them is the bit clock's), with the 1,200 Hz oscillator and the
    // time of the newest sample modulo one second (internal samples).
    float lineUpRe = 0, lineUpIm = 0, lineDownRe = 0, lineDownIm = 0, lineGain = 0;
    float uRe = 1, uIm = 0, uStepRe = 1, uStepIm = 0;
    double clock = 0, internalRate = 0;
    int resync = 1024;  // samples since the oscillator was set from the clock

    float toCentre = 0;  // decision instant minus the newest sample's time, in samples
    int index = 0;       // bit index mod 4
    Complex reference;
    Complex square;  // the mean of the squared arms while the framer seeks a block
    float r1 = 0, r2 = 0, q1 = 0;  // the last two in-phase values and the last quadrature value
};

Msk gMsk[kDecoderCount][2];

// Windowed-sinc low-pass (Hamming) for the decimation: flat to the MSK band (3.6 kHz),
// down before the internal rate's image of it folds in.
void DesignLowPass(Msk &m) {
    const double out = m.inputRate / m.decimation;
    const double edge = 3600.0, stop = std::max(out - 3600.0, 4800.0);
    int n = static_cast<int>(std::ceil(3.3 * m.inputRate / (stop - edge))) | 1;
    n = std::clamp(n, 9, kMaxTaps);
    const double cutoff = 0.5 * (edge + stop) / m.inputRate;
    double sum = 0;
    for (int i = 0; i < n; ++i) {
        const double x = i - (n - 1) / 2.0;
        const double ideal = x == 0 ? 2 * cutoff : std::sin(2 * kPi * cutoff * x) / (kPi * x);
        const double w = 0.54 - 0.46 * std::cos(2 * kPi * i / (n - 1));
        m.lowPass[i] = static_cast<float>(ideal * w);
        sum += ideal * w;
    }
    for (int i = 0; i < n; ++i) m.lowPass[i] = static_cast<float>(m.lowPass[i] / sum);
    m.taps = n;
}

void Configure(Msk &m, double rate) {
    m = Msk{};
    m.inputRate = rate;
    m.decimation = std::max(1, static_cast<int>(std::ceil(rate / kHighestInternal - 1e-9)));
    if (m.decimation > 1) DesignLowPass(m);
    const double internal = rate / m.decimation;
    const double t = internal / kBitRate;
    m.bitSamples = static_cast<float>(t);
    m.internalRate = internal;
    m.lineGain = static_cast<float>(1.0 / (kLineBits * t));
    m.uStepRe = static_cast<float>(std::cos(2 * kPi * 1200.0 / internal));
    m.uStepIm = static_cast<float>(std::sin(2 * kPi * 1200.0 / internal));
    const double step = 2 * kPi * kCentreHz / internal;
    m.stepRe = static_cast<float>(std::cos(step));
    m.stepIm = static_cast<float>(-std::sin(step));
    // weights[q][kRing - 1 - a]: the half-sine at the sample of age a (the ring's
    // order, oldest first) when the decision instant is T + q / kFractions samples
    // before the newest sample.
    for (int q = 0; q < kFractions; ++q)
        for (int a = 0; a < kRing; ++a) {
            const double x = (t + static_cast<double>(q) / kFractions - a) / (2 * t);
            const double w = std::fabs(x) < 0.5 ? std::cos(kPi * x) : 0.0;
            m.weights[q][kRing - 1 - a] = static_cast<float>(w);
        }
    // A tone of amplitude A mixes down to A / 2 on each arm's half-sine, which the
    // filter (the same half-sine) scales by the sum of its weights' squares.
    double sumW2 = 0;
    for (float w : m.weights[0]) sumW2 += w * w;
    m.levelScale = sumW2 > 0 ? static_cast<float>(2.0 / sumW2) : 0.0f;
    m.toCentre = m.bitSamples;
}

// The matched filter over the ring at the decision instant (toCentre samples from the
// newest sample, between -T - 1 and -T).
Complex MatchedFilter(const Msk &m) {
    const float f = -m.toCentre - m.bitSamples;  // 0..1 normally
    const int q = std::clamp(static_cast<int>(f * kFractions + 0.5f), 0, kFractions - 1);
    const float *w = m.weights[q];
    const float *re = m.ringRe + m.ringAt, *im = m.ringIm + m.ringAt;
    // Four partial sums each, lane k over the taps k, k + 4, ...
    F4 sr = Set4(0, 0, 0, 0), si = sr;
    for (int a = 0; a < kRing; a += 4) {
        const F4 wa = Load4(w + a);
        sr = sr + wa * Load4(re + a);
        si = si + wa * Load4(im + a);
    }
    return {(Lane<0>(sr) + Lane<1>(sr)) + (Lane<2>(sr) + Lane<3>(sr)),
            (Lane<0>(si) + Lane<1>(si)) + (Lane<2>(si) + Lane<3>(si))};
}

// One decision from the matched filter's output: the in-phase value (signed, before
// the arm's sign) and its arm; the reference and the clock follow.
float Decide(Msk &m, Complex y, bool framing, int &arm) {
    Complex v;
    switch (m.index) {  // y * (-j)^index
    case 0: v = y; break;
    case 1: v = {y.im, -y.re}; break;
    case 2: v = {-y.re, -y.im}; break;
    default: v = {-y.im, y.re}; break;
    }
    arm = (m.index & 1) ? 2 : 1;
    m.index = (m.index + 1) & 3;
    const float mag2 = m.reference.re * m.reference.re + m.reference.im * m.reference.im;
    float r, q;
    if (mag2 > 1e-20f) {
        const float inv = 1.0f / std::sqrt(mag2);
        const float cr = m.reference.re * inv, ci = m.reference.im * inv;
        r = v.re * cr + v.im * ci;
        q = v.im * cr - v.re * ci;
    } else {
        r = v.re;
        q = v.im;
    }
    const float d = r >= 0 ? 1.0f : -1.0f;
    if (framing) {
        m.reference.re += kReferenceGain * (d * v.re - m.reference.re);
        m.reference.im += kReferenceGain * (d * v.im - m.reference.im);
    } else {
        // While the framer seeks a block the reference comes from the squared arms,
        // which do not depend on the decisions: a reference that the pre-key left at
        // a right angle to the arms (the pre-key's steady tone gives the same arm
        // values at every timing, so its phase moves with the clock once the tones
        // change) would otherwise take decisions that are all chance and never turn.
        // Its square root is taken on the side of the last reference.
        m.square.re += kSearchGain * (v.re * v.re - v.im * v.im - m.square.re);
        m.square.im += kSearchGain * (2 * v.re * v.im - m.square.im);
        const float s = std::sqrt(m.square.re * m.square.re + m.square.im * m.square.im);
        float hr = std::sqrt(std::max(0.0f, 0.5f * (s + m.square.re)));
        float hi = std::sqrt(std::max(0.0f, 0.5f * (s - m.square.re)));
        if (m.square.im < 0) hi = -hi;
        if (hr * m.reference.re + hi * m.reference.im < 0) {
            hr = -hr;
            hi = -hi;
        }
        m.reference = {hr, hi};
    }
    // Inside the text, Gardner on the other arm: its value between its decisions (the
    // last quadrature value) against the change of its decisions (turned by j^2
    // between them).
    if (framing && mag2 > 1e-20f) {
        float e = -m.q1 * (m.r2 + r) / mag2;
        e = std::clamp(e, -1.0f, 1.0f);
        m.toCentre += kClockGain * e;
    }
    m.r2 = m.r1;
    m.r1 = r;
    m.q1 = q;
    m.toCentre += m.bitSamples;
    return r;
}

// Low-pass and decimation of one input sample; true with an output sample in *out.
inline bool Decimate(Msk &m, float x, float &out) {
    const int n = m.taps;
    m.history[m.historyAt] = x;
    m.history[m.historyAt + n] = x;
    m.historyAt = m.historyAt + 1 == n ? 0 : m.historyAt + 1;
    if (++m.phaseOfDecimation < m.decimation) return false;
    m.phaseOfDecimation = 0;
    const float *h = m.history + m.historyAt;  // oldest first
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += m.lowPass[i] * h[i];
        s1 += m.lowPass[i + 1] * h[i + 1];
        s2 += m.lowPass[i + 2] * h[i + 2];
        s3 += m.lowPass[i + 3] * h[i + 3];
    }
    for (; i < n; ++i) s0 += m.lowPass[i] * h[i];
    out = (s0 + s1) + (s2 + s3);
    return true;
}

// Run while the framer seeks a block (the clock's lines are kept) or reads one.
template <bool seeking>
bool RunAs(DECODER_DOC &d, Msk &m, int channel, const float *x, int count, int &at, unsigned char *accumulator,
           AcarsBitInfo *info) {
    // The oscillators, the ring position, the clock and its lines in registers for
    // the run (the ring's stores could otherwise alias them). osc holds the mixer's
    // oscillator and the clock lines' (re, im, re, im), lines the lines (up re, im,
    // down re, im).
    F4 osc = Set4(m.oscRe, m.oscIm, m.uRe, m.uIm);
    const F4 stepA = Set4(m.stepRe, m.stepIm, m.uStepRe, m.uStepIm), stepB = Set4(-m.stepIm, m.stepRe, -m.uStepIm, m.uStepRe);
    F4 lines = Set4(m.lineUpRe, m.lineUpIm, m.lineDownRe, m.lineDownIm);
    const F4 gain = Set4(m.lineGain, m.lineGain, m.lineGain, m.lineGain), signs = Set4(1, -1, -1, 1);
    float toCentre = m.toCentre;
    const float due = -m.bitSamples;
    int ringAt = m.ringAt, renormalise = m.renormalise, resync = m.resync;
    float *ringRe = m.ringRe, *ringIm = m.ringIm;
    double clock = m.clock;
    const double internalRate = m.internalRate;
    const bool decimating = m.decimation > 1;
    bool decided = false;
    int i = at;
    while (i < count) {
        float v = x[i++];
        if (!(v >= -kSampleLimit && v <= kSampleLimit)) v = std::isnan(v) ? 0.0f : std::clamp(v, -kSampleLimit, kSampleLimit);
        if (decimating && !Decimate(m, v, v)) continue;
        const int slot = ringAt;
        ringAt = (ringAt + 1) & (kRing - 1);
        const F4 mixed = Set4(v, v, v, v) * osc;
        const float re = Lane<0>(mixed), im = Lane<1>(mixed);
        ringRe[slot] = ringRe[slot + kRing] = re;
        ringIm[slot] = ringIm[slot + kRing] = im;
        clock += 1;
        if (clock >= internalRate) clock -= internalRate;
        if constexpr (seeking) {  // the clock's lines, needed only while the framer seeks a block
            if (++resync >= 1024) {
                resync = 0;
                const double angle = 2 * kPi * 1200.0 * clock / internalRate;
                osc = Set4(Lane<0>(osc), Lane<1>(osc), static_cast<float>(std::cos(angle)),
                           static_cast<float>(std::sin(angle)));
            }
            // The squared baseband turned both ways: (rr, ii, ir, ri) = z² parts times u
            // parts, then up = (rr + ii, ir - ri), down = (rr - ii, ir + ri).
            const float z2r = re * re - im * im, z2i = 2 * re * im;
            const F4 products = Set4(z2r, z2i, z2i, z2r) * Pick<2, 3, 2, 3>(osc);
            const F4 target = Pick<0, 2, 0, 2>(products) + Pick<1, 3, 1, 3>(products) * signs;
            lines = lines + gain * (target - lines);
        } else {
            resync = 1024;  // the oscillator is set from the clock when the lines resume
        }
        // Both oscillators one step on: (re, im) times (stepRe, stepIm).
        osc = Pick<0, 0, 2, 2>(osc) * stepA + Pick<1, 1, 3, 3>(osc) * stepB;
        if (++renormalise == 256) {
            renormalise = 0;
            const float oscRe = Lane<0>(osc), oscIm = Lane<1>(osc);
            const float g = 1.5f - 0.5f * (oscRe * oscRe + oscIm * oscIm);
            osc = Set4(oscRe * g, oscIm * g, Lane<2>(osc), Lane<3>(osc));
        }
        toCentre -= 1.0f;
        if (toCentre > due) continue;
        m.ringAt = ringAt;
        if constexpr (seeking) {
            // Where the lines put the bit boundaries (modulo a bit): the decision
            // instant is pulled towards them.
            const float upRe = Lane<0>(lines), upIm = Lane<1>(lines), downRe = Lane<2>(lines), downIm = Lane<3>(lines);
            const float cr = downRe * upRe + downIm * upIm;
            const float ci = downIm * upRe - downRe * upIm;
            if (cr != 0 || ci != 0) {
                const float T = m.bitSamples;
                const float boundary = std::atan2(ci, cr) / static_cast<float>(2 * kPi) * T;
                const double x = clock + toCentre - boundary;
                float e = static_cast<float>(x - T * std::floor(x / T));
                if (e >= T / 2) e -= T;
                toCentre -= kLinePull * e;
            }
        }
        m.toCentre = toCentre;
        int arm = 1;
        const float r = Decide(m, MatchedFilter(m), d.assembler[channel].state >= acars::kText, arm);
        AcarsChannelState &c = d.mskChannel[channel];
        int &polarity = arm == 1 ? c.polarity1 : c.polarity2;
        if (polarity == 0) polarity = r >= 0 ? 1 : -1;
        const bool bit = r * static_cast<float>(polarity) > 0;
        if (info) *info = {std::fabs(r), r > 0, arm};
        *accumulator = static_cast<unsigned char>((bit ? 0x80 : 0) | (*accumulator >> 1));
        decided = true;
        break;
    }
    if (!decided) {
        m.ringAt = ringAt;
        m.toCentre = toCentre;
    }
    at = i;
    m.renormalise = renormalise;
    m.resync = resync;
    m.oscRe = Lane<0>(osc);
    m.oscIm = Lane<1>(osc);
    m.uRe = Lane<2>(osc);
    m.uIm = Lane<3>(osc);
    m.clock = clock;
    m.lineUpRe = Lane<0>(lines);
    m.lineUpIm = Lane<1>(lines);
    m.lineDownRe = Lane<2>(lines);
    m.lineDownIm = Lane<3>(lines);
    return decided;
}

// Input samples at the configured rate until a bit is decided: true with the bit in
// *accumulator and *info, `at` advanced past the sample that completed it; false
// with `at` at `count`.
bool Run(DECODER_DOC &d, Msk &m, int channel, const float *x, int count, int &at, unsigned char *accumulator,
         AcarsBitInfo *info) {
    return d.assembler[channel].state < acars::kText ? RunAs<true>(d, m, channel, x, count, at, accumulator, info)
                                                     : RunAs<false>(d, m, channel, x, count, at, accumulator, info);
}

}  // namespace

bool AcarsSetRate(int decoder, int channel, double rate) {
    if (!IsDecoderNumber(decoder) || (channel != 0 && channel != 1)) return false;
    if (!(rate >= kAcarsLowestRate && rate <= kAcarsHighestRate)) return false;
    Msk &m = gMsk[decoder][channel];
    if (m.inputRate != rate) Configure(m, rate);
    return true;
}

int AcarsDemodulate(int decoder, unsigned char *accumulator, int channel, float x, AcarsBitInfo *info) {
    int at = 0;
    return AcarsDemodulateRun(decoder, channel, &x, 1, at, accumulator, info) ? 1 : 0;
}

bool AcarsDemodulateRun(int decoder, int channel, const float *x, int count, int &at, unsigned char *accumulator,
                        AcarsBitInfo *info) {
    Msk &m = gMsk[decoder][channel];
    if (m.inputRate == 0) Configure(m, 48000.0);
    return Run(doc[decoder], m, channel, x, count, at, accumulator, info);
}

float AcarsLevelDb(int decoder, int channel) {
    const Msk &m = gMsk[decoder][channel];
    const float mag = std::sqrt(m.reference.re * m.reference.re + m.reference.im * m.reference.im);
    const float amplitude = mag * m.levelScale / 32768.0f;
    return amplitude > 1e-9f ? 20.0f * std::log10(amplitude) : -180.0f;
}

void AcarsForgetPolarity(AcarsChannelState &c) {
    c.polarity1 = 0;
    c.polarity2 = 0;
}

// Presets of every record's demodulator and framer: the bit clock's reference (one
// period of a sine over 40 samples, kept in the record), the demodulators back to
// 48,000 Hz input, and both channels on.
void InitAcarsStuff(void) {
    float sine[40];
    for (int k = 0; k < 40; ++k) sine[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 40.0));
    AllocateDecoderRecordBuffers();
    for (int i = 0; i < kDecoderCount; ++i) {
        DECODER_DOC &d = doc[i];
        std::memcpy(d.clockReference, sine, sizeof sine);
        for (auto &ch : d.mskChannel) {
            ch = AcarsChannelState{};
            ch.agcLevel = 1.0f;
        }
        for (auto &m : gMsk[i]) m.inputRate = 0;
        for (auto &a : d.assembler) a.state = 0;
        d.bitCount[0] = d.bitCount[1] = 0;
        d.bitsNeeded[0] = d.bitsNeeded[1] = 8;
        d.channelCount = 0;
        d.channelEnabled[0] = d.channelEnabled[1] = 1;
        d.decoderNumber = i;
    }
}
