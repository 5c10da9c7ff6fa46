// Reading and writing 16-bit PCM WAV files (through libsndfile), for tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tsupport {

struct WavData {
    int sampleRate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved frames
};

// Reads a sound file (WAV of any sample format, or whatever else libsndfile reads)
// into 16-bit samples.
// Returns false (and leaves `out` empty) on anything it cannot read.
bool ReadWav(const std::string &path, WavData &out);

// Writes 16-bit PCM. Returns false when the file cannot be written.
bool WriteWav(const std::string &path, const WavData &wav);

// One channel of a WAV as floats in -1..1.
std::vector<float> ChannelAsFloat(const WavData &wav, int channel);

}  // namespace tsupport
