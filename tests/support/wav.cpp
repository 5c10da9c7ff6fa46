/*
 * Converts between sound files and interleaved 16-bit samples through libsndfile, and picks one
 * channel out of such samples as floats. ReadWav fills a WavData that WriteWav and ChannelAsFloat
 * take as it stands; reading multiplies by 32768 and ChannelAsFloat divides by the same number.
 * The two file functions hold their handle for one call only, and close it before each return that
 * follows a successful open.
 */
#include "support/wav.h"

#include <sndfile.h>

#include <algorithm>

namespace tsupport {

bool ReadWav(const std::string &path, WavData &out) {
    out = WavData{};
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (f == nullptr) return false;
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        sf_close(f);
        return false;
    }
    // Every format is read as floats in -1..1 and scaled by 32,768 (exact for 8- and
    // 16-bit files); the rest is limited to 16 bits, truncated toward zero.
    std::vector<float> block(4096 * static_cast<size_t>(info.channels));
    out.samples.reserve(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_count_t got;
    while ((got = sf_readf_float(f, block.data(), 4096)) > 0)
        for (sf_count_t i = 0; i < got * info.channels; ++i) {
            const float v = block[static_cast<size_t>(i)] * 32768.0f;
            // NaN is the one value that differs from itself; it becomes 0 because its conversion
            // to an integer is undefined. A sample of 1.0 scales to 32768 and is held at 32767.
            out.samples.push_back(v == v ? static_cast<int16_t>(std::clamp(v, -32768.0f, 32767.0f)) : int16_t{0});
        }
    sf_close(f);
    out.channels = info.channels;
    out.sampleRate = info.samplerate;
    return true;
}

bool WriteWav(const std::string &path, const WavData &wav) {
    if (wav.channels <= 0 || wav.sampleRate <= 0) return false;
    SF_INFO info{};
    info.samplerate = wav.sampleRate;
    info.channels = wav.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    // Whole frames only: 7 stereo samples give 3 frames and the last value is dropped.
    const sf_count_t frames = static_cast<sf_count_t>(wav.samples.size() / static_cast<size_t>(wav.channels));
    const bool ok = sf_writef_short(f, wav.samples.data(), frames) == frames;
    return sf_close(f) == 0 && ok;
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
