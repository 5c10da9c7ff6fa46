// Tone display: a coarse spectrum of a decoder's audio for the host to draw, as a row
// of columns (DSC and SITOR-B: 250 columns of 10 Hz over 0..2500 Hz; ALE later).
//
// The newest block of audio goes through an FFT unit of the library (its display
// path: default flat-top window, averaging 1, log powers) as the complex pairs
// (0.0, sample), and its screen conversion turns the span into Columns levels on a
// screen `height` high from maxDb (top) to minDb (bottom); a full-scale 16-bit sine
// reads about 0 dB. Each column is the screen offset from the top (larger is weaker)
// or, with higherIsStronger, the height above the bottom.
//
// Make allocates (once; later calls keep what was made) and is the only call that
// may; Show runs on the decoder's thread, Copy on any thread (a copy taken during a
// Show may mix two consecutive displays, column by column). What Make allocated is
// kept until Release: decoder records live as long as the library, and their
// workers may still run while the process exits, so there is no destructor.
#pragma once

#include <array>
#include <atomic>
#include <span>

#include "tarvik_dsp.h"

namespace tarvik::dsp {

struct ToneScreen {
    int startHz = 0;
    int stopHz = 2500;
    int height = 1023;
    double maxDb = 40.0;
    double minDb = -50.0;
    bool higherIsStronger = false;
};

template <int Columns>
class ToneDisplay {
public:
    // FFT of fftSize points at `rate`. False (and logged by the caller) without memory.
    bool Make(double rate, int fftSize, const ToneScreen &screen);
    bool Ready() const { return unit_ != nullptr && input_ != nullptr; }
    // Frees what Make allocated (no Show may run meanwhile).
    void Release();
    // The unit (tests look at how it is set up).
    const FFT_UNIT *Unit() const { return unit_; }
    const double *Input() const { return input_; }

    // Spectrum of the samples `first` then `second` (oldest first; the first fftSize
    // of them, zero-padded after), its span moved up by shiftHz.
    void Show(std::span<const float> first, std::span<const float> second = {}, int shiftHz = 0);
    // All columns to `value`.
    void Fill(int value) {
        for (auto &c : columns_) c.store(value, std::memory_order_relaxed);
    }
    void Copy(int *out) const {
        for (int c = 0; c < Columns; ++c) out[c] = columns_[static_cast<size_t>(c)].load(std::memory_order_relaxed);
    }

private:
    FFT_UNIT *unit_ = nullptr;
    double *input_ = nullptr;  // fftSize complex pairs
    int size_ = 0;
    ToneScreen screen_{};
    std::array<std::atomic<int>, Columns> columns_{};
};

// Made for the column counts in use (tone_display.cpp).
extern template class ToneDisplay<250>;
extern template class ToneDisplay<120>;

}  // namespace tarvik::dsp
