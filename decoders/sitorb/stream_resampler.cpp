/*
 * Converts a sample stream to another rate by sliding a precomputed windowed-sinc kernel over the
 * input. Process joins the tail of earlier blocks to the new samples in the caller's work buffer,
 * emits the outputs whose full window is present, then saves the tail for the next call. carry_
 * and pos_ must change together, since pos_ is an index into the carried samples between calls.
 */
#include "decoders/sitorb/stream_resampler.h"

#include <cmath>
#include <cstring>

namespace sitorb {

StreamResampler::StreamResampler(double ratio) : ratio_(ratio) {
    // Cut-off relative to the input rate's Nyquist frequency; below 1 only when
    // the output is slower than the input.
    const double cutoff = 0.9 * (ratio > 1.0 ? 1.0 / ratio : 1.0);
    // One row beyond kPhases, because Process blends row p with row p + 1 and p reaches 511.
    for (int p = 0; p <= kPhases; p++) {
        const double frac = static_cast<double>(p) / kPhases;
        for (int t = 0; t < 2 * kHalfTaps; t++) {
            // Distance of tap t from the output instant, in input samples.
            const double d = (t - kHalfTaps + 1) - frac;
            const double u = cutoff * d;
            const double sinc = std::fabs(u) < 1e-12 ? 1.0 : std::sin(M_PI * u) / (M_PI * u);
            const double w = std::fabs(d) >= kHalfTaps
                                 ? 0.0
                                 : 0.42 + 0.5 * std::cos(M_PI * d / kHalfTaps) +
                                       0.08 * std::cos(2.0 * M_PI * d / kHalfTaps);
            table_[p][t] = cutoff * sinc * w;
        }
    }
    Reset();
}

void StreamResampler::Reset() {
    std::memset(carry_, 0, sizeof carry_);
    carryCount_ = 2 * kHalfTaps - 1;
    // The first input lands at index 15, the last one that an output at position 7 needs.
    pos_ = kHalfTaps - 1;
}

int StreamResampler::Process(const double *in, int n, double *work, double *out) {
    if (n <= 0) return 0;
    std::memcpy(work, carry_, sizeof(double) * carryCount_);
    std::memcpy(work + carryCount_, in, sizeof(double) * n);
    const int len = carryCount_ + n;
    int produced = 0;
    // Output at pos needs work[floor(pos) - kHalfTaps + 1 .. floor(pos) + kHalfTaps].
    while (true) {
        const int i0 = static_cast<int>(pos_);
        if (i0 + kHalfTaps >= len) break;
        const double phase = (pos_ - i0) * kPhases;
        int p = static_cast<int>(phase);
        if (p >= kPhases) p = kPhases - 1;
        const double f = phase - p;
        const double *a = table_[p];
        const double *b = table_[p + 1];
        const double *x = work + i0 - kHalfTaps + 1;
        double acc = 0.0;
        for (int t = 0; t < 2 * kHalfTaps; t++) acc += x[t] * (a[t] + f * (b[t] - a[t]));
        out[produced++] = acc;
        pos_ += ratio_;
    }
    // Keep what the next outputs still need.
    int keepFrom = static_cast<int>(pos_) - kHalfTaps + 1;
    // A large ratio can step pos_ past the block; the excess stays in pos_ and skips input in the
    // next one.
    if (keepFrom > len) keepFrom = len;
    if (keepFrom < len - (2 * kHalfTaps - 1)) keepFrom = len - (2 * kHalfTaps - 1);
    carryCount_ = len - keepFrom;
    std::memmove(carry_, work + keepFrom, sizeof(double) * carryCount_);
    // One sample at ratio 0.55125 after a reset: pos_ runs 7, 7.55125, 8.1025, giving two outputs;
    // keepFrom is 1, 15 samples stay and pos_ becomes 7.1025.
    pos_ -= keepFrom;
    return produced;
}

}  // namespace sitorb
