// Test-side rate conversion for recordings: a plain windowed-sinc interpolator
// (Kaiser window, beta 8, 32 taps per side at the lower rate, tabulated at
// 1024 points per input sample, cut-off 0.45 of the
// lower rate), evaluated directly at every output instant. Slow but exact enough for
// feeding recordings to decoders; the library's own resampler is tested elsewhere.
#pragma once

#include <vector>

namespace tsupport {

std::vector<float> ResampleSinc(const std::vector<float> &in, double fromRate, double toRate);

}  // namespace tsupport
