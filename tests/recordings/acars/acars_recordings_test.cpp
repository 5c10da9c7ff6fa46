// Off-air ACARS recordings decoded to the messages their authors list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoders/acars/acars_internal.h"
#include "frame/clock.h"
#include "frame/decoder_doc.h"
#include "support/signal.h"
#include "support/test_resampler.h"
#include "support/wav.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace {

// The recordings sit in shared/recordings/ beside the project's root (a work tree one
// level further down looks one level further up); TARVIK_RECORDINGS overrides both.
std::string RecordingPath(const char *name) {
    std::vector<std::string> roots;
    if (const char *env = std::getenv("TARVIK_RECORDINGS")) roots.push_back(env);
    roots.push_back(std::string(TARVIK_SOURCE_DIR) + "/../shared/recordings");
    roots.push_back(std::string(TARVIK_SOURCE_DIR) + "/../../shared/recordings");
    for (const auto &r : roots) {
        std::string p = r + "/acars/" + name;
        if (FILE *f = std::fopen(p.c_str(), "rb")) {
            std::fclose(f);
            return p;
        }
    }
    return roots.front() + "/acars/" + name;
}

std::string DecodeAll(const std::vector<float> &samples, int decoder) {
    for (size_t i = 0; i < samples.size(); i += 48000) {
        size_t n = std::min<size_t>(samples.size() - i, 48000);
        new_decode(decoder, samples.data() + i, static_cast<int>(n));
    }
    std::string all;
    std::vector<char> buf(70001);
    int n;
    while ((n = ReadAcarsDecodeText(buf.data(), 70000, decoder)) > 0) all.append(buf.data(), static_cast<size_t>(n));
    return all;
}

TEST(AcarsRecordings, Dump) {
    setenv("TZ", "UTC", 1);
    tzset();
    SetWallClockForTesting(1700000000);
    InitAcarsStuff();
    acarsFormat = 1;
    tsupport::WavData w;
    if (!tsupport::ReadWav(RecordingPath("acars_4ch_12500.wav"), w)) GTEST_SKIP() << "recordings absent";
    for (int ch = 0; ch < w.channels; ++ch) {
        auto x = tsupport::ResampleForTest(tsupport::ChannelAsFloat(w, ch), w.sampleRate, 48000);
        for (float &v : x) v *= 32767.0f;
        std::vector<float> pad(48000, 0.0f);
        x.insert(x.end(), pad.begin(), pad.end());
        SetAcarsParity(1, ch);
        std::string s = DecodeAll(x, ch);
        std::printf("channel %d good %d bad %d\n%s\n", ch, GetAcarsGoodPackets(ch), GetAcarsBadPackets(ch), s.c_str());
    }
    for (const char *f : {"acars_burst_a_48k.wav", "acars_burst_b_48k.wav"}) {
        ASSERT_TRUE(tsupport::ReadWav(RecordingPath(f), w));
        auto x = tsupport::ChannelAsFloat(w, 0);
        for (float &v : x) v *= 32767.0f;
        std::vector<float> pad(24000, 0.0f);
        x.insert(x.begin(), pad.begin(), pad.end());
        x.insert(x.end(), pad.begin(), pad.end());
        std::string s = DecodeAll(x, 5);
        std::printf("%s good %d bad %d\n%s\n", f, GetAcarsGoodPackets(5), GetAcarsBadPackets(5), s.c_str());
    }
}

}  // namespace
