// DSC demodulator: two-tone integrate-and-dump correlators over sliding bit windows,
// phasing search, and the reading of six symbols per 60-bit window in time diversity.
//
// Each tone's quadrature products are summed over steps of 9 samples; the energy of
// the bit window ending at a step is that of the sum of its last 49 steps (441
// samples). The energy of the newest bit window is kept for every step of the last 60
// bit periods, so the energies of the 60 bit windows at the present timing are the
// entries 0, 49, 98, ... steps back. Likewise the decision bits at each of the 49
// timings form 49 shift registers of 60 bits, which is what the phasing search reads
// at every step.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>

#include "decoders/dsc/dsc_internal.h"
#include "frame/clock.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace dsc {

namespace {

constexpr double kInputLimit = 1.0e6;       // larger samples are clipped (far beyond 16-bit)

// The phasing rows as search words (first received bit most significant).
constexpr unsigned kWord125 = 761;
constexpr unsigned kPhasingRows[3][6] = {
    {761, 985, 761, 474, 761, 730},
    {761, 474, 761, 730, 761, 219},
    {761, 730, 761, 219, 761, 858},
};

// The rows as 60-bit windows (w0 in bits 59..50).
constexpr std::array<uint64_t, 3> kPhasingBits = [] {
    std::array<uint64_t, 3> b{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 6; ++k) b[static_cast<size_t>(r)] = (b[static_cast<size_t>(r)] << 10) | kPhasingRows[r][k];
    return b;
}();

Decoder gRecords[kDecoderCount];

// Tones (A, B) requested by the host; each decoder follows a new set at its next chunk.
tarvik::dsp::ToneRequest<2> gTones;

// Energy of the bit window that ended `back` bit periods before the newest one.
inline int EnergyIndex(const Decoder &d, int back) {
    int i = d.energyPos - 1 - back * kStepsPerBit;
    return i < 0 ? i + kWindowSteps : i;
}

// Screen of the tone display: columns over 0..2500 Hz, 40 dB at the top and -50 dB at
// the bottom of a 1023-high screen, each column the offset from the top (larger is
// weaker).
constexpr tarvik::dsp::ToneScreen kToneScreen{
    .startHz = 0, .stopHz = 2500, .height = 1023, .maxDb = 40.0, .minDb = -50.0, .higherIsStronger = false};

// The display's FFT unit and input, made once (on the decoder's thread, at the first
// request); later initialisations keep them.
bool MakeToneDisplay(Decoder &d) {
    if (d.display.Ready()) return true;
    if (d.displayFailed) return false;
    if (d.display.Make(kRate, kDisplaySamples, kToneScreen)) return true;
    my_syslog("DSC decoder %d: no memory for the tone display", d.decoderNumber);
    d.displayFailed = true;
    return false;
}

// Spectrum of the newest kDisplaySamples samples, oldest first.
void ComputeToneDisplay(Decoder &d) {
    const std::span<const float> recent(d.recent);
    d.display.Show(recent.subspan(static_cast<size_t>(d.recentPos)), recent.first(static_cast<size_t>(d.recentPos)));
}

}  // namespace

std::atomic<int> gPrintDecodingResults{0};
std::atomic<int> gPrintBadEcc{0};
std::atomic<int> gPrintRawBytes{0};
std::atomic<int> gMinGoodPhasing{5};

Decoder &Record(int decoder) { return gRecords[decoder]; }

void SetDecoderClock(int decoder, int64_t seconds) {
    if (IsDecoderNumber(decoder)) gRecords[decoder].decoderClock.store(seconds, std::memory_order_relaxed);
}

int64_t StampSeconds(const Decoder &d) {
    int64_t c = d.decoderClock.load(std::memory_order_relaxed);
    return c >= 0 ? c : WallClockSeconds();
}

void ResetDemodulator(Decoder &d) {
    for (int t = 0; t < 2; ++t) {
        d.oscRe[t] = 1.0;
        d.oscIm[t] = 0.0;
        d.partI[t] = d.partQ[t] = d.windowI[t] = d.windowQ[t] = 0.0;
    }
    d.stepSample = 0;
    std::memset(d.stepI, 0, sizeof d.stepI);
    std::memset(d.stepQ, 0, sizeof d.stepQ);
    d.bitPhase = 0;
    std::fill(std::begin(d.energyA), std::end(d.energyA), 0.0);
    std::fill(std::begin(d.energyB), std::end(d.energyB), 0.0);
    d.energyPos = 0;
    std::fill(std::begin(d.searchRegister), std::end(d.searchRegister), 0);
    d.searchBits = 0;
    d.samplesSinceGroup = 0;
    d.synced = 0;
    d.symbolCount = 0;
    d.nextIsDx = 1;
    d.endNear = false;
    d.sumFrameStartPos = d.numFrameStartPos = d.frameStartsCounter = 0;
    d.dxSymbols.fill(kNotReceived);
    d.rxSymbols.fill(kNotReceived);
    d.maxCombined.fill(kNotReceived);
    d.ratioCombined.fill(kNotReceived);
    d.recent.fill(0.0f);
    d.recentPos = 0;
    d.samplesSinceDisplay = 0;
}

// Reads the word whose last bit window ended `age` bit periods before the newest one
// as the next symbol (DX and RX copies alternate). 1 when the call is over: handled,
// or too long and dropped unread.
static int ReadWord(Decoder &d, int age) {
    // A host calling the exported read over and over never pushes past the arrays.
    if (d.symbolCount > kMaxPairs) return 1;
    const bool dx = d.nextIsDx != 0;
    // The DX copy of a character comes two pairs before its RX copy.
    const int at = dx ? d.symbolCount + 2 : d.symbolCount;
    auto &energyA = d.bitEnergy[dx ? 0 : 2];
    auto &energyB = d.bitEnergy[dx ? 1 : 3];
    unsigned word = 0;
    for (int k = 0; k < 10; ++k) {
        const int idx = EnergyIndex(d, age + 9 - k);
        const double ea = d.energyA[idx], eb = d.energyB[idx];
        if (ea - eb < 0) word |= 1u << k;
        const size_t slot = static_cast<size_t>(10 * at + k);
        energyA[slot] = ea;
        energyB[slot] = eb;
        // Until its RX copy comes, a character has none (not the last call's).
        if (dx) d.bitEnergy[2][slot] = d.bitEnergy[3][slot] = 0.0;
    }
    const int symbol = CheckWord(word);
    if (dx) {
        d.dxSymbols[static_cast<size_t>(at)] = symbol;
        d.nextIsDx = 0;
    } else {
        d.rxSymbols[static_cast<size_t>(at)] = symbol;
        d.nextIsDx = 1;
        ++d.symbolCount;
        d.dxSymbols[static_cast<size_t>(d.symbolCount + 2)] = kNotReceived;
        d.rxSymbols[static_cast<size_t>(d.symbolCount)] = kNotReceived;
    }
    if (d.symbolCount > kMaxPairs) return 1;
    // Also a copy that fails its check but reads as one.
    if (IsEndOfSequence(SymbolValue(symbol))) d.endNear = true;
    // Once a copy of an end of sequence has come, the call is handled as soon as both
    // copies of every character up to its error check are in: the last word sent
    // (the RX copy of the error check) needs no further word after it.
    if (!dx && d.endNear && CallClosed(d)) {
        HandlePacket(d, d.symbolCount);
        return 1;
    }
    return 0;
}

// Reads six symbols from the 60 bit windows at the present timing (the exported read).
static int ReadGroup(Decoder &d) {
    for (int s = 0; s < 6; ++s)
        if (ReadWord(d, 10 * (5 - s)) == 1) return 1;
    return 0;
}

static void Lock(Decoder &d, int index, int m) {
    int avg = d.sumFrameStartPos / d.numFrameStartPos;
    my_syslog("avgStartVal %d  i: %d  secs: %d frameStartsCounter: %d    numFrameStartPos: %d", avg, index,
              index / kRate, m + 1, d.numFrameStartPos);
    // The first word is the one after the phasing window, which ended `avg` steps
    // after the first match: m + 1 steps ago.
    d.samplesSinceGroup = m + 1 - avg;
    d.synced = 1;
    d.symbolCount = 0;
    d.nextIsDx = 1;
    d.endNear = false;
    d.dxSymbols.fill(kNotReceived);
    d.rxSymbols.fill(kNotReceived);
    d.dxSymbols[0] = d.dxSymbols[1] = 125;
    d.sumFrameStartPos = d.numFrameStartPos = d.frameStartsCounter = 0;
}

static void Search(Decoder &d, int index) {
    d.samplesSinceGroup = 0;
    uint64_t bits = d.searchBits;
    unsigned w[6];
    for (int k = 0; k < 6; ++k) w[k] = static_cast<unsigned>((bits >> (50 - 10 * k)) & 0x3ff);
    // Cheap pre-test: every row has 125 in the even words.
    int need = gMinGoodPhasing.load(std::memory_order_relaxed);
    int even = (w[0] == kWord125) + (w[2] == kWord125) + (w[4] == kWord125);
    bool match = false;
    if (even + 3 >= need) {
        for (const auto &row : kPhasingRows) {
            int n = even + (w[1] == row[1]) + (w[3] == row[3]) + (w[5] == row[5]);
            if (n >= need) {
                match = true;
                break;
            }
        }
    }
    // A weak signal's phasing has bit errors spread over all six words, which the
    // word count misses: a window within (6 - need) x 6 bits of a row matches too
    // (6 bits for the default 5 words; exact for 6). Noise alone comes that close to
    // a row about once in 10^10 windows.
    const int spread = (6 - need) * 6;
    for (int r = 0; !match && r < 3; ++r) match = __builtin_popcountll(bits ^ kPhasingBits[r]) <= spread;
    int m = d.frameStartsCounter;
    // Count only while a cluster is open, so that days of noise never overflow it.
    if (d.numFrameStartPos > 0) d.frameStartsCounter = m + 1;
    if (match) {
        if (d.numFrameStartPos == 0) {
            d.sumFrameStartPos = 0;
            d.frameStartsCounter = 0;
            d.numFrameStartPos = 1;
        } else {
            d.sumFrameStartPos += m + 1;
            ++d.numFrameStartPos;
        }
        return;
    }
    if (m >= kStepsPerBit - 1 && d.numFrameStartPos > 0) Lock(d, index, m);
}

// The tones (A, B) the host asked for; the oscillators restart at phase 0 (the
// window sums stay, so for one bit the energies mix the old and the new tones).
static void FollowTones(Decoder &d) {
    std::array<double, 2> hz;
    if (!gTones.Changed(d.seenTones, hz)) return;
    for (int t = 0; t < 2; ++t) {
        const double w = 2.0 * M_PI * hz[static_cast<size_t>(t)] / kRate;
        d.turnRe[t] = std::cos(w);
        d.turnIm[t] = std::sin(w);
        d.oscRe[t] = 1.0;
        d.oscIm[t] = 0.0;
    }
    d.tuned = true;
}

// One whole step: the bit window ending here, its decision, the search or the read.
static void Step(Decoder &d, int index) {
    double *si = d.stepI[d.bitPhase], *sq = d.stepQ[d.bitPhase];
    double energy[2];
    for (int t = 0; t < 2; ++t) {
        d.windowI[t] += d.partI[t] - si[t];
        d.windowQ[t] += d.partQ[t] - sq[t];
        si[t] = d.partI[t];
        sq[t] = d.partQ[t];
        d.partI[t] = d.partQ[t] = 0.0;
        energy[t] = d.windowI[t] * d.windowI[t] + d.windowQ[t] * d.windowQ[t];
        // Keep the oscillator on the unit circle (rounding would grow it).
        const double g = 1.0 / std::sqrt(d.oscRe[t] * d.oscRe[t] + d.oscIm[t] * d.oscIm[t]);
        d.oscRe[t] *= g;
        d.oscIm[t] *= g;
    }
    if (!d.tuned) energy[0] = energy[1] = 0.0;
    d.energyA[d.energyPos] = energy[0];
    d.energyB[d.energyPos] = energy[1];
    d.energyPos = d.energyPos + 1 == kWindowSteps ? 0 : d.energyPos + 1;
    uint64_t bit = energy[0] - energy[1] < 0 ? 1 : 0;
    uint64_t reg = ((d.searchRegister[d.bitPhase] << 1) | bit) & ((1ull << kWindowBits) - 1);
    d.searchRegister[d.bitPhase] = reg;
    d.searchBits = reg;
    if (++d.bitPhase == kStepsPerBit) {
        d.bitPhase = 0;
        // Once a bit the window sums are summed afresh, so rounding never builds up.
        for (int t = 0; t < 2; ++t) {
            double wi = 0.0, wq = 0.0;
            for (int k = 0; k < kStepsPerBit; ++k) {
                wi += d.stepI[k][t];
                wq += d.stepQ[k][t];
            }
            d.windowI[t] = wi;
            d.windowQ[t] = wq;
        }
    }

    ++d.samplesSinceGroup;
    if (!d.synced) {
        Search(d, index);
    } else if (d.samplesSinceGroup >= kWordSteps) {
        d.samplesSinceGroup = 0;
        if (ReadWord(d, 0) == 1) d.synced = 0;
    }
}

// Two doubles, one per tone, each with the operations it would have alone.
typedef double Tones __attribute__((vector_size(16)));

static void DecodeSamples(Decoder &d, const float *samples, int count) {
    const bool keepRecent = d.displayRequested.load(std::memory_order_relaxed);
    // The oscillators and the step's sums of both tones in registers between steps;
    // Step reads and changes them in the record.
    const Tones turnRe = {d.turnRe[0], d.turnRe[1]}, turnIm = {d.turnIm[0], d.turnIm[1]};
    Tones oscRe, oscIm, partI, partQ;
    auto load = [&] {
        oscRe = Tones{d.oscRe[0], d.oscRe[1]};
        oscIm = Tones{d.oscIm[0], d.oscIm[1]};
        partI = Tones{d.partI[0], d.partI[1]};
        partQ = Tones{d.partQ[0], d.partQ[1]};
    };
    auto store = [&] {
        for (int t = 0; t < 2; ++t) d.oscRe[t] = oscRe[t], d.oscIm[t] = oscIm[t], d.partI[t] = partI[t], d.partQ[t] = partQ[t];
    };
    load();
    int stepSample = d.stepSample;
    for (int i = 0; i < count; ++i) {
        double x = samples[i];
        if (!(x == x)) x = 0;  // NaN
        x = std::clamp(x, -kInputLimit, kInputLimit);
        if (keepRecent) {
            d.recent[static_cast<size_t>(d.recentPos)] = static_cast<float>(x);
            d.recentPos = d.recentPos + 1 == kDisplaySamples ? 0 : d.recentPos + 1;
        }
        const Tones v = {x, x};
        partI += v * oscRe;
        partQ += v * oscIm;
        const Tones re = oscRe * turnRe - oscIm * turnIm;
        oscIm = oscRe * turnIm + oscIm * turnRe;
        oscRe = re;
        if (++stepSample < kStepSamples) continue;
        stepSample = 0;
        d.stepSample = 0;
        store();
        Step(d, i);
        load();
    }
    d.stepSample = stepSample;
    store();
    d.samplesSinceDisplay += count;
    if (d.samplesSinceDisplay >= 8820 && keepRecent && MakeToneDisplay(d)) {
        d.samplesSinceDisplay = 0;
        ComputeToneDisplay(d);
    }
}

}  // namespace dsc

using namespace dsc;

void InitGmdssStuff(int count) {
    my_syslog("InitGmdssStuff %d", count);
    static std::atomic<bool> initialised{false};
    const bool first = !initialised.exchange(true);
    AllocateDecoderRecordBuffers();
    for (int i = 0; i < kDecoderCount; ++i) {
        my_syslog("Decoder %d  %d", i, kDecoderCount);
        Decoder &d = gRecords[i];
        d.decoderNumber = i;
        // The first time nothing runs yet; later a worker may, so its own next chunk
        // clears the demodulator.
        if (first)
            ResetDemodulator(d);
        else
            d.resetRequested.store(true, std::memory_order_release);
        d.numBad = d.numGood = d.numBadEcc = 0;
        d.display.Fill(0);
    }
    gTones.Set({1785.0, 1615.0});
    my_syslog("WORD_125 %03x", 761u);
    const unsigned words[] = {985u, 474u, 730u, 219u, 858u, 347u};
    for (int k = 0; k < 6; ++k) my_syslog("WORD_%d %03x", 111 - k, words[k]);
    gmdss_init();
    my_syslog("size of int %d", static_cast<int>(sizeof(int)));
    my_syslog("size of long %d", static_cast<int>(sizeof(long)));
    my_syslog("size of long long %d", static_cast<int>(sizeof(long long)));
}

int Re_InitGmdssStuff(void) {
    my_syslog("Re_InitGmdssStuff");
    for (int i = 0; i < kDecoderCount; ++i) {
        Decoder &d = gRecords[i];
        // The host is the reader of the text ring: skipping to its end is the host's to do.
        doc[i].textReadIndex.store(doc[i].textWriteIndex.load(std::memory_order_acquire), std::memory_order_release);
        d.numBad = d.numGood = d.numBadEcc = 0;
        d.resetRequested.store(true, std::memory_order_release);
        d.display.Fill(0);
    }
    gmdss_init();
    return 0;
}

int SetTunedFrequency(int swap, float centre) {
    double c = centre;
    if (!std::isfinite(c)) c = 1700.0;
    gTones.Set({swap == 0 ? c + 85.0 : c - 85.0, swap == 0 ? c - 85.0 : c + 85.0});
    return swap == 0 ? 1 : 0;
}

int SetGmdssCenterFrequency(int swap, int printDecodingResults, int printBadECC, int printRawBytes, double centre) {
    SetTunedFrequency(swap, static_cast<float>(centre));
    gPrintDecodingResults = printDecodingResults;
    gPrintBadEcc = printBadECC;
    gPrintRawBytes = printRawBytes;
    return 0;
}

int GmdssSetValues(int minGood) {
    gMinGoodPhasing = std::clamp(minGood, 1, 6);
    my_syslog("minNumGoodGmdssPhasing = %d", gMinGoodPhasing.load());
    return 0;
}

int GetGmdssToneData(int decoder, int *out) {
    if (!IsDecoderNumber(decoder) || out == nullptr) return -1;
    Decoder &d = gRecords[decoder];
    d.displayRequested.store(true, std::memory_order_relaxed);
    d.display.Copy(out);
    return 0;
}

int GetGmdssGoodBad(int decoder, int *out) {
    if (!IsDecoderNumber(decoder)) return -1;
    Decoder &d = gRecords[decoder];
    int good = d.numGood.load();
    if (out != nullptr) {
        out[0] = good;
        out[1] = d.numBad.load();
        out[2] = d.numBadEcc.load();
    }
    return good;
}

int ResetGmdssGoodBad(void) {
    for (auto &d : gRecords) d.numBad = d.numGood = d.numBadEcc = 0;
    return 0;
}

void gmdss_set_mode(int mode) { (void)mode; }  // accepted; decoding has no modes

void new_gmdss_decode(int decoder, const float *samples, int count) {
    if (!IsDecoderNumber(decoder) || samples == nullptr || count <= 0) return;
    Decoder &d = gRecords[decoder];
    if (d.resetRequested.exchange(false, std::memory_order_acq_rel)) ResetDemodulator(d);
    FollowTones(d);
    DecodeSamples(d, samples, count);
}

int Get6GmdssChars(int decoder) {
    if (!IsDecoderNumber(decoder)) return -1;
    Decoder &d = gRecords[decoder];
    int r = ReadGroup(d);
    if (r == 1) d.synced = 0;
    return r;
}
