// Arithmetic benchmark: times one operation kind in one precision over arrays of
// 2,000,000 elements and reports each elapsed time as a line in decoder 0's text
// ring. Every result passes through an optimisation barrier, so the compiler can
// neither drop the work nor collapse a pass to its last iteration.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "frame/decoder_doc.h"
#include "tarvik_frame.h"
#include "tarvik_util.h"
#include "util/benchmark_internal.h"

namespace {

// Must stay above the highest index RunTest reads: the last pass starts at 999 and covers at most
// 1000000 elements, reaching 1000998. Changing kPasses or the limit in SetMyBenchmarkOperations
// moves that index.
constexpr int kElements = 2000000;
constexpr int kPasses = 1000;

std::atomic<int64_t> gOperations{1000000000};
std::atomic<bool> gRunning{false};
// Looked at between tests, not inside one, so a stop takes effect when the current test ends.
std::atomic<bool> gStop{false};
// Guards gThread across start and stop. The worker itself does not take it, which lets
// StopMyBenchmark join while holding it.
std::mutex gThreadLock;
std::thread gThread;
benchmark_internal::Inputs gLastInputs;
std::mutex gInputsLock;

template <class T>
inline void Keep(T const &value) {
    // An empty asm that claims to read value from memory, so each result must be stored first; the
    // timings therefore include that store.
    asm volatile("" : : "m"(value) : "memory");
}

enum class Op { kAdd, kSub, kMul, kDiv, kSqrt, kLog, kSin };

void Line(const char *text) { AddTextToAcarsDecodeBuffer(text, 0); }

// Decoder 0's ring: the one in use is kept (unread text stays); made when missing.
bool EnsureRing() {
    DECODER_DOC &d = doc[0];
    if (d.textRing.load(std::memory_order_acquire) != nullptr) return true;
    char *ring = new (std::nothrow) char[kRingSize];
    if (!ring) return false;
    char *expected = nullptr;
    // If another thread installed a ring in the meantime, the exchange fails and the new block is
    // freed, so the ring already in use and its text survive.
    if (!d.textRing.compare_exchange_strong(expected, ring, std::memory_order_acq_rel)) delete[] ring;
    return true;
}

// With a RAND_MAX of 2147483647 the product runs from 0 to about 1000, giving values from about
// -500 to 500.
float Uniform() { return static_cast<float>(std::rand()) * 4.6566126e-7f - 500.0f; }

template <class T>
void Fill(Op op, std::vector<T> &a, std::vector<T> &b) {
    const bool two = op == Op::kAdd || op == Op::kSub || op == Op::kMul || op == Op::kDiv;
    for (int i = 0; i < kElements; ++i) {
        const int r = std::rand();
        switch (op) {
            case Op::kSqrt: a[i] = static_cast<T>(static_cast<float>(r) * 4.6566126e-7f); break;
            // The 0.1 keeps the argument above zero, where the logarithm is finite.
            case Op::kLog: a[i] = static_cast<T>(static_cast<float>(r) * 4.6566126e-7f + 0.1f); break;
            case Op::kSin:
                // Both branches cover about -2.994 to 2.994, since 500 / 167 = 2.994. Float has
                // the division folded into its constants; the wider types divide in their own
                // precision.
                if constexpr (sizeof(T) == sizeof(float))
                    a[i] = static_cast<T>(static_cast<float>(r) * 2.7883909e-9f - 2.994012f);
                else
                    a[i] = static_cast<T>(static_cast<float>(r) * 4.6566126e-7f - 500.0f) / static_cast<T>(167);
                break;
            default: a[i] = static_cast<T>(static_cast<float>(r) * 4.6566126e-7f - 500.0f); break;
        }
        if (two) {
            T v = static_cast<T>(Uniform());
            if ((op == Op::kMul || op == Op::kDiv) && (std::rand() & 1)) v = -v;
            // Keeps zero out of the divisors; -0.0 compares equal to zero and is replaced too.
            if (op == Op::kDiv && v == static_cast<T>(0)) v = static_cast<T>(1.0);
            b[i] = v;
        }
    }
}

template <class T>
inline T Apply(Op op, T a, T b) {
    switch (op) {
        case Op::kAdd: return a + b;
        case Op::kSub: return a - b;
        case Op::kMul: return a * b;
        case Op::kDiv: return a / b;
        case Op::kSqrt:
            // Float gets its own square root here, while log and sine go through double for every
            // type. The long double lines for these three operations thus time the double function
            // plus the conversions.
            if constexpr (sizeof(T) == sizeof(float)) return std::sqrt(a);
            else return static_cast<T>(std::sqrt(static_cast<double>(a)));
        case Op::kLog: return static_cast<T>(std::log(static_cast<double>(a)));
        case Op::kSin: return static_cast<T>(std::sin(static_cast<double>(a)));
    }
    return a;
}

template <class T, Op op>
void RunTest(const char *label) {
    if (gStop.load()) return;
    std::vector<T> a1, a2, a3;
    try {
        a1.assign(kElements, T{});
        a2.assign(kElements, T{});
        a3.assign(kElements, T{});
    } catch (const std::bad_alloc &) {
        // Skips this test alone: later ones still run, and no time is printed for it.
        my_syslog("benchmark: no memory for %s", label);
        return;
    }
    Fill(op, a1, a2);
    {
        // Snapshot for LastInputs, taken before the clock starts: the first 4096 pairs, with the
        // extremes found over the whole arrays. For one-operand tests minAbsB comes out as 0,
        // because Fill leaves b at its initial zeros.
        std::lock_guard<std::mutex> l(gInputsLock);
        gLastInputs.label = label;
        gLastInputs.a.assign(a1.begin(), a1.begin() + 4096);
        gLastInputs.b.assign(a2.begin(), a2.begin() + 4096);
        gLastInputs.minA = gLastInputs.maxA = static_cast<double>(a1[0]);
        gLastInputs.minAbsB = 1e300;
        for (int i = 0; i < kElements; ++i) {
            gLastInputs.minA = std::min(gLastInputs.minA, static_cast<double>(a1[i]));
            gLastInputs.maxA = std::max(gLastInputs.maxA, static_cast<double>(a1[i]));
            gLastInputs.minAbsB = std::min(gLastInputs.minAbsB, std::fabs(static_cast<double>(a2[i])));
        }
    }
    const int64_t ops = gOperations.load();
    // With the default 1000000000 operations each pass does 1000000. The division truncates, so
    // 1500 operations become 1 per pass, 1000 in all.
    const int inner = static_cast<int>(std::max<int64_t>(1, ops / kPasses));
    const uint64_t start = TarvikMonotonicTicks();
    for (int p = 0; p < kPasses; ++p) {
        const T *x = a1.data() + p;
        const T *y = a2.data() + p;
        T r{};
        for (int i = 0; i < inner; ++i) {
            r = Apply<T>(op, x[i], y[i]);
            Keep(r);
        }
        a3[p] = r;
    }
    const uint64_t end = TarvikMonotonicTicks();
    Keep(a3[kPasses - 1]);
    PrintElapsedTime(label, start, end);
}

void Separator() { Line("   \r"); }

// After a stop the remaining tests return at once, yet the separators and the End line are still
// written.
void RunAll() {
    char text[128];
    std::snprintf(text, sizeof text, "Benchmark_Process_Task Start %d \r", 0);
    Line(text);
    AdditionTestFloats();
    SubtractionTestFloats();
    MultiplicationTestFloats();
    DivisionTestFloats();
    SquareRootTestFloats();
    LogTestFloats();
    SineTestFloats();
    Separator();
    AdditionTestDoubles();
    SubtractionTestDoubles();
    MultiplicationTestDoubles();
    DivisionTestDoubles();
    SquareRootTestDoubles();
    LogTestDoubles();
    SineTestDoubles();
    Separator();
    AdditionTestLongDoubles();
    SubtractionTestLongDoubles();
    MultiplicationTestLongDoubles();
    DivisionTestLongDoubles();
    SquareRootTestLongDoubles();
    LogTestLongDoubles();
    SineTestLongDoubles();
    Separator();
    std::snprintf(text, sizeof text, "Benchmark_Process_Task End %d \r", 0);
    Line(text);
}

}  // namespace

namespace benchmark_internal {
Inputs LastInputs() {
    std::lock_guard<std::mutex> l(gInputsLock);
    return gLastInputs;
}
}  // namespace benchmark_internal

extern "C" {

uint64_t TarvikMonotonicTicks(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// One tick is a nanosecond because TarvikMonotonicTicks counts nanoseconds; the two have to change
// together.
double convertMachAbsoluteTimeIntoSeconds(uint64_t ticks) { return static_cast<double>(ticks) * 1e-9; }

void PrintElapsedTime(const char *label, uint64_t start, uint64_t end) {
    char text[256];
    // An end before the start counts as 0 instead of wrapping to a huge unsigned value.
    const float seconds = static_cast<float>(convertMachAbsoluteTimeIntoSeconds(end >= start ? end - start : 0));
    std::snprintf(text, sizeof text, "%s %g seconds \r", label ? label : "", static_cast<double>(seconds));
    Line(text);
}

void SetMyBenchmarkOperations(int64_t operations) {
    // The lower bound gives every pass at least one operation; the upper one keeps RunTest inside
    // its arrays. A test reads the count once, so a change made during a run applies from the next
    // test on.
    gOperations.store(std::clamp<int64_t>(operations, 1000, 1000000000));
}

int DoMyBenchmark(void) {
    std::lock_guard<std::mutex> l(gThreadLock);
    if (gRunning.load()) return -1;
    // A worker that has finished is still joinable, and assigning over a joinable std::thread
    // would terminate the program.
    if (gThread.joinable()) gThread.join();
    if (!EnsureRing()) return -1;
    char text[128];
    std::snprintf(text, sizeof text, "Benchmark start %d \r", 0);
    Line(text);
    std::snprintf(text, sizeof text, "RAND_MAX %d \r", RAND_MAX);
    Line(text);
    std::snprintf(text, sizeof text, "sizeof float %d \r", static_cast<int>(sizeof(float)));
    Line(text);
    std::snprintf(text, sizeof text, "sizeof double %d \r", static_cast<int>(sizeof(double)));
    Line(text);
    std::snprintf(text, sizeof text, "sizeof long double %d \r", static_cast<int>(sizeof(long double)));
    Line(text);
    gStop.store(false);
    // Set before the thread starts: set afterwards, it could overwrite the worker's own clearing
    // and leave the benchmark marked as running after it ended.
    gRunning.store(true);
    try {
        gThread = std::thread([] {
            Benchmark_Process_Task(nullptr);
            gRunning.store(false);
        });
    } catch (...) {
        gRunning.store(false);
        return -1;
    }
    return 0;
}

void *Benchmark_Process_Task(void *) {
    // Called directly, this runs the tests on the caller's thread and leaves gRunning alone.
    RunAll();
    return nullptr;
}

int StopMyBenchmark(void) {
    std::lock_guard<std::mutex> l(gThreadLock);
    gStop.store(true);
    if (gThread.joinable()) gThread.join();
    gRunning.store(false);
    // Left set, it would make a test called directly return without measuring.
    gStop.store(false);
    return 0;
}

int IsMyBenchmarkRunning(void) { return gRunning.load() ? 1 : 0; }

// These wrappers run on the calling thread and fix the type and operation at compile time. The
// label is fixed text; the number of operations comes from gOperations.
void AdditionTestFloats(void) { RunTest<float, Op::kAdd>("Addition 1B Floats"); }
void AdditionTestDoubles(void) { RunTest<double, Op::kAdd>("Addition 1B Doubles"); }
void AdditionTestLongDoubles(void) { RunTest<long double, Op::kAdd>("Addition 1B Long Doubles"); }
void SubtractionTestFloats(void) { RunTest<float, Op::kSub>("Subtraction 1B Floats"); }
void SubtractionTestDoubles(void) { RunTest<double, Op::kSub>("Subtraction 1B Doubles"); }
void SubtractionTestLongDoubles(void) { RunTest<long double, Op::kSub>("Subtraction 1B Long Doubles"); }
void MultiplicationTestFloats(void) { RunTest<float, Op::kMul>("Multiplication 1B Floats"); }
void MultiplicationTestDoubles(void) { RunTest<double, Op::kMul>("Multiplication 1B Doubles"); }
void MultiplicationTestLongDoubles(void) { RunTest<long double, Op::kMul>("Multiplication 1B Long Doubles"); }
void DivisionTestFloats(void) { RunTest<float, Op::kDiv>("Division 1B Floats"); }
void DivisionTestDoubles(void) { RunTest<double, Op::kDiv>("Division 1B Doubles"); }
void DivisionTestLongDoubles(void) { RunTest<long double, Op::kDiv>("Division 1B Long Doubles"); }
void SquareRootTestFloats(void) { RunTest<float, Op::kSqrt>("SquareRoot 1B Floats"); }
void SquareRootTestDoubles(void) { RunTest<double, Op::kSqrt>("SquareRoot 1B Doubles"); }
void SquareRootTestLongDoubles(void) { RunTest<long double, Op::kSqrt>("SquareRoot 1B Long Doubles"); }
void LogTestFloats(void) { RunTest<float, Op::kLog>("Log 1B Floats"); }
void LogTestDoubles(void) { RunTest<double, Op::kLog>("Log 1B Doubles"); }
void LogTestLongDoubles(void) { RunTest<long double, Op::kLog>("Log 1B Long Doubles"); }
void SineTestFloats(void) { RunTest<float, Op::kSin>("Sine 1B Floats"); }
void SineTestDoubles(void) { RunTest<double, Op::kSin>("Sine 1B Doubles"); }
void SineTestLongDoubles(void) { RunTest<long double, Op::kSin>("Sine 1B Long Doubles"); }

}  // extern "C"
