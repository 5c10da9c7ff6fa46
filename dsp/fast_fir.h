// Fast FIR band-pass: 1025 complex taps applied by overlap-save with 2048-point transforms.
#pragma once

#include <memory>

#include "tarvik_dsp.h"

namespace dsp2 {
constexpr int kFastFirTaps = 1025;
constexpr int kFastFirSize = 2048;
constexpr int kFastFirBlock = 1024;
}  // namespace dsp2

struct FASTFIR_UNIT {
    double loCut = -1.0, hiCut = 1.0;
    double offset = 1.0;
    double sampleRate = 1.0;
    int inPos = dsp2::kFastFirBlock;
    int newerHalf = 1;  // AVX2 path: the half of fftBuf that takes the new samples
    std::unique_ptr<double[]> window;          // kFastFirTaps
    std::unique_ptr<double[]> overlapBuf;      // complex pairs [kFastFirTaps]
    std::unique_ptr<double[]> filterSpectrum;  // complex pairs [kFastFirSize]
    std::unique_ptr<double[]> fftBuf;          // complex pairs [kFastFirSize], bit-reversed order
    std::unique_ptr<double[]> productBuf;      // complex pairs [kFastFirSize]: spectrum product
    std::unique_ptr<double[]> spectrumReversed;  // filterSpectrum in bit-reversed order (AVX2 path)
    FFT_UNIT *fft = nullptr;
    ~FASTFIR_UNIT();
};

namespace dsp2 {
void DestroyFastFir(FASTFIR_UNIT *unit);
}
