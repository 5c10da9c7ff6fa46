// A plain windowed-sinc rate converter for tests that feed recordings to decoders
// at another rate. Slow and simple: every output sample is a sum over 2 x 32 input
// samples of a Blackman-windowed sinc whose cut-off is 0.45 of the lower rate.
#pragma once

#include <vector>

namespace tsupport {

std::vector<float> ResampleForTest(const std::vector<float> &in, double fromRate, double toRate);

}  // namespace tsupport
