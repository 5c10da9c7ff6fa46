// Inside the audio generator, for its tests.
#pragma once

#include <cstdint>

namespace audiogen {

double ClampFrequency(double f);
double ClampPhaseOffset(double degrees);
// Copies the sweep settings from the block now (the thread does it every 10 ms).
void CopySweepSettings();

}  // namespace audiogen
