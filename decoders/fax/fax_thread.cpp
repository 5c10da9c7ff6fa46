// The shared facsimile / Morse background thread, its recording block and display FFT.
#include "decoders/fax/fax_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace faxmorse {

std::atomic<uint8_t> run_fax{0};

namespace {

constexpr int kDisplaySize = 8192;
constexpr int kResampleChunk = 100000;

std::atomic<const Worker *> gWorker{nullptr};

// Lifecycle: the thread object and the sleeps Quit interrupts. What the thread uses is
// made once and never destroyed, so a host that ends without quitting the thread is
// not torn down under it.
std::mutex gLife;
std::mutex gSleepLock;

// The pending recording, always at 44,100 Hz. The thread copies a pass's samples out
// under the lock; the host swaps blocks under it, so neither sees a half-replaced one.
struct Block {
    std::vector<int16_t> samples;
    size_t position = 0;
};
std::mutex gBlockLock;

// Rate conversion of handed-in blocks (host side), kept between calls.
std::mutex gResampleLock;
RESAMPLER_UNIT *gResampler = nullptr;

// Display FFT: every sample taken goes in as the imaginary part.
std::mutex gDisplayLock;
FFT_UNIT *gDisplay = nullptr;

int gDisplayFill = 0;

// Made on first use (nothing runs when the library loads) and never destroyed.
struct Shared {
    std::thread thread;
    std::condition_variable wake;
    std::unique_ptr<Block> block;
    std::vector<double> displayIq;
    std::vector<int16_t> pass;  // the pass buffer (thread side, or the caller of RunPass)
};
Shared &S() {
    static Shared *s = new Shared;
    return *s;
}

void FeedDisplay(const int16_t *x, int n) {
    std::lock_guard<std::mutex> g(gDisplayLock);
    if (gDisplay == nullptr) {
        gDisplay = FftUnit_Init();
        if (gDisplay == nullptr) return;
        FftUnit_ResetFFT(gDisplay);
        FftUnit_SetFFTAve(gDisplay, 1);
        FftUnit_SetFFTParamsSize(gDisplay, kDisplaySize, 0, 0.0, kRate);
        try {
            S().displayIq.assign(2 * kDisplaySize, 0.0);
        } catch (const std::bad_alloc &) {
            FftUnit_Destroy(gDisplay);
            gDisplay = nullptr;
            return;
        }
    }
    for (int i = 0; i < n; ++i) {
        S().displayIq[2 * gDisplayFill] = 0.0;
        S().displayIq[2 * gDisplayFill + 1] = x[i];
        if (++gDisplayFill == kDisplaySize) {
            FftUnit_PutInDisplayFFT(gDisplay, kDisplaySize, S().displayIq.data());
            gDisplayFill = 0;
        }
    }
}

// Copies n samples of the block into dst: n when taken, 0 without a block; a block
// with fewer than n samples left is dropped (its last partial pass is not decoded).
int TakeFromBlock(int16_t *dst, int n, bool &hadBlock) {
    std::unique_ptr<Block> dropped;
    std::lock_guard<std::mutex> g(gBlockLock);
    hadBlock = S().block != nullptr;
    if (!S().block) return 0;
    if (S().block->samples.size() - S().block->position < static_cast<size_t>(n)) {
        dropped = std::move(S().block);
        return 0;
    }
    std::memcpy(dst, S().block->samples.data() + S().block->position, static_cast<size_t>(n) * sizeof(int16_t));
    S().block->position += static_cast<size_t>(n);
    return n;
}

void Sleep(int ms) {
    std::unique_lock<std::mutex> lock(gSleepLock);
    S().wake.wait_for(lock, std::chrono::milliseconds(ms), [] { return run_fax.load() != 0; });
}

void ThreadMain() {
    my_syslog("Fax_Background_Process_Task");
    int recordingPasses = 0;
    while (run_fax.load() == 0) {
        const Worker *w = gWorker.load();
        const PassKind kind = RunPass();
        if (w == nullptr) {
            Sleep(100);
            continue;
        }
        if (kind == PassKind::kRecording || kind == PassKind::kDropped) {
            if (++recordingPasses % std::max(1, w->recordingBatch) == 0) {
                if (w->refresh) w->refresh();
                Sleep(w->recordingSleepMs);
            }
        } else {
            if (w->refresh && w->refreshLive) w->refresh();
            // Behind the capture (a backlog in the ring): the next pass at once.
            if (kind != PassKind::kLive || !soundinputBuffer.Exists() ||
                soundinputBuffer.Available() < std::clamp(w->samplesPerPass(), 1, kMaxPassSamples))
                Sleep(w->liveSleepMs);
        }
    }
    my_syslog("Fax_Background_Process_Task ends");
}

}  // namespace

void SetWorker(const Worker *w) { gWorker.store(w); }

int Start(const Worker *w) {
    std::lock_guard<std::mutex> life(gLife);
    SetWorker(w);
    if (S().thread.joinable()) {
        if (run_fax.load() == 0) return 0;  // running: it serves the new worker from its next pass
        S().wake.notify_all();
        S().thread.join();
    }
    run_fax.store(0);
    try {
        S().thread = std::thread(ThreadMain);
    } catch (const std::system_error &e) {
        my_syslog("pthread_create fax %d", e.code().value());
        return e.code().value() != 0 ? e.code().value() : -1;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    return 0;
}

void Quit() {
    {
        std::lock_guard<std::mutex> g(gSleepLock);
        run_fax.store(1);
        S().wake.notify_all();
    }
    Join();
}

void Join() {
    std::lock_guard<std::mutex> life(gLife);
    if (!S().thread.joinable() || S().thread.get_id() == std::this_thread::get_id()) return;
    {
        std::lock_guard<std::mutex> g(gSleepLock);
        run_fax.store(1);
        S().wake.notify_all();
    }
    S().thread.join();
}

bool ThreadRunning() {
    std::lock_guard<std::mutex> life(gLife);
    return S().thread.joinable() && run_fax.load() == 0;
}

PassKind RunPass() {
    const Worker *w = gWorker.load();
    if (w == nullptr) return PassKind::kNone;
    const int n = std::clamp(w->samplesPerPass(), 1, kMaxPassSamples);
    try {
        if (S().pass.size() < static_cast<size_t>(kMaxPassSamples)) S().pass.resize(kMaxPassSamples);
    } catch (const std::bad_alloc &) {
        return PassKind::kNone;
    }
    bool hadBlock = false;
    if (TakeFromBlock(S().pass.data(), n, hadBlock) == n) {
        soundinputBuffer.Flush();  // live audio is discarded while a recording decodes
        FeedDisplay(S().pass.data(), n);
        w->process(S().pass.data(), n);
        return PassKind::kRecording;
    }
    if (hadBlock) return PassKind::kDropped;  // the block's tail was just dropped
    if (!soundinputBuffer.Exists() || soundinputBuffer.Available() < n) return PassKind::kNone;
    if (soundinputBuffer.Read(S().pass.data(), n) != n) return PassKind::kNone;
    FeedDisplay(S().pass.data(), n);
    w->process(S().pass.data(), n);
    return PassKind::kLive;
}

int HandInBlock(uint32_t count, const int16_t *samples, uint32_t rate) {
    if (rate < 4000 || (samples == nullptr && count > 0)) return -1;
    auto block = std::unique_ptr<Block>(new (std::nothrow) Block);
    if (!block) return -1;
    try {
        if (rate == static_cast<uint32_t>(kRate)) {
            block->samples.assign(samples, samples + count);
        } else {
            std::lock_guard<std::mutex> g(gResampleLock);
            if (gResampler == nullptr) gResampler = FractionalResamplerUnit_Init(1000000);
            if (gResampler == nullptr) return -1;
            const double ratio = static_cast<double>(rate) / kRate;
            block->samples.reserve(static_cast<size_t>(static_cast<double>(count) / ratio) + 16);
            std::vector<double> in(kResampleChunk);
            std::vector<int16_t> out(static_cast<size_t>(kResampleChunk / ratio) + 16);
            for (uint32_t at = 0; at < count;) {
                const int n = static_cast<int>(std::min<uint32_t>(kResampleChunk, count - at));
                for (int i = 0; i < n; ++i) in[static_cast<size_t>(i)] = samples[at + static_cast<uint32_t>(i)];
                const int m = FractionalResamplerUnit_ResampleShortLength(gResampler, n, in.data(), out.data(), ratio, 1.0);
                block->samples.insert(block->samples.end(), out.begin(), out.begin() + std::max(0, m));
                at += static_cast<uint32_t>(n);
            }
        }
    } catch (const std::bad_alloc &) {
        my_syslog("FaxDecodeBlock: no memory for %u samples", count);
        return -1;
    }
    std::unique_ptr<Block> old;
    {
        std::lock_guard<std::mutex> g(gBlockLock);
        old = std::move(S().block);
        if (!block->samples.empty()) S().block = std::move(block);
    }
    return 0;
}

double BlockProgress() {
    std::lock_guard<std::mutex> g(gBlockLock);
    if (!S().block || S().block->samples.empty()) return 0.0;
    if (S().block->position == 0) return 1.0;
    return std::max(1.0, static_cast<double>(S().block->position) * 1000.0 / static_cast<double>(S().block->samples.size()));
}

void DropBlock() {
    std::unique_ptr<Block> old;
    std::lock_guard<std::mutex> g(gBlockLock);
    old = std::move(S().block);
}

int GetSpectrum(int points, int lowHz, int highHz, double topLevel, double bottomLevel, double *out) {
    if (out == nullptr) return -1;
    points = std::clamp(points, 1, kDisplaySize);
    std::lock_guard<std::mutex> g(gDisplayLock);
    if (gDisplay == nullptr) return -1;
    static std::vector<int32_t> heights;
    try {
        if (heights.size() < static_cast<size_t>(points) + 1) heights.resize(static_cast<size_t>(points) + 1);
    } catch (const std::bad_alloc &) {
        return -1;
    }
    FftUnit_GetScreenIntegerFFTDataMaxHeight(gDisplay, 1023, points, lowHz, highHz, heights.data(), out, topLevel,
                                             bottomLevel);
    return 0;
}

}  // namespace faxmorse
