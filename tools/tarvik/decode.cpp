// `tarvik decode DECODER FILE`: the one loop every decoder runs in. The input is
// read in blocks, resampled to the decoder's rate, searched for the signal's centre
// when the decoder is an FSK one and no --centre is given, and fed block by block;
// the decoder's ring is drained after every block.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <csignal>
#include <cstring>
#include <optional>
#include <thread>

#include "tarvik_frame.h"
#include "iq_input.h"
#include "tool.h"

namespace tool {

namespace {

// Where the frame looks for an FSK signal: audio centres and the first seconds.
constexpr double kSearchLow = 300, kSearchHigh = 3300, kSearchSeconds = 10;
// A progress bar for inputs longer than this.
constexpr double kProgressSeconds = 30;

const std::vector<Option> &FrameOptions() {
    static const std::vector<Option> options = [] {
        std::vector<Option> o = {
            {"help", nullptr, "this text", 'h'},
            {"centre", "HZ", "audio centre (100..20000); repeat for several signals. FSK decoders find it without"},
            {"all-channels", nullptr, "decode every channel, each on its own decoder number"},
            {"decoder", "N", "first decoder number to decode on (default 0)"},
            {"json", nullptr, "one JSON object per decoded message (one a line)"},
            {"start", "TIME", "UTC time of the recording's start (ISO 8601, e.g. 2026-12-24T06:00:00Z); "
                              "messages carry start + their place in the file"},
            {"output", "FILE", "append the messages to FILE (JSON lines with --json, else text) instead of standard output"},
            {"udp", "HOST:PORT", "send every message as one JSON datagram too"},
            {"station-id", "NAME", "name of this receiver, added to every JSON object"},
            {"quiet", nullptr, "nothing on standard error but errors"},
            {"live", nullptr, "decode from a sound input (see tarvik devices) until interrupted"},
            {"device", "N", "with --live: the input (default 0)"},
            {"seconds", "S", "with --live: stop after S seconds"},
        };
        for (const Option &i : InputOptions()) o.push_back(i);
        for (const Option &i : IqInputOptions()) o.push_back(i);
        return o;
    }();
    return options;
}

// A frame option the decoder declares itself (a picture decoder's --output) is the decoder's.
bool Declares(const Decoder &d, const char *name) {
    return std::any_of(d.options.begin(), d.options.end(), [&](const Option &o) { return std::strcmp(o.name, name) == 0; });
}

std::vector<Option> OptionsOf(const Decoder &d) {
    std::vector<Option> all;
    for (const Option &o : FrameOptions())
        if (!Declares(d, o.name)) all.push_back(o);
    all.insert(all.end(), d.options.begin(), d.options.end());
    return all;
}

void DecodeUsage(std::FILE *to) {
    std::fprintf(to,
                 "usage: tarvik decode DECODER FILE [options]\n"
                 "       tarvik decode DECODER --live [--device N] [options]\n"
                 "       tarvik decode DECODER --iq FILE|--sdr ARGS --freq F1[,F2,...] [options]\n\n"
                 "  FILE is any audio file libsndfile reads, raw samples with --rate, or - for standard input.\n"
                 "  tarvik decode DECODER --help shows the decoder's own options.\n\n"
                 "options of every decoder:\n");
    PrintOptions(to, FrameOptions());
    std::fprintf(to, "\ndecoders:\n");
    for (const auto &d : Decoders()) std::fprintf(to, "  %-10s %s (%.0f Hz)\n", d.name, d.summary, d.rate);
}

void DecoderUsage(const Decoder &d, std::FILE *to) {
    std::fprintf(to, "usage: tarvik decode %s FILE [options]\n\n%s (%.0f Hz)\n\noptions:\n", d.name, d.summary, d.rate);
    std::vector<Option> frame;
    for (const Option &o : FrameOptions())
        if (!Declares(d, o.name)) frame.push_back(o);
    PrintOptions(to, frame);
    if (!d.options.empty()) {
        std::fprintf(to, "\n%s options:\n", d.name);
        PrintOptions(to, d.options);
    }
}

bool ParseCentre(const std::string &text, double &centre) {
    return ParseNumber(text, centre) && centre >= 100 && centre <= 20000;
}

// Where a pass reads its samples: one channel of an input, or samples in memory.
struct Source {
    Input *input = nullptr;
    int channel = 0;
    const std::vector<float> *samples = nullptr;
    double rate = 0;

    double Rate() const { return input ? input->Rate() : rate; }
    double Frames() const { return input ? static_cast<double>(input->Frames()) : static_cast<double>(samples->size()); }
    // Samples at `to` of the whole source.
    double FramesAt(double to) const { return std::ceil(Frames() * to / Rate() - 1e-9); }
};

using Sink = std::function<int(const float *samples, size_t n)>;

// Streams the source from its start, resampled to `rate` and followed by `tail`
// zeros, to `sink` in blocks of `block` samples (the last may be shorter), until
// `limit` samples have gone (0: all). Returns kOk, or the exit code of a failure.
int Stream(const Source &src, double rate, size_t tail, size_t block, size_t limit, const Sink &sink,
           Progress *progress) {
    Resampler resampler;
    if (!resampler.Open(src.Rate(), rate)) return kBadInput;
    if (src.input && !src.input->Rewind()) return Fail(kBadInput, "cannot read the input again");
    std::vector<float> out;
    size_t sent = 0;
    bool done = false;
    auto flush = [&](bool all) {
        size_t at = 0;
        int code = kOk;
        while (!done && code == kOk && (out.size() - at >= block || (all && at < out.size()))) {
            size_t n = std::min(block, out.size() - at);
            if (limit) n = std::min(n, limit - sent);
            code = sink(out.data() + at, n);
            sent += n;
            at += n;
            if (progress) progress->Update(static_cast<double>(sent));
            done = limit && sent >= limit;
        }
        out.erase(out.begin(), out.begin() + static_cast<long>(at));
        return code;
    };
    if (src.input) {
        const size_t channels = static_cast<size_t>(src.input->Channels());
        const size_t frames = 16384;
        std::vector<float> interleaved(frames * channels), one(frames);
        size_t got;
        while (!done && (got = src.input->Read(interleaved.data(), frames)) > 0) {
            if (channels > 1)
                for (size_t i = 0; i < got; ++i) one[i] = interleaved[i * channels + static_cast<size_t>(src.channel)];
            resampler.Push(channels > 1 ? one.data() : interleaved.data(), got, out);
            if (int code = flush(false); code != kOk) return code;
        }
    } else {
        const std::vector<float> &all = *src.samples;
        for (size_t at = 0; !done && at < all.size(); at += 65536) {
            resampler.Push(all.data() + at, std::min<size_t>(65536, all.size() - at), out);
            if (int code = flush(false); code != kOk) return code;
        }
    }
    if (done) return kOk;
    resampler.Finish(out);
    out.insert(out.end(), tail, 0.0f);
    return flush(true);
}

// The centre of the decoder's FSK signal in the first `seconds` of the source (0: all).
bool Search(const Decoder &d, const Source &src, double seconds, double &centre) {
    const size_t limit = seconds > 0 ? static_cast<size_t>(seconds * d.rate) : 0;
    CentreFinder finder(d.rate, d.shift, kSearchLow, kSearchHigh, limit ? limit : SIZE_MAX);
    const Sink add = [&](const float *p, size_t n) {
        finder.Add(p, n);
        return kOk;
    };
    // The second of silence after the input is searched too, as the decoder gets it.
    return Stream(src, d.rate, static_cast<size_t>(d.rate), 65536, limit, add, nullptr) == kOk &&
           finder.Result(centre);
}

// One pass over the source on the next decoder number at centre `c`.
int Pass(const Decoder &d, const Source &src, double c, bool found, int &nextDecoder) {
    Session &s = Current();
    if (nextDecoder >= TARVIK_DECODER_COUNT) return Fail(kUsage, "more than %d decoders asked for", TARVIK_DECODER_COUNT);
    s.decoderNumber = nextDecoder++;
    s.centre = c;
    s.messages = 0;
    s.bytes = 0;
    if (c > 0 && !s.quiet)
        std::fprintf(stderr, "tarvik: %s on decoder %d, centre %.1f Hz%s\n", d.name, s.decoderNumber, c,
                     found ? " (found)" : "");
    Discard(s.decoderNumber);  // what an earlier run left on this decoder's ring
    if (d.tune) d.tune();
    const size_t tail = static_cast<size_t>(std::lround(d.tailSeconds * d.rate));
    const double total = src.FramesAt(d.rate) + static_cast<double>(tail);
    Progress progress(d.name, total, !s.quiet && total > kProgressSeconds * d.rate);
    const int decoder = s.decoderNumber;
    size_t fed = 0;
    s.offset = 0;
    const Sink feed = [&](const float *p, size_t n) {
        const int code = d.feed ? d.feed(p, n) : kOk;
        fed += n;
        s.offset = static_cast<double>(fed) / d.rate;
        Drain(decoder);
        return code;
    };
    if (int code = Stream(src, d.rate, tail, d.block ? d.block : static_cast<size_t>(d.rate), 0, feed, &progress);
        code != kOk)
        return code;
    if (d.finish) d.finish();
    Drain(decoder);
    FlushPending();
    if (d.report && !s.quiet) d.report(s);
    return kOk;
}

// Decodes one source: at each --centre (or the one found), on its own decoder number.
int DecodeSource(const Decoder &d, const Source &src, const Args &args, int &nextDecoder) {
    Session &s = Current();
    std::vector<double> centres;
    for (const auto &text : args.All("centre")) {
        double c;
        if (!ParseCentre(text, c)) return Fail(kUsage, "bad --centre '%s' (100..20000 Hz)", text.c_str());
        centres.push_back(c);
    }
    // Seconds of what the decoder gets, with the second of silence after the input.
    const double seconds = src.FramesAt(d.rate) / d.rate + 1;
    std::optional<bool> wholeFound;  // the search over the whole source, done at most once
    double wholeCentre = 0;
    auto searchWhole = [&] {
        if (!wholeFound) wholeFound = Search(d, src, 0, wholeCentre);
        return *wholeFound;
    };
    bool searched = false;
    if (centres.empty() && d.shift > 0) {
        double c;
        if (Search(d, src, kSearchSeconds, c)) {
            centres.push_back(c);
            searched = true;
        } else if (seconds > kSearchSeconds && searchWhole()) {
            centres.push_back(wholeCentre);
            searched = true;
        } else if (!s.quiet) {
            std::fprintf(stderr, "tarvik: no %s signal found; decoding at the default centre\n", d.name);
        }
    }
    if (centres.empty()) centres.push_back(0);
    for (double c : centres) {
        const long before = s.total;
        if (int code = Pass(d, src, c, searched, nextDecoder); code != kOk) return code;
        // Nothing decoded at the centre found in the first seconds: the signal may
        // start later or have moved; look at the whole input once more.
        if (searched && s.total == before && seconds > kSearchSeconds && searchWhole() &&
            std::fabs(wholeCentre - c) > 5) {
            if (int code = Pass(d, src, wholeCentre, true, nextDecoder); code != kOk) return code;
        }
    }
    return kOk;
}

int Start(const Decoder &d, const Args &args, int &nextDecoder) {
    Session &s = Current();
    s = Session{};
    s.decoder = &d;
    s.args = &args;
    s.json = args.Has("json");
    s.quiet = args.Has("quiet");
    s.live = args.Has("live");
    long first;
    if (!args.Whole("decoder", 0, TARVIK_DECODER_COUNT - 1, 0, first)) return kUsage;
    nextDecoder = static_cast<int>(first);
    // Options a decoder declares itself are its own (dgps: --start in seconds).
    auto frame = [&](const char *name) { return args.Has(name) && !Declares(d, name); };
    if (frame("start")) {
        if (s.live) return Fail(kUsage, "--start is for recordings (live input is stamped with the time of day)");
        if (!ParseTime(args.Get("start"), s.start))
            return Fail(kUsage, "bad --start '%s' (ISO 8601, e.g. 2026-12-24T06:00:00Z)", args.Get("start").c_str());
        s.hasStart = true;
    }
    if (frame("station-id")) s.stationId = args.Get("station-id");
    if (frame("station-id") && s.stationId.empty()) return Fail(kUsage, "--station-id needs a name");
    if (frame("udp") && !OpenUdp(args.Get("udp"))) return LastFailure();
    if (frame("output")) {
        static std::FILE *file = nullptr;  // one file per run, closed at exit
        if (file) std::fclose(file);
        file = std::fopen(args.Get("output").c_str(), "a");
        if (file == nullptr)
            return Fail(kBadInput, "cannot write '%s': %s", args.Get("output").c_str(), std::strerror(errno));
        s.out = file;
    }
    return d.init ? d.init(args) : kOk;
}

// Warns when the input's rate cannot carry the decoder's signal.
void CheckRate(const Decoder &d, const Args &args, double rate, const std::string &what) {
    double highest = d.band;
    const auto centres = args.All("centre");
    double c;
    if (!centres.empty() && d.shift > 0 && ParseNumber(centres.back(), c)) highest = c + d.shift / 2;
    if (highest > 0 && rate / 2 < highest)
        Warn("%s at %g Hz cannot carry a %s signal (audio up to %g Hz needs at least %g Hz)", what.c_str(), rate, d.name,
             highest, 2 * highest);
}

}  // namespace

int Outcome(const Decoder &d) {
    if (Current().total > 0) return kOk;
    if (!Current().quiet) std::fprintf(stderr, "tarvik: nothing decoded (no %s message found)\n", d.name);
    return kNothing;
}

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

// Decodes from a sound device until interrupted (or --seconds have passed).
int DecodeLive(const Decoder &d, const Args &args, int decoder) {
    if (!d.live.start) return Fail(kUsage, "%s cannot decode live", d.name);
    Session &s = Current();
    long device, channel, seconds;
    if (!args.Whole("device", 0, 63, 0, device) || !args.Whole("channel", 0, 1, 0, channel) ||
        !args.Whole("seconds", 0, 100000000, 0, seconds))
        return kUsage;
    double centre = 0;
    auto centres = args.All("centre");
    if (!centres.empty() && !ParseCentre(centres.back(), centre))
        return Fail(kUsage, "bad --centre '%s' (100..20000 Hz)", centres.back().c_str());
    s.decoderNumber = decoder;
    s.centre = centre;
    s.channel = static_cast<int>(channel);
    QuietDeviceList();
    if (!d.live.start(static_cast<int>(device), decoder, static_cast<int>(channel)))
        return Fail(kBadInput, "cannot start capture on input %ld%s", device, SoundFailure().c_str());
    std::signal(SIGINT, [](int) { gInterrupted = 1; });
    std::signal(SIGTERM, [](int) { gInterrupted = 1; });
    const bool meter = !s.quiet && isatty(STDERR_FILENO) && d.live.level;
    const auto started = std::chrono::steady_clock::now();
    while (!gInterrupted) {
        Drain(decoder);
        if (d.live.poll) d.live.poll(decoder);
        if (meter) {
            int bars = std::clamp(d.live.level(decoder) * 30 / 32767, 0, 30);
            std::fprintf(stderr, "\r%s level [%.*s%*s]", d.name, bars, "##############################", 30 - bars, "");
            std::fflush(stderr);
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (seconds > 0 && elapsed >= static_cast<double>(seconds)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (d.live.stop) d.live.stop(decoder);
    Drain(decoder);
    if (d.live.poll) d.live.poll(decoder);
    FlushPending();
    if (meter) std::fputs("\r\033[K", stderr);
    return Outcome(d);
}

const Decoder *FindDecoder(const std::string &name) {
    for (const Decoder &d : Decoders())
        if (name == d.name) return &d;
    return nullptr;
}

}  // namespace

int DecodeSamples(const char *name, const std::vector<float> &samples, double rate, const Args &args,
                  std::string *text) {
    const Decoder *d = FindDecoder(name);
    if (d == nullptr) return Fail(kUsage, "unknown decoder '%s'", name);
    int nextDecoder = 0;
    if (int code = Start(*d, args, nextDecoder); code != kOk) return code;
    Current().capture = text;
    Source src;
    src.samples = &samples;
    src.rate = rate;
    const int code = DecodeSource(*d, src, args, nextDecoder);
    Current().capture = nullptr;
    return code;
}

// `tarvik decode ...` (argv[1] is "decode").
int Decode(int argc, char **argv) {
    if (argc < 3) {
        DecodeUsage(stderr);
        return kUsage;
    }
    const std::string name = argv[2];
    if (name == "--help" || name == "-h" || name == "help") {
        DecodeUsage(stdout);
        return kOk;
    }
    if (name.rfind("-", 0) == 0) return Fail(kUsage, "usage: tarvik decode DECODER FILE [options] (see tarvik decode --help)");
    const Decoder *d = FindDecoder(name);
    if (d == nullptr) return Fail(kUsage, "unknown decoder '%s' (see tarvik decode --help)", name.c_str());
    Args args;
    if (!ParseArgs(argc, argv, 3, OptionsOf(*d), args)) return kUsage;
    if (args.Has("help")) {
        DecoderUsage(*d, stdout);
        return kOk;
    }
    const bool live = args.Has("live");
    if (!IqOptionsFit(*d, args)) return kUsage;
    if (WantsIq(*d, args)) {
        int nextDecoder = 0;
        if (int code = Start(*d, args, nextDecoder); code != kOk) return code;
        return DecodeIq(*d, args, nextDecoder);
    }
    if (args.words.size() != (live ? 0u : 1u))
        return Fail(kUsage, live ? "usage: tarvik decode %s --live [--device N] (no FILE)"
                                 : "usage: tarvik decode %s FILE [options] (one FILE; see --help)",
                    d->name);
    int nextDecoder = 0;
    if (int code = Start(*d, args, nextDecoder); code != kOk) return code;
    if (live) return DecodeLive(*d, args, nextDecoder);
    const std::string &path = args.words[0];
    // A channel that is not a whole number is a usage error; one the file lacks is bad input.
    double channel = 0;
    if (!args.Number("channel", 0, 1023, 0, channel, true)) return kUsage;
    Input input;
    if (!input.Open(path, args)) return LastFailure();
    CheckRate(*d, args, input.Rate(), path == "-" ? std::string("the input") : "'" + path + "'");
    if (channel >= input.Channels())
        return Fail(kBadInput, "'%s' has %d channel(s); --channel %s is not one of them", path.c_str(),
                    input.Channels(), args.Get("channel").c_str());
    const bool all = args.Has("all-channels");
    // Refused before anything is decoded, rather than stopping after the first channels.
    if (all && input.Channels() > TARVIK_DECODER_COUNT - nextDecoder)
        return Fail(kUsage, "'%s' has %d channels; --all-channels decodes at most %d from decoder %d", path.c_str(),
                    input.Channels(), TARVIK_DECODER_COUNT - nextDecoder, nextDecoder);
    for (int c = all ? 0 : static_cast<int>(channel); c < (all ? input.Channels() : static_cast<int>(channel) + 1); ++c) {
        Current().channel = c;
        if (all && !Current().json) std::fprintf(Current().out, "== channel %d\n", c);
        Source src;
        src.input = &input;
        src.channel = c;
        if (int code = DecodeSource(*d, src, args, nextDecoder); code != kOk) return code;
    }
    std::fflush(Current().out);
    return Outcome(*d);
}

}  // namespace tool
