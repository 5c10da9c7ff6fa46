// Real SSTV recordings decode to their mode and size, with the picture they carry
// (looked at once; kept as mean levels and the position of a line of the picture).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/recordings.h"
#include "support/sstv_fixture.h"

namespace {

std::vector<int16_t> Channel(const tsupport::Recording &r, int channel) {
    std::vector<int16_t> s(r.channels[static_cast<size_t>(channel)].size());
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, r.channels[static_cast<size_t>(channel)][i])) * 32767));
    s.resize(s.size() + 2 * 44100, 0);  // the receiver's second of delay, and a margin
    return s;
}

double Mean(const sstvtx::Image &im, int c, int x0, int y0, int x1, int y1) {
    double sum = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) sum += im.At(x, y)[c];
    return sum / ((x1 - x0) * (y1 - y0));
}

// First column from x0 on whose mean level over rows y0..y1 is below (dark) or above
// `level`.
int FirstColumn(const sstvtx::Image &im, int x0, int y0, int y1, double level, bool dark) {
    for (int x = x0; x < im.width; ++x)
        if ((Mean(im, 1, x, y0, x + 1, y1) < level) == dark) return x;
    return -1;
}

TEST(SstvRecordings, Pd50TestCard) {
    const std::string path = tsupport::RecordingPath("sstv/pd50_44100.wav");
    if (path.empty()) GTEST_SKIP() << "recording sstv/pd50_44100.wav not found";
    tsupport::Recording rec;
    ASSERT_TRUE(tsupport::ReadRecording(path, rec));
    ASSERT_EQ(rec.rate, 44100);
    sstvtest::ResetReceiver();
    const auto got = sstvtest::Decode(Channel(rec, 0), {.autoSlant = true});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].modeIndex, 21);  // PD50
    EXPECT_EQ(got[0].state, SSTV_STATE_IMAGE_FINISHED);
    EXPECT_EQ(got[0].picture.width, 320);
    EXPECT_EQ(got[0].picture.height, 256);
    EXPECT_NEAR(got[0].autoSkew, 1.0, 1e-4);
    const sstvtx::Image &im = got[0].picture;
    // A grey picture of mean levels about 112, 112, 103; the black bar at the top
    // begins at column 133.
    EXPECT_NEAR(Mean(im, 0, 0, 0, 320, 240), 111.8, 4);
    EXPECT_NEAR(Mean(im, 1, 0, 0, 320, 240), 112.2, 4);
    EXPECT_NEAR(Mean(im, 2, 0, 0, 320, 240), 102.9, 4);
    EXPECT_NEAR(FirstColumn(im, 100, 43, 49, 60, true), 133, 2);
}

TEST(SstvRecordings, Robot8BlackAndWhite) {
    const std::string path = tsupport::RecordingPath("sstv/robot8bw_44100_stereo.wav");
    if (path.empty()) GTEST_SKIP() << "recording sstv/robot8bw_44100_stereo.wav not found";
    tsupport::Recording rec;
    ASSERT_TRUE(tsupport::ReadRecording(path, rec));
    ASSERT_EQ(rec.channels.size(), 2u);
    sstvtest::ResetReceiver();
    const auto got = sstvtest::Decode(Channel(rec, 0), {.autoSlant = true});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].modeIndex, 10);  // Robot 8
    EXPECT_EQ(got[0].state, SSTV_STATE_IMAGE_FINISHED);
    const sstvtx::Image &im = got[0].picture;
    EXPECT_EQ(im.width, 160);
    EXPECT_EQ(im.height, 128);
    // Test card F: mean level about 116; the bright band of rows 100..110 begins at
    // column 72.
    EXPECT_NEAR(Mean(im, 1, 0, 0, 160, 128), 116.1, 4);
    EXPECT_NEAR(FirstColumn(im, 60, 100, 110, 150, false), 72, 2);
}

}  // namespace
