// tarvik clip play|convert|info: the library's clip player (MP3 and WAV, normalised
// to 44,100 Hz stereo).
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tarvik_audio.h"
#include "tarvik_sound.h"
#include "tool.h"

namespace {

using namespace tool;

// One table serves all three verbs, so each help text names the verb it applies to; a null second
// field marks a switch that takes no value.
const std::vector<Option> kOptions = {
    {"device", "N", "play on the Nth output (default 0)"},
    {"volume", "V", "play: volume, 1 = as recorded (default 1)"},
    {"loop", nullptr, "play: repeat until interrupted"},
    {"json", nullptr, "info: one JSON object"},
};

// Picks the loader from the last three letters of the path, in either case, not from the file's
// contents. Returns false after reporting through Fail, so the caller takes its exit code from
// LastFailure.
bool Load(const std::string &path, CliporaRecord &r) {
    std::string upper = path;
    // The cast to unsigned char matters for non-ASCII path bytes: toupper is undefined for
    // negative values other than EOF.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The length test comes first because size() - 3 would wrap on a shorter path and compare
    // would throw.
    const bool mp3 = upper.size() >= 3 && upper.compare(upper.size() - 3, 3, "MP3") == 0;
    const bool wav = upper.size() >= 3 && upper.compare(upper.size() - 3, 3, "WAV") == 0;
    if (!mp3 && !wav) {
        Fail(kUsage, "%s: the clip player takes files ending in .mp3 or .wav", path.c_str());
        return false;
    }
    if ((mp3 ? LoadMp3ToBuffer(path.c_str(), &r) : LoadWavToBuffer(path.c_str(), &r)) != 0) {
        Fail(kBadInput, "%s: cannot be loaded (see the library log)", path.c_str());
        return false;
    }
    return true;
}

int Clip(const Args &args) {
    if (args.words.size() < 2) return Fail(kUsage, "usage: tarvik clip play FILE | convert FILE OUT.wav | info FILE");
    const std::string verb = args.words[0], path = args.words[1];
    if (verb == "convert") {
        if (args.words.size() != 3) return Fail(kUsage, "usage: tarvik clip convert FILE OUT.wav");
        // Conversion bypasses Load and its suffix check. One result code blames the source; any
        // other nonzero result is reported against the output file.
        const uint32_t r = ConvertCliporaFile(path.c_str(), args.words[2].c_str());
        if (r == TARVIK_CLIP_NOT_LOADED) return Fail(kBadInput, "%s: cannot be loaded", path.c_str());
        if (r != 0) return Fail(kBadInput, "%s: cannot be written", args.words[2].c_str());
        std::fprintf(stderr, "%s -> %s (44,100 Hz stereo)\n", path.c_str(), args.words[2].c_str());
        return kOk;
    }
    if (verb == "info") {
        CliporaRecord r{};
        if (!Load(path, r)) return LastFailure();
        // count holds interleaved left and right values, hence the halving: 882,000 values are
        // 441,000 frames, or 10 s.
        const double seconds = r.count / 2.0 / 44100.0;
        if (args.Has("json"))
            std::printf("{\"file\":%s,\"rate\":%u,\"channels\":%u,\"values\":%u,\"seconds\":%.3f}\n",
                        JsonString(path).c_str(), r.rate, r.channels, r.count, seconds);
        else
            std::printf("%s: %u values, %.3f s at %u Hz, %u channels (after normalising)\n", path.c_str(), r.count,
                        seconds, r.rate, r.channels);
        ReleaseCliporaClip(&r);
        return kOk;
    }
    if (verb != "play") return Fail(kUsage, "unknown clip command '%s' (play, convert or info)", verb.c_str());
    long device;
    double volume;
    if (!args.Whole("device", 0, 63, 0, device) || !args.Number("volume", 0, 16, 1, volume)) return kUsage;
    BuildSoundDeviceList();
    SetCliporaOutputDevice(static_cast<int32_t>(device));
    InitCliporaFunctions();
    CliporaRecord r{};
    // Volume is passed in 256ths, rounded to nearest: 1 gives 256, 0.5 gives 128, and the limit of
    // 16 gives 4096.
    r.volume = static_cast<uint32_t>(volume * 256 + 0.5);
    r.loop = args.Has("loop") ? 1 : 0;
    // The record carries volume and loop in, and playback state out: the loop below polls its
    // isPlaying and index, so it must stay alive until the slot is stopped.
    const uint32_t slot = PlayCliporaFile(1, path.c_str(), 0, 0, &r);
    if (slot == TARVIK_CLIP_NOT_LOADED) return Fail(kBadInput, "%s: cannot be loaded or played", path.c_str());
    if (slot == TARVIK_CLIP_ALL_BUSY) return Fail(kBadInput, "no free clip slot");
    const double seconds = r.count / 2.0 / 44100.0;
    Progress bar("clip", seconds, !r.loop);
    while (r.isPlaying) {
        bar.Update(r.index / 2.0 / 44100.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last buffer
    // The slot is stopped before the clip is released, so that output has ended by the time its
    // record is given up.
    StopCliporaSoundOutput(static_cast<int32_t>(slot));
    ReleaseCliporaClip(&r);
    return kOk;
}

// Registers the command during static initialisation; kOptions must stay above it, since objects
// in one source file are initialised in order of definition.
RegisterCommand reg({"clip", "clip play FILE [--device N] | convert FILE OUT.wav | info FILE  MP3/WAV clips", Clip,
                     kOptions});

}  // namespace
