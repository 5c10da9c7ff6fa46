// Decimate-by-2 stages and the downconverter.
#include "dsp/decimate.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include <immintrin.h>

#include "dsp/fast_math.h"
#include "tarvik_frame.h"

namespace dsp2 {
namespace {

// The even taps below the centre of each half-band table: h[0], h[2] ... h[c-1].
constexpr double kHb11[] = {0.006043102983737415, -0.04937251545876149, 0.2933294495205284};
constexpr double kHb15[] = {-0.001442203300285281, 0.013017512802724852, -0.06165327860490337,
                            0.30007792316024057};
constexpr double kHb19[] = {0.0004236652710648043, -0.004071733336902189, 0.019895653881950692,
                            -0.07074003441232907, 0.3044924977284414};
constexpr double kHb23[] = {-0.00014987651418332164, 0.0014748633283609852, -0.007441694499000531,
                            0.02616352273198093,     -0.0775936991165447,   0.30754683719791986};
constexpr double kHb27[] = {6.373042695266468e-05, -0.0006198519397856908, 0.0031512504783365756,
                            -0.01117315134285662,  0.03171888754393197,     -0.08291786358277073,
                            0.3097770473566307};
constexpr double kHb31[] = {-3.0957335326552226e-05, 0.00029271992847303054, -0.0014770381124258423,
                            0.0052539088990950535,   -0.014856378748476874,  0.036406651919556,
                            -0.08699862567952929,    0.31140967076042625};
constexpr double kHb35[] = {1.7017718072971716e-05, -0.00015425042851962818, 0.0007621968575114084,
                            -0.002691614694785393,  0.007592749792734476,    -0.018325727896057686,
                            0.04035100491436397,    -0.09019822466896955,    0.3126468976350433};
constexpr double kHb39[] = {-1.0175082832074367e-05, 8.803641601502435e-05, -0.00042370835558387595,
                            0.0014772557414459019,   -0.004146843895426015, 0.009957912690160801,
                            -0.021433527104289002,   0.043598963493432855,  -0.0926959536259284,
                            0.3135879911338215};
constexpr double kHb43[] = {6.766673908275639e-06,  -5.5275221547958285e-05, 0.0002565407457941856,
                            -0.0008748125689163153, 0.00242498760170615,     -0.005777519065602175,
                            0.012299834239523121,   -0.02424405066208707,    0.04635430350309907,
                            -0.09472990359863331,   0.3143391802012321};
constexpr double kHb47[] = {-4.529831417200425e-06, 3.533370451284323e-05, -0.00015934776420643447,
                            0.0005340788063118928,  -0.001466794969550076, 0.0034792089350833247,
                            -0.007379435672031773,  0.014393786384683398,  -0.026586603160193314,
                            0.04853867366790743,    -0.09629115286535718,  0.31490673428547367};
constexpr double kHb51[] = {3.335925368898164e-06,  -2.4584155158361803e-05, 0.00010677777483317733,
                            -0.00034890723143173914, 0.000942391270781896,   -0.0022118302078923137,
                            0.004657503075216228,   -0.009013097341522057,   0.016383673864361164,
                            -0.028697281101743237,  0.05043292242400841,     -0.09761189831579196,
                            0.315381044350158};

// Expands the even half into the full symmetric table with 0.5 at the centre.
template <size_t H>
constexpr std::array<double, 4 * H - 1> Expand(const double (&half)[H]) {
    constexpr size_t n = 4 * H - 1, c = (n - 1) / 2;
    std::array<double, n> h{};
    for (size_t m = 0; m < H; ++m) {
        h[2 * m] = half[m];
        h[n - 1 - 2 * m] = half[m];
    }
    h[c] = 0.5;
    return h;
}

constexpr auto kTab11 = Expand(kHb11);
constexpr auto kTab15 = Expand(kHb15);
constexpr auto kTab19 = Expand(kHb19);
constexpr auto kTab23 = Expand(kHb23);
constexpr auto kTab27 = Expand(kHb27);
constexpr auto kTab31 = Expand(kHb31);
constexpr auto kTab35 = Expand(kHb35);
constexpr auto kTab39 = Expand(kHb39);
constexpr auto kTab43 = Expand(kHb43);
constexpr auto kTab47 = Expand(kHb47);
constexpr auto kTab51 = Expand(kHb51);

void LoadHb11Taps(FILTER_UNIT *u) {
    const int idx[7] = {0, 2, 4, 5, 6, 8, 10};
    for (int i = 0; i < 7; ++i) u->hb11Taps[i] = kTab11[idx[i]];
}

bool EnsurePhases(FILTER_UNIT *u) {
    if (!u->phases) u->phases.reset(new (std::nothrow) double[4 * kPhaseLength]());
    return static_cast<bool>(u->phases);
}

bool EnsureBuffers(FILTER_UNIT *u) {
    if (!u->m_pHBFirBuf) u->m_pHBFirBuf.reset(new (std::nothrow) double[2 * (kStageChunk + kMaxStageTaps)]());
    if (!u->m_pHBFirRBuf) u->m_pHBFirRBuf.reset(new (std::nothrow) double[kStageChunk + kMaxStageTaps]());
    return u->m_pHBFirBuf && u->m_pHBFirRBuf;
}

// Common checks of every process call. Returns false (after handling the
// call) when the caller must return `result` at once.
bool Checked(FILTER_UNIT *u, uint32_t count, const double *in, double *out, int comps, uint32_t &result) {
    result = 0;
    if (u == nullptr) {
        my_syslog("filter is null!");
        return false;
    }
    if (in == nullptr) {
        my_syslog("pInData is null!");
        return false;
    }
    if (out == nullptr) {
        my_syslog("pOutData is null!");
        return false;
    }
    if (u->specialCheckValue != kFilterCheckValue) {
        my_syslog("specialCheckValue fail!");
        // Every second sample unfiltered; the count returned is the count written.
        uint32_t n = (count + 1) / 2;
        for (uint32_t k = 0; k < n; ++k)
            for (int c = 0; c < comps; ++c) out[comps * k + c] = in[comps * 2 * k + c];
        result = n;
        return false;
    }
    return count > 0;
}

// One decimate-by-2 pass over count samples (C = 1 real, 2 complex) whose output k
// is `one` over the window of hist + 1 samples ending at input 2k, the hist before
// the block coming from buf[0 .. hist). Outputs 0 .. hist - 1 read their windows
// from a copy of the history and the first 2 hist inputs; the rest read the input
// directly. Output k is written at k, never past the windows still to be read, so
// out may be the same array as in. The last hist inputs become the history.
template <int C, class One>
uint32_t Decimate(double *buf, int hist, const double *in, uint32_t count, uint32_t outs, double *out, One one) {
    const uint32_t h = static_cast<uint32_t>(hist);
    if (count < 2 * h + 2) {  // short block: all of it through the buffer
        std::memcpy(buf + C * h, in, sizeof(double) * C * count);
        for (uint32_t k = 0; k < outs; ++k) one(buf + C * 2 * k, out + C * k);
        std::memmove(buf, buf + C * count, sizeof(double) * C * h);
        return outs;
    }
    std::memcpy(buf + C * h, in, sizeof(double) * C * 2 * h);
    uint32_t k = 0;
    for (; k < h; ++k) one(buf + C * 2 * k, out + C * k);
    for (; k < outs; ++k) one(in + C * (2 * k - h), out + C * k);
    std::memcpy(buf, in + C * (count - h), sizeof(double) * C * h);
    return outs;
}

// ---- the AVX2 path ------------------------------------------------------------
// A symmetric half-band's taps are nonzero on the even samples of its window and at
// the centre c (odd), so the samples are first split into their two phases,
// E[m] = y[2m] and O[m] = y[2m + 1] of the history followed by the block. Output k
// is then hc O[k + (c - 1) / 2] + sum_i h[2i] (E[k + i] + E[k + c - i]), contiguous
// in k: four real or two complex outputs per register. The sums are the other
// path's, in the same order and without fused products, so both give the same bits.

struct PhaseTaps {
    double centre = 0;                      // h[c]
    double pair[kMaxStageTaps / 4 + 1] = {};  // h[0], h[2] ... h[c - 1]
    int pairs = 0;
    int c = 0;                // centre index, odd: 2 pairs - 1
    bool centreLast = false;  // the fixed 11-tap stage adds the centre after the pairs
};

PhaseTaps TableTaps(const FILTER_UNIT *u) {
    PhaseTaps t;
    t.c = (u->numCoef - 1) / 2;
    t.centre = u->m_pCoef[t.c];
    t.pairs = (t.c + 1) / 2;
    for (int i = 0; i < t.pairs; ++i) t.pair[i] = u->m_pCoef[2 * i];
    return t;
}

// Samples 0, 2, 4 ... of x (count samples of C values) into e, samples 1, 3 ... into o.
template <int C>
__attribute__((target("avx2"))) void SplitPhases(const double *x, uint32_t count, double *e, double *o) {
    uint32_t k = 0;
    if constexpr (C == 1) {
        for (; k + 8 <= count; k += 8) {
            const __m256d a = _mm256_loadu_pd(x + k), b = _mm256_loadu_pd(x + k + 4);
            // (x0 x4 x2 x6) and (x1 x5 x3 x7), then the middle lanes swapped
            _mm256_storeu_pd(e + k / 2, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
            _mm256_storeu_pd(o + k / 2, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
        }
    } else {
        for (; k + 4 <= count; k += 4) {
            const __m256d a = _mm256_loadu_pd(x + 2 * k), b = _mm256_loadu_pd(x + 2 * k + 4);
            _mm256_storeu_pd(e + k, _mm256_permute2f128_pd(a, b, 0x20));
            _mm256_storeu_pd(o + k, _mm256_permute2f128_pd(a, b, 0x31));
        }
    }
    for (; k < count; ++k) {
        double *d = ((k & 1) != 0 ? o : e) + C * (k / 2);
        for (int q = 0; q < C; ++q) d[q] = x[C * k + q];
    }
}

// Four output values (4 / C outputs) whose first is at e, o in the phases.
// Four output values (4 / C outputs) whose first is at e, o in the phases. P is the
// number of tap pairs when known at compile time (the table lengths), else 0.
template <int C, int P, bool CentreLast>
__attribute__((target("avx2"))) inline __m256d PhaseOutputs(const double *e, const double *o, const PhaseTaps &t) {
    const int pairs = P > 0 ? P : t.pairs, c = 2 * pairs - 1;
    const __m256d centre = _mm256_mul_pd(_mm256_set1_pd(t.centre), _mm256_loadu_pd(o + C * (pairs - 1)));
    __m256d acc = centre;
#pragma GCC unroll 16
    for (int i = 0; i < pairs; ++i) {
        const __m256d term = _mm256_mul_pd(_mm256_set1_pd(t.pair[i]),
                                           _mm256_add_pd(_mm256_loadu_pd(e + C * i), _mm256_loadu_pd(e + C * (c - i))));
        acc = CentreLast && i == 0 ? term : _mm256_add_pd(acc, term);
    }
    return CentreLast ? _mm256_add_pd(acc, centre) : acc;
}

// `values` output values (C per output) into y from the phases e, o.
template <int C, int P, bool CentreLast>
__attribute__((target("avx2"))) void PhaseOutputRun(const double *e, const double *o, const PhaseTaps &t, double *y,
                                                    uint32_t values) {
    uint32_t d = 0;
    for (; d + 4 <= values; d += 4) _mm256_storeu_pd(y + d, PhaseOutputs<C, P, CentreLast>(e + d, o + d, t));
    if (d < values) {  // the vector reads past the phases' end into their spare room
        double last[4];
        _mm256_storeu_pd(last, PhaseOutputs<C, P, CentreLast>(e + d, o + d, t));
        std::memcpy(y + d, last, sizeof(double) * (values - d));
    }
}

template <int C>
using PhaseOutputFn = void (*)(const double *, const double *, const PhaseTaps &, double *, uint32_t);

// The unrolled loop for the table lengths (3 to 13 pairs: 11 to 51 taps).
template <int C>
PhaseOutputFn<C> PickPhaseOutputs(const PhaseTaps &t) {
    if (t.centreLast) return t.pairs == 3 ? PhaseOutputRun<C, 3, true> : PhaseOutputRun<C, 0, true>;
    switch (t.pairs) {
    case 3: return PhaseOutputRun<C, 3, false>;
    case 4: return PhaseOutputRun<C, 4, false>;
    case 5: return PhaseOutputRun<C, 5, false>;
    case 6: return PhaseOutputRun<C, 6, false>;
    case 7: return PhaseOutputRun<C, 7, false>;
    case 8: return PhaseOutputRun<C, 8, false>;
    case 9: return PhaseOutputRun<C, 9, false>;
    case 10: return PhaseOutputRun<C, 10, false>;
    case 11: return PhaseOutputRun<C, 11, false>;
    case 12: return PhaseOutputRun<C, 12, false>;
    case 13: return PhaseOutputRun<C, 13, false>;
    default: return PhaseOutputRun<C, 0, false>;
    }
}

// Decimation by 2 of count samples; hist holds the h (even) samples before them and
// takes the last h. Output k is centred at input 2k; a piece of odd length gives
// its last input an output when roundUp.
template <int C>
__attribute__((target("avx2"))) uint32_t PhaseRun(double *hist, int h, const PhaseTaps &t, double *phases,
                                                  const double *in, uint32_t count, bool roundUp, double *out) {
    double *e = phases, *o = phases + C * kPhaseLength;
    const int half = h / 2;
    const PhaseOutputFn<C> run = PickPhaseOutputs<C>(t);
    uint32_t written = 0;
    while (count > 0) {
        const uint32_t piece = std::min<uint32_t>(count, kStageChunk);
        SplitPhases<C>(hist, static_cast<uint32_t>(h), e, o);
        SplitPhases<C>(in, piece, e + C * half, o + C * half);  // in may be out: read before any output
        for (int s = 0; s < h; ++s) {
            const uint32_t g = piece + static_cast<uint32_t>(s);
            const double *src = ((g & 1) != 0 ? o : e) + C * (g / 2);
            for (int q = 0; q < C; ++q) hist[C * s + q] = src[q];
        }
        const uint32_t outs = roundUp ? (piece + 1) / 2 : piece / 2;
        run(e, o, t, out + C * static_cast<size_t>(written), C * outs);
        written += outs;
        in += C * static_cast<size_t>(piece);
        count -= piece;
    }
    return written;
}

// Half-band decimation with the loaded taps; the history is the first N - 1
// entries of buf. Any count is taken in pieces of at most kStageChunk.
template <int C>
uint32_t HalfBandRun(FILTER_UNIT *u, double *buf, const double *in, uint32_t count, double *out) {
    const int n = u->numCoef, hist = n - 1, c = hist / 2;
    const double *h = u->m_pCoef;
    const double hc = h[c];
    const bool symmetric = u->symmetric;
    if (symmetric && HaveAvx2() && EnsurePhases(u))
        return PhaseRun<C>(buf, hist, TableTaps(u), u->phases.get(), in, count, true, out);
    auto one = [=](const double *b, double *o) {
#if defined(__SSE2__)
        if constexpr (C == 2) {  // one complex value per register
            __m128d acc = _mm_mul_pd(_mm_set1_pd(hc), _mm_loadu_pd(b + 2 * c));
            if (symmetric) {
                for (int j = 0; j < c; j += 2)
                    acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(h[j]), _mm_add_pd(_mm_loadu_pd(b + 2 * j),
                                                                                    _mm_loadu_pd(b + 2 * (hist - j)))));
            } else {
                for (int j = 0; j < n; j += 2) acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(h[j]), _mm_loadu_pd(b + 2 * j)));
            }
            _mm_storeu_pd(o, acc);
            return;
        }
#endif
        double acc[C];
        for (int q = 0; q < C; ++q) acc[q] = hc * b[C * c + q];
        if (symmetric) {
            for (int j = 0; j < c; j += 2)
                for (int q = 0; q < C; ++q) acc[q] += h[j] * (b[C * j + q] + b[C * (hist - j) + q]);
        } else {
            for (int j = 0; j < n; j += 2)
                for (int q = 0; q < C; ++q) acc[q] += h[j] * b[C * j + q];
        }
        for (int q = 0; q < C; ++q) o[q] = acc[q];
    };
    uint32_t written = 0;
    while (count > 0) {
        const uint32_t piece = std::min<uint32_t>(count, kStageChunk);
        written += Decimate<C>(buf, hist, in, piece, (piece + 1) / 2, out + C * written, one);
        in += C * piece;
        count -= piece;
    }
    return written;
}

}  // namespace

std::span<const double> HalfBandTable(int taps) {
    switch (taps) {
    case 11: return kTab11;
    case 15: return kTab15;
    case 19: return kTab19;
    case 23: return kTab23;
    case 27: return kTab27;
    case 31: return kTab31;
    case 35: return kTab35;
    case 39: return kTab39;
    case 43: return kTab43;
    case 47: return kTab47;
    case 51: return kTab51;
    default: return {};
    }
}

void DestroyFilterUnit(FILTER_UNIT *unit) { delete unit; }
void DestroyDownconverter(DOWNCONVERTER_UNIT *unit) { delete unit; }

}  // namespace dsp2

using namespace dsp2;

DOWNCONVERTER_UNIT::~DOWNCONVERTER_UNIT() {
    for (FILTER_UNIT *s : m_Stages) delete s;
}

void FilterUnit_Destroy(FILTER_UNIT *unit) { DestroyFilterUnit(unit); }
void DownconverterUnit_Destroy(DOWNCONVERTER_UNIT *unit) { DestroyDownconverter(unit); }

FILTER_UNIT *FilterUnit_Initialize(void) {
    // The work buffers are made when a type that needs them is set, so the
    // unused stages of a downconverter cost no memory.
    auto *u = new (std::nothrow) FILTER_UNIT();
    if (u == nullptr) return nullptr;
    LoadHb11Taps(u);
    u->specialCheckValue = kFilterCheckValue;
    return u;
}

void FilterUnit_Set_Type(FILTER_UNIT *unit, uint32_t type) {
    if (unit == nullptr) return;
    if (type == 2 && !EnsureBuffers(unit)) my_syslog("m_pHBFirBuf is null!");
    unit->filterType = type;
    unit->numCoef = 0;
    LoadHb11Taps(unit);
    std::memset(unit->hb11History, 0, sizeof unit->hb11History);
    std::memset(unit->cicState, 0, sizeof unit->cicState);
    unit->cicHasPending = false;
}

void FilterUnit_Set_Coeff(FILTER_UNIT *unit, uint32_t type, uint32_t numCoef, const double *taps) {
    if (unit == nullptr) return;
    if (taps == nullptr) {
        my_syslog("m_pCoef is null!");
        return;
    }
    if (numCoef < 1 || numCoef > static_cast<uint32_t>(kMaxStageTaps)) {
        my_syslog("FilterUnit_Set_Coeff: %u taps refused", numCoef);
        return;
    }
    if (!EnsureBuffers(unit)) {
        my_syslog("m_pHBFirBuf is null!");
        return;
    }
    unit->filterType = type;
    unit->numCoef = static_cast<int>(numCoef);
    std::copy(taps, taps + numCoef, unit->m_pCoef);
    const int c = static_cast<int>(numCoef - 1) / 2;
    bool sym = numCoef % 2 == 1 && c % 2 == 1;  // odd length, centre at an odd index
    for (uint32_t j = 0; j < numCoef && sym; ++j) sym = taps[j] == taps[numCoef - 1 - j];
    unit->symmetric = sym;
    std::memset(unit->m_pHBFirBuf.get(), 0, sizeof(double) * 2 * (kStageChunk + kMaxStageTaps));
    std::memset(unit->m_pHBFirRBuf.get(), 0, sizeof(double) * (kStageChunk + kMaxStageTaps));
}

uint32_t FilterUnit_CHalfBandDecimateBy2Length(FILTER_UNIT *unit, uint32_t count, const double *in, double *out) {
    uint32_t r;
    if (!Checked(unit, count, in, out, 2, r)) return r;
    if (!unit->m_pHBFirBuf) {
        my_syslog("m_pHBFirBuf is null!");
        return 0;
    }
    if (unit->numCoef < 1) return 0;  // no taps loaded
    return HalfBandRun<2>(unit, unit->m_pHBFirBuf.get(), in, count, out);
}

uint32_t FilterUnit_CHalfBandDecimateBy2LengthReal(FILTER_UNIT *unit, int count, const double *in, double *out) {
    uint32_t r;
    if (count <= 0) return 0;
    if (!Checked(unit, static_cast<uint32_t>(count), in, out, 1, r)) return r;
    if (!unit->m_pHBFirRBuf) {
        my_syslog("m_pHBFirRBuf is null!");
        return 0;
    }
    if (unit->numCoef < 1) return 0;
    return HalfBandRun<1>(unit, unit->m_pHBFirRBuf.get(), in, static_cast<uint32_t>(count), out);
}

uint32_t FilterUnit_CHalfBand11TapDecimateBy2Length(FILTER_UNIT *unit, uint32_t count, const double *in,
                                                    double *out) {
    uint32_t r;
    if (!Checked(unit, count, in, out, 2, r)) return r;
    double *buf = unit->m_pHBFirBuf.get();
    if (buf == nullptr) {
        my_syslog("m_pHBFirBuf is null!");
        return 0;
    }
    // y[k] = sum h[j] x[2k - 10 + j], the history in the unit's record.
    const double t0 = unit->hb11Taps[0], t1 = unit->hb11Taps[1], t2 = unit->hb11Taps[2], t3 = unit->hb11Taps[3];
#if defined(__SSE2__)
    const __m128d v0 = _mm_set1_pd(t0), v1 = _mm_set1_pd(t1), v2 = _mm_set1_pd(t2), v3 = _mm_set1_pd(t3);
    auto one = [=](const double *b, double *o) {  // one complex value per register, same sums as below
        const __m128d a = _mm_mul_pd(v0, _mm_add_pd(_mm_loadu_pd(b), _mm_loadu_pd(b + 20)));
        const __m128d m = _mm_mul_pd(v1, _mm_add_pd(_mm_loadu_pd(b + 4), _mm_loadu_pd(b + 16)));
        const __m128d e = _mm_mul_pd(v2, _mm_add_pd(_mm_loadu_pd(b + 8), _mm_loadu_pd(b + 12)));
        _mm_storeu_pd(o, _mm_add_pd(_mm_add_pd(_mm_add_pd(a, m), e), _mm_mul_pd(v3, _mm_loadu_pd(b + 10))));
    };
#else
    auto one = [=](const double *b, double *o) {
        for (int q = 0; q < 2; ++q)
            o[q] = t0 * (b[q] + b[20 + q]) + t1 * (b[4 + q] + b[16 + q]) + t2 * (b[8 + q] + b[12 + q]) + t3 * b[10 + q];
    };
#endif
    if (HaveAvx2() && EnsurePhases(unit)) {
        PhaseTaps t;
        t.c = 5, t.pairs = 3, t.centreLast = true;
        t.centre = t3, t.pair[0] = t0, t.pair[1] = t1, t.pair[2] = t2;
        return PhaseRun<2>(unit->hb11History, 10, t, unit->phases.get(), in, count, false, out);
    }
    std::memcpy(buf, unit->hb11History, sizeof unit->hb11History);
    uint32_t written = 0;
    while (count > 0) {
        const uint32_t piece = std::min<uint32_t>(count, kStageChunk);
        written += Decimate<2>(buf, 10, in, piece, piece / 2, out + 2 * written, one);
        in += 2 * piece;
        count -= piece;
    }
    std::memcpy(unit->hb11History, buf, sizeof unit->hb11History);
    return written;
}

namespace {

// The CIC outputs of pairs 1 .. pairs - 1 of x (pair j at x[2j], x[2j + 1], complex),
// two a register: (x[2j-2] + 3 x[2j-1] + 3 x[2j] + x[2j+1]) / 8 with the same
// operations as the scalar loop. Pair 0 comes in `first` (read before any output, as
// out may be x); output j - 1 is written behind every input still to be read.
// Returns the pairs done (odd: 1 + twice the steps).
__attribute__((target("avx2"))) uint32_t CicPairsAvx2(const double *x, const double (&first)[4], uint32_t pairs,
                                                      double *out) {
    const __m256d three = _mm256_set1_pd(3.0), eighth = _mm256_set1_pd(0.125);
    uint32_t j = 1;
    __m256d before = _mm256_loadu_pd(first);  // pair j - 1
    for (; j + 2 <= pairs; j += 2) {
        const __m256d now = _mm256_loadu_pd(x + 4 * j), next = _mm256_loadu_pd(x + 4 * j + 4);
        const __m256d s2 = _mm256_permute2f128_pd(before, now, 0x20), s1 = _mm256_permute2f128_pd(before, now, 0x31);
        const __m256d a = _mm256_permute2f128_pd(now, next, 0x20), b = _mm256_permute2f128_pd(now, next, 0x31);
        const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(s2, _mm256_mul_pd(three, s1)), _mm256_mul_pd(three, a)), b);
        _mm256_storeu_pd(out + 2 * (j - 1), _mm256_mul_pd(sum, eighth));
        before = next;
    }
    return j;
}

}  // namespace

uint32_t FilterUnit_CCicN3DecimateBy2Length(FILTER_UNIT *unit, uint32_t count, const double *in, double *out) {
    uint32_t r;
    if (!Checked(unit, count, in, out, 2, r)) return r;
    // The stream is taken in pairs (x[2k], x[2k+1]); a sample left without its
    // partner waits in the record, so every input is read exactly once.
    double s1r = unit->cicState[0], s1i = unit->cicState[1];  // x[2k-1]
    double s2r = unit->cicState[2], s2i = unit->cicState[3];  // x[2k-2]
    uint32_t i = 0, written = 0;
    double ar, ai;
    bool have = unit->cicHasPending;
    ar = unit->cicPending[0];
    ai = unit->cicPending[1];
    // On AVX2 the pairs that follow the first whole pair in the input go two at a time:
    // the first output (from the record's samples) here, the rest from the input.
    const uint32_t base = have ? 1 : 0;
    const uint32_t pairs = count > base ? (count - base) / 2 : 0;
    if (pairs >= 3 && HaveAvx2()) {
        if (have) {  // the waiting sample's pair
            const double br = in[0], bi = in[1];
            out[0] = (s2r + 3.0 * s1r + 3.0 * ar + br) * 0.125;
            out[1] = (s2i + 3.0 * s1i + 3.0 * ai + bi) * 0.125;
            s2r = ar, s2i = ai, s1r = br, s1i = bi;
            written = 1;
            have = false;
        }
        const double *x = in + 2 * base;
        const double first[4] = {x[0], x[1], x[2], x[3]};
        out[2 * written] = (s2r + 3.0 * s1r + 3.0 * first[0] + first[2]) * 0.125;
        out[2 * written + 1] = (s2i + 3.0 * s1i + 3.0 * first[1] + first[3]) * 0.125;
        const uint32_t done = CicPairsAvx2(x, first, pairs, out + 2 * (written + 1));
        // The last pair taken (done >= 3, so no output has reached it).
        i = base + 2 * done;
        s2r = in[2 * (i - 2)], s2i = in[2 * (i - 2) + 1], s1r = in[2 * (i - 1)], s1i = in[2 * (i - 1) + 1];
        written += done;
    }
    while (i < count) {
        if (!have) {
            ar = in[2 * i];
            ai = in[2 * i + 1];
            ++i;
            have = true;
            continue;
        }
        const double br = in[2 * i], bi = in[2 * i + 1];
        ++i;
        out[2 * written] = (s2r + 3.0 * s1r + 3.0 * ar + br) * 0.125;
        out[2 * written + 1] = (s2i + 3.0 * s1i + 3.0 * ai + bi) * 0.125;
        ++written;
        s2r = ar, s2i = ai, s1r = br, s1i = bi;
        have = false;
    }
    unit->cicHasPending = have;
    unit->cicPending[0] = have ? ar : 0.0;
    unit->cicPending[1] = have ? ai : 0.0;
    unit->cicState[0] = s1r, unit->cicState[1] = s1i;
    unit->cicState[2] = s2r, unit->cicState[3] = s2i;
    return written;
}

uint32_t FilterUnit_ApplyFilterLength(FILTER_UNIT *unit, uint32_t count, const double *in, double *out) {
    if (unit == nullptr) {
        my_syslog("filter is null!");
        return 0;
    }
    switch (unit->filterType) {
    case 1: return FilterUnit_CHalfBandDecimateBy2Length(unit, count, in, out);
    case 2: return FilterUnit_CHalfBand11TapDecimateBy2Length(unit, count, in, out);
    case 3: return FilterUnit_CCicN3DecimateBy2Length(unit, count, in, out);
    default: return 0;
    }
}

DOWNCONVERTER_UNIT *DownconverterUnit_Init(void) {
    auto *u = new (std::nothrow) DOWNCONVERTER_UNIT();
    if (u == nullptr) return nullptr;
    for (auto &s : u->m_Stages) {
        s = FilterUnit_Initialize();
        if (s == nullptr) {
            delete u;
            return nullptr;
        }
    }
    return u;
}

namespace {

struct StageRow {
    double ratio;  // the row applies when f >= maxBW * ratio
    int taps;      // 0: CIC, 11 with type 2: fixed 11-tap, else a table
    uint32_t type;
};

constexpr StageRow kStageRows[] = {
    {666.6666666666661, 0, 3},  {39.999999999999964, 11, 2}, {20.40816326530613, 15, 1},
    {13.888888888888888, 19, 1}, {10.989010989010985, 23, 1}, {9.259259259259261, 27, 1},
    {8.19672131147541, 31, 1},   {7.462686567164178, 35, 1},  {6.944444444444444, 39, 1},
    {6.5359477124183, 43, 1},    {6.250000000000001, 47, 1},  {0.0, 51, 1},
};

constexpr double kMinStageInput = 10000.0;
constexpr double kBandwidthFactor = 5.988023952095809;

void UpdateNcoStep(DOWNCONVERTER_UNIT *u) {
    u->m_NcoInc = u->m_NcoFreq * 2.0 * M_PI / u->m_InputRate;
    for (int k = 0; k < kNcoBlock; ++k) {
        u->m_NcoTable[2 * k] = std::cos((k + 1) * u->m_NcoInc);
        u->m_NcoTable[2 * k + 1] = -std::sin((k + 1) * u->m_NcoInc);
    }
}

// Mixes n <= kNcoBlock samples of src into dst (which may be src): sample k is
// multiplied by a z T[k], the phasor z times the table entry and the amplitude a.
// Then z advances by n samples and its magnitude is put back to 1 (no drift).
// The samples of MixBlock two at a time (AVX2), with the same operations on each;
// returns the count done (even).
__attribute__((target("avx2"))) int MixPairsAvx2(const double *table, const double *src, double *dst, int n,
                                                 double zra, double zia) {
    const __m256d sign = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
    const __m256d zre = _mm256_set1_pd(zra), zim = _mm256_xor_pd(_mm256_set1_pd(zia), sign);
    int k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m256d t = _mm256_loadu_pd(table + 2 * k);
        const __m256d p = _mm256_add_pd(_mm256_mul_pd(t, zre), _mm256_mul_pd(_mm256_permute_pd(t, 0x5), zim));
        const __m256d x = _mm256_loadu_pd(src + 2 * k);
        const __m256d pre = _mm256_movedup_pd(p), pim = _mm256_xor_pd(_mm256_permute_pd(p, 0xF), sign);
        _mm256_storeu_pd(dst + 2 * k, _mm256_add_pd(_mm256_mul_pd(x, pre), _mm256_mul_pd(_mm256_permute_pd(x, 0x5), pim)));
    }
    return k;
}

inline void MixBlock(const double *table, const double *src, double *dst, int n, double &zr, double &zi, double a) {
    int k = n >= 2 && HaveAvx2() ? MixPairsAvx2(table, src, dst, n, zr * a, zi * a) : 0;
#if defined(__SSE2__)
    // One complex value per register. p = (a z) T[k], then y = x p:
    // (u, v) (c, d) = (u c, v c) + (-v d, u d).
    const __m128d sign = _mm_set_pd(0.0, -0.0);
    const __m128d zre = _mm_set1_pd(zr * a), zim = _mm_xor_pd(_mm_set1_pd(zi * a), sign);
    for (; k < n; ++k) {
        const __m128d t = _mm_loadu_pd(table + 2 * k);
        const __m128d p = _mm_add_pd(_mm_mul_pd(t, zre), _mm_mul_pd(_mm_shuffle_pd(t, t, 1), zim));
        const __m128d x = _mm_loadu_pd(src + 2 * k);
        const __m128d pre = _mm_unpacklo_pd(p, p), pim = _mm_xor_pd(_mm_unpackhi_pd(p, p), sign);
        _mm_storeu_pd(dst + 2 * k, _mm_add_pd(_mm_mul_pd(x, pre), _mm_mul_pd(_mm_shuffle_pd(x, x, 1), pim)));
    }
#else
    for (; k < n; ++k) {
        const double tr = table[2 * k], ti = table[2 * k + 1];
        const double pr = a * (zr * tr - zi * ti), pi = a * (zr * ti + zi * tr);
        const double xr = src[2 * k], xi = src[2 * k + 1];
        dst[2 * k] = xr * pr - xi * pi;
        dst[2 * k + 1] = xi * pr + xr * pi;
    }
#endif
    const double tr = table[2 * (n - 1)], ti = table[2 * (n - 1) + 1];
    const double er = zr * tr - zi * ti, ei = zr * ti + zi * tr;
    const double m = std::sqrt(er * er + ei * ei);
    zr = er / m, zi = ei / m;
}

// Mixes src into dst for count samples. After a retune the oscillator's amplitude
// settles sample by sample (o <- o (1.95 - |o|^2)); once settled every block uses
// kNcoAmplitude.
void Mix(DOWNCONVERTER_UNIT *u, const double *src, double *dst, uint32_t count) {
    double zr = u->m_NcoStateRe, zi = u->m_NcoStateIm, a = u->m_NcoAmplitude;
    const double *table = u->m_NcoTable.data();
    uint32_t i = 0;
    for (; i < count && a != kNcoAmplitude; ++i) {  // one sample at a time while settling
        MixBlock(table, src + 2 * static_cast<size_t>(i), dst + 2 * static_cast<size_t>(i), 1, zr, zi, a);
        a *= 1.95 - a * a;
        if (std::fabs(a - kNcoAmplitude) < 1e-15) a = kNcoAmplitude;
    }
    for (; i < count; i += kNcoBlock)
        MixBlock(table, src + 2 * static_cast<size_t>(i), dst + 2 * static_cast<size_t>(i),
                 static_cast<int>(std::min<uint32_t>(kNcoBlock, count - i)), zr, zi, a);
    u->m_NcoStateRe = zr, u->m_NcoStateIm = zi, u->m_NcoAmplitude = a;
}

}  // namespace

double DownconverterUnit_SetDataRate(DOWNCONVERTER_UNIT *unit, double inRate, double maxBW) {
    if (unit == nullptr) return 0.0;
    my_syslog("DownconverterUnit_SetDataRate Inrate: %12.2f  m_MaxBW:%g", inRate, maxBW);
    if (!std::isfinite(inRate) || inRate <= 0.0 || !std::isfinite(maxBW)) {
        my_syslog("DownconverterUnit_SetDataRate: rate refused");
        return unit->m_OutputRate;
    }
    double f = inRate;
    int stages = 0;
    while (f > kMinStageInput && f > kBandwidthFactor * maxBW && stages < kMaxStages) {
        const StageRow *row = &kStageRows[std::size(kStageRows) - 1];
        for (const StageRow &r : kStageRows)
            if (r.ratio > 0.0 && f >= maxBW * r.ratio) {
                row = &r;
                break;
            }
        FILTER_UNIT *s = unit->m_Stages[stages];
        if (row->type == 1) {
            auto t = HalfBandTable(row->taps);
            FilterUnit_Set_Coeff(s, 1, static_cast<uint32_t>(t.size()), t.data());
        } else {
            FilterUnit_Set_Type(s, row->type);
        }
        ++stages;
        f *= 0.5;
    }
    unit->m_InputRate = inRate;
    unit->m_MaxBW = maxBW;
    unit->m_OutputRate = f;
    unit->numDecStages = stages;
    UpdateNcoStep(unit);  // the step depends on the rate; keep it current
    my_syslog("downconverter->numDecStages %d     InRate %12.2f     MaxBW %g", stages, inRate, maxBW);
    return f;
}

void DownconverterUnit_SetFrequency(DOWNCONVERTER_UNIT *unit, double frequency) {
    if (unit == nullptr) return;
    const double f = frequency + unit->m_CW_Offset;
    my_syslog("DownconverterUnit_SetFrequency NcoFreq=%14.3f m_CW_Offset: %8.3f   tmpf:%14.3f", frequency,
              unit->m_CW_Offset, f);
    if (!std::isfinite(f)) return;  // the oscillator keeps its frequency
    unit->m_NcoFreq = f;
    UpdateNcoStep(unit);
    unit->m_NcoStateRe = 1.0;
    unit->m_NcoStateIm = 0.0;
    unit->m_NcoAmplitude = 1.0;
    my_syslog("DownconverterUnit_SetFrequency m_NcoInc=%14.3f ", unit->m_NcoInc);
}

uint32_t dsp2::Downconvert(DOWNCONVERTER_UNIT *unit, const double *src, uint32_t count, double *dst) {
    // The whole chain runs over one piece at a time; pieces are whole multiples of
    // 2^stages, so each stage sees the same even counts as over the whole block.
    const uint32_t piece = std::max<uint32_t>(kDownPiece, 1u << unit->numDecStages);
    uint32_t written = 0;
    for (uint32_t i = 0; i < count;) {
        const uint32_t take = std::min<uint32_t>(piece, count - i);
        double *x = dst + 2 * static_cast<size_t>(i);
        Mix(unit, src + 2 * static_cast<size_t>(i), x, take);
        uint32_t n = take;
        for (int k = 0; k < unit->numDecStages && n > 0; ++k) n = FilterUnit_ApplyFilterLength(unit->m_Stages[k], n, x, x);
        // Outputs never pass the input taken so far, so they close up in dst.
        if (n > 0 && written != i) std::memmove(dst + 2 * static_cast<size_t>(written), x, sizeof(double) * 2 * n);
        written += n;
        i += take;
    }
    return written;
}

uint32_t DownconverterUnit_ProcessDataLength(DOWNCONVERTER_UNIT *unit, int count, double *in, double *out) {
    if (unit == nullptr || in == nullptr || out == nullptr || count <= 0) return 0;
    const uint32_t n = Downconvert(unit, in, static_cast<uint32_t>(count), in);  // mixed in place
    if (out != in) std::memmove(out, in, sizeof(double) * 2 * n);
    return n;
}
