// The bit clock shared by the sonde demodulators.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "decoders/radiosonde/sonde_internal.h"

namespace sonde {

void BitClock::Configure(double samplesPerBit) {
    spb_ = std::clamp(samplesPerBit, 2.0, 20.0);
    smoothLen_ = std::clamp(static_cast<int>(spb_ / 2.0 + 0.5), 1, 31);
    Reset();
}

void BitClock::Reset() {
    std::fill(std::begin(smooth_), std::end(smooth_), 0.0f);
    smoothAt_ = 0;
    smoothSum_ = 0;
    last_ = 0;
    phase_ = 0;
    sum_ = 0;
}

bool BitClock::Feed(float x, float *soft) {
    if (!std::isfinite(x)) x = 0.0f;
    // Moving mean over about half a bit.
    smoothSum_ += x - smooth_[smoothAt_];
    smooth_[smoothAt_] = x;
    if (++smoothAt_ == smoothLen_) smoothAt_ = 0;
    const float y = smoothSum_;
    // The sample at the middle of the moving mean: what the bit's sum is made of.
    const float centre = smooth_[(smoothAt_ + (smoothLen_ - 1) - (smoothLen_ - 1) / 2) % smoothLen_];

    phase_ += 1.0;
    if ((y >= 0.0f) != (last_ >= 0.0f)) {
        // The crossing lies a fraction f of a sample before this one.
        const float denom = y - last_;
        const double f = denom != 0.0f ? std::clamp(static_cast<double>(y / denom), 0.0, 1.0) : 0.0;
        double e = phase_ - f;  // where the crossing fell in the bit; 0 (or spb) is on time
        e -= spb_ * std::floor(e / spb_ + 0.5);
        // Crossings far from a bit boundary are mostly noise: let them pull less.
        const double k = std::fabs(e) < 0.3 * spb_ ? gain_ : gain_ * 0.25;
        phase_ -= k * e;
    }
    last_ = y;
    if (phase_ < spb_) {
        sum_ += centre;
        return false;
    }
    // The sample spans phases (phase - 1, phase]: the part up to the boundary
    // belongs to the bit that ends here, the rest to the next.
    phase_ -= spb_;
    const float after = static_cast<float>(std::clamp(phase_, 0.0, 1.0));
    *soft = sum_ + centre * (1.0f - after);
    sum_ = centre * after;
    return true;
}

void IsiDetector::Reset() { *this = IsiDetector{}; }

bool IsiDetector::Feed(float y, int *bit) {
    if (!std::isfinite(y)) y = 0.0f;
    const double ay = std::fabs(y);
    // Level: quick to rise (a signal starting after silence), slow to fall.
    const double rate = ay > scale_ ? 0.05 : 0.005;
    scale_ = scale_ <= 0.0 ? ay : (1.0 - rate) * scale_ + rate * ay;
    const double u = scale_ > 0.0 ? std::clamp(y / scale_, -3.0, 3.0) : 0.0;
    history_[count_ & 63] = static_cast<float>(u);

    // State: (b(k-1), b(k)) -> (b(k), b(k+1)); bit values 0/1 for -1/+1.
    double next[4];
    uint64_t path[4];
    for (int ns = 0; ns < 4; ++ns) {
        const int bk = ns >> 1, bn = ns & 1;
        double best = 1e300;
        uint64_t bestPath = 0;
        for (int bp = 0; bp < 2; ++bp) {
            const int s = (bp << 1) | bk;
            const double pred = hm_ * (2 * bp - 1) + h0_ * (2 * bk - 1) + hp_ * (2 * bn - 1);
            const double m = metric_[s] + (u - pred) * (u - pred);
            if (m < best) {
                best = m;
                bestPath = survivor_[s];
            }
        }
        next[ns] = best;
        path[ns] = (bestPath << 1) | static_cast<uint64_t>(bn);
    }
    int top = 0;
    for (int ns = 1; ns < 4; ++ns)
        if (next[ns] < next[top]) top = ns;
    const double floor = next[top];
    for (int ns = 0; ns < 4; ++ns) {
        metric_[ns] = next[ns] - floor;
        survivor_[ns] = path[ns];
    }
    ++count_;
    if (count_ < kDelay + 2) return false;

    // The decision kDelay bits back (survivor bit d holds b(k+1-d)); it also
    // teaches the three weights.
    const uint64_t p = survivor_[top];
    const int b0 = static_cast<int>((p >> kDelay) & 1) * 2 - 1;
    const int bm = static_cast<int>((p >> (kDelay + 1)) & 1) * 2 - 1;
    const int bp = static_cast<int>((p >> (kDelay - 1)) & 1) * 2 - 1;
    const double uj = history_[(count_ - kDelay) & 63];
    const double e = uj - (hm_ * bm + h0_ * b0 + hp_ * bp);
    // Silence teaches nothing.
    if (std::fabs(uj) > 0.05) {
        constexpr double mu = 0.002;
        hm_ += mu * e * bm;
        h0_ += mu * e * b0;
        hp_ += mu * e * bp;
    }
    *bit = b0 > 0 ? 1 : 0;
    return true;
}

}  // namespace sonde

namespace sonde {

int AppendPosition(char *line, size_t size, int n, const SondeFrameRecord &r, bool space) {
    if (n < 0 || static_cast<size_t>(n) >= size) return n;
    return n + std::snprintf(line + n, size - static_cast<size_t>(n), "%s%.6f %.6f %.2f %.1f %.1f %.1f %.2f %.2f %.2f",
                             space ? " " : "", r.latitude, r.longitude, r.altitude, r.speed, r.direction, r.climb,
                             r.distance, r.azimuth, r.elevation);
}

void PutFrameLine(char *line, size_t size, int n) {
    if (n <= 0 || static_cast<size_t>(n) + 1 >= size) return;
    line[n] = '\n';
    line[n + 1] = 0;
    AddTextToRadiosondeDecodeBuffer(line);
}

}  // namespace sonde
