// ALE demodulator: no symbol timing is sought. A sliding tone bank gives, at every
// sample, the energy of each of the 8 tones over the last 353 samples (one symbol);
// the strongest tone of each such window is kept for the last 49 windows' worth of
// samples. Every few samples the 49 windows that end one symbol apart (the newest at
// the present sample) are read as one word's symbols and offered to the word stage,
// so one of the checks always falls within a few samples of the true timing.
#include <algorithm>
#include <cmath>
#include <new>

#include "decoders/ale/ale_internal.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

namespace ale {
namespace {

std::array<Decoder, kDecoders> &Records() {
    static std::array<Decoder, kDecoders> records;
    static const bool numbered = [] {
        for (int i = 0; i < kDecoders; ++i) records[static_cast<size_t>(i)].decoderNumber = i;
        return true;
    }();
    (void)numbered;
    return records;
}

// Allocates the decoder's correlator on its first block.
bool Ready(Decoder &d) {
    if (d.bank && d.energies) return true;
    d.bank.reset(new (std::nothrow) tarvik::dsp::SlidingToneBank<kTones, kWindow>());
    d.energies.reset(new (std::nothrow) WindowEnergy[kSpan]());
    if (!d.bank || !d.energies) {
        d.bank.reset();
        d.energies.reset();
        my_syslog("ALE decoder %d: no memory for its correlators", d.decoderNumber);
        return false;
    }
    d.bank->Retune(kToneHz, kRate);
    d.ringIndex = 0;
    return true;
}

// The better of two readings of one stretch of audio: more trusted readings, then
// the lower BER.
const WordReadings *Better(const WordReadings &a, const WordReadings &b) {
    if (!b.active) return &a;
    if (a.trusted != b.trusted) return a.trusted > b.trusted ? &a : &b;
    return a.best.ber <= b.best.ber ? &a : &b;
}

// Ends the picking: reports the better of the word and its rival if it was read well;
// `hold` starts the hold after it (not when the next word's readings are arriving).
void Resolve(Decoder &d, const Settings &s, bool hold) {
    const WordReadings *w = Better(d.pending, d.rival);
    const bool good = w->active && w->trusted >= kMinReadings;  // else a chance code word
    d.pending.active = d.rival.active = false;
    d.pendingLeft = 0;
    if (!good) return;
    EmitRecord(d.decoderNumber, d.words.clock, w->best);
    d.lastWordAt = (w->first + w->last) / 2;
    if (hold) d.holdCount = std::max(0, s.holdAfterWord.load(std::memory_order_relaxed));
}

void Start(WordReadings &r, const Candidate &c) {
    r = {.best = c, .first = -1, .last = -1, .trusted = 0, .active = true};
}

void Add(WordReadings &r, const Candidate &c) {
    if (c.ber < r.best.ber) r.best = c;
    if (c.ber <= kTrustBer) {
        if (r.first < 0) r.first = c.at;
        r.last = c.at;
        ++r.trusted;
    }
}

// True when a reading at sample count `at` is off the timing of the words just reported.
bool OffTiming(const Decoder &d, int64_t at) {
    if (d.lastWordAt < 0 || at - d.lastWordAt > 2 * kWordSamples + kTimingSlack) return false;
    const double phase = std::fmod(static_cast<double>(at - d.lastWordAt), kWordSamples);
    return std::min(phase, kWordSamples - phase) > kTimingSlack;
}

// A reading of a word. A different word read less than half a word after the one
// being picked cannot follow it in the same transmission: it is its rival, and the
// better read of the two is reported.
void Offer(Decoder &d, Candidate c, const Settings &s) {
    c.at = d.samples;
    if (OffTiming(d, c.at) || SameSymbolCount(c.w24) > kMaxSameSymbol) return;
    if (d.pending.active && c.w24 != d.pending.w24() && !(d.rival.active && c.w24 == d.rival.w24())) {
        const int64_t since = c.at - std::max(d.pending.first, d.pending.best.at);
        if (!d.rival.active && since < kWordSamples / 2) {
            Start(d.rival, c);
        } else {
            Resolve(d, s, false);  // the next word is here
        }
    }
    if (!d.pending.active) {
        Start(d.pending, c);
        d.pendingLeft = kPickSamples;
    }
    Add(d.rival.active && c.w24 == d.rival.w24() ? d.rival : d.pending, c);
}

// One word check: the 49 windows ending at the newest sample, oldest first, are read
// as 147 bits. Their hard decisions (the strongest tone of each window) go into the
// registers, which then hold exactly these windows (the BER counts how the three
// copies disagree); the word checked is the soft vote of the copies: for each bit, the
// sum over the three copies of how much stronger the best tone with that bit set is
// than the best tone with it clear (in amplitude), which outvotes a copy read wrong by
// a narrow margin. (The states between the pushes mix this check's bits with the last
// one's, which read the same windows 30 samples earlier: shifted copies, not a word.)
void CheckWindows(Decoder &d, const Settings &s) {
    const float threshold = static_cast<float>(s.toneThreshold.load(std::memory_order_relaxed));
    const int newest = d.ringIndex == 0 ? kSpan - 1 : d.ringIndex - 1;
    int at[kWindows];
    for (int k = 0; k < kWindows; ++k) {
        at[k] = newest - kWindow * (kWindows - 1 - k);
        if (at[k] < 0) at[k] += kSpan;
    }
    Candidate c;
    if (threshold > 0.0f) {  // windows below the threshold are left out: hard decisions only
        for (int k = 0; k < kWindows; ++k) {
            const WindowEnergy &w = d.energies[static_cast<size_t>(at[k])];
            if (!(32.0f * std::sqrt(std::sqrt(std::max(w.e[w.strongest], 0.0f))) > threshold)) continue;
            for (int bit = 2; bit >= 0; --bit) ShiftIn(d.words, (w.strongest >> bit) & 1);
        }
        if (CheckRegisters(d.words, d.decoderNumber, s, &c)) Offer(d, c, s);
        return;
    }
    // 147 bits pushed oldest first: the registers hold exactly them, the oldest 49 in
    // register 2, the newest in register 0, the last bit pushed lowest.
    uint64_t reg[3] = {0, 0, 0};
    for (int j = 0; j < kWordBits; ++j) {
        const int bit = (d.energies[static_cast<size_t>(at[j / 3])].strongest >> (2 - j % 3)) & 1;
        uint64_t &r = reg[2 - j / kWindows];
        r = r << 1 | static_cast<uint64_t>(bit);
    }
    for (int r = 0; r < 3; ++r) d.words.reg[r] = reg[r];
    if (FindBER(reg[0], reg[1], reg[2]) > kSoftGate) return;
    float soft[kWordBits];
    for (int k = 0; k < kWindows; ++k) {
        const float *e = d.energies[static_cast<size_t>(at[k])].e;
        float a[kTones];
        for (int t = 0; t < kTones; ++t) a[t] = std::sqrt(e[t] > 0.0f ? e[t] : 0.0f);
        // Bit 2 (sent first) is set for symbols 4..7, bit 1 for 2, 3, 6, 7, bit 0 for the odd ones.
        float *out = soft + 3 * k;
        out[0] = std::max(std::max(a[4], a[5]), std::max(a[6], a[7])) - std::max(std::max(a[0], a[1]), std::max(a[2], a[3]));
        out[1] = std::max(std::max(a[2], a[3]), std::max(a[6], a[7])) - std::max(std::max(a[0], a[1]), std::max(a[4], a[5]));
        out[2] = std::max(std::max(a[1], a[3]), std::max(a[5], a[7])) - std::max(std::max(a[0], a[2]), std::max(a[4], a[6]));
    }
    uint64_t word = 0;
    for (int i = 0; i < kWindows; ++i) word = word << 1 | (soft[i] + soft[kWindows + i] + soft[2 * kWindows + i] > 0.0f);
    if (CheckVoted(d.words, word, d.decoderNumber, s, &c) || CheckCorrected(d.words, word, d.decoderNumber, s, &c))
        Offer(d, c, s);
}

}  // namespace

Decoder &Record(int decoder) { return Records()[static_cast<size_t>(decoder)]; }

void SetClock(int decoder, int64_t seconds) {
    if (IsDecoderNumber(decoder)) Record(decoder).words.clock = seconds;
}

void Restart(Decoder &d) {
    if (d.bank) d.bank->Reset();
    if (d.energies) std::fill(d.energies.get(), d.energies.get() + kSpan, WindowEnergy{});
    d.ringIndex = 0;
    d.holdCount = 0;
    d.sampleCount = 0;
    d.pendingLeft = 0;
    d.pending.active = d.rival.active = false;
    d.lastWordAt = -1;
}

void Decode(Decoder &d, const float *samples, unsigned count) {
    if (samples == nullptr || count == 0 || !Ready(d)) return;
    if (d.restartRequested.exchange(false, std::memory_order_acquire)) Restart(d);
    const Settings &s = CurrentSettings();
    const int interval = std::max(1, s.checkInterval.load(std::memory_order_relaxed));
    double energy[kTones];
    for (unsigned i = 0; i < count; ++i) {
        float x = samples[i];
        if (!(x > -1e6f && x < 1e6f)) x = x != x ? 0.0f : std::clamp(x, -1e6f, 1e6f);
        d.bank->Push(x, energy);
        WindowEnergy &slot = d.energies[static_cast<size_t>(d.ringIndex)];
        int best = 0;
        for (int t = 0; t < kTones; ++t) {
            slot.e[t] = static_cast<float>(energy[t]);
            best = energy[t] > energy[best] ? t : best;
        }
        slot.strongest = static_cast<uint8_t>(best);
        if (++d.ringIndex == kSpan) d.ringIndex = 0;
        ++d.samples;
        if (d.pendingLeft > 0) {
            const int64_t last = std::max(d.pending.last, d.rival.active ? d.rival.last : -1);
            if (--d.pendingLeft == 0 || (last >= 0 && d.samples - last > kTrustedGap)) Resolve(d, s, true);
        }
        ++d.sampleCount;
        if (d.holdCount > 0) {
            --d.holdCount;
            d.sampleCount = 0;
        }
        if (d.sampleCount >= interval) {
            d.sampleCount = 0;
            CheckWindows(d, s);
        }
    }
    // The display is made once the host has asked for it (a transform per block that
    // nobody looks at is a third of the work).
    if (d.displayMade && d.displayWanted.load(std::memory_order_relaxed))
        d.display.Show({samples, std::min<size_t>(count, kDisplaySamples)});
}

}  // namespace ale

void new_ale_decode(int decoder, const float *samples, unsigned count) {
    if (!ale::IsDecoderNumber(decoder)) return;
    ale::Decode(ale::Record(decoder), samples, count);
}

int GetAleToneData(int decoder, int *out) {
    if (!ale::IsDecoderNumber(decoder) || out == nullptr) return -1;
    ale::Record(decoder).displayWanted.store(true, std::memory_order_relaxed);
    ale::Record(decoder).display.Copy(out);
    return 0;
}

void ClearCorrData(int decoder) {
    if (!ale::IsDecoderNumber(decoder)) return;
    ale::Restart(ale::Record(decoder));
}

void DisplayCorrData(int decoder) {
    if (!ale::IsDecoderNumber(decoder)) return;
    const ale::Decoder &d = ale::Record(decoder);
    char line[256];
    std::snprintf(line, sizeof line, "%d %d\r", d.ringIndex, d.ringIndex % ale::kSpan);
    AddTextToAcarsDecodeBuffer(line, decoder);
    for (int k = 0; k < ale::kWindows; ++k) {
        int at = (d.ringIndex + ale::kWindow * k) % ale::kSpan;
        int n = std::snprintf(line, sizeof line, "%d [%d] : ", k, at / ale::kWindow);
        // The running sums are exact (wrapping 64-bit fixed point): no drift to show.
        for (int t = 0; t < ale::kTones && n > 0 && n < static_cast<int>(sizeof line) - 4; ++t)
            n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "%d ", 0);
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "\r");
        AddTextToAcarsDecodeBuffer(line, decoder);
    }
}
