// Shared steps of the SITOR-B signal tests: one initialisation per program, tuning,
// feeding audio in chunks and reading the text ring back.
#pragma once

#include <string>
#include <vector>

#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace sitorb_test {

// Initialises the decoders once and resets them before each use.
void ResetDecoders(int inverted = 0, double centre = 1000.0, int maxSecs = 30, int requiredMinError = 0);

// Drains and returns the decoder's unread text.
std::string ReadText(int decoder);

// Feeds a signal (float, -1..1 scaled to 16-bit) in chunks of `chunk` samples.
void Feed(int decoder, const std::vector<float> &signal, int chunk = 44100);

// Resets, decodes the signal and returns its text.
std::string Decode(const std::vector<float> &signal, int inverted = 0, double centre = 1000.0,
                   int chunk = 44100);

}  // namespace sitorb_test
