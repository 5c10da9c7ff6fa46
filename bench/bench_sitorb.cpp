// SITOR-B / NAVTEX decoder figures: sensitivity (character error rate of a long
// NAVTEX text against SNR, noise measured in 500 Hz and in 3 kHz, seeded) and speed
// (real-time factor of one channel, CPU share of 32 live channels).
//
//   bench_sitorb [trials-per-point]     (default 3; each trial is about 85 s of audio)
//   ONLY=<snr dB> runs the sensitivity at one SNR only (no speed); SHOW=1 prints
//   every imperfect decode against its text.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "support/tx/signal.h"
#include "support/tx/sitorb_tx.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

using namespace tsupport;

namespace {

std::string Drain(int decoder) { return tsupport::ReadAllText(decoder); }

void Feed(int decoder, const std::vector<float> &s) {
    for (size_t at = 0; at < s.size(); at += 44100)
        new_sitorb_decode(decoder, s.data() + at, static_cast<int>(std::min<size_t>(44100, s.size() - at)));
}

// A NAVTEX message of about `chars` characters of words, figures and line ends, seeded.
std::string RandomText(uint64_t seed, size_t chars) {
    static const char *words[] = {"GALE", "WARNING", "WIND", "NW", "BACKING", "SW", "SEA", "STATE", "ROUGH",
                                  "VISIBILITY", "MODERATE", "BUOY", "UNLIT", "POSITION", "AREA", "NAVAREA",
                                  "CANCEL", "THIS", "MSG", "WRECK", "DANGEROUS", "FOG", "RAIN", "LATER"};
    uint64_t st = seed * 0x9E3779B97F4A7C15ull + 1;
    auto next = [&st](uint32_t mod) {
        st = st * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>((st >> 33) % mod);
    };
    std::string body;
    int line = 0;
    while (body.size() < chars) {
        std::string w;
        if (next(4) == 0) {
            w = std::to_string(next(10000));
            if (next(2)) {
                w += '.';
                w += std::to_string(next(10));
            }
        } else {
            w = words[next(sizeof words / sizeof words[0])];
        }
        body += w;
        line += static_cast<int>(w.size()) + 1;
        if (line > 60) {
            body += "\r\n";
            line = 0;
        } else {
            body += ' ';
        }
    }
    std::string id = "EA";
    id += std::to_string(10 + next(90));
    return NavtexMessage(id, body);
}

size_t Levenshtein(const std::string &a, const std::string &b) {
    std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) prev[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        cur[0] = i;
        for (size_t j = 1; j <= b.size(); j++)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void Sensitivity(int trials) {
    std::printf("Sensitivity: NAVTEX text of ~500 characters per trial, %d trial(s) per point, 10 s phasing,\n"
                "centre 1000 Hz, white Gaussian noise (seeded), SNR = signal power / noise power in the band.\n",
                trials);
    std::printf("%-10s %10s %12s %12s %14s\n", "bandwidth", "SNR dB", "Eb/N0 dB", "CER %", "exact messages");
    for (double bw : {500.0, 3000.0}) {
        for (double snr : {-6.0, -4.0, -2.0, 0.0, 2.0, 4.0, 6.0}) {
            const char *only = std::getenv("ONLY");
            if (only && *only && snr != std::atof(only)) continue;
            const double snr500 = snr + 10.0 * std::log10(bw / 500.0);
            if (snr500 < -7.0 || snr500 > 7.0) continue;  // the same range of signal levels in both tables
            size_t errors = 0, total = 0;
            int exact = 0;
            for (int t = 0; t < trials; t++) {
                const std::string text = RandomText(static_cast<uint64_t>(t + 1), 500);
                FecOptions opt;
                opt.phasingPairs = 36;
                std::vector<float> sig = SitorBSignal(text, {}, opt);
                // A receiver meets the bits at any timing: each trial starts the signal
                // a different number of samples (0..440) into the audio.
                sig.insert(sig.begin(), static_cast<size_t>((97 * t + 13) % 441), 0.0f);
                Noise(static_cast<uint64_t>(1000 * t + 7)).Add(sig, snr, bw, 44100.0);
                InitSitorBStuff(1);
                SetSitorBCenterFrequency(0, 0, 30, 0, 1000.0);
                Drain(0);
                Feed(0, sig);
                const std::string got = Drain(0), want = SitorBPrinted(text);
                errors += Levenshtein(got, want);
                total += want.size();
                exact += got == want;
                if (got != want && std::getenv("SHOW")) std::printf("GOT  [%s]\nWANT [%s]\n", got.c_str(), want.c_str());
            }
            // Eb/N0 = SNR + 10 log10(bandwidth / bit rate)
            std::printf("%-10.0f %10.1f %12.1f %12.2f %9d / %d\n", bw, snr, snr + 10.0 * std::log10(bw / 100.0),
                        100.0 * static_cast<double>(errors) / static_cast<double>(total), exact, trials);
            std::fflush(stdout);
        }
    }
}

void Speed() {
    const std::string text = RandomText(99, 400);
    std::vector<float> sig = SitorBSignal(text);
    Noise(5).Add(sig, 10.0, 3000.0, 44100.0);
    for (float &v : sig) v *= 32767.0f;
    const double audio = static_cast<double>(sig.size()) / 44100.0;
    InitSitorBStuff(32);
    SetSitorBCenterFrequency(0, 0, 30, 0, 1000.0);

    auto t0 = std::chrono::steady_clock::now();
    Feed(0, sig);
    auto t1 = std::chrono::steady_clock::now();
    const double one = Seconds(t0, t1);
    Drain(0);
    std::printf("\nSpeed (%.1f s of audio, 1 s chunks):\n", audio);
    std::printf("  one channel: %.1f ms per second of audio, real-time factor %.0f\n", 1000.0 * one / audio, audio / one);

    // 32 live channels: every decoder fed the same audio, one after the other on one
    // core, and all at once on their own threads.
    t0 = std::chrono::steady_clock::now();
    for (int d = 0; d < 32; d++) Feed(d, sig);
    t1 = std::chrono::steady_clock::now();
    const double serial = Seconds(t0, t1);
    std::printf("  32 channels on one core: %.1f %% of the core for live audio\n", 100.0 * serial / audio);
    std::vector<std::thread> th;
    t0 = std::chrono::steady_clock::now();
    for (int d = 0; d < 32; d++) th.emplace_back([d, &sig] { Feed(d, sig); });
    for (auto &t : th) t.join();
    t1 = std::chrono::steady_clock::now();
    std::printf("  32 channels on %u hardware threads: %.2f s wall for %.1f s of audio on each\n",
                std::thread::hardware_concurrency(), Seconds(t0, t1), audio);
    for (int d = 0; d < 32; d++) Drain(d);
}

}  // namespace

int main(int argc, char **argv) {
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    gIsDebugBuild = 0;
    if (!std::getenv("ONLY") || !*std::getenv("ONLY")) {
        Speed();
        std::printf("\n");
    }
    Sensitivity(trials);
    return 0;
}
