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
    std::vector<float> samples;
};

// Reads FILE (anything libsndfile reads; raw with --rate, --format s8|u8|s16|s24|s32|f32|f64
// and --channels) and picks --channel (default 0). On failure prints one line to
// stderr and returns false.
bool ReadAudio(const std::string &path, const Args &args, Audio &out);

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
// Returns the number of bytes drained.
int DrainText(int decoder, std::FILE *to = stdout);

// A decoder `tarvik decode NAME` can run.
struct Decoder {
    const char *name;
    const char *summary;
    double rate;  // sample rate the decoder takes (the frame resamples to it)
    // Feeds all samples (already at `rate`) to the decoder, draining text as it goes.
    // Returns an exit code.
    std::function<int(const std::vector<float> &samples, const Args &args)> run;
};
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

int Fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tool
