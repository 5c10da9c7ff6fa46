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
    // As the file's own rate, and converted to a device rate as the virtual input does.
    std::vector<int16_t> frames(2 * 4096);
    for (double deviceRate : {0.0, 44100.0}) {
        WavReader reader;
        if (!reader.Open(path, deviceRate)) continue;
        // A bounded number of frames: a low file rate becomes up to 1,000 times more.
        size_t total = 0;
        for (int channels : {1, 2})
            for (uint32_t n; total < (1u << 20) && (n = reader.Read(frames.data(), 4096 / channels, channels)) > 0;)
                total += n;
    }
    std::remove(path.c_str());
    return 0;
}
