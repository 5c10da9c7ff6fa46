// The SSTV receiver's signal path and state machine: a one-second delay line, the VIS
// path (band-pass, 1130.77 Hz mixer, FIR, phase discriminator, 70 Hz smoothing, one
// mean per millisecond, 18-segment decoder with an offset search), and the picture
// path (band-pass, 1575 Hz mixer, FIR, discriminator, smoothing) that stores one tone
// frequency and one 1200 Hz sync power per sample.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <memory>
#include <new>
#include <tuple>
#include <vector>

#include "decoders/sstv/sstv_internal.h"
#include "decoders/sstv/sstv_picture_fm.h"
#include "dsp/tone_bank.h"
#include "tarvik_frame.h"

namespace sstv {
namespace {

constexpr double kTwoPi = 6.2831854;  // as the mixing tables are built
constexpr int kPass = 20000;          // samples between redraws
// The picture path reads the input one second plus the VIS path's lag behind it: the
// VIS decision comes that much after the stop bit has ended (the filters' delay and
// the millisecond means), so the picture's first stored sample is the first one after
// the stop bit with the default offset.
constexpr int kVisLag = 204;
constexpr int kDelay = 44100 + kVisLag;
// The picture discriminator's delay less that of the filters it replaced, which the
// default offset allows for.
constexpr int kFmLead = PictureFm::Delay() - 67;
// Samples before the end of the AVT header at which the picture is taken to begin
// (the lag that the default offset allows for).
constexpr int kAvtLead = -76;

// FIR over a history kept twice in a row, so that the window is contiguous (oldest
// first); the taps are stored oldest first too.
template <int N>
struct SymFir {
    float h[N];
    float buf[2 * N] = {};
    int pos = 0;
    void Clear() {
        std::fill(std::begin(buf), std::end(buf), 0.0f);
        pos = 0;
    }
    double Step(double x) {
        buf[pos] = buf[pos + N] = static_cast<float>(x);
        if (++pos == N) pos = 0;
        return Dot(h, buf + pos, N);
    }
};

template <int N>
void Mirror(SymFir<N> &f, const double *half) {
    for (int i = 0; i <= N / 2; ++i) f.h[i] = f.h[N - 1 - i] = static_cast<float>(half[i]);
}

constexpr double kVisFir[38] = {
    0.000831187528, -0.00271143299, -0.00674814312, -0.011090178,  -0.0154886646, -0.0196357854, -0.0231685061,
    -0.0256749205,  -0.0267032124,  -0.0257730894,  -0.0223894529, -0.0160579383, -0.0063018878, 0.00731977914,
    0.0251944214,   0.0476378836,   0.0748777539,   0.107038327,   0.144127935,   0.186029226,   0.232492864,
    0.283135086,    0.337439507,    0.394762874,    0.454345524,   0.515325427,   0.576756418,   0.637629449,
    0.696896672,    0.753497481,    0.806385696,    0.854557037,   0.897076428,   0.933103323,   0.961915016,
    0.982927024,    0.995709717,    1.00000012};

// 8-pole band-pass on one shared delay line; the two coefficient sets differ.
struct BandPass {
    double u[9] = {}, y[9] = {};
    void Clear() {
        std::fill(std::begin(u), std::end(u), 0.0);
        std::fill(std::begin(y), std::end(y), 0.0);
    }
    double Step(double in, const double *a) {
        for (int i = 8; i > 0; --i) {
            u[i] = u[i - 1];
            y[i] = y[i - 1];
        }
        u[0] = in;
        const double v = u[0] + u[8] - 4 * (u[2] + u[6]) + 6 * u[4] + a[0] * y[8] + a[1] * y[7] + a[2] * y[6] +
                         a[3] * y[5] + a[4] * y[4] + a[5] * y[3] + a[6] * y[2] + a[7] * y[1];
        y[0] = v;
        return v;
    }
};
constexpr double kVisBp[8] = {-0.8616151567,  6.9216676815, -24.428773325, 49.470734772,
                              -62.871862847, 51.347729343, -26.317641246, 7.7397601785};

// The signal state of the receiver.
struct Demod {
    double delay[kDelay] = {};
    int delayPos = 0;
    BandPass bp;
    PictureFm fm;
    SymFir<75> visI, visQ;
    SymFir<501> visSmooth;
    double visCos[39], visSin[39];
    int visPhase = 0;
    double prevVisI = 0, prevVisQ = 0;
    // adaptive smoothing
    double excess = 0, prevG = 0;
    double gHist[50] = {};
    int gPos = 0;
    long adaptiveCount = 0;
    // VIS millisecond means
    double msAccum = 0;
    int msCount = 0;
    double msCounter = 0;
    double visMs[540] = {};
    double minStd = 9e10;
    int64_t msCount64 = 0;  // VIS decisions so far
    int64_t steadyAt = -10;
    int steadyCode = -1, steadyRun = 0;
    int minCode = 0, minCounter = 0;
    int64_t sampleNo = 0;   // input samples so far (every state)
    int64_t commitAt = -1;  // input sample at which the best candidate starts its picture
    // the correlating header check: deviation sums of the last two decisions, and the
    // input sample of the previous one
    double prevS = 1e300, prevPrevS = 1e300;
    int64_t prevTickSample = 0;
    int64_t checkedUpTo = -1;  // stop-bit ends already examined
    std::unique_ptr<tarvik::dsp::BlockToneBank<3, 1323>> bits;
    std::unique_ptr<tarvik::dsp::BlockToneBank<1, 1323>> leader;
    std::unique_ptr<tarvik::dsp::BlockToneBank<11, 1323>> leaders;  // 1750..2050 Hz
    std::vector<double> recent;  // the last 0.95 s of input, oldest first
    int64_t recentAt = -1;       // sampleNo when recent was copied
    // Shares of the leader tones in the 30 ms ending at every 20 ms of input while
    // listening, so that a check finds the leader without correlating it again.
    struct LeaderSlot {
        int64_t grid = -1;  // sampleNo / 882 when taken
        double share[11];
    };
    std::vector<LeaderSlot> leaderSlots;
    std::vector<double> slotInput;
    // sync power: the 1200 Hz tone (less the tuning correction) over the last 294
    // samples (8 ms)
    tarvik::dsp::SlidingToneBank<1, 294> syncTone;
    double syncFor = NAN;
    // AVT header search
    bool needAvt = false;
    uint16_t *avtFreq = nullptr;
    uint64_t *avtPrefix = nullptr;  // running sums of avtFreq, for slot means in one step
    int avtPending = -1, avtPendingNum = 0;
    int avtStart[32];  // start of each frame found, -1 when not seen
    int avtIndex = 0, avtWindow = 0, avtTarget = 0, avtMinNum = 999, avtMaxNum = -1, avtMinPos = 0, avtMaxPos = 0;
    // figure of merit checkpoint
    int linesToCheck = 0;
};

Demod *gDemod = nullptr;

void BuildTables(Demod &d) {
    for (int k = 0; k < 39; ++k) {
        d.visCos[k] = std::cos(kTwoPi * k / 39);
        d.visSin[k] = std::sin(kTwoPi * k / 39);
    }
}

// The 70 Hz smoothing of the VIS path: a truncated sinc whose taps sum to the scale
// that turns the discriminator's value into hertz.
void DesignVisSmoothing(SymFir<501> &f) {
    constexpr double fc = 89.3 / 44100.0;
    double taps[501], sum = 0;
    for (int i = 0; i < 501; ++i) {
        const double n = i - 250;
        taps[i] = n == 0 ? 1.0 : std::sin(M_PI * 2 * fc * n) / (M_PI * 2 * fc * n);
        sum += taps[i];
    }
    for (int i = 0; i < 501; ++i) f.h[i] = static_cast<float>(taps[i] * 246.9738767082 / sum);
}

void TuneSync(Demod &d, double usedOffset) {
    d.syncTone.Retune({1200.0 - usedOffset}, kRate);
    d.syncFor = usedOffset;
    my_syslog("sync tone %g Hz", 1200.0 - usedOffset);
}

double Discriminate(double I, double Q, double &pI, double &pQ) {
    const double p = I * I + Q * Q;
    const double v = p == 0 ? pQ : (I * pQ - Q * pI) / p;
    pI = I;
    pQ = Q;
    return v;
}

double SegmentCost(double f) {
    const double a = (f - 1100) * (f - 1100), b = (f - 1300) * (f - 1300);
    const double m = std::min(a, b);
    return m * m;
}

// Class of a 8-bit header segment: 1, 2 or 0, or -1 when invalid.
int Class8(double t) {
    const int v = static_cast<int>(t);
    if (v >= 1051 && v <= 1149) return 1;
    if (v >= 1151 && v <= 1249) return 2;
    if (v >= 1251 && v <= 1349) return 0;
    return -1;
}
int Class16(double t) {
    const int v = static_cast<int>(t);
    if (v >= 1071 && v <= 1129) return 1;
    if (v >= 1171 && v <= 1229) return 2;
    if (v >= 1271 && v <= 1329) return 0;
    return -1;
}

// Whether some offset in -150..149 puts every segment of a 8-bit header (start bit,
// eight bits, stop bit) in its class window.
bool AnyOffset8(const double *m) {
    const int lo = std::max(-150, static_cast<int>(std::ceil(std::max(1151 - m[8], 1151 - m[17])))),
              hi = std::min(149, static_cast<int>(std::floor(std::min(1249.999 - m[8], 1249.999 - m[17]))));
    for (int o = lo; o <= hi; ++o) {
        bool ok = true;
        for (int k = 9; ok && k <= 16; ++k) {
            const int c = Class8(m[k] + o);
            ok = c == 0 || c == 1;
        }
        if (ok && Class8(m[8] + o) == 2 && Class8(m[17] + o) == 2) return true;
    }
    return false;
}

bool AnyOffset16(const double *m) {
    const int lo = std::max(-150, static_cast<int>(std::ceil(std::max(1171 - m[0], 1171 - m[17])))),
              hi = std::min(149, static_cast<int>(std::floor(std::min(1229.999 - m[0], 1229.999 - m[17]))));
    for (int o = lo; o <= hi; ++o) {
        bool ok = Class16(m[0] + o) == 2 && Class16(m[17] + o) == 2;
        for (int k = 1; ok && k <= 16; ++k) {
            const int c = Class16(m[k] + o);
            ok = c == 0 || c == 1;
        }
        if (ok) return true;
    }
    return false;
}

// A header reads the same for several milliseconds while its segments slide within
// their bits; noise that happens to look like one for a single millisecond is not taken.
constexpr int kSteadyMs = 3;
bool Steady(Demod &d, int code) {
    if (d.steadyCode == code && d.steadyAt == d.msCount64 - 1) ++d.steadyRun;
    else d.steadyRun = 1;
    d.steadyCode = code;
    d.steadyAt = d.msCount64;
    return d.steadyRun >= kSteadyMs;
}

void Candidate(Receiver &rx, Demod &d, double S, int code, double usedOffset) {
    d.minStd = S;
    d.minCode = code;
    d.minCounter = 0;
    // Found one decision after the stop bit's end plus the path's lag; the picture's
    // first sample reaches the delayed picture path 999 decisions later.
    d.commitAt = d.sampleNo + 44056;
    rx.usedFreqOffset.store(usedOffset, std::memory_order_relaxed);
    rx.minDetectedStdDev.store(static_cast<int>(S), std::memory_order_relaxed);
}

void LowerDisplayStd(Receiver &rx, double S) {
    if (S < rx.minDisplayStd.load(std::memory_order_relaxed))
        rx.minDisplayStd.store(static_cast<int>(std::min(S, 2e9)), std::memory_order_relaxed);
}

void Commit(Receiver &rx, Demod &d);

// Offset search over the segment means, for the 16-bit layout (start bit in segment
// 0) and the 8-bit one (start bit in segment 8); a tie keeps the lower offset.
void OffsetSearch(const double *m, int &oLong, int &oShort) {
    double bestLong = INFINITY, bestShort = INFINITY;
    oLong = oShort = -150;
    for (int o = -150; o < 150; ++o) {
        double tail = 0;
        for (int k = 9; k <= 16; ++k) tail += SegmentCost(m[k] + o);
        double head = 0;
        for (int k = 1; k <= 8; ++k) head += SegmentCost(m[k] + o);
        const double ls = (m[0] + m[17]) / 2 + o - 1200, ss = (m[8] + m[17]) / 2 + o - 1200;
        const double lc = head + tail + 2 * ls * ls, sc = tail + 2 * ss * ss;
        if (lc < bestLong) bestLong = lc, oLong = o;
        if (sc < bestShort) bestShort = sc, oShort = o;
    }
}

// ---- the correlating header check
//
// Where the deviation sums of the millisecond means dip (a header's segments hold
// steady tones, whatever their bits), the header is read again from the input itself:
// each 30 ms bit is the stronger of its two tones over the whole bit, correlated at the
// frequency correction found, with the start-bit framing searched to a few samples and
// the correction to 5 Hz; the start and stop bits must be 1200 Hz, most of the ten
// leader slots before the start bit 1900 Hz, the parity right and the code in the table.
// Every slot must hold a clear share of its window's power, which noise alone does not,
// and its tone must stand three times above the others of the slot, which wideband
// signals (data modems, sondes) do not.
constexpr double kCheckBelow = 2500;    // deviation sums that call the check
constexpr int kBit = 1323;              // 30 ms
constexpr int kRecent = 40000;          // input kept for the check
constexpr double kSlotShare = 0.006;    // tone energy over what a pure tone would give
constexpr double kDominance = 3;        // a slot's tone over the other tones of its slot
constexpr double kWeakDominance = 1.5;  // at least, for up to kWeakBits data bits
constexpr int kWeakBits = 2;
constexpr double kHeaderDominance = 6;  // the data bits' chosen tones over the others, summed
// Samples by which a header read here commits later than its stop bit's end, as the
// decision from the millisecond means does, so that the default offset serves both.
constexpr int kCorrelatedLag = 141;
constexpr int kSearch = 441;
// Leader tones 1750..2050 Hz (corrections -150..150 Hz) 30 Hz apart (a 30 ms slot
// loses about 1 dB half-way between two).
constexpr int kLeaderTones = 11;
static_assert(sizeof(Demod::LeaderSlot::share) == kLeaderTones * sizeof(double));
constexpr double kLeaderLow = 1750, kLeaderStep = 30;            // +-10 ms around the expected stop-bit end

// Energy share of each tone in the window from `at`: 1 for a pure tone of that
// frequency, about 2 / 1323 for white noise.
template <int T>
void Shares(const tarvik::dsp::BlockToneBank<T, kBit> &bank, const double *at, double *share) {
    double e[T];
    bank.Correlate(at, e);
    double power = 0;
    for (int n = 0; n < kBit; ++n) power += at[n] * at[n];
    for (int t = 0; t < T; ++t) share[t] = power > 0 ? e[t] / (power * kBit / 2) : 0;
}

struct HeaderRead {
    bool ok = false;
    int code = -1;
    double offset = 0, score = 0;
    int64_t end = 0;  // input sample after the stop bit
};

// Sum of the header's bit energies with its stop bit ending at recent[end].
double HeaderScore(const tarvik::dsp::BlockToneBank<3, kBit> &bank, const double *recent, int end, int bits) {
    double total = 0, e[3];
    for (int k = 0; k <= bits + 1; ++k) {  // stop, data bits, start
        bank.Correlate(recent + end - kBit * (k + 1), e);
        total += (k == 0 || k == bits + 1) ? e[1] : std::max(e[0], e[2]);
    }
    return total;
}

constexpr int kLeaderGrid = 882;  // 20 ms
constexpr int kLeaderSlotCount = kRecent / kLeaderGrid + 8;

// The tone banks and buffers of the check, on first use.
bool EnsureBanks(Demod &d) {
    if (d.bits) return true;
    d.bits.reset(new (std::nothrow) tarvik::dsp::BlockToneBank<3, kBit>());
    d.leader.reset(new (std::nothrow) tarvik::dsp::BlockToneBank<1, kBit>());
    d.leaders.reset(new (std::nothrow) tarvik::dsp::BlockToneBank<kLeaderTones, kBit>());
    if (!d.bits || !d.leader || !d.leaders) {
        d.bits.reset();
        d.leader.reset();
        d.leaders.reset();
        return false;
    }
    std::array<double, kLeaderTones> tones;
    for (int t = 0; t < kLeaderTones; ++t) tones[t] = kLeaderLow + kLeaderStep * t;
    d.leaders->Retune(tones, kRate);
    d.recent.assign(kRecent, 0.0);
    d.recentAt = -1;
    d.leaderSlots.assign(kLeaderSlotCount, Demod::LeaderSlot{});
    d.slotInput.assign(kBit, 0.0);
    return true;
}

// The newest kRecent input samples, copied once per check; recent[k] is input sample
// sampleNo - kRecent + k.
const double *Recent(Demod &d) {
    if (d.recentAt != d.sampleNo) {
        const int first = (d.delayPos - kRecent + kDelay) % kDelay, run = std::min(kRecent, kDelay - first);
        std::copy(d.delay + first, d.delay + first + run, d.recent.begin());
        std::copy(d.delay, d.delay + (kRecent - run), d.recent.begin() + run);
        d.recentAt = d.sampleNo;
    }
    return d.recent.data();
}

// Every 20 ms while listening: the leader tones' shares of the last 30 ms.
void RecordLeaderSlot(Demod &d) {
    if (d.sampleNo % kLeaderGrid != 0 || !EnsureBanks(d)) return;
    const int first = (d.delayPos - kBit + kDelay) % kDelay, run = std::min(kBit, kDelay - first);
    std::copy(d.delay + first, d.delay + first + run, d.slotInput.begin());
    std::copy(d.delay, d.delay + (kBit - run), d.slotInput.begin() + run);
    const int64_t grid = d.sampleNo / kLeaderGrid;
    Demod::LeaderSlot &slot = d.leaderSlots[static_cast<size_t>(grid % kLeaderSlotCount)];
    Shares(*d.leaders, d.slotInput.data(), slot.share);
    slot.grid = grid;
}

// Leader shares of the 30 ms from recent[at]: recorded within 10 ms of there (the
// slots read lie 30 ms or more inside the 300 ms leader, one steady tone, so that is
// as good), or correlated now.
void LeaderShares(Demod &d, int at, double *share) {
    const int64_t end = d.sampleNo - kRecent + at + kBit;
    const int64_t grid = (end + kLeaderGrid / 2) / kLeaderGrid;
    // (before the first samples of a stream the slot lies before sample 0: correlated)
    if (end >= 0 && d.leaderSlots.size() == static_cast<size_t>(kLeaderSlotCount)) {
        const Demod::LeaderSlot &slot = d.leaderSlots[static_cast<size_t>(grid % kLeaderSlotCount)];
        if (slot.grid == grid) {
            std::copy(slot.share, slot.share + kLeaderTones, share);
            return;
        }
    }
    Shares(*d.leaders, Recent(d) + at, share);
}

HeaderRead ReadHeader(Demod &d, int bits, int expectedEnd) {
    double offset = 0;
    HeaderRead r;
    const int span = kBit * (bits + 2 + 10);
    auto tune = [&](double o) { d.bits->Retune({1100.0 - o, 1200.0 - o, 1300.0 - o}, kRate); };
    // First the leader, where it lies whatever the exact framing (noise ends here): its
    // frequency, from the bank of leader tones over eight of its slots, gives the
    // correction.
    double share[3];
    const int expectedStart = expectedEnd - kBit * (bits + 2);
    if (expectedStart - kBit * 10 - kSearch < 0 || expectedEnd > kRecent) return r;
    double leaderShare[kLeaderTones] = {}, slotShare[8][kLeaderTones];
    // A slot holds the leader at tone t when t has its share and stands above the
    // tones 90 Hz either side.
    auto holds = [&](int k, int t) {
        const double side = std::max(t >= 3 ? slotShare[k][t - 3] : 0.0, t + 3 < kLeaderTones ? slotShare[k][t + 3] : 0.0);
        return slotShare[k][t] > kSlotShare && slotShare[k][t] > kDominance * side;
    };
    for (int k = 2; k <= 9; ++k) {
        LeaderShares(d, expectedStart - kBit * k, slotShare[k - 2]);
        for (int t = 0; t < kLeaderTones; ++t) leaderShare[t] += slotShare[k - 2][t];
        // Five of the eight slots are needed: none in the first four, no header (as
        // nearly always in noise).
        if (k == 5) {
            bool any = false;
            for (int j = 0; j < 4 && !any; ++j)
                for (int t = 0; t < kLeaderTones && !any; ++t) any = holds(j, t);
            if (!any) return r;
        }
    }
    const int top = static_cast<int>(std::max_element(leaderShare, leaderShare + kLeaderTones) - leaderShare);
    int slots = 0;
    for (int k = 0; k < 8; ++k) slots += holds(k, top);
    double peak = top;
    if (top > 0 && top + 1 < kLeaderTones) {
        const double a = leaderShare[top - 1], b = leaderShare[top], c = leaderShare[top + 1];
        if (a - 2 * b + c < 0) peak += 0.5 * (a - c) / (a - 2 * b + c);
    }
    offset = 1900.0 - (kLeaderLow + kLeaderStep * peak);
    if (slots < 5) return r;
    const double *x = Recent(d);
    auto bestEnd = [&](int from, int to, int step) {
        double best = -1;
        int at = from;
        for (int e = from; e <= to; e += step) {
            if (e - span < 0 || e > kRecent) continue;
            const double v = HeaderScore(*d.bits, x, e, bits);
            if (v > best) best = v, at = e;
        }
        return std::pair<int, double>(at, best);
    };
    tune(offset);
    auto [end, score] = bestEnd(expectedEnd - kSearch, expectedEnd + kSearch, 63);
    // Start and stop bits at 1200 Hz already at the coarse framing, or no header.
    auto framed = [&](int e) {
        Shares(*d.bits, x + e - kBit, share);
        if (!(share[1] > kSlotShare && share[1] > kDominance * std::max(share[0], share[2]))) return false;
        Shares(*d.bits, x + e - kBit * (bits + 2), share);
        return share[1] > kSlotShare && share[1] > kDominance * std::max(share[0], share[2]);
    };
    if (!framed(end)) return r;
    std::tie(end, score) = bestEnd(end - 63, end + 63, 9);
    if (score <= 0) return r;
    double bestOffset = offset;
    for (double o = offset - 10; o <= offset + 10; o += 5) {
        tune(o);
        const double v = HeaderScore(*d.bits, x, end, bits);
        if (v > score) score = v, bestOffset = o;
    }
    tune(bestOffset);
    std::tie(end, score) = bestEnd(end - 9, end + 9, 3);
    // Bits, least significant first, and the checks.
    int code = 0;
    if (!framed(end)) return r;
    const int start = end - kBit * (bits + 2);
    // A bit of a weak header may stand less far above its other tone; a few such bits
    // are taken when the header's bits together stand well clear.
    double chosen = 0, other = 0;
    int weak = 0;
    for (int j = 0; j < bits; ++j) {
        Shares(*d.bits, x + start + kBit * (j + 1), share);
        const double hi = std::max(share[0], share[2]), lo = std::min(share[0], share[2]);
        chosen += hi, other += lo;
        if (hi < kSlotShare || hi < kWeakDominance * lo) return r;
        weak += hi < kDominance * lo;
        if (share[0] > share[2]) code |= 1 << j;
    }
    if (weak > kWeakBits || chosen < kHeaderDominance * other) return r;
    d.leader->Retune({1900.0 - bestOffset}, kRate);
    int leaderSlots = 0;
    for (int k = 1; k <= 10; ++k) {
        Shares(*d.leader, x + start - kBit * k, share);
        leaderSlots += share[0] > kSlotShare;
    }
    if (leaderSlots < 6) return r;
    r.ok = true;
    r.code = code;
    r.offset = bestOffset;
    r.score = score;
    r.end = end;
    return r;
}

void CheckHeader(Receiver &rx, Demod &d, int64_t tickSample, const double *m) {
    // The stop bit ended about the path's lag before that decision.
    const int64_t expected = tickSample - 247;
    if (expected <= d.checkedUpTo || (d.commitAt >= 0 && d.minStd == 0)) return;  // one header at a time
    d.checkedUpTo = expected + kSearch;
    if (!EnsureBanks(d)) return;
    const int at = static_cast<int>(expected - (d.sampleNo - kRecent));
    (void)m;
    for (int bits : {8, 16}) {
        const HeaderRead h = ReadHeader(d, bits, at);
        if (!h.ok) continue;
        int code = h.code;
        if (bits == 8) {
            if (__builtin_popcount(code) & 1) continue;
            if (code == 255) continue;
            if (code == 134) code = 6;
            if (code == 138) code = 10;
        } else {
            if ((code & 0xFF) != 0x23 || !(__builtin_popcount(code & 0xFF) & 1) || !(__builtin_popcount(code >> 8) & 1))
                continue;
        }
        if (FindMode(code) < 0) continue;
        const int64_t end = d.sampleNo - kRecent + h.end;
        my_syslog("VIS %d read by correlation, correction %g Hz, stop bit ends at %lld", code, h.offset,
                  static_cast<long long>(end));
        d.minStd = 0;
        d.minCode = code;
        d.minCounter = 0;
        d.commitAt = end + kDelay - 1 + kCorrelatedLag;
        rx.usedFreqOffset.store(h.offset, std::memory_order_relaxed);
        rx.minDetectedStdDev.store(0, std::memory_order_relaxed);
        return;
    }
}

void VisDecode(Receiver &rx, Demod &d, int positionInBlock) {
    double m[18], dev[18];
    for (int k = 0; k < 18; ++k) {
        const double *s = d.visMs + 30 * k + 5;
        double sum = 0;
        for (int i = 0; i < 20; ++i) sum += s[i];
        m[k] = sum / 20;
        double q = 0;
        for (int i = 0; i < 20; ++i) q += (s[i] - m[k]) * (s[i] - m[k]);
        dev[k] = std::sqrt(q);
    }
    // The correlating check runs at the decision where the deviation sums were lowest.
    double S8 = 0, S16 = 0;
    for (int k = 0; k < 18; ++k) (k >= 8 ? S8 : S16) += dev[k];
    S16 += S8;
    const double trigger = std::min(S8, S16 * 10 / 18);
    if (d.prevS < kCheckBelow && d.prevS <= d.prevPrevS && d.prevS < trigger) {
        CheckHeader(rx, d, d.prevTickSample, m);
    }
    d.prevPrevS = d.prevS;
    d.prevS = trigger;
    d.prevTickSample = d.sampleNo;
    // A header can only be found at an offset under which all its segments fall in
    // their class windows; when there is none (nearly always), skip the search.
    if (!AnyOffset8(m) && !AnyOffset16(m)) return;
    int oLong, oShort;
    OffsetSearch(m, oLong, oShort);
    const int threshold = rx.requiredThreshold.load(std::memory_order_relaxed);
    // 8-bit code after a start bit in segment 8.
    {
        bool ok = Class8(m[8] + oShort) == 2 && Class8(m[17] + oShort) == 2;
        int code = 0;
        for (int j = 0; ok && j < 8; ++j) {
            const int c = Class8(m[9 + j] + oShort);
            if (c != 0 && c != 1) ok = false;
            code |= c << j;
        }
        if (ok) {
            if (code == 134) code = 6;
            if (code == 138) code = 10;
            double S = 0;
            for (int k = 8; k <= 17; ++k) S += dev[k];
            LowerDisplayStd(rx, S);
            if (code != 255 && (__builtin_popcount(code) & 1) == 0 && S < threshold && FindMode(code) >= 0 &&
                Steady(d, code) && S < d.minStd)
                Candidate(rx, d, S, code, oShort);
        }
    }
    // 16-bit code: start bit in segment 0, two bytes of odd parity.
    {
        bool ok = Class16(m[0] + oLong) == 2 && Class16(m[17] + oLong) == 2;
        int code = 0;
        for (int k = 1; ok && k <= 16; ++k) {
            const int c = Class16(m[k] + oLong);
            if (c != 0 && c != 1) ok = false;
            code |= c << (k - 1);
        }
        if (ok) {
            double S = 0;
            for (int k = 0; k < 18; ++k) S += dev[k];
            const int p0 = __builtin_popcount(code & 0xFF) & 1, p1 = __builtin_popcount((code >> 8) & 0xFF) & 1;
            if ((code & 0xFF) == 0x23 && code != 0xFFFF && S < threshold)
                my_syslog("%10d 16 bit visCode %d %x    %g   %g    parity %d %d", positionInBlock, code, code, S,
                          static_cast<double>(oLong), p0, p1);
            LowerDisplayStd(rx, S);
            // The long offset is the one fitted to this header.
            if (p0 == 1 && p1 == 1 && S < threshold && FindMode(code) >= 0 && Steady(d, code) && S < d.minStd)
                Candidate(rx, d, S, code, oLong);
        }
    }
}

// Commit once the best candidate has stood for 1000 ms: the delayed picture stream is
// then at the end of its stop bit.
void Commit(Receiver &rx, Demod &d) {
    const int threshold = rx.requiredThreshold.load(std::memory_order_relaxed);
    if (d.minStd < threshold && FindMode(d.minCode) >= 0) {
        if (d.commitAt >= 0 && d.sampleNo >= d.commitAt) {
            d.commitAt = -1;
            int code = d.minCode;
            if (code > 128 && (code & 0xFF) != 0x23) code -= 128;
            const Mode *mode = ModeAt(FindMode(code));
            const bool skip = std::atomic_ref<uint32_t>(const_cast<uint32_t &>(mode->dontDecode)).load(std::memory_order_relaxed);
            if (!skip) {
                if (rx.autoMode.load(std::memory_order_relaxed)) rx.visCode.store(code, std::memory_order_relaxed);
                if (rx.autoReceive.load(std::memory_order_relaxed)) {
                    d.needAvt = mode->colourScheme == 13;
                    if (d.needAvt) d.avtIndex = 0;
                    rx.state.store(SSTV_STATE_START_TO_GET_IMAGE, std::memory_order_relaxed);
                }
            } else if (rx.autoReceive.load(std::memory_order_relaxed)) {
                rx.state.store(SSTV_STATE_IDLE, std::memory_order_relaxed);
            }
        }
    }
}

void VisSample(Receiver &rx, Demod &d, double x, int positionInBlock) {
    RecordLeaderSlot(d);
    const double y = d.bp.Step(x * 6.126496707204375e-7, kVisBp);
    const double I = d.visI.Step(d.visCos[d.visPhase] * y), Q = d.visQ.Step(d.visSin[d.visPhase] * y);
    if (++d.visPhase == 39) d.visPhase = 0;
    const double dd = Discriminate(I, Q, d.prevVisI, d.prevVisQ);
    const double v = 29.03141051111824 * dd + 4.575382688642065;
    double F = d.visSmooth.Step(v);
    if (F > 2300) F = 2500;
    if (F < 500) F = 500;
    d.msAccum += F;
    ++d.msCount;
    d.msCounter += 1.0;
    if (d.msCounter >= 44.1) {
        d.msCounter -= 44.1;
        std::memmove(d.visMs, d.visMs + 1, sizeof d.visMs - sizeof d.visMs[0]);
        d.visMs[539] = d.msAccum / d.msCount;
        ++d.msCount64;
        d.msAccum = 0;
        d.msCount = 0;
        VisDecode(rx, d, positionInBlock);
    }
    Commit(rx, d);
}

constexpr double kAvtSlot = 430.6640625;   // samples of one 9.765625 ms slot
constexpr double kAvtFrame = 7321.2890625; // 17 slots

double SlotMean(const Demod &d, int start) {
    return static_cast<double>(d.avtPrefix[start + 430] - d.avtPrefix[start]) / 430.0;
}

// Tests one AVT frame starting at `w`; returns its number or -1.
int AvtFrame(const Demod &d, int w, char bits[9]) {
    double slot[17];
    for (int i = 0; i < 17; ++i) slot[i] = SlotMean(d, w + static_cast<int>(i * kAvtSlot));
    if (!(slot[0] > 1800 && slot[0] < 2000)) return -1;
    int b[17];
    for (int i = 1; i <= 16; ++i) {
        const bool high = slot[i] > 2100 && slot[i] < 2300, low = slot[i] > 1500 && slot[i] < 1700;
        if (!high && !low) return -1;
        b[i] = i <= 8 ? (high ? 1 : 0) : (high ? 0 : 1);
    }
    for (int j = 1; j <= 8; ++j) {
        if (b[8 + j] != b[j]) return -1;
        bits[j - 1] = static_cast<char>('0' + b[j]);
    }
    bits[8] = 0;
    return (b[4] << 4) | (b[5] << 3) | (b[6] << 2) | (b[7] << 1) | b[8];
}

// The start of a frame first seen valid at `w` (which is early: the slot means stay in
// their windows over much of a slot): where its slots match their tones best.
int RefineFrame(const Demod &d, int w, int num) {
    double ideal[17];
    ideal[0] = 1900;
    const int fixed[3] = {1, 0, 1};
    for (int i = 0; i < 3; ++i) ideal[1 + i] = fixed[i] ? 2200 : 1600, ideal[9 + i] = fixed[i] ? 1600 : 2200;
    for (int i = 0; i < 5; ++i) {
        const int bit = (num >> (4 - i)) & 1;
        ideal[4 + i] = bit ? 2200 : 1600;
        ideal[12 + i] = bit ? 1600 : 2200;
    }
    double best = 1e300;
    int first = w, last = w;
    for (int s = w; s <= w + 430; ++s) {
        double e = 0;
        for (int i = 0; i < 17; ++i) e += std::fabs(SlotMean(d, s + static_cast<int>(i * kAvtSlot)) - ideal[i]);
        if (e < best - 1e-9) best = e, first = last = s;
        else if (e <= best + 1e-9) last = s;
    }
    return (first + last) / 2;
}

constexpr int kAvtStore = 10000000;

void AvtFound(Receiver &rx, Demod &d, int w, int num) {
    d.avtTarget = static_cast<int>(w - std::floor(num * kAvtFrame) + 32 * kAvtFrame - kAvtLead);
    if (num < d.avtMinNum) d.avtMinNum = num, d.avtMinPos = w;
    if (num > d.avtMaxNum) d.avtMaxNum = num, d.avtMaxPos = w;
    if (d.avtStart[num] < 0) d.avtStart[num] = w;
    // The frame length is the median of the slopes between all pairs of frames found
    // (robust against a frame read at a wrong edge). Frame 31, which the picture
    // follows, reads its edge differently and is left out.
    double slopes[32 * 31 / 2];
    int n = 0;
    for (int i = 0; i < 31; ++i)
        for (int j = i + 1; j < 31; ++j)
            if (d.avtStart[i] >= 0 && d.avtStart[j] >= 0)
                slopes[n++] = static_cast<double>(d.avtStart[j] - d.avtStart[i]) / (j - i);
    if (n > 0) {
        std::nth_element(slopes, slopes + n / 2, slopes + n);
        // Frames longer than nominal: the picture's clock is slow by the same factor.
        const double s = slopes[n / 2] / kAvtFrame;
        if (s > 0.98 && s < 1.02) {
            rx.avtCalcSkew.store(s);
            rx.autoSkewValue.store(s);
        }
    }
}

void AvtSample(Receiver &rx, Demod &d, uint16_t f) {
    if (!d.avtFreq) {
        d.avtFreq = static_cast<uint16_t *>(std::calloc(kAvtStore, sizeof(uint16_t)));
        d.avtPrefix = static_cast<uint64_t *>(std::calloc(kAvtStore + 1, sizeof(uint64_t)));
        if (!d.avtFreq || !d.avtPrefix) {
            std::free(d.avtFreq);
            std::free(d.avtPrefix);
            d.avtFreq = nullptr;
            d.avtPrefix = nullptr;
            d.needAvt = false;
            return;
        }
    }
    if (d.avtIndex == 0) {
        my_syslog("********* AVT first time");
        d.avtWindow = 0;
        d.avtTarget = 0;
        d.avtMinNum = 999;
        d.avtMaxNum = -1;
        d.avtMinPos = d.avtMaxPos = 0;
        d.avtPending = -1;
        d.avtPrefix[0] = 0;
        std::fill(std::begin(d.avtStart), std::end(d.avtStart), -1);
    }
    d.avtFreq[d.avtIndex] = f;
    d.avtPrefix[d.avtIndex + 1] = d.avtPrefix[d.avtIndex] + f;
    if (d.avtIndex < kAvtStore - 1) ++d.avtIndex;
    if (d.avtPending >= 0 && d.avtIndex > d.avtPending + 440 + 7330) {
        AvtFound(rx, d, RefineFrame(d, d.avtPending, d.avtPendingNum), d.avtPendingNum);
        d.avtPending = -1;
    }
    if (d.avtTarget > 0 && d.avtIndex >= d.avtTarget && d.avtPending < 0) {
        // The picture began at the target: what arrived since moves to the store.
        d.needAvt = false;
        Stores &st = rx.stores;
        st.index = 0;
        for (int i = std::max(d.avtTarget, 0); i < d.avtIndex; ++i) st.freq[st.index++] = d.avtFreq[i];
        st.highWater = std::max(st.highWater, st.index + 1);
        my_syslog("********* start AVT reception");
        return;
    }
    while (d.avtIndex > d.avtWindow + 7322 && d.avtWindow + 7330 < kAvtStore && d.avtPending < 0) {
        ++d.avtWindow;
        char bits[9];
        const int num = AvtFrame(d, d.avtWindow, bits);
        if (num < 0) continue;
        d.avtPending = d.avtWindow;
        d.avtPendingNum = num;
        my_syslog("********* AVT frame %2d %s at %d   %d %d %d %d %g", num, bits, d.avtIndex, d.avtMinNum,
                  d.avtMinPos, d.avtMaxNum, d.avtMaxPos, rx.avtCalcSkew.load());
        d.avtWindow = std::max(0, d.avtIndex - 860);
    }
}

void PictureSample(Receiver &rx, Demod &d, double delayed, double early) {
    const double off = rx.usedFreqOffset.load(std::memory_order_relaxed);
    if (off != d.syncFor) TuneSync(d, off);
    double power;
    d.syncTone.Push(std::trunc(delayed), &power);
    double f = d.fm.Step(early);
    if (rx.adaptive.load(std::memory_order_relaxed)) {
        const double g = f;
        d.excess = 0.9999 * d.excess + (std::fabs(g - d.prevG) > 500 ? 0.0001 : 0);
        d.prevG = g;
        const int n = std::clamp(static_cast<int>(2000 * d.excess), 6, 50);
        d.gHist[d.gPos] = g;
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += d.gHist[(d.gPos - i + 50) % 50];
        d.gPos = (d.gPos + 1) % 50;
        f = sum / n;
        if (++d.adaptiveCount % 44100 == 0) my_syslog(" excess: %g    numFreqToAvg: %d", d.excess, n);
    }
    f = std::clamp(f + off, 1500.0, 2300.0);
    Stores &st = rx.stores;
    if (d.needAvt) {
        AvtSample(rx, d, static_cast<uint16_t>(f));
        return;
    }
    st.freq[st.index] = static_cast<uint16_t>(f);
    st.sync[st.index] = static_cast<float>(power);
    if (st.index < kStoreLast) ++st.index;
    st.highWater = std::max(st.highWater, st.index + 1);
}

void StartPicture(Receiver &rx, Demod &d) {
    my_syslog("SSTV_STATE_START_TO_GET_IMAGE");
    const int index = FindMode(rx.visCode.load(std::memory_order_relaxed));
    const Mode *m = ModeAt(index);
    if (!m || !rx.stores.Ensure()) {
        my_syslog("SSTV start refused: mode %d not in the table or no memory", rx.visCode.load());
        ResetLocked();
        return;
    }
    rx.modeIndex.store(index, std::memory_order_relaxed);
    rx.state.store(SSTV_STATE_RECEIVING_IMAGE, std::memory_order_relaxed);
    if (!d.fm.Configure(m->pixelTime)) my_syslog("SSTV picture discriminator: no filter design");
    rx.stores.Clear();
    rx.numLinesReceived.store(0, std::memory_order_relaxed);
    rx.autoSkewValue.store(1.0);
    rx.autoOffsetValue.store(0.0);
    rx.avtCalcSkew.store(1.0);
    rx.figureOfMerit.store(0.0);
    rx.pictureSnrDb.store(40.0);
    d.linesToCheck = static_cast<int>(m->numLines * rx.percentCheck.load(std::memory_order_relaxed));
    if (HalfRows(m->visCode)) d.linesToCheck /= 2;
    my_syslog("numLinesToCheckQuality %d", d.linesToCheck);
    FillBlack(rx.bitmap);
    rx.drawnUpTo = 0;
    rx.fullRedraw = false;
    rx.startNewImage.store(1, std::memory_order_relaxed);
    rx.pictures.fetch_add(1, std::memory_order_relaxed);
}

void PictureDone(Receiver &rx) {
    my_syslog("SSTV_STATE_IMAGE_DONE");
    rx.autoOffsetValue.store(0);
    const int index = rx.modeIndex.load(std::memory_order_relaxed);
    const Mode *m = ModeAt(index);
    if (m && rx.autoSkewOn.load(std::memory_order_relaxed)) doAutoSync();
    if (m) {
        const int threshold = rx.fomThreshold.load(std::memory_order_relaxed);
        const double fom = FigureOfMerit(rx.bitmap, 1, threshold, m->width, m->numLines, m->noiseMerit);
        rx.figureOfMerit.store(fom);
        my_syslog("ComputeFigureOfMerit %g    figureOfMeritThreshold %d", fom, threshold);
        DenoiseWeakPicture(rx.bitmap, *m, rx.pictureSnrDb.load(std::memory_order_relaxed));
    }
    rx.state.store(SSTV_STATE_IMAGE_FINISHED, std::memory_order_relaxed);
}

// After a block: redraw what changed, count the lines, check the early figure of merit.
void AfterBlock(Receiver &rx, Demod &d) {
    const int32_t code = rx.visCode.load(std::memory_order_relaxed);
    const int index = FindMode(code);
    const Mode *m = ModeAt(index);
    if (!m) return;
    const double skew = rx.skew.load(std::memory_order_relaxed), offset = rx.offset.load(std::memory_order_relaxed);
    int from = 0, to = 1 << 30;
    if (!rx.fullRedraw) {
        // Rows whose samples lie in what arrived since the last redraw (a row of margin).
        const double rowMs = HalfRows(m->visCode) ? m->lineTime / 2 : m->lineTime;
        from = static_cast<int>(((rx.drawnUpTo / 44.1 - offset) / skew) / rowMs) - 2;
        to = static_cast<int>(((rx.stores.index / 44.1 - offset) / skew) / rowMs) + 3;
        if (PairSync(m->colourScheme) || m->colourScheme == 5 || m->colourScheme == 7) from -= 2, to += 2;
        if (HalfRows(m->visCode)) from -= 2, to += 2;
    }
    Render(rx.stores, rx.bitmap, code, skew, offset, rx.greyscale.load(std::memory_order_relaxed) != 0, from, to);
    rx.fullRedraw = false;
    rx.drawnUpTo = rx.stores.index;
    rx.modeIndex.store(index, std::memory_order_relaxed);
    rx.pictureSnrDb.store(d.fm.MeanSnrDb(), std::memory_order_relaxed);
    const double lines = rx.stores.index * (1000.0 / 44100.0) / m->lineTime;
    rx.numLinesReceived.store(lines, std::memory_order_relaxed);
    if (rx.state.load(std::memory_order_relaxed) != SSTV_STATE_RECEIVING_IMAGE) return;
    if (d.linesToCheck > 0 && lines >= d.linesToCheck) {
        const int threshold = rx.fomThreshold.load(std::memory_order_relaxed);
        const int rows = HalfRows(m->visCode) ? 2 * d.linesToCheck : d.linesToCheck;
        const double fom = FigureOfMerit(rx.bitmap, 1, threshold, m->width, rows, m->noiseMerit);
        const double limit = rx.partialLimit.load(std::memory_order_relaxed);
        my_syslog("partialFigureOfMerit %g  partialReceiveFigureMeritLimit %g  figureOfMeritThreshold %d", fom, limit,
                  threshold);
        d.linesToCheck = 0;
        rx.figureOfMerit.store(fom);
        if (fom > limit) {
            my_syslog("switching to SSTV_STATE_NOISE_ABORT");
            rx.state.store(SSTV_STATE_NOISE_ABORT, std::memory_order_relaxed);
            return;
        }
    }
    // Martin 3/4 and Scottie 3/4 send half the rows and are complete after them.
    if (lines > SentRows(*m)) rx.state.store(SSTV_STATE_IMAGE_DONE, std::memory_order_relaxed);
}

// Returns the samples taken: it stops before a sample that finds the picture finished
// or abandoned (states 5 and 6 wait for the host), so that nothing after it is lost.
int ProcessPass(Receiver &rx, Demod &d, const double *x, int n) {
    int i = 0;
    for (; i < n; ++i) {
        const int now = rx.state.load(std::memory_order_relaxed);
        if (now == SSTV_STATE_IMAGE_FINISHED || now == SSTV_STATE_NOISE_ABORT) break;
        ++d.sampleNo;
        d.delay[d.delayPos] = x[i];
        if (++d.delayPos == kDelay) d.delayPos = 0;
        const double delayed = d.delay[d.delayPos];
        // The picture discriminator's input leads by its delay, so that its output
        // lines up with the sync power of the delayed sample.
        const double early = d.delay[(d.delayPos + kFmLead) % kDelay];
        int state = rx.state.load(std::memory_order_relaxed);
        if (state == SSTV_STATE_START_TO_GET_IMAGE) {
            StartPicture(rx, d);
            state = rx.state.load(std::memory_order_relaxed);
        }
        switch (state) {
        case SSTV_STATE_IDLE:
            my_syslog("SSTV_STATE_IDLE");
            ResetLocked();
            break;
        case SSTV_STATE_IMAGE_DONE:
            PictureDone(rx);
            break;
        case SSTV_STATE_RECEIVING_IMAGE:
            PictureSample(rx, d, delayed, early);
            break;
        case SSTV_STATE_LOOKING_FOR_VIS:
            VisSample(rx, d, x[i], i);
            break;
        default:
            break;
        }
    }
    if (i > 0) AfterBlock(rx, d);
    return i;
}

}  // namespace

bool Stores::Ensure() {
    if (freq && sync) return true;
    // calloc: pages are mapped on first touch, so only what pictures reach is resident.
    if (!freq) freq = static_cast<uint16_t *>(std::calloc(kStoreSize, sizeof(uint16_t)));
    if (!sync) sync = static_cast<float *>(std::calloc(kStoreSize, sizeof(float)));
    return freq && sync;
}

void Stores::Clear() {
    const size_t n = static_cast<size_t>(std::min(highWater, kStoreSize));
    if (freq) std::memset(freq, 0, n * sizeof(uint16_t));
    if (sync) std::memset(sync, 0, n * sizeof(float));
    index = 0;
    highWater = 0;
}

Receiver &Rx() {
    static Receiver rx;
    return rx;
}

void InitOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        EnsureModes();
        Receiver &rx = Rx();
        std::lock_guard<std::recursive_mutex> lock(rx.lock);
        gDemod = new (std::nothrow) Demod;
        if (gDemod) {
            gDemod->fm.Configure(0.4576);
            Mirror(gDemod->visI, kVisFir);
            Mirror(gDemod->visQ, kVisFir);
            DesignVisSmoothing(gDemod->visSmooth);
        }
        rx.ownBitmap = static_cast<uint8_t *>(std::calloc(kDefaultWidth * kDefaultHeight, 4));
        if (!rx.bitmap.data && rx.ownBitmap) {
            rx.bitmap = Bitmap{rx.ownBitmap, kDefaultWidth * 4, 4, kDefaultWidth, kDefaultHeight};
        }
    });
}

void ResetLocked() {
    Demod *d = gDemod;
    Receiver &rx = Rx();
    if (d) {
        d->bp.Clear();
        d->fm.Reset();
        d->visI.Clear();
        d->visQ.Clear();
        d->visSmooth.Clear();
        BuildTables(*d);
        std::fill(std::begin(d->visMs), std::end(d->visMs), 0.0);
        // the millisecond means and the check's trigger start afresh, so that a stream
        // is read the same whatever came before the reset
        d->msAccum = 0;
        d->msCount = 0;
        d->msCounter = 0;
        d->prevS = d->prevPrevS = 1e300;
        d->steadyRun = 0;
        d->steadyCode = -1;
        d->minStd = 9e10;
        d->minCode = 0;
        d->minCounter = 0;
        d->needAvt = false;
    }
    rx.usedFreqOffset.store(0);
    rx.state.store(SSTV_STATE_LOOKING_FOR_VIS);
    my_syslog("SSTV_STATE_LOOKING_FOR_VIS");
}

int ProcessLocked(const double *x, int n) {
    Demod *d = gDemod;
    if (!d) return 0;
    Receiver &rx = Rx();
    int done = 0;
    while (done < n) {
        const int part = std::min(kPass, n - done);
        const int took = ProcessPass(rx, *d, x + done, part);
        done += took;
        if (took < part) break;
    }
    return done;
}

int RenderWholeLocked(int32_t visCode, double skew, double offset) {
    Receiver &rx = Rx();
    const int index = Render(rx.stores, rx.bitmap, visCode, skew, offset, rx.greyscale.load() != 0);
    if (const Mode *m = ModeAt(index)) DenoiseWeakPicture(rx.bitmap, *m, rx.pictureSnrDb.load());
    return index;
}

int RedrawLocked() {
    Receiver &rx = Rx();
    const int index = RenderWholeLocked(rx.visCode.load(), rx.skew.load(), rx.offset.load());
    rx.modeIndex.store(index);
    return index;
}

int ProcessingState() { return Rx().state.load(); }

}  // namespace sstv
