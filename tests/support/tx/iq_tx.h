// Test transmitter for IQ recordings: complex baseband signals (carriers, AM, FM,
// single-sideband tones, Morse-keyed carriers) at a given rate, and their encoding
// into the recording formats (8-bit unsigned, 16-, 24-, 32-bit signed little-endian,
// interleaved I then Q). Written from the formats' definitions; no library code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iqtx {

// Interleaved complex samples (I, Q) as doubles.
using Iq = std::vector<double>;

// amplitude * exp(j 2 pi f t) for `count` samples.
Iq Carrier(double f, double rate, size_t count, double amplitude);
// AM: carrier at f, envelope amplitude * (1 + depth cos(2 pi tone t)).
Iq Am(double f, double tone, double depth, double rate, size_t count, double amplitude);
// FM: carrier at f, deviation `dev` Hz by a sine of `tone` Hz.
Iq Fm(double f, double tone, double dev, double rate, size_t count, double amplitude);
// A carrier keyed on and off: `keys` holds one on/off flag per element of
// `elementSeconds`, raised-cosine edges of `edgeSeconds`.
Iq Keyed(double f, const std::vector<int> &keys, double elementSeconds, double edgeSeconds, double rate,
         double amplitude);
// Morse keying of a text: dot 1, dash 3 units on, 1 off between elements, 3 between
// letters, 7 between words ('1' dot, '2' dash patterns of ITU-R M.1677).
std::vector<int> MorseKeys(const std::string &text);
// AM of an audio signal (in -1..1 at `audioRate`): carrier at f, envelope
// amplitude * (1 + depth * audio), the audio taken to `rate` by linear interpolation.
Iq AmAudio(double f, const std::vector<float> &audio, double audioRate, double depth, double rate,
           double amplitude);
// Upper sideband of an audio signal with its suppressed carrier at f: the audio's
// analytic signal (a 255-tap windowed Hilbert transformer) moved up to f, so an
// audio tone of a Hz lies at f + a. Amplitude of a full-scale tone: `amplitude`.
Iq UsbAudio(double f, const std::vector<float> &audio, double audioRate, double rate, double amplitude);
// Sum of two signals of equal length (the shorter is padded).
Iq Add(const Iq &a, const Iq &b);
// Adds seeded white Gaussian noise of the given RMS per component.
void AddNoise(Iq &s, double rms, uint64_t seed);

// Encodes to a recording format: 8 bits: round(v) + 128, 16: round(v), 24:
// round(v * 256), 32: round(v * 65536), each clamped to its range.
std::vector<uint8_t> Encode(const Iq &s, int bits);
// Writes `header` bytes (zeros) then the encoded samples; false on failure.
bool WriteFile(const std::string &path, const Iq &s, int bits, size_t header = 0);

}  // namespace iqtx
