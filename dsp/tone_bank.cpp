/*
 * Supplies the sliding bank's oscillators with a shared cosine table and wrapping phase steps.
 */
#include "dsp/tone_bank.h"

namespace tarvik::dsp::tone_bank_detail {

const double *CosineTable() {
    static const auto table = [] {
        static double t[kTableSize];
        for (int i = 0; i < kTableSize; ++i) t[i] = std::cos(2.0 * M_PI * i / kTableSize);
        return t;
    }();
    return table;
}

uint32_t PhaseStep(double hz, double rate) {
    double cycles = rate > 0.0 && std::isfinite(hz) ? hz / rate : 0.0;
    // Floor keeps negative tones in range: -0.25 becomes 0.75.
    cycles -= std::floor(cycles);
    // A fraction just below 1 can round to 2^32, which the mask wraps to 0.
    return static_cast<uint32_t>(std::llround(cycles * 4294967296.0) & 0xffffffffLL);
}

}  // namespace tarvik::dsp::tone_bank_detail
