// ALE decoder figures: sensitivity (words decoded of words sent against SNR in 3 kHz,
// seeded white noise, at four symbol timing phases), false words in noise, and speed
// (real-time factor of one channel, and of the scanner on 50,000 channels), from CPU
// time, so that a busy machine does not make it look slower than it is.
//
//   bench_ale [groups]   (default 6: 6 x 8 words per point; each word is 0.39 s of audio)
//   NOISE_MINUTES=N      minutes of noise for the false-word count (default 60)
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "decoders/ale/ale_internal.h"
#include "support/text.h"
#include "support/tx/ale_tx.h"
#include "support/tx/signal.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

using namespace tsupport;

namespace {

constexpr int kDecoder = 0;

double CpuSeconds(clockid_t clock) {
    timespec t;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

std::vector<AleWord> Message(int group) {
    // A call, a sounding and a command word; the addresses change from group to group.
    char a[16], b[16];
    std::snprintf(a, sizeof a, "K%dX%02d", group % 10, group % 100);
    std::snprintf(b, sizeof b, "ST%04d", (7 * group) % 10000);
    std::vector<AleWord> words = AleAddressWords(kAleTo, a);
    for (auto &w : AleAddressWords(kAleTis, b)) words.push_back(w);
    words.push_back({.preamble = kAleTwas, .c1 = 'Q', .c2 = 'R', .c3 = 'S'});
    words.push_back({.preamble = kAleCmd, .c1 = 'a', .c2 = 'm', .c3 = 'd'});
    return words;
}

std::string Decode(const std::vector<float> &audio) {
    for (size_t at = 0; at < audio.size(); at += 8820)
        new_ale_decode(kDecoder, audio.data() + at, static_cast<unsigned>(std::min<size_t>(8820, audio.size() - at)));
    return ReadAllText(kDecoder);
}

// Words of `sent` found in order among the records (each once), and the other records.
void Count(const std::vector<AleWord> &sent, const std::string &text, int &found, int &extra) {
    struct W {
        int type;
        std::string chars;
    };
    std::vector<W> got;
    for (size_t at = 0; at + 19 <= text.size(); at += 19) got.push_back({text[at + 12] - '0', text.substr(at + 13, 3)});
    size_t g = 0;
    for (const AleWord &w : sent) {
        const std::string chars{static_cast<char>(w.c1), static_cast<char>(w.c2), static_cast<char>(w.c3)};
        size_t k = g;
        while (k < got.size() && k < g + 3 && !(got[k].type == w.preamble && got[k].chars == chars)) ++k;
        if (k == got.size() || k == g + 3) continue;
        extra += static_cast<int>(k - g);
        ++found;
        g = k + 1;
    }
    extra += static_cast<int>(got.size() - g);
}

}  // namespace

int main(int argc, char **argv) {
    const int groups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 6;
    InitAcarsStuff();
    InitAleStuff();
    std::printf("ALE words decoded of those sent (SNR in 3 kHz, seeded white noise), by symbol timing phase\n\n");
    std::printf("| SNR (dB) | phase 0 | phase 0.25 | phase 0.5 | phase 0.75 | false words |\n|---|---|---|---|---|---|\n");
    for (double snr : {-10.0, -8.0, -7.0, -6.0, -5.0, -4.0, -3.0, 0.0, 10.0}) {
        std::printf("| %+g |", snr);
        int falseWords = 0;
        for (double phase : {0.0, 0.25, 0.5, 0.75}) {
            int sent = 0, found = 0;
            for (int g = 0; g < groups; ++g) {
                ClearCorrData(kDecoder);
                const auto words = Message(g);
                auto audio = AleAudio(words, 44100, 8000, 3000 + phase * 352.8);
                Noise noise(static_cast<uint64_t>(9000 + g * 31 + phase * 8 + (snr + 20) * 1000));
                noise.Add(audio, snr, 3000, 44100);
                const std::string text = Decode(audio);
                const int before = found, extraBefore = falseWords;
                Count(words, text, found, falseWords);
                if (std::getenv("SHOW") && (found - before != static_cast<int>(words.size()) || falseWords != extraBefore)) {
                    std::printf("\n  %+g dB phase %g group %d:", snr, phase, g);
                    for (size_t at = 0; at + 19 <= text.size(); at += 19) std::printf(" %.7s", text.c_str() + at + 12);
                    std::printf("\n");
                }
                sent += static_cast<int>(words.size());
            }
            std::printf(" %d/%d |", found, sent);
        }
        std::printf(" %d |\n", falseWords);
        std::fflush(stdout);
    }

    // False words in noise alone, and the speed of one channel.
    const char *env = std::getenv("NOISE_MINUTES");
    const int minutes = env ? std::max(1, std::atoi(env)) : 60;
    Noise noise(4242);
    std::vector<float> block(44100 * 60);
    int falseWords = 0;
    double seconds = 0;
    for (int m = 0; m < minutes; ++m) {
        for (auto &x : block) x = static_cast<float>(3000 * noise.Gaussian());
        const double t0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        const std::string text = Decode(block);
        seconds += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - t0;
        falseWords += static_cast<int>(text.size() / 19);
    }
    std::printf("\n%d minutes of noise: %d false words\n", minutes, falseWords);
    std::printf("speed: one channel at %.0fx real time (CPU time of the decoding thread)\n", 60.0 * minutes / seconds);

    // The scanner: 1 and 50,000 channels of a 2 MS/s recording, 2 threads, seconds
    // of recording per second of work (the spectra alone, then with the channels).
    const int rate = 2000000;
    ale_vacuum_init(2, 0, 0);
    ale_vacuum_settings(1, 0, 0);
    std::vector<int16_t> iq(2 * static_cast<size_t>(rate));
    for (auto &x : iq) x = static_cast<int16_t>(300 * noise.Gaussian());
    for (int count : {1, 50000}) {
        std::vector<double> channels;
        // On the 250 Hz slots across the band, upper and lower sideband by turns (the
        // band has 7,900 slot positions, so 50,000 channels share them).
        for (int i = 0; i < count; ++i) channels.push_back((i % 2 ? -1.0 : 1.0) * (7000000.0 - 985000 + (i % 7880) * 250.0));
        channels.push_back(0);
        my_fft_process_iq_file_init(rate, 7000000, channels.data(), 16384, 3, 1992000.0, 0);
        const int scanSeconds = 3;
        const double t0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        for (int s = 0; s < scanSeconds; ++s) {
            while (!IsReadDataThreadFinished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
            add_data_for_fft_vacuum(iq.data(), 16, rate);
        }
        while (!IsReadDataThreadFinished()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double cpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - t0;
        ReadAllText(0);
        // The process's CPU time over two cores: what two free cores would take.
        std::printf("scanner: %d channel(s) of 2 MS/s, 2 threads: %.2f CPU s per s, %.2fx real time on 2 cores\n", count,
                    cpu / scanSeconds, scanSeconds / (cpu / 2));
    }
    return 0;
}
