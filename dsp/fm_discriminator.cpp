/*
 * Turns real audio into one frequency value per sample by mixing it to complex baseband,
 * low-passing it and measuring the phase turn between neighbouring outputs. Configure must succeed
 * first; until then Process returns without writing to hz. The oscillator phase, the filter's
 * delay line and the last filtered sample carry over between calls, so a stream may be cut into
 * calls of any size. Reset clears that history but keeps the filter design.
 */
#include "dsp/fm_discriminator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "dsp/tone_bank.h"

namespace tarvik::dsp {

FmDiscriminator::~FmDiscriminator() { std::free(fir_); }

bool FmDiscriminator::Configure(double rate, double centreHz, double halfSpanHz) {
    // Dropping the old filter first means that any failure below leaves the object not ready.
    std::free(fir_);
    fir_ = nullptr;
    if (!(rate > 0.0 && std::isfinite(rate) && centreHz > 0.0 && halfSpanHz > 0.0 && centreHz + halfSpanHz < rate / 2))
        return false;
    // The image of the range lies at 2 centre +- halfSpan: stop from its lower edge
    // (or half the rate, whichever is lower).
    const double pass = halfSpanHz;
    // For 1,500..2,300 Hz, centre 1,900 and half span 400, the image starts at 3,400 Hz.
    const double stop = std::min(2.0 * centreHz - halfSpanHz, rate / 2);
    // Keeps the transition width positive and the tap count bounded: centre 1,000 with half span
    // 980 gives stop 1,020, below 1,029, and is refused.
    if (!(stop > pass * 1.05)) return false;
    if (!mixed_) mixed_.reset(new (std::nothrow) double[2 * kBlock]);
    if (!filtered_) filtered_.reset(new (std::nothrow) double[2 * kBlock]);
    if (!mixed_ || !filtered_) return false;
    fir_ = FirUnit_Init();
    if (fir_ == nullptr) return false;
    if (FirUnit_InitLPFilterScale(fir_, 1.0, 80.0, pass, stop, rate) <= 0) {
        std::free(fir_);
        fir_ = nullptr;
        return false;
    }
    rate_ = rate;
    centre_ = centreHz;
    step_ = tone_bank_detail::PhaseStep(centreHz, rate);
    // Comes after centre_ is set, because Reset copies it into lastHz_.
    Reset();
    return true;
}

void FmDiscriminator::Reset() {
    phase_ = 0;
    lastI_ = lastQ_ = 0.0;
    lastHz_ = centre_;
    if (fir_) {
        for (auto &s : fir_->m_CpxDelayLine) s[0] = s[1] = 0.0;
        for (auto &s : fir_->m_RealDelayLine) s = 0.0;
        fir_->m_StateIndex = 0;
    }
}

// A quarter turn from (1, 0) to (0, 1) at rate 8,000 gives 2,000 Hz; results stay within half the
// rate either way.
double FmDiscriminator::Step(double i0, double q0, double i1, double q1, double rate) {
    const double re = i1 * i0 + q1 * q0;
    const double im = q1 * i0 - i1 * q0;
    if (re == 0.0 && im == 0.0) return 0.0;
    return std::atan2(im, re) * rate / (2.0 * M_PI);
}

void FmDiscriminator::Process(const float *in, int count, double *hz) {
    if (fir_ == nullptr || in == nullptr || hz == nullptr) return;
    constexpr int kShift = 32 - tone_bank_detail::kTableBits;
    constexpr uint32_t kQuarter = 1u << (tone_bank_detail::kTableBits - 2);
    constexpr uint32_t kMask = tone_bank_detail::kTableSize - 1;
    const double *table = tone_bank_detail::CosineTable();
    for (int at = 0; at < count; at += kBlock) {
        const int n = std::min(kBlock, count - at);
        for (int k = 0; k < n; ++k) {
            double x = in[at + k];
            // A NaN let through would spoil every output until it left the delay line.
            if (!std::isfinite(x)) x = 0.0;
            const uint32_t idx = phase_ >> kShift;
            phase_ += step_;
            // x e^(-i w n): the range moves down to +-halfSpan around 0 Hz.
            mixed_[2 * k] = x * table[idx];
            // A quarter turn back in the cosine table gives the sine; the mask wraps an index that
            // went below zero.
            mixed_[2 * k + 1] = -x * table[(idx - kQuarter) & kMask];
        }
        FirUnit_ProcessFilterComplex(fir_, n, mixed_.get(), filtered_.get());
        for (int k = 0; k < n; ++k) {
            const double i = filtered_[2 * k], q = filtered_[2 * k + 1];
            const double re = i * lastI_ + q * lastQ_;
            const double im = q * lastI_ - i * lastQ_;
            // The first sample after Reset meets a zero predecessor, so it reports the centre.
            if (re != 0.0 || im != 0.0) lastHz_ = centre_ + std::atan2(im, re) * rate_ / (2.0 * M_PI);
            lastI_ = i;
            lastQ_ = q;
            hz[at + k] = lastHz_;
        }
    }
}

}  // namespace tarvik::dsp
