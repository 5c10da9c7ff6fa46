// The host tool's frame: subcommands, the decoders `tarvik decode` runs, and the
// steps they share (options, reading audio, resampling, feeding, progress, output).
//
// How a decoder family plugs in: one file, tools/tarvik/decode_<family>.cpp, holding
//
//   tool::RegisterDecoder reg{{
//       .name = "dsc", .summary = "GMDSS DSC calls", .rate = 44100,
//       .options = {{"inverted", nullptr, "tones the other way round"}},
//       .shift = 170,          // FSK tone spacing: the frame finds the centre itself
//       .init = Init,          // once per run: read its options, set up the library
//       .tune = Tune,          // before each pass: Current() has decoder number and centre
//       .feed = Feed,          // one block of samples at .rate, -1..1
//       .ring = {.ends = "\r", .parse = Parse},  // messages on the decoder's text ring
//   }};
//
// and nothing else: the frame parses the command line (the frame's options and the
// decoder's; anything else is refused, naming the nearest valid spelling), reads
// the input in blocks (any file libsndfile reads, raw, standard input), resamples it
// to .rate, finds the centre, feeds the decoder block by block with a progress bar,
// drains the decoder's text ring after every block and prints each message as text
// or JSON through Emit. Families whose output is not text on a ring leave .ring
// empty and call Emit with a Message from their feed hook (structured records:
// sondes, ALE, DGPS), or write pictures with WritePng to OutputPath (-o: SSTV, fax).
// Other subcommands (send, play, scan, waterfall) register a Command with their own
// option list and get the same parsing, Input, Resampler, WriteAudio and Progress.
// A demo step (RegisterDemo) decodes a signal from the test transmitters (tarvik_tx)
// through DecodeSamples, the same loop as a file.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tool {

// Exit status of the tool: 0 something decoded (or done), 1 bad input, 2 usage,
// 3 the input was read but nothing was decoded.
enum ExitCode { kOk = 0, kBadInput = 1, kUsage = 2, kNothing = 3 };

// ---- options ---------------------------------------------------------------------

// An option a decoder or command declares: --name, or --name VALUE when `value`
// names its value ("HZ"); `letter` is an optional short form (-o).
struct Option {
    const char *name;
    const char *value = nullptr;
    const char *help = "";
    char letter = 0;
};

// A parsed command line: positional words and the options given, in order.
struct Args {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;  // value "" for flags
    bool Has(const std::string &name) const;
    // The last value of --name, or `fallback` when it was not given.
    std::string Get(const std::string &name, const std::string &fallback = "") const;
    // Every value of an option given more than once (--centre 1000 --centre 1700).
    std::vector<std::string> All(const std::string &name) const;
    // The value of --name as a number in low..high (a whole number when `whole`),
    // `fallback` when not given. A bad one: "bad --name 'TEXT' (LOW..HIGH UNIT)" on
    // stderr, and false (LastFailure() is kUsage).
    bool Number(const char *name, double low, double high, double fallback, double &out, bool whole = false,
                const char *unit = "") const;
    bool Whole(const char *name, long low, long high, long fallback, long &out) const;
};

// The one number parser: the whole text is a finite decimal number.
bool ParseNumber(const std::string &text, double &value);
// A measured value for --json, rounded to `decimals` places as the text shows it.
inline double Rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

// Parses argv[first..] against the declared options (getopt_long: --name VALUE,
// --name=VALUE, -x VALUE; words anywhere). An unknown option, a missing value or a
// value given to a flag is refused with one line naming the option (and, when
// unknown, the nearest declared spelling); returns false (kUsage).
bool ParseArgs(int argc, char **argv, int first, const std::vector<Option> &declared, Args &out);

// The declared options as help lines.
void PrintOptions(std::FILE *to, const std::vector<Option> &options);

// ---- input -------------------------------------------------------------------------

// Audio input read in blocks: any file libsndfile reads, raw samples with --rate HZ
// [--format s8|u8|s16|s24|s32|f32|f64] [--channels N], or "-" for standard input
// (kept in memory as it is read, since a pipe cannot be read twice).
class Input {
public:
    Input();
    ~Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    // On failure prints one line and returns false; LastFailure() tells usage
    // (kUsage) from bad input (kBadInput).
    bool Open(const std::string &path, const Args &args);
    double Rate() const;
    int Channels() const;
    long long Frames() const;  // frames in the input
    // Reads up to `frames` frames, channels interleaved, into `out`; 0 at the end.
    size_t Read(float *out, size_t frames);
    // Back to the first frame. False when the file cannot be read again.
    bool Rewind();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Options of Input (for a command's own list).
const std::vector<Option> &InputOptions();

// Whole audio of a file: one channel as floats in -1..1 (for play and small jobs).
struct Audio {
    double rate = 0;
    int channels = 0;
    std::vector<float> samples;  // --channel N, default 0
};
bool ReadAudio(const std::string &path, const Args &args, Audio &out);

// Writes mono samples as a 16-bit WAV file. False after one line on stderr.
bool WriteAudio(const std::string &path, const std::vector<int16_t> &samples, double rate);
bool WriteAudio(const std::string &path, const std::vector<float> &samples, double rate);  // -1..1
// Floats in -1..1 as 16-bit samples (clipped, rounded).
std::vector<int16_t> ToPcm16(const std::vector<float> &samples);
std::vector<int16_t> ToPcm16(const float *samples, size_t n);

// Writes an 8-bit RGB picture (width * height * 3 bytes, rows top first) as a PNG.
// False after one line on stderr.
bool WritePng(const std::string &path, int width, int height, const std::vector<unsigned char> &rgb);

// The file for the n-th output of a run (pictures): -o PATH as given for the first,
// PATH with "-N" before its extension for the next; `fallback` (e.g. "sstv.png")
// when -o was not given.
std::string OutputPath(const Args &args, int n, const std::string &fallback);

// The sound devices (BuildSoundDeviceList) without the sound servers' own noise on
// stderr. Returns the number of devices.
uint32_t QuietDeviceList();  // also forgets the reason of an earlier failed start
// Why the latest sound start failed, as ": reason" (empty when the library gave none).
std::string SoundFailure();

// ---- signal steps --------------------------------------------------------------------

// Rate conversion through the library's resampler, in pieces: Push as input comes,
// Finish at the end. The output is the input at the new rate with no delay: output
// m is the input at time m * from / to, and there are ceil(count * to / from) of them.
class Resampler {
public:
    Resampler();
    ~Resampler();
    Resampler(const Resampler &) = delete;
    Resampler &operator=(const Resampler &) = delete;
    // False with a message when the library cannot convert these rates.
    bool Open(double from, double to);
    void Push(const float *in, size_t n, std::vector<float> &out);
    void Finish(std::vector<float> &out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
// A whole buffer at once.
bool Resample(const std::vector<float> &in, double from, double to, std::vector<float> &out);

// Finds the centre of an FSK signal with tones `shift` Hz apart in low..high Hz
// from the averaged spectrum of the first `maxSamples` samples given to Add
// (library FFT unit). Result is false when no tone pair stands out of the noise.
class CentreFinder {
public:
    CentreFinder(double rate, double shift, double low, double high, size_t maxSamples);
    ~CentreFinder();
    void Add(const float *samples, size_t n);
    bool Result(double &centre) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Progress bar on stderr, drawn only when stderr is a terminal and `enabled`.
class Progress {
public:
    Progress(const char *label, double total, bool enabled);
    void Update(double done);
    ~Progress();

private:
    std::string label_;
    double total_;
    bool on_;
    int last_ = -1;
};

// ---- decoders ------------------------------------------------------------------------

// The value of a message's field: text, or a number or flag that --json writes
// bare (a number that is not finite as null).
struct Value {
    enum Kind { kText, kNumber, kInteger, kFlag } kind = kText;
    std::string text;
    double number = 0;
    long long integer = 0;
    bool flag = false;

    Value() = default;
    Value(std::string t) : text(std::move(t)) {}
    Value(const char *t) : text(t ? t : "") {}
    template <class T>
        requires std::is_arithmetic_v<T>
    Value(T v) {
        if constexpr (std::is_same_v<T, bool>) {
            kind = kFlag;
            flag = v;
        } else if constexpr (std::is_integral_v<T>) {
            kind = kInteger;
            integer = static_cast<long long>(v);
        } else {
            kind = kNumber;
            number = static_cast<double>(v);
        }
    }
    std::string Json() const;
};

// One decoded message as the tool shows it.
struct Message {
    std::string text;     // as the decoder wrote it (--json "text")
    std::string display;  // text mode shows this instead when not empty
    // Named fields for --json, in snake_case ("from_mmsi", "rx_khz"); a name the
    // frame uses itself (time, family, ...) is written with the family's name before it.
    std::vector<std::pair<std::string, Value>> fields;
    // Where the message was, in seconds from the start of the input; below 0: where
    // the frame is now (Current().offset).
    double offset = -1;
};

// Prints one message to the output (standard output or --output FILE): text mode its
// display text and a newline; --json one object a line (keys: time, offset_s,
// station_id, family, decoder, channel, centre_hz, text, then the fields). With
// --udp the object also goes out as one datagram. Counted in Current().
void Emit(const Message &message);

// The time of a message `offset` seconds into the input, as the tool writes it:
// ISO 8601 UTC ("2026-12-24T13:04:15.3Z") with --start or live, else the offset
// from the start of the input ("+00:01:23.4").
std::string TimeText(double offset);
// The same as UTC seconds since 1970, or false when it has no date (a recording
// without --start).
bool AbsoluteTime(double offset, double &utc);
// An ISO 8601 date and time ("2026-12-24T13:04:15Z", fraction, "+01:00" or no zone
// for UTC; a space for the T) as UTC seconds since 1970.
bool ParseTime(const std::string &text, double &utc);
// ISO 8601 UTC of UTC seconds since 1970, tenths of a second.
std::string IsoTime(double utc);

// Sends every message as a JSON datagram to HOST:PORT from now on (--udp). False
// after one line on stderr (kUsage for a bad target).
bool OpenUdp(const std::string &target);

// "tarvik: warning: ..." on standard error unless --quiet.
void Warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// How a decoder's text ring becomes messages.
struct RingOutput {
    const char *ends = nullptr;  // bytes that end a message; nullptr: no ring output
    // Text mode: print characters as they arrive (a teleprinter) instead of whole
    // messages, through `render` (default: CR as a line end).
    bool stream = false;
    std::function<void(const char *text, size_t n, std::FILE *to)> render = nullptr;
    // Applied to every piece read from the ring before anything else (optional).
    std::function<void(std::string &text)> filter = nullptr;
    // Makes a Message of one message as written on the ring; false leaves it out
    // (status lines). Default: the text as it stands.
    std::function<bool(const std::string &text, Message &out)> parse = nullptr;
    // When set and the text is not streamed, every piece read from the ring comes
    // here instead of being cut at `ends`: the family frames messages itself (NAVTEX)
    // and calls Emit. Current().offset tells where the piece arrived.
    std::function<void(const std::string &piece)> frame = nullptr;
};

// Live decoding from a sound device through the family's capture path; the frame
// drains the ring as it does for files.
struct LiveHooks {
    // Starts the family's workers and capture of `channel` of input `device` on
    // `decoder` (Current() has the centre).
    std::function<bool(int device, int decoder, int channel)> start = nullptr;
    std::function<int(int decoder)> level = nullptr;  // input level of the last block, 0..32767
    std::function<void(int decoder)> stop = nullptr;
    // Called on every turn of the live loop (optional): families whose output is
    // records emit what has arrived.
    std::function<void(int decoder)> poll = nullptr;
};

// A picture in a decoder's own store as it is drawn: pixel x of row r is at byte
// channels * floor(offset + r * stride + x * step) of `pixels` (1 grey, 3 RGB, 4 RGBA
// of which the first three); `rows` of `height` rows are drawn so far.
struct PictureView {
    int width = 0, height = 0, rows = 0;
    const unsigned char *pixels = nullptr;
    size_t size = 0;  // bytes at pixels
    int channels = 3;
    double stride = 0, step = 1, offset = 0;  // in pixels of the store
    bool done = false;                        // the picture is finished
};

// What the frame is doing now.
struct Session {
    const struct Decoder *decoder = nullptr;
    const Args *args = nullptr;
    int decoderNumber = 0;  // decoder number of this pass (--decoder, one per --centre or channel)
    int channel = 0;        // channel of the input in this pass
    double centre = 0;      // centre in use, 0 when the family has none
    double offset = 0;      // seconds of input fed so far in this pass (a message's place in the file)
    double frequency = 0;   // radio frequency of this decoder's channel (IQ input, Hz), 0 for audio
    bool json = false;
    bool quiet = false;
    long messages = 0;      // messages emitted in this pass
    long bytes = 0;         // bytes of decoded text taken in this pass
    long total = 0;         // messages and streamed bytes of the whole run
    std::string *capture = nullptr;  // when set, the text of every message is appended here too
    bool live = false;               // decoding from a sound input: messages carry the time of day
    bool hasStart = false;           // --start given: start is the UTC time of the input's first sample
    double start = 0;
    std::string stationId;           // --station-id
    std::FILE *out = stdout;         // where messages go (--output FILE)
    bool udp = false;                // --udp: every message as a JSON datagram too
    // When set, every message goes here as its --json object (one line) instead of
    // being printed (tarvik serve).
    std::function<void(const std::string &json)> sink = nullptr;
    // When set, pictures come here instead of going to files (tarvik serve): while
    // they are drawn and, finished, from WritePng (OutputPath then names no file).
    std::function<void(const PictureView &picture)> picture = nullptr;
    // Messages of the pass are streamed as text (a teleprinter), not cut into objects.
    bool Streaming() const;
};
Session &Current();

// A decoder `tarvik decode NAME` runs.
struct Decoder {
    const char *name;
    const char *summary;
    double rate;                  // sample rate it takes (the frame resamples to it)
    std::vector<Option> options;  // its own options, besides the frame's
    double shift = 0;             // FSK tone spacing (Hz): the frame finds the centre; 0: no search
    double tailSeconds = 1;       // silence fed after the input so that the last message completes
    size_t block = 0;             // samples per feed call (0: one second)
    // Highest audio frequency (Hz) of the signal at its usual centre (with --centre:
    // centre + shift / 2): an input whose rate cannot carry it is warned about. 0: none.
    double band = 0;
    // Once per run, before anything else: checks the decoder's options and sets up
    // the library. Returns kOk or the exit code to stop with.
    std::function<int(const Args &args)> init = nullptr;
    // Before each pass over the input (Current(): decoder number, channel, centre).
    std::function<void()> tune = nullptr;
    // While a pass runs, the centre moved (Current().centre): apply it and keep what
    // was received (optional; tarvik serve tunes only decoders that have it).
    std::function<void()> retune = nullptr;
    // One block of samples at `rate`, -1..1. Returns kOk or an exit code.
    std::function<int(const float *samples, size_t n)> feed = nullptr;
    // After the last block of a pass (optional): let the decoder finish.
    std::function<void()> finish = nullptr;
    // After a pass (optional): one line of summary on stderr unless --quiet.
    std::function<void(const Session &pass)> report = nullptr;
    RingOutput ring = {};
    LiveHooks live = {};
};
std::vector<Decoder> &Decoders();
struct RegisterDecoder {
    explicit RegisterDecoder(Decoder d) { Decoders().push_back(std::move(d)); }
};

// Runs the decoder over samples in memory as `tarvik decode` runs it over a file
// (demos): the decoder's options from `args`, the centre from --centre or found.
// With `text` set the messages' text is collected there too. Returns an exit code.
int DecodeSamples(const char *decoder, const std::vector<float> &samples, double rate, const Args &args,
                  std::string *text = nullptr);

// `tarvik decode ...`: argv[1] is "decode". Returns the exit code.
int Decode(int argc, char **argv);

// Prints what has arrived on the text ring of the decoder number (through the
// current decoder's RingOutput, or as plain text). Returns the bytes taken.
int Drain(int decoder);
// Empties the decoder number's text ring without printing.
void Discard(int decoder);
// Prints what is left of a message still waiting for its end (end of input).
void FlushPending();

// A JSON string literal of `text` (quotes included).
std::string JsonString(const std::string &text);

// ---- other subcommands and the demo -------------------------------------------------

struct Command {
    const char *name;
    const char *usage;  // one line for `tarvik --help`
    std::function<int(const Args &args)> run;
    std::vector<Option> options = {};  // besides --help
};
std::vector<Command> &Commands();
struct RegisterCommand {
    explicit RegisterCommand(Command c) { Commands().push_back(std::move(c)); }
};

// A demo step: shows one thing the library does. Returns true when it worked.
struct DemoStep {
    const char *title;
    int order;
    std::function<bool()> run;
};
std::vector<DemoStep> &DemoSteps();
struct RegisterDemo {
    explicit RegisterDemo(DemoStep s) { DemoSteps().push_back(std::move(s)); }
};

// Prints "tarvik: message" on stderr and returns code (also kept for LastFailure).
int Fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Exit status of a decoding run: 3 with a line on stderr when nothing was decoded.
int Outcome(const Decoder &d);
// Code of the last Fail (kBadInput when none).
int LastFailure();

}  // namespace tool
