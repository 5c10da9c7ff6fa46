// The mains monitor's per-block measurement, for its tests and the tool.
#pragma once

#include <cstdint>

namespace acmonitor {

struct Result {
    double rms = 0, max = 0, min = 0, freq = 0, mean = 0;
};

// State kept from block to block: the previous block's mean (truncated), the last
// sample and the samples since the last counted crossing.
class Block {
public:
    // Measures one block of n samples taken at rate Hz. False for an empty block.
    bool Process(const int16_t *samples, int n, double rate, Result &out);

private:
    int dcOffset_ = 0;
    int previous_ = 0;
    int sinceCrossing_ = 0;
};

}  // namespace acmonitor
