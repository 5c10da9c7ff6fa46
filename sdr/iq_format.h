// IQ recording formats: sample conversion, byte positions, the host's chain
// description, and the canonical WAV header of the file output. Pure functions
// with no globals: the fuzz targets drive them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik::sdr {

// Bytes of one component (I or Q) for a bit width: 1, 2, 3, 4; 0 for any other width.
int ComponentBytes(int bits);
// Bytes of one complex sample (I and Q).
inline int FrameBytes(int bits) { return 2 * ComponentBytes(bits); }

// Converts count complex samples of the given width into interleaved doubles:
//   8 bits: unsigned byte - 128;  16: signed little-endian as it is;
//   24: signed 24-bit little-endian / 256;  32: signed 32-bit little-endian / 65536.
// bytes holds count * FrameBytes(bits) bytes, out 2 * count doubles. False (nothing
// written) for an unsupported width or null pointers.
bool ConvertIq(const uint8_t *bytes, size_t count, int bits, double *out);

// Byte offset of second t in a recording: offset + whole frames, floor(t * rate)
// frames, so a position never lands inside a sample or between I and Q. -1 for a
// negative or non-finite time or rate, or an unsupported width.
int64_t BytePosition(double seconds, double rate, int bits, int64_t offset);

// One file of a chain.
struct ChainEntry {
    std::string path;
    double start = 0;     // seconds from the start of the chain
    double duration = 0;  // seconds
    int32_t offset = 0;   // header bytes
    int32_t extra[3] = {};
    bool Contains(double t) const { return t >= start && t <= start + duration; }
};

constexpr size_t kChainHeaderBytes = 10000;
constexpr size_t kChainEntryBytes = 1000;
constexpr size_t kChainPathBytes = 500;
constexpr int kChainMaxFiles = 255;  // the count is one byte

// Bytes a chain description of `count` files occupies.
constexpr size_t ChainBytes(int count) { return kChainHeaderBytes + kChainEntryBytes * static_cast<size_t>(count); }

// Reads a chain description of `size` bytes (count u8 at 0; per file i at
// 10000 + 1000 i: path (NUL within 500 bytes), start f64, duration f64, offset i32,
// 3 x i32). Refuses (false, reason in *why) a description shorter than its count
// needs, no files, a path without its NUL or empty, a start or duration that is
// negative or not finite, a zero duration, or a negative offset.
bool ParseChain(const uint8_t *desc, size_t size, std::vector<ChainEntry> &out, std::string *why);

// Index of the first file whose span contains t, or -1.
int FindChainFile(const std::vector<ChainEntry> &chain, double t);

// The canonical 44-byte header of a mono 16-bit 44,100 Hz WAV with `samples` samples.
void MakeWavHeader(uint8_t out[44], uint32_t samples);

constexpr uint32_t kWavMaxSamples = (0xFFFFFFFFu - 36u) / 2u;

// Checks that a file's first bytes are the canonical header this output writes
// (RIFF/WAVE, a 16-byte fmt chunk, PCM, 1 channel, 44,100 Hz, 16 bits, data chunk at
// 36) and that its sizes agree with the file size (a data size may fall short of the
// file only by a trailing odd byte). On success *samples is the sample count.
bool CheckCanonicalWav(const uint8_t *header, size_t headerBytes, uint64_t fileSize, uint32_t *samples,
                       std::string *why);

}  // namespace tarvik::sdr
