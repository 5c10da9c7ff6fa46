// Measurements of generated audio for the tests, independent of the library's DSP:
// frequency from interpolated zero crossings, level, tone amplitude (Goertzel) and
// an averaged power spectrum (own FFT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tsupport {

// Frequency from the upward zero crossings (about `mean`), interpolated between
// samples; 0 when fewer than two crossings.
double CrossingFrequency(const std::vector<double> &x, double rate, double mean = 0.0);
double Mean(const std::vector<double> &x);
double Rms(const std::vector<double> &x);  // about zero
// Amplitude of the component at f Hz (Goertzel over the whole signal, Hann window).
double ToneAmplitude(const std::vector<double> &x, double rate, double f);
// Averaged power spectrum (Hann, 50 % overlap) of n-point blocks, n a power of two;
// n/2 + 1 bins of rate/n Hz.
std::vector<double> PowerSpectrum(const std::vector<double> &x, int n);
// Mean power of the bins from lo to hi Hz.
double BandPower(const std::vector<double> &spectrum, double rate, int n, double lo, double hi);
// One channel of interleaved 16-bit values as doubles.
std::vector<double> Channel(const int16_t *v, size_t frames, int channels, int channel);

}  // namespace tsupport
