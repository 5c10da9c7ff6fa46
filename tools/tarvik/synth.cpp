// tarvik synth BANK: a sound of the SN76477-style synthesizer, from a small bank of
// presets, written to a WAV file (-o) or played (--device N).
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tarvik_audio.h"
#include "tarvik_sound.h"
#include "tool.h"

namespace {

using namespace tool;

// Renders one preset of a synthesizer to a WAV file or plays it on an output device. Synth picks a
// preset, initialises a board buffer and lets the preset write its parameters straight into that
// buffer. Neither the mixing nor the playing call is handed the board, so both depend on the
// earlier Init76477 call. Both paths start the release phase of a gated sound about a third of the
// way through.
const std::vector<Option> kOptions = {
    {"output", "FILE.wav", "write 44,100 Hz mono", 'o'},
    {"device", "N", "play on the Nth output instead"},
    {"seconds", "S", "length (default 2)"},
    {"list", nullptr, "list the presets"},
};

struct Preset {
    const char *name;
    const char *what;
    // Writes only what differs from the state Init76477 leaves; beep writes nothing at all.
    void (*set)(Sound76477 &);
};

// The position is also the number a user may type, so reordering changes what `synth 1` plays.
const Preset kPresets[] = {
    {"beep", "1 kHz sine with the default fades", [](Sound76477 &) {}},
    {"siren", "VCO swept by a 0.5 Hz triangle SLF", [](Sound76477 &r) {
         r.vcoFreq = 700;
         r.slfFreq = 0.5f;
         r.slfWave = 1;
         r.slfDepth = 0.05f;
         r.slfModulatesVco = 1;
     }},
    {"engine", "pulse VCO times a 12 Hz square", [](Sound76477 &r) {
         r.vcoFreq = 90;
         r.vcoWave = 3;
         r.duty = 0.3f;
         r.slfFreq = 12;
         r.slfWave = 3;
         r.mixSlf = 1;
     }},
    {"explosion", "filtered noise, gated envelope with a long release", [](Sound76477 &r) {
         r.mixVco = 0;
         r.mixNoise = 1;
         r.noiseA = 0.08f;
         r.amplitude = 1.0f;
         // Synth tests this value to decide whether to raise release; no other preset here sets
         // it.
         r.envMode = 1;
         r.attackMs = 2;
         r.decayMs = 300;
         r.sustain = 0.2f;
         r.releaseMs = 900;
     }},
    {"laser", "exponential VCO sweep by a sawtooth SLF", [](Sound76477 &r) {
         r.vcoFreq = 1500;
         r.slfFreq = 6;
         r.slfWave = 2;
         r.slfDepth = -0.5f;
         r.slfModulatesVco = 1;
         r.expVcoMod = 1;
     }},
    {"ufo", "triangle VCO wobbled by two LFOs", [](Sound76477 &r) {
         r.vcoWave = 1;
         r.vcoFreq = 500;
         r.slfFreq = 8;
         r.slfDepth = 0.02f;
         r.slfModulatesVco = 1;
         r.lfoFreq = 0.7f;
         r.lfoDepth = 0.03f;
         r.lfoModulatesVco = 1;
     }},
};

int Synth(const Args &args) {
    // A missing BANK prints the same table but ends with the usage error.
    if (args.Has("list") || args.words.empty()) {
        for (size_t i = 0; i < std::size(kPresets); ++i)
            std::printf("%zu %-10s %s\n", i, kPresets[i].name, kPresets[i].what);
        return args.Has("list") ? kOk : Fail(kUsage, "usage: tarvik synth BANK (-o FILE.wav | --device N)");
    }
    const Preset *p = nullptr;
    // The index must match as text: "1" finds siren, "01" finds nothing.
    for (size_t i = 0; i < std::size(kPresets); ++i)
        if (args.words[0] == kPresets[i].name || args.words[0] == std::to_string(i)) p = &kPresets[i];
    if (!p) return Fail(kUsage, "unknown bank '%s' (tarvik synth --list)", args.words[0].c_str());
    // Equal answers mean both or neither was given.
    if (args.Has("output") == args.Has("device")) return Fail(kUsage, "give either -o FILE.wav or --device N");
    double seconds;
    long device;
    if (!args.Number("seconds", 0.1, 600, 2, seconds, false, "s") || !args.Whole("device", 0, 63, 0, device))
        return kUsage;
    std::vector<uint8_t> board(TARVIK_SYNTH_BOARD_SIZE);
    Init76477(board.data(), 1);
    auto *sound = reinterpret_cast<Sound76477 *>(board.data() + 264);
    // Must follow Init76477, since presets rely on its defaults for the fields they leave alone.
    p->set(*sound);
    sound->trigger = 1;
    const bool gated = sound->envMode == 1;
    int code = kOk;
    if (args.Has("output")) {
        const size_t n = static_cast<size_t>(seconds * 44100);
        std::vector<float> mix(8000);
        std::vector<int16_t> pcm;
        pcm.reserve(n);
        for (size_t at = 0; at < n; at += 8000) {
            // Release falls on a block boundary: for 2 s, n / 3 is 29400, so it is set before the
            // block at 32000.
            if (gated && at >= n / 3 && at < n / 3 + 8000) sound->release = 1;
            // The last block may be short: 88200 samples end with one of 200.
            const int k = static_cast<int>(std::min<size_t>(8000, n - at));
            Mix76477(mix.data(), k);
            // Clamped before scaling, as a sum beyond 1 would not fit in 16 bits.
            for (int i = 0; i < k; ++i) pcm.push_back(static_cast<int16_t>(std::clamp(mix[i], -1.0f, 1.0f) * 32767));
        }
        if (!WriteAudio(args.Get("output"), pcm, 44100)) code = kBadInput;
    } else {
        // Also clears an older failure reason, so SoundFailure below reports this start.
        QuietDeviceList();
        if (StartSound76477(static_cast<int32_t>(device)) != 0) {
            code = Fail(kBadInput, "cannot start output %ld%s", device, SoundFailure().c_str());
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds / 3));
            if (gated) sound->release = 1;
            std::this_thread::sleep_for(std::chrono::duration<double>(2 * seconds / 3));
            StopSound76477();
        }
    }
    // Failures above set code instead of returning, so this runs on both paths while board still
    // exists.
    Init76477(nullptr, 0);
    return code;
}

// kOptions is defined earlier in this file, so it is already built when this static object copies
// it.
RegisterCommand reg({"synth", "synth BANK (-o FILE.wav | --device N)  a preset of the SN76477-style synthesizer",
                     Synth, kOptions});

}  // namespace
