// FM discriminator: the instantaneous frequency of a frequency-modulated tone in real
// audio, for the decoders that read a frequency as the signal (SSTV and fax:
// 1,500..2,300 Hz; radiosondes).
//
// The audio is mixed down by the centre of the expected range, low-passed by the
// library's FIR unit (a Kaiser design, 80 dB, that passes the range and stops the image at
// twice the centre) and the phase step between successive complex samples (the
// argument of z[n] conj(z[n-1])) gives the frequency: centre + step · rate / 2 pi.
// A sample of no magnitude repeats the previous frequency. The output lags the input
// by the filter's half length (FirDelay samples).
//
// Configure allocates; Process allocates nothing and works on any count in blocks.
// One discriminator belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>

#include "tarvik_dsp.h"

namespace tarvik::dsp {

class FmDiscriminator {
public:
    FmDiscriminator() = default;
    ~FmDiscriminator();
    FmDiscriminator(const FmDiscriminator &) = delete;
    FmDiscriminator &operator=(const FmDiscriminator &) = delete;

    // Audio at `rate` carrying tones within centreHz +- halfSpanHz. False (and the
    // discriminator unusable) for a range that does not fit below rate / 2, or without
    // memory.
    bool Configure(double rate, double centreHz, double halfSpanHz);
    bool Ready() const { return fir_ != nullptr; }
    // Samples the output lags the input.
    int FirDelay() const { return fir_ ? fir_->m_NumTaps / 2 : 0; }
    // Back to silence (the configuration stays).
    void Reset();

    // hz[n] = frequency at input sample n (count values; nothing when not Ready).
    // Non-finite samples count as 0.
    void Process(const float *in, int count, double *hz);

    // The frequency step of one complex sample to the next, in Hz: arg(z1 conj(z0)) ·
    // rate / 2 pi; 0 when either has no magnitude.
    static double Step(double i0, double q0, double i1, double q1, double rate);

private:
    static constexpr int kBlock = 1024;
    FIR_UNIT *fir_ = nullptr;
    std::unique_ptr<double[]> mixed_;     // 2 kBlock: mixed, then filtered
    std::unique_ptr<double[]> filtered_;  // 2 kBlock
    double rate_ = 0.0, centre_ = 0.0;
    uint32_t phase_ = 0, step_ = 0;
    double lastI_ = 0.0, lastQ_ = 0.0, lastHz_ = 0.0;
};

}  // namespace tarvik::dsp
