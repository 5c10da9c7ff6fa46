// Speed of the SDR playback and displays: IQ playback to WAV at 2 MS/s (times real
// time), the waterfall (rows per second at width 1920), a replot of 1920 x 1080,
// the audio spectrogram of 60 s, threaded against direct spectrum lines, sample
// conversion, the NDB view, the CW tone decoder and the phasing network's
// datagrams on loopback. Prints one line per figure with the target.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "dsp/demodulator.h"
#include "support/tx/iq_tx.h"
#include "tarvik_cw.h"
#include "tarvik_sdr.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The process id in the name keeps two benchmarks running at once from overwriting each other's
// files.
std::string Temp(const std::string &n) { return "/tmp/tarvik_bench_sdr_" + std::to_string(getpid()) + "_" + n; }

// The target is only printed, never checked. The flush shows each figure as soon as it is
// measured, even through a pipe.
void Line(const char *what, double value, const char *unit, const char *target) {
    std::printf("%-52s %10.1f %-8s %s\n", what, value, unit, target);
    std::fflush(stdout);
}

// Each job writes the same two-station signal to a file, starts a playback and polls until the
// output is finished. The AM station sits at +120 kHz and the FM one at -300 kHz, and the band of
// each job picks one of them.
void Playback() {
    // Ten seconds, so that the set-up of each job (demodulator design, tables, the
    // output thread: about 10 ms) weighs as little as in real use.
    const double rate = 2e6, seconds = 10;
    const size_t n = static_cast<size_t>(rate * seconds);
    auto s = iqtx::Add(iqtx::Am(120000, 1000, 0.5, rate, n, 6000), iqtx::Fm(-300000, 1000, 50000, rate, n, 6000));
    struct Job {
        // A null name marks the warm-up, which runs like the others but prints no figure.
        const char *name;
        int bits, mode;
        // Band edges in kHz from the centre: 115 to 125 surrounds the AM carrier at 120,000 Hz.
        double low, high;
        const char *target;
    } jobs[] = {
        {nullptr, 16, 0, 115, 125, ""},  // warm-up: first-use tables and caches
        {"play to WAV, 2 MS/s 16-bit, AM (x real time)", 16, 0, 115, 125, "target >= 50"},
        {"play to WAV, 2 MS/s 16-bit, USB (x real time)", 16, 4, 120, 122.7, "target >= 50"},
        {"play to WAV, 2 MS/s 16-bit, FM (x real time)", 16, 2, 114, 126, ""},
        {"play to WAV, 2 MS/s 16-bit, WFM (x real time)", 16, 3, -400, -200, "target >= 25"},
        {"play to WAV, 2 MS/s 24-bit, AM (x real time)", 24, 0, 115, 125, "target >= 10"},
    };
    for (const Job &j : jobs) {
        const std::string iq = Temp("play.iq"), wav = Temp("play.wav");
        // Written anew for each job, because the sample width differs, and before the clock
        // starts.
        iqtx::WriteFile(iq, s, j.bits);
        std::remove(wav.c_str());
        const auto t0 = Clock::now();
        // A result of zero or less counts as a refusal; the remaining jobs still run.
        if (SetPlaybackFile(iq.c_str(), wav.c_str(), j.bits, 0, 0, 0, j.mode, j.low, j.high, 0, 0, rate) <= 0) {
            std::printf("%s: refused\n", j.name ? j.name : "warm-up");
            continue;
        }
        // Time until the call returned. The playback itself goes on in the background and is
        // awaited by the polling loop.
        const double setup = Since(t0);
        while (TarvikPlaybackFileOutputProgress(nullptr, nullptr)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The set-up is included: ten seconds of signal finished in 0.2 s give 50.
        if (j.name != nullptr) Line(j.name, seconds / Since(t0), "x", j.target);
        if (j.name != nullptr && j.bits == 24) std::printf("  (set-up of a job: %.1f ms)\n", setup * 1e3);
        std::remove(iq.c_str());
        std::remove(wav.c_str());
    }
}

// The demodulator alone on the same AM signal as the playback (NCO 120 kHz, 5 kHz
// filter), in 100,000-sample calls: the part of playback no reading, conversion or
// resampling can speed up.
void DemodAlone() {
    const double rate = 2e6;
    // Four seconds of signal, 8,000,000 samples or 80 calls. The 4.0 in the speed figure below
    // must follow this length.
    const size_t n = static_cast<size_t>(rate * 4);
    const auto s = iqtx::Am(120000, 1000, 0.5, rate, n, 6000);
    DEMODULATOR_UNIT *d = DemodulatorUnit_Init();
    DemodulatorUnit_SetInputSampleRate(d, rate, 8000);
    DemodulatorUnit_SetNCO(d, 120000);
    DemodulatorUnit_SetDemodMode(d, 0, 5000, 0, 5000);
    // Room for as many values as a call has input samples, plus the slack. Each call overwrites
    // the last one's output, as only the time counts.
    std::vector<int16_t> out(100000 + DEMOD_AUDIO_OUT_SLACK);
    // Both passes use the same unit and the same samples, so the difference between the two
    // figures is the cost of the AGC and the carrier finder.
    for (int on = 0; on < 2; ++on) {
        // Playback turns on the AGC step and the carrier finder of every unit.
        __atomic_store_n(&okToPerformAgc, on, __ATOMIC_RELAXED);
        __atomic_store_n(&okToFindCarrierFreq, on, __ATOMIC_RELAXED);
        const auto t0 = Clock::now();
        for (size_t i = 0; i + 100000 <= n; i += 100000) DemodulatorUnit_ProcessData(d, s.data() + 2 * i, 100000, out.data());
        Line(on ? "  the same with AGC and carrier finder on" : "  the demodulator alone, same AM signal (x real time)",
             4.0 / Since(t0), "x", "");
    }
    dsp2::DestroyDemodulator(d);
}

void Conversion() {
    const size_t count = 4000000;
    // One IQ pair takes 4 bytes at 16 bits and 6 bytes at 24 bits, so the two inputs are 16 and 24
    // MB for the same number of samples.
    std::vector<uint8_t> b16(count * 4, 0x35), b24(count * 6, 0x35);
    for (auto [bits, buf] : {std::pair<int, std::vector<uint8_t> *>{16, &b16}, {24, &b24}}) {
        const auto t0 = Clock::now();
        double *v = DataToComplex(static_cast<int32_t>(count), buf->data(), bits);
        const double t = Since(t0);
        // The converted array belongs to the caller and is released with free, after the clock has
        // been read.
        free(v);
        char name[80];
        std::snprintf(name, sizeof name, "DataToComplex %d-bit (GB/s of input)", bits);
        // Counts input bytes: 16,000,000 bytes in 4 ms are 4.0 GB/s.
        Line(name, buf->size() / t * 1e-9, "GB/s", "");
    }
}

// For each FFT size the display and the bitmap are set up first, then the worker is started, and
// only then does the clock run. The rows are queued at once and the time ends when none is
// waiting.
void WaterfallRows() {
    const int width = 1920, rows = 200;
    for (int n : {4096, 16384, 32768}) {
        set_up_display_fft(n, 2000000);
        std::vector<uint8_t> bmp(static_cast<size_t>(width) * rows * 4);
        SetWaterfallBitmap(bmp.data(), 4 * width, 4, width, rows, 2000000, -130, 0);
        // One block serves for all rows, so making the signal stays out of the measurement.
        const auto block = iqtx::Encode(iqtx::Carrier(123456, 2e6, n, 8000), 16);
        CreateZeVazPlaybackFftBackgroundThread();
        const auto t0 = Clock::now();
        for (int r = 0; r < rows; ++r) ProcessWaterfallData(n, block.data(), 0, 16);
        while (GetNumBufsWaitingProcessing() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double t = Since(t0);
        // The worker has to be finished before this round ends, because bmp is freed there while
        // the library still holds its address.
        QuitZeVazPlaybackFftThread();
        while (!GetFftBackgroundTaskDone()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        char name[80];
        std::snprintf(name, sizeof name, "waterfall rows/s, FFT %d, width 1920", n);
        Line(name, rows / t, "rows/s", n == 32768 ? "target >= 400 (200 on CI)" : "");
    }
    // Replot of a full-HD waterfall from its stored dB values.
    set_up_display_fft(4096, 2000000);
    std::vector<uint8_t> hd(1920 * 1080 * 4);
    SetWaterfallBitmap(hd.data(), 4 * 1920, 4, 1920, 1080, 2000000, -130, 0);
    const auto t0 = Clock::now();
    // The lower limit moves from -120 to -116 dB, so no replot asks for the same range as the one
    // before. The figure is the mean of the five.
    for (int i = 0; i < 5; ++i) ReplotWaterfallFromData(-120 + i, -10);
    Line("ReplotWaterfallFromData 1920 x 1080 (ms)", Since(t0) / 5 * 1e3, "ms", "target <= 50");
}

// Draws the same 400 rows twice, first by direct calls and then through the worker threads, so
// that the two times per row can be compared.
void Lines() {
    set_up_display_fft(4096, 96000);
    const auto p = iqtx::Encode(iqtx::Carrier(1000, 96000, 4096, 8000), 16);
    const auto *pairs = reinterpret_cast<const int16_t *>(p.data());
    const int rows = 400;
    std::vector<uint32_t> bmp(1024 * rows);
    auto t0 = Clock::now();
    for (int r = 0; r < rows; ++r) draw_display_fft_16_bits(bmp.data(), 4096, 4096, r, pairs, 1024, -48000, 48000, 0, -130);
    const double direct = Since(t0) / rows;
    t0 = Clock::now();
    for (int r = 0; r < rows; ++r)
        while (draw_display_fft_thread(bmp.data(), 4096, 4096, r, pairs, 1024, -48000, 48000, 0, -130) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    // A line accepted by the thread call may not be drawn yet. Waiting here puts the unfinished
    // lines into the measured time and keeps bmp and p alive until they are done.
    TarvikDisplayLinesWait(10000);
    const double pooled = Since(t0) / rows;
    Line("spectrum line, FFT 4096, width 1024, direct (us/row)", direct * 1e6, "us", "");
    Line("the same through draw_display_fft_thread (us/row)", pooled * 1e6, "us", "4 workers");
}

void AudioViews() {
    set_up_display_fft(4096, 44100);
    std::vector<int16_t> audio(44100 * 60);
    // A step of 0.1 radian per sample is a tone of about 702 Hz at 44,100 Hz.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>(8000 * std::sin(i * 0.1));
    const auto t0 = Clock::now();
    insert_audio_MB(audio.data(), static_cast<int32_t>(audio.size()), 200);
    Line("insert_audio_MB, 60 s of audio (6000 FFTs of 4096) (s)", Since(t0), "s", "");
}

void Ndb() {
    set_up_display_fft(8192, 8000);
    std::vector<uint8_t> bmp(400 * 100 * 4);
    SetNbbBitmap(bmp.data(), 1600, 4, 400, 100, 8000, -130, 0);
    const auto b = iqtx::Encode(iqtx::Carrier(2500, 8000, 8192, 8000), 16);
    const int blocks = 500;
    const auto t0 = Clock::now();
    // i % 100 runs from 0 to 99 to match the bitmap's 100 rows, so later blocks go over earlier
    // rows; block 250 uses 50.
    for (int i = 0; i < blocks; ++i) ProcessNdbIqData(8192, b.data(), i % 100, 16, 300000, nullptr, 302.5);
    Line("NDB view blocks/s, N = 8192", blocks / Since(t0), "blocks/s", "");
}

void Cw() {
    // A hop of 441 samples at 44,100 Hz is 10 ms, so a second of audio should give 100 levels. The
    // loop below and the final figure both rely on that.
    SetCwDecoder(8192, 44100, 441);
    // Bin 130 of 8192 lies at 130 * 44100 / 8192 = 699.8 Hz, close to the test tone of about 702
    // Hz.
    SetCwDecodeBin(130);
    // The decoder thread is given pointers to both buffers, so they have to live until
    // QuitCwDecodingStuff.
    std::vector<double> trace(2000), spectrum(1000);
    soundinputBuffer.Ensure();
    soundinputBuffer.Flush();
    // -999.0 means that the queue is empty. Levels left by an earlier run are drained here, or
    // they would be counted as output of this one.
    while (GetDemodFifoValue() != -999.0) {
    }
    const int seconds = 60;
    std::vector<int16_t> audio(44100 * seconds);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<int16_t>(8000 * std::sin(i * 0.1));
    // All the audio is in the buffer before the thread starts, so the decoder never waits for
    // input and its own speed is measured.
    soundinputBuffer.Append(audio.data(), static_cast<int>(audio.size()));
    const auto t0 = Clock::now();
    CreateCwDecoderBackgroundThread(spectrum.data(), trace.data(), 8192, 1000);
    int levels = 0;
    // The 60 s limit ends the wait if fewer levels arrive than expected; the figure then uses the
    // number that did.
    while (levels < seconds * 100 && Since(t0) < 60) {
        if (GetDemodFifoValue() != -999.0)
            ++levels;
        else
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double t = Since(t0);
    QuitCwDecodingStuff();
    Line("CW tone levels, FFT 8192 (x real time)", levels / 100.0 / t, "x", "target >= 10");
}

// The level follower against noise: "PARIS " keyed at 20 words a minute (60 ms
// elements) on 700 Hz, seeded white noise, SNR = tone power while keyed over the
// noise power in 500 Hz. Each 10 ms level is called on or off against a threshold
// halfway between the 10th and 90th percentile of the levels (no knowledge of the
// keying); hops within 10 ms of an element edge are not counted.
void CwSweep() {
    std::printf("\nCW tone levels: hops called right (FFT 2048, 441 samples a hop, bin 33 = 710 Hz)\n");
    const double rate = 44100, element = 0.06;
    std::vector<int> keys;
    for (int k = 0; k < 4; ++k) {
        auto w = iqtx::MorseKeys("PARIS ");
        keys.insert(keys.end(), w.begin(), w.end());
    }
    // Samples per Morse element: 0.06 * 44100 = 2646, exactly six hops of 441.
    const size_t per = static_cast<size_t>(element * rate);
    std::vector<double> trace(2000), spectrum(1000);
    for (double snr : {-6.0, -3.0, 0.0, 3.0, 6.0, 10.0}) {
        std::vector<double> sig(keys.size() * per);
        double phase = 0;
        // The phase runs on through the gaps, so the tone is one continuous oscillator switched on
        // and off.
        for (size_t n = 0; n < sig.size(); ++n, phase += 2 * M_PI * 700 / rate) sig[n] = keys[n / per] ? std::sin(phase) : 0;
        // Tone power 0.5 (amplitude 1); noise power in 500 Hz = 0.5 / 10^(snr/10), white to 22,050 Hz.
        const double noisePower = 0.5 / std::pow(10.0, snr / 10) * (rate / 2) / 500;
        iqtx::Iq noise(2 * sig.size(), 0.0);
        iqtx::AddNoise(noise, std::sqrt(noisePower), 99);
        // At 0 dB the scale is 4000 / 4.7, about 852. The clamp below catches the rare peaks that
        // still pass the 16-bit range.
        const double scale = std::min(8000.0, 4000.0 / std::sqrt(noisePower));  // noise rms at most 4000: no clipping
        std::vector<int16_t> audio(sig.size());
        for (size_t n = 0; n < sig.size(); ++n)
            audio[n] = static_cast<int16_t>(std::clamp((sig[n] + noise[2 * n]) * scale, -32767.0, 32767.0));
        SetCwDecoder(2048, 44100, 441);
        SetCwDecodeBin(33);
        soundinputBuffer.Ensure();
        soundinputBuffer.Flush();
        while (GetDemodFifoValue() != -999.0) {
        }
        CreateCwDecoderBackgroundThread(spectrum.data(), trace.data(), 8192, 1000);
        soundinputBuffer.Append(audio.data(), static_cast<int>(audio.size()));
        std::vector<double> levels;
        const size_t want = audio.size() / 441;
        const auto t0 = Clock::now();
        while (levels.size() < want && Since(t0) < 20) {
            const double v = GetDemodFifoValue();
            if (v != -999.0)
                levels.push_back(v);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        QuitCwDecodingStuff();
        std::vector<double> sorted = levels;
        std::sort(sorted.begin(), sorted.end());
        // Percentiles instead of the smallest and largest level, so that a few stray hops can't
        // move the threshold.
        const double threshold = 0.5 * (sorted[sorted.size() / 10] + sorted[sorted.size() * 9 / 10]);
        int right = 0, counted = 0;
        for (size_t h = 0; h < levels.size(); ++h) {
            const double mid = (h + 0.5) * 441;  // the hop's window centre, in samples
            const size_t e = static_cast<size_t>(mid / per);
            const double into = mid - e * per;
            // Of the six hops in an element the first and last are left out: hop 0 has its centre
            // at 220.5 samples, less than 441 from the edge, while hop 1 at 661.5 counts.
            if (e >= keys.size() || into < 441 || per - into < 441) continue;
            ++counted;
            // Adds one when the call, on or off, agrees with the keying, so silence rightly called
            // scores as much as tone.
            right += (levels[h] > threshold) == (keys[e] != 0);
        }
        std::printf("  SNR %5.1f dB in 500 Hz: %6.2f %% of %d hops\n", snr, 100.0 * right / std::max(1, counted), counted);
    }
}

// Plays both ends of the relay on loopback: a TCP listener and a UDP sender in the place of the
// SDR, and a UDP socket in the place of the client. The time covers sending, forwarding and
// receiving.
void Phasing() {
    // The process id picks an even port from 46000 to 47998 and the client takes the next one: id
    // 1234 gives 46468 and 46469.
    const uint16_t sdr = static_cast<uint16_t>(46000 + getpid() % 1000 * 2), client = sdr + 1;
    auto bound = [](int type, uint16_t port) {
        const int fd = socket(AF_INET, type, 0);
        const int one = 1, big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // A large receive buffer is asked for so that a burst can wait in the socket until it is
        // read; the system may grant less.
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET, a.sin_port = htons(port), a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        return fd;
    };
    const int listener = bound(SOCK_STREAM, sdr), out = bound(SOCK_DGRAM, client);
    // Must come before start_phasing_network, so that a connection to this port can be held in the
    // backlog until accept takes it.
    listen(listener, 1);
    set_up_display_fft(8192, 2000000);
    if (start_phasing_network(sdr, client) != 0) {
        std::printf("phasing network: could not start\n");
        return;
    }
    const int server = accept(listener, nullptr, nullptr);
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET, to.sin_port = htons(sdr), to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<uint8_t> d(1028, 7);
    const int total = 20000;
    int got = 0;
    uint8_t buf[2048];
    const auto t0 = Clock::now();
    // Paced in bursts of 16 so that the relay, not the sender, sets the rate.
    for (int i = 0; i < total; i += 16) {
        for (int k = 0; k < 16; ++k) {
            // The counter goes into bytes 2 and 3, low byte first: datagram 300 carries 44 and 1.
            // With 20,000 datagrams it never wraps at 65,536.
            d[2] = static_cast<uint8_t>(i + k), d[3] = static_cast<uint8_t>((i + k) >> 8);
            sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        }
        // The next burst waits until this one has come through. If nothing arrives for 100 ms the
        // wait is given up, so a lost datagram can't hang the benchmark.
        while (got < i + 16) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) break;
            while (recv(out, buf, sizeof buf, MSG_DONTWAIT) > 0) ++got;
        }
    }
    const double t = Since(t0);
    uint64_t stats[6];
    get_phasing_network_stats(stats);
    stop_phasing_network();
    for (int fd : {server, listener, out, sender}) close(fd);
    // Uses the datagrams received, not those sent, so losses lower the figure.
    Line("phasing datagrams/s forwarded on loopback", got / t, "dgram/s", "target >= 20000 (2 MS/s needs 15625)");
    std::printf("%-52s %10d of %d (%llu sequence gaps)\n", "  received", got, total,
                static_cast<unsigned long long>(stats[2]));
}

}  // namespace

// With an argument, only the sections it names (playback, conversion, waterfall,
// lines, audio, ndb, cw, cwsweep, phasing).
int main(int argc, char **argv) {
    std::printf("libtarvik SDR benchmarks (one core per thread; release build)\n\n");
    // Without arguments each section runs. Names must match exactly, and an unknown one selects
    // nothing.
    auto want = [&](const char *name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    };
    // Each section sets up the display or decoder it needs by itself, so any of them can run
    // alone. The bare demodulator belongs to playback and has no name of its own.
    if (want("playback")) Playback(), DemodAlone();
    if (want("conversion")) Conversion();
    if (want("waterfall")) WaterfallRows();
    if (want("lines")) Lines();
    if (want("audio")) AudioViews();
    if (want("ndb")) Ndb();
    if (want("cw")) Cw();
    if (want("cwsweep")) CwSweep();
    if (want("phasing")) Phasing();
    return 0;
}
