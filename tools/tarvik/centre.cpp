// Finding an FSK signal in a recording (stand-in until the library's FFT unit is in).
#include "tool.h"

namespace tool {
bool FindCentre(const std::vector<float> &, double, double, double, double, double, double &) { return false; }
}  // namespace tool
