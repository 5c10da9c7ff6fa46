// Fast FIR band-pass by overlap-save.
//
// The 2048-point buffer holds the previous 1024 inputs followed by the new
// ones. Each full buffer is transformed, multiplied by the filter's spectrum
// and transformed back; its second half is then the linear convolution of the
// input with the 1025 taps (delay 512). The forward and reverse transforms
// have opposite kernels and no scaling, so the taps carry the 1/2048.
#include "dsp/fast_fir.h"

#include "dsp/fft.h"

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
           u->productBuf;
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
    my_syslog("FastFirUnit_SetupParametersFLoCut SampleRate:%12.1f  FLoCut:%g  FHiCut:%g  Offset:%g   fCenter:%g  "
              "nFs:%g  nFc:%g  nFH:%g  nFL:%g",
              fs, fl, fh, offset, 512.0, w, nFc / 2, fh / fs, fl / fs);
}

int FastFirUnit_ProcessDataInLength(FASTFIR_UNIT *u, int count, const double *in, double *out) {
    if (!Usable(u) || in == nullptr || out == nullptr || count <= 0) return 0;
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
