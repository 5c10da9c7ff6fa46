/*
 * Finds recorded signals on disk, loads them as float channels and converts their rate.
 * RecordingsDir searches afresh on each call, and RecordingPath and AudioRecordings give an empty
 * result when it finds no folder. AudioRecordings lists relative names while ReadRecording opens
 * the path as given, so a listed name goes through RecordingPath in between.
 */
#include "support/recordings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/wav.h"
#include "tarvik_dsp.h"

namespace tsupport {

std::string RecordingsDir() {
    std::vector<std::string> roots;
    // The environment's folder is tried first; if it is not a directory, the search falls through
    // to the two project locations.
    if (const char *env = std::getenv("TARVIK_RECORDINGS")) roots.push_back(env);
    roots.push_back(std::string(TARVIK_SOURCE_DIR) + "/../shared/recordings");
    roots.push_back(std::string(TARVIK_SOURCE_DIR) + "/../../shared/recordings");
    for (const auto &r : roots)
        if (std::filesystem::is_directory(r)) return r;
    return "";
}

std::string RecordingPath(const std::string &relative) {
    const std::string dir = RecordingsDir();
    if (dir.empty()) return "";
    const std::string path = dir + "/" + relative;
    return std::filesystem::is_regular_file(path) ? path : "";
}

namespace {
bool EndsWith(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

bool ReadRecording(const std::string &path, Recording &out) {
    // Clearing first keeps channels of an earlier read out of a refused one. After a false return
    // the rate may still be set.
    out = Recording{};
    if (EndsWith(path, ".wav")) {
        WavData wav;
        if (!ReadWav(path, wav) || wav.channels < 1) return false;
        out.rate = wav.sampleRate;
        for (int c = 0; c < wav.channels; ++c) out.channels.push_back(ChannelAsFloat(wav, c));
        return true;
    }
    if (EndsWith(path, ".s16le.raw")) {
        const std::string name = std::filesystem::path(path).filename().string();
        // The rate lies between the last underscore and the first dot after it:
        // "burst_a_48000.s16le.raw" gives 48000. Text that is not a number makes atof return 0,
        // which is refused below.
        const size_t underscore = name.rfind('_'), dot = name.find('.', underscore);
        if (underscore == std::string::npos || dot == std::string::npos) return false;
        out.rate = std::atof(name.substr(underscore + 1, dot - underscore - 1).c_str());
        std::ifstream f(path, std::ios::binary);
        std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Written as !(rate > 0) so that a NaN rate is refused too; rate <= 0 would let it
        // through.
        if (!(out.rate > 0) || bytes.size() < 2) return false;
        // Halving drops an odd last byte. The low byte comes first: bytes 0x00 0x80 form -32768,
        // which scales to -1.0.
        std::vector<float> samples(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<float>(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8)) / 32768.0f;
        out.channels.push_back(std::move(samples));
        return true;
    }
    return false;
}

std::vector<std::string> AudioRecordings() {
    std::vector<std::string> out;
    const std::string dir = RecordingsDir();
    if (dir.empty()) return out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string p = e.path().string();
        if (e.is_regular_file() && (EndsWith(p, ".wav") || EndsWith(p, ".s16le.raw")))
            out.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    // Directory iteration has no specified order, so sorting is what makes the list repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<float> ResampleWithLibrary(const std::vector<float> &in, double from, double to) {
    if (from == to) return in;
    constexpr int kBlock = 65536;
    const double ratio = from / to;
    RESAMPLER_UNIT *unit = FractionalResamplerUnit_Init(kBlock);
    if (unit == nullptr) return {};
    // The ratio is input samples per output sample, so a full block yields about kBlock / ratio:
    // 48,000 to 44,100 Hz gives 60211, and two places are added to spare.
    std::vector<double> block(kBlock), produced(static_cast<size_t>(kBlock / ratio) + 2);
    std::vector<float> out;
    // The same unit goes through all the blocks, so the converter is not started anew at each
    // block edge.
    for (size_t at = 0; at < in.size(); at += kBlock) {
        const int n = static_cast<int>(std::min<size_t>(kBlock, in.size() - at));
        std::copy_n(in.begin() + static_cast<long>(at), n, block.begin());
        const int m = FractionalResamplerUnit_ResampleRealLength(unit, n, block.data(), produced.data(), ratio);
        out.insert(out.end(), produced.begin(), produced.begin() + m);
    }
    // This call still needs the unit, so the unit itself is freed after it.
    FractionalResamplerUnit_FreeMemory(unit);
    std::free(unit);
    return out;
}

}  // namespace tsupport
