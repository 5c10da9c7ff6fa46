// Running the facsimile decoder synchronously: the shared thread's passes called from
// the test, over a recording handed in as a host would.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "decoders/fax/fax_internal.h"
#include "decoders/fax/fax_thread.h"
#include "tarvik_fax.h"

namespace faxtest {

inline std::vector<int16_t> Pcm(const std::vector<float> &x) {
    std::vector<int16_t> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) out[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
    return out;
}

// As a receiver's level control would hand it over: a noisy signal scaled to an RMS of
// 0.25 of full scale, so that noise peaks are not clipped.
inline std::vector<float> Levelled(const std::vector<float> &x) {
    double power = 0;
    for (float v : x) power += static_cast<double>(v) * v;
    const double rms = x.empty() ? 0.0 : std::sqrt(power / static_cast<double>(x.size()));
    const float gain = rms > 0.25 ? static_cast<float>(0.25 / rms) : 1.0f;
    std::vector<float> y(x);
    for (float &v : y) v *= gain;
    return y;
}
inline std::vector<int16_t> PcmLevelled(const std::vector<float> &x) { return Pcm(Levelled(x)); }

// A decoder in its initial state, serving the passes the test runs.
inline void Fresh() {
    faxmorse::DropBlock();
    fax::ResetFaxForTesting();
    faxmorse::SetWorker(&fax::FaxWorkerForTesting());
    ClearFaxScreen();
}

// Hands the samples in at `rate` and runs passes until the block is used up; `each`
// is called after every pass with the decoder's status.
inline int Run(const std::vector<int16_t> &pcm, uint32_t rate = 44100,
               const std::function<void(const TarvikFaxStatus &)> &each = nullptr) {
    if (FaxDecodeBlock(static_cast<uint32_t>(pcm.size()), pcm.data(), 0, rate) != 0) return -1;
    int passes = 0;
    for (faxmorse::PassKind k; (k = faxmorse::RunPass()) == faxmorse::PassKind::kRecording ||
                               k == faxmorse::PassKind::kDropped;) {
        if (k == faxmorse::PassKind::kDropped) continue;
        ++passes;
        if (each) {
            TarvikFaxStatus s;
            TarvikGetFaxStatus(&s);
            each(s);
        }
    }
    return passes;
}

// Alternations between black and white at `hz` for `seconds` (a start or stop tone).
inline std::vector<float> Alternation(double hz, double seconds, double rate = 44100, double amplitude = 0.5) {
    std::vector<float> out;
    double phase = 0;
    const long n = std::lround(seconds * rate);
    for (long i = 0; i < n; ++i) {
        const double f = std::sin(2 * M_PI * hz * i / rate) >= 0 ? 2300.0 : 1500.0;
        out.push_back(static_cast<float>(amplitude * std::sin(phase)));
        phase = std::fmod(phase + 2 * M_PI * f / rate, 2 * M_PI);
    }
    return out;
}

inline std::vector<float> Tone(double hz, double seconds, double rate = 44100, double amplitude = 0.5) {
    std::vector<float> out;
    const long n = std::lround(seconds * rate);
    for (long i = 0; i < n; ++i) out.push_back(static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return out;
}

}  // namespace faxtest
