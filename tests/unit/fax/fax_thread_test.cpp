// The shared background thread: a recording handed in decodes on it, the thread
// switches between facsimile and Morse, quits, and starts again.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "decoders/fax/fax_thread.h"
#include "tarvik_fax.h"
#include "tarvik_morse.h"
#include "unit/fax/fax_test_util.h"

namespace {

bool WaitForBlock(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (StillDecodingFaxBlock() != 0.0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(FaxThread, DecodesSwitchesQuitsAndRestarts) {
    faxtest::Fresh();
    std::vector<uint8_t> stream(TARVIK_FAX_STREAM_BYTES);
    ASSERT_EQ(CreateFaxBackgroundThread(stream.data()), 0);
    SetFaxSettings(0, 0, 0, 0, 1, 1.0);
    const std::vector<int16_t> pcm = faxtest::Pcm(faxtest::Tone(2300, 20.0));  // 40 lines
    ASSERT_EQ(FaxDecodeBlock(static_cast<uint32_t>(pcm.size()), pcm.data(), 0, 44100), 0);
    // Replacing the block while the thread reads it is safe (the second one wins).
    ASSERT_EQ(FaxDecodeBlock(static_cast<uint32_t>(pcm.size()), pcm.data(), 0, 44100), 0);
    ASSERT_TRUE(WaitForBlock(120));
    EXPECT_GE(GetFaxLineCount(), 40);
    EXPECT_GT(stream[1810 * 20 + 900], 240);  // white lines in the host's stream

    // The same thread now serves Morse.
    ASSERT_EQ(CreateMorseBackgroundThread(stream.data()), 0);
    ASSERT_GT(SetMorseFilter(2, 1, 0.0136, 0.0181), 0);
    const std::vector<int16_t> tone = faxtest::Pcm(faxtest::Tone(700, 5.0));
    ASSERT_EQ(FaxDecodeBlock(static_cast<uint32_t>(tone.size()), tone.data(), 0, 44100), 0);
    ASSERT_TRUE(WaitForBlock(120));
    std::vector<double> raw(TARVIK_MORSE_OUTPUT_VALUES), tv(TARVIK_MORSE_OUTPUT_VALUES);
    EXPECT_EQ(GetMorseDemodSamples(raw.data(), tv.data()), 500);

    QuitMorseStuff();
    faxmorse::Join();
    EXPECT_FALSE(faxmorse::ThreadRunning());
    ASSERT_EQ(CreateFaxBackgroundThread(stream.data()), 0);  // a new life
    EXPECT_TRUE(faxmorse::ThreadRunning());
    QuitFaxStuff();
    faxmorse::Join();
}

}  // namespace

namespace {

TEST(FaxThread, LivePassesReadTheGeneralInputRing) {
    faxtest::Fresh();
    SetFaxSettings(0, 0, 0, 0, 1, 1.0);
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    const std::vector<int16_t> pcm = faxtest::Pcm(faxtest::Tone(1900, 1.2));  // two lines and a part
    soundinputBuffer.Append(pcm.data(), static_cast<int>(pcm.size()));
    EXPECT_EQ(faxmorse::RunPass(), faxmorse::PassKind::kLive);
    EXPECT_EQ(faxmorse::RunPass(), faxmorse::PassKind::kLive);
    EXPECT_EQ(faxmorse::RunPass(), faxmorse::PassKind::kNone);  // less than a line waits for more
    EXPECT_EQ(soundinputBuffer.Available(), static_cast<int>(pcm.size()) - 2 * 22050);
    EXPECT_EQ(GetFaxLineCount(), 2);
    // A recording handed in takes over and the live audio queued meanwhile is dropped.
    ASSERT_EQ(FaxDecodeBlock(static_cast<uint32_t>(pcm.size()), pcm.data(), 0, 44100), 0);
    EXPECT_EQ(faxmorse::RunPass(), faxmorse::PassKind::kRecording);
    EXPECT_EQ(soundinputBuffer.Available(), 0);
    faxmorse::DropBlock();
}

}  // namespace
