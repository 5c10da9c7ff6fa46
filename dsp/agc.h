// Look-ahead peak AGC and S-meter.
#pragma once

#include <cstdint>

#include "tarvik_dsp.h"

namespace dsp2 {
// Sizes the buffers of the records below, in which agc.cpp carries levels, averages and buffer
// positions from one process call to the next.
constexpr int kAgcLineSize = 2048;  // delay line and level window entries
}

struct AGC_UNIT {
    uint8_t agcOn = 1;
    uint8_t useHang = 0;
    int32_t threshold = 0;
    int32_t manualGain = 0;
    int32_t decay = 0;
    double sampleRate = 100.0;
    double slopeFactor = 0.0;
    double manualGainLinear = 0.0;
    // Smoothed levels in log10 units, 0 being full scale; Gain uses the larger of the two.
    double decayLevel = -5.0, attackLevel = -5.0;
    double attackRiseCoef = 0.0, attackFallCoef = 0.0, decayRiseCoef = 0.0, decayFallCoef = 0.0;
    double fixedGain = 0.0;
    double kneeLevel = 0.0;
    double gainSlope = 0.0;
    double peakLevel = -16.0;
    int32_t delayIndex = 0, levelIndex = 0;
    int32_t delayLength = 1;
    int32_t windowLength = 1;
    int32_t hangLength = 0;
    int32_t hangCount = 0;
    // Two doubles per entry: a complex sample, or a real one in the second.
    double delayLine[2 * dsp2::kAgcLineSize] = {};
    double levelWindow[dsp2::kAgcLineSize] = {};
};

struct SMETER_UNIT {
    double average = -120.0;
    double peak = -999.0;
    double sampleRate = 1.0;
    double fastAverage = -120.0, slowAverage = -120.0;
    double fastCoef = 1.0, slowCoef = 1.0;
};
