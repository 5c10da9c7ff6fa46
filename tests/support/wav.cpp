#include "support/wav.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace tsupport {
namespace {
uint32_t Le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void Put32(std::string &s, uint32_t v) { for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i))); }
void Put16(std::string &s, uint16_t v) { s.push_back(static_cast<char>(v)); s.push_back(static_cast<char>(v >> 8)); }
}  // namespace

bool ReadWav(const std::string &path, WavData &out) {
    out = WavData{};
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return false;
    size_t pos = 12;
    int format = 0, bits = 0, channels = 0, rate = 0;
    while (pos + 8 <= b.size()) {
        uint32_t size = Le32(&b[pos + 4]);
        size_t body = pos + 8;
        size_t avail = b.size() - body;
        if (!std::memcmp(&b[pos], "fmt ", 4) && size >= 16 && avail >= 16) {
            format = Le16(&b[body]);
            channels = Le16(&b[body + 2]);
            rate = static_cast<int>(Le32(&b[body + 4]));
            bits = Le16(&b[body + 14]);
            if (format == 0xFFFE && size >= 40 && avail >= 26) format = Le16(&b[body + 24]);
        } else if (!std::memcmp(&b[pos], "data", 4)) {
            if (channels <= 0 || bits <= 0 || (bits % 8)) return false;
            size_t bytes = std::min<size_t>(size, avail);
            size_t step = static_cast<size_t>(bits / 8);
            size_t count = bytes / step;
            out.samples.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                const unsigned char *p = &b[body + i * step];
                float v;
                if (format == 3 && bits == 32) { std::memcpy(&v, p, 4); v *= 32767.0f; }
                else if (format != 1) return false;
                else if (bits == 8) v = (p[0] - 128) * 256.0f;
                else if (bits == 16) v = static_cast<int16_t>(Le16(p));
                else if (bits == 24) v = static_cast<float>(static_cast<int32_t>(p[0] << 8 | p[1] << 16 | static_cast<uint32_t>(p[2]) << 24) >> 16);
                else if (bits == 32) v = static_cast<float>(static_cast<int32_t>(Le32(p)) / 65536.0);
                else return false;
                if (v > 32767) v = 32767;
                if (v < -32768) v = -32768;
                out.samples.push_back(static_cast<int16_t>(v));
            }
            out.channels = channels;
            out.sampleRate = rate;
            out.samples.resize(out.samples.size() / channels * channels);
            return true;
        }
        pos = body + size + (size & 1);
    }
    return false;
}

bool WriteWav(const std::string &path, const WavData &wav) {
    if (wav.channels <= 0 || wav.sampleRate <= 0) return false;
    std::string h = "RIFF";
    uint32_t dataBytes = static_cast<uint32_t>(wav.samples.size() * 2);
    Put32(h, 36 + dataBytes);
    h += "WAVEfmt ";
    Put32(h, 16);
    Put16(h, 1);
    Put16(h, static_cast<uint16_t>(wav.channels));
    Put32(h, static_cast<uint32_t>(wav.sampleRate));
    Put32(h, static_cast<uint32_t>(wav.sampleRate * wav.channels * 2));
    Put16(h, static_cast<uint16_t>(wav.channels * 2));
    Put16(h, 16);
    h += "data";
    Put32(h, dataBytes);
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    for (int16_t s : wav.samples) {
        unsigned char le[2] = {static_cast<unsigned char>(s), static_cast<unsigned char>(static_cast<uint16_t>(s) >> 8)};
        ok = ok && std::fwrite(le, 1, 2, f) == 2;
    }
    return std::fclose(f) == 0 && ok;
}

std::vector<float> ChannelAsFloat(const WavData &wav, int channel) {
    std::vector<float> out;
    if (wav.channels <= 0 || channel < 0 || channel >= wav.channels) return out;
    out.reserve(wav.samples.size() / wav.channels);
    for (size_t i = static_cast<size_t>(channel); i < wav.samples.size(); i += static_cast<size_t>(wav.channels))
        out.push_back(wav.samples[i] / 32768.0f);
    return out;
}

}  // namespace tsupport
