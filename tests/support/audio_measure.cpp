/*
 * Measures level, frequency and spectral content of signals held as doubles. Channel turns
 * interleaved 16-bit values into the vectors the other functions take. PowerSpectrum windows
 * overlapping blocks, transforms each with the local Fft and averages the squared magnitudes;
 * BandPower then reads that result and needs the same rate and n to place its bins.
 */
#include "support/audio_measure.h"

#include <cmath>
#include <complex>

namespace tsupport {

double CrossingFrequency(const std::vector<double> &x, double rate, double mean) {
    double first = -1, last = -1;
    long count = 0;
    for (size_t i = 1; i < x.size(); ++i) {
        const double a = x[i - 1] - mean, b = x[i] - mean;
        if (a < 0 && b >= 0) {
            // The line from a to b meets zero a / (a - b) of the way along: a = -1 and b = 3 give
            // 0.25 sample after i - 1. Since a < 0 <= b here, the divisor is never zero.
            const double t = (i - 1) + a / (a - b);
            if (first < 0) first = t;
            last = t;
            ++count;
        }
    }
    if (count < 2 || last <= first) return 0;
    // The crossings enclose count - 1 periods: 11 crossings spanning 441 samples at 44,100 Hz give
    // 10 * 44100 / 441 = 1000 Hz.
    return (count - 1) * rate / (last - first);
}

double Mean(const std::vector<double> &x) {
    double s = 0;
    for (double v : x) s += v;
    return x.empty() ? 0 : s / x.size();
}

double Rms(const std::vector<double> &x) {
    double s = 0;
    for (double v : x) s += v * v;
    return x.empty() ? 0 : std::sqrt(s / x.size());
}

double ToneAmplitude(const std::vector<double> &x, double rate, double f) {
    const size_t n = x.size();
    if (n < 2) return 0;
    std::complex<double> acc = 0;
    double wsum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * i / (n - 1));
        acc += x[i] * w * std::polar(1.0, -2 * M_PI * f * i / rate);
        wsum += w;
    }
    // A real sine splits its amplitude between f and -f, hence the factor 2; dividing by the
    // window's sum undoes the taper's loss.
    return 2 * std::abs(acc) / wsum;
}

namespace {
void Fft(std::vector<std::complex<double>> &a) {
    const size_t n = a.size();
    // Bit-reversed order is what the in-place butterflies below need. j counts along with i but
    // carries downwards from the top bit: for n = 8, i = 1 meets j = 4. Testing i < j swaps a pair
    // once instead of swapping it back.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> w = std::polar(1.0, -2 * M_PI / len);
        for (size_t i = 0; i < n; i += len) {
            std::complex<double> wn = 1;
            for (size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * wn;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                wn *= w;
            }
        }
    }
}
}  // namespace

std::vector<double> PowerSpectrum(const std::vector<double> &x, int n) {
    std::vector<double> p(static_cast<size_t>(n / 2 + 1), 0.0);
    std::vector<std::complex<double>> buf(static_cast<size_t>(n));
    int blocks = 0;
    // A tail shorter than n is dropped: 2500 samples with n = 1024 give blocks at 0, 512 and 1024.
    // Input shorter than n leaves every bin zero.
    for (size_t at = 0; at + n <= x.size(); at += n / 2) {
        for (int i = 0; i < n; ++i) buf[i] = x[at + i] * (0.5 - 0.5 * std::cos(2 * M_PI * i / n));
        Fft(buf);
        for (int k = 0; k <= n / 2; ++k) p[k] += std::norm(buf[k]);
        ++blocks;
    }
    if (blocks > 0)
        for (double &v : p) v /= blocks;
    return p;
}

double BandPower(const std::vector<double> &s, double rate, int n, double lo, double hi) {
    double sum = 0;
    int count = 0;
    for (size_t k = 0; k < s.size(); ++k) {
        const double f = k * rate / n;
        // The upper edge is excluded, so adjoining bands share no bin.
        if (f >= lo && f < hi) {
            sum += s[k];
            ++count;
        }
    }
    return count ? sum / count : 0;
}

std::vector<double> Channel(const int16_t *v, size_t frames, int channels, int channel) {
    std::vector<double> out(frames);
    for (size_t i = 0; i < frames; ++i) out[i] = v[i * channels + channel];
    return out;
}

}  // namespace tsupport
