// Feeding generated DSC audio to a decoder and reading its lines back.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/family.h"
#include "support/text.h"
#include "decoders/dsc/dsc_internal.h"
#include "support/tx/dsc_tx.h"
#include "support/tx/signal.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace dsctest {

constexpr int64_t kStamp = 1798632000;  // 2026-12-30 12:00:00 UTC
inline const char *kStampText = "[2026-12-30 12:00:00]\t";

inline std::string Drain(int decoder) { return tsupport::ReadAllText(decoder); }

// Splits ring text into lines ending in CR, heartbeats left out.
inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            std::string l = text.substr(start, i + 1 - start);
            if (l.rfind("HEARTBEAT", 0) != 0) out.push_back(l);
            start = i + 1;
        }
    }
    return out;
}

// Fresh decoders with the standard tones and quiet switches.
inline void FreshDecoders() {
    static bool once = [] {
        InitGmdssStuff(32);
        return true;
    }();
    (void)once;
    const tsupport::FamilyFixture f = tsupport::DscFixture();
    f.reset(0);
    f.tune(0, 1700.0);
    GmdssSetValues(5);
    for (int d = 0; d < TARVIK_DECODER_COUNT; ++d) {
        dsc::SetDecoderClock(d, kStamp);
        Drain(d);
    }
}

inline void Feed(int decoder, const std::vector<float> &samples, int chunk = 8820) {
    tsupport::FamilyFixture f = tsupport::DscFixture();
    f.scale = 1.0;  // the decoder takes any scale; these tests feed -1..1
    f.chunk = chunk;
    tsupport::FeedFixture(f, decoder, samples);
}

inline std::vector<std::string> DecodeLines(int decoder, const std::vector<float> &samples, int chunk = 8820) {
    Feed(decoder, samples, chunk);
    return Lines(Drain(decoder));
}

}  // namespace dsctest
