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
// exp(-i)). Two complex values per register; the same sums as the other path up to
// rounding (about 1e-15 of full scale).

// exp(+i pi j / h) for j < h, for each half-size h = 1, 2, 4 .. 1024 at offset h - 1.
struct Twiddles {
    double w[2 * kFastFirSize];
    Twiddles() {
        for (int h = 1; h < kFastFirSize; h *= 2)
            for (int j = 0; j < h; ++j) {
                w[2 * (h - 1 + j)] = std::cos(M_PI * j / h);
                w[2 * (h - 1 + j) + 1] = std::sin(M_PI * j / h);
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

// The transform of the window [older half, newer half] into x, in bit-reversed
// order: the first stage reads the two halves where they are.
__attribute__((target("avx2"))) void ForwardDif(const double *older, const double *newer, double *x, const double *tw) {
    constexpr int kHalf = kFastFirSize / 2;
    const double *t0 = tw + 2 * (kHalf - 1);
    for (int j = 0; j < kHalf; j += 2) {
        const __m256d a = _mm256_loadu_pd(older + 2 * j), b = _mm256_loadu_pd(newer + 2 * j);
        _mm256_storeu_pd(x + 2 * j, _mm256_add_pd(a, b));
        _mm256_storeu_pd(x + 2 * (j + kHalf), CMul(_mm256_sub_pd(a, b), _mm256_loadu_pd(t0 + 2 * j)));
    }
    for (int h = kHalf / 2; h >= 2; h /= 2) {
        const double *t = tw + 2 * (h - 1);
        for (int s = 0; s < kFastFirSize; s += 2 * h)
            for (int j = 0; j < h; j += 2) {
                double *pa = x + 2 * (s + j), *pb = pa + 2 * h;
                const __m256d a = _mm256_loadu_pd(pa), b = _mm256_loadu_pd(pb);
                _mm256_storeu_pd(pa, _mm256_add_pd(a, b));
                _mm256_storeu_pd(pb, CMul(_mm256_sub_pd(a, b), _mm256_loadu_pd(t + 2 * j)));
            }
    }
    for (int s = 0; s < kFastFirSize; s += 4) {  // h = 1: neighbours, two pairs per step
        const __m256d v0 = _mm256_loadu_pd(x + 2 * s), v1 = _mm256_loadu_pd(x + 2 * s + 4);
        const __m256d a = _mm256_permute2f128_pd(v0, v1, 0x20), b = _mm256_permute2f128_pd(v0, v1, 0x31);
        const __m256d sum = _mm256_add_pd(a, b), diff = _mm256_sub_pd(a, b);
        _mm256_storeu_pd(x + 2 * s, _mm256_permute2f128_pd(sum, diff, 0x20));
        _mm256_storeu_pd(x + 2 * s + 4, _mm256_permute2f128_pd(sum, diff, 0x31));
    }
}

// The inverse of x (bit-reversed) back to natural order; only its second half,
// the filter's output, is formed, in out.
__attribute__((target("avx2"))) void InverseDit(double *x, const double *tw, double *out) {
    for (int s = 0; s < kFastFirSize; s += 4) {  // h = 1
        const __m256d v0 = _mm256_loadu_pd(x + 2 * s), v1 = _mm256_loadu_pd(x + 2 * s + 4);
        const __m256d a = _mm256_permute2f128_pd(v0, v1, 0x20), b = _mm256_permute2f128_pd(v0, v1, 0x31);
        const __m256d sum = _mm256_add_pd(a, b), diff = _mm256_sub_pd(a, b);
        _mm256_storeu_pd(x + 2 * s, _mm256_permute2f128_pd(sum, diff, 0x20));
        _mm256_storeu_pd(x + 2 * s + 4, _mm256_permute2f128_pd(sum, diff, 0x31));
    }
    const __m256d conj = _mm256_set_pd(-0.0, 0.0, -0.0, 0.0);  // exp(-i): the table's conjugates
    constexpr int kHalf = kFastFirSize / 2;
    for (int h = 2; h < kHalf; h *= 2) {
        const double *t = tw + 2 * (h - 1);
        for (int s = 0; s < kFastFirSize; s += 2 * h)
            for (int j = 0; j < h; j += 2) {
                double *pa = x + 2 * (s + j), *pb = pa + 2 * h;
                const __m256d a = _mm256_loadu_pd(pa);
                const __m256d b = CMul(_mm256_loadu_pd(pb), _mm256_xor_pd(_mm256_loadu_pd(t + 2 * j), conj));
                _mm256_storeu_pd(pa, _mm256_add_pd(a, b));
                _mm256_storeu_pd(pb, _mm256_sub_pd(a, b));
            }
    }
    const double *t = tw + 2 * (kHalf - 1);
    for (int j = 0; j < kHalf; j += 2) {
        const __m256d a = _mm256_loadu_pd(x + 2 * j);
        const __m256d b = CMul(_mm256_loadu_pd(x + 2 * (j + kHalf)), _mm256_xor_pd(_mm256_loadu_pd(t + 2 * j), conj));
        _mm256_storeu_pd(out + 2 * j, _mm256_sub_pd(a, b));
    }
}

// The window (older and newer 1024 inputs) filtered into out (1024 pairs).
__attribute__((target("avx2"))) void FilterWindowAvx2(FASTFIR_UNIT *u, const double *older, const double *newer,
                                                      double *out) {
    const double *tw = TwiddleTable().w;
    double *x = u->productBuf.get();
    ForwardDif(older, newer, x, tw);
    const double *f = u->spectrumReversed.get();
    for (int b = 0; b < kFastFirSize; b += 2)
        _mm256_storeu_pd(x + 2 * b, CMul(_mm256_loadu_pd(x + 2 * b), _mm256_loadu_pd(f + 2 * b)));
    InverseDit(x, tw, out);
}

// fftBuf holds two halves of 1024 inputs; the newer one fills up, then the two
// swap roles, so nothing is moved.
int ProcessAvx2(FASTFIR_UNIT *u, int count, const double *in, double *out) {
    double *halves[2] = {u->fftBuf.get(), u->fftBuf.get() + 2 * kFastFirBlock};
    int written = 0, pos = u->inPos;
    for (int i = 0; i < count;) {
        double *newer = halves[u->newerHalf];
        const int take = std::min(count - i, kFastFirSize - pos);
        std::memcpy(newer + 2 * (pos - kFastFirBlock), in + 2 * i, sizeof(double) * 2 * take);
        pos += take;
        i += take;
        if (pos < kFastFirSize) break;
        FilterWindowAvx2(u, halves[1 - u->newerHalf], newer, out + 2 * written);
        written += kFastFirBlock;
        u->newerHalf = 1 - u->newerHalf;
        pos = kFastFirBlock;
    }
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
