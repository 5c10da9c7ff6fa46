// Morse: character error rate of `tarvik decode morse` (the library's front end and the
// tool's reader) over SNR, with fading and timing jitter, beside multimon-ng's
// MORSE_CW (Debian package, run as a separate program when installed) on the same
// texts; and the speed of both.
//
//   bench_morse [trials]
//
// Signals from the test transmitter (ITU timing, 20 wpm, 700 Hz), seeded white noise,
// SNR = power while keyed over the noise power in 3 kHz. Each trial is a text of about
// 120 random characters. The character error rate is the edit distance between the
// text sent and the text read (spaces collapsed) over the length sent.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "decoders/morse/morse_internal.h"
#include "support/command.h"
#include "support/tx/morse_tx.h"
#include "support/tx/signal.h"
#include "support/wav.h"
#include "tarvik_morse.h"

namespace {

namespace fs = std::filesystem;

// The same seed gives the same text. Words have 3 to 6 characters and the last one is always
// finished, so a length of 120 can yield up to 126 characters.
std::string RandomText(uint64_t seed, size_t length) {
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string t;
    // The xorshift below would stay at zero for ever if it started there; the added constant keeps
    // seed 0 from doing that.
    uint64_t s = seed * 2654435761u + 12345;
    auto next = [&] {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        return s;
    };
    while (t.size() < length) {
        const int word = 3 + static_cast<int>(next() % 4);
        if (!t.empty()) t += ' ';
        for (int i = 0; i < word; ++i) t += alphabet[next() % 36];
    }
    return t;
}

// Makes the spacing of both texts alike before they are compared: "\n AB \t C " becomes "AB C".
// Line breaks and double spaces then cost nothing, while a missing or extra word space still
// counts as an error.
std::string Collapse(const std::string &in) {
    std::string out;
    for (char c : in) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Levenshtein distance with a single row: after round i, row[j] is the distance between the first
// i characters of a and the first j of b. "PARIS" against "PARS" gives 1, and an empty a gives the
// length of b.
size_t Distance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // row[j] still holds the previous round's value here. It is saved before the overwrite
            // because the next column needs it as its diagonal.
            const size_t up = row[j];
            // The cheapest of dropping a character of a, inserting one of b, or pairing the two,
            // which is free when they are equal.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Every "text" field of the tool's JSON lines, joined.
std::string Texts(const std::string &json) {
    std::string out;
    for (size_t at = 0; (at = json.find("\"text\":\"", at)) != std::string::npos;) {
        // Skips the 8 characters of the key, colon and opening quote, so that at stands on the
        // first character of the value.
        at += 8;
        const size_t end = json.find('"', at);
        // The added space keeps neighbouring fields apart; Collapse later folds any doubles.
        out += json.substr(at, end - at) + " ";
        at = end;
    }
    return out;
}

// multimon-ng's output, its prosigns (<...>) and the program's own lines left out.
std::string MultimonText(const std::string &out) {
    // A prosign becomes a single '*', which the sent alphabet lacks, so it costs about one error
    // however long its name is: "ab<SK>c" gives "AB*C". Letters are raised to upper case because
    // the sent texts have no lower case.
    std::string t;
    bool sign = false;
    for (char c : out) {
        if (c == '<') sign = true;
        else if (c == '>') sign = false, t += '*';
        else if (!sign) t += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return t;
}

void WriteWav(const std::string &path, const std::vector<float> &x, int rate) {
    tsupport::WavData w;
    w.sampleRate = rate;
    w.channels = 1;
    w.samples = tsupport::ToInt16(x);
    tsupport::WriteWav(path, w);
}

// Samples without any header, so the rate is not recorded and the reading program must already
// expect it. A file that can't be opened is passed over silently.
void WriteRaw(const std::string &path, const std::vector<float> &x) {
    const std::vector<int16_t> pcm = tsupport::ToInt16(x);
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(pcm.data(), 2, pcm.size(), f);
        std::fclose(f);
    }
}

// Character error rates, 0 for a perfect copy. They can exceed 1 when a reader prints much more
// than was sent.
struct Result {
    double ours = 0, multimon = 0, multimonBand = 0;
};

// Set once in main before the first call of Point. Point uses the same file names in gDir for each
// trial, so trials must run one after another.
std::string gTool, gDir;
bool gMultimon = false, gSox = false;

// Errors and lengths are summed over the trials before dividing, so 6 errors in 360 characters
// give 0.017. Texts and noise seeds depend only on the trial number, so the rows of the table
// differ by condition and not by text.
Result Point(double snrDb, double qsbDb, double jitter, int trials) {
    Result r;
    size_t sent = 0, e0 = 0, e1 = 0, e2 = 0;
    for (int t = 0; t < trials; ++t) {
        const std::string text = RandomText(static_cast<uint64_t>(t) + 1, 120);
        morsetx::Options o;
        o.wpm = 20;
        o.toneHz = 700;
        o.qsbDepthDb = qsbDb;
        o.jitter = jitter;
        o.seed = static_cast<uint64_t>(t) + 5;
        std::vector<float> x = morsetx::Key(text, o);
        // An SNR of 100 dB or more means no noise at all.
        if (snrDb < 100) tsupport::Noise(static_cast<uint64_t>(t) * 7 + 3).Add(x, snrDb, 3000, 44100);
        const std::string wav = gDir + "/m.wav";
        WriteWav(wav, x, 44100);
        const std::string ours = Collapse(Texts(tsupport::RunCommand(gTool + " decode morse " + wav + " --json --quiet").out));
        const std::string want = Collapse(text);
        sent += want.size();
        e0 += Distance(ours, want);
        if (gMultimon) {
            // multimon-ng reads raw input at 22,050 Hz, so the same text is keyed again at that
            // rate and given noise of the same SNR, still referred to 3 kHz.
            o.rate = 22050;
            std::vector<float> y = morsetx::Key(text, o);
            if (snrDb < 100) tsupport::Noise(static_cast<uint64_t>(t) * 7 + 3).Add(y, snrDb, 3000, 22050);
            const std::string raw = gDir + "/m.raw";
            WriteRaw(raw, y);
            e1 += Distance(Collapse(MultimonText(tsupport::RunCommand("multimon-ng -q -t raw -a MORSE_CW " + raw).out)), want);
            if (gSox) {
                // Narrows the noise to 200 Hz around the 700 Hz tone, to show how much a filter in
                // front helps multimon-ng.
                tsupport::RunCommand("sox -t raw -e signed -b 16 -r 22050 -c 1 " + raw + " -t raw " + gDir + "/b.raw sinc 600-800");
                e2 += Distance(Collapse(MultimonText(tsupport::RunCommand("multimon-ng -q -t raw -a MORSE_CW " + gDir + "/b.raw").out)), want);
            }
        }
    }
    r.ours = static_cast<double>(e0) / sent;
    r.multimon = static_cast<double>(e1) / sent;
    r.multimonBand = static_cast<double>(e2) / sent;
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    // An argument that is no number reads as 0 and is raised to one trial.
    const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    gTool = (fs::path(argv[0]).parent_path() / "tarvik").string();
    // The process id keeps the files of two runs at the same time apart.
    gDir = (fs::temp_directory_path() / ("tarvik_bench_morse_" + std::to_string(getpid()))).string();
    fs::create_directories(gDir);
    // Looks for the demodulator's name in the help text, so a build without MORSE_CW counts as not
    // installed.
    gMultimon = tsupport::RunCommand("multimon-ng -h").err.find("MORSE_CW") != std::string::npos;
    gSox = tsupport::RunCommand("sox --version").code == 0;
    std::printf("%d trial(s) of ~120 characters a point, 20 wpm, 700 Hz; multimon-ng %s\n\n", trials,
                gMultimon ? "found (MORSE_CW; with a 600-800 Hz band-pass by sox)" : "not installed");
    std::printf("| SNR in 3 kHz | ours CER | multimon-ng CER | multimon-ng + band-pass CER |\n|---|---|---|---|\n");
    for (double snr : {30.0, 6.0, 3.0, 0.0, -3.0, -6.0, -10.0}) {
        const Result r = Point(snr, 0, 0, trials);
        if (gMultimon)
            std::printf("| %+.0f dB | %.3f | %.3f | %.3f |\n", snr, r.ours, r.multimon, r.multimonBand);
        else
            std::printf("| %+.0f dB | %.3f | - | - |\n", snr, r.ours);
    }
    // Shown as one minus the error rate, the share of characters right, unlike the table above.
    const Result q = Point(6, 10, 0.10, trials);
    std::printf("\n10 dB of fading (5 s period) and 10 %% timing jitter at +6 dB: characters right ours %.3f", 1 - q.ours);
    if (gMultimon) std::printf(", multimon-ng %.3f, multimon-ng + band-pass %.3f", 1 - q.multimon, 1 - q.multimonBand);
    std::printf("\n\n");

    // Speed: the front end alone (in this process), then the whole tool and multimon-ng
    // over ten minutes of Morse.
    {
        morse::FrontEnd f;
        // The band edges are given as fractions of the sample rate: 600 Hz is about 0.0136 and 800
        // Hz about 0.0181.
        f.SetFilter(3, 1, 600.0 / 44100, 800.0 / 44100);
        morsetx::Options o;
        std::vector<float> x = morsetx::Key(RandomText(99, 600), o);
        const std::vector<int16_t> pcm = tsupport::ToInt16(x);
        int slices = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int rep = 0; rep < 3; ++rep)
            for (size_t at = 0; at + 22050 <= pcm.size(); at += 22050)
                slices += f.Process(pcm.data() + at, 22050, [](double, double) {});
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("front end (order 3, 200 Hz band): %.0f times real time (%d slices)\n", 3.0 * pcm.size() / 44100 / s, slices);
    }
    morsetx::Options o;
    std::string longText;
    for (int i = 0; i < 5; ++i) longText += RandomText(static_cast<uint64_t>(i) + 50, 500) + " ";
    std::vector<float> x = morsetx::Key(longText, o);
    const double seconds = static_cast<double>(x.size()) / 44100;
    WriteWav(gDir + "/long.wav", x, 44100);
    // Wall time of the whole command, so starting the process and reading the file are included.
    auto time = [](const std::string &command) {
        const auto t0 = std::chrono::steady_clock::now();
        tsupport::RunCommand(command);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    // The fastest of three runs is the one least disturbed by other work; the huge start value
    // yields to the first run.
    double best = 1e9;
    for (int k = 0; k < 3; ++k) best = std::min(best, time(gTool + " decode morse " + gDir + "/long.wav --quiet"));
    std::printf("tarvik decode morse (file reading, resampling, front end, reader): %.0f times real time over %.0f s\n",
                seconds / best, seconds);
    if (gMultimon) {
        o.rate = 22050;
        // Half the sample rate but the same text and timing, so the duration worked out above
        // holds for this file too.
        WriteRaw(gDir + "/long.raw", morsetx::Key(longText, o));
        // Must be reset, or a faster time of the tool would stand as multimon-ng's.
        best = 1e9;
        for (int k = 0; k < 3; ++k) best = std::min(best, time("multimon-ng -q -t raw -a MORSE_CW " + gDir + "/long.raw"));
        std::printf("multimon-ng MORSE_CW: %.0f times real time over the same text\n", seconds / best);
    }
    fs::remove_all(gDir);
    return 0;
}
