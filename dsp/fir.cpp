// FIR filter unit: Kaiser-window design and direct-form filtering over a circular
// delay line, with each tap set stored twice so that the N taps starting at any
// index 0..N are contiguous.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace {

constexpr double kTwoPi2285 = 14.357078426905355;  // 2.285 × 2π

// Gives the Kaiser window's shape parameter for a stopband attenuation in dB. Below 20.96 it is 0,
// which makes the window flat; 80 gives 0.1102 × 71.29 = 7.856.
double KaiserBeta(double astop) {
    if (astop < 20.96) return 0.0;
    if (astop < 50.0) return 0.5842 * std::pow(astop - 20.96, 0.4) + 0.07886 * (astop - 20.96);
    return 0.1102 * (astop - 8.71);
}

// dst needs room for 2n values and must not overlap src. The filters start reading at n - s with s
// in 0..n-1, so they reach index 2n - 1 at most.
void StoreTwice(double *dst, const double *src, int n) {
    std::memcpy(dst, src, sizeof(double) * n);
    std::memcpy(dst + n, src, sizeof(double) * n);
}

// Must follow a change of m_NumTaps: an index left from a longer filter could lie beyond the new
// one, while 0 fits any tap count.
void ClearState(FIR_UNIT *u) {
    std::memset(u->m_RealDelayLine, 0, sizeof u->m_RealDelayLine);
    std::memset(u->m_CpxDelayLine, 0, sizeof u->m_CpxDelayLine);
    u->m_StateIndex = 0;
}

// fpass != fstop matters because RawTapCount divides by the difference.
bool Designable(const FIR_UNIT *u, double scale, double astop, double fpass, double fstop, double rate) {
    return u != nullptr && std::isfinite(scale) && std::isfinite(astop) && std::isfinite(fpass) &&
           std::isfinite(fstop) && rate > 0 && std::isfinite(rate) && fpass != fstop;
}

// Raw tap count from the transition width; a width so narrow that the count would
// not fit an int gives a large count, which the callers clamp.
int RawTapCount(double astop, double width, double rate) {
    // For 80 dB and a width of a tenth of the rate: 72 / 1.4357 + 1 = 51.15, so 51 taps. The
    // negated tests below also catch NaN, and come before the cast because converting a double
    // outside int's range is undefined.
    double n = std::trunc((astop - 8.0) / (kTwoPi2285 * width / rate) + 1.0);
    if (!(n < 1e9)) return 1000000000;
    if (!(n > -1e9)) return -1000000000;
    return static_cast<int>(n);
}

// Kaiser-windowed taps: low-pass when highPass is false, else all-pass minus low-pass.
void Design(FIR_UNIT *u, int n, double scale, double beta, double fpass, double fstop, double rate, bool highPass) {
    double h[MAX_NUMCOEF];
    // Centre of symmetry: 2 for n = 5 but 1.5 for n = 4, so d reaches zero only when n is odd.
    const double c = n * 0.5 - 0.5;
    // Twice the midpoint of the two band edges over the rate, that is, the cutoff as a fraction of
    // half the rate.
    const double r = (fpass + fstop) / rate;
    const double i0beta = FirUnit_Izero(beta);
    for (int k = 0; k < n; ++k) {
        const double d = k - c;
        const double q = c > 0 ? d / c : 0.0;
        // fmax stops rounding from putting a negative value under the square root near the end
        // taps.
        const double w = FirUnit_Izero(beta * std::sqrt(std::fmax(0.0, 1.0 - q * q))) / i0beta;
        double v;
        if (d == 0.0)
            v = highPass ? 1.0 - r : r;
        else if (highPass)
            v = (std::sin(M_PI * d) - std::sin(M_PI * d * r)) / (M_PI * d);
        else
            v = std::sin(M_PI * d * r) / (M_PI * d);
        h[k] = scale * v * w;
    }
    u->m_NumTaps = n;
    u->m_DesignRate = rate;
    StoreTwice(u->m_Taps, h, n);
    StoreTwice(u->m_TapsI, h, n);
    StoreTwice(u->m_TapsQ, h, n);
    ClearState(u);
}

}  // namespace

// Sums the power series of the Bessel function I0, each term being the last times (x / 2k)². For x
// = 2 the terms run 1, 1, 0.25, 0.0278 and the sum nears 2.2796.
double FirUnit_Izero(double x) {
    double sum = 1.0, term = 1.0;
    const double half = x / 2.0;
    for (int k = 1; k < 1000; ++k) {
        const double t = half / k;
        term *= t * t;
        sum += term;
        if (!(term >= 1e-9 * sum)) break;  // also ends on a value that is not a number
    }
    return sum;
}

FIR_UNIT *FirUnit_Init(void) {
    auto *u = static_cast<FIR_UNIT *>(std::calloc(1, sizeof(FIR_UNIT)));
    if (u == nullptr) return nullptr;
    // One tap, zeroed by calloc, keeps the delay index in range, so a unit without a design
    // outputs zeros.
    u->m_NumTaps = 1;
    u->m_StateIndex = 0;
    return u;
}

int32_t FirUnit_InitLPFilterScale(FIR_UNIT *unit, double Scale, double Astop, double Fpass, double Fstop,
                                  double Fsamprate) {
    // A refused design returns 0 and leaves the unit's taps and state as they were.
    if (!Designable(unit, Scale, Astop, Fpass, Fstop, Fsamprate)) return 0;
    const double beta = KaiserBeta(Astop);
    my_syslog("FirUnit_InitLPFilterScale  Scale=%g Astop=%g Fpass=%g Fstop=%g Fsamprate=%g   normFstop=%g "
              "normFpass=%g Beta=%g \r\n",
              Scale, Astop, Fpass, Fstop, Fsamprate, Fstop / Fsamprate, Fpass / Fsamprate, beta);
    int n = RawTapCount(Astop, Fstop - Fpass, Fsamprate);
    my_syslog("FirUnit_InitLPFilterScale  m_NumTaps %d    MAX_NUMCOEF %d \r\n", n, MAX_NUMCOEF);
    if (n >= MAX_NUMCOEF + 1) n = MAX_NUMCOEF;
    if (n < 3) n = 3;
    Design(unit, n, Scale, beta, Fpass, Fstop, Fsamprate, false);
    return n;
}

int32_t FirUnit_InitHPFilterScale(FIR_UNIT *unit, double Scale, double Astop, double Fpass, double Fstop,
                                  double Fsamprate) {
    if (!Designable(unit, Scale, Astop, Fpass, Fstop, Fsamprate)) return 0;
    const double beta = KaiserBeta(Astop);
    int n = RawTapCount(Astop, Fpass - Fstop, Fsamprate);
    // Below the limit the count is made odd (50 becomes 51), since a symmetric filter of even
    // length has a forced zero at half the rate, inside the pass band.
    if (n >= MAX_NUMCOEF)
        n = MAX_NUMCOEF;
    else if (n >= 3)
        n |= 1;
    else
        n = 3;
    Design(unit, n, Scale, beta, Fpass, Fstop, Fsamprate, true);
    return n;
}

void FirUnit_InitConstFir(FIR_UNIT *unit, int32_t numTaps, const double *taps) {
    if (unit == nullptr || taps == nullptr) return;
    int n = numTaps;
    if (n > MAX_NUMCOEF) n = MAX_NUMCOEF;
    // A count below 1 still reads taps[0], so the array must hold at least one value.
    if (n < 1) n = 1;
    unit->m_NumTaps = n;
    StoreTwice(unit->m_Taps, taps, n);
    StoreTwice(unit->m_TapsI, taps, n);
    StoreTwice(unit->m_TapsQ, taps, n);
    ClearState(unit);
}

void FirUnit_GenerateHBFilter(FIR_UNIT *unit, double freqOffset) {
    if (unit == nullptr || !(unit->m_DesignRate > 0)) return;
    const int n = unit->m_NumTaps;
    const double omega = 2.0 * M_PI * freqOffset / unit->m_DesignRate;
    double ti[MAX_NUMCOEF], tq[MAX_NUMCOEF];
    for (int k = 0; k < n; ++k) {
        // Angles are measured from the centre tap, giving even cosine and odd sine sets. With
        // three taps and an offset of a quarter of the rate, x is -π/2, 0, π/2: the cosines are 0,
        // 1, 0 and the sines -1, 0, 1. m_Taps stays unchanged, so repeated calls do not compound.
        const double x = (k - (n - 1) / 2.0) * omega;
        ti[k] = 2.0 * unit->m_Taps[k] * std::cos(x);
        tq[k] = 2.0 * unit->m_Taps[k] * std::sin(x);
    }
    StoreTwice(unit->m_TapsI, ti, n);
    StoreTwice(unit->m_TapsQ, tq, n);
}

void FirUnit_ProcessFilterReal(FIR_UNIT *unit, int32_t count, const double *in, double *out) {
    if (unit == nullptr || in == nullptr || out == nullptr || count <= 0) return;
    const int n = unit->m_NumTaps;
    int s = unit->m_StateIndex;
    double *line = unit->m_RealDelayLine;
    for (int32_t i = 0; i < count; ++i) {
        line[s] = in[i];
        // Lines tap 0 up with the newest sample at line[s]. With n = 4 and s = 1, h starts at tap
        // 3: line[0], the oldest, gets tap 3 and line[1] to line[3] get taps 0 to 2.
        const double *h = unit->m_Taps + (n - s);
        double y = 0.0;
        for (int k = 0; k < n; ++k) y += h[k] * line[k];
        out[i] = y;
        if (--s < 0) s = n - 1;
    }
    unit->m_StateIndex = s;
}

// The real part goes through m_TapsQ and the imaginary part through m_TapsI, with no cross terms.
// The index is shared with FirUnit_ProcessFilterReal but the delay lines are not, so mixing the
// two on one unit without clearing it misaligns the history.
void FirUnit_ProcessFilterComplex(FIR_UNIT *unit, int32_t count, const double *in, double *out) {
    if (unit == nullptr || in == nullptr || out == nullptr || count <= 0) return;
    const int n = unit->m_NumTaps;
    int s = unit->m_StateIndex;
    double(*line)[2] = unit->m_CpxDelayLine;
    for (int32_t i = 0; i < count; ++i) {
        line[s][0] = in[2 * i];
        line[s][1] = in[2 * i + 1];
        const double *hq = unit->m_TapsQ + (n - s), *hi = unit->m_TapsI + (n - s);
        double re = 0.0, im = 0.0;
        for (int k = 0; k < n; ++k) {
            re += hq[k] * line[k][0];
            im += hi[k] * line[k][1];
        }
        out[2 * i] = re;
        out[2 * i + 1] = im;
        if (--s < 0) s = n - 1;
    }
    unit->m_StateIndex = s;
}
