// A plain windowed-sinc rate converter for tests: converts a whole buffer from one
// rate to another as a host would before handing audio to a decoder.
//
// Each output sample is the input convolved with a Blackman-windowed sinc centred
// on its exact position; the sinc's cut-off is the lower of the two Nyquist
// frequencies (times 0.95), so downsampling does not alias. Slow (no polyphase
// table) but exact enough for test signals.
#pragma once

#include <vector>

namespace tsupport {

std::vector<float> ResampleSinc(const std::vector<float> &in, double fromRate, double toRate, int halfTaps = 24);

}  // namespace tsupport
