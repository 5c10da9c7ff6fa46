// tarvik: a command-line host of libtarvik.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>
#include <cmath>
#include <cstdlib>
#include "tarvik_api.h"
#include <cstring>
#include <vector>

#include "tarvik_frame.h"
#include "tarvik_version.h"
#include "tool.h"

using namespace tool;

static void Usage(std::FILE *to) {
    std::fprintf(to,
                 "usage: tarvik COMMAND [ARGS]\n\n"
                 "commands:\n"
                 "  --help                    this text\n"
                 "  version                   library version\n"
                 "  demo                      generate signals, decode them and show the result\n"
                 "  decode DECODER FILE       decode an audio file and print the decoded text\n"
                 "      options: --centre HZ, --channel N, --all-channels, --decoder N, --json, --quiet,\n"
                 "               raw input --rate HZ --format s16le|u8|f32|... --channels N, FILE - for\n"
                 "               standard input; --live [--device N] [--seconds S] decodes a sound input\n"
                 "               (tarvik decode --help tells more)\n");
    for (const auto &c : Commands()) std::fprintf(to, "  %s\n", c.usage);
    std::fprintf(to, "\ndecoders:\n");
    if (Decoders().empty()) std::fprintf(to, "  (none yet)\n");
    for (const auto &d : Decoders()) std::fprintf(to, "  %-10s %s (%.0f Hz)\n", d.name, d.summary, d.rate);
}

static void DecodeUsage(std::FILE *to) {
    std::fprintf(to,
                 "usage: tarvik decode DECODER FILE [options]\n\n"
                 "  FILE                 any audio file libsndfile reads, or - for standard input\n"
                 "  --centre HZ          audio centre of the signal (repeat for several signals;\n"
                 "                       each is decoded on its own decoder number). Without it an\n"
                 "                       FSK decoder finds the signal itself.\n"
                 "  --channel N          channel of a multi-channel file (default 0)\n"
                 "  --all-channels       decode every channel, each on its own decoder number\n"
                 "  --rate HZ --format s16le|u8|f32|... --channels N   raw input\n"
                 "  --live [--device N] [--seconds S]   decode from sound input N (see tarvik devices)\n"
                 "                       until interrupted, with the input level on standard error\n"
                 "  --json               one JSON object per decoded message\n"
                 "  --quiet              nothing on standard error but errors\n\n"
                 "decoders:\n");
    for (const auto &d : Decoders()) std::fprintf(to, "  %-10s %s (%.0f Hz)\n", d.name, d.summary, d.rate);
}

static bool ParseCentre(const std::string &text, double &centre) {
    char *end = nullptr;
    centre = std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == 0 && centre >= 100 && centre <= 20000;
}

// Where the frame looks for an FSK signal: audio centres and the first seconds.
constexpr double kSearchLow = 300, kSearchHigh = 3300, kSearchSeconds = 10;

// Decodes one channel: at each requested centre (or the one found), on its own
// decoder number. Returns an exit code.
static int DecodeChannel(const Decoder &d, const std::vector<float> &input, double rate, const Args &args,
                         int &nextDecoder) {
    std::vector<float> samples;
    if (!Resample(input, rate, d.rate, samples)) return kBadInput;
    // A second of silence after the file lets the decoder finish its last chunk,
    // so a message that ends just before the end of the file is not lost.
    samples.insert(samples.end(), static_cast<size_t>(d.rate), 0.0f);
    Session &session = Current();
    std::vector<double> centres;
    for (const auto &text : AllValues(args, "centre")) {
        double c;
        if (!ParseCentre(text, c)) return Fail(kUsage, "bad --centre '%s' (100..20000 Hz)", text.c_str());
        centres.push_back(c);
    }
    bool searched = false;
    if (centres.empty() && d.shift > 0) {
        double c;
        const double seconds = static_cast<double>(samples.size()) / d.rate;
        if (FindCentre(samples, d.rate, d.shift, kSearchLow, kSearchHigh, kSearchSeconds, c) ||
            (seconds > kSearchSeconds && FindCentre(samples, d.rate, d.shift, kSearchLow, kSearchHigh, seconds, c))) {
            centres.push_back(c);
            searched = true;
        } else if (!session.quiet) {
            std::fprintf(stderr, "tarvik: no %s signal found; decoding at the default centre\n", d.name);
        }
    }
    if (centres.empty()) centres.push_back(0);
    auto decodeAt = [&](double c, bool found) {
        if (nextDecoder >= TARVIK_DECODER_COUNT) return Fail(kUsage, "more than %d decoders asked for", TARVIK_DECODER_COUNT);
        session.decoderNumber = nextDecoder++;
        session.centre = c;
        if (c > 0 && !session.quiet)
            std::fprintf(stderr, "tarvik: %s on decoder %d, centre %.1f Hz%s\n", d.name, session.decoderNumber, c,
                         found ? " (found)" : "");
        int code = d.run(samples, args);
        FlushText();
        return code;
    };
    for (double c : centres) {
        const long before = session.printed;
        if (int code = decodeAt(c, searched); code != kOk) return code;
        // Nothing decoded at the centre found in the first seconds: the signal may
        // start later or have moved; look at the whole file once more.
        const double seconds = static_cast<double>(samples.size()) / d.rate;
        double again;
        if (searched && session.printed == before && seconds > kSearchSeconds &&
            FindCentre(samples, d.rate, d.shift, kSearchLow, kSearchHigh, seconds, again) && std::fabs(again - c) > 5) {
            if (int code = decodeAt(again, true); code != kOk) return code;
        }
    }
    return kOk;
}

static volatile std::sig_atomic_t gInterrupted = 0;

// Decodes from a sound device until interrupted (or --seconds have passed).
static int DecodeLive(const Decoder &d, const Args &args) {
    if (!d.live.start) return Fail(kUsage, "%s cannot decode live", d.name);
    Session &session = Current();
    auto number = [&](const char *name, long low, long high, long fallback, long &out) {
        std::string text = args.Get(name, std::to_string(fallback));
        char *end = nullptr;
        out = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end || out < low || out > high) {
            Fail(kUsage, "bad --%s '%s' (%ld..%ld)", name, text.c_str(), low, high);
            return false;
        }
        return true;
    };
    long device, channel, seconds;
    if (!number("device", 0, 63, 0, device) || !number("channel", 0, 1, 0, channel) ||
        !number("seconds", 0, 100000000, 0, seconds))
        return kUsage;
    double centre = 0;
    auto centres = AllValues(args, "centre");
    if (!centres.empty() && !ParseCentre(centres.back(), centre))
        return Fail(kUsage, "bad --centre '%s' (100..20000 Hz)", centres.back().c_str());
    session.centre = centre;
    const int decoder = session.decoderNumber;
    if (!d.live.start(args, static_cast<int>(device), decoder, static_cast<int>(channel)))
        return Fail(kBadInput, "cannot start capture on input %ld", device);
    std::signal(SIGINT, [](int) { gInterrupted = 1; });
    std::signal(SIGTERM, [](int) { gInterrupted = 1; });
    const bool meter = !session.quiet && isatty(STDERR_FILENO) && d.live.level;
    const auto started = std::chrono::steady_clock::now();
    while (!gInterrupted) {
        d.live.poll(decoder);
        if (meter) {
            int bars = std::clamp(d.live.level(decoder) * 30 / 32767, 0, 30);
            std::fprintf(stderr, "\r%s level [%.*s%*s]", d.name, bars, "##############################", 30 - bars, "");
            std::fflush(stderr);
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (seconds > 0 && elapsed >= static_cast<double>(seconds)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    d.live.stop(decoder);
    d.live.poll(decoder);
    FlushText();
    if (meter) std::fputs("\r\033[K", stderr);
    return kOk;
}

static int Decode(const Args &args) {
    if (args.Has("help")) {
        DecodeUsage(stdout);
        return kOk;
    }
    if (args.words.size() != 2 && !(args.words.size() == 1 && args.Has("live"))) {
        DecodeUsage(stderr);
        return kUsage;
    }
    auto it = std::find_if(Decoders().begin(), Decoders().end(),
                           [&](const Decoder &d) { return args.words[0] == d.name; });
    if (it == Decoders().end()) return Fail(kUsage, "unknown decoder '%s' (see tarvik decode --help)", args.words[0].c_str());
    Session &session = Current();
    session.decoder = &*it;
    session.json = args.Has("json");
    session.quiet = args.Has("quiet");
    int nextDecoder = 0;
    if (args.Has("decoder")) {
        const std::string text = args.Get("decoder");
        char *end = nullptr;
        long n = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end || n < 0 || n >= TARVIK_DECODER_COUNT)
            return Fail(kUsage, "bad --decoder '%s' (0..%d)", text.c_str(), TARVIK_DECODER_COUNT - 1);
        nextDecoder = static_cast<int>(n);
    }
    if (args.Has("live")) {
        session.decoderNumber = nextDecoder;
        if (args.words.size() != 1) return Fail(kUsage, "usage: tarvik decode %s --live [--device N]", it->name);
        return DecodeLive(*it, args);
    }
    Audio audio;
    if (!ReadAudio(args.words[1], args, audio)) return LastFailure();
    if (!audio.perChannel.empty()) {
        for (const auto &channel : audio.perChannel) {
            int code = DecodeChannel(*it, channel, audio.rate, args, nextDecoder);
            if (code != kOk) return code;
        }
        return kOk;
    }
    return DecodeChannel(*it, audio.samples, audio.rate, args, nextDecoder);
}

static int Demo() {
    auto steps = DemoSteps();
    std::stable_sort(steps.begin(), steps.end(), [](const DemoStep &a, const DemoStep &b) { return a.order < b.order; });
    std::printf("libtarvik %s demo\n", TarvikVersion());
    int failed = 0;
    for (const auto &s : steps) {
        std::printf("\n== %s\n", s.title);
        bool ok = s.run();
        if (!ok) ++failed;
        std::printf("-- %s\n", ok ? "ok" : "FAILED");
    }
    return failed ? kBadInput : kOk;
}

int main(int argc, char **argv) {
    if (argc < 2) {
        Usage(stderr);
        return kUsage;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        Usage(stdout);
        return kOk;
    }
    if (cmd == "version" || cmd == "--version") {
        std::printf("tarvik %s\n", TarvikVersion());
        return kOk;
    }
    Args args = ParseArgs(argc, argv, 2);
    if (cmd == "decode") return Decode(args);
    if (cmd == "demo") return Demo();
    for (const auto &c : Commands())
        if (cmd == c.name) return c.run(args);
    Fail(kUsage, "unknown command '%s'", cmd.c_str());
    Usage(stderr);
    return kUsage;
}
