// Many channels from one IQ stream: `tarvik decode acars --iq` over a generated
// 2.4 MS/s unsigned 8-bit recording carrying ACARS on eight channels 25 kHz apart
// (a downlink on each every two seconds, staggered, with seeded noise). Prints the
// tool's speed against real time and its per-channel cost, for 1, 2, 4 and 8
// channels of the same recording.
//
//   bench_iq_input [SECONDS] [TOOL]   (default 20 s; TOOL default: tarvik beside this program)
// The tool runs on one core: the first this program may run on, so that
// `taskset -c K bench_iq_input` measures on core K.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/tx/acars_tx.h"

namespace {

constexpr double kRate = 2.4e6, kCentre = 131.6e6, kAudioRate = 48000;
constexpr int kChannels = 8;

// The eight offsets lie evenly about the centre: c = 0 gives -87,500 Hz, c = 3 and 4 give -12,500
// and +12,500 Hz, c = 7 gives +87,500 Hz. No carrier falls on the centre frequency itself.
double ChannelOffset(int c) { return (c - 3.5) * 25000; }

// Reads this process's own affinity mask, so a taskset around the benchmark carries over to the
// tool it starts. Core 0 is the fallback when the mask can't be read.
int FirstAllowedCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) return c;
    return 0;
}

// popen hands the command to a shell, so pipes and redirections in it work. The exit status is
// dropped, and a failed popen gives the same empty string as a command that prints nothing.
std::string Run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    std::string tool = argc > 2 ? argv[2] : "";
    if (tool.empty()) {
        char self[4096];
        // readlink writes no terminating zero, hence the spare byte in the size and the explicit
        // self[n] = 0 below.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return 1;
        self[n] = 0;
        tool = std::string(self);
        tool = tool.substr(0, tool.rfind('/')) + "/tarvik";
    }
    // Written as a negated range so that NaN, for which every comparison is false, is refused too.
    // Text that is no number becomes 0 and ends here as well.
    if (!(seconds >= 2 && seconds <= 600)) {
        std::fprintf(stderr, "usage: bench_iq_input [SECONDS 2..600] [TOOL]\n");
        return 2;
    }
    // Each channel's audio: a downlink every 2 s, starting 0.25 s later on each channel.
    std::vector<std::vector<float>> audio(kChannels);
    int blocks = 0;
    // Downlinks per channel, kept so that a run over the first n channels can be judged against
    // the sum of just those.
    std::array<int, kChannels> sent{};
    for (int c = 0; c < kChannels; ++c) {
        audio[c].assign(static_cast<size_t>(seconds * kAudioRate), 0.0f);
        // A downlink starts only if more than a second is left. For 20 s, channel 0 sends at 0.1,
        // 2.1 ... 18.1 (10 downlinks) and channel 7 at 1.85 ... 17.85 (9); all eight together send
        // 76.
        for (double t = 0.1 + 0.25 * c; t + 1.0 < seconds; t += 2.0, ++blocks, ++sent[c]) {
            tsupport::AcarsBlock b;
            b.address = ".N" + std::to_string(100 + c) + "X" + std::to_string(blocks % 10);
            // blocks counts across all channels, so each message of the recording carries its own
            // number.
            b.text = tsupport::AcarsDownlinkText("M01A", "BN" + std::to_string(1000 + blocks), "BENCH");
            const auto a = tsupport::AcarsBlockAudio(b, kAudioRate);
            const size_t at = static_cast<size_t>(t * kAudioRate);
            for (size_t i = 0; i < a.size() && at + i < audio[c].size(); ++i) audio[c][at + i] = a[i];
        }
    }
    const std::string path = "/tmp/bench_iq_input_" + std::to_string(getpid()) + ".cu8";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 1;
    std::mt19937_64 rng(1);
    std::normal_distribution<double> noise(0, 2.0);
    // One rotating phasor per channel: (cs, sn) is its present angle and (stepC, stepS) the turn
    // per sample, which saves a sine and cosine call for each channel and sample.
    std::array<double, kChannels> cs{}, sn{}, stepC{}, stepS{};
    for (int c = 0; c < kChannels; ++c) {
        cs[c] = 1, sn[c] = 0;
        stepC[c] = std::cos(2 * M_PI * ChannelOffset(c) / kRate);
        stepS[c] = std::sin(2 * M_PI * ChannelOffset(c) / kRate);
    }
    const size_t total = static_cast<size_t>(seconds * kRate);
    std::vector<unsigned char> buf;
    buf.reserve(1 << 20);
    for (size_t k = 0; k < total; ++k) {
        // Audio position of IQ sample k, 50 IQ samples to one audio sample. k = 125 gives x = 2.5,
        // so the value is midway between a[2] and a[3].
        const double x = static_cast<double>(k) * kAudioRate / kRate;
        const size_t i = static_cast<size_t>(x);
        const double frac = x - static_cast<double>(i);
        double re = noise(rng), im = noise(rng);
        for (int c = 0; c < kChannels; ++c) {
            const auto &a = audio[c];
            const double v = i + 1 < a.size() ? a[i] * (1 - frac) + a[i + 1] * frac : 0;
            // Amplitude modulation of a carrier of 13 steps: v = 1 gives 20.8, v = -1 gives 5.2.
            // Between downlinks v is 0 and the bare carrier stays on.
            const double env = 13 * (1 + 0.6 * v);
            re += env * cs[c], im += env * sn[c];
            // The new cosine waits in nc because the sine on the next line still needs the old
            // one.
            const double nc = cs[c] * stepC[c] - sn[c] * stepS[c];
            sn[c] = cs[c] * stepS[c] + sn[c] * stepC[c], cs[c] = nc;
        }
        if ((k & 4095) == 0)
            for (int c = 0; c < kChannels; ++c) {  // keep the oscillators on the unit circle
                const double r = std::hypot(cs[c], sn[c]);
                cs[c] /= r, sn[c] /= r;
            }
        // Zero signal becomes byte 127. Eight carriers at their peaks can add up beyond the 8-bit
        // range, and without the clamp the cast would wrap round.
        buf.push_back(static_cast<unsigned char>(std::clamp(std::lround(re + 127.5 - 0.5), 0L, 255L)));
        buf.push_back(static_cast<unsigned char>(std::clamp(std::lround(im + 127.5 - 0.5), 0L, 255L)));
        // Two bytes go in per sample, so the size meets 1 << 20 exactly and the reserved buffer
        // never grows.
        if (buf.size() >= (1 << 20)) std::fwrite(buf.data(), 1, buf.size(), f), buf.clear();
    }
    std::fwrite(buf.data(), 1, buf.size(), f);
    std::fclose(f);
    std::printf("recording: %.0f s of 2.4 MS/s u8 IQ, %d ACARS channels 25 kHz apart, %d downlinks\n\n", seconds,
                kChannels, blocks);
    const std::string core = std::to_string(FirstAllowedCore());
    for (int n : {1, 2, 4, 8}) {
        std::string freqs;
        for (int c = 0; c < n; ++c) {
            char one[32];
            std::snprintf(one, sizeof one, "%s%.0f", c ? "," : "", kCentre + ChannelOffset(c));
            freqs += one;
        }
        // The order of the redirections matters: stderr goes to the pipe first, then stdout is
        // thrown away, so grep sees the tool's report and not its JSON.
        const std::string cmd = tool + " decode acars --iq " + path + " --iq-rate 2.4M --iq-centre " +
                                std::to_string(static_cast<long long>(kCentre)) + " --freq " + freqs +
                                " --json 2>&1 >/dev/null | grep -v '^tarvik: acars on\\|message(s),'";
        std::printf("---- %d channel(s) (taskset -c %s: one core)\n", n, core.c_str());
        const std::string out = Run("taskset -c " + core + " " + cmd);
        std::fputs(out.c_str(), stdout);
        // A second run, neither pinned nor timed, counts the JSON lines that contain
        // "registration".
        const std::string decoded = Run(tool + " decode acars --iq " + path + " --iq-rate 2.4M --iq-centre " +
                                        std::to_string(static_cast<long long>(kCentre)) + " --freq " + freqs +
                                        " --json --quiet | grep -c registration");
        int expected = 0;
        for (int c = 0; c < n; ++c) expected += sent[c];
        std::printf("messages decoded: %d of %d\n\n", std::atoi(decoded.c_str()), expected);
    }
    std::remove(path.c_str());
    return 0;
}
