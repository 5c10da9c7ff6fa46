// Skew and offset of a received picture, from the stored sync powers: the line period
// is the fold at which the sync pulses of many lines correlate best, the offset the
// position in the line where their power gathers.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "decoders/sstv/sstv_internal.h"
#include "tarvik_frame.h"

namespace sstv {

constexpr int kCorrSize = 200000;
// Where the folded sync power peaks, after the start of a pulse, in a picture drawn in
// place (the sync window trails the samples it measures).
constexpr double kSyncLag = 0.0;


double SyncCorrelation(const Stores &st, double *work, int step, int maxLines, uint32_t *peak, double lineTime) {
    if (peak) *peak = 0;
    if (!work || !st.sync || !(lineTime > 0) || step < 1 || maxLines < 1) return 0;
    const double L = std::min(lineTime * 44.1, 100000.0);
    if (L < 1) return 0;
    const int Lint = static_cast<int>(L);
    std::fill(work, work + Lint + 1, 0.0);
    const float *sync = st.sync;
    const int end = std::min(st.index, kStoreSize);
    double p = 0;
    for (int i = Lint; i < end; i += step) {
        const int n = static_cast<int>(i / L);
        const int stride = std::max(n / maxLines, 1);
        if (n > 0) {
            double acc = 0;
            for (int j = 0; j < n; j += stride) {
                const int at = static_cast<int>(j * L + p);
                if (at >= 0 && at < end) acc += static_cast<double>(sync[at]) * sync[i];
            }
            work[static_cast<int>(p)] += acc;
        }
        p += step;
        if (p > L) p -= L;
    }
    double sum = 0, best = 0;
    uint32_t at = 0;
    for (int k = 0; k < Lint; ++k) {
        sum += work[k];
        if (work[k] > best) best = work[k], at = static_cast<uint32_t>(k);
    }
    if (peak) *peak = at;
    return sum;
}

// Where a mode's sync pulse begins within its sync period (ms), as it is sent.
double SyncStart(const Mode &m) {
    if (m.colourScheme == 2) return 12.0 + 2 * m.width * m.pixelTime;  // Scottie: between blue and red
    // The folded sync power peaks off the pulse's start in some schemes: 0.1 ms late for
    // PD's 20 ms pulse, 0.2 ms early for MP's 9 ms one, 0.05 ms late for the Robot
    // colour modes' 9 ms pulse and 3 ms porch (measured against pictures sent from the
    // published timings, the same at every pixel time; pictures gain 1.5-10 dB drawn
    // there).
    if (m.colourScheme == 9) return -0.1;
    if (m.colourScheme == 11) return 0.2;
    if (m.colourScheme >= 6 && m.colourScheme <= 8) return -0.05;
    return 0;
}

double MeasureOffset(const Stores &st, int modeIndex, double lineTime) {
    const Mode *m = ModeAt(modeIndex);
    if (!m || !st.sync || !(lineTime > 0)) return 0;
    int rows = SentRows(*m);
    if (PairSync(m->colourScheme)) rows /= 2;
    my_syslog("calc_auto_offset %g ", lineTime);
    // Fold the sync powers of all rows onto one period, then find the window of the
    // sync pulse's length that holds the most power.
    const double L = lineTime * 44.1;
    const int n = static_cast<int>(L);
    const int width = std::max(1, static_cast<int>(std::ceil(44.1 * m->modeSync)));
    if (n < 2 || n > 1000000) return 0;
    std::vector<double> fold(static_cast<size_t>(n) * 2, 0.0);
    const int end = std::min(st.index, kStoreSize);
    for (int j = 0; j < rows; ++j) {
        const int base = static_cast<int>(L * j);
        if (base >= end) break;
        for (int k = 0; k < n && base + k < end; ++k) fold[k] += st.sync[base + k];
    }
    for (int k = 0; k < n; ++k) fold[n + k] = fold[k];
    double window = 0;
    for (int k = 0; k < width; ++k) window += fold[k];
    double best = window;
    int bestAt = 0;
    for (int k = 1; k < n; ++k) {
        window += fold[k + width - 1] - fold[k - 1];
        if (window > best) best = window, bestAt = k;
    }
    const double position = bestAt / 44.1;
    my_syslog("calc_auto_offset lineTimeTouse %g   modeOffset %g   modeSync %g   %g miliseconds ", lineTime,
              m->modeOffset, m->modeSync, position);
    // The correction to the drawing offset that puts the pulses where the layout has them.
    double value = position - SyncStart(*m) - kSyncLag;
    value = std::fmod(value, lineTime);
    if (value > lineTime / 2) value -= lineTime;
    if (value < -lineTime / 2) value += lineTime;
    my_syslog("calc_auto_offset autoOffsetValue %g miliseconds ", value);
    return value;
}

SyncResult MeasureSync(const Stores &st, double *work, int modeIndex, bool wantOffset) {
    SyncResult r;
    const Mode *m = ModeAt(modeIndex);
    if (!m || m->colourScheme == 13 || !work) return r;
    const auto t0 = std::chrono::steady_clock::now();
    const double T = SyncPeriod(*m);
    my_syslog("sstvFreqDataIndex %d", st.index);
    static constexpr int kStep[5] = {150, 75, 37, 18, 9};
    static constexpr int kLines[5] = {3, 6, 9, 12, 15};
    double best = T, lo = T * 0.999, hi = T * 1.001;
    uint32_t peak = 0;
    for (int k = 0; k < 5; ++k) {
        const double div = std::pow(3.0, k);
        if (k > 0) lo = best * (1 - 0.001 / div), hi = best * (1 + 0.001 / div);
        const double inc = T * 0.00005 / div;
        my_syslog("***** %d spanRange %15g  minLineTime %15g  maxLineTime %15g  stepSize %15d  maxLines %15d", k,
                  hi - lo, lo, hi, kStep[k], kLines[k]);
        double bestValue = -1, bestTime = best;
        for (double t = lo; t <= hi; t += inc) {
            uint32_t pk = 0;
            const double v = SyncCorrelation(st, work, kStep[k], kLines[k], &pk, t);
            if (v > bestValue) bestValue = v, bestTime = t, peak = pk;
        }
        best = bestTime;
        my_syslog("maxTime %20.10g    Skew %15.10f", best, best / T);
    }
    double skew = best / T;
    if (skew > 1.02 || skew < 0.98) skew = 1.0;
    const double elapsed =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    my_syslog("***** ");
    my_syslog("Max %15g Skew %15.10f   elapsed %g  position %d", 0.0, skew, elapsed, static_cast<int>(peak));
    r.skew = skew;
    r.lineTime = best;
    if (wantOffset) r.offset = MeasureOffset(st, modeIndex, best);
    return r;
}

}  // namespace sstv
