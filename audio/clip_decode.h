// Whole-clip decoding for the clip player: MP3 through libmpg123 (files and bytes in
// memory) and WAV by its chunks. Each call has its own decoder state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace clips {

struct Pcm {
    uint32_t rate = 0;
    uint32_t channels = 0;
    std::vector<int16_t> values;  // interleaved
};

// Largest clip kept: 30 minutes of 48,000 Hz stereo.
constexpr size_t kMaxValues = 30u * 60u * 48000u * 2u;

// MP3: ID3/APE tags skipped, the encoder's delay and padding removed where the
// file's LAME tag gives them (gapless). A change of rate or channels mid-stream
// ends the clip there; a damaged stream keeps what decoded. False when nothing did.
bool DecodeMp3File(const char *path, Pcm &out);
bool DecodeMp3Memory(const uint8_t *data, size_t size, Pcm &out);

// WAV (RIFF/WAVE): PCM 8, 16, 24 or 32 bits or IEEE float 32/64, plain or
// extensible format, chunks in any order; reads are bounded by the file. False (with
// a log line) for anything else.
bool DecodeWavMemory(const uint8_t *data, size_t size, Pcm &out);
bool DecodeWavFile(const char *path, Pcm &out);

// Reads a whole file (up to limit bytes). False when it cannot.
bool ReadFile(const char *path, std::vector<uint8_t> &out, size_t limit);

// Converts to 44,100 Hz stereo: each channel resampled on its own, mono doubled.
// False for a rate of 0, channels other than 1 or 2, or no values.
bool Normalise(Pcm &pcm);

}  // namespace clips
