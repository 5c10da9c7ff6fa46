// VIS headers of every mode, the codes that must not be taken, what the host's
// settings do with a detected header, and the background thread with host recordings
// and the general rings.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "support/sstv_fixture.h"

namespace {

SstvStatus Status() {
    SstvStatus s{};
    GetSstvStatus(&s);
    return s;
}

// Runs a header through a receiver that only listens (autoReceive off) and returns the
// code it took, or -2 when none.
int HeardCode(const std::vector<float> &signal) {
    sstvtest::ResetReceiver();
    SstvAutoReceive(0);
    ChangeSstvMode(5);  // a code the headers below never carry alone
    const int before = Status().visCode;
    const auto s = tsupport::ToInt16(signal);
    SstvProcessSamples(static_cast<uint32_t>(s.size()), s.data());
    const SstvStatus st = Status();
    EXPECT_EQ(st.sstvDecodeState, SSTV_STATE_LOOKING_FOR_VIS);
    return st.visCode == before ? -2 : st.visCode;
}

TEST(SstvVis, EveryModesHeaderIsHeard) {
    sstvtx::Options o;
    o.leadSeconds = 0.2;
    o.tailSeconds = 1.2;
    for (const auto &m : sstvtx::Modes()) {
        if (m.vis == 60) continue;  // the listening default
        tsupport::Noise noise(static_cast<uint64_t>(m.vis) + 1);
        auto s = sstvtx::EncodeVis(m.vis, o);
        noise.Add(s, 10, 3000, 44100);
        EXPECT_EQ(HeardCode(s), m.vis) << m.name;
    }
}

TEST(SstvVis, CodesThatAreNotTaken) {
    sstvtx::Options o;
    o.leadSeconds = 0.2;
    o.tailSeconds = 1.2;
    // Martin 1 with odd parity; 255; a 16-bit code not in the table; MP73 with a byte
    // of even parity is another code, not in the table either.
    EXPECT_EQ(HeardCode(sstvtx::EncodeVisBits(44, 8, o)), -2);
    EXPECT_EQ(HeardCode(sstvtx::EncodeVisBits(255, 8, o)), -2);
    EXPECT_EQ(HeardCode(sstvtx::EncodeVisBits(0x0123, 16, o)), -2);
    EXPECT_EQ(HeardCode(sstvtx::EncodeVisBits(0x2423, 16, o)), -2);
    // Odd-parity Robot 12 and 24 headers are taken as those modes.
    EXPECT_EQ(HeardCode(sstvtx::EncodeVisBits(134, 8, o)), 6);
    EXPECT_EQ(HeardCode(sstvtx::EncodeVisBits(138, 8, o)), 10);
}

TEST(SstvVis, HeaderAtMinusThreeDb) {
    sstvtx::Options o;
    o.leadSeconds = 0.2;
    o.tailSeconds = 1.2;
    int heard = 0;
    for (uint64_t seed = 1; seed <= 5; ++seed) {
        tsupport::Noise noise(seed);
        auto s = sstvtx::EncodeVis(44, o);
        noise.Add(s, -3, 3000, 44100);
        heard += HeardCode(s) == 44;
    }
    EXPECT_GE(heard, 4);
}

TEST(SstvVis, DontDecodeModeGoesBackToListening) {
    sstvtest::ResetReceiver();
    const uint32_t robot36 = 14;
    SetSstvDontDecodeModes(1, &robot36);
    const sstvtx::ModeSpec *m = sstvtx::FindMode("Robot 36");
    sstvtx::Options o;
    o.tailSeconds = 2;
    const auto got = sstvtest::Decode(sstvtest::Signal(*m, sstvtx::TestCard(320, 256), o));
    SetSstvDontDecodeModes(0, nullptr);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(Status().sstvDecodeState, SSTV_STATE_LOOKING_FOR_VIS);
}

// A state written by the host takes effect at the next sample: 4 starts a picture in
// the current mode at once, and 2 resets to 0.
TEST(SstvReceiver, HostStatesTakeEffect) {
    sstvtest::ResetReceiver();
    ChangeSstvMode(10);
    std::vector<int16_t> quiet(1000, 0);
    ASSERT_EQ(SetSstvDecodeState(SSTV_STATE_START_TO_GET_IMAGE), 0);
    SstvProcessSamples(1000, quiet.data());
    SstvStatus s = Status();
    EXPECT_EQ(s.sstvDecodeState, SSTV_STATE_RECEIVING_IMAGE);
    EXPECT_EQ(s.startNewImage, 1);
    EXPECT_EQ(s.sstvModeIndex, 10);
    ASSERT_EQ(StopSstvDecode(), 0);
    SstvProcessSamples(1000, quiet.data());
    EXPECT_EQ(Status().sstvDecodeState, SSTV_STATE_LOOKING_FOR_VIS);
}

bool WaitForState(int state, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (Status().sstvDecodeState == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The host hands a recording to the background thread; a second block replaces the
// first while the thread reads it, and the thread stops when asked.
TEST(SstvThread, RecordingBlocksThroughTheThread) {
    sstvtest::ResetReceiver();
    SstvDecodingMode(0);
    const sstvtx::ModeSpec *m = sstvtx::FindMode("Robot 8");
    const sstvtx::Image card = sstvtx::TestCard(m->width, m->lines);
    sstvtx::Options o;
    o.tailSeconds = 2;
    const auto first = sstvtest::Signal(*m, card, o, 20, 3);
    ASSERT_EQ(CreateSstvBackgroundThread(), 0);
    ASSERT_EQ(SstvDecodeBlock(static_cast<uint32_t>(first.size()), first.data(), 0, 44100), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Replaced while being read: the thread goes on with the new block from its start.
    sstvtest::ResetReceiver();
    const auto second = sstvtest::Signal(*m, card, o);
    std::vector<int16_t> at22k;
    for (size_t i = 0; i < second.size(); i += 2) at22k.push_back(second[i]);
    ASSERT_EQ(SstvDecodeBlock(static_cast<uint32_t>(at22k.size()), at22k.data(), 0, 22050), 0);
    ASSERT_TRUE(WaitForState(SSTV_STATE_IMAGE_FINISHED, 120));
    const SstvStatus s = Status();
    EXPECT_EQ(s.sstvModeIndex, 10);
    // The spectrum of what the thread took: plotWidth + 1 entries, a bad width refused.
    std::vector<double> spectrum(513, NAN);
    EXPECT_EQ(GetSstvSpectrum(512, 0, 4000, 0, 100, spectrum.data()), 0);
    for (double v : spectrum) EXPECT_TRUE(std::isfinite(v));
    EXPECT_EQ(GetSstvSpectrum(0, 0, 4000, 0, 100, spectrum.data()), -1);
    EXPECT_EQ(GetSstvSpectrum(100000, 0, 4000, 0, 100, spectrum.data()), -1);
    EXPECT_EQ(GetSstvSpectrum(512, 0, 4000, 0, 100, nullptr), -1);
    EXPECT_EQ(QuitSstvStuff(), 0);
}

// The library's transmitter into the general output ring, looped into the general
// input ring, which the thread decodes.
TEST(SstvThread, TransmitterToReceiverThroughTheGeneralRings) {
    sstvtest::ResetReceiver();
    SstvDecodingMode(1);
    std::vector<uint8_t> card(160 * 128 * 4, 0);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 160; ++x) std::memset(&card[(static_cast<size_t>(y) * 160 + x) * 4], x < 80 ? 40 : 220, 4);
    ASSERT_EQ(SetSstvTransmitBitmapSized(card.data(), 160 * 4, 4, 160, 128), 0);
    ASSERT_EQ(ChangeSstvMode(10), 0);
    SstvStopTransmit();
    ASSERT_EQ(SstvStartTransmit(nullptr, 2.0), 0);
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    std::vector<int16_t> chunk(44100);
    int n;
    while ((n = soundoutputBuffer.Read(chunk.data(), 44100)) > 0) {
        for (int i = 0; i < n; ++i) chunk[static_cast<size_t>(i)] = static_cast<int16_t>(chunk[static_cast<size_t>(i)] / 2);
        soundinputBuffer.Append(chunk.data(), n);
    }
    ChangeSstvMode(5);
    ASSERT_EQ(CreateSstvBackgroundThread(), 0);
    ASSERT_TRUE(WaitForState(SSTV_STATE_IMAGE_FINISHED, 120));
    EXPECT_EQ(Status().sstvModeIndex, 10);
    EXPECT_EQ(QuitSstvStuff(), 0);
}

}  // namespace
