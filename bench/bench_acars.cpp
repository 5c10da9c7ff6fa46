// ACARS decoder: message success against SNR, and speed.
//
// Sensitivity: downlinks of 40 text characters from the test transmitter, with seeded
// Gaussian noise limited to the 300..3,300 Hz audio band of a VHF receiver; the SNR
// is the signal power over the noise power in that band. A message counts when the
// printed text is exactly the one sent.
// Speed (`bench_acars speed`, Google Benchmark): one second of one channel through
// DecodeAcarsSamples at 12,500 Hz (the tool's path) and through new_decode at 48,000 Hz
// (the worker's), and one sweep of 32 channels as the worker hands them.
// `bench_acars write FILE` writes the whole-process test file: 263 s of 12,500 Hz
// audio with 200 downlinks at 20 dB (to time `tarvik decode acars FILE`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/text.h"
#include "support/wav.h"
#include "decoders/acars/acars_internal.h"
#include "frame/clock.h"
#include "frame/decoder_doc.h"
#include "support/tx/acars_tx.h"
#include "support/tx/signal.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.14159265358979323846;

// Band-pass FIR (windowed sinc, 301 taps) for 300..3,300 Hz.
std::vector<double> BandPass() {
    const int n = 301;
    std::vector<double> h(n);
    double lo = 300 / kRate, hi = 3300 / kRate;
    for (int i = 0; i < n; ++i) {
        double x = i - (n - 1) / 2.0;
        double ideal = x == 0 ? 2 * (hi - lo) : (std::sin(2 * kPi * hi * x) - std::sin(2 * kPi * lo * x)) / (kPi * x);
        double w = 0.42 - 0.5 * std::cos(2 * kPi * i / (n - 1)) + 0.08 * std::cos(4 * kPi * i / (n - 1));
        h[static_cast<size_t>(i)] = ideal * w;
    }
    return h;
}

std::vector<float> BandNoise(size_t count, uint64_t seed, const std::vector<double> &h) {
    tsupport::Noise g(seed);
    std::vector<double> white(count + h.size());
    for (double &v : white) v = g.Gaussian();
    std::vector<float> out(count);
    double power = 0;
    for (size_t i = 0; i < count; ++i) {
        double acc = 0;
        for (size_t k = 0; k < h.size(); ++k) acc += h[k] * white[i + k];
        out[i] = static_cast<float>(acc);
        power += acc * acc;
    }
    power /= static_cast<double>(count);
    for (float &v : out) v = static_cast<float>(v / std::sqrt(power));  // unit power
    return out;
}

std::string Drain(int decoder) { return tsupport::ReadAllText(decoder); }

tsupport::AcarsBlock Block(int i) {
    tsupport::AcarsBlock b;
    b.address = ".PH-BXR";
    b.label = "H1";
    b.blockId = static_cast<char>('0' + i % 10);
    char text[64];
    std::snprintf(text, sizeof text, "S%02dAKL1681POS N52%02d.3 E004%02d.8 FL350 ALT 35000 SPD 450", i % 100, i % 60,
                  i % 60);
    b.text = text;
    return b;
}


struct Point {
    int ok = 0, repaired = 0, wrong = 0;
};

// `trials` messages at one SNR with the given pre-key (bytes): decoder 0 checks the
// block, decoder 1 checks and repairs.
Point Run(double snr, int preKeyBytes, int trials, const std::vector<double> &h) {
    Point p;
    for (int t = 0; t < trials; ++t) {
        auto block = Block(t);
        // 0.1 s of quiet and a part of a bit (each trial at another bit phase).
        std::vector<float> audio(4800 + static_cast<size_t>(t * 7 % 20), 0.0f);
        double phase = 0;
        int previous = 1;
        tsupport::AppendAcarsAudio(audio, tsupport::AcarsBits(tsupport::AcarsBlockBytes(block, preKeyBytes)), kRate,
                                   phase, previous);
        audio.resize(audio.size() + 4800, 0.0f);
        double sig = 0.5;  // amplitude; power 0.125
        double noiseRms = std::sqrt(sig * sig / 2 / std::pow(10.0, snr / 10));
        auto noise = BandNoise(audio.size(), 1000 + static_cast<uint64_t>(t), h);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = static_cast<float>((sig * audio[i] + noiseRms * noise[i]) * 16000.0);
        InitMsg(0);
        InitMsg(1);
        new_decode(0, audio.data(), static_cast<int>(audio.size()));
        new_decode(1, audio.data(), static_cast<int>(audio.size()));
        std::string got = Drain(0), got1 = Drain(1);
        std::string want = block.address + "  H1 " + std::to_string(block.blockId) + "   [14 Nov 2023   22:13:20]\r" +
                           block.text.substr(0, 4) + " " + block.text.substr(4, 6) + " " + block.text.substr(10) +
                           "\r\x01";
        if (got == want)
            ++p.ok;
        else if (!got.empty())
            ++p.wrong;
        if (got1 == want)
            ++p.repaired;
        else if (!got1.empty())
            ++p.wrong;
        if (got1 != want && std::getenv("SHOW"))
            std::printf("trial %d: got %zu bytes, good %d bad %d\n", t, got1.size(), GetAcarsGoodPackets(1),
                        GetAcarsBadPackets(1));
    }
    return p;
}


// Ten seconds of downlinks in light noise at `rate`, on the 16-bit scale.
std::vector<float> SpeedAudio(double rate) {
    std::vector<float> out;
    tsupport::AcarsBlock b = Block(7);
    double phase = 0;
    int previous = 1;
    const size_t n = static_cast<size_t>(10 * rate);
    while (out.size() < n) {
        tsupport::AppendAcarsAudio(out, tsupport::AcarsBits(tsupport::AcarsBlockBytes(b)), rate, phase, previous);
        tsupport::AppendSilence(out, static_cast<int>(rate / 20));
    }
    out.resize(n);
    tsupport::Noise(5).Add(out, 15, 3000, rate);
    for (float &v : out) v *= 8000.0f;
    return out;
}

// One second of audio a iteration; the counter is seconds of audio per second.
void ToolPath(benchmark::State &st) {
    const double rate = 12500;
    auto audio = SpeedAudio(rate);
    std::vector<AcarsDecodedMessage> found(64);
    int s = 0, messages = 0;
    for (auto _ : st) {
        const int n = static_cast<int>(rate);
        messages += DecodeAcarsSamples(0, audio.data() + (s++ % 10) * n, n, rate, found.data(), 64, nullptr);
    }
    st.counters["x_real_time"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
    st.counters["messages"] = messages;
}

void WorkerPath(benchmark::State &st) {
    auto audio = SpeedAudio(48000);
    int s = 0;
    for (auto _ : st) {
        new_decode(1, audio.data() + (s++ % 10) * 48000, 48000);
        Drain(1);
    }
    st.counters["x_real_time"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}

// 32 channels, one second each: the counter is the share of one core they need.
void Sweep32(benchmark::State &st) {
    auto audio = SpeedAudio(48000);
    int s = 0;
    for (auto _ : st) {
        for (int d = 0; d < kDecoderCount; ++d) new_decode(d, audio.data() + ((s + d) % 10) * 48000, 48000);
        ++s;
        for (int d = 0; d < kDecoderCount; ++d) Drain(d);
    }
}

int Speed(int argc, char **argv) {
    benchmark::RegisterBenchmark("acars/one_channel_12500Hz_DecodeAcarsSamples_1s", ToolPath)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("acars/one_channel_48000Hz_new_decode_1s", WorkerPath)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("acars/32_channels_48000Hz_1s_each", Sweep32)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// The whole-process test file: 200 downlinks of 20 to 200 text characters at random
// places in 263 s of 12,500 Hz audio, white noise at 20 dB in 3 kHz.
int WriteFile(const char *path) {
    const double rate = 12500;
    const size_t total = static_cast<size_t>(263 * rate);
    std::vector<float> audio;
    tsupport::Noise g(2024);
    const size_t slot = total / 200;
    for (int i = 0; i < 200; ++i) {
        tsupport::AcarsBlock b = Block(i);
        std::string text = b.text;
        const size_t chars = 20 + static_cast<size_t>(g.Gaussian() * 1000) % 180;
        while (text.size() < chars) text += " POS N52.3 E004.8 FL350";
        b.text = text.substr(0, chars);
        const size_t start = static_cast<size_t>(i) * slot + static_cast<size_t>(std::fabs(g.Gaussian()) * 2000) % 4000;
        audio.resize(start, 0.0f);
        double phase = 0;
        int previous = 1;
        tsupport::AppendAcarsAudio(audio, tsupport::AcarsBits(tsupport::AcarsBlockBytes(b)), rate, phase, previous);
    }
    audio.resize(total, 0.0f);
    g.Add(audio, 20, 3000, rate);
    tsupport::WavData w;
    w.sampleRate = static_cast<int>(rate);
    w.channels = 1;
    for (float v : audio) w.samples.push_back(static_cast<int16_t>(std::lround(std::clamp(v * 8000.0f, -32767.0f, 32767.0f))));
    if (!tsupport::WriteWav(path, w)) {
        std::fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    std::printf("%s: 263 s at 12,500 Hz, 200 downlinks\n", path);
    return 0;
}

int Sensitivity(int trials);

}  // namespace

int main(int argc, char **argv) {
    setenv("TZ", "UTC", 1);
    SetWallClockForTesting(1700000000);
    InitAcarsStuff();
    if (argc > 2 && std::string(argv[1]) == "write") return WriteFile(argv[2]);
    if (argc > 1 && std::string(argv[1]) == "speed") return Speed(argc - 1, argv + 1);
    return Sensitivity(argc > 1 ? std::atoi(argv[1]) : 100);
}

namespace {

int Sensitivity(int trials) {
    SetAcarsParity(1, 0);
    SetAcarsParity(2, 1);  // decoder 1: the same audio, with the repair of one or two bits
    auto h = BandPass();

    std::printf("ACARS sensitivity: %d messages per point, noise in 300..3,300 Hz, block check on\n", trials);
    std::printf("| SNR (dB) | decoded exactly | with repair | false messages |\n|---:|---:|---:|---:|\n");
    double point90 = NAN, point90r = NAN;
    const double snr0 = std::getenv("SNR0") ? std::atof(std::getenv("SNR0")) : -2;
    const double snr1 = std::getenv("SNR1") ? std::atof(std::getenv("SNR1")) : 14.01;
    for (double snr = snr0; snr <= snr1; snr += 1) {
        Point p = Run(snr, 16, trials, h);
        double frac = static_cast<double>(p.ok) / trials, frac1 = static_cast<double>(p.repaired) / trials;
        if (std::isnan(point90) && frac >= 0.9) point90 = snr;
        if (std::isnan(point90r) && frac1 >= 0.9) point90r = snr;
        std::printf("| %4.0f | %5.1f %% | %5.1f %% | %d |\n", snr, 100 * frac, 100 * frac1, p.wrong);
    }
    std::printf("90 %% point: %.0f dB, with repair %.0f dB\n\n", point90, point90r);

    // Short pre-keys (squelch-opened receivers, cut recordings): the same messages with
    // 16, 32, 64 and 128 bits of pre-key before '+' '*', decoded with the repair on.
    const int preKeys[] = {2, 4, 8, 16};
    std::printf("Short pre-key: messages decoded exactly (with repair) of %d\n", trials);
    std::printf("| SNR (dB) | 16 bits | 32 bits | 64 bits | 128 bits |\n|---:|---:|---:|---:|---:|\n");
    for (double snr : {4.0, 6.0, 8.0, 10.0, 20.0, 100.0}) {
        std::printf("| %4.0f |", snr);
        for (int bytes : preKeys) {
            Point p = Run(snr, bytes, trials, h);
            std::printf(" %d (%d false) |", p.repaired, p.wrong);
        }
        std::printf("\n");
    }
    std::printf("\n");

    // An hour of band noise alone (minutes set by NOISE_MINUTES), both settings.
    {
        const int minutes = std::getenv("NOISE_MINUTES") ? std::atoi(std::getenv("NOISE_MINUTES")) : 60;
        tsupport::Noise g(77);
        std::vector<float> chunk(48000);
        InitMsg(0);
        InitMsg(1);
        ResetAcarsGoodBadPackets(0);
        ResetAcarsGoodBadPackets(1);
        size_t printed = 0;
        double lp = 0, hp = 0;
        for (int s = 0; s < minutes * 60; ++s) {
            // Cheap band limiting for a long run: one-pole low-pass at about 3.3 kHz and
            // high-pass at about 300 Hz.
            for (float &v : chunk) {
                lp += 0.35 * (g.Gaussian() - lp);
                hp += 0.04 * (lp - hp);
                v = static_cast<float>((lp - hp) * 16000.0);
            }
            new_decode(0, chunk.data(), static_cast<int>(chunk.size()));
            new_decode(1, chunk.data(), static_cast<int>(chunk.size()));
            printed += Drain(0).size() + Drain(1).size();
        }
        std::printf("%d min of noise: %d + %d blocks accepted (check, check and repair), %zu bytes printed, "
                    "%d + %d refused\n\n",
                    minutes, GetAcarsGoodPackets(0), GetAcarsGoodPackets(1), printed, GetAcarsBadPackets(0),
                    GetAcarsBadPackets(1));
    }

    return 0;
}

}  // namespace
