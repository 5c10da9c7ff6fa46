// Fuzz target: files the virtual WAV input is pointed at, of any content. The input
// is written to a scratch file because the reader streams from a path.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/tarvik_fuzz_wav_" + std::to_string(getpid()) + ".wav";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    WavReader reader;
    if (reader.Open(path)) {
        std::vector<int16_t> frames(2 * 4096);
        for (int channels : {1, 2})
            while (reader.Read(frames.data(), 4096 / channels, channels) > 0) {
            }
    }
    std::remove(path.c_str());
    return 0;
}
