// Arithmetic benchmark at a small operation count: the lines in decoder 0's ring,
// unread text kept, input ranges, a second start refused. Times are only checked
// to be positive: how long each kind takes depends on the machine and build.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tarvik_frame.h"
#include "tarvik_util.h"
#include "util/benchmark_internal.h"

namespace {

// Runs the benchmark and compares its report, read back as text, line by line. Drain empties
// decoder 0's ring and Lines cuts the text at carriage returns; the ring is drained before a run
// so that line numbers are known, and again only once the run has ended. Other tests call single
// arithmetic functions directly and inspect the recorded input ranges, or check the tick clock.
std::string Drain() {
    std::string all;
    // One byte more than the limit passed to the reader, leaving room for a terminator.
    std::vector<char> buf(100001);
    int n;
    while ((n = ReadAcarsDecodeText(buf.data(), 100000, 0)) > 0) all.append(buf.data(), static_cast<size_t>(n));
    return all;
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t e = text.find('\r', at);
        // Text after the last carriage return is an unfinished line and is dropped.
        if (e == std::string::npos) break;
        out.push_back(text.substr(at, e - at + 1));
        at = e + 1;
    }
    return out;
}

TEST(Benchmark, WritesTheHeaderAndOneLinePerTestKeepingUnreadText) {
    InitAcarsStuff();
    Drain();
    AddTextToAcarsDecodeBuffer("unread decoder text\r", 0);
    SetMyBenchmarkOperations(200000);
    ASSERT_EQ(DoMyBenchmark(), 0);
    EXPECT_EQ(DoMyBenchmark(), -1);  // one at a time (may already be done: then it starts again)
    // Polls for at least five minutes if need be, since the run goes on after DoMyBenchmark
    // returns.
    for (int i = 0; i < 60000 && IsMyBenchmarkRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    StopMyBenchmark();
    const auto lines = Lines(Drain());
    // One unread line and five header lines, the task start, 7 kinds times 3 precisions, a blank
    // line after each precision, and the task end: 32.
    ASSERT_GE(lines.size(), 6u + 1 + 21 + 3 + 1);
    EXPECT_EQ(lines[0], "unread decoder text\r");
    EXPECT_EQ(lines[1], "Benchmark start 0 \r");
    EXPECT_EQ(lines[2], "RAND_MAX 2147483647 \r");
    EXPECT_EQ(lines[3], "sizeof float 4 \r");
    EXPECT_EQ(lines[4], "sizeof double 8 \r");
    EXPECT_EQ(lines[5], "sizeof long double 16 \r");
    EXPECT_EQ(lines[6], "Benchmark_Process_Task Start 0 \r");
    const char *kinds[] = {"Addition", "Subtraction", "Multiplication", "Division", "SquareRoot", "Log", "Sine"};
    const char *precisions[] = {"Floats", "Doubles", "Long Doubles"};
    size_t k = 7;
    // The label says 1B whatever operation count was set, so it matches here with 200000. The
    // groups capture the test's name and its seconds.
    std::regex timed("^([A-Za-z]+ 1B [A-Za-z ]+) ([0-9.e+-]+) seconds \r$");
    for (const char *p : precisions) {
        for (const char *kind : kinds) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(lines[k], m, timed)) << lines[k];
            EXPECT_EQ(m[1].str(), std::string(kind) + " 1B " + p);
            const double sec = std::stod(m[2].str());
            EXPECT_GT(sec, 0.0);
            ++k;
        }
        EXPECT_EQ(lines[k++], "   \r");
    }
    EXPECT_EQ(lines[k], "Benchmark_Process_Task End 0 \r");
}

TEST(Benchmark, InputsStayInTheirRanges) {
    SetMyBenchmarkOperations(1000);
    struct Case {
        void (*test)();
        double lo, hi;
        bool divisor;
    } cases[] = {
        {DivisionTestDoubles, -500, 500, true},
        {SquareRootTestFloats, 0, 1000, false},
        {LogTestDoubles, 0.1, 1000.1, false},
        {SineTestFloats, -2.995, 2.995, false},
        {SineTestLongDoubles, -2.995, 2.995, false},
    };
    for (const Case &c : cases) {
        c.test();
        const auto in = benchmark_internal::LastInputs();
        SCOPED_TRACE(in.label);
        EXPECT_GE(in.minA, c.lo);
        EXPECT_LE(in.maxA, c.hi);
        if (c.divisor) {
            // A zero divisor would lie inside the allowed range, so the smallest magnitude is
            // checked separately.
            EXPECT_GT(in.minAbsB, 0.0);
        }
    }
    // Leaves no text from these runs in the ring for a later test to read.
    Drain();
}

TEST(Benchmark, ClockConversion) {
    // Ticks are nanoseconds: 1500000000 of them make 1.5 s.
    EXPECT_DOUBLE_EQ(convertMachAbsoluteTimeIntoSeconds(1500000000ull), 1.5);
    const uint64_t a = TarvikMonotonicTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Only a lower bound, as a busy machine may sleep well beyond 2 ms.
    EXPECT_GE(TarvikMonotonicTicks() - a, 2000000ull);
}

}  // namespace
