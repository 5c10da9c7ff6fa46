// Fuzz target: clip decoding of arbitrary bytes as WAV and as MP3 held in memory,
// then the normalisation to 44,100 Hz stereo.
#include <cstdint>
#include <vector>

#include "audio/clip_decode.h"
#include "tarvik_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    clips::Pcm pcm;
    if (clips::DecodeWavMemory(data, size, pcm)) clips::Normalise(pcm);
    uint32_t rate = 0, channels = 0, values = 0;
    if (decode_mp3(data, size, nullptr, &rate, &channels, &values) == 0) {
        std::vector<int16_t> out(values);
        get_decoded_mp3(values, out.data());
    }
    return 0;
}
