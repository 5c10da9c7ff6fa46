// The shared recordings of real signals, for tests: found in shared/recordings
// beside the project's root (a work tree one level further down looks one level
// further up), or where the environment variable TARVIK_RECORDINGS points. Tests
// skip, saying so, when they are absent.
#pragma once

#include <string>
#include <vector>

namespace tsupport {

// The recordings folder, or "" when there is none.
std::string RecordingsDir();

// A file below the recordings folder ("acars/acars_burst_a_48k.wav"), or "".
std::string RecordingPath(const std::string &relative);

struct Recording {
    double rate = 0;
    std::vector<std::vector<float>> channels;  // each channel, -1..1
};

// Reads an audio recording: a WAV file, or raw signed 16-bit little-endian mono
// named NAME_RATE.s16le.raw. False for anything else (bit and byte dumps).
bool ReadRecording(const std::string &path, Recording &out);

// Every audio recording below the folder (relative paths, sorted).
std::vector<std::string> AudioRecordings();

// Converts the rate through the library's fractional resampler, as a host does.
std::vector<float> ResampleWithLibrary(const std::vector<float> &in, double from, double to);

}  // namespace tsupport
