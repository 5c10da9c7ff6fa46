// Facsimile lines to events and geometry: the start/stop tone classifier, the phasing
// finder, and the drawing of the pixel stream into a bitmap. No threads, no globals
// beyond constant tables.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "decoders/fax/fax_internal.h"
#include "dsp/fft.h"

namespace fax {

namespace {

constexpr int kToneFft = 1024;

// Phasing: a white pulse of 5 % of the line (centred on the line start) in black.
constexpr int kPulseHalf = 45;        // half of 5 % of 1810 pixels
constexpr int kCentroidHalf = 68;     // half-width of the window the centre is measured in
constexpr double kPulseInside = 0.55; // mean level inside the pulse at least
constexpr double kPulseOutside = 0.3; // mean level of the rest of the line at most
constexpr int kPhasingMinLines = 8;   // lines that make a phasing period
constexpr int kPhasingGap = 6;        // other lines that end it (noise hides a pulse now and then)
constexpr double kSteadySlope = 0.002; // pixels per line: a fit of the centres this good stands
constexpr int kPhasingMaxLines = 150;  // lines of a run kept

const std::vector<double> &ToneWindow() {
    static const std::vector<double> w = [] {
        std::vector<double> v(kToneFft);
        HannWindow(kToneFft, v.data());
        return v;
    }();
    return w;
}

}  // namespace

void HannWindow(int n, double *w) {
    if (n == 1) {
        w[0] = 1.0;
        return;
    }
    for (int i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2 * M_PI * i / n);
}

void ComplexFft(double *a, int n, int sign) {
    if (n < 2 || !tarvik::dsp::IsPowerOfTwo(n)) return;
    // Twiddles per size, built once per thread.
    thread_local std::vector<double> w;
    thread_local int built = 0;
    int ip[2];
    if (built != n) {
        w.assign(static_cast<size_t>(std::max(2, n / 2)), 0.0);
        tarvik::dsp::MakeTwiddles(n / 2, ip, w.data());
        built = n;
    }
    if (sign >= 0) {
        tarvik::dsp::BitReverse(2 * n, ip, a);
        tarvik::dsp::ForwardButterflies(2 * n, a, w.data());
    } else {
        tarvik::dsp::BitReverse(2 * n, ip, a, true);
        tarvik::dsp::BackwardButterflies(2 * n, a, w.data());
    }
}

ToneClass ClassifyLine(const float *pixels, double pixelRate, double *peakOut, double *peakHzOut) {
    double a[2 * kToneFft];
    const std::vector<double> &w = ToneWindow();
    for (int i = 0; i < kToneFft; ++i) {
        a[2 * i] = pixels[i] * w[static_cast<size_t>(i)];
        a[2 * i + 1] = 0.0;
    }
    ComplexFft(a, kToneFft, 1);
    // From about 99 Hz up (bin 28 at 120 lpm): the lowest bin follows the pixel rate,
    // so that at 240 lpm the low harmonics of a chart's squares stay out of the scan.
    const int low = std::clamp(static_cast<int>(std::ceil(28 * 3620.0 / pixelRate)), 1, kToneFft / 2 - 1);
    int best = low;
    double peak = -1, energy = 0;
    for (int b = low; b < kToneFft / 2; ++b) {
        const double m = std::hypot(a[2 * b], a[2 * b + 1]);
        energy += m * m;
        if (m > peak) {
            peak = m;
            best = b;
        }
    }
    const double hz = best * pixelRate / kToneFft;
    if (peakOut) *peakOut = peak;
    if (peakHzOut) *peakHzOut = hz;
    if (peak < 1.0) return kNoTone;
    // A start or stop tone is one strong line; a picture's structure spreads wider.
    if (peak * peak < 0.25 * energy) return kNoTone;
    if (hz >= 650 && hz <= 690) return kStart288;
    if (hz >= 430 && hz <= 470) return kStop;
    if (hz >= 280 && hz <= 320) return kStart576;
    return kNoTone;
}

ToneLevels MeasureTones(const float *pixels, double pixelRate) {
    constexpr int kN = 2048;
    ToneLevels t;
    if (!(pixelRate > 0)) return t;
    thread_local std::vector<double> w, a, x;
    if (w.empty()) {
        w.resize(kLinePixels);
        HannWindow(kLinePixels, w.data());
    }
    a.assign(2 * kN, 0.0);
    x.resize(kLinePixels);
    double mean = 0;
    for (int i = 0; i < kLinePixels; ++i) mean += pixels[i];
    mean /= kLinePixels;
    for (int i = 0; i < kLinePixels; ++i) a[2 * static_cast<size_t>(i)] = x[static_cast<size_t>(i)] = (pixels[i] - mean) * w[static_cast<size_t>(i)];
    ComplexFft(a.data(), kN, 1);
    // The noise floor over the bins the classifier scans.
    const int low = std::clamp(static_cast<int>(std::ceil(99.0 * kN / pixelRate)), 1, kN / 2 - 1);
    std::vector<double> power;
    power.reserve(kN / 2);
    double total = 0;
    for (int b = low; b < kN / 2; ++b) {
        power.push_back(a[2 * static_cast<size_t>(b)] * a[2 * static_cast<size_t>(b)] + a[2 * static_cast<size_t>(b) + 1] * a[2 * static_cast<size_t>(b) + 1]);
        total += power.back();
        t.peak = std::max(t.peak, power.back());
    }
    auto middle = power.begin() + static_cast<long>(power.size() / 2);
    std::nth_element(power.begin(), middle, power.end());
    t.median = *middle;
    t.flat = t.median > 0 && t.median * 10 >= total / static_cast<double>(power.size());
    // Each tone by a DFT at its frequency and 1 Hz either side (the whole line: 2 Hz
    // resolution at 120 lpm).
    constexpr double kToneHz[4] = {0, 300, 675, 450};
    for (int c = 1; c < 4; ++c) {
        if (2 * kToneHz[c] >= pixelRate) continue;
        double best = 0;
        for (double d : {-1.0, 0.0, 1.0}) {
            const double step = 2 * M_PI * (kToneHz[c] + d) / pixelRate, coeff = 2 * std::cos(step);
            double s1 = 0, s2 = 0;
            for (int i = 0; i < kLinePixels; ++i) {
                const double s0 = x[static_cast<size_t>(i)] + coeff * s1 - s2;
                s2 = s1;
                s1 = s0;
            }
            best = std::max(best, s1 * s1 + s2 * s2 - coeff * s1 * s2);
        }
        t.power[c] = best;
        // The floor beside the tone: bins 8 to 50 Hz from it. A pulse repeated every line
        // (the phasing) or a picture's pattern has power there too; a tone has not.
        std::vector<double> near;
        const double hzPerBin = pixelRate / kN;
        for (int b = low; b < kN / 2; ++b) {
            const double d = std::fabs(b * hzPerBin - kToneHz[c]);
            if (d >= 8 && d <= 50)
                near.push_back(a[2 * static_cast<size_t>(b)] * a[2 * static_cast<size_t>(b)] + a[2 * static_cast<size_t>(b) + 1] * a[2 * static_cast<size_t>(b) + 1]);
        }
        if (!near.empty()) {
            auto m = near.begin() + static_cast<long>(near.size() / 2);
            std::nth_element(near.begin(), m, near.end());
            t.floor[c] = *m;
        }
    }
    return t;
}

int ToneTracker::Line(const float *pixels, double pixelRate) {
    // Tone power over the floor beside it (on noise an exponential variable of mean
    // about 1.4): this line alone at least kAlone, with the line before at least
    // kTogether. Low bars, because the tone must also be the line's strongest bin (noise
    // puts it there once in some hundred lines) and five lines in a row start or stop.
    constexpr double kAlone = 6, kTogether = 10;
    double peak = 0;
    int c = ClassifyLine(pixels, pixelRate, &peak);
    const ToneLevels now = MeasureTones(pixels, pixelRate);
    if (c == kNoTone && now.flat && previous_.flat) {
        double best = 0;
        for (int k = 1; k < 4; ++k) {
            // The tone is the line's strongest component (a picture's pattern may have a
            // harmonic at a tone's frequency, but a stronger one elsewhere).
            if (!(now.floor[k] > 0 && previous_.floor[k] > 0) || now.power[k] < 0.5 * now.peak) continue;
            const double alone = now.power[k] / now.floor[k];
            const double together = (now.power[k] + previous_.power[k]) / (now.floor[k] + previous_.floor[k]);
            if (alone >= kAlone && together >= kTogether && together > best) {
                best = together;
                c = k;
            }
        }
    }
    previous_ = now;
    if (peak < 1.0) return 0;
    if (c == remembered_) return c;
    remembered_ = c;
    return 0;
}

double PhasingFinder::PulseCentre(const float *v) {
    constexpr int n = kLinePixels, width = 2 * kPulseHalf + 1;
    double total = 0;
    for (int i = 0; i < n; ++i) total += v[i];
    // Circular moving sum over the pulse width; its largest value marks the pulse.
    double sum = 0;
    for (int k = -kPulseHalf; k <= kPulseHalf; ++k) sum += v[(k + n) % n];
    double bestSum = sum;
    int best = 0;
    for (int c = 1; c < n; ++c) {
        sum += v[(c + kPulseHalf) % n] - v[(c - kPulseHalf - 1 + n) % n];
        if (sum > bestSum) {
            bestSum = sum;
            best = c;
        }
    }
    const double inside = bestSum / width, outside = (total - bestSum) / (n - width);
    if (inside < kPulseInside || outside > kPulseOutside || inside - outside < 0.4) return -1;
    // The middle of the pulse's two half-level crossings (on a 5-pixel mean against
    // noise): the picture's edges cross half level with the same delay.
    const double half = 0.5 * (inside + outside);
    auto level = [&](int i) {
        double m = 0;
        for (int k = -2; k <= 2; ++k) m += v[((i + k) % n + n) % n];
        return m / 5;
    };
    auto crossing = [&](int dir) {  // from the centre outwards, where the level falls below half
        double prev = level(best);
        for (int k = 1; k <= kCentroidHalf; ++k) {
            const double cur = level(best + dir * k);
            if (cur < half) return dir * (k - 1 + std::clamp((prev - half) / (prev - cur + 1e-12), 0.0, 1.0));
            prev = cur;
        }
        return static_cast<double>(dir * kPulseHalf);
    };
    double c = std::fmod(best + 0.5 * (crossing(-1) + crossing(1)), static_cast<double>(n));
    if (c < 0) c += n;
    return c;
}

void PhasingFinder::Reset() {
    centres_.clear();
    lines_.clear();
    slots_.clear();
    black_[0] = black_[1] = white_[0] = white_[1] = 0;
    result_ = PhasingResult{};
}

void PhasingFinder::Line(const float *pixels, int streamLine, const float *lag) {
    if (result_.lines > 0 && centres_.empty()) return;  // the picture's phasing is known
    const double c = PulseCentre(pixels);
    if (c < 0) {
        if (!lines_.empty() && streamLine - lines_.back() > kPhasingGap) {
            if (static_cast<int>(lines_.size()) >= kPhasingMinLines) Fit(true);
            centres_.clear();
            lines_.clear();
            slots_.clear();
            black_[0] = black_[1] = white_[0] = white_[1] = 0;
        }
        return;
    }
    if (!lines_.empty() && (streamLine <= lines_.back() || streamLine - lines_.back() > kPhasingGap)) {
        centres_.clear();  // the stream was restarted or the run was broken: a new run
        lines_.clear();
        slots_.clear();
        black_[0] = black_[1] = white_[0] = white_[1] = 0;
    }
    double u = c;
    if (!centres_.empty()) {  // unwrap against the previous centre
        const double prev = centres_.back();
        u -= kLinePixels * std::round((u - prev) / kLinePixels);
    }
    centres_.push_back(u);
    lines_.push_back(streamLine);
    double run = 0;
    // The line's running sums go to the slot of the oldest line (the run keeps at most
    // kPhasingMaxLines, so kPhasingMaxLines + 1 slots never collide).
    constexpr size_t kSlots = kPhasingMaxLines + 1;
    if (sums_.empty()) sums_.assign(kSlots * (kLinePixels + 1), 0.0);
    const size_t slot = nextSlot_++ % kSlots;
    slots_.push_back(slot);
    double *sums = &sums_[slot * (kLinePixels + 1)];
    sums[0] = 0;
    for (int i = 0; i < kLinePixels; ++i) sums[i + 1] = run += pixels[i];
    if (lag != nullptr) {
        // The pulse's middle third is white, the line from 100 pixels beyond it black:
        // their lag products summed (under noise the angle of a sum is the mean
        // frequency, where a median of each pixel's angle is pulled off by the noise).
        for (int i = 0; i < kLinePixels; ++i) {
            double d = std::fabs(i + 0.5 - c);
            d = std::min(d, kLinePixels - d);
            double *to = d <= kPulseHalf / 3.0 ? white_ : d >= kPulseHalf + 100 ? black_ : nullptr;
            if (to == nullptr || !std::isfinite(lag[2 * i]) || !std::isfinite(lag[2 * i + 1])) continue;
            to[0] += lag[2 * i];
            to[1] += lag[2 * i + 1];
        }
    }
    // A phasing period is some tens of lines: a longer run (a picture with a white
    // stripe down its left edge) keeps only its newest lines.
    if (static_cast<int>(lines_.size()) > kPhasingMaxLines) {
        centres_.erase(centres_.begin());
        lines_.erase(lines_.begin());
        slots_.erase(slots_.begin());
    }
    // The correlation search costs some thousand passes over the run: every 16th line,
    // and when the run ends.
    const int n = static_cast<int>(lines_.size());
    if (n >= kPhasingMinLines) Fit(n % 16 == 0);
}

void PhasingFinder::Fit(bool refine) {
    std::vector<bool> use(centres_.size(), true);
    double alpha = 0, beta = 0;
    for (int pass = 0; pass < 3; ++pass) {
        double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (size_t i = 0; i < centres_.size(); ++i) {
            if (!use[i]) continue;
            const double x = lines_[i], y = centres_[i];
            n += 1;
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        if (n < kPhasingMinLines / 2) return;
        const double den = n * sxx - sx * sx;
        beta = den > 0 ? (n * sxy - sx * sy) / den : 0.0;
        alpha = (sy - beta * sx) / n;
        // Drop pulses far off the line (noise) and fit again.
        double ss = 0;
        for (size_t i = 0; i < centres_.size(); ++i)
            if (use[i]) ss += std::pow(centres_[i] - alpha - beta * lines_[i], 2);
        const double limit = std::max(2.0, 3 * std::sqrt(ss / n));
        for (size_t i = 0; i < centres_.size(); ++i)
            use[i] = std::fabs(centres_[i] - alpha - beta * lines_[i]) <= limit;
    }
    // Under noise, the slope refined by the pulse's correlation summed over all the run's
    // lines (a search near the fit, coarse then fine, around the middle line so that
    // start and slope do not trade against each other): far steadier than a line through
    // the pulses' centres one by one, but it places the pulse by its mass, not its edges,
    // so it serves only where the centres scatter. The start stays with the centres (their
    // half-level crossings place the pulse as the picture's edges are placed), taken
    // again along the refined slope.
    double mid = 0, spread = 0, scatter = 0, used = 0;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (use[i]) mid += lines_[i], used += 1;
    mid /= std::max(1.0, used);
    for (size_t i = 0; i < lines_.size(); ++i)
        if (use[i]) {
            spread += (lines_[i] - mid) * (lines_[i] - mid);
            scatter += std::pow(centres_[i] - alpha - beta * lines_[i], 2);
        }
    const double slopeError = std::sqrt(scatter / std::max(1.0, used - 2) / std::max(spread, 1.0));
    if (refine && slopeError > kSteadySlope) {
        double a = alpha + beta * mid + 0.5, b = beta;  // span coordinates: pixel i covers [i, i + 1)
        const struct {
            double aRange, aStep, bRange, bStep;
        } grids[] = {{6.0, 0.5, 0.08, 0.004}, {0.5, 0.05, 0.004, 0.0002}};
        for (const auto &g : grids) {
            double bestA = a, bestB = b, best = -1e300;
            for (double db = -g.bRange; db <= g.bRange + 1e-12; db += g.bStep)
                for (double da = -g.aRange; da <= g.aRange + 1e-12; da += g.aStep) {
                    const double v = Score(a + da, b + db, mid);
                    if (v > best) best = v, bestA = a + da, bestB = b + db;
                }
            a = bestA;
            b = bestB;
        }
        beta = b;
        double sum = 0, n = 0;
        for (size_t i = 0; i < centres_.size(); ++i)
            if (use[i]) sum += centres_[i] - beta * lines_[i], n += 1;
        if (n > 0) alpha = sum / n;
    }
    // The slope and start again from the pulse's mean profile: over the early and the
    // late half of the run for the slope, then over all of it for the start (with the
    // correlation, every 16th line and when the run ends).
    for (int pass = 0; refine && pass < 2; ++pass) {
        std::vector<bool> early(use.size(), false), late(use.size(), false);
        double xe = 0, xl = 0;
        int ne = 0, nl = 0;
        const int half = static_cast<int>(std::count(use.begin(), use.end(), true)) / 2;
        for (size_t i = 0, seen = 0; i < use.size(); ++i) {
            if (!use[i]) continue;
            if (static_cast<int>(seen++) < half) early[i] = true, xe += lines_[i], ++ne;
            else late[i] = true, xl += lines_[i], ++nl;
        }
        if (ne < kPhasingMinLines / 2 || nl < kPhasingMinLines / 2) break;
        xe /= ne;
        xl /= nl;
        const double de = ProfileCentre(early, alpha, beta), dl = ProfileCentre(late, alpha, beta);
        const double db = (dl - de) / (xl - xe);
        beta += db;
        alpha += de - db * xe;
    }
    if (refine) alpha += ProfileCentre(use, alpha, beta);
    const double length = kLinePixels + beta;
    // The last line whose pulse lies on the fitted line: the boundary between the last
    // phasing line and the picture shows half a pulse, off the line, and is not one.
    double ss = 0, n = 0;
    for (size_t i = 0; i < centres_.size(); ++i)
        if (use[i]) ss += std::pow(centres_[i] - alpha - beta * lines_[i], 2), n += 1;
    const double near = std::max(4.0, 2.5 * std::sqrt(ss / std::max(1.0, n)));
    int last = lines_.front();
    for (size_t i = 0; i < centres_.size(); ++i)
        if (use[i] && std::fabs(centres_[i] - alpha - beta * lines_[i]) <= near) last = std::max(last, lines_[i]);
    // The levels: the frequencies of the run's black and white.
    result_.blackHz = black_[0] == 0 && black_[1] == 0 ? 0.0 : LagHz(black_[0], black_[1]);
    result_.whiteHz = white_[0] == 0 && white_[1] == 0 ? 0.0 : LagHz(white_[0], white_[1]);
    result_.lines = static_cast<int>(std::count(use.begin(), use.end(), true));
    result_.firstLine = lines_.front();
    // A pixel's value stands for the span that starts at its index, so the pulse's centre,
    // measured between pixel values, lies half a pixel before the line's start.
    result_.offset = alpha + length * (last + 1) + 0.5;
    result_.slant = std::clamp(length / kLinePixels, 0.8, 1.2);
}

double PhasingFinder::ProfileCentre(const std::vector<bool> &use, double alpha, double beta) const {
    // The pulse's mean profile over the run's lines, each line read (between pixels)
    // around where the fit puts its centre; the middle of that profile's half-level
    // crossings corrects the fit. Noise that moves each line's own crossings by pixels
    // averages out of the profile before its edges are measured.
    constexpr int kSteps = 4;                          // profile points per pixel
    constexpr int kReach = kPulseHalf + 60;            // pixels either side
    constexpr int kPoints = 2 * kReach * kSteps + 1;
    std::vector<double> profile(kPoints, 0.0);
    int count = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (!use[i]) continue;
        const double *s = &sums_[slots_[i] * (kLinePixels + 1)];
        double c = std::fmod(alpha + beta * lines_[i], static_cast<double>(kLinePixels));
        if (c < 0) c += kLinePixels;
        for (int k = 0; k < kPoints; ++k) {
            double x = c + static_cast<double>(k - kPoints / 2) / kSteps;
            x -= kLinePixels * std::floor(x / kLinePixels);
            const int a = std::min(static_cast<int>(x), kLinePixels - 1), b = (a + 1) % kLinePixels;
            const double f = x - a;
            const double va = s[a + 1] - s[a], vb = s[b + 1] - s[b];
            profile[static_cast<size_t>(k)] += va + f * (vb - va);
        }
        ++count;
    }
    if (count == 0) return 0;
    const int mid = kPoints / 2;
    double inside = 0, outside = 0;
    int nIn = 0, nOut = 0;
    for (int k = 0; k < kPoints; ++k) {
        const int d = std::abs(k - mid);
        if (d <= kPulseHalf / 2 * kSteps) inside += profile[static_cast<size_t>(k)], ++nIn;
        else if (d >= (kPulseHalf + 20) * kSteps) outside += profile[static_cast<size_t>(k)], ++nOut;
    }
    inside /= nIn;
    outside /= nOut;
    if (!(inside - outside > 0.1 * count)) return 0;
    const double half = 0.5 * (inside + outside);
    auto crossing = [&](int dir) {  // from the middle outwards, the first fall below half
        for (int k = 1; k <= mid; ++k) {
            const double prev = profile[static_cast<size_t>(mid + dir * (k - 1))], cur = profile[static_cast<size_t>(mid + dir * k)];
            if (cur < half) return dir * (k - 1 + (prev - half) / (prev - cur)) / kSteps;
        }
        return 0.0;
    };
    const double shift = 0.5 * (crossing(-1) + crossing(1));
    return std::clamp(shift, -static_cast<double>(kPulseHalf), static_cast<double>(kPulseHalf));
}

double PhasingFinder::Score(double a, double b, double mid) const {
    constexpr double n = kLinePixels;
    // Running sum of the line repeated, at a real position 0..3n.
    auto sum = [&](const double *s, double x) {
        const int copies = static_cast<int>(x / n);
        double r = x - copies * n;
        int k = std::min(static_cast<int>(r), kLinePixels - 1);
        const double f = r - k;
        return copies * s[kLinePixels] + s[k] + f * (s[k + 1] - s[k]);
    };
    double total = 0;
    for (size_t i = 0; i < lines_.size(); ++i) {
        double c = std::fmod(a + b * (lines_[i] - mid), n);
        if (c < 0) c += n;
        const double *s = &sums_[slots_[i] * (kLinePixels + 1)];
        total += sum(s, c + n + kPulseHalf + 0.25) - sum(s, c + n - kPulseHalf - 0.25);
    }
    return total;
}

int DrawStream(const uint8_t *stream, int end, uint8_t *bitmap, int bytesPerRow, int bytesPerPixel, double offset,
               double slant, int rows) {
    if (stream == nullptr || bitmap == nullptr || end <= 0) return 0;
    end = std::min(end, kStreamBytes);
    rows = std::clamp(rows, 0, kBitmapRows);
    for (int r = 0; r < rows; ++r) {
        uint8_t *row = bitmap + static_cast<size_t>(r) * static_cast<size_t>(bytesPerRow);
        const double base = offset + static_cast<double>(r) * kLinePixels * slant;
        for (int c = 0; c < kLinePixels; ++c) {
            const double p = base + c * slant;
            if (p >= end) return r + (c > 0 ? 1 : 0);
            const uint32_t b = p < 0 ? 255u : stream[static_cast<int>(p)];
            const uint32_t px = 0xFF000000u | (b << 16) | (b << 8) | b;
            std::memcpy(row + static_cast<size_t>(c) * static_cast<size_t>(bytesPerPixel), &px, 4);
        }
    }
    return rows;
}

void ClearBitmap(uint8_t *bitmap, int bytesPerRow, int bytesPerPixel, int rows) {
    if (bitmap == nullptr) return;
    const uint32_t white = 0xFFFFFFFFu;
    for (int r = 0; r < std::clamp(rows, 0, kBitmapRows); ++r) {
        uint8_t *row = bitmap + static_cast<size_t>(r) * static_cast<size_t>(bytesPerRow);
        for (int c = 0; c < kLinePixels; ++c)
            std::memcpy(row + static_cast<size_t>(c) * static_cast<size_t>(bytesPerPixel), &white, 4);
    }
}

}  // namespace fax
