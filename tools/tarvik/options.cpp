// Command-line options: getopt_long over the options a decoder or command declares.
#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace tool {

// Turns argv into named option values and plain words, and answers questions about them. ParseArgs
// checks the declared options, runs getopt_long and stores each option under its full name with
// its text, in command-line order; numbers are not looked at until a command asks for one through
// Number or Whole. Errors go through Fail, which prints one line and records the code, and the
// method then returns false for the caller to pass on. The helpers in the unnamed namespace serve
// ParseArgs' checks and its suggestions for misspelt names.
bool Args::Has(const std::string &name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto &o) { return o.first == name; });
}

// Searched from the end so that the last one wins: --rate 8000 --rate 16000 gives 16000.
std::string Args::Get(const std::string &name, const std::string &fallback) const {
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->first == name) return it->second;
    return fallback;
}

std::vector<std::string> Args::All(const std::string &name) const {
    std::vector<std::string> values;
    for (const auto &o : options)
        if (o.first == name) values.push_back(o.second);
    return values;
}

// The fallback is not checked against low and high, so a caller can pass a value outside them to
// mean "not given", as ndb does with block 0 in a range from 1. On false the error line is already
// printed and out may hold the refused number.
bool Args::Number(const char *name, double low, double high, double fallback, double &out, bool whole,
                  const char *unit) const {
    if (!Has(name)) {
        out = fallback;
        return true;
    }
    const std::string text = Get(name);
    if (!ParseNumber(text, out) || out < low || out > high || (whole && out != std::floor(out))) {
        Fail(kUsage, "bad --%s '%s' (%g..%g%s%s)", name, text.c_str(), low, high, *unit ? " " : "", unit);
        return false;
    }
    return true;
}

// The value travels as a double, which holds whole numbers exactly up to 2^53.
bool Args::Whole(const char *name, long low, long high, long fallback, long &out) const {
    double v;
    if (!Number(name, static_cast<double>(low), static_cast<double>(high), static_cast<double>(fallback), v, true))
        return false;
    out = static_cast<long>(v);
    return true;
}

namespace {

// Edit distance (insertions, deletions, substitutions, adjacent swaps).
size_t Distance(const std::string &a, const std::string &b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; row and
    // column 0 are pure insertions and deletions.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // A swap of neighbours costs 1 instead of 2: "rtae" against "rate" takes d[3][3] from
            // d[1][1] + 1 and ends at 1.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

std::string Nearest(const std::string &given, const std::vector<Option> &declared) {
    std::string best;
    size_t bestDistance = SIZE_MAX;
    for (const Option &o : declared) {
        size_t dist = Distance(given, o.name);
        // Strictly less, so a tie goes to the option declared first.
        if (dist < bestDistance) {
            bestDistance = dist;
            best = o.name;
        }
    }
    return best;
}

// The option as the user wrote it, without a value after '='.
std::string Written(const char *arg) {
    std::string s = arg ? arg : "";
    size_t eq = s.find('=');
    return eq == std::string::npos ? s : s.substr(0, eq);
}

// Returns a pointer into declared, which ParseArgs compares with an entry's own address to spot a
// second one of the same name.
const Option *Find(const std::vector<Option> &declared, const std::string &name) {
    for (const Option &o : declared)
        if (name == o.name) return &o;
    return nullptr;
}

}  // namespace

bool ParseArgs(int argc, char **argv, int first, const std::vector<Option> &declared, Args &out) {
    out = Args{};
    std::vector<option> table;
    std::string shorts = ":";  // ':' first: a missing value is reported as ':'
    for (size_t i = 0; i < declared.size(); ++i) {
        const Option &o = declared[i];
        if (Find(declared, o.name) != &o) {
            Fail(kUsage, "option --%s is declared twice", o.name);
            return false;
        }
        // Long options return 1000 plus their index, above any character code, so c tells them
        // apart from letters and leads back to the declaration.
        table.push_back({o.name, o.value ? required_argument : no_argument, nullptr, static_cast<int>(1000 + i)});
        if (o.letter) {
            shorts += o.letter;
            if (o.value) shorts += ':';
        }
    }
    table.push_back({nullptr, 0, nullptr, 0});
    // getopt_long works on argv[0..]: hand it the words from `first` on behind a name.
    std::vector<char *> argvCopy{argv[0]};
    // getopt_long may reorder the array to move plain words behind the options; the copy leaves
    // the caller's argv in order.
    for (int i = first; i < argc; ++i) argvCopy.push_back(argv[i]);
    const int n = static_cast<int>(argvCopy.size());
    argvCopy.push_back(nullptr);
    optind = 0;  // a fresh scan (glibc)
    // Silences getopt_long's own messages; the branches below report through Fail.
    opterr = 0;
    int index = -1, c;
    while ((c = getopt_long(n, argvCopy.data(), shorts.c_str(), table.data(), &index)) != -1) {
        const char *arg = argvCopy[static_cast<size_t>(optind - 1)];
        if (c == ':') {
            Fail(kUsage, "option %s needs a value", Written(arg).c_str());
            return false;
        }
        if (c == '?') {
            // optopt tells the cases apart: the 1000-based number for a long option given an
            // unwanted value, a letter for an unknown short one, 0 for a long name that matches
            // nothing or is ambiguous.
            if (optopt >= 1000)
                Fail(kUsage, "option --%s takes no value", declared[static_cast<size_t>(optopt - 1000)].name);
            else if (optopt > 0)
                Fail(kUsage, "unknown option '-%c' (see --help)", optopt);
            else {
                std::string name = Written(arg);
                name.erase(0, name.find_first_not_of('-'));
                Fail(kUsage, "unknown option '%s' (did you mean --%s?)", Written(arg).c_str(),
                     Nearest(name, declared).c_str());
            }
            return false;
        }
        const Option *o = nullptr;
        if (c >= 1000) {
            o = &declared[static_cast<size_t>(c - 1000)];
        } else {
            for (const Option &d : declared)
                if (d.letter == c) o = &d;
        }
        if (o == nullptr) {
            Fail(kUsage, "unknown option '%s'", Written(arg).c_str());
            return false;
        }
        // getopt_long takes any unambiguous abbreviation; only the full name is
        // accepted, so that a misspelling is never read as another option and a
        // new option never makes an old abbreviation ambiguous.
        const char *word = optarg && optind >= 2 && optarg == argvCopy[static_cast<size_t>(optind - 1)]
                               ? argvCopy[static_cast<size_t>(optind - 2)]
                               : arg;
        // For "--rate 8000" the last word consumed is the value, so word is the one before it; for
        // "--rate=8000" the value sits inside the word and Written cuts it off. "--rat 8000" is
        // matched by getopt_long but refused here.
        if (c >= 1000 && Written(word) != std::string("--") + o->name) {
            Fail(kUsage, "unknown option '%s' (did you mean --%s?)", Written(word).c_str(), o->name);
            return false;
        }
        // A letter is stored under the long name too, so Has("help") also sees -h.
        out.options.emplace_back(o->name, o->value && optarg ? optarg : "");
        index = -1;
    }
    for (int i = optind; i < n; ++i) out.words.emplace_back(argvCopy[static_cast<size_t>(i)]);
    return true;
}

void PrintOptions(std::FILE *to, const std::vector<Option> &options) {
    for (const Option &o : options) {
        // Four blanks stand in for a missing letter so that the long names line up.
        std::string head = o.letter ? std::string("-") + o.letter + ", --" + o.name : std::string("    --") + o.name;
        if (o.value) head += std::string(" ") + o.value;
        std::fprintf(to, "  %-26s %s\n", head.c_str(), o.help);
    }
}

}  // namespace tool
