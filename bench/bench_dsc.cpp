// DSC decoder figures: sensitivity (calls decoded exactly against SNR in 3 kHz) and
// speed (real-time factor of one channel, and of 32 channels decoding at once).
//
//   bench_dsc [calls-per-point]     (default 50)
//   ONLY=<snr dB> runs the sensitivity at one SNR only (no speed, no noise hour);
//   NOISE_HOURS=<h> sets the hours of noise searched for false calls (default 1);
//   WAV=<file> writes the speed test's minute of calls as a 44,100 Hz WAV file (for
//   timing the whole tool: `tarvik decode dsc FILE`).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "decoders/dsc/dsc_internal.h"
#include "support/tx/dsc_tx.h"
#include "support/tx/signal.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace enc = tsupport::dsc;

namespace {

std::string Drain(int decoder) { return tsupport::ReadAllText(decoder); }

void Feed(int decoder, const std::vector<float> &s) {
    for (size_t at = 0; at < s.size(); at += 8820)
        new_gmdss_decode(decoder, s.data() + at, static_cast<int>(std::min<size_t>(8820, s.size() - at)));
}

// A call of one of the common formats with varied addresses, seeded.
enc::Call RandomCall(uint64_t &state) {
    auto next = [&state](uint32_t mod) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>((state >> 33) % mod);
    };
    uint32_t self = 200000000 + next(575000000);
    uint32_t other = 200000000 + next(575000000);
    std::vector<int> freq = {static_cast<int>(next(2) ? 2 : 8), static_cast<int>(next(100)),
                             static_cast<int>(next(100)), 2, 18, 20};
    switch (next(4)) {
        case 0:
            return enc::Distress(self, 100 + static_cast<int>(next(11)),
                                 enc::PositionChars(static_cast<int>(next(4)), static_cast<int>(next(90)),
                                                    static_cast<int>(next(60)), static_cast<int>(next(180)),
                                                    static_cast<int>(next(60))),
                                 enc::TimeChars(static_cast<int>(next(24)), static_cast<int>(next(60))), 109);
        case 1: return enc::AllShips(next(2) ? 108 : 110, self, 109, 126, freq);
        case 2: return enc::Individual(other, 100, self, 109, 126, freq);
        default:
            return enc::GeographicArea(enc::AreaChars(static_cast<int>(next(4)), static_cast<int>(next(80)),
                                                      static_cast<int>(next(170)), 10, 10),
                                       110, self, 109, 126, freq);
    }
}

void Sensitivity(int callsPerPoint) {
    std::printf("Sensitivity: calls decoded exactly, noise in 3 kHz, %d calls per point (44,100 Hz, 1,700 Hz centre)\n",
                callsPerPoint);
    std::printf("  SNR dB   decoded\n");
    double first90 = 99;
    const char *only = std::getenv("ONLY");
    for (int snr = -10; snr <= 20; snr += 2) {
        if (only && *only && snr != std::atoi(only)) continue;
        std::atomic<int> good{0};
        // WHY=1: what became of each call (exact, nothing, bad characters, bad error
        // check, another line).
        const bool why = std::getenv("WHY") && *std::getenv("WHY");
        int outcome[5] = {};
        auto worker = [&](int decoder, int from, int to) {
            for (int i = from; i < to; ++i) {
                uint64_t state = 1000003ull * static_cast<uint64_t>(i) + 17;
                enc::Call call = RandomCall(state);
                auto clean = enc::Signal(call);
                // reference: the same call decoded without noise
                Re_InitGmdssStuff();  // (clears counters of all; harmless here)
                dsc::SetDecoderClock(decoder, 0);
                Feed(decoder, clean);
                std::string want = Drain(decoder);
                auto noisy = clean;
                tsupport::Noise(static_cast<uint64_t>(i * 131 + snr + 1000)).Add(noisy, snr, 3000.0, 44100.0);
                if (why) SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
                Feed(decoder, noisy);
                std::string got = Drain(decoder);
                if (why) {
                    SetGmdssCenterFrequency(0, 0, 0, 0, 1700.0);
                    if (got == want) ++outcome[0];
                    else if (got.empty()) ++outcome[1];
                    else if (got.find("bad character") != std::string::npos) ++outcome[2];
                    else if (got.find("Bad ECC") != std::string::npos) ++outcome[3];
                    else ++outcome[4];
                }
                if (!want.empty() && got == want) ++good;
            }
        };
        // Re_InitGmdssStuff touches all decoders, so one thread does the sweep.
        worker(0, 0, callsPerPoint);
        double fraction = static_cast<double>(good) / callsPerPoint;
        if (fraction >= 0.9 && first90 == 99) first90 = snr;
        std::printf("  %+4d     %5.1f %%\n", snr, 100.0 * fraction);
        if (why)
            std::printf("           exact %d, nothing %d, bad characters %d, bad check %d, other %d\n", outcome[0],
                        outcome[1], outcome[2], outcome[3], outcome[4]);
        std::fflush(stdout);
    }
    std::printf("  lowest SNR with >= 90 %% decoded: %+.0f dB\n\n", first90);
}

double SecondsOf(const std::function<void()> &f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Noise alone, for hours: no call may come out. printDecodingResults is on, so a
// rejected call (bad characters or a failed error check) shows as a line too; only
// lines with a rendered format count as false calls.
void NoiseHours(double hours) {
    Re_InitGmdssStuff();
    SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
    tsupport::Noise noise(2026);
    std::vector<float> second(44100);
    long seconds = static_cast<long>(hours * 3600.0), falseCalls = 0, rejected = 0;
    for (long t = 0; t < seconds; ++t) {
        std::fill(second.begin(), second.end(), 0.0f);
        noise.AddRms(second, 0.3);
        Feed(0, second);
        const std::string text = Drain(0);
        size_t start = 0;
        for (size_t end; (end = text.find('\r', start)) != std::string::npos; start = end + 1) {
            const std::string line = text.substr(start, end - start);
            if (line.empty() || line.rfind("HEARTBEAT", 0) == 0) continue;
            if (line.find("Format: ") != std::string::npos) ++falseCalls;
            else ++rejected;
        }
    }
    int counts[3] = {};
    GetGmdssGoodBad(0, counts);
    std::printf("Noise alone: %.1f hour(s) of white noise: %ld false call(s) shown, %ld rejected line(s); "
                "counters good %d, bad %d, bad ECC %d\n\n",
                hours, falseCalls, rejected, counts[0], counts[1], counts[2]);
    SetGmdssCenterFrequency(0, 0, 0, 0, 1700.0);
}

void WriteWav(const char *path, const std::vector<float> &audio) {
    FILE *f = std::fopen(path, "wb");
    if (!f) return;
    const uint32_t n = static_cast<uint32_t>(audio.size()), rate = 44100, bytes = 2 * n;
    auto u32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto u16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    std::fwrite("RIFF", 1, 4, f);
    u32(36 + bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(2 * rate);
    u16(2);
    u16(16);
    std::fwrite("data", 1, 4, f);
    u32(bytes);
    for (float v : audio) {
        const int16_t s = static_cast<int16_t>(std::clamp(v * 32767.0f, -32768.0f, 32767.0f));
        std::fwrite(&s, 2, 1, f);
    }
    std::fclose(f);
}

void Speed() {
    // 60 s of audio: noise with calls in it (searching most of the time, synchronised during calls).
    std::vector<float> audio;
    uint64_t state = 5;
    while (audio.size() < 60u * 44100u) {
        auto s = enc::Signal(RandomCall(state), 1.0, 1.0);
        audio.insert(audio.end(), s.begin(), s.end());
    }
    tsupport::Noise(77).Add(audio, 10.0, 3000.0, 44100.0);
    const double audioSeconds = audio.size() / 44100.0;
    if (const char *wav = std::getenv("WAV"); wav && *wav) WriteWav(wav, audio);
    Re_InitGmdssStuff();
    double t1 = SecondsOf([&] { Feed(0, audio); });
    Drain(0);
    std::printf("Speed (release build, %u hardware threads)\n", std::thread::hardware_concurrency());
    std::printf("  one channel: %.1f s of audio in %.3f s = %.0f x real time (%.2f %% of a core live)\n", audioSeconds,
                t1, audioSeconds / t1, 100.0 * t1 / audioSeconds);
    std::printf("  32 channels live on one core: %.0f %% of the core\n", 3200.0 * t1 / audioSeconds);
    // A recording handed in and decoded through the family's recording steps.
    {
        std::vector<int16_t> pcm(audio.size());
        for (size_t i = 0; i < audio.size(); ++i)
            pcm[i] = static_cast<int16_t>(std::clamp(audio[i] * 32767.0f, -32768.0f, 32767.0f));
        Re_InitGmdssStuff();
        double t = SecondsOf([&] {
            AddAudioToGmdssBuffer(1, static_cast<int>(pcm.size()), pcm.data(), 0);
            int total = 1, done = 0;
            while (total > 0) {
                DecodeRecordingGmdssAudio(1);
                GetGmdssStatus(1, &total, &done);
            }
        });
        Drain(1);
        std::printf("  a recording through the family's hand-in and recording steps: %.0f x real time\n",
                    audioSeconds / t);
    }
    for (int threads : {2, 32}) {
        Re_InitGmdssStuff();
        double t = SecondsOf([&] {
            std::vector<std::thread> pool;
            for (int d = 0; d < threads; ++d) pool.emplace_back([&, d] { Feed(d, audio); });
            for (auto &p : pool) p.join();
        });
        for (int d = 0; d < threads; ++d) Drain(d);
        std::printf("  %d channels on %d threads at once: %.0f s of audio in %.2f s = %.0f x real time in total\n",
                    threads, threads, threads * audioSeconds, t, threads * audioSeconds / t);
    }
}

}  // namespace

int main(int argc, char **argv) {
    int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
    gIsDebugBuild = 0;
    InitGmdssStuff(32);
    SetGmdssCenterFrequency(0, 0, 0, 0, 1700.0);
    const char *only = std::getenv("ONLY");
    if (!only || !*only) {
        Speed();
        std::printf("\n");
        const char *hours = std::getenv("NOISE_HOURS");
        NoiseHours(hours && *hours ? std::atof(hours) : 1.0);
    }
    Sensitivity(calls);
    return 0;
}
