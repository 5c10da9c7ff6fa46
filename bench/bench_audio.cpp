// Figures of the audio family: one generator buffer with all 13 generators and the
// sweep, 32 KiwiSDR streams at 12 kHz, clip loading and normalising (WAV and MP3,
// 60 s of 48 kHz stereo) beside sox doing the same conversion as a separate program,
// and the synthesizer's buffer with 1, 100 and 600 active sounds.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "audio/kiwisdr_internal.h"
#include "platform/audio_queue.h"
#include "support/wav.h"
#include "tarvik_audio.h"
#include "tarvik_frame.h"
#include "tarvik_sound.h"

namespace {

using Clock = std::chrono::steady_clock;
// Times the jobs of the audio family and prints table rows for them. Each job builds its input and
// settings first and hands only the work itself to Best, which times it with Since and keeps the
// fastest run. The generator, the KiwiSDR output and the synthesizer hold state outside these
// functions, so each job sets that state up before it measures. Only the clip job uses files, in
// the temporary directory that main makes beforehand and removes at the end.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes the minimum, not the mean, because other load on the machine can only lengthen a run. The
// start value 1e300 loses to any real time.
template <class F>
double Best(int runs, F f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto t = Clock::now();
        f();
        best = std::min(best, Since(t));
    }
    return best;
}

void Generator() {
    auto block = std::make_unique<AudioGeneratorBlock>();
    std::memset(block.get(), 0, sizeof *block);
    for (int i = 0; i < 13; ++i) {
        block->enabled[i] = 1;
        // Thirteen generators over types 0 to 6: types 0 to 5 come up twice and type 6 once. The
        // frequencies run from 100 to 100 + 731 * 12 = 8872.
        block->genType[i] = i % 7;
        block->freq[i] = 100 + 731 * i;
        block->volL[i] = block->volR[i] = 0.5;
    }
    block->startFreqValue = 100;
    block->endFreqValue = 10000;
    block->rateValue = 5000;
    block->amplitudeLeftValue = block->amplitudeRightValue = 0.5;
    CreateAudioGeneratorBackgroundThread(block.get());
    SetSweepEnabled(1);
    std::vector<int16_t> buf(2 * 11025);
    // 11,025 frames are 0.25 s at 44,100 Hz, hence the 0.25 / t below.
    const double t = Best(20, [&] { FillFromAudioGenerator(11025, buf.data()); });
    std::printf("| generator: 11,025 frames, 13 generators + sweep | %.3f ms | %.0f x real time |\n", t * 1e3,
                0.25 / t);
    SetSweepEnabled(0);
    // Comes before the return, which frees the block handed to the generator.
    QuitAudioGeneratorStuff();
}

void Kiwi() {
    AQResetSettings();
    AQUseRealDevices(false);
    BuildSoundDeviceList();
    InitKiwiSdrSoundOutput();
    // the null output is the last virtual output
    uint32_t info[6];
    char name[1001];
    int position = 0, nullOut = -1;
    for (uint32_t i = 0; GetSoundDeviceInfo(i, info, name) == 0; ++i) {
        // Entries with a zero here are passed over without advancing position, so nullOut counts
        // outputs only and is not the index i.
        if (info[2] == 0) continue;
        if (std::strcmp(name, "Tarvik virtual null output") == 0) nullOut = position;
        ++position;
    }
    for (int c = 0; c < 32; ++c) {
        StartSoundOutputKiwiSdr(static_cast<uint32_t>(nullOut), c, 1.0);
        StopSoundOutputKiwiSdr(c);
    }
    std::vector<uint8_t> block(2 * 512);
    for (int i = 0; i < 512; ++i) {
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.3)));
        // High byte first. The cast through int16_t to uint16_t keeps the two's complement bits:
        // 8000 (0x1F40) goes out as 1F 40, and -2 as FF FE.
        block[2 * i] = static_cast<uint8_t>(v >> 8);
        block[2 * i + 1] = static_cast<uint8_t>(v);
    }
    // 60 s of 12,000 Hz in 512-sample blocks, as a KiwiSDR sends them, on 32 channels;
    // the rings (60 s) are drained by flushing each simulated second.
    const double t = Best(3, [&] {
        for (int s = 0; s < 60; ++s) {
            for (int c = 0; c < 32; ++c) {
                for (int k = 0; k < 12000 / 512; ++k) OutputSoundBlockKiwiSdr(512, block.data(), 12000, c);
                // The count -999 with no data is the flush.
                OutputSoundBlockKiwiSdr(-999, nullptr, 0, c);
            }
        }
    });
    std::printf("| KiwiSDR: 60 s of 32 streams at 12 kHz resampled to 44.1 kHz | %.3f s | %.0f x real time |\n", t,
                60.0 / t);
}

void Clips(const std::string &dir) {
    const std::string wav = dir + "/clip48.wav", mp3 = dir + "/clip48.mp3", soxOut = dir + "/sox44.wav";
    tsupport::WavData w;
    w.sampleRate = 48000;
    w.channels = 2;
    w.samples.resize(2 * 48000 * 60);
    for (size_t i = 0; i < w.samples.size() / 2; ++i) {
        // Different tones left and right, so the two channels carry different data.
        w.samples[2 * i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        w.samples[2 * i + 1] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    }
    tsupport::WriteWav(wav, w);
    CliporaRecord r{};
    const double tw = Best(3, [&] {
        LoadWavToBuffer(wav.c_str(), &r);
        // Releasing inside the timed function gives every load a matching release, and its cost is
        // part of the figure.
        ReleaseCliporaClip(&r);
    });
    // Stays -1 when sox is not installed, and the row then shows that value. Otherwise the time
    // includes starting the shell and sox, and writing the output file.
    double ts = -1;
    if (std::system("command -v sox >/dev/null 2>&1") == 0)
        ts = Best(3, [&] { std::system(("sox -q " + wav + " -r 44100 " + soxOut + " rate -q").c_str()); });
    std::printf("| clip: 60 s WAV 48 kHz stereo loaded and normalised | %.3f s | sox `rate -q` (separate program): %.3f s |\n",
                tw, ts);
    // The && chain returns 0 only if lame exists and has encoded the file; in other cases the MP3
    // row is left out. The encoding is not timed.
    if (std::system(("command -v lame >/dev/null 2>&1 && lame --quiet -b 192 " + wav + " " + mp3).c_str()) == 0) {
        const double tm = Best(3, [&] {
            LoadMp3ToBuffer(mp3.c_str(), &r);
            ReleaseCliporaClip(&r);
        });
        std::printf("| clip: 60 s MP3 (192 kb/s) 48 kHz stereo decoded and normalised | %.3f s | %.0f x real time |\n",
                    tm, 60 / tm);
    }
}

void Synth() {
    std::vector<uint8_t> board(TARVIK_SYNTH_BOARD_SIZE);
    std::vector<float> buf(8000);
    for (int active : {1, 100, 600}) {
        Init76477(board.data(), 1);
        for (int j = 0; j < active; ++j) {
            // Sound records start 264 bytes into the board and lie 532 bytes apart: record 599
            // begins at 318,932 and ends at 319,464, which the board size has to cover.
            auto *r = reinterpret_cast<Sound76477 *>(board.data() + 264 + 532 * j);
            r->trigger = 1;
            r->mixNoise = j & 1;
            r->slfModulatesVco = 1;
            r->slfDepth = 0.01f;
        }
        Mix76477(buf.data(), 8000);  // starts them
        const double t = Best(10, [&] { Mix76477(buf.data(), 8000); });
        // The budget is the playing time of the buffer: 8,000 samples at 44,100 Hz last 181 ms.
        std::printf("| synthesizer: 8,000-sample buffer, %d active sounds | %.3f ms | budget 181 ms |\n", active,
                    t * 1e3);
    }
    // Called while board still exists, since the vector is freed on return.
    Init76477(nullptr, 0);
}

}  // namespace

int main() {
    gIsDebugBuild = 0;
    // The process id keeps two runs at the same time out of each other's files.
    const std::string dir = (std::filesystem::temp_directory_path() / ("tarvik_bench_audio_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(dir);
    std::printf("| job | ours | beside |\n|---|---|---|\n");
    Generator();
    Kiwi();
    Clips(dir);
    Synth();
    std::filesystem::remove_all(dir);
    return 0;
}
