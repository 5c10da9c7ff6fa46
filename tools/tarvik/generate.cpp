// tarvik generate tone|noise|sweep: test signals from the library's audio generator,
// written to a stereo WAV file (-o) or played on an output device (--device N).
#include <sndfile.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarvik_audio.h"
#include "tarvik_sound.h"
#include "tool.h"

namespace {

using namespace tool;

// The entries without a value name are switches: Generate asks only whether they are present.
const std::vector<Option> kOptions = {
    {"output", "FILE.wav", "write a 44,100 Hz stereo WAV file", 'o'},
    {"device", "N", "play on the Nth output instead"},
    {"seconds", "S", "length (default 2; a one-shot sweep: its own length)"},
    {"freq", "HZ", "tone frequency (default 1000)"},
    {"wave", "NAME", "tone: sine, square, sawtooth, triangle or pulse (default sine)"},
    {"color", "NAME", "noise: white or pink (default white)"},
    {"level", "L", "volume, 1 = full scale (default 0.5)"},
    {"right", "L", "right-channel volume (default: the same as --level)"},
    {"phase", "DEG", "tone phase offset in degrees"},
    {"from", "HZ", "sweep start (default 100)"},
    {"to", "HZ", "sweep end (default 10000)"},
    {"rate", "HZ/S", "sweep speed: Hz per second, or the log rate with --log (default 1000)"},
    {"log", nullptr, "logarithmic sweep"},
    {"reverse", nullptr, "sweep back from the end to the start"},
    {"once", nullptr, "one sweep, then silence"},
};

// The index is the genType that Generate stores, from sine = 0 to pulse = 6. Slots 4 and 5 are the
// noise types, left blank so that no --wave name, not even an empty one, can select them.
// Reordering the array would change the signals.
int WaveNumber(const std::string &name) {
    const char *names[] = {"sine", "square", "sawtooth", "triangle", "", "", "pulse"};
    for (int i = 0; i < 7; ++i)
        if (*names[i] && name == names[i]) return i;
    return -1;
}

// v holds left and right samples in turn, so its length is twice the number of frames. Writing
// fewer frames than asked counts as failure.
bool WriteStereo(const std::string &path, const std::vector<int16_t> &v) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) {
        Fail(kBadInput, "cannot write %s: %s", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    const sf_count_t frames = static_cast<sf_count_t>(v.size() / 2);
    const bool ok = sf_writef_short(f, v.data(), frames) == frames;
    sf_close(f);
    if (!ok) Fail(kBadInput, "cannot write %s", path.c_str());
    return ok;
}

// Checks the arguments first, fills one generator block for the chosen signal, starts the
// generator, then either renders to memory and saves a file or plays for the requested time.
int Generate(const Args &args) {
    if (args.words.size() != 1)
        return Fail(kUsage, "usage: tarvik generate tone|noise|sweep [options] (-o FILE.wav | --device N)");
    const std::string kind = args.words[0];
    if (kind != "tone" && kind != "noise" && kind != "sweep")
        return Fail(kUsage, "unknown signal '%s' (tone, noise or sweep)", kind.c_str());
    // Equal answers mean that both or neither were given, and both cases are refused.
    if (args.Has("output") == args.Has("device")) return Fail(kUsage, "give either -o FILE.wav or --device N");
    double seconds, freq, level, right, phase, from, to, rate;
    long device;
    // The order matters: the chain is evaluated left to right, so level already has its value when
    // it serves as the default for right.
    if (!args.Number("seconds", 0.01, 3600, 2, seconds, false, "s") ||
        !args.Number("freq", 0.1, 22000, 1000, freq, false, "Hz") || !args.Number("level", 0, 1, 0.5, level) ||
        !args.Number("right", 0, 1, level, right) || !args.Number("phase", -360, 360, 0, phase, false, "degrees") ||
        !args.Number("from", 0.1, 22000, 100, from, false, "Hz") ||
        !args.Number("to", 0.1, 22000, 10000, to, false, "Hz") ||
        !args.Number("rate", 0.001, 1e7, 1000, rate, false, "Hz/s") || !args.Whole("device", 0, 63, 0, device))
        return kUsage;
    auto block = std::make_unique<AudioGeneratorBlock>();
    // Everything not set below stays zero, so only source 0 is enabled for a tone or noise, and no
    // source for a sweep.
    std::memset(block.get(), 0, sizeof *block);
    if (kind == "tone") {
        const int wave = WaveNumber(args.Get("wave", "sine"));
        if (wave < 0) return Fail(kUsage, "bad --wave '%s'", args.Get("wave").c_str());
        block->enabled[0] = 1;
        block->genType[0] = wave;
        block->freq[0] = freq;
        block->phaseOffset[0] = phase;
        block->volL[0] = level;
        block->volR[0] = right;
    } else if (kind == "noise") {
        const std::string color = args.Get("color", "white");
        if (color != "white" && color != "pink") return Fail(kUsage, "bad --color '%s'", color.c_str());
        block->enabled[0] = 1;
        // These two numbers are the slots that WaveNumber leaves blank.
        block->genType[0] = color == "pink" ? 5 : 4;
        block->volL[0] = level;
        block->volR[0] = right;
    } else {
        block->startFreqValue = from;
        block->endFreqValue = to;
        block->rateValue = rate;
        block->sweepLog = args.Has("log") ? 1 : 0;
        block->sweepReverse = args.Has("reverse") ? 1 : 0;
        block->amplitudeLeftValue = level;
        block->amplitudeRightValue = right;
    }
    SyncPhases();
    // The block lives until Generate returns, which is after QuitAudioGeneratorStuff; keep that
    // order, because the generator is handed a bare pointer.
    CreateAudioGeneratorBackgroundThread(block.get());
    if (kind == "sweep") {
        if (args.Has("once"))
            TriggerOneShotSweep();
        else
            SetSweepEnabled(1);
    } else {
        SetSweepEnabled(0);
    }
    int code = kOk;
    if (args.Has("output")) {
        // Two seconds make 88,200 frames, hence 176,400 values in the interleaved buffer.
        const size_t frames = static_cast<size_t>(seconds * 44100);
        std::vector<int16_t> all(2 * frames);
        // Renders a quarter of a second at a time. The last block takes what is left: 50,000
        // frames are four blocks of 11,025 and one of 5,900. The offset is doubled because at
        // counts frames, not values.
        for (size_t at = 0; at < frames; at += 11025) {
            const int n = static_cast<int>(std::min<size_t>(11025, frames - at));
            FillFromAudioGenerator(n, all.data() + 2 * at);
        }
        if (!WriteStereo(args.Get("output"), all)) code = kBadInput;
        if (!args.Has("quiet") && code == kOk)
            std::fprintf(stderr, "%s: %zu frames (%.2f s, 44,100 Hz stereo) written to %s\n", kind.c_str(), frames,
                         frames / 44100.0, args.Get("output").c_str());
    } else {
        QuietDeviceList();
        if (StartSoundOutputStereo(static_cast<uint32_t>(device), 1.0) != 0) {
            // The code is kept and not returned here, so that the generator is still shut down
            // below.
            code = Fail(kBadInput, "cannot start output %ld%s", device, SoundFailure().c_str());
        } else {
            Progress bar("generate", seconds, true);
            const auto start = std::chrono::steady_clock::now();
            // Playing time is measured on the steady clock, so changes to the system time do not
            // affect it. The check comes about every 50 ms, so playback can run over by roughly
            // that much.
            for (;;) {
                const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // Updating before the exit test lets the bar reach 100%.
                bar.Update(t);
                if (t >= seconds) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            StopSoundOutput();
        }
    }
    // File and device output, successful or not, both end here with the sweep off and the
    // generator stopped.
    SetSweepEnabled(0);
    QuitAudioGeneratorStuff();
    return code;
}

// Constructed at static initialization, which is how the command becomes known without a call from
// elsewhere.
RegisterCommand reg({"generate",
                     "generate tone|noise|sweep [-o FILE.wav | --device N]  test signals from the audio generator",
                     Generate, kOptions});

}  // namespace
