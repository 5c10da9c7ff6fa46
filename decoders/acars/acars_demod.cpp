// ACARS demodulator: 48,000 Hz audio of a VHF AM receiver to the bits of MSK.
//
// The demodulator squares the audio, which turns each of the two keying tones into a
// spectral line at twice its frequency (2,400 Hz -> 4,800 Hz, 1,200 Hz -> 2,400 Hz).
// Two phase-locked loops sit on those lines; halving their phases gives coherent
// references of the two tones. MSK is offset QPSK with half-sine shaping, and the sum
// and difference of the two references are exactly the shaped carriers of its two
// arms, so each arm is integrated over two bit periods and sampled alternately. The
// bit clock comes from correlating the product of the references with one period of
// a sine: its extremes mark the arm decision instants.
//
// ACARS keys the tones differentially (2,400 Hz when a bit repeats, 1,200 Hz when it
// changes), which makes the arm decisions equal to the data bits up to one fixed sign
// per arm. That sign is learnt from the pre-key, which is all ones.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoders/acars/acars_internal.h"
#include "frame/decoder_doc.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace {

constexpr float kTwoPi2 = 12.566370614359172f;  // 4 pi: the loops' phases run over two turns
constexpr float kPll1Step = 0.6283185307179586f;  // 4,800 Hz at 48,000 Hz
constexpr float kPll2Step = 0.3141592653589793f;  // 2,400 Hz at 48,000 Hz
constexpr float kPllGain = 0.0007f;
// Level below which input counts as digital silence (about 1e-6 of 16-bit full
// scale). Without a floor the level decays through the denormals during silence
// and sticks at the smallest float; with it the level stays a normal number, and a
// NaN that reached it (from a non-finite sample) cannot stay there.
constexpr float kAgcFloor = 0.03f;
// Normalised samples are limited to this magnitude (a steady signal stays below 2).
constexpr float kSampleLimit = 16.0f;

float WrapPhase(float p) {
    if (p >= kTwoPi2) p -= kTwoPi2;
    if (p < 0) p += kTwoPi2;
    if (!(p >= 0 && p < kTwoPi2)) {  // a step larger than a turn, or a non-finite value
        p = std::isfinite(p) ? std::fmod(p, kTwoPi2) : 0.0f;
        if (p < 0) p += kTwoPi2;
        if (!(p < kTwoPi2)) p = 0;
    }
    return p;
}

// Sum of n consecutive history entries from k on, wrapping at 40, in two plain runs.
float SumFrom(const float *h, int k, int n) {
    int first = std::min(n, 40 - k);
    float s = 0;
    for (int j = 0; j < first; ++j) s += h[k + j];
    for (int j = 0; j < n - first; ++j) s += h[j];
    return s;
}

float Sum20(const float *h, int k) { return SumFrom(h, k, 20); }
float Sum40(const float *h, int k) { return SumFrom(h, k, 40); }

// sin(phase) and cos(phase / 2) from one evaluation at the half phase.
void LoopTrig(float phase, float &sinPhase, float &cosHalf) {
    float h = phase * 0.5f;
    float sh = std::sin(h), ch = std::cos(h);
    sinPhase = 2.0f * sh * ch;
    cosHalf = ch;
}

}  // namespace

int AcarsDemodulate(DECODER_DOC &d, unsigned char *accumulator, int channel, float x, AcarsBitInfo *info) {
    AcarsChannelState &c = d.mskChannel[channel];
    if (!std::isfinite(x)) x = 0;
    c.agcLevel = 0.997f * c.agcLevel + 0.003f * std::fabs(x);
    if (!(c.agcLevel >= kAgcFloor)) c.agcLevel = kAgcFloor;
    float v = std::clamp(x / c.agcLevel, -kSampleLimit, kSampleLimit);

    int k = c.historyIndex == 0 ? 39 : c.historyIndex - 1;
    if (k < 0 || k > 39) k = 39;
    c.historyIndex = k;

    float s2 = v * v;
    c.phase1 = WrapPhase(c.phase1 + kPll1Step - kPllGain * c.pll1Sum);
    float sin1, c1;
    LoopTrig(c.phase1, sin1, c1);
    c.pll1Error[k] = sin1 * s2;
    c.pll1Sum = Sum20(c.pll1Error, k);

    c.phase2 = WrapPhase(c.phase2 + kPll2Step - kPllGain * c.pll2Sum);
    float sin2, c2;
    LoopTrig(c.phase2, sin2, c2);
    c.pll2Error[k] = sin2 * s2;
    c.pll2Sum = Sum20(c.pll2Error, k);

    c.markArm[k] = (c2 + c1) * v;
    c.spaceArm[k] = (c2 - c1) * v;
    c.clockProduct[k] = c2 * c1;

    ++c.samplesSinceDecision;
    if (c.decisionOffset + 10 > static_cast<float>(c.samplesSinceDecision)) return 0;
    c.samplesSinceDecision = 0;

    float corr = 0;
    for (int j = 0; j < 40 - k; ++j) corr += d.clockReference[j] * c.clockProduct[k + j];
    for (int j = 40 - k; j < 40; ++j) corr += d.clockReference[j] * c.clockProduct[k + j - 40];

    int bits = 0;
    if (corr > c.lastCorrelation && c.lastCorrelation < c.previousCorrelation) {
        float s = Sum40(c.spaceArm, k);
        if (c.polarity2 == 0) c.polarity2 = s >= 0 ? 1 : -1;
        bool bit = s * static_cast<float>(c.polarity2) > 0;
        if (info) *info = {std::fabs(s), s > 0, 2};
        *accumulator = static_cast<unsigned char>((bit ? 0x80 : 0) | (*accumulator >> 1));
        c.decisionOffset = std::clamp(-0.2f * (corr - c.previousCorrelation), -2.0f, 2.0f);
        bits = 1;
    } else if (corr < c.lastCorrelation && c.lastCorrelation > c.previousCorrelation) {
        float s = Sum40(c.markArm, k);
        if (c.polarity1 == 0) c.polarity1 = s >= 0 ? 1 : -1;
        bool bit = s * static_cast<float>(c.polarity1) > 0;
        if (info) *info = {std::fabs(s), s > 0, 1};
        *accumulator = static_cast<unsigned char>((bit ? 0x80 : 0) | (*accumulator >> 1));
        c.decisionOffset = std::clamp(0.2f * (corr - c.previousCorrelation), -2.0f, 2.0f);
        bits = 1;
    }
    if (!std::isfinite(c.decisionOffset)) c.decisionOffset = 0;
    c.previousCorrelation = c.lastCorrelation;
    c.lastCorrelation = corr;
    return bits;
}

void AcarsForgetPolarity(AcarsChannelState &c) {
    c.polarity1 = 0;
    c.polarity2 = 0;
}

// Presets of every record's demodulator and framer: the bit clock's reference (one
// period of a sine over the 40 samples of two bits), the loops, and both channels on.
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
        for (auto &a : d.assembler) a.state = 0;
        d.bitCount[0] = d.bitCount[1] = 0;
        d.bitsNeeded[0] = d.bitsNeeded[1] = 8;
        d.channelCount = 0;
        d.channelEnabled[0] = d.channelEnabled[1] = 1;
        d.decoderNumber = i;
    }
}
