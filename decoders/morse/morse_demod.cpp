// Morse front end: peak AGC, 2N-pole Butterworth band-pass (the library's designer),
// 10 ms integrate-and-dump correlator at the tone, total-variation denoising.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoders/morse/morse_internal.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace morse {

FrontEnd::FrontEnd()
    : coeffX_(kCoeffs, 0.0),
      coeffY_(kCoeffs, 0.0),
      xv_(2 * kHistory, 0.0),
      yv_(2 * kHistory, 0.0),
      corrI_(kMaxCorrLen, 0.0),
      corrQ_(kMaxCorrLen, 0.0),
      filtered_(kWorkSamples, 0.0),
      power_(kWorkSlices, 0.0),
      denoised_(kWorkSlices, 0.0) {}

double FrontEnd::SetFilter(int order, int reset, double f1, double f2) {
    // The correlator follows the centre whenever it is a frequency at all.
    const double sum = f1 + f2;
    if (sum > 0 && sum < 1) {
        freqMark_ = sum * (kRate / 2.0);
        corrLen_ = kSliceSamples;
        BuildCorrelator();
    }
    if (!(f1 > 0 && f1 < f2 && f2 < 0.5) || order < 1 || order > kMaxOrder) {
        my_syslog("SetMorseFilter: no band-pass of order %d from %g to %g", order, f1, f2);
        return 0.0;
    }
    double x[MKFILTER_COEFFS], y[MKFILTER_COEFFS];
    const double g = mk_filter(MKFILTER_BUTTERWORTH | MKFILTER_BANDPASS, order, x, y, f1, f2, 0.5, 0.5);
    if (!(g > 0) || !std::isfinite(g)) {
        my_syslog("SetMorseFilter: the designer refused order %d from %g to %g", order, f1, f2);
        return 0.0;
    }
    std::fill(coeffX_.begin(), coeffX_.end(), 0.0);
    std::fill(coeffY_.begin(), coeffY_.end(), 0.0);
    std::copy(x, x + 2 * order + 1, coeffX_.begin());
    std::copy(y, y + 2 * order, coeffY_.begin());
    for (int i = 0; i <= 2 * order; ++i) my_syslog("%g %g", coeffX_[static_cast<size_t>(i)], coeffY_[static_cast<size_t>(i)]);
    if (reset || order != order_) {  // a new length of history starts empty
        std::fill(xv_.begin(), xv_.end(), 0.0);
        std::fill(yv_.begin(), yv_.end(), 0.0);
        xAt_ = yAt_ = 0;
    }
    order_ = order;
    gain_ = g;
    my_syslog("morseFilterGain %g", gain_);
    return gain_;
}

bool FrontEnd::SetCorrelator(int length, double frequency) {
    if (length < 1 || length > kMaxCorrLen || !std::isfinite(frequency)) return false;
    corrLen_ = length;
    freqMark_ = frequency;
    BuildCorrelator();
    return true;
}

void FrontEnd::BuildCorrelator() {
    // The phase is carried in single precision, step by step.
    const float step = static_cast<float>(2 * M_PI * freqMark_ / kRate);
    float phase = 0;
    for (int k = 0; k < corrLen_; ++k) {
        corrI_[static_cast<size_t>(k)] = std::cos(phase);
        corrQ_[static_cast<size_t>(k)] = std::sin(phase);
        phase += step;
    }
}

int FrontEnd::Filter(const int16_t *x, int n, double *out) {
    const int nx = 2 * order_ + 1, ny = 2 * order_;
    const double *cx = coeffX_.data(), *cy = coeffY_.data();
    double *xv = xv_.data(), *yv = yv_.data();
    const double scale = 1e-4 / gain_;
    double level = agc_;
    for (int i = 0; i < n; ++i) {
        const double s = x[i];
        level = level >= s ? std::max(level * 0.999, 1.0) : s;
        const double in = 10000.0 / level * s;
        if (order_ < 1) {
            out[i] = 0.0;
            continue;
        }
        // Doubled rings: the last nx inputs (ny outputs) lie contiguous, oldest first.
        if (++xAt_ == nx) xAt_ = 0;
        xv[xAt_] = xv[xAt_ + nx] = in;
        const double *wx = xv + xAt_ + 1, *wy = yv + yAt_;
        double acc = 0;
        for (int k = 0; k < nx; ++k) acc += cx[k] * wx[k];
        for (int k = 0; k < ny; ++k) acc += cy[k] * wy[k];
        yv[yAt_] = yv[yAt_ + ny] = acc;
        if (++yAt_ == ny) yAt_ = 0;
        out[i] = acc * scale;
    }
    agc_ = level;
    return n;
}

int FrontEnd::Correlate(const double *in, double *out, int count) const {
    if (corrLen_ < 1 || in == nullptr || out == nullptr || count < 1) return 0;
    const int m = count / corrLen_;
    const double *ci = corrI_.data(), *cq = corrQ_.data();
    for (int b = 0; b < m; ++b) {
        const double *s = in + static_cast<size_t>(b) * static_cast<size_t>(corrLen_);
        double i = 0, q = 0;
        for (int k = 0; k < corrLen_; ++k) {
            i += s[k] * ci[k];
            q += s[k] * cq[k];
        }
        out[b] = i * i + q * q;
    }
    return m;
}

int FrontEnd::Process(const int16_t *x, int n, const std::function<void(double, double)> &emit) {
    if (x == nullptr || n < 1) return 0;
    // Chunks of whole slices that fit the work arrays; the slicing is the same as one
    // long pass, and samples after the last whole slice are filtered but not measured.
    const int len = corrLen_;
    const int chunk = len > 0 ? len * std::min(kWorkSamples / len, kWorkSlices) : kWorkSamples;
    int slices = 0;
    for (int at = 0; at < n; at += chunk) {
        const int c = std::min(chunk, n - at);
        Filter(x + at, c, filtered_.data());
        const int m = Correlate(filtered_.data(), power_.data(), c);
        Tv1d(power_.data(), denoised_.data(), m, lambda_);
        for (int b = 0; b < m; ++b) emit(power_[static_cast<size_t>(b)], denoised_[static_cast<size_t>(b)]);
        slices += m;
    }
    return slices;
}

// Condat's direct algorithm: one forward scan that keeps, for the segment begun at
// `start`, the lowest and highest values the segment may still take (lo, hi) with
// the last places they were pinned (loAt, hiAt), and the running dual residuals
// (loRes, hiRes). When a residual leaves [-lambda, lambda] the segment up to its pin
// is final at that bound and the scan restarts after it.
void Tv1d(const double *in, double *out, int n, double lambda) {
    if (in == nullptr || out == nullptr || n < 1) return;
    if (!(lambda > 0)) {
        if (out != in) std::memmove(out, in, static_cast<size_t>(n) * sizeof(double));
        return;
    }
    int start = 0, k = 0, loAt = 0, hiAt = 0;
    double lo = in[0] - lambda, hi = in[0] + lambda;
    double loRes = lambda, hiRes = -lambda;
    auto fill = [&](int through, double v) {
        while (start <= through) out[start++] = v;
    };
    while (true) {
        while (k == n - 1) {  // the end: settle what is left
            if (loRes < 0) {
                fill(loAt, lo);
                k = loAt = start;
                lo = in[start];
                loRes = lambda;
                hiRes = lo + lambda - hi;
            } else if (hiRes > 0) {
                fill(hiAt, hi);
                k = hiAt = start;
                hi = in[start];
                hiRes = -lambda;
                loRes = hi - lambda - lo;
            } else {
                fill(k, lo + loRes / (k - start + 1));
                return;
            }
        }
        const double next = in[k + 1];
        loRes += next - lo;
        if (loRes < -lambda) {  // a jump down after loAt
            fill(loAt, lo);
            k = loAt = hiAt = start;
            lo = in[start];
            hi = lo + 2 * lambda;
            loRes = lambda;
            hiRes = -lambda;
            continue;
        }
        hiRes += next - hi;
        if (hiRes > lambda) {  // a jump up after hiAt
            fill(hiAt, hi);
            k = loAt = hiAt = start;
            hi = in[start];
            lo = hi - 2 * lambda;
            loRes = lambda;
            hiRes = -lambda;
            continue;
        }
        ++k;
        if (loRes >= lambda) {
            loAt = k;
            lo += (loRes - lambda) / (k - start + 1);
            loRes = lambda;
        }
        if (hiRes <= -lambda) {
            hiAt = k;
            hi += (hiRes + lambda) / (k - start + 1);
            hiRes = -lambda;
        }
    }
}

}  // namespace morse
