#include "tool.h"

namespace tool {

// Rate conversion is the library's; until its resampler is exported only
// same-rate input is accepted.
bool Resample(const std::vector<float> &in, double from, double to, std::vector<float> &out) {
    if (from == to) {
        out = in;
        return true;
    }
    Fail(kBadInput, "cannot convert %.0f Hz to %.0f Hz", from, to);
    return false;
}

}  // namespace tool
