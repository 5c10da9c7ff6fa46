// Tone bank: quadrature correlators measuring the energy of a few known tones over a
// window of samples, for the FSK decoders (DSC and SITOR-B now; the 8 ALE tones, the
// SSTV VIS and fax start/stop tones, Morse and the DGPS MSK tone pair later).
//
// The energy of tone f over a window of W samples x[n] is |sum x[n] e^(-2 pi i f n/rate)|^2,
// the same whatever phase the reference starts at. Two forms:
//
//   SlidingToneBank<Tones, Window>  one sample in, the energies of the window ending at
//       every sample out (symbol-timing searches that look at every sample). Running
//       sums of the products in 64-bit fixed point (2^24 units per input unit),
//       wrapping, so the sum over a window is the exact difference of two running
//       values however long it runs; 32-bit phase accumulators over a 2^14-entry cosine
//       table. Cost per sample: a few operations per tone, whatever the window. Input
//       beyond +-1e6 (far beyond 16-bit scale) must be clipped by the caller.
//
//   BlockToneBank<Tones, Window>  the energies of the Window samples from a given
//       start, by dot products with stored references, or of every window a step
//       apart (Steps: a decoder stepping a fraction of a symbol at a time; window W,
//       step S costs 2 W / S multiplies per tone and sample).
//
// Retuning is safe while decoders run: the host thread sets a ToneRequest (shared by
// all decoders of a family); each decoder's worker calls Follow at the start of a chunk
// and picks up a complete, consistent set of frequencies. Banks, like decoders, belong
// to one thread; nothing here allocates or locks.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tarvik::dsp {

// Frequencies of a bank set by one thread and followed by others (a sequence lock:
// writers never wait for readers; a reader that meets a write in progress keeps its
// old tones and tries again at its next chunk).
template <int Tones>
class ToneRequest {
public:
    constexpr ToneRequest() = default;

    // From any thread; concurrent writers are serialised.
    void Set(const std::array<double, Tones> &hz) {
        uint32_t s = seq_.load(std::memory_order_relaxed);
        for (;;) {
            if ((s & 1u) == 0 && seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) break;
            s = seq_.load(std::memory_order_relaxed);
        }
        // Release stores: a reader that sees one of these tones also sees the odd count
        // taken before it (the acquire above keeps them after it).
        for (int t = 0; t < Tones; ++t) hz_[t].store(hz[t], std::memory_order_release);
        seq_.store(s + 2, std::memory_order_release);
    }

    // True (with the frequencies in hz) when a set newer than `seen` is complete; seen
    // then names it. False before the first Set.
    bool Changed(uint32_t &seen, std::array<double, Tones> &hz) const {
        const uint32_t s1 = seq_.load(std::memory_order_acquire);
        if (s1 == 0 || (s1 & 1u) || s1 == seen) return false;
        std::array<double, Tones> got;
        // Acquire loads: the second look at the count cannot move before them.
        for (int t = 0; t < Tones; ++t) got[t] = hz_[t].load(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) != s1) return false;
        hz = got;
        seen = s1;
        return true;
    }

    // The newest complete set (for logs and status); false before the first Set.
    bool Current(std::array<double, Tones> &hz) const {
        uint32_t seen = 0xffffffffu;
        return Changed(seen, hz);
    }

private:
    std::atomic<uint32_t> seq_{0};
    std::array<std::atomic<double>, Tones> hz_{};
};

namespace tone_bank_detail {

constexpr int kTableBits = 14;
constexpr int kTableSize = 1 << kTableBits;

// cos(2 pi i / 2^14), made on first use.
const double *CosineTable();

// Phase step of f Hz at `rate` as a fraction of a turn in 2^-32 units.
uint32_t PhaseStep(double hz, double rate);

}  // namespace tone_bank_detail

template <int Tones, int Window>
class SlidingToneBank {
public:
    static_assert(Tones > 0 && Window > 0);

    // Frequencies in Hz; the oscillators restart at phase 0 (the running sums stay, so
    // for one window the energies mix the old and the new tones).
    void Retune(const std::array<double, Tones> &hz, double rate) {
        for (int t = 0; t < Tones; ++t) {
            step_[t] = tone_bank_detail::PhaseStep(hz[t], rate);
            phase_[t] = 0;
        }
    }

    // Follows a request; true when the tones changed.
    bool Follow(const ToneRequest<Tones> &request, double rate) {
        std::array<double, Tones> hz;
        if (!request.Changed(seen_, hz)) return false;
        Retune(hz, rate);
        return true;
    }

    // Back to silence: oscillators at phase 0, no history (the tones stay).
    void Reset() {
        for (int t = 0; t < Tones; ++t) phase_[t] = 0;
        std::memset(cumulative_, 0, sizeof cumulative_);
        std::memset(ring_, 0, sizeof ring_);
        pos_ = 0;
    }

    // One sample in (|x| <= 1e6); energy[t] = the energy of tone t over the newest
    // Window samples.
    void Push(double x, double *energy) {
        constexpr int kShift = 32 - tone_bank_detail::kTableBits;
        constexpr uint32_t kQuarter = 1u << (tone_bank_detail::kTableBits - 2);
        constexpr uint32_t kMask = tone_bank_detail::kTableSize - 1;
        if (table_ == nullptr) table_ = tone_bank_detail::CosineTable();
        const double *table = table_;
        uint64_t *old = ring_[pos_];
        for (int t = 0; t < Tones; ++t) {
            const uint32_t idx = phase_[t] >> kShift;
            const double co = table[idx];
            const double si = table[(idx - kQuarter) & kMask];
            phase_[t] += step_[t];
            uint64_t &ci = cumulative_[2 * t];
            uint64_t &cq = cumulative_[2 * t + 1];
            ci += static_cast<uint64_t>(Fixed(co * x));
            cq += static_cast<uint64_t>(Fixed(si * x));
            const double sumI = static_cast<double>(static_cast<int64_t>(ci - old[2 * t])) * (1.0 / kFixedScale);
            const double sumQ = static_cast<double>(static_cast<int64_t>(cq - old[2 * t + 1])) * (1.0 / kFixedScale);
            old[2 * t] = ci;
            old[2 * t + 1] = cq;
            energy[t] = sumI * sumI + sumQ * sumQ;
        }
        pos_ = pos_ + 1 == Window ? 0 : pos_ + 1;
    }

private:
    static constexpr double kFixedScale = 16777216.0;  // 2^24
    static int64_t Fixed(double v) { return static_cast<int64_t>(v * kFixedScale); }

    const double *table_ = nullptr;
    uint32_t phase_[Tones] = {};
    uint32_t step_[Tones] = {};
    uint32_t seen_ = 0xffffffffu;
    // Running sums (I, Q per tone), and their values at each of the last Window samples.
    uint64_t cumulative_[2 * Tones] = {};
    uint64_t ring_[Window][2 * Tones] = {};
    int pos_ = 0;
};

template <int Tones, int Window>
class BlockToneBank {
public:
    static_assert(Tones > 0 && Window > 0);

    // Frequencies in Hz; the references are cos and sin of 2 pi f n / rate, n from 0,
    // over `length` samples (1..Window; the window of every correlation from now on).
    void Retune(const std::array<double, Tones> &hz, double rate, int length = Window) {
        length_ = std::clamp(length, 1, Window);
        for (int t = 0; t < Tones; ++t) {
            const double w = 2.0 * M_PI * hz[t] / rate;
            for (int n = 0; n < length_; ++n) {
                cos_[t][n] = std::cos(w * n);
                sin_[t][n] = std::sin(w * n);
            }
        }
        tuned_ = true;
    }

    bool Follow(const ToneRequest<Tones> &request, double rate) {
        std::array<double, Tones> hz;
        if (!request.Changed(seen_, hz)) return false;
        Retune(hz, rate);
        return true;
    }

    bool Tuned() const { return tuned_; }
    int Length() const { return length_; }

    // energy[t] of the Length() samples from x on; all 0 before the first tuning.
    void Correlate(const double *x, double *energy) const {
        if (!tuned_) {
            for (int t = 0; t < Tones; ++t) energy[t] = 0.0;
            return;
        }
        double i[Tones] = {}, q[Tones] = {};
        for (int n = 0; n < length_; ++n) {
            const double v = x[n];
            for (int t = 0; t < Tones; ++t) {
                i[t] += v * cos_[t][n];
                q[t] += v * sin_[t][n];
            }
        }
        for (int t = 0; t < Tones; ++t) energy[t] = i[t] * i[t] + q[t] * q[t];
    }

    // Steps through x[0 .. count): f(energy) for the windows starting at 0, step,
    // 2 step, ... that lie whole in it. Returns the samples the caller may drop (the
    // steps taken times step); the rest must lead the next call's samples.
    template <class F>
    int Steps(const double *x, int count, int step, F &&f) const {
        if (x == nullptr || step < 1) return 0;
        int s = 0;
        for (; static_cast<int64_t>(step) * s + length_ <= count; ++s) {
            double energy[Tones];
            Correlate(x + static_cast<int64_t>(step) * s, energy);
            f(static_cast<const double *>(energy));
        }
        return step * s;
    }

private:
    double cos_[Tones][Window] = {};
    double sin_[Tones][Window] = {};
    int length_ = Window;
    bool tuned_ = false;
    uint32_t seen_ = 0xffffffffu;
};

}  // namespace tarvik::dsp
