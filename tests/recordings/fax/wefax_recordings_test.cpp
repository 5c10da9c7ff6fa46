// Real weather-fax snippets (one second each, beside the project in
// ../shared/recordings/wefax/): converted to 44,100 Hz by the library's recording
// hand-in, as a host would, and each line classified. Start tones read as start tones,
// the stop tone as a stop tone, and picture lines as neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoders/fax/fax_internal.h"
#include "decoders/fax/fax_thread.h"
#include "support/recordings.h"
#include "support/wav.h"
#include "tarvik_fax.h"
#include "unit/fax/fax_test_util.h"

namespace {

// The recording of this family beside the project (or under TARVIK_RECORDINGS).
std::string RecordingPath(const char *name) { return tsupport::RecordingPath(std::string("wefax/") + name); }

// The raw class of every whole line of the snippet (grey demodulation, 120 lpm).
std::vector<int> LineClasses(const tsupport::WavData &w) {
    faxtest::Fresh();
    SetFaxSettings(0, 0, 0, 0, 1, 1.0);
    std::vector<int16_t> mono;
    for (size_t i = 0; i < w.samples.size(); i += static_cast<size_t>(w.channels)) mono.push_back(w.samples[i]);
    // Converted as the hand-in converts, then each line demodulated and classified.
    EXPECT_EQ(FaxDecodeBlock(static_cast<uint32_t>(mono.size()), mono.data(), 0, static_cast<uint32_t>(w.sampleRate)), 0);
    std::vector<int> classes;
    const uint8_t *stream = nullptr;
    int lines = 0;
    while (faxmorse::RunPass() == faxmorse::PassKind::kRecording) {
        stream = fax::FaxStreamForTesting();
        ++lines;
    }
    // The tracker (which also hears a tone under noise over two whole lines) must agree
    // on the snippet's second line: a tone there is its class, a picture line none.
    fax::ToneTracker tracker;
    for (int l = 0; l < lines; ++l) {
        float px[fax::kLinePixels];
        for (int i = 0; i < fax::kLinePixels; ++i) px[i] = stream[static_cast<size_t>(l) * fax::kLinePixels + i] / 255.0f;
        classes.push_back(fax::ClassifyLine(px, 3620.0));
        const int tracked = tracker.Line(px, 3620.0);
        if (l >= 1 && classes[static_cast<size_t>(l - 1)] == classes.back()) EXPECT_EQ(tracked, classes.back()) << "line " << l;
        else EXPECT_EQ(tracked, 0) << "line " << l;
    }
    return classes;
}

struct Case {
    const char *file;
    std::vector<int> expected;  // the class of each whole line (the last one for any further line)
};

class WefaxRecording : public ::testing::TestWithParam<Case> {};

TEST_P(WefaxRecording, LinesClassified) {
    const Case c = GetParam();
    const std::string path = RecordingPath(c.file);
    if (path.empty()) GTEST_SKIP() << "recording " << c.file << " not found beside the project";
    tsupport::WavData w;
    ASSERT_TRUE(tsupport::ReadWav(path, w));
    const std::vector<int> classes = LineClasses(w);
    // One second is two lines at 120 lpm (the rate conversion may leave the second a
    // few samples short, and then it is not decoded).
    ASSERT_GE(classes.size(), c.expected.size() == 2 ? 2u : 1u);
    for (size_t l = 0; l < classes.size(); ++l)
        EXPECT_EQ(classes[l], c.expected[std::min(l, c.expected.size() - 1)]) << c.file << " line " << l;
}

INSTANTIATE_TEST_SUITE_P(Snippets, WefaxRecording,
                         ::testing::Values(Case{"start_tone.wav", {fax::kStart576}}, Case{"start_tone_noisy.wav", {fax::kStart576}},
                                           // half a second of silence, then the tone
                                           Case{"start_tone_start.wav", {fax::kNoTone, fax::kStart576}},
                                           Case{"stop_tone.wav", {fax::kStop}}, Case{"image.wav", {fax::kNoTone}}),
                         [](const auto &info) {
                             std::string n = info.param.file;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
