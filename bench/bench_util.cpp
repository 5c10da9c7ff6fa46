// Figures of the utilities: one propagation prediction, a batch table of 100
// receivers, one mains-monitor block, and the arithmetic benchmark's per-operation
// times at 10^7 operations per test.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarvik_frame.h"
#include "tarvik_util.h"
#include "util/ac_monitor_internal.h"

namespace {

using Clock = std::chrono::steady_clock;
// Seconds elapsed since t, on the steady clock.
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main() {
    gIsDebugBuild = 0;
    std::printf("| job | time |\n|---|---|\n");
    {
        const int n = 20000;
        auto t = Clock::now();
        double sink = 0;
        // The arguments repeat with periods of 12, 24, 25 and 150, so the average covers many
        // different inputs. The results are summed and the sum is tested below, which keeps the
        // calls from being dropped as unused.
        for (int i = 0; i < n; ++i) sink += calcX(1, 1 + i % 12, 15, i % 24, 70 + i % 150, 3 + i % 25, 51.5, -0.13, 40.7, -74, 30);
        std::printf("| calcX, one frequency and hour (5,570 km) | %.2f us |\n", Since(t) / n * 1e6);
        if (sink == 1) std::printf(" ");
    }
    {
        // The process id keeps two runs at the same time out of each other's directory.
        const std::string dir = (std::filesystem::temp_directory_path() / ("tarvik_bench_util_" + std::to_string(getpid()))).string();
        std::filesystem::create_directories(dir);
        std::ofstream in(dir + "/p.txt");
        in << "1 4 15 150 30 10\n3.5 5 7 10.1 14 18.1 21 24.9 28 29\n51.5 -0.13 London\n";
        // 100 places, from (-60, -180) to (58.8, 176.4).
        for (int i = 0; i < 100; ++i) in << (-60 + i * 1.2) << " " << (-180 + i * 3.6) << " R" << i << "\n";
        // Closing writes out the buffered lines before shellFiles opens the file by name.
        in.close();
        auto t = Clock::now();
        shellFiles((dir + "/p.txt").c_str(), (dir + "/o.txt").c_str());
        std::printf("| batch table: 100 receivers x 24 hours x 10 frequencies | %.1f ms |\n", Since(t) * 1e3);
        std::filesystem::remove_all(dir);
    }
    {
        std::vector<int16_t> s(48000);
        // Exactly 50 periods in the block, so feeding it again and again makes no jump in phase.
        for (int i = 0; i < 48000; ++i) s[i] = static_cast<int16_t>(10000 * std::sin(2 * M_PI * 50 * i / 48000.0));
        acmonitor::Block b;
        acmonitor::Result r;
        auto t = Clock::now();
        for (int k = 0; k < 200; ++k) b.Process(s.data(), 48000, 48000, r);
        std::printf("| mains monitor: one 48,000-sample block | %.1f us |\n", Since(t) / 200 * 1e6);
    }
    {
        InitAcarsStuff();
        // Must agree with the 1e7 that the times are divided by below.
        SetMyBenchmarkOperations(10000000);
        DoMyBenchmark();
        while (IsMyBenchmarkRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        StopMyBenchmark();
        std::vector<char> text(100001);
        int n = ReadAcarsDecodeText(text.data(), 100000, 0);
        // A negative count becomes an empty text, and no rows are printed.
        std::string all(text.data(), static_cast<size_t>(std::max(0, n)));
        size_t at = 0;
        while ((at = all.find(" 1B ", at)) != std::string::npos) {
            // Widens the hit to its whole line, between carriage returns; the first line has none
            // before it and starts at 0.
            const size_t start = all.rfind('\r', at) == std::string::npos ? 0 : all.rfind('\r', at) + 1;
            const size_t end = all.find('\r', at);
            const std::string line = all.substr(start, end - start);
            // For a line ending in "0.25 seconds", sec is the space before the word and sp the one
            // before the number; 0.25 s over 1e7 operations prints 25.00 ns.
            const size_t sec = line.find(" seconds");
            const size_t sp = line.rfind(' ', sec - 1);
            const double seconds = std::stod(line.substr(sp + 1, sec - sp - 1));
            std::printf("| arithmetic: %s | %.2f ns per operation |\n", line.substr(0, sp).c_str(), seconds / 1e7 * 1e9);
            // Going on from the line's end gives one row per line. After the last line end is
            // npos, and the next find stops the loop.
            at = end;
        }
    }
    return 0;
}
