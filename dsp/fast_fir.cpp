// Fast FIR band-pass by overlap-save.
//
// The 2048-point buffer holds the previous 1024 inputs followed by the new
// ones. Each full buffer is transformed, multiplied by the filter's spectrum
// and transformed back; its second half is then the linear convolution of the
// input with the 1025 taps (delay 512). The forward and reverse transforms
// have opposite kernels and no scaling, so the taps carry the 1/2048.
#include "dsp/fast_fir.h"

#include "dsp/fast_math.h"
#include "dsp/fft.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "tarvik_frame.h"

using namespace dsp2;

namespace {

constexpr int kHalf = (kFastFirTaps - 1) / 2;  // 512

// Bit reversal of the 11-bit point index of a 2048-point transform.
constexpr std::array<uint16_t, kFastFirSize> MakeReversal() {
    std::array<uint16_t, kFastFirSize> r{};
    for (int i = 0; i < kFastFirSize; ++i) {
        int v = 0;
        for (int b = 1, m = kFastFirSize / 2; b < kFastFirSize; b <<= 1, m >>= 1)
            if (i & b) v |= m;
        r[i] = static_cast<uint16_t>(v);
    }
    return r;
}
constexpr auto kReversed = MakeReversal();

// The unit's transforms without the display side effect of FftUnit_FwdFFT (a
// log-power spectrum nobody reads here): the same bit reversal and butterflies
// on the FFT unit's own tables.
void Forward(FFT_UNIT *fft, double *data) {
    tarvik::dsp::BitReverse(2 * kFastFirSize, fft->workArea + 2, data);
    tarvik::dsp::ForwardButterflies(2 * kFastFirSize, data, fft->sinCosTable);
}
inline void Store(double *buf, int t, const double *x) {
    double *d = buf + 2 * kReversed[t];
    d[0] = x[0];
    d[1] = x[1];
}

bool Usable(const FASTFIR_UNIT *u) {
    return u != nullptr && u->fft != nullptr && u->fft->fftSize == kFastFirSize && u->fft->sinCosTable != nullptr &&
           u->fft->workArea != nullptr && u->window && u->overlapBuf && u->filterSpectrum && u->fftBuf &&
           u->productBuf && u->spectrumReversed;
}

// ---- the AVX2 path ------------------------------------------------------------
// On processors with AVX2 the block is transformed without any reordering: a
// decimation-in-frequency transform (natural order in, bit-reversed out, kernel
// exp(+i)), the product with the filter's spectrum kept in bit-reversed order, and
// a decimation-in-time transform back (bit-reversed in, natural out, kernel
// exp(-i)). Two complex values per register, and two stages per pass over the data
// (radix 4: three products by twiddles instead of four); the last two forward
// stages, the product and the first two inverse stages need no twiddles and run
// together on four values at a time. The same sums as the other path up to rounding
// (about 1e-15 of full scale).

// exp(+i pi j / h) for j < h, for each half-size h = 1, 2, 4 .. 1024 at offset h - 1;
// exp(+3 i pi j / h) for j < h / 2, for the spans h = 8, 32, 128, 512 of the radix-4
// passes, at offset h / 2 - 1.
struct Twiddles {
    double w[2 * kFastFirSize];
    double w3[kFastFirSize];
    Twiddles() {
        for (int h = 1; h < kFastFirSize; h *= 2)
            for (int j = 0; j < h; ++j) {
                w[2 * (h - 1 + j)] = std::cos(M_PI * j / h);
                w[2 * (h - 1 + j) + 1] = std::sin(M_PI * j / h);
            }
        for (int h = 8; h < kFastFirSize; h *= 4)
            for (int j = 0; j < h / 2; ++j) {
                w3[2 * (h / 2 - 1 + j)] = std::cos(3 * M_PI * j / h);
                w3[2 * (h / 2 - 1 + j) + 1] = std::sin(3 * M_PI * j / h);
            }
    }
};
const Twiddles &TwiddleTable() {
    static const Twiddles t;
    return t;
}

__attribute__((target("avx2"))) inline __m256d CMul(__m256d a, __m256d w) {
    const __m256d wr = _mm256_movedup_pd(w), wi = _mm256_permute_pd(w, 0xF);
    return _mm256_addsub_pd(_mm256_mul_pd(a, wr), _mm256_mul_pd(_mm256_permute_pd(a, 0x5), wi));
}
// a times the conjugate of w.
__attribute__((target("avx2"))) inline __m256d CMulConj(__m256d a, __m256d w) {
    const __m256d conj = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);
    return CMul(a, _mm256_xor_pd(w, conj));
}
// i a and -i a.
__attribute__((target("avx2"))) inline __m256d TimesI(__m256d a) {
    return _mm256_xor_pd(_mm256_permute_pd(a, 0x5), _mm256_set_pd(0.0, -0.0, 0.0, -0.0));
}
__attribute__((target("avx2"))) inline __m256d TimesMinusI(__m256d a) {
    return _mm256_xor_pd(_mm256_permute_pd(a, 0x5), _mm256_set_pd(-0.0, 0.0, -0.0, 0.0));
}
// (a0 + a1, a0 - a1) of the two values of a register.
__attribute__((target("avx2"))) inline __m256d SumDifference(__m256d a) {
    const __m256d swapped = _mm256_permute2f128_pd(a, a, 0x01);
    return _mm256_blend_pd(_mm256_add_pd(a, swapped), _mm256_sub_pd(swapped, a), 0xC);
}

// The forward stages of spans h and h / 2 in one pass: for x0 .. x3 at j, j + h / 2,
// j + h, j + 3h / 2 and W = exp(i pi j / h), (x0 + x2) + (x1 + x3),
// ((x0 + x2) - (x1 + x3)) W^2, ((x0 - x2) + i (x1 - x3)) W, ((x0 - x2) - i (x1 - x3)) W^3.
__attribute__((target("avx2"))) void ForwardPass4(double *x, int h, const Twiddles &tw) {
    const int q = h / 2;
    const double *w1 = tw.w + 2 * (h - 1), *w2 = tw.w + 2 * (q - 1), *w3 = tw.w3 + 2 * (q - 1);
    for (int s = 0; s < kFastFirSize; s += 2 * h)
        for (int j = 0; j < q; j += 2) {
            double *p0 = x + 2 * (s + j), *p1 = p0 + 2 * q, *p2 = p0 + 2 * h, *p3 = p2 + 2 * q;
            const __m256d x0 = _mm256_loadu_pd(p0), x1 = _mm256_loadu_pd(p1);
            const __m256d x2 = _mm256_loadu_pd(p2), x3 = _mm256_loadu_pd(p3);
            const __m256d t0 = _mm256_add_pd(x0, x2), t1 = _mm256_add_pd(x1, x3);
            const __m256d t2 = _mm256_sub_pd(x0, x2), t3 = TimesI(_mm256_sub_pd(x1, x3));
            _mm256_storeu_pd(p0, _mm256_add_pd(t0, t1));
            _mm256_storeu_pd(p1, CMul(_mm256_sub_pd(t0, t1), _mm256_loadu_pd(w2 + 2 * j)));
            _mm256_storeu_pd(p2, CMul(_mm256_add_pd(t2, t3), _mm256_loadu_pd(w1 + 2 * j)));
            _mm256_storeu_pd(p3, CMul(_mm256_sub_pd(t2, t3), _mm256_loadu_pd(w3 + 2 * j)));
        }
}

// The inverse stages h and 2h in one pass: for x0 .. x3 at j, j + h, j + 2h, j + 3h
// and U = exp(-i pi j / 2h), with A = x0, B = x1 U^2, C = x2 U, D = x3 U^3:
// (A + B) + (C + D), (A - B) - i (C - D), (A + B) - (C + D), (A - B) + i (C - D).
__attribute__((target("avx2"))) void InversePass4(double *x, int h, const Twiddles &tw) {
    const double *u1 = tw.w + 2 * (2 * h - 1), *u2 = tw.w + 2 * (h - 1), *u3 = tw.w3 + 2 * (h - 1);
    for (int s = 0; s < kFastFirSize; s += 4 * h)
        for (int j = 0; j < h; j += 2) {
            double *p0 = x + 2 * (s + j), *p1 = p0 + 2 * h, *p2 = p1 + 2 * h, *p3 = p2 + 2 * h;
            const __m256d a = _mm256_loadu_pd(p0);
            const __m256d b = CMulConj(_mm256_loadu_pd(p1), _mm256_loadu_pd(u2 + 2 * j));
            const __m256d c = CMulConj(_mm256_loadu_pd(p2), _mm256_loadu_pd(u1 + 2 * j));
            const __m256d d = CMulConj(_mm256_loadu_pd(p3), _mm256_loadu_pd(u3 + 2 * j));
            const __m256d ab = _mm256_add_pd(a, b), amb = _mm256_sub_pd(a, b);
            const __m256d cd = _mm256_add_pd(c, d), icmd = TimesI(_mm256_sub_pd(c, d));
            _mm256_storeu_pd(p0, _mm256_add_pd(ab, cd));
            _mm256_storeu_pd(p1, _mm256_sub_pd(amb, icmd));
            _mm256_storeu_pd(p2, _mm256_sub_pd(ab, cd));
            _mm256_storeu_pd(p3, _mm256_add_pd(amb, icmd));
        }
}

// The window (older and newer 1024 inputs) filtered into out (1024 pairs).
__attribute__((target("avx2"))) void FilterWindowAvx2(FASTFIR_UNIT *u, const double *older, const double *newer,
                                                      double *out) {
    constexpr int kHalf = kFastFirSize / 2;
    const Twiddles &tw = TwiddleTable();
    double *x = u->productBuf.get();
    // Forward: the first stage reads the two halves where they are.
    const double *t0 = tw.w + 2 * (kHalf - 1);
    for (int j = 0; j < kHalf; j += 2) {
        const __m256d a = _mm256_loadu_pd(older + 2 * j), b = _mm256_loadu_pd(newer + 2 * j);
        _mm256_storeu_pd(x + 2 * j, _mm256_add_pd(a, b));
        _mm256_storeu_pd(x + 2 * (j + kHalf), CMul(_mm256_sub_pd(a, b), _mm256_loadu_pd(t0 + 2 * j)));
    }
    for (int h = kHalf / 2; h >= 8; h /= 4) ForwardPass4(x, h, tw);
    // Forward spans 2 and 1, the product, inverse stages 1 and 2, on x0 .. x3.
    const double *f = u->spectrumReversed.get();
    for (int s = 0; s < kFastFirSize; s += 4) {
        const __m256d v0 = _mm256_loadu_pd(x + 2 * s), v1 = _mm256_loadu_pd(x + 2 * s + 4);
        const __m256d sum = _mm256_add_pd(v0, v1), diff = _mm256_sub_pd(v0, v1);  // (t0, t1), (t2, x1 - x3)
        const __m256d diffSwapped = _mm256_permute2f128_pd(diff, diff, 0x01);
        const __m256d y01 = SumDifference(sum);
        const __m256d y23 = _mm256_blend_pd(_mm256_add_pd(diff, TimesI(diffSwapped)),
                                            _mm256_sub_pd(diffSwapped, TimesI(diff)), 0xC);
        const __m256d e = SumDifference(CMul(y01, _mm256_loadu_pd(f + 2 * s)));
        const __m256d g = SumDifference(CMul(y23, _mm256_loadu_pd(f + 2 * s + 4)));
        const __m256d k = _mm256_blend_pd(g, TimesMinusI(g), 0xC);
        _mm256_storeu_pd(x + 2 * s, _mm256_add_pd(e, k));
        _mm256_storeu_pd(x + 2 * s + 4, _mm256_sub_pd(e, k));
    }
    for (int h = 4; h < kHalf; h *= 4) InversePass4(x, h, tw);
    // The last inverse stage: only its second half, the filter's output.
    for (int j = 0; j < kHalf; j += 2) {
        const __m256d a = _mm256_loadu_pd(x + 2 * j);
        const __m256d b = CMulConj(_mm256_loadu_pd(x + 2 * (j + kHalf)), _mm256_loadu_pd(t0 + 2 * j));
        _mm256_storeu_pd(out + 2 * j, _mm256_sub_pd(a, b));
    }
}

// fftBuf holds two halves of 1024 inputs; the newer one fills up, then the two
// swap roles, so nothing is moved. Whole blocks of the input are transformed where
// they are (the older half may then be the input's previous block); only the last
// block that a later window needs is copied, unless out overlaps in.
int ProcessAvx2(FASTFIR_UNIT *u, int count, const double *in, double *out) {
    double *halves[2] = {u->fftBuf.get(), u->fftBuf.get() + 2 * kFastFirBlock};
    const auto at = [](const double *p) { return reinterpret_cast<uintptr_t>(p); };
    const bool apart = at(out + 2 * (static_cast<size_t>(count) + kFastFirBlock)) <= at(in) ||
                       at(in + 2 * static_cast<size_t>(count)) <= at(out);
    int written = 0, pos = u->inPos;
    const double *older = halves[1 - u->newerHalf];
    for (int i = 0; i < count;) {
        if (apart && pos == kFastFirBlock && count - i >= kFastFirBlock) {
            FilterWindowAvx2(u, older, in + 2 * i, out + 2 * written);
            older = in + 2 * i;
            written += kFastFirBlock;
            i += kFastFirBlock;
            continue;
        }
        if (older != halves[1 - u->newerHalf])
            std::memcpy(halves[1 - u->newerHalf], older, sizeof(double) * 2 * kFastFirBlock);
        double *newer = halves[u->newerHalf];
        const int take = std::min(count - i, kFastFirSize - pos);
        std::memcpy(newer + 2 * (pos - kFastFirBlock), in + 2 * i, sizeof(double) * 2 * take);
        pos += take;
        i += take;
        older = halves[1 - u->newerHalf];
        if (pos < kFastFirSize) break;
        FilterWindowAvx2(u, older, newer, out + 2 * written);
        written += kFastFirBlock;
        u->newerHalf = 1 - u->newerHalf;
        older = newer;
        pos = kFastFirBlock;
    }
    if (older != halves[1 - u->newerHalf])
        std::memcpy(halves[1 - u->newerHalf], older, sizeof(double) * 2 * kFastFirBlock);
    u->inPos = pos;
    return written;
}

}  // namespace

FASTFIR_UNIT::~FASTFIR_UNIT() { FftUnit_Destroy(fft); }

void dsp2::DestroyFastFir(FASTFIR_UNIT *unit) { delete unit; }
void FastFirUnit_Destroy(FASTFIR_UNIT *unit) { DestroyFastFir(unit); }

FASTFIR_UNIT *FastFirUnit_Init(void) {
    auto *u = new (std::nothrow) FASTFIR_UNIT();
    if (u == nullptr) return nullptr;
    u->window.reset(new (std::nothrow) double[kFastFirTaps]);
    u->overlapBuf.reset(new (std::nothrow) double[2 * kFastFirTaps]());
    u->filterSpectrum.reset(new (std::nothrow) double[2 * kFastFirSize]());
    u->fftBuf.reset(new (std::nothrow) double[2 * kFastFirSize]());
    u->productBuf.reset(new (std::nothrow) double[2 * kFastFirSize]());
    u->spectrumReversed.reset(new (std::nothrow) double[2 * kFastFirSize]());
    u->fft = FftUnit_Init();
    if (u->fft != nullptr) FftUnit_SetFFTParamsSize(u->fft, kFastFirSize, 0, 0.0, 1.0);
    if (!Usable(u)) {
        delete u;
        return nullptr;
    }
    // Blackman-Nuttall over the 1025 taps (w[512] = 1).
    for (int i = 0; i < kFastFirTaps; ++i) {
        const double x = 2.0 * M_PI * i / (kFastFirTaps - 1);
        u->window[i] = 0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) - 0.0106411 * std::cos(3 * x);
    }
    return u;
}

void FastFirUnit_FreeMemory(FASTFIR_UNIT *unit) {
    if (unit == nullptr) return;
    unit->window.reset();
    unit->overlapBuf.reset();
    unit->filterSpectrum.reset();
    unit->fftBuf.reset();
    unit->productBuf.reset();
    unit->spectrumReversed.reset();
}

void FastFirUnit_SetupParametersFLoCut(FASTFIR_UNIT *u, double lo, double hi, double offset, double fs) {
    if (!Usable(u)) return;
    if (lo == u->loCut && hi == u->hiCut && offset == u->offset && fs == u->sampleRate) return;
    // Stored even when refused, so that repeating a refused call stays silent.
    u->loCut = lo, u->hiCut = hi, u->offset = offset, u->sampleRate = fs;
    const double fl = offset + lo, fh = offset + hi;
    const bool finite = std::isfinite(fl) && std::isfinite(fh) && std::isfinite(fs);
    if (!finite || fh <= fl || fl >= fs / 2 || fh <= -fs / 2 || fl <= -fs / 2 || fh >= fs / 2) {
        // Logged, never printed: the host's standard output is not the library's.
        my_syslog("Filter Parameter error FLoCut %g   FHiCut %g   SampleRate %g\n", fl, fh, fs);
        return;
    }
    const double nFc = (hi - lo) / fs;
    const double w = M_PI * (fl + fh) / fs;
    // g[n] = h[n] exp(-j n w) / 2048: a unit-gain band-pass centred on -(fl + fh) / 2.
    double *k = u->filterSpectrum.get();
    std::memset(k, 0, sizeof(double) * 2 * kFastFirSize);
    for (int n = -kHalf; n <= kHalf; ++n) {
        const int i = n + kHalf;
        const double h = (n == 0 ? nFc : std::sin(M_PI * nFc * n) / (M_PI * n)) * u->window[i];
        k[2 * i] = std::cos(n * w) * h / kFastFirSize;
        k[2 * i + 1] = -std::sin(n * w) * h / kFastFirSize;
    }
    Forward(u->fft, k);
    // The AVX2 path multiplies by the same spectrum in bit-reversed order (its
    // inverse has the - kernel itself, so no conjugates are needed).
    for (int b = 0; b < kFastFirSize; ++b) {
        u->spectrumReversed[2 * kReversed[b]] = k[2 * b];
        u->spectrumReversed[2 * kReversed[b] + 1] = k[2 * b + 1];
    }
    my_syslog("FastFirUnit_SetupParametersFLoCut SampleRate:%12.1f  FLoCut:%g  FHiCut:%g  Offset:%g   fCenter:%g  "
              "nFs:%g  nFc:%g  nFH:%g  nFL:%g",
              fs, fl, fh, offset, 512.0, w, nFc / 2, fh / fs, fl / fs);
}

int FastFirUnit_ProcessDataInLength(FASTFIR_UNIT *u, int count, const double *in, double *out) {
    if (!Usable(u) || in == nullptr || out == nullptr || count <= 0) return 0;
    if (HaveAvx2()) return ProcessAvx2(u, count, in, out);
    double *buf = u->fftBuf.get();
    double *prod = u->productBuf.get();
    double *overlap = u->overlapBuf.get();
    const double *response = u->filterSpectrum.get();
    const double *w = u->fft->sinCosTable;
    int written = 0, pos = u->inPos;
    for (int i = 0; i < count;) {
        // Take as many samples as fit before the buffer is full.
        const int take = std::min(count - i, kFastFirSize - pos);
        std::memcpy(overlap + 2 * (pos - kFastFirBlock), in + 2 * i, sizeof(double) * 2 * take);
        for (int t = 0; t < take; ++t) Store(buf, pos + t, in + 2 * (i + t));
        pos += take;
        i += take;
        if (pos < kFastFirSize) break;
        tarvik::dsp::ForwardButterflies(2 * kFastFirSize, buf, w);
        for (int b = 0; b < kFastFirSize; ++b) {
            const double dr = buf[2 * b], di = buf[2 * b + 1], fr = response[2 * b], fi = response[2 * b + 1];
            double *p = prod + 2 * kReversed[b];
            p[0] = dr * fr - di * fi;
            p[1] = -(dr * fi + di * fr);
        }
        tarvik::dsp::BackwardButterflies(2 * kFastFirSize, prod, w);
        std::memcpy(out + 2 * written, prod + 2 * kFastFirBlock, sizeof(double) * 2 * kFastFirBlock);
        written += kFastFirBlock;
        // The newest 1024 inputs become the first half of the next buffer.
        for (int t = 0; t < kFastFirBlock; ++t) Store(buf, t, overlap + 2 * t);
        pos = kFastFirBlock;
    }
    u->inPos = pos;
    return written;
}

void FastFirUnit_CpxMpy(int count, const double *a, const double *b, double *acc) {
    if (a == nullptr || b == nullptr || acc == nullptr) return;
    for (int k = 0; k < count; ++k) {
        const double ar = a[2 * k], ai = a[2 * k + 1], br = b[2 * k], bi = b[2 * k + 1];
        acc[2 * k] += ar * br - ai * bi;
        acc[2 * k + 1] += ar * bi + ai * br;
    }
}
