#include "platform/wav_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {
uint32_t U32(const unsigned char *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t U16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void PutU32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutU16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
}  // namespace

WavReader::~WavReader() {
    if (f_) std::fclose(f_);
}

bool WavReader::Open(const std::string &path) {
    if (f_) std::fclose(f_);
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) return false;
    unsigned char hdr[12];
    if (std::fread(hdr, 1, 12, f_) != 12 || std::memcmp(hdr, "RIFF", 4) || std::memcmp(hdr + 8, "WAVE", 4)) {
        std::fclose(f_);
        f_ = nullptr;
        return false;
    }
    bool haveFormat = false;
    for (;;) {
        unsigned char ch[8];
        if (std::fread(ch, 1, 8, f_) != 8) break;
        uint32_t size = U32(ch + 4);
        if (!std::memcmp(ch, "fmt ", 4) && size >= 16 && size < 1024) {
            unsigned char fmt[1024];
            if (std::fread(fmt, 1, size, f_) != size) break;
            format_ = U16(fmt);
            channels_ = U16(fmt + 2);
            rate_ = static_cast<int>(U32(fmt + 4));
            bits_ = U16(fmt + 14);
            if (format_ == 0xFFFE && size >= 26) format_ = U16(fmt + 24);  // extensible: sub-format
            if (size & 1) std::fgetc(f_);
            haveFormat = true;
        } else if (!std::memcmp(ch, "data", 4) && haveFormat) {
            remaining_ = size;
            bool ok = channels_ > 0 && channels_ <= 64 && rate_ > 0 &&
                      ((format_ == 1 && (bits_ == 16 || bits_ == 8)) || (format_ == 3 && bits_ == 32));
            if (ok) return true;
            break;
        } else {
            if (std::fseek(f_, static_cast<long>(size + (size & 1)), SEEK_CUR) != 0) break;
        }
    }
    std::fclose(f_);
    f_ = nullptr;
    return false;
}

uint32_t WavReader::Read(int16_t *out, uint32_t frames, int channels) {
    if (!f_ || frames == 0) return 0;
    const uint32_t bytesPerSample = static_cast<uint32_t>(bits_ / 8);
    const uint32_t frameBytes = bytesPerSample * static_cast<uint32_t>(channels_);
    uint64_t avail = remaining_ / frameBytes;
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(frames, avail));
    std::vector<unsigned char> raw(static_cast<size_t>(want) * frameBytes);
    size_t got = raw.empty() ? 0 : std::fread(raw.data(), frameBytes, want, f_);
    remaining_ -= got * frameBytes;
    if (got < want) remaining_ = 0;
    for (size_t i = 0; i < got; ++i) {
        for (int c = 0; c < channels; ++c) {
            int src = std::min(c, channels_ - 1);
            const unsigned char *p = raw.data() + i * frameBytes + static_cast<size_t>(src) * bytesPerSample;
            int16_t v;
            if (format_ == 3) {
                float x;
                std::memcpy(&x, p, 4);
                x = std::clamp(x * 32768.0f, -32768.0f, 32767.0f);
                v = x == x ? static_cast<int16_t>(x) : 0;  // a NaN sample is silence
            } else if (bits_ == 8) {
                v = static_cast<int16_t>((p[0] - 128) * 256);
            } else {
                v = static_cast<int16_t>(U16(p));
            }
            out[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = v;
        }
    }
    return static_cast<uint32_t>(got);
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string &path, int rate, int channels) {
    Close();
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) return false;
    channels_ = channels;
    frames_ = 0;
    unsigned char h[44] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    PutU32(h + 16, 16);
    PutU16(h + 20, 1);
    PutU16(h + 22, static_cast<uint16_t>(channels));
    PutU32(h + 24, static_cast<uint32_t>(rate));
    PutU32(h + 28, static_cast<uint32_t>(rate * channels * 2));
    PutU16(h + 32, static_cast<uint16_t>(channels * 2));
    PutU16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    return std::fwrite(h, 1, 44, f_) == 44;
}

void WavWriter::Write(const int16_t *frames, uint32_t count) {
    if (!f_ || count == 0) return;
    unsigned char buf[4096];
    size_t total = static_cast<size_t>(count) * static_cast<size_t>(channels_), done = 0;
    while (done < total) {
        size_t n = std::min<size_t>(total - done, sizeof buf / 2);
        for (size_t i = 0; i < n; ++i) PutU16(buf + 2 * i, static_cast<uint16_t>(frames[done + i]));
        std::fwrite(buf, 2, n, f_);
        done += n;
    }
    frames_ += count;
}

void WavWriter::Close() {
    if (!f_) return;
    uint64_t bytes = frames_ * static_cast<uint64_t>(channels_) * 2;
    uint32_t data = bytes > 0xFFFFFFF0u ? 0xFFFFFFF0u : static_cast<uint32_t>(bytes);
    unsigned char b[4];
    PutU32(b, data + 36);
    std::fseek(f_, 4, SEEK_SET);
    std::fwrite(b, 1, 4, f_);
    PutU32(b, data);
    std::fseek(f_, 40, SEEK_SET);
    std::fwrite(b, 1, 4, f_);
    std::fclose(f_);
    f_ = nullptr;
}
