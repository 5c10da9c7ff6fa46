#include "dsp/tone_display.h"

#include <algorithm>
#include <cstdlib>

namespace tarvik::dsp {

template <int Columns>
bool ToneDisplay<Columns>::Make(double rate, int fftSize, const ToneScreen &screen) {
    if (unit_ == nullptr) {
        unit_ = FftUnit_Init();
        if (unit_ != nullptr) {
            FftUnit_ResetFFT(unit_);
            FftUnit_SetFFTAve(unit_, 1);
            FftUnit_SetFFTParamsSize(unit_, fftSize, 0, 0.0, rate);
            size_ = fftSize;
        }
    }
    if (input_ == nullptr) input_ = static_cast<double *>(std::calloc(2 * static_cast<size_t>(fftSize), sizeof(double)));
    screen_ = screen;
    if (!Ready()) return false;
    // The unit makes its display buffer at the first display call: have that happen
    // here, so that showing never allocates.
    FftUnit_PutInDisplayFFT(unit_, size_, input_);
    FftUnit_ResetFFT(unit_);
    return true;
}

template <int Columns>
void ToneDisplay<Columns>::Show(std::span<const float> first, std::span<const float> second, int shiftHz) {
    if (!Ready()) return;
    double *iq = input_;
    int n = 0;
    for (auto part : {first, second})
        for (size_t i = 0; i < part.size() && n < size_; ++i, ++n) {
            iq[2 * n] = 0.0;
            iq[2 * n + 1] = part[i];
        }
    for (; n < size_; ++n) iq[2 * n] = iq[2 * n + 1] = 0.0;
    FftUnit_PutInDisplayFFT(unit_, size_, iq);
    // Where more bins than columns fall on the span, the last bin lands on column
    // Columns itself: one entry more than the display has.
    std::array<int32_t, Columns + 1> y;
    std::array<double, Columns + 1> dB;
    y.fill(screen_.height);
    dB.fill(screen_.minDb);
    FftUnit_GetScreenIntegerFFTDataMaxHeight(unit_, screen_.height, Columns, screen_.startHz + shiftHz,
                                             screen_.stopHz + shiftHz, y.data(), dB.data(), screen_.maxDb,
                                             screen_.minDb);
    for (int c = 0; c < Columns; ++c)
        columns_[static_cast<size_t>(c)].store(screen_.higherIsStronger ? screen_.height - y[static_cast<size_t>(c)]
                                                                         : y[static_cast<size_t>(c)],
                                               std::memory_order_relaxed);
}

template <int Columns>
void ToneDisplay<Columns>::Release() {
    if (unit_ != nullptr) FftUnit_Destroy(unit_);
    std::free(input_);
    unit_ = nullptr;
    input_ = nullptr;
}

template class ToneDisplay<250>;
template class ToneDisplay<120>;

}  // namespace tarvik::dsp
