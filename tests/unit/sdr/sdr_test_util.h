// Helpers of the SDR tests: temporary files, WAV reading, tone fits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tarvik_sdr.h"

namespace sdrtest {

// Gives the SDR tests scratch file names, whole-file reads and numeric measures of rendered audio.
// A test renders to a TempPath, blocks in WaitForOutput until the output has ended, then passes
// ReadBytes through WavSamples to get 16-bit samples. FitTone measures one known frequency in
// them, and PeakFrequency calls it repeatedly to find where the amplitude peaks. The process id
// keeps test processes running side by side apart; within one process, equal names give the same
// path.
inline std::string TempPath(const std::string &name) {
    return ::testing::TempDir() + "tarvik_sdr_" + std::to_string(getpid()) + "_" + name;
}

inline std::vector<uint8_t> ReadBytes(const std::string &path) {
    std::vector<uint8_t> b;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
        std::fclose(f);
    }
    return b;
}

// The top byte is widened before its shift because 0x80 << 24 does not fit a signed int. Bytes 44
// AC 00 00 give 44100.
inline uint32_t Le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Samples of a canonical mono 16-bit WAV (empty when the header is not that).
inline std::vector<int16_t> WavSamples(const std::vector<uint8_t> &b) {
    std::vector<int16_t> s;
    if (b.size() < 44) return s;
    const uint32_t data = Le32(b.data() + 40);
    // Stops at the declared data size or the end of the bytes, whichever comes first; i + 1 keeps
    // an odd last byte from being read as half a sample.
    for (size_t i = 44; i + 1 < b.size() && i < 44 + static_cast<size_t>(data); i += 2)
        s.push_back(static_cast<int16_t>(b[i] | b[i + 1] << 8));
    return s;
}

// Waits for the file output to end (at most 120 s: a hang check).
inline bool WaitForOutput() {
    for (int i = 0; i < 12000; ++i) {
        if (TarvikPlaybackFileOutputProgress(nullptr, nullptr) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct Fit {
    double amplitude = 0, snrDb = 0;
};
// Least-squares a cos + b sin + c at f over x[begin, end).
inline Fit FitTone(const std::vector<int16_t> &x, size_t begin, size_t end, double f, double fs) {
    double scc = 0, sss = 0, scs = 0, sc = 0, ss = 0, s1 = 0, sxc = 0, sxs = 0, sx = 0, sxx = 0;
    for (size_t n = begin; n < end; ++n) {
        const double p = 2 * M_PI * f * static_cast<double>(n) / fs, c = std::cos(p), s = std::sin(p), v = x[n];
        scc += c * c, sss += s * s, scs += c * s, sc += c, ss += s, s1 += 1;
        sxc += v * c, sxs += v * s, sx += v, sxx += v * v;
    }
    const double m[3][3] = {{scc, scs, sc}, {scs, sss, ss}, {sc, ss, s1}};
    const double r[3] = {sxc, sxs, sx};
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    // Cramer's rule needs a nonzero determinant: at least three samples, and f away from 0 and fs
    // / 2, where the sine column vanishes.
    const double d = det(m);
    double sol[3];
    for (int k = 0; k < 3; ++k) {
        double t[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) t[i][j] = (j == k) ? r[i] : m[i][j];
        sol[k] = det(t) / d;
    }
    Fit fit;
    fit.amplitude = std::hypot(sol[0], sol[1]);
    const double n = static_cast<double>(end - begin);
    const double mean = sx / n;
    // Variance leaves out the DC offset, and what the tone's a²/2 doesn't explain counts as noise.
    // Amplitude 1000 with total 500500 leaves 500, so 30 dB.
    const double total = sxx / n - mean * mean;
    const double tone = fit.amplitude * fit.amplitude / 2;
    fit.snrDb = 10 * std::log10(tone / std::max(1e-12, total - tone));
    return fit;
}

// Frequency of the strongest tone between lo and hi Hz (0.1 Hz steps by golden search on the fit).
inline double PeakFrequency(const std::vector<int16_t> &x, size_t begin, size_t end, double lo, double hi, double fs) {
    double best = lo, bestA = -1;
    for (double f = lo; f <= hi; f += 1.0) {
        const double a = FitTone(x, begin, end, f, fs).amplitude;
        if (a > bestA) bestA = a, best = f;
    }
    // The 1 Hz scan leaves the peak within 1 Hz of best. Thirty cuts to 0.618 shrink this bracket
    // to about a millionth of a hertz.
    double a = best - 1, b = best + 1;
    for (int i = 0; i < 30; ++i) {
        const double m1 = a + (b - a) * 0.382, m2 = a + (b - a) * 0.618;
        if (FitTone(x, begin, end, m1, fs).amplitude > FitTone(x, begin, end, m2, fs).amplitude)
            b = m2;
        else
            a = m1;
    }
    return 0.5 * (a + b);
}

}  // namespace sdrtest
