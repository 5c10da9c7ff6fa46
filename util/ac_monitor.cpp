// Mains monitor: once per second of audio from the general input ring, the RMS about
// the previous second's mean, the extremes about it, and the frequency from upward
// zero crossings at least 501/48,000 s apart (so only hum below about 96 Hz counts).
// The block length and the crossing spacing follow the capture's real rate.
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "tarvik_frame.h"
#include "tarvik_util.h"
#include "util/ac_monitor_internal.h"

namespace {

std::atomic<int> run_acmonitor{0};
std::atomic<double> rmsAvg{0}, maxAcVal{0}, minAcVal{0}, calcFreq{0};
std::atomic<double> gRateSetting{0};
std::atomic<long> gBlocks{0};
std::mutex gThreadLock;
std::thread gThread;

double MonitorRate() {
    const double set = gRateSetting.load();
    if (set > 0) return set;
    const double capture = SoundInputSampleRate();
    return capture > 0 ? capture : 48000.0;
}

void Task() {
    acmonitor::Block block;
    std::vector<int16_t> samples;
    while (run_acmonitor.load() != 0) {
        const double rate = MonitorRate();
        const int n = static_cast<int>(std::lround(rate));
        if (soundinputBuffer.Exists() && soundinputBuffer.Available() >= n) {
            samples.resize(static_cast<size_t>(n));
            const int got = soundinputBuffer.Read(samples.data(), n);
            acmonitor::Result r;
            if (block.Process(samples.data(), got, rate, r)) {
                rmsAvg.store(r.rms);
                maxAcVal.store(r.max);
                minAcVal.store(r.min);
                calcFreq.store(r.freq);
                gBlocks.fetch_add(1);
                my_syslog("ACMonitor_Background_Process_Task %g   %g", r.rms / 117.5, r.mean);
            }
            continue;  // more may be waiting
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

namespace acmonitor {

bool Block::Process(const int16_t *s, int n, double rate, Result &out) {
    if (s == nullptr || n <= 0 || !(rate > 0)) return false;
    // 501 samples at 48,000 Hz, at the same time spacing for other rates.
    const int minPeriod = static_cast<int>(std::ceil(501.0 * rate / 48000.0));
    double sum = 0, squares = 0, hi = -99999, lo = 99999, freqSum = 0;
    int crossings = 0;
    for (int i = 0; i < n; ++i) {
        const int v = s[i];
        const double d = v - dcOffset_;
        sum += v;
        squares += d * d;
        if (d > hi) hi = d;
        if (d < lo) lo = d;
        if (sinceCrossing_ >= minPeriod && previous_ <= 0 && v > 0) {
            freqSum += rate / sinceCrossing_;
            ++crossings;
            sinceCrossing_ = 0;
        }
        ++sinceCrossing_;
        previous_ = v;
    }
    out.mean = sum / n;
    out.rms = std::sqrt(squares / n);
    out.max = hi;
    out.min = lo;
    out.freq = crossings > 0 ? freqSum / crossings : 0.0;
    dcOffset_ = static_cast<int>(std::trunc(out.mean));
    return true;
}

}  // namespace acmonitor

extern "C" {

int CreateACMonitorBackgroundThread(void) {
    std::lock_guard<std::mutex> l(gThreadLock);
    if (run_acmonitor.load() != 0 && gThread.joinable()) return 0;  // already running
    if (gThread.joinable()) gThread.join();
    if (!soundinputBuffer.Ensure()) return -1;
    run_acmonitor.store(1);
    my_syslog("********************* CreateACMonitorBackgroundThread ");
    try {
        gThread = std::thread(Task);
    } catch (...) {
        run_acmonitor.store(0);
        return -1;
    }
    return 0;
}

int QuitACMonitorStuff(void) {
    std::lock_guard<std::mutex> l(gThreadLock);
    run_acmonitor.store(0);
    if (gThread.joinable()) gThread.join();
    return 0;
}

int SetACMonitorSampleRate(double rate) {
    if (rate == 0) {
        gRateSetting.store(0);
        return 0;
    }
    if (!(rate >= 1000 && rate <= 384000)) return -1;
    gRateSetting.store(rate);
    return 0;
}

double GetAcRms(void) { return rmsAvg.load(); }
double GetAcMax(void) { return maxAcVal.load(); }
double GetAcMin(void) { return minAcVal.load(); }
double GetAcFreq(void) { return calcFreq.load(); }
long GetAcBlocks(void) { return gBlocks.load(); }

}  // extern "C"
