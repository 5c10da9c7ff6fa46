// What the SDR sources share inside the library.
#pragma once

#include <functional>

#include "sdr/spectrum.h"

namespace tarvik::sdr {

// Size and rate of the display unit; false before set_up_display_fft.
bool DisplayGeometry(int &fftSize, double &rate);
// Runs `use` on the display unit while no other caller uses it; false before set-up.
bool WithDisplay(const std::function<void(SpectrumView &)> &use);

}  // namespace tarvik::sdr
