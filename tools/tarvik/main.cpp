// tarvik: a command-line host of libtarvik.
#include <algorithm>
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
                 "      input options: FILE may be - (standard input); raw files take --rate HZ\n"
                 "                     --format s16le|u8|f32|... and --channels N;\n"
                 "                     --channel N (which channel to decode, default 0)\n");
    for (const auto &c : Commands()) std::fprintf(to, "  %s\n", c.usage);
    std::fprintf(to, "\ndecoders:\n");
    if (Decoders().empty()) std::fprintf(to, "  (none yet)\n");
    for (const auto &d : Decoders()) std::fprintf(to, "  %-10s %s (%.0f Hz)\n", d.name, d.summary, d.rate);
}

static int Decode(const Args &args) {
    if (args.words.size() != 2) {
        Usage(stderr);
        return kUsage;
    }
    auto it = std::find_if(Decoders().begin(), Decoders().end(),
                           [&](const Decoder &d) { return args.words[0] == d.name; });
    if (it == Decoders().end()) return Fail(kUsage, "unknown decoder '%s' (see tarvik --help)", args.words[0].c_str());
    Audio audio;
    if (!ReadAudio(args.words[1], args, audio)) return kBadInput;
    std::vector<float> samples;
    if (!Resample(audio.samples, audio.rate, it->rate, samples)) return kBadInput;
    // A second of silence after the file lets the decoder finish its last chunk,
    // so a message that ends just before the end of the file is not lost.
    samples.insert(samples.end(), static_cast<size_t>(it->rate), 0.0f);
    return it->run(samples, args);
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
