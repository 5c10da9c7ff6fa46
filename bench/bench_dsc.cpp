// DSC decoder figures: sensitivity (calls decoded exactly against SNR in 3 kHz) and
// speed (real-time factor of one channel, and of 32 channels decoding at once).
//
//   bench_dsc [calls-per-point]     (default 50)
#include <algorithm>
#include <atomic>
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
    for (int snr = -10; snr <= 20; snr += 2) {
        std::atomic<int> good{0};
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
                Feed(decoder, noisy);
                std::string got = Drain(decoder);
                if (!want.empty() && got == want) ++good;
            }
        };
        // Re_InitGmdssStuff touches all decoders, so one thread does the sweep.
        worker(0, 0, callsPerPoint);
        double fraction = static_cast<double>(good) / callsPerPoint;
        if (fraction >= 0.9 && first90 == 99) first90 = snr;
        std::printf("  %+4d     %5.1f %%\n", snr, 100.0 * fraction);
        std::fflush(stdout);
    }
    std::printf("  lowest SNR with >= 90 %% decoded: %+.0f dB\n\n", first90);
}

double SecondsOf(const std::function<void()> &f) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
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
    Speed();
    std::printf("\n");
    Sensitivity(calls);
    return 0;
}
