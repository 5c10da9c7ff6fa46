// tarvik devices | play FILE.wav | record SECONDS FILE.wav: the general sound path.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "play_iq.h"
#include "tarvik_sound.h"
#include "iq_input.h"
#include "tool.h"

namespace {

using namespace tool;

// Position in the input or output list from --device (default 0).
bool DevicePosition(const Args &args, uint32_t &position) {
    long p;
    if (!args.Whole("device", 0, 63, 0, p)) return false;
    position = static_cast<uint32_t>(p);
    return true;
}

const Option kDevice{"device", "N", "the Nth input (record) or output (play), from 0 (default 0)"};

std::vector<Option> PlayOptions() {
    std::vector<Option> o{kDevice};
    for (const Option &i : InputOptions()) o.push_back(i);
    for (const Option &i : PlayIqOptions()) o.push_back(i);
    return o;
}

}  // namespace

// The sound system's list of devices. Probing the sound servers (JACK) writes its
// connection errors straight to stderr; they say nothing to a user of the tool, so
// stderr is closed while the list is built.
uint32_t tool::QuietDeviceList() {
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    const uint32_t n = BuildSoundDeviceList();
    if (saved >= 0 && null >= 0) dup2(saved, STDERR_FILENO);
    if (null >= 0) close(null);
    if (saved >= 0) close(saved);
    TarvikTakeSoundError(nullptr, 0);
    return n;
}

std::string tool::SoundFailure() {
    char why[700];
    return TarvikTakeSoundError(why, sizeof why) > 0 ? std::string(": ") + why : std::string();
}

namespace {

// The devices with the numbers --device takes: inputs and outputs are counted apart.
int Devices(const Args &) {
    uint32_t n = QuietDeviceList();
    std::printf("%-5s %-6s %-4s %-4s %-4s %-40s %s\n", "input", "output", "in", "out", "gain", "name", "uid");
    int inputs = 0, outputs = 0;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t info[6];
        char name[1001];
        char uid[1100];
        if (GetSoundDeviceInfo(i, info, name) != 0) continue;
        TarvikSoundDeviceUID(i, uid, sizeof uid);
        const std::string in = info[1] > 0 ? std::to_string(inputs++) : "-";
        const std::string out = info[2] > 0 ? std::to_string(outputs++) : "-";
        std::printf("%-5s %-6s %-4u %-4u %-4s %-40s %s\n", in.c_str(), out.c_str(), info[1], info[2],
                    info[5] ? "yes" : "no", name, uid);
    }
    std::printf("\n%d input(s), %d output(s); --device N takes the number in the input column (record, "
                "decode --live) or the output column (play)\n",
                inputs, outputs);
    std::printf("\n");
    ListSdrDevices(stdout);
    return kOk;
}

int Play(const Args &args) {
    if (!args.words.empty() && args.words[0] == "iq") return PlayIq(args);
    if (args.words.size() != 1) return Fail(kUsage, "usage: tarvik play FILE.wav [--device N]");
    uint32_t position;
    if (!DevicePosition(args, position)) return kUsage;
    Audio audio;
    if (!ReadAudio(args.words[0], args, audio)) return LastFailure();
    std::vector<float> at44;
    if (!Resample(audio.samples, audio.rate, 44100.0, at44)) return kBadInput;
    const std::vector<int16_t> pcm = ToPcm16(at44);
    QuietDeviceList();
    // The ring is filled before the output starts: playback begins with the samples.
    const size_t kPart = 1 << 20;
    for (size_t at = 0; at < pcm.size(); at += kPart)
        SstvPlaySound(static_cast<int>(std::min(kPart, pcm.size() - at)), pcm.data() + at);
    // Three silent buffers (0.75 s) come first, then the file. The output is told to
    // finish before it starts: it ends when the device has played the file's last
    // sample, whatever pace the device keeps (a virtual output may run far faster
    // than real time, past the end before a later call could come).
    TarvikFinishSoundOutput();
    if (StartSoundOutput(position, 1.0) != 0)
        return Fail(kBadInput, "cannot start output %u%s", position, SoundFailure().c_str());
    const double total = static_cast<double>(pcm.size()) + 0.75 * 44100.0;
    Progress bar("play", total, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(total / 44100.0 + 10.0);
    while (int left = TarvikSoundOutputPending()) {
        bar.Update(total - left);
        if (std::chrono::steady_clock::now() > deadline) {
            StopSoundOutput();
            return Fail(kBadInput, "output %u stopped playing (%d samples left)", position, left);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bar.Update(total);
    // A sound card's own buffer is still sounding the end (the device is silent by now).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    StopSoundOutput();
    return kOk;
}

int Record(const Args &args) {
    if (args.words.size() != 2) return Fail(kUsage, "usage: tarvik record SECONDS FILE.wav [--device N]");
    double seconds;
    if (!ParseNumber(args.words[0], seconds) || !(seconds > 0) || seconds > 3600)
        return Fail(kUsage, "SECONDS must be above 0 and at most 3600");
    uint32_t position;
    if (!DevicePosition(args, position)) return kUsage;
    QuietDeviceList();
    std::vector<int16_t> skip(1 << 16);
    while (ReadSamplesFromInputBuffer(static_cast<int>(skip.size()), skip.data()) > 0) {
    }
    if (StartSoundInput(position) != 0) return Fail(kBadInput, "cannot start input %u%s", position, SoundFailure().c_str());
    const size_t want = static_cast<size_t>(seconds * 44100.0);
    std::vector<int16_t> all;
    std::vector<int16_t> buf(1 << 16);
    Progress bar("record", static_cast<double>(want), true);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 5.0);
    while (all.size() < want && std::chrono::steady_clock::now() < deadline) {
        int n = ReadSamplesFromInputBuffer(static_cast<int>(std::min(buf.size(), want - all.size())), buf.data());
        if (n > 0)
            all.insert(all.end(), buf.begin(), buf.begin() + n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bar.Update(static_cast<double>(all.size()));
    }
    StopSoundInput();
    if (!WriteAudio(args.words[1], all, 44100.0)) return kBadInput;
    std::fprintf(stderr, "%zu samples (%.2f s) written to %s\n", all.size(), all.size() / 44100.0,
                 args.words[1].c_str());
    return all.size() < want ? kBadInput : kOk;
}

RegisterCommand devices({"devices", "devices                   list the sound devices (real, then virtual)", Devices});
RegisterCommand play({"play", "play FILE.wav [--device N] play a file on output N; play iq FILE --rate HZ --mode M --freq HZ [-o out.wav]", Play, PlayOptions()});
RegisterCommand record({"record", "record SECONDS FILE.wav [--device N]  record input N (44,100 Hz mono)", Record,
                        {kDevice}});

}  // namespace
