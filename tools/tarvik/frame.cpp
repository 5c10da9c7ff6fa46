/*
 * Turns command-line words into options, loads audio into memory and carries decoded text to the
 * output, as plain text or as one JSON object a line. ParseArgs builds the Args that ReadAudio
 * consults. Decoded text goes from DrainText to OutputText, which prints it at once or collects it
 * in gPending until an end character sends it to EmitJson. The session from Current() selects the
 * mode and supplies the decoder details, so it has to be set up before text flows. FlushText comes
 * last, to release a message that never got its end character.
 */
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <cmath>
#include <ctime>
#include <map>

#include "tarvik_frame.h"
#include "tool.h"

namespace tool {

// The list is built on the first call, so code that runs during static initialization can use it
// whatever order the source files are initialized in. Commands and DemoSteps work the same way.
std::vector<Decoder> &Decoders() {
    static std::vector<Decoder> list;
    return list;
}
std::vector<Command> &Commands() {
    static std::vector<Command> list;
    return list;
}
std::vector<DemoStep> &DemoSteps() {
    static std::vector<DemoStep> list;
    return list;
}

// Holds the exit code for callers that only see false from a function such as ReadAudio. It reads
// kBadInput until Fail is first called.
static int gLastFailure = kBadInput;
int LastFailure() { return gLastFailure; }

// Returns the code it was given, so a command can report and leave in one statement: return
// Fail(kUsage, ...).
int Fail(int code, const char *fmt, ...) {
    gLastFailure = code;
    std::fputs("tarvik: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return code;
}

// Keeps each occurrence in command-line order, where Get returns just the last one.
std::vector<std::string> AllValues(const Args &args, const std::string &name) {
    std::vector<std::string> values;
    for (const auto &o : args.options)
        if (o.first == name) values.push_back(o.second);
    return values;
}

// The phase runs on from bit to bit, so a change of tone bends the wave without a jump that would
// splash energy across the spectrum.
std::vector<float> KeyFsk(const std::vector<int> &bits, double one, double zero, double baud, double rate,
                          double amplitude) {
    std::vector<float> out;
    // Each bit gets the same whole number of samples: 48000 / 45.45 = 1056.1 becomes 1056, so the
    // keyed speed is very slightly off the requested one.
    const int perBit = static_cast<int>(std::lround(rate / baud));
    out.reserve(bits.size() * static_cast<size_t>(perBit));
    double phase = 0;
    for (int b : bits) {
        const double step = 2 * M_PI * (b ? one : zero) / rate;
        for (int i = 0; i < perBit; ++i) {
            out.push_back(static_cast<float>(amplitude * std::sin(phase)));
            // Wrapping at 2π keeps the argument of sin small, so precision does not fade over a
            // long signal.
            phase = std::fmod(phase + step, 2 * M_PI);
        }
    }
    return out;
}

// True also for an option given without a value, which is stored with an empty string.
bool Args::Has(const std::string &name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto &o) { return o.first == name; });
}
std::string Args::Get(const std::string &name, const std::string &fallback) const {
    // Searches from the end so that the last occurrence wins: --rate 8000 --rate 48000 gives
    // 48000. The fallback serves only when the option is absent, not when its value is empty.
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name) return it->second;
    return fallback;
}

// Decides whether ParseArgs takes the following word as the value. An option that is not listed
// here can still get one through the --name=value form.
bool OptionTakesValue(const std::string &name) {
    static const char *valued[] = {"rate", "format", "channels", "channel", "decoder", "out", "device",
                                   "seconds", "start", "mode", "tones", "snr", "seed", "width", "centre",
                                   "center", "shift", "baud", "lines", "layout"};
    for (const char *v : valued)
        if (name == v) return true;
    return false;
}

Args ParseArgs(int argc, char **argv, int first) {
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string s = argv[i];
        // A lone "-" or "--" is too short to be an option and stays a plain word; ReadAudio takes
        // "-" as standard input.
        if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
            std::string name = s.substr(2), value;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
            } else if (OptionTakesValue(name) && i + 1 < argc) {
                // The next word is taken whatever it starts with, so a negative number works as a
                // value.
                value = argv[++i];
            }
            a.options.emplace_back(name, value);
        } else {
            a.words.push_back(s);
        }
    }
    return a;
}

// The whole string must be a number: "48000x" fails because strtod stops at the x. v is written
// even on failure, so use it only after true.
static bool ParseNumber(const std::string &s, double &v) {
    char *end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return !s.empty() && end && *end == 0;
}

bool ReadAudio(const std::string &path, const Args &args, Audio &out) {
    SF_INFO info{};
    // Either option selects headerless input. --format alone still fails below, because
    // Get("rate") is then empty and does not parse.
    if (args.Has("rate") || args.Has("format")) {
        static const std::map<std::string, int> formats = {
            {"s8", SF_FORMAT_PCM_S8},       {"u8", SF_FORMAT_PCM_U8},    {"s16", SF_FORMAT_PCM_16},
            {"s16le", SF_FORMAT_PCM_16},    {"s24", SF_FORMAT_PCM_24},   {"s24le", SF_FORMAT_PCM_24},
            {"s32", SF_FORMAT_PCM_32},      {"s32le", SF_FORMAT_PCM_32}, {"f32", SF_FORMAT_FLOAT},
            {"f32le", SF_FORMAT_FLOAT},     {"f64", SF_FORMAT_DOUBLE},   {"f64le", SF_FORMAT_DOUBLE}};
        double rate = 0, channels = 1;
        if (!ParseNumber(args.Get("rate"), rate) || rate < 1 || rate > 10e6) {
            Fail(kUsage, "raw input needs --rate HZ (1..10000000)");
            return false;
        }
        auto f = formats.find(args.Get("format", "s16"));
        if (f == formats.end()) {
            Fail(kUsage, "unknown --format '%s' (s8 u8 s16le s24le s32le f32le f64le)", args.Get("format").c_str());
            return false;
        }
        if (args.Has("channels") && (!ParseNumber(args.Get("channels"), channels) || channels < 1 || channels > 64)) {
            Fail(kUsage, "bad --channels '%s'", args.Get("channels").c_str());
            return false;
        }
        info.samplerate = static_cast<int>(rate);
        info.channels = static_cast<int>(channels);
        info.format = SF_FORMAT_RAW | f->second | SF_ENDIAN_LITTLE;
    }
    // "-" is standard input.
    SNDFILE *sf = path == "-" ? sf_open_fd(STDIN_FILENO, SFM_READ, &info, 0) : sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) {
        Fail(kBadInput, "cannot read '%s': %s", path.c_str(), sf_strerror(nullptr));
        return false;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        sf_close(sf);
        Fail(kBadInput, "'%s' has no usable audio", path.c_str());
        return false;
    }
    double channel = 0;
    // The channel can be checked only once the file is open and its count is known. The comparison
    // with the truncated value refuses fractions such as 1.5.
    if (args.Has("channel") && (!ParseNumber(args.Get("channel"), channel) || channel < 0 || channel >= info.channels ||
                                channel != static_cast<int>(channel))) {
        sf_close(sf);
        Fail(kBadInput, "'%s' has %d channel(s); --channel %s is not one of them", path.c_str(), info.channels,
             args.Get("channel").c_str());
        return false;
    }
    out.rate = info.samplerate;
    out.channels = info.channels;
    out.samples.clear();
    const bool all = args.Has("all-channels");
    // perChannel stays empty unless --all-channels was given; samples gets the one selected
    // channel in both cases.
    out.perChannel.assign(all ? static_cast<size_t>(info.channels) : 0, {});
    std::vector<float> block(static_cast<size_t>(info.channels) * 4096);
    sf_count_t got;
    while ((got = sf_readf_float(sf, block.data(), 4096)) > 0)
        for (sf_count_t i = 0; i < got; ++i) {
            // Samples are interleaved, so frame i starts at i * channels: in stereo, frame 3
            // starts at index 6.
            const float *frame = &block[static_cast<size_t>(i * info.channels)];
            out.samples.push_back(frame[static_cast<int>(channel)]);
            for (int c = 0; all && c < info.channels; ++c) out.perChannel[static_cast<size_t>(c)].push_back(frame[c]);
        }
    sf_close(sf);
    if (out.samples.empty()) {
        Fail(kBadInput, "'%s' holds no samples", path.c_str());
        return false;
    }
    return true;
}

// Draws only when stderr is a terminal, which keeps control characters out of redirected logs.
// Requiring total > 0 also protects the division in Update.
Progress::Progress(const char *label, double total, bool enabled)
    : label_(label), total_(total), on_(enabled && total > 0 && isatty(STDERR_FILENO)) {}

void Progress::Update(double done) {
    if (!on_) return;
    int pct = static_cast<int>(std::clamp(done / total_, 0.0, 1.0) * 100.0);
    // Redraws only when the whole percentage changes, so Update may be called as often as the
    // caller likes.
    if (pct == last_) return;
    last_ = pct;
    // The bar is 30 cells wide: at 25% there are 7 marks and 23 blanks, and \r redraws it over the
    // previous one.
    int filled = pct * 30 / 100;
    std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled, "##############################",
                 30 - filled, "", pct);
    std::fflush(stderr);
}

Progress::~Progress() {
    if (on_) std::fputs("\r\033[K", stderr);
}

Session &Current() {
    static Session session;
    return session;
}

std::string JsonString(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    out += esc;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

namespace {
std::string gPending;  // --json: text of a message not yet ended

void EmitJson(const std::string &message, int decoder, std::FILE *to) {
    // Drops empty and blank messages. With \r\n line ends, the \n would otherwise produce a
    // second, empty object after each message.
    if (message.find_first_not_of(" \t") == std::string::npos) return;
    const Session &s = Current();
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = std::string("{\"time\":\"") + stamp + "\",\"decoder\":" + std::to_string(decoder);
    if (s.decoder) line += ",\"family\":" + JsonString(s.decoder->name);
    if (s.centre > 0) {
        char c[32];
        std::snprintf(c, sizeof c, "%.1f", s.centre);
        line += std::string(",\"centre\":") + c;
    }
    line += ",\"text\":" + JsonString(message);
    if (s.decoder && s.decoder->fields)
        for (const auto &f : s.decoder->fields(message)) line += "," + JsonString(f.first) + ":" + JsonString(f.second);
    line += "}\n";
    // The line is assembled completely first and written with one call.
    std::fputs(line.c_str(), to);
}
}  // namespace

void OutputText(const char *data, size_t n, int decoder, std::FILE *to) {
    Current().printed += static_cast<long>(n);
    if (!Current().json) {
        for (size_t i = 0; i < n; ++i) std::fputc(data[i] == '\r' ? '\n' : data[i], to);
        return;
    }
    // Without a decoder in the session, a carriage return, a newline or byte 1 ends a message.
    const char *ends = Current().decoder ? Current().decoder->messageEnds : "\r\n\x01";
    for (size_t i = 0; i < n; ++i) {
        char c = data[i];
        // strchr also finds the string's terminating zero, so without the first test a zero byte
        // in the data would count as a message end.
        if (c != 0 && std::strchr(ends, c) != nullptr) {
            EmitJson(gPending, decoder, to);
            gPending.clear();
        } else {
            gPending.push_back(c);
        }
    }
}

int DrainText(int decoder, std::FILE *to) {
    // One byte larger than the most that is requested per read. Being static, it is shared by all
    // calls.
    static char buf[65537];
    int total = 0, n;
    while ((n = ReadAcarsDecodeText(buf, 65536, decoder)) > 0) {
        total += n;
        OutputText(buf, static_cast<size_t>(n), decoder, to);
    }
    std::fflush(to);
    return total;
}

void PrintMessage(const std::string &message, std::FILE *to) {
    Current().printed += static_cast<long>(message.size());
    if (Current().json) {
        // A complete message goes straight out and leaves any partial text in gPending untouched.
        EmitJson(message, Current().decoderNumber, to);
    } else {
        std::fputs(message.c_str(), to);
        std::fputc('\n', to);
    }
}

void FlushText(std::FILE *to) {
    // gPending is filled only in JSON mode, so in text mode this just flushes the stream.
    if (!gPending.empty()) EmitJson(gPending, Current().decoderNumber, to);
    gPending.clear();
    std::fflush(to);
}

}  // namespace tool
