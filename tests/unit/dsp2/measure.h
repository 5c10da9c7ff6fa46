// Small signal helpers for the DSP toolkit II tests: complex tones and a
// least-squares sine fit that gives a tone's amplitude, phase and SNR.
#pragma once

#include <cmath>
#include <complex>
#include <vector>

namespace dsp2test {

// Interleaved complex tone amplitude * exp(j(2 pi f n / fs + phase)), n = first..first+count-1.
inline std::vector<double> ComplexTone(double f, double fs, int count, double amplitude = 1.0, long first = 0,
                                       double phase = 0.0) {
    std::vector<double> v(2 * static_cast<size_t>(count));
    for (int n = 0; n < count; ++n) {
        const double p = 2 * M_PI * f * static_cast<double>(first + n) / fs + phase;
        v[2 * n] = amplitude * std::cos(p);
        v[2 * n + 1] = amplitude * std::sin(p);
    }
    return v;
}

// Amplitude of the complex exponential at f in interleaved data (DFT at one frequency).
inline double ComplexAmplitude(const double *iq, size_t count, double f, double fs) {
    std::complex<double> acc = 0;
    for (size_t n = 0; n < count; ++n) {
        const double p = -2 * M_PI * f * static_cast<double>(n) / fs;
        acc += std::complex<double>(iq[2 * n], iq[2 * n + 1]) * std::complex<double>(std::cos(p), std::sin(p));
    }
    return std::abs(acc) / static_cast<double>(count);
}

struct SineFit {
    double amplitude = 0;
    double snrDb = 0;  // fitted sine power over residual power (DC removed)
};

// Fits a*cos + b*sin + c at frequency f to real samples x.
template <typename T>
SineFit FitSine(const std::vector<T> &x, size_t begin, size_t end, double f, double fs) {
    double scc = 0, sss = 0, scs = 0, sc = 0, ss = 0, s1 = 0, sxc = 0, sxs = 0, sx = 0;
    for (size_t n = begin; n < end; ++n) {
        const double p = 2 * M_PI * f * static_cast<double>(n) / fs, c = std::cos(p), s = std::sin(p);
        const double v = static_cast<double>(x[n]);
        scc += c * c, sss += s * s, scs += c * s, sc += c, ss += s, s1 += 1;
        sxc += v * c, sxs += v * s, sx += v;
    }
    // Solve the 3x3 normal equations by Cramer's rule.
    const double m[3][3] = {{scc, scs, sc}, {scs, sss, ss}, {sc, ss, s1}};
    const double r[3] = {sxc, sxs, sx};
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    double sol[3];
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[i][j] = (j == k) ? r[i] : m[i][j];
        sol[k] = det(t) / d;
    }
    double res = 0, sig = 0;
    for (size_t n = begin; n < end; ++n) {
        const double p = 2 * M_PI * f * static_cast<double>(n) / fs;
        const double model = sol[0] * std::cos(p) + sol[1] * std::sin(p);
        const double e = static_cast<double>(x[n]) - model - sol[2];
        res += e * e, sig += model * model;
    }
    SineFit out;
    out.amplitude = std::hypot(sol[0], sol[1]);
    out.snrDb = 10 * std::log10(sig / std::max(res, 1e-300));
    return out;
}

}  // namespace dsp2test
