// Drives the library's SSTV receiver synchronously over a whole signal and collects
// the pictures it completes, for the signal tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarvik_sstv.h"
#include "support/signal.h"
#include "support/tx/sstv_tx.h"

namespace sstvtest {

struct Received {
    int modeIndex = -1;
    int visCode = -1;
    int state = 0;             // 5 finished, 6 abandoned
    double usedFreqOffset = 0;
    double autoSkew = 1.0;
    double autoOffset = 0;
    double figureOfMerit = 0;
    long startSample = 0;      // input sample at which the picture was started
    sstvtx::Image picture;     // drawn with the settings below
};

struct RxOptions {
    bool autoSlant = false;  // measure skew and offset and redraw with them
    int forceMode = -1;      // mode index: start at once instead of waiting for a VIS
};

// Receiver to a known state: initialised, state 0, skew 1, default offset, own bitmap.
void ResetReceiver();
// Feeds all samples; returns every picture finished or abandoned (and one still being
// received at the end, with state 1).
std::vector<Received> Decode(const std::vector<int16_t> &samples, const RxOptions &options = {});
// Table index of a test-encoder mode.
int LibraryIndex(const sstvtx::ModeSpec &mode);
// The test-side signal as 16-bit samples (optionally with seeded noise at snrDb in 3 kHz).
std::vector<int16_t> Signal(const sstvtx::ModeSpec &mode, const sstvtx::Image &picture,
                            const sstvtx::Options &options, double snrDb = 1000, uint64_t seed = 1);
// The picture a mode can carry: colour test card, or its luminance for the grey modes.
sstvtx::Image Expected(const sstvtx::ModeSpec &mode, const sstvtx::Image &card);

// Checks with gtest expectations: a row near the top and one near the bottom lie within
// a pixel (or 0.22 ms where pixels are shorter) of where they belong, and agree.
void ExpectInPlace(const sstvtx::Image &want, const sstvtx::Image &got, double pixelMs, double pixels = 1.0);
// The test-side encoder's test card in this mode comes back in it at minPsnr or better,
// in place, after automatic slant.
void CheckTestEncoderRoundTrip(const sstvtx::ModeSpec &mode, double minPsnr, double pixels = 1.0);
// The same through the library's own transmitter.
void CheckLibraryRoundTrip(const sstvtx::ModeSpec &mode, double minPsnr, double pixels = 1.0);

}  // namespace sstvtest
