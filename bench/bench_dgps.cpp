// DGPS beacon figures: sensitivity (type-9 messages decoded exactly against the SNR in
// the beacon's 200 Hz, seeded white noise, both baud rates), the MSK bit error rate
// against Eb/N0 that bounds it, the channel demodulator's speed, and the whole feed:
// 170 channels (85 frequencies x 2 baud rates) of one 100 kHz I/Q stream, on all
// cores and on 2, with the cost per channel.
//
//   bench_dgps [messages-per-point]   (default 40)
//   SECONDS=<s> length of the 170-channel run (default 10)
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <ctime>
#include <vector>

#include "decoders/dgps/dgps_internal.h"
#include "support/tx/dgps_tx.h"
#include "tarvik_dgps.h"

namespace {

using Clock = std::chrono::steady_clock;
// Measures the beacon decoder on synthetic MSK signals: messages decoded exactly in noise, bit
// errors at known timing, the speed of a single demodulator, and the CPU cost of the whole I/Q
// feed. The noise seeds are fixed, so a run can be repeated. Decoded and BitErrorRate work on a
// demodulator made by Unit, while WholeStream goes through the feed calls and their worker
// threads. The decoder's settings are global: what main sets stays in force for the later parts,
// so the order of the parts matters.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr double kChannelRate = 7812.5;  // the channel rate of a 100 kHz stream (audio path)

// The centre of 625 Hz has to match the one given to MskAudio, or the demodulator would be tuned
// beside the signal. The caller ends the unit with dgps::DestroyDemodulator.
DGPS_DEMODULATOR *Unit(int baud, double rate) {
    DGPS_DEMODULATOR *u = DGPSDemodulator_Init(nullptr, 0);
    u->baud = static_cast<float>(baud);
    u->sampleRate = rate;
    u->centreFreq = 625;
    u->radioFreq = 300;
    u->blockTime = 0;
    return u;
}

std::vector<std::vector<uint32_t>> Messages(int n, int station) {
    std::vector<std::vector<uint32_t>> m;
    for (int i = 0; i < n; ++i) {
        dgpstx::Header h;
        // The zcount moves on by 40 a message and wraps after 150 messages; the sequence runs 0 to
        // 7 and starts again.
        h.type = 9, h.station = station, h.zcount = (40 * i) % 6000, h.sequence = i & 7;
        std::vector<dgpstx::Correction> c;
        // The first value stays within 1 to 32 and differs between the three corrections of a
        // message: i = 4 gives 29, 2 and 7.
        for (int s = 0; s < 3; ++s) c.push_back({1 + (7 * i + 5 * s) % 32, 0, s, -2000 + 97 * i + s, 3 * s - i % 5, i + s});
        m.push_back(dgpstx::CorrectionsMessage(h, c));
    }
    return m;
}

// Messages decoded exactly out of n at an SNR (dB in 200 Hz), channel audio at 7812.5 Hz;
// *wrong gets the messages delivered with a word that differs from the one sent.
int Decoded(int baud, double snr, int n, uint64_t seed, int *wrong) {
    // Messages are read from a queue of the whole family, not from the unit, so each point starts
    // from a reset.
    dgps::ResetFamilyForTests();
    const auto sent = Messages(n, 100 + baud);
    dgpstx::WordChain chain;
    const auto bits = dgpstx::Transmission(sent, chain, 64);
    auto audio = dgpstx::MskAudio(bits, baud, 625.0, kChannelRate, 6000.0, 0.1 * seed);
    dgpstx::Noise noise(seed);
    // A real tone of amplitude 6000 has the mean power 6000 * 6000 / 2, the reference for the SNR.
    dgpstx::AddAudioNoise(audio, 6000.0 * 6000.0 / 2, snr, 200.0, kChannelRate, noise);
    const auto pcm = dgpstx::ToInt16(audio);
    DGPS_DEMODULATOR *u = Unit(baud, kChannelRate);
    for (size_t at = 0; at < pcm.size(); at += 8192)
        DGPSDemod(u, static_cast<int32_t>(std::min<size_t>(8192, pcm.size() - at)), pcm.data() + at);
    dgps::DestroyDemodulator(u);
    std::vector<DgpsMessage> got(4096);
    got.resize(static_cast<size_t>(get_dgps_messages(got.data(), 4096)));
    int exact = 0;
    *wrong = 0;
    for (const auto &m : got) {
        const auto k = std::find_if(sent.begin(), sent.end(), [&m](const std::vector<uint32_t> &s) {
            // The length leaves out the two header words: a 7-word message reports 5. Checking it
            // first also keeps the word loop within the sent message.
            if (m.length + 2 != static_cast<int>(s.size())) return false;
            for (size_t w = 0; w < s.size(); ++w)
                if (m.words[w] != s[w]) return false;
            return true;
        });
        // Order plays no part, and a match does not use up the sent message, so a repeated
        // delivery counts again.
        if (k != sent.end()) ++exact; else ++*wrong;
    }
    return exact;
}

// Bit error rate with ideal bit timing at Eb/N0 (dB): the decoder's differential
// detector, or (tones) the correlation of one bit with each MSK tone.
double BitErrorRate(int baud, double ebn0, uint64_t seed, bool tones) {
    dgpstx::Noise rnd(seed);
    std::vector<int> bits(1500);
    // The sign of a Gaussian value gives 0 and 1 with equal chance.
    for (int &b : bits) b = rnd.Gaussian() > 0;
    const double rate = kChannelRate, spb = rate / baud;
    auto audio = dgpstx::MskAudio(bits, baud, 625.0, rate, 6000.0);
    // Eb/N0 = SNR(B) * B / baud
    const double snr = ebn0 - 10 * std::log10(200.0 / baud);
    // At 100 baud the 200 Hz band is twice the bit rate, so an Eb/N0 of 10 dB is an SNR of 6.99
    // dB; at 200 baud the two are equal.
    dgpstx::AddAudioNoise(audio, 6000.0 * 6000.0 / 2, snr, 200.0, rate, rnd);
    DGPS_DEMODULATOR *u = Unit(baud, rate);
    // The samples go straight into the unit's fixed buffer, so the length is capped, with 700
    // places left free at its end.
    const size_t n = std::min<size_t>(audio.size(), dgps::kBufferSamples - 700);
    // Rounded and limited to the 16-bit range, as PCM input would be.
    for (size_t i = 0; i < n; ++i) u->samples[i] = std::clamp(std::round(audio[i]), -32767.0, 32767.0);
    InitFilters_C(u, 0);
    const int len = baud == 100 ? u->len100 : u->len200;
    // The differential detector's soft bit at i belongs to the bit centred on i - len/2.
    const double shift = tones ? 0 : len / 2.0;
    if (tones)
        afsk12_demod_baud_C(u, static_cast<int32_t>(n));
    else
        dgps::SoftDifferential(u, 0, static_cast<int32_t>(n), false, 625.0, len);
    long errors = 0, total = 0;
    // Reads the soft bits at the known bit positions: at 100 baud a bit is 78.125 samples, so bit
    // 2 is read at 156 plus the shift. The first two bits are skipped, and the bound keeps the
    // shifted index inside the n samples. With at most 1500 bits, a single error shows as about
    // 0.0007 or more.
    for (size_t k = 2; (k + 2) * spb + len < n; ++k, ++total)
        errors += (u->softBits[static_cast<size_t>(k * spb + shift)] > 0) != (bits[k] == 1);
    dgps::DestroyDemodulator(u);
    return total ? static_cast<double>(errors) / total : 0;
}

// Process id 0 means the calling thread, so threads already running keep their affinity. The
// result is not read: if the call fails, for instance on an empty set, the old affinity stays.
void PinTo(int cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c = 0; c < cpus; ++c) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The process clock adds up all threads, so the workers count too and the sum can exceed the
// elapsed time.
double CpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

// 170 channels of a 100 kHz stream: real-time factor of `seconds` of I/Q; *cpu gets
// the process's CPU seconds spent on it.
double WholeStream(double seconds, int cpus, double *cpu) {
    PinTo(cpus);  // threads created after this inherit the affinity
    dgps::ResetFamilyForTests();
    stop_demod_tasks();
    setDemodObjects(1, 300000, 100000);
    const size_t n = static_cast<size_t>(100000 * seconds);
    std::vector<std::complex<double>> iq(n);
    dgpstx::Noise noise(1);
    int station = 1;
    for (double f : {285.0, 291.5, 300.0, 310.5, 322.0}) {
        const auto m = Messages(4, station++);
        dgpstx::WordChain chain;
        // station has already moved on here: stations 1, 3 and 5 are sent at 200 baud, 2 and 4 at
        // 100. The carrier is the offset from 300 kHz, so 285 kHz lies at -15,000 Hz.
        const auto s = dgpstx::MskBaseband(dgpstx::Transmission(m, chain), station % 2 ? 100 : 200,
                                           f * 1000 - 300000, 100000);
        // A transmission longer than the stream is cut; after a shorter one only the noise and the
        // other beacons remain.
        for (size_t i = 0; i < std::min(n, s.size()); ++i) iq[i] += 2000.0 * s[i];
    }
    // A complex signal of constant amplitude 2000 has the power 2000 squared, without the half
    // that a real tone needs.
    dgpstx::AddIqNoise(iq, 2000.0 * 2000.0, 20, 200, 100000, noise);
    const auto pcm = dgpstx::ToInt16Iq(iq);
    const auto t0 = Clock::now();
    const double c0 = CpuSeconds();
    for (size_t at = 0, k = 0; at < n; at += 250000, ++k) {
        while (ready_for_more_data() != 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
        feed_new_data_16_bits(static_cast<int>(std::min<size_t>(250000, n - at)), pcm.data() + 2 * at,
                              static_cast<uint32_t>(k));
    }
    while (ready_for_more_data() != 1) std::this_thread::sleep_for(std::chrono::microseconds(100));
    // The wait just above brings the decoding of the last block into both clocks.
    const double took = Since(t0);
    *cpu = CpuSeconds() - c0;
    stop_demod_tasks();
    PinTo(static_cast<int>(std::thread::hardware_concurrency()));
    return seconds / took;
}

}  // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
    const double seconds = std::getenv("SECONDS") ? std::atof(std::getenv("SECONDS")) : 10.0;
    set_decodeAllMsgTypes(1);
    set_max_zcount_error(3001);

    std::printf("DGPS sensitivity: %d type-9 messages (7 words, 210 bits) a point, channel audio at %.1f Hz,\n"
                "seeded white noise, SNR = keyed signal power over the noise in 200 Hz; exact = every word right\n\n",
                n, kChannelRate);
    const double snrs[] = {0, 3, 5, 6, 7, 8, 9, 10, 11, 12, 14};
    std::printf("| SNR in 200 Hz |");
    for (double s : snrs) std::printf(" %g dB |", s);
    std::printf("\n|---|");
    for (size_t i = 0; i < std::size(snrs); ++i) std::printf("---|");
    std::printf("\n");
    int wrongTotal = 0;
    for (int baud : {100, 200}) {
        std::printf("| %d baud |", baud);
        for (double s : snrs) {
            int wrong = 0;
            // The seed follows the SNR, so the points of a row differ in their noise while both
            // baud rates use the same seeds.
            std::printf(" %3.0f %% |", 100.0 * Decoded(baud, s, n, 7 + static_cast<uint64_t>(s), &wrong) / n);
            wrongTotal += wrong;
        }
        std::printf("\n");
    }
    std::printf("\nMessages delivered with a word other than the one sent, over the whole table: %d\n", wrongTotal);

    std::printf("\nBit error rate with ideal timing (1500 bits a point): the decoder's differential detector,\n"
                "and the correlation of each bit with the two MSK tones:\n\n| Eb/N0 |");
    const double ebn0s[] = {3, 6, 8, 10, 12, 14};
    for (double e : ebn0s) std::printf(" %g dB |", e);
    std::printf("\n|---|");
    for (size_t i = 0; i < std::size(ebn0s); ++i) std::printf("---|");
    std::printf("\n");
    for (bool tones : {false, true})
        for (int baud : {100, 200}) {
            std::printf("| %d baud, %s |", baud, tones ? "tone correlation" : "differential");
            // Seed 3 throughout: at one baud rate both detectors get the same bits and the same
            // noise, so their rows compare directly.
            for (double e : ebn0s) std::printf(" %.4f |", BitErrorRate(baud, e, 3, tones));
            std::printf("\n");
        }

    std::printf("\nChannel demodulator (DGPSDemod, 10 s of channel audio at %.1f Hz):\n\n", kChannelRate);
    std::vector<int16_t> audio(static_cast<size_t>(10 * kChannelRate));
    dgpstx::Noise noise(5);
    // At 3000 rms a value would have to pass ten standard deviations to leave the 16-bit range.
    for (auto &s : audio) s = static_cast<int16_t>(3000 * noise.Gaussian());
    for (int baud : {100, 200})
        for (int offsets : {1, 3}) {
            // Steps of 5 from -5 to 5 give the three offsets -5, 0 and 5; from 0 to 0 only one is
            // left.
            set_decodeSteps(offsets == 1 ? 0 : -5, offsets == 1 ? 0 : 5, 5, 1);
            DGPS_DEMODULATOR *u = Unit(baud, kChannelRate);
            const auto t0 = Clock::now();
            for (size_t at = 0; at < audio.size(); at += 8192)
                DGPSDemod(u, static_cast<int32_t>(std::min<size_t>(8192, audio.size() - at)), audio.data() + at);
            const double took = Since(t0);
            dgps::DestroyDemodulator(u);
            std::printf("  %d baud, %d offset(s): %.2f M samples/s, %.0f x real time\n", baud, offsets,
                        audio.size() / took / 1e6, 10.0 / took);
        }
    // Back to a single offset; the setting is global, and the 170-channel run would otherwise
    // search three.
    set_decodeSteps(0, 0, 1, 1);

    std::printf("\n170 channels of one 100 kHz I/Q stream (%.0f s, 250,000-sample blocks):\n\n", seconds);
    const int all = static_cast<int>(std::thread::hardware_concurrency());
    for (int cpus : {all, 2}) {
        double cpu = 0;
        const double rt = WholeStream(seconds, cpus, &cpu);
        // CPU time, not elapsed time, shared over stream seconds and channels: 17 CPU seconds for
        // 10 s of stream would be 10 ms per channel.
        std::printf("  %2d cores: %.2f x real time; per channel %.2f ms of CPU a second of stream\n", cpus, rt,
                    1000.0 * cpu / seconds / 170.0);
    }
    return 0;
}
