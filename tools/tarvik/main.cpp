// tarvik: a command-line host of libtarvik.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tarvik_version.h"
#include "tool.h"

using namespace tool;

// Runs the command line: main compares argv[1] with the built-in words first, then with the
// registered commands, and the exit status is what the chosen branch returns. Usage lists the same
// command registry that main searches, so a registered command appears in both without an edit
// here. Such a command goes through RunCommand, which parses its options and answers --help before
// the command's own function is called; decode gets the raw argc and argv instead.
static void Usage(std::FILE *to) {
    std::fprintf(to,
                 "usage: tarvik COMMAND [ARGS]\n\n"
                 "commands:\n"
                 "  --help                    this text\n"
                 "  version                   library version\n"
                 "  demo                      generate signals, decode them and show the result\n"
                 "  decode DECODER FILE       decode an audio file and print the decoded text\n"
                 "                            (tarvik decode --help: the options; tarvik decode DECODER --help)\n");
    for (const auto &c : Commands()) std::fprintf(to, "  %s\n", c.usage);
    std::fprintf(to, "\ndecoders:\n");
    if (Decoders().empty()) std::fprintf(to, "  (none yet)\n");
    for (const auto &d : Decoders()) std::fprintf(to, "  %-10s %s (%.0f Hz)\n", d.name, d.summary, d.rate);
}

static int Demo() {
    auto steps = DemoSteps();
    // Sorts a copy, so the registry stays as it was; steps with equal order keep the sequence they
    // were registered in.
    std::stable_sort(steps.begin(), steps.end(), [](const DemoStep &a, const DemoStep &b) { return a.order < b.order; });
    std::printf("libtarvik %s demo\n", TarvikVersion());
    int failed = 0;
    for (const auto &s : steps) {
        std::printf("\n== %s\n", s.title);
        // Flushed so the title is out before anything the step writes to stderr.
        std::fflush(stdout);
        bool ok = s.run();
        if (!ok) ++failed;
        std::printf("-- %s\n", ok ? "ok" : "FAILED");
    }
    return failed ? kBadInput : kOk;
}

static int RunCommand(const Command &c, int argc, char **argv) {
    // With help declared here, a command that lists its own help option is refused by ParseArgs as
    // declared twice.
    std::vector<Option> options = {{"help", nullptr, "this text", 'h'}};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Args args;
    // 2 skips the program and command names: in "tarvik mains hum.wav --json" parsing starts at
    // hum.wav.
    if (!ParseArgs(argc, argv, 2, options, args)) return kUsage;
    if (args.Has("help")) {
        std::printf("usage: tarvik %s\n\noptions:\n", c.usage);
        PrintOptions(stdout, options);
        return kOk;
    }
    return c.run(args);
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
    if (cmd == "decode") return Decode(argc, argv);
    if (cmd == "demo") return argc == 2 ? Demo() : Fail(kUsage, "usage: tarvik demo");
    for (const auto &c : Commands())
        if (cmd == c.name) return RunCommand(c, argc, argv);
    Fail(kUsage, "unknown command '%s'", cmd.c_str());
    Usage(stderr);
    return kUsage;
}
