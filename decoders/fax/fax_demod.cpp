// Facsimile line demodulator: range delay; for FM, a mixer to baseband, a linear-phase
// low-pass whose width follows the noise, and the frequency of each pixel from the
// phase advance over that pixel's own samples; for APT, the 1400-2400 Hz band-pass and
// the 2400 Hz amplitude detector.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "decoders/fax/fax_internal.h"

namespace fax {

namespace {

// The oscillator of the mixer: 44100 / 23 = 1917.39 Hz, the middle of the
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

// The low-passes: Blackman-windowed sinc, all of kTaps taps, so that every width has
// the same delay and a change of width does not shift the picture.
constexpr int kHalf = kLowPassTaps / 2;
struct LowPass {
    double cutoff = 0;
    double h[kHalf + 1] = {};  // h[0] the centre tap, h[k] = h[-k]
    double noiseGain = 0;      // sum of the squared taps
    double lagTwo = 0;         // the taps' autocorrelation two samples apart over noiseGain
};
LowPass Design(double cutoff) {
    LowPass f;
    f.cutoff = cutoff;
    double sum = 0;
    for (int k = 0; k <= kHalf; ++k) {
        const double x = 2 * M_PI * cutoff / kRate;
        const double sinc = k == 0 ? x / M_PI : std::sin(x * k) / (M_PI * k);
        const double u = static_cast<double>(k + kHalf) / (kLowPassTaps - 1);
        const double w = 0.42 - 0.5 * std::cos(2 * M_PI * u) + 0.08 * std::cos(4 * M_PI * u);
        f.h[k] = sinc * w;
        sum += k == 0 ? f.h[k] : 2 * f.h[k];
    }
    double power = 0;
    for (int k = 0; k <= kHalf; ++k) {
        f.h[k] /= sum;
        power += (k == 0 ? 1 : 2) * f.h[k] * f.h[k];
    }
    f.noiseGain = power;
    double lag = 0;
    for (int k = -kHalf; k + 2 <= kHalf; ++k) lag += f.h[std::abs(k)] * f.h[std::abs(k + 2)];
    f.lagTwo = lag / power;
    return f;
}
// Designed once per width and kept (a handful of widths ever exist).
const LowPass &LowPassOf(double cutoff) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<LowPass>> made;
    std::lock_guard<std::mutex> g(lock);
    for (const auto &f : made)
        if (f->cutoff == cutoff) return *f;
    made.push_back(std::make_unique<LowPass>(Design(cutoff)));
    return *made.back();
}

// Widths the noise selects, widest first, with the SNR (in 3 kHz) each needs at least.
constexpr double kWidths[] = {1837.5, 1300, 900, 750, 600};
constexpr double kWidthSnr[] = {24.0, 18.0, 13.0, 2.0, -1e9};
constexpr double kHysteresisDb = 1.5;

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

double LagHz(double i, double q) { return (i == 0 && q == 0) ? kOscHz : std::atan2(q, i) * (kHzPerRadian / 2) + kOscHz; }

double WidestLowPass(int iqLength) { return std::clamp(static_cast<double>(kRate) / std::clamp(iqLength, 1, kIqRing), 600.0, 2400.0); }

LineDemod::LineDemod() { Reset(); }

void LineDemod::Reset() {
    delay_.fill(0);
    delayWrite_ = 0;
    std::memset(bx_, 0, sizeof bx_);
    std::memset(by_, 0, sizeof by_);
    osc_ = 0;
    mixI_.assign(kLowPassTaps - 1, 0.0);
    mixQ_.assign(kLowPassTaps - 1, 0.0);
    prevI_ = prevQ_ = 0;
    first_ = nextFirst_ = 0;
    steps_ = 0;
    snrDb_ = 100;
    haveSnr_ = false;
    width_ = 0;
    black_ = kBlackHz;
    white_ = kWhiteHz;
    aptPrevX_ = aptPrevY_ = 0;
    aptWhite_ = 50.0;
}

void LineDemod::SetLevels(double blackHz, double whiteHz) {
    if (!(std::fabs(whiteHz - blackHz) >= 200.0) || blackHz < 1000 || blackHz > 2800 || whiteHz < 1000 || whiteHz > 2800) {
        black_ = kBlackHz;
        white_ = kWhiteHz;
        return;
    }
    black_ = blackHz;
    white_ = whiteHz;
}

bool LineDemod::Process(const int16_t *samples, int n, const DemodSettings &s, float *pixels) {
    if (samples == nullptr || n < kShortestLine) return false;
    const size_t need = static_cast<size_t>(n);
    if (input_.size() < need) {
        input_.resize(need);
        values_.resize(need);
        cumI_.resize(need + 1);
        cumQ_.resize(need + 1);
    }
    // Range delay.
    const int delay = std::clamp(s.delay, 0, kDelayRing - 1);
    int w = delayWrite_;
    int from = w - delay;
    if (from < 0) from += kDelayRing;
    for (int i = 0; i < n; ++i) {
        delay_[static_cast<size_t>(w)] = samples[i];
        input_[static_cast<size_t>(i)] = delay_[static_cast<size_t>(from)];
        if (++w == kDelayRing) w = 0;
        if (++from == kDelayRing) from = 0;
    }
    delayWrite_ = w;
    if (s.type == kApt) {
        AptDetect(s, n, pixels);
        return true;
    }
    first_ = nextFirst_;
    lastSamples_ = n;
    Discriminate(s, n);

    // Pixels: the frequency over each pixel's own span of samples, [p, p + 1) x stride,
    // from the summed phase advances (the end steps weighted by the part inside). The
    // advances are of every second sample: step j of the sums ends at sample
    // first_ + 2j of the line.
    const double stride = static_cast<double>(n) / kLinePixels;
    const int steps = steps_;
    auto at = [&](double t, double &i, double &q) {
        const double u = (t - first_) / 2 + 1;
        const int k = std::clamp(static_cast<int>(u), 0, steps - 1);
        const double f = u - k;
        i = cumI_[static_cast<size_t>(k)] + f * (cumI_[static_cast<size_t>(k) + 1] - cumI_[static_cast<size_t>(k)]) - lagBias_ * (k + f);
        q = cumQ_[static_cast<size_t>(k)] + f * (cumQ_[static_cast<size_t>(k) + 1] - cumQ_[static_cast<size_t>(k)]);
    };
    double i0, q0;
    at(0.0, i0, q0);
    const double span = white_ - black_;
    for (int p = 0; p < kLinePixels; ++p) {
        double i1, q1;
        at(std::min(static_cast<double>(n), (p + 1) * stride), i1, q1);
        const double di = i1 - i0, dq = q1 - q0;
        const double hz = LagHz(di, dq);
        i0 = i1;
        q0 = q1;
        hz_[p] = static_cast<float>(hz);
        lag_[2 * p] = static_cast<float>(di);
        lag_[2 * p + 1] = static_cast<float>(dq);
        double g = (hz - black_) / span;
        if (s.invert) g = 1 - g;
        const double v = s.type == kGrey ? std::clamp(g, 0.0, 1.0) : (g < 0.3 ? 0.0 : 1.0);
        pixels[p] = static_cast<float>(v);
    }
    return true;
}

void LineDemod::Discriminate(const DemodSettings &s, int n) {
    // Mixed to baseband after the previous line's last kLowPassTaps - 1 products.
    const size_t keep = kLowPassTaps - 1;
    mixI_.resize(keep + static_cast<size_t>(n));
    mixQ_.resize(keep + static_cast<size_t>(n));
    const OscTable &t = Osc();
    for (int i = 0; i < n; ++i) {
        const double x = input_[static_cast<size_t>(i)];
        mixI_[keep + static_cast<size_t>(i)] = x * t.c[osc_];
        mixQ_[keep + static_cast<size_t>(i)] = -x * t.s[osc_];
        if (++osc_ == kOscSteps) osc_ = 0;
    }
    const double widest = WidestLowPass(s.iqLength);
    // The noise: moments of the widest low-pass's output, every eighth sample. A
    // frequency-modulated signal has a constant envelope, so from M2 = S + N and
    // M4 = S^2 + 4SN + 2N^2 follow S and N.
    {
        const LowPass &f = LowPassOf(widest);
        double m2 = 0, m4 = 0;
        int count = 0;
        for (int i = 0; i < n; i += 8, ++count) {
            const double *xi = &mixI_[static_cast<size_t>(i) + kHalf], *xq = &mixQ_[static_cast<size_t>(i) + kHalf];
            double a = f.h[0] * xi[0], b = f.h[0] * xq[0];
            for (int k = 1; k <= kHalf; ++k) {
                a += f.h[k] * (xi[k] + xi[-k]);
                b += f.h[k] * (xq[k] + xq[-k]);
            }
            const double e = a * a + b * b;
            m2 += e;
            m4 += e * e;
        }
        m2 /= count;
        m4 /= count;
        if (m2 > 1.0) {  // not silence
            const double s2 = 2 * m2 * m2 - m4;
            const double sig = s2 > 0 ? std::sqrt(s2) : 0.0;
            const double noise = std::max(m2 - sig, 1e-9 * m2);
            // A sine of power P mixes to P / 2; white noise of N0 per hertz (real) gives
            // N0 x rate x taps' power after the mixer and the low-pass.
            const double snr3k = 10 * std::log10(std::max(sig, 1e-9 * m2) / noise * 2 * f.noiseGain * (kRate / 2.0) / 3000.0);
            snrDb_ = haveSnr_ ? 0.7 * snrDb_ + 0.3 * snr3k : snr3k;
            haveSnr_ = true;
        }
    }
    // The width the noise asks for, with hysteresis, never wider than the host's.
    int level = width_;
    const int narrowest = narrowest_ ? 4 : 3;
    level = std::min(level, narrowest);
    while (level < narrowest && snrDb_ < kWidthSnr[level] - kHysteresisDb) ++level;
    while (level > 0 && snrDb_ > kWidthSnr[level - 1] + kHysteresisDb) --level;
    width_ = level;
    const LowPass &f = LowPassOf(std::min(widest, kWidths[width_]));
    cutoffHz_ = f.cutoff;
    // Filtered (delayed by kHalf samples) at every second sample, and the phase advance
    // from each to the next summed (at most 0.12 rad for the 1500..2300 Hz swing).
    double pi = prevI_, pq = prevQ_, ci = 0, cq = 0, m2 = 0, m4 = 0;
    cumI_[0] = cumQ_[0] = 0;
    int j = 0;
    for (int i = first_; i < n; i += 2, ++j) {
        const double *xi = &mixI_[static_cast<size_t>(i) + kHalf], *xq = &mixQ_[static_cast<size_t>(i) + kHalf];
        double a = f.h[0] * xi[0], b = f.h[0] * xq[0];
        for (int k = 1; k <= kHalf; ++k) {
            a += f.h[k] * (xi[k] + xi[-k]);
            b += f.h[k] * (xq[k] + xq[-k]);
        }
        // z conj(z before): summed over a pixel, its angle is the pixel's mean
        // frequency, weighted by the envelope, so a dip of the envelope where noise
        // turns the phase round counts little.
        ci += a * pi + b * pq;
        cq += b * pi - a * pq;
        const double e = a * a + b * b;
        m2 += e;
        m4 += e * e;
        cumI_[static_cast<size_t>(j) + 1] = ci;
        cumQ_[static_cast<size_t>(j) + 1] = cq;
        pi = a;
        pq = b;
    }
    steps_ = j;
    // The noise's own lag product: white noise through the low-pass correlates with
    // itself two samples later (real and positive), which pulls every summed advance
    // towards the oscillator and so compresses black and white towards mid grey as the
    // noise rises. Its expected size per step, from the moments of this line's filtered
    // samples, is taken off each pixel's sum.
    lagBias_ = 0;
    if (j > 0) {
        m2 /= j;
        m4 /= j;
        const double s2 = 2 * m2 * m2 - m4;
        const double noise = std::clamp(m2 - (s2 > 0 ? std::sqrt(s2) : 0.0), 0.0, m2);
        lagBias_ = noise * f.lagTwo;
    }
    nextFirst_ = first_ + 2 * j - n;  // where the next line's first step ends
    prevI_ = pi;
    prevQ_ = pq;
    std::memmove(mixI_.data(), mixI_.data() + n, keep * sizeof(double));
    std::memmove(mixQ_.data(), mixQ_.data() + n, keep * sizeof(double));
    mixI_.resize(keep);
    mixQ_.resize(keep);
}

void LineDemod::AptDetect(const DemodSettings &, int n, float *pixels) {
    double x[9], y[9];  // band-pass history, [0] oldest .. [8] newest
    std::memcpy(x, bx_, sizeof x);
    std::memcpy(y, by_, sizeof y);
    int histogram[256] = {};
    for (int i = 0; i < n; ++i) {
        for (int k = 0; k < 8; ++k) x[k] = x[k + 1];
        x[8] = input_[static_cast<size_t>(i)] * kBandGain;
        double out = (x[8] + x[0]) - 4 * (x[6] + x[2]) + 6 * x[4];
        for (int k = 0; k < 8; ++k) out += kBandY[k] * y[k + 1];
        for (int k = 0; k < 8; ++k) y[k] = y[k + 1];
        y[8] = out;
        const double lp = 0.1 * out + 0.9 * aptPrevX_;
        aptPrevX_ = out;
        const double q = lp * lp + aptPrevY_ * aptPrevY_ - kAptTwoCos * lp * aptPrevY_;
        aptPrevY_ = lp;
        const double a = q < 0 ? 0.0 : std::min(255.0, std::sqrt(q) * kAptScale);
        values_[static_cast<size_t>(i)] = a;
        ++histogram[static_cast<int>(a + 0.5) & 255];
    }
    std::memcpy(bx_, x, sizeof x);
    std::memcpy(by_, y, sizeof y);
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
    // Pixels: the mean amplitude over each pixel's span.
    const double stride = static_cast<double>(n) / kLinePixels;
    const int run = std::max(1, static_cast<int>(stride));
    for (int p = 0; p < kLinePixels; ++p) {
        const int start = std::min(static_cast<int>(p * stride), n - run);
        double sum = 0;
        for (int k = 0; k < run; ++k) sum += values_[static_cast<size_t>(start + k)];
        pixels[p] = static_cast<float>(std::clamp(sum / run * scale / 128.0, 0.0, 1.0));
    }
}

// ---- the picture on the sender's grid --------------------------------------------------

namespace {

constexpr size_t kAlignPasses = 16;  // lines of running sums kept (the phasing is known some lines into the picture)

// How hard a row is averaged, from the SNR in 3 kHz when it was received: the pilot
// median's size, the window summed, and how near (a fraction of black to white) a
// neighbour's median must be to the pixel's own.
struct Smoothing {
    int pilotH, pilotV, h, v;
    double near;
};
Smoothing SmoothingFor(double snrDb) {
    if (snrDb >= 18) return {1, 1, 1, 1, 0};
    if (snrDb >= 9) return {3, 3, 5, 5, 0.235};
    return {5, 5, 9, 13, 0.235};
}

}  // namespace

void PictureAligner::Reset() {
    passes_.clear();
    rows_.clear();
    active_ = false;
    offset_ = 0;
    slant_ = 1;
    start_ = nextRow_ = nextTake_ = 0;
}

void PictureAligner::Line(const LineDemod &d, int at) {
    const LineDemod::LagSums l = d.Lags();
    snrDb_ = d.SnrDb();
    if (l.steps <= 0 || l.samples <= 0 || l.i == nullptr) return;
    if (!passes_.empty() && passes_.back().at + kLinePixels != at) passes_.clear();  // the stream jumped
    double bi = 0, bq = 0;
    if (!passes_.empty()) Sum(at, bi, bq);
    Pass p;
    if (passes_.size() == kAlignPasses) {
        p = std::move(passes_.front());
        passes_.erase(passes_.begin());
    }
    p.at = at;
    p.first = l.first;
    p.steps = l.steps;
    p.stride = static_cast<double>(l.samples) / kLinePixels;
    // The sums at the line's start (where Sum reads them) become the previous line's at its end.
    const double u0 = std::clamp(1.0 - l.first / 2.0, 0.0, static_cast<double>(l.steps));
    const int k0 = std::min(static_cast<int>(u0), l.steps - 1);
    const double f0 = u0 - k0;
    const double c0i = l.i[k0] + f0 * (l.i[k0 + 1] - l.i[k0]) - l.bias * u0, c0q = l.q[k0] + f0 * (l.q[k0 + 1] - l.q[k0]);
    p.i.resize(static_cast<size_t>(l.steps) + 1);
    p.q.resize(static_cast<size_t>(l.steps) + 1);
    for (int j = 0; j <= l.steps; ++j) {
        p.i[static_cast<size_t>(j)] = bi + l.i[j] - l.bias * j - c0i;
        p.q[static_cast<size_t>(j)] = bq + l.q[j] - c0q;
    }
    passes_.push_back(std::move(p));
    if (active_) MakeRows();
}

bool PictureAligner::Sum(double x, double &i, double &q) const {
    for (size_t n = passes_.size(); n-- > 0;) {
        const Pass &p = passes_[n];
        if (x < p.at || x > p.at + kLinePixels) continue;
        const double u = std::clamp(((x - p.at) * p.stride - p.first) / 2 + 1, 0.0, static_cast<double>(p.steps));
        const int k = std::min(static_cast<int>(u), p.steps - 1);
        const double f = u - k;
        i = p.i[static_cast<size_t>(k)] + f * (p.i[static_cast<size_t>(k) + 1] - p.i[static_cast<size_t>(k)]);
        q = p.q[static_cast<size_t>(k)] + f * (p.q[static_cast<size_t>(k) + 1] - p.q[static_cast<size_t>(k)]);
        return true;
    }
    return false;
}

void PictureAligner::Begin(double offset, double slant) {
    if (active_ || !(std::isfinite(offset) && std::isfinite(slant)) || slant < 0.5 || slant > 2 || offset < 0 ||
        offset > kStreamBytes)
        return;
    active_ = true;
    offset_ = offset;
    slant_ = slant;
    start_ = static_cast<int>(std::ceil(offset));
    nextRow_ = nextTake_ = 0;
    rows_.clear();
    MakeRows();
}

void PictureAligner::Shift(int bytes) {
    for (Pass &p : passes_) p.at -= bytes;
    offset_ -= bytes;
    start_ -= bytes;
}

void PictureAligner::MakeRows() {
    while (!passes_.empty()) {
        const int r = nextRow_;
        const double x0 = offset_ + static_cast<double>(r) * kLinePixels * slant_;
        const double x1 = offset_ + static_cast<double>(r + 1) * kLinePixels * slant_;
        if (x1 > passes_.back().at + kLinePixels) return;  // not all received yet
        if (static_cast<long>(start_) + static_cast<long>(r + 1) * kLinePixels > kStreamBytes) return;
        ++nextRow_;
        double pi, pq;
        if (x0 < passes_.front().at || !Sum(x0, pi, pq)) {  // out of reach: stays as stored
            if (nextTake_ == r) nextTake_ = r + 1;
            continue;
        }
        Row row;
        if (rows_.size() > 24) {  // reuse the storage of a row long taken
            row = std::move(rows_.front());
            rows_.erase(rows_.begin());
        }
        row.index = r;
        row.snrDb = snrDb_;
        row.pilotSize = 0;
        row.zi.resize(kLinePixels);
        row.zq.resize(kLinePixels);
        row.hz.resize(kLinePixels);
        row.pilot.resize(kLinePixels);
        for (int c = 0; c < kLinePixels; ++c) {
            double ci = pi, cq = pq;
            Sum(offset_ + (static_cast<double>(r) * kLinePixels + c + 1) * slant_, ci, cq);
            const double di = ci - pi, dq = cq - pq;
            row.zi[static_cast<size_t>(c)] = static_cast<float>(di);
            row.zq[static_cast<size_t>(c)] = static_cast<float>(dq);
            row.hz[static_cast<size_t>(c)] = static_cast<float>(LagHz(di, dq));
            pi = ci;
            pq = cq;
        }
        rows_.push_back(std::move(row));
    }
}

const PictureAligner::Row &PictureAligner::Near(int index) const {
    if (index <= rows_.front().index) return rows_.front();
    if (index >= rows_.back().index) return rows_.back();
    for (const Row &r : rows_)
        if (r.index >= index) return r;
    return rows_.back();
}

void PictureAligner::Pilot(Row &row, int h, int v, double low, double high) {
    if (row.pilotSize == h * 16 + v) return;
    row.pilotSize = h * 16 + v;
    float window[25];
    const Row *lines[5];
    for (int dy = -v / 2; dy <= v / 2; ++dy) lines[dy + v / 2] = &Near(row.index + dy);
    for (int c = 0; c < kLinePixels; ++c) {
        int n = 0;
        for (int dy = 0; dy < v; ++dy)
            for (int dx = -h / 2; dx <= h / 2; ++dx) {
                const int x = std::clamp(c + dx, 0, kLinePixels - 1);
                window[n++] = std::clamp(lines[dy]->hz[static_cast<size_t>(x)], static_cast<float>(low), static_cast<float>(high));
            }
        std::nth_element(window, window + n / 2, window + n);
        row.pilot[static_cast<size_t>(c)] = window[n / 2];
    }
}

bool PictureAligner::Take(const DemodSettings &s, double blackHz, double whiteHz, bool flush, float *pixels, int *at) {
    if (!active_ || rows_.empty() || pixels == nullptr || at == nullptr) return false;
    size_t k = 0;
    while (k < rows_.size() && rows_[k].index < nextTake_) ++k;
    if (k == rows_.size() || rows_[k].index != nextTake_) return false;
    const Smoothing m = SmoothingFor(rows_[k].snrDb);
    const int reach = m.v / 2 + m.pilotV / 2;
    if (!flush && rows_.back().index < nextTake_ + reach) return false;
    const double low = std::min(blackHz, whiteHz), high = std::max(blackHz, whiteHz), span = whiteHz - blackHz;
    const Row &row = rows_[k];
    const int out = start_ + row.index * kLinePixels;
    auto level = [&](double i, double q, int c) {
        const double hz = (i == 0 && q == 0) ? row.hz[static_cast<size_t>(c)] : LagHz(i, q);
        double g = (hz - blackHz) / span;
        if (s.invert) g = 1 - g;
        return static_cast<float>(s.type == kGrey ? std::clamp(g, 0.0, 1.0) : (g < 0.3 ? 0.0 : 1.0));
    };
    if (m.v == 1 && m.h == 1) {
        for (int c = 0; c < kLinePixels; ++c) pixels[c] = level(row.zi[static_cast<size_t>(c)], row.zq[static_cast<size_t>(c)], c);
    } else {
        // The pilot medians of the rows in the window, then each pixel's sum over the
        // neighbours whose median is near its own.
        const Row *lines[13];
        for (int dy = -m.v / 2; dy <= m.v / 2; ++dy) {
            Row &r = const_cast<Row &>(Near(row.index + dy));
            Pilot(r, m.pilotH, m.pilotV, low, high);
            lines[dy + m.v / 2] = &r;
        }
        const float nearHz = static_cast<float>(m.near * std::fabs(span));
        const Row &self = *lines[m.v / 2];
        for (int c = 0; c < kLinePixels; ++c) {
            const float own = self.pilot[static_cast<size_t>(c)];
            double si = 0, sq = 0;
            const int x0 = std::max(0, c - m.h / 2), x1 = std::min(kLinePixels - 1, c + m.h / 2);
            for (int dy = 0; dy < m.v; ++dy) {
                const Row &r = *lines[dy];
                for (int x = x0; x <= x1; ++x)
                    if (std::fabs(r.pilot[static_cast<size_t>(x)] - own) < nearHz) {
                        si += r.zi[static_cast<size_t>(x)];
                        sq += r.zq[static_cast<size_t>(x)];
                    }
            }
            pixels[c] = level(si, sq, c);
        }
    }
    ++nextTake_;
    // Rows before the next one's window are no longer needed.
    while (!rows_.empty() && rows_.front().index < nextTake_ - 8 && rows_.size() > 25) rows_.erase(rows_.begin());
    *at = out;
    return true;
}

}  // namespace fax
