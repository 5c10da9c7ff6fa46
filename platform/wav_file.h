// Minimal streaming WAV reader and writer for the virtual sound devices: 16-bit
// PCM (the reader also takes 8-bit unsigned and 32-bit float), any channel count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class WavReader {
public:
    WavReader() = default;
    ~WavReader();
    WavReader(const WavReader &) = delete;
    WavReader &operator=(const WavReader &) = delete;

    bool Open(const std::string &path);
    // Reads up to `frames` frames as 16-bit samples with `channels` channels: extra
    // file channels are dropped, a mono file is duplicated. Returns frames read.
    uint32_t Read(int16_t *out, uint32_t frames, int channels);
    int rate() const { return rate_; }
    int channels() const { return channels_; }

private:
    std::FILE *f_ = nullptr;
    int rate_ = 0, channels_ = 0, bits_ = 0, format_ = 0;
    uint64_t remaining_ = 0;  // bytes of sample data left
};

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    bool Open(const std::string &path, int rate, int channels);
    void Write(const int16_t *frames, uint32_t count);
    void Close();  // patches the sizes into the header
    uint64_t frames() const { return frames_; }

private:
    std::FILE *f_ = nullptr;
    int channels_ = 0;
    uint64_t frames_ = 0;
};
