// The host tool's frame: subcommands, decoders that plug into `tarvik decode`,
// and the shared steps (reading audio, resampling, draining text, progress).
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace tool {

enum ExitCode { kOk = 0, kBadInput = 1, kUsage = 2 };

// Parsed command line: positional words and --name[=value] options.
struct Args {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::string>> options;  // in order; value "" for flags
    bool Has(const std::string &name) const;
    std::string Get(const std::string &name, const std::string &fallback = "") const;
};
// Options that take a value (in "--name value" or "--name=value" form).
bool OptionTakesValue(const std::string &name);
Args ParseArgs(int argc, char **argv, int first);

// Audio read from a file: one channel as floats in -1..1.
struct Audio {
    double rate = 0;
    int channels = 0;
    std::vector<float> samples;                 // the chosen channel
    std::vector<std::vector<float>> perChannel; // every channel, with --all-channels
};

// Reads FILE (anything libsndfile reads; raw with --rate, --format s8|u8|s16|s24|s32|f32|f64
// and --channels) and picks --channel (default 0). On failure prints one line to
// stderr and returns false; LastFailure() then tells usage from bad input.
bool ReadAudio(const std::string &path, const Args &args, Audio &out);

// Finds the centre of an FSK signal with tones `shift` Hz apart in low..high Hz,
// from the spectrum of the first `seconds` of the samples (library FFT unit).
// Returns false when no tone pair stands out of the noise.
bool FindCentre(const std::vector<float> &samples, double rate, double shift, double low, double high,
                double seconds, double &centre);

// All values of an option given more than once (e.g. --centre 1000 --centre 1700).
std::vector<std::string> AllValues(const Args &args, const std::string &name);

// Converts `in` from rate `from` to rate `to` through the library's resampler.
// Returns false with a message when the library cannot convert these rates.
bool Resample(const std::vector<float> &in, double from, double to, std::vector<float> &out);

// Progress bar on stderr, drawn only when stderr is a terminal and the job is long.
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

// Prints what has arrived on a decoder's text ring to stdout; CR ends a line.
// With --json each message (ended by CR, LF or the byte 1) becomes one JSON object
// instead. Returns the number of bytes drained.
int DrainText(int decoder, std::FILE *to = stdout);
// Prints one decoded message: as it stands (and a newline), or as a JSON object.
void PrintMessage(const std::string &message, std::FILE *to = stdout);
// Prints decoded text already taken from a ring, as DrainText does.
void OutputText(const char *data, size_t n, int decoder, std::FILE *to = stdout);
// Prints a message still waiting for its terminator (end of input).
void FlushText(std::FILE *to = stdout);

// A JSON string literal of `text` (quotes included).
std::string JsonString(const std::string &text);

// Live decoding from a sound device through the family's capture path.
struct LiveHooks {
    // Starts the family's workers and capture of `channel` of input `device` on `decoder`.
    std::function<bool(const Args &args, int device, int decoder, int channel)> start = nullptr;
    // Prints what the decoder has written since the last call.
    std::function<void(int decoder)> poll = nullptr;
    // Input level of the last capture block, 0..32767.
    std::function<int(int decoder)> level = nullptr;
    // Stops capture and the workers.
    std::function<void(int decoder)> stop = nullptr;
};

// A decoder `tarvik decode NAME` can run.
struct Decoder {
    const char *name;
    const char *summary;
    double rate;  // sample rate the decoder takes (the frame resamples to it)
    // Feeds all samples (already at `rate`) to the decoder, draining text as it goes.
    // Returns an exit code.
    std::function<int(const std::vector<float> &samples, const Args &args)> run;
    // Tone spacing (Hz) of an FSK family; the frame then finds the signal's centre
    // when --centre is not given and hands it over in Current().centre. 0: no search.
    double shift = 0;
    // Bytes that end a message in the decoder's text (for --json).
    const char *messageEnds = "\r\n\x01";
    // Splits one decoded message into named fields for --json (optional).
    std::function<std::vector<std::pair<std::string, std::string>>(const std::string &message)> fields = nullptr;
    // `tarvik decode NAME --live` (optional).
    LiveHooks live = {};
};

// What the frame is doing now, for the decoders' run functions and DrainText.
struct Session {
    const Decoder *decoder = nullptr;
    int decoderNumber = 0;  // decoder number to decode on (--decoder, or one per --centre)
    double centre = 0;      // centre in use, 0 when the family has none
    bool json = false;
    bool quiet = false;
    long printed = 0;       // bytes of decoded text printed so far
};
Session &Current();
std::vector<Decoder> &Decoders();
struct RegisterDecoder {
    explicit RegisterDecoder(Decoder d) { Decoders().push_back(std::move(d)); }
};

// A subcommand other than decode.
struct Command {
    const char *name;
    const char *usage;
    std::function<int(const Args &args)> run;
};
std::vector<Command> &Commands();
struct RegisterCommand {
    explicit RegisterCommand(Command c) { Commands().push_back(std::move(c)); }
};

// Continuous-phase FSK of bits for demo signals: 1 on `one` Hz, 0 on `zero` Hz.
std::vector<float> KeyFsk(const std::vector<int> &bits, double one, double zero, double baud, double rate,
                          double amplitude = 0.5);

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
// Code of the last Fail (kBadInput when none).
int LastFailure();

}  // namespace tool
