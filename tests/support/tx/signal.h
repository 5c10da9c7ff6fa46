// Test signals: continuous-phase tone, FSK and MSK generators and seeded noise.
//
// All generators produce floats at a stated sample rate with amplitude 1.0 unless
// given another; the phase is continuous across symbol boundaries, so a keyed
// signal has no clicks a real transmitter would not make.
#pragma once

#include <cstdint>
#include <vector>

namespace tsupport {

// Appends `count` samples of a sine of `freq` Hz, continuing from `phase` (radians),
// which is updated so that the next call continues without a jump.
void AppendTone(std::vector<float> &out, double freq, int count, double rate, double &phase,
                double amplitude = 1.0);

// Frequency-shift keying: bit 1 is sent on `mark` Hz, bit 0 on `space` Hz, at `baud`
// symbols per second. Symbol boundaries fall at exact multiples of rate/baud samples
// (rounded per symbol, so no drift accumulates over long messages).
std::vector<float> Fsk(const std::vector<int> &bits, double mark, double space, double baud, double rate,
                       double amplitude = 1.0);

// MSK as used by ACARS (1,200 Hz for one bit sense, 2,400 Hz for the other at 2,400
// baud): frequency-shift keying whose deviation is half the bit rate, phase continuous.
// Identical to Fsk with those parameters; named for readability in tests.
std::vector<float> Msk(const std::vector<int> &bits, double f1, double f0, double baud, double rate,
                       double amplitude = 1.0);

// Seeded white Gaussian noise. Add() adds noise so that the signal-to-noise ratio,
// with the noise power measured in `bandwidth` Hz, is `snrDb`. The signal power is
// measured over the non-silent part of the buffer (|x| above 1e-6), so leading and
// trailing silence does not change the SNR. The noise is white over 0..rate/2, so
// the total noise power is the in-band power times (rate/2)/bandwidth.
class Noise {
public:
    explicit Noise(uint64_t seed);
    double Gaussian();  // one N(0,1) sample
    void Add(std::vector<float> &signal, double snrDb, double bandwidth, double rate);
    // Adds noise of a given RMS value.
    void AddRms(std::vector<float> &signal, double rms);

private:
    uint64_t state_;
    bool haveSpare_ = false;
    double spare_ = 0;
    double Uniform();  // (0, 1)
};

// Mean power of the samples whose magnitude exceeds 1e-6.
double SignalPower(const std::vector<float> &signal);

// Float samples (-1..1) to 16-bit with clipping; `gain` scales first.
std::vector<int16_t> ToInt16(const std::vector<float> &signal, double gain = 32767.0);

// Appends `count` zeros.
void AppendSilence(std::vector<float> &out, int count);

}  // namespace tsupport
