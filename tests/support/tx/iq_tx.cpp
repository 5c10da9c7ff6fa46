// Test transmitter for IQ recordings (see iq_tx.h).
#include "support/tx/iq_tx.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

namespace iqtx {

namespace {
constexpr double kTwoPi = 2 * M_PI;

// Clamping comes before rounding, so a value far outside the range saturates at lo or hi instead
// of overflowing llround. Halves round away from zero.
int64_t Round(double v, double lo, double hi) { return static_cast<int64_t>(std::llround(std::clamp(v, lo, hi))); }
}  // namespace

Iq Carrier(double f, double rate, size_t count, double amplitude) {
    Iq s(2 * count);
    for (size_t n = 0; n < count; ++n) {
        // The phase is reduced to a fraction of a cycle before the multiplication by 2 pi, which
        // keeps the trigonometric argument small in long signals. With f = 1000 and rate = 48000,
        // n = 60 gives 1.25 cycles and so a phase of 0.25 cycle.
        const double p = kTwoPi * std::fmod(f * static_cast<double>(n) / rate, 1.0);
        s[2 * n] = amplitude * std::cos(p);
        s[2 * n + 1] = amplitude * std::sin(p);
    }
    return s;
}

Iq Am(double f, double tone, double depth, double rate, size_t count, double amplitude) {
    Iq s = Carrier(f, rate, count, amplitude);
    for (size_t n = 0; n < count; ++n) {
        const double e = 1 + depth * std::cos(kTwoPi * tone * static_cast<double>(n) / rate);
        s[2 * n] *= e, s[2 * n + 1] *= e;
    }
    return s;
}

Iq Fm(double f, double tone, double dev, double rate, size_t count, double amplitude) {
    Iq s(2 * count);
    for (size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / rate;
        // Phase is the integral of frequency, so a swing of dev * cos becomes dev / tone * sin, in
        // radians. A dev of 3000 with a tone of 1000 swings the phase by 3 radians either way. The
        // tone must not be zero, since it divides.
        const double p = kTwoPi * std::fmod(f * t, 1.0) + dev / tone * std::sin(kTwoPi * tone * t);
        s[2 * n] = amplitude * std::cos(p);
        s[2 * n + 1] = amplitude * std::sin(p);
    }
    return s;
}

Iq Keyed(double f, const std::vector<int> &keys, double element, double edge, double rate, double amplitude) {
    // Elements have a whole number of samples, so the rounding repeats in each one: 0.06 s at
    // 48000 gives 2880. If this rounds to zero, count is zero too and the division by per below is
    // not reached.
    const size_t per = static_cast<size_t>(std::llround(element * rate));
    const size_t count = per * keys.size();
    Iq s = Carrier(f, rate, count, amplitude);
    // Envelope: 1 while keyed, raised-cosine ramps of `edge` seconds at each change.
    std::vector<double> env(count, 0.0);
    for (size_t n = 0; n < count; ++n) env[n] = keys[n / per] ? 1.0 : 0.0;
    // At least one sample, so that the weight sum is not zero. With a ramp of 1 the single weight
    // is 1 and the keying stays a hard step.
    const size_t ramp = std::max<size_t>(1, static_cast<size_t>(edge * rate));
    std::vector<double> smooth(count, 0.0);
    for (size_t n = 0; n < count; ++n) {
        double acc = 0, wsum = 0;
        for (size_t k = 0; k < ramp; ++k) {
            // The window is centred on n, and indices past either end reuse the first or last
            // envelope value. A signal that starts keyed therefore starts at full amplitude,
            // without a ramp.
            const size_t i = n + k >= ramp / 2 ? n + k - ramp / 2 : 0;
            // The half-sample offset makes the weights symmetric and nonzero. A ramp of 4 gives
            // about 0.146, 0.854, 0.854, 0.146, so a step from 0 to 1 passes through 0.073, 0.5
            // and 0.927.
            const double w = 0.5 - 0.5 * std::cos(kTwoPi * (k + 0.5) / ramp);
            acc += w * env[std::min(i, count - 1)];
            wsum += w;
        }
        smooth[n] = acc / wsum;
    }
    for (size_t n = 0; n < count; ++n) s[2 * n] *= smooth[n], s[2 * n + 1] *= smooth[n];
    return s;
}

std::vector<int> MorseKeys(const std::string &text) {
    static const char *const letters[26] = {"12",   "2111", "2121", "211",  "1",    "1121", "221",
                                            "1111", "11",   "1222", "212",  "1211", "22",   "21",
                                            "222",  "1221", "2212", "121",  "111",  "2",    "112",
                                            "1112", "122",  "2112", "2122", "2211"};
    static const char *const digits[10] = {"22222", "12222", "11222", "11122", "11112",
                                           "11111", "21111", "22111", "22211", "22221"};
    std::vector<int> k;
    for (char c : text) {
        if (c == ' ') {
            k.insert(k.end(), 4, 0);  // 3 after the letter already, 7 in all
            continue;
        }
        // The range tests guard the table indices, and they match capitals and digits, so callers
        // pass letters in upper case.
        const char *p = c >= 'A' && c <= 'Z' ? letters[c - 'A'] : c >= '0' && c <= '9' ? digits[c - '0'] : "";
        for (const char *e = p; *e; ++e) {
            // Each mark brings its own off unit, and the two units added after the letter complete
            // the gap of three. "E" becomes 1 0 0 0 and "T" becomes 1 1 1 0 0 0.
            k.insert(k.end(), *e == '2' ? 3 : 1, 1);
            k.push_back(0);
        }
        k.insert(k.end(), 2, 0);
    }
    return k;
}

// Sizes count doubles, not pairs. Both inputs start with I, so equal indices hold the same
// component.
Iq Add(const Iq &a, const Iq &b) {
    Iq s(std::max(a.size(), b.size()), 0.0);
    for (size_t i = 0; i < a.size(); ++i) s[i] += a[i];
    for (size_t i = 0; i < b.size(); ++i) s[i] += b[i];
    return s;
}

void AddNoise(Iq &s, double rms, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> d(0.0, rms);
    for (double &v : s) v += d(g);
}

std::vector<uint8_t> Encode(const Iq &s, int bits) {
    std::vector<uint8_t> out;
    const int bytes = bits / 8;
    out.reserve(s.size() * bytes);
    for (double v : s) {
        int64_t x = 0;
        switch (bits) {
        // The 8-bit case is not scaled down from the 16-bit range: -128 maps to 0, 0 to 128 and
        // 127 to 255, and larger samples clip.
        case 8: x = Round(v, -128, 127) + 128; break;
        case 16: x = Round(v, -32768, 32767); break;
        // Samples are on the 16-bit scale, and the wider formats keep extra fraction bits: 1.5 is
        // stored as 2 in 16 bits, 384 in 24 and 98304 in 32.
        case 24: x = Round(v * 256, -8388608, 8388607); break;
        case 32: x = Round(v * 65536, -2147483648.0, 2147483647.0); break;
        default: return {};
        }
        // The unsigned conversion keeps the two's complement bits, so the low bytes come out in
        // little-endian order: -2 in 16 bits is FE then FF.
        const uint64_t u = static_cast<uint64_t>(x);
        for (int b = 0; b < bytes; ++b) out.push_back(static_cast<uint8_t>(u >> (8 * b)));
    }
    return out;
}

bool WriteFile(const std::string &path, const Iq &s, int bits, size_t header) {
    const std::vector<uint8_t> data = Encode(s, bits);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const std::vector<uint8_t> zeros(header, 0);
    bool ok = (zeros.empty() || std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size()) &&
              std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The file is closed first, even after a failed write, and a failure to flush on closing also
    // makes the result false.
    ok = std::fclose(f) == 0 && ok;
    return ok;
}

namespace {
// The audio at time t (seconds), linearly interpolated; 0 outside.
double AudioAt(const std::vector<double> &a, double audioRate, double t) {
    const double x = t * audioRate;
    // Negative positions must be caught before the cast below, because converting a negative
    // double to an unsigned type is undefined.
    if (x < 0 || a.empty()) return 0;
    const size_t i = static_cast<size_t>(x);
    // The last sample has no successor to blend with, so it is held for one audio period.
    if (i + 1 >= a.size()) return i < a.size() ? a[i] : 0;
    const double frac = x - static_cast<double>(i);
    return a[i] * (1 - frac) + a[i + 1] * frac;
}
}  // namespace

Iq AmAudio(double f, const std::vector<float> &audio, double audioRate, double depth, double rate,
           double amplitude) {
    const std::vector<double> a(audio.begin(), audio.end());
    // Rounding up covers the whole audio duration: 100 samples at 44100 taken to 48000 give 109
    // output samples.
    const size_t n = static_cast<size_t>(std::ceil(static_cast<double>(audio.size()) * rate / audioRate));
    Iq out(2 * n);
    for (size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / rate;
        const double env = amplitude * (1 + depth * AudioAt(a, audioRate, t));
        const double p = 2 * M_PI * std::fmod(f * t, 1.0);
        out[2 * k] = env * std::cos(p);
        out[2 * k + 1] = env * std::sin(p);
    }
    return out;
}

Iq UsbAudio(double f, const std::vector<float> &audio, double audioRate, double rate, double amplitude) {
    // Hilbert transformer: h[m] = 2 / (pi m) for odd m, Blackman window, delay 127.
    constexpr int kTaps = 255, kDelay = kTaps / 2;
    std::vector<double> h(kTaps, 0.0);
    for (int i = 0; i < kTaps; ++i) {
        const int m = i - kDelay;
        // Skipping even m leaves those taps at zero and also avoids the division by zero at m = 0.
        if (m % 2 == 0) continue;
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) + 0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
        h[static_cast<size_t>(i)] = 2.0 / (M_PI * m) * w;
    }
    const size_t len = audio.size();
    std::vector<double> re(len), im(len);
    for (size_t k = 0; k < len; ++k) {
        // The real path is delayed by the filter's 127 samples to stay aligned with im; without
        // that the lower sideband would not cancel. The buffers keep the audio's length, so the
        // last 127 input samples do not reach re.
        re[k] = k >= static_cast<size_t>(kDelay) ? audio[k - kDelay] : 0.0;
        double acc = 0;
        for (int i = 0; i < kTaps; ++i) {
            const long j = static_cast<long>(k) - i;
            if (j >= 0) acc += h[static_cast<size_t>(i)] * audio[static_cast<size_t>(j)];
        }
        im[k] = acc;
    }
    const size_t n = static_cast<size_t>(std::ceil(static_cast<double>(len) * rate / audioRate));
    Iq out(2 * n);
    for (size_t k = 0; k < n; ++k) {
        const double t = static_cast<double>(k) / rate;
        const double a = AudioAt(re, audioRate, t), b = AudioAt(im, audioRate, t);
        const double p = 2 * M_PI * std::fmod(f * t, 1.0);
        const double c = std::cos(p), s = std::sin(p);
        // This is the complex product (a + jb)(c + js), which shifts the analytic signal up by f
        // without creating a mirror image below it.
        out[2 * k] = amplitude * (a * c - b * s);
        out[2 * k + 1] = amplitude * (a * s + b * c);
    }
    return out;
}

}  // namespace iqtx
