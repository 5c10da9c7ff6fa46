// Fuzz target: a recording read by the waterfall's file reader and blocks handed to
// the NDB view. The input is the file; its first bytes choose positions, counts
// and the sample width.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "tarvik_sdr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool setUp = false;
    if (!setUp) {
        set_up_display_fft(1024, 8000);
        static uint8_t ndb[64 * 8 * 4];
        SetNbbBitmap(ndb, 64 * 4, 4, 64, 8, 8000, -130, 0);
        setUp = true;
    }
    if (size < 12) return 0;
    uint32_t pos, bytes;
    std::memcpy(&pos, data, 4);
    std::memcpy(&bytes, data + 4, 4);
    const int bits = 8 * (1 + data[8] % 4);
    const int count = static_cast<int>(data[9] | data[10] << 8) - 100;
    const int row = static_cast<int>(data[11] % 12) - 2;
    static const std::string path = "/tmp/tarvik_fuzz_waterfall_" + std::to_string(getpid()) + ".iq";
    if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    WaterfallReadSetFilePosition(path.c_str(), pos % (size + 16));
    const uint64_t got = WaterfallReadDataReadBytes(bytes % (2 * size + 1));
    WaterfallReadProcessData(count, 0, bits);  // no waterfall runs: refused, never queued
    if (got > 0) {
        WaterfallReadSetFilePosition(path.c_str(), 0);
        WaterfallReadDataReadBytes(got);
    }
    const int frames = static_cast<int>(size / (bits / 4));
    const int n = count < 0 ? count : count % (frames + 1);
    ProcessNdbIqData(n, data, row, bits, 300000, nullptr, 300.0 + (data[8] % 9) - 4);
    ProcessDecodeNdbIqData(n, data, 0, bits, 0, count * 7);
    std::remove(path.c_str());
    return 0;
}
