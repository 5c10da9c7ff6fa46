// Streaming sound-file reader and WAV writer of the virtual sound devices, over
// libsndfile: the reader takes whatever libsndfile reads (WAV of any sample format,
// AIFF, FLAC, ...) with any channel count, and delivers 16-bit frames, converted to
// the device's rate when the file has another.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class WavReader {
public:
    WavReader();
    ~WavReader();
    WavReader(const WavReader &) = delete;
    WavReader &operator=(const WavReader &) = delete;

    // Opens the file; with deviceRate > 0 and a file of another rate, Read delivers
    // frames at deviceRate (a ratio beyond 1:1000 either way is refused). On false,
    // error() says why.
    bool Open(const std::string &path, double deviceRate = 0);
    // Reads up to `frames` frames as 16-bit samples with `channels` channels: extra
    // file channels are dropped, a mono file is duplicated; a sample that is not a
    // number is silence. Returns frames read, 0 at the end.
    uint32_t Read(int16_t *out, uint32_t frames, int channels);
    int rate() const { return rate_; }
    int channels() const { return channels_; }
    const std::string &error() const { return error_; }

private:
    struct Impl;
    uint32_t ReadFile(int16_t *out, uint32_t frames, int channels);
    bool Refill();
    std::unique_ptr<Impl> impl_;
    int rate_ = 0, channels_ = 0;
    std::string error_;
};

class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    // 16-bit PCM WAV. On false, error() says why.
    bool Open(const std::string &path, int rate, int channels);
    void Write(const int16_t *frames, uint32_t count);
    void Close();  // completes the header
    uint64_t frames() const { return frames_; }
    const std::string &error() const { return error_; }

private:
    void *file_ = nullptr;  // SNDFILE
    uint64_t frames_ = 0;
    std::string error_;
};
