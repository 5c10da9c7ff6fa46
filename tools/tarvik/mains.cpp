// tarvik mains FILE: the mains monitor over a recording of hum, one line per second
// of audio (frequency, RMS and extremes about the previous second's mean).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "tarvik_udp.h"
#include "tarvik_util.h"
#include "tool.h"

namespace {

using namespace tool;

// Measures mains hum by feeding a recording, one second at a time, to the library's monitor, which
// works on a background thread. Each block goes in through FaxDecodeBlock2, and the figures are
// read only after the counter from GetAcBlocks has moved. The sample rate is set before the thread
// starts, and the monitor is stopped before the rate is put back to 0.
int Mains(const Args &args) {
    if (args.words.size() != 1) return Fail(kUsage, "usage: tarvik mains FILE [--channel N] [--json]");
    Audio audio;
    if (!ReadAudio(args.words[0], args, audio)) return LastFailure();
    // The monitor reads the general input ring at 44,100 or 48,000 Hz.
    const uint32_t rate = static_cast<uint32_t>(std::lround(audio.rate));
    // 44100 and 48000 pass unchanged; another rate, say 8000, is fed with 48000 as its target.
    const uint32_t target = (rate == 44100 || rate == 48000) ? rate : 48000;
    if (rate < 4000) return Fail(kBadInput, "%s: rate %u Hz is too low", args.words[0].c_str(), rate);
    SetACMonitorSampleRate(target);
    if (CreateACMonitorBackgroundThread() != 0) return Fail(kBadInput, "cannot start the mains monitor");
    const std::vector<int16_t> pcm = ToPcm16(audio.samples);
    const bool json = args.Has("json");
    const size_t second = rate;
    int printed = 0;
    // Only whole seconds count: 20,000 samples at 8000 Hz give two blocks, and the last 4000
    // samples are left out.
    for (size_t at = 0; at + second <= pcm.size(); at += second) {
        // Taken before the block goes in; read afterwards, it could already include the new block
        // and the wait would run out.
        const long before = GetAcBlocks();
        FaxDecodeBlock2(static_cast<uint32_t>(second), pcm.data() + at, 0, rate, target);
        // Up to 500 waits of 2 ms, about a second; without progress by then the loop ends, and the
        // lines already printed stand.
        for (int i = 0; i < 500 && GetAcBlocks() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (GetAcBlocks() == before) break;
        if (json)
            std::printf("{\"second\":%d,\"hz\":%.4f,\"rms\":%.1f,\"max\":%.0f,\"min\":%.0f}\n", printed, GetAcFreq(),
                        GetAcRms(), GetAcMax(), GetAcMin());
        else
            std::printf("%4d s  %8.4f Hz  RMS %8.1f  max %6.0f  min %6.0f\n", printed, GetAcFreq(), GetAcRms(),
                        GetAcMax(), GetAcMin());
        ++printed;
    }
    QuitACMonitorStuff();
    SetACMonitorSampleRate(0);
    if (printed == 0) return Fail(kBadInput, "%s: shorter than one second", args.words[0].c_str());
    return kOk;
}

RegisterCommand reg({"mains", "mains FILE [--json]       mains frequency and level, second by second", Mains,
                     {{"channel", "N", "channel of the file (default 0)"}, {"json", nullptr, "one JSON object per second"}}});

}  // namespace
