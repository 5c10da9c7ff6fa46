// Facsimile line demodulator: range delay, 1400-2400 Hz band-pass, FM discriminator
// (or the APT amplitude detector) and the averaging of samples into 1810 pixels.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoders/fax/fax_internal.h"

namespace fax {

namespace {

// The oscillator of the discriminator: 44100 / 23 = 1917.39 Hz, the middle of the
// 1500..2300 Hz swing.
constexpr int kOscSteps = 23;
constexpr double kOscHz = static_cast<double>(kRate) / kOscSteps;
// Phase step per sample to hertz.
constexpr double kHzPerRadian = kRate / (2 * M_PI);

struct OscTable {
    double c[kOscSteps], s[kOscSteps];
    OscTable() {
        for (int k = 0; k < kOscSteps; ++k) {
            c[k] = std::cos(2 * M_PI * k / kOscSteps);
            s[k] = std::sin(2 * M_PI * k / kOscSteps);
        }
    }
};
const OscTable &Osc() {
    static const OscTable t;
    return t;
}

// 8-pole Butterworth band-pass, 1400..2400 Hz at 44,100 Hz (direct form).
constexpr double kBandGain = 2.1520952056772442e-5;
constexpr double kBandY[8] = {-0.6888876857, 5.5715714334, -19.922170145, 41.122924618,
                              -53.588080908, 45.140348706, -24.004473223, 7.3687495267};  // y[n-8] .. y[n-1]

// APT: 2400 Hz sub-carrier amplitude.
constexpr double kAptTwoCos = 1.8842104739510668;       // 2 cos(2 pi 2400 / 44100)
constexpr double kAptScale = 0.01164941225895525;       // 1 / (256 sin(2 pi 2400 / 44100))

}  // namespace

int ValidLpm(int lpm) { return (lpm == 60 || lpm == 90 || lpm == 120 || lpm == 240) ? lpm : 120; }
int SamplesPerLine(int lpm) { return kRate * 60 / ValidLpm(lpm); }

LineDemod::LineDemod() { Reset(); }

void LineDemod::Reset() {
    delay_.fill(0);
    delayWrite_ = 0;
    std::memset(bx_, 0, sizeof bx_);
    std::memset(by_, 0, sizeof by_);
    osc_ = 0;
    std::memset(ringI_, 0, sizeof ringI_);
    std::memset(ringQ_, 0, sizeof ringQ_);
    ringAt_ = 0;
    sumI_ = sumQ_ = prevI_ = prevQ_ = 0;
    smooth_ = 0;
    aptPrevX_ = aptPrevY_ = 0;
    aptWhite_ = 50.0;
}

bool LineDemod::Process(const int16_t *samples, int n, const DemodSettings &s, float *pixels) {
    if (samples == nullptr || n < kShortestLine) return false;
    if (filtered_.size() < static_cast<size_t>(n)) {
        filtered_.resize(static_cast<size_t>(n));
        values_.resize(static_cast<size_t>(n));
    }
    // Range delay and band-pass; the filter's history lives in locals during the line.
    const int delay = std::clamp(s.delay, 0, kDelayRing - 1);
    double x[9], y[9];  // [0] oldest .. [8] newest
    std::memcpy(x, bx_, sizeof x);
    std::memcpy(y, by_, sizeof y);
    int w = delayWrite_;
    int from = w - delay;
    if (from < 0) from += kDelayRing;
    for (int i = 0; i < n; ++i) {
        delay_[static_cast<size_t>(w)] = samples[i];
        const double in = delay_[static_cast<size_t>(from)] * kBandGain;
        if (++w == kDelayRing) w = 0;
        if (++from == kDelayRing) from = 0;
        for (int k = 0; k < 8; ++k) x[k] = x[k + 1];
        x[8] = in;
        double out = (x[8] + x[0]) - 4 * (x[6] + x[2]) + 6 * x[4];
        for (int k = 0; k < 8; ++k) out += kBandY[k] * y[k + 1];
        for (int k = 0; k < 8; ++k) y[k] = y[k + 1];
        y[8] = out;
        filtered_[static_cast<size_t>(i)] = out;
    }
    delayWrite_ = w;
    std::memcpy(bx_, x, sizeof x);
    std::memcpy(by_, y, sizeof y);
    Discriminate(s, n);
    if (s.type == kApt) AptDetect(n);

    // Pixels: the mean of the samples from each pixel's start.
    const double stride = static_cast<double>(n) / kLinePixels;
    const int run = std::max(1, static_cast<int>(stride));
    for (int p = 0; p < kLinePixels; ++p) {
        const int from = std::min(static_cast<int>(p * stride), n - run);
        double sum = 0;
        for (int k = 0; k < run; ++k) sum += values_[static_cast<size_t>(from + k)];
        const double mean = sum / run;
        double v;
        if (s.type == kApt) {
            v = std::clamp(mean / 128.0, 0.0, 1.0);
        } else {
            double g = s.invert ? (2300.0 - mean) / 800.0 : (mean - 1500.0) / 800.0;
            if (s.type == kGrey)
                v = std::clamp(g, 0.0, 1.0);
            else
                v = g < 0.3 ? 0.0 : 1.0;
        }
        pixels[p] = static_cast<float>(v);
    }
    return true;
}

void LineDemod::Discriminate(const DemodSettings &s, int n) {
    const int length = std::clamp(s.iqLength, 1, kIqRing);
    if (length != ringLength_) {  // a new length starts with empty sums
        std::memset(ringI_, 0, sizeof ringI_);
        std::memset(ringQ_, 0, sizeof ringQ_);
        ringAt_ = 0;
        sumI_ = sumQ_ = prevI_ = prevQ_ = 0;
        ringLength_ = length;
    }
    const double w = std::clamp(s.smoothing, 0.0001, 1.0);
    const OscTable &t = Osc();
    for (int i = 0; i < n; ++i) {
        const double x = filtered_[static_cast<size_t>(i)];
        const double pi = x * t.c[osc_], pq = x * t.s[osc_];
        if (++osc_ == kOscSteps) osc_ = 0;
        sumI_ += pi - ringI_[ringAt_];
        sumQ_ += pq - ringQ_[ringAt_];
        ringI_[ringAt_] = pi;
        ringQ_[ringAt_] = pq;
        if (++ringAt_ == length) ringAt_ = 0;
        // The phase step from the previous sample: the angle itself rather than its sine
        // over the power, so the leftover image of the mixer does not bias the mean.
        const double cross = prevQ_ * sumI_ - prevI_ * sumQ_, dot = prevI_ * sumI_ + prevQ_ * sumQ_;
        const double d = (cross == 0 && dot == 0) ? smooth_ : std::atan2(cross, dot);
        prevI_ = sumI_;
        prevQ_ = sumQ_;
        smooth_ = smooth_ * (1 - w) + d * w;
        // Limited with room beyond black and white: the ripple the mixer's image leaves
        // would, cut at 1500 and 2300 Hz, pull the mean of black and white inwards.
        values_[static_cast<size_t>(i)] = std::clamp(smooth_ * kHzPerRadian + kOscHz, 1300.0, 2500.0);
    }
}

void LineDemod::AptDetect(int n) {
    int histogram[256] = {};
    for (int i = 0; i < n; ++i) {
        const double x = filtered_[static_cast<size_t>(i)];
        const double y = 0.1 * x + 0.9 * aptPrevX_;
        aptPrevX_ = x;
        const double q = y * y + aptPrevY_ * aptPrevY_ - kAptTwoCos * y * aptPrevY_;
        aptPrevY_ = y;
        const double a = q < 0 ? 0.0 : std::min(255.0, std::sqrt(q) * kAptScale);
        values_[static_cast<size_t>(i)] = a;
        ++histogram[static_cast<int>(a + 0.5) & 255];
    }
    int low = -1, high = -1;
    for (int b = 0; b < 256; ++b)
        if (histogram[b] > 9) {
            low = b;
            break;
        }
    for (int b = 255; b >= 0; --b)
        if (histogram[b] > 40) {
            high = b;
            break;
        }
    aptWhite_ = 0.7 * aptWhite_ + 0.3 * high;
    const double scale = 128.0 / std::max({static_cast<double>(low + 1), aptWhite_, 1.0});
    for (int i = 0; i < n; ++i) values_[static_cast<size_t>(i)] *= scale;
}

}  // namespace fax
