// Streaming fractional-rate resampler used by the SITOR-B decoders (44,100 Hz in,
// 80,000 Hz out). A windowed-sinc interpolator: 16 taps, Blackman window, cut-off
// at 0.9 of the lower Nyquist frequency, kernel tabulated at 512 phases and
// interpolated linearly between them. Its history is carried from block to block,
// so a stream cut into blocks of any size gives the same output.
#pragma once

namespace sitorb {

class StreamResampler {
public:
    static constexpr int kHalfTaps = 8;
    static constexpr int kPhases = 512;

    // ratio = input samples per output sample (0.55125 for 44,100 -> 80,000 Hz).
    explicit StreamResampler(double ratio);
    void Reset();
    // Largest output a block of n input samples can produce.
    int MaxOutput(int n) const { return static_cast<int>(n / ratio_) + 2; }
    // Resamples n samples of `in`; `work` must hold n + 2 * kHalfTaps doubles.
    // Writes the produced samples to `out` and returns how many.
    int Process(const double *in, int n, double *work, double *out);

private:
    double ratio_;
    double pos_;                       // position of the next output in the carried history
    double carry_[2 * kHalfTaps];      // last input samples of the previous block
    int carryCount_;
    double table_[kPhases + 1][2 * kHalfTaps];
};

}  // namespace sitorb
