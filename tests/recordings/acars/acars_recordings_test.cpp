// Off-air ACARS recordings decoded to the messages their authors list.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoders/acars/acars_internal.h"
#include "frame/clock.h"
#include "frame/decoder_doc.h"
#include "support/tx/signal.h"
#include "support/wav.h"
#include "support/recordings.h"
#include "support/text.h"
#include "tarvik_acars.h"
#include "tarvik_dsp.h"
#include "tarvik_frame.h"

namespace {

// Samples go from a WAV file, resampled to 48,000 Hz where needed and scaled up by 32768, into
// new_decode block by block; the decoder's whole text is then compared with lines built by Line,
// so a missing, extra or repeated message fails. The fixture pins clock and time zone because each
// expected line carries the time. Decoders are numbered slots in global state, so SetUp resets
// their parity mode and counters before each test. An absent recording skips the test.
std::string RecordingPath(const char *name) { return tsupport::RecordingPath(std::string("acars/") + name); }

// 12,500 Hz to 48,000 Hz through the library's resampler, as a host converts.
std::vector<float> To48k(const std::vector<float> &in, double rate) {
    // Below 1 when the rate goes up: 12500 / 48000 is about 0.26, so 12,500 samples become about
    // 48,000. The output buffer is sized by the same division, with two elements to spare.
    const double ratio = rate / 48000.0;
    RESAMPLER_UNIT *unit = FractionalResamplerUnit_Init(static_cast<int32_t>(in.size()));
    std::vector<double> x(in.begin(), in.end());
    std::vector<double> y(static_cast<size_t>(static_cast<double>(in.size()) / ratio) + 2);
    int32_t n = FractionalResamplerUnit_ResampleRealLength(unit, static_cast<int32_t>(x.size()), x.data(), y.data(), ratio);
    FractionalResamplerUnit_FreeMemory(unit);
    std::free(unit);
    // n is the count the resampler returned, so unused elements at the end of y are dropped.
    return std::vector<float>(y.begin(), y.begin() + n);
}

std::string DecodeAll(const std::vector<float> &samples, int decoder) {
    // Feeds at most 48000 values a call, the last block being shorter. For interleaved input this
    // counts values, not frames; being even, it never splits a pair of channels between two calls.
    for (size_t i = 0; i < samples.size(); i += 48000) {
        size_t n = std::min<size_t>(samples.size() - i, 48000);
        new_decode(decoder, samples.data() + i, static_cast<int>(n));
    }
    return tsupport::ReadAllText(decoder);
}

// Each message as the first layout prints it at the fixed test time.
std::string Line(const std::string &address, const std::string &label, int blockId, const std::string &body) {
    // blockId is an int, so to_string prints the character's code: '3' appears as 51 and 'A' as
    // 65.
    return address + "  " + label + " " + std::to_string(blockId) + "   [14 Nov 2023   22:13:20]\r" + body + "\r\x01";
}

const std::string kDfb =
    "#DFB00000/V206,05,124,183,02,00,00000/V3XX,XX,XXX,XXX,XXXX/V4XX,XX,XXX,XXX,XXXX/V5XX,XX,XXX,XXX,XXXX/"
    "V6XX,XX,XXX,XXX,XXXX/V7044,078,00081,22222222222111/V8042,083,00061,22222222222111/";

class AcarsRecordings : public ::testing::Test {
protected:
    void SetUp() override {
        // tzset must follow setenv for the new zone to take effect; 1700000000 is then 22:13:20 on
        // 14 Nov 2023, the time Line expects.
        setenv("TZ", "UTC", 1);
        tzset();
        SetWallClockForTesting(1700000000);
        InitAcarsStuff();
        acarsFormat = 0;
        for (int d = 0; d < kDecoderCount; ++d) {
            SetAcarsParity(1, d);
            ResetAcarsGoodBadPackets(d);
        }
    }
    void TearDown() override { SetWallClockForTesting(-1); }

    // A channel of the four-channel file at 48,000 Hz (16-bit scale), with one second
    // of silence after it so that the framer sees the byte after the last check.
    static bool FourChannel(std::vector<std::vector<float>> &channels) {
        tsupport::WavData w;
        if (!tsupport::ReadWav(RecordingPath("acars_4ch_12500.wav"), w)) return false;
        // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void and
        // this one returns bool.
        EXPECT_EQ(w.sampleRate, 12500);
        EXPECT_EQ(w.channels, 4);
        for (int ch = 0; ch < w.channels; ++ch) {
            auto x = To48k(tsupport::ChannelAsFloat(w, ch), w.sampleRate);
            for (float &v : x) v *= 32768.0f;
            x.resize(x.size() + 48000, 0.0f);
            channels.push_back(std::move(x));
        }
        return true;
    }
};

TEST_F(AcarsRecordings, FourChannelFileYieldsItsSevenMessages) {
    std::vector<std::vector<float>> channels;
    if (!FourChannel(channels)) GTEST_SKIP() << "recordings folder absent: " << RecordingPath("acars_4ch_12500.wav");
    const std::string want[4] = {
        Line(".F-GTAE", "H1", '3', "D65C AF7728 " + kDfb) + Line(".LN-DYY", "_\x7f", 'A', "  "),
        Line(".PH-BXR", "5V", '4', "S53A KL1681 ") + Line(".LN-DYY", "Q0", '6', "S47A DY083J "),
        Line(".G-DBCK", "_\x7f", '0', "S64A BA031T ") + Line(".G-DBCK", "Q0", '9', "S63A BA031T "),
        Line(".LN-DYY", "Q0", '4', "S46A DY083J "),
    };
    // With the check, and with the check and repair (nothing here needs repairing).
    for (int check : {1, 2}) {
        for (int ch = 0; ch < 4; ++ch) {
            // Check 1 uses decoders 0 to 3 and check 2 uses 4 to 7, so the second pass starts on
            // decoders that hold no text or counts from the first.
            int d = ch + 4 * (check - 1);
            SetAcarsParity(check, d);
            EXPECT_EQ(DecodeAll(channels[static_cast<size_t>(ch)], d), want[ch]) << "channel " << ch << ", check " << check;
            EXPECT_EQ(GetAcarsBadPackets(d), 0) << "channel " << ch << ", check " << check;
        }
    }
    // The last message of channel 0 is an uplink (mode 'x'): its block identifier is a
    // letter and it has no message number or flight.
    AcarsMessage m;
    // Decoder 0 took channel 0 in the first pass, and its slot 0 holds the latest message. The
    // copy gives a properly aligned AcarsMessage to read the raw bytes through.
    std::memcpy(&m, doc[0].message[0].bytes, sizeof m);
    EXPECT_EQ(m.mode, 'x');
    EXPECT_EQ(m.blockId, 'A');
    EXPECT_STREQ(m.messageNumber, "");
    EXPECT_STREQ(m.flight, "");
}

TEST_F(AcarsRecordings, TwoChannelsInterleavedInOneRecord) {
    std::vector<std::vector<float>> channels;
    if (!FourChannel(channels)) GTEST_SKIP() << "recordings folder absent";
    std::vector<float> both;
    // One index serves both channels, which have equal lengths because they come from the same
    // file through the same resampling.
    for (size_t i = 0; i < channels[1].size(); ++i) {
        both.push_back(channels[1][i]);
        both.push_back(channels[3][i]);
    }
    doc[7].channelCount = 2;
    std::string got = DecodeAll(both, 7);
    // Put back before the comparisons, as doc is global and decoder 7 is also used for
    // single-channel input.
    doc[7].channelCount = 0;
    // Channel 3's only message ends before channel 1's second one.
    EXPECT_EQ(got, Line(".PH-BXR", "5V", '4', "S53A KL1681 ") + Line(".LN-DYY", "Q0", '4', "S46A DY083J ") +
                       Line(".LN-DYY", "Q0", '6', "S47A DY083J "));
    // The counter belongs to the decoder, not the channel: two messages from channel 1 and one
    // from channel 3.
    EXPECT_EQ(GetAcarsGoodPackets(7), 3);
}

TEST_F(AcarsRecordings, BurstsDecodeOncePadded) {
    struct Case {
        const char *file;
        std::string want;
    } cases[] = {
        {"acars_burst_a_48k.wav", Line("..GXONE", "_\x7f", '7', "M56A GS0001 ")},
        {"acars_burst_b_48k.wav", Line("..GXONE", "_\x7f", '8', "M57A GS0001 ")},
    };
    for (const auto &c : cases) {
        tsupport::WavData w;
        if (!tsupport::ReadWav(RecordingPath(c.file), w)) GTEST_SKIP() << "recordings folder absent";
        ASSERT_EQ(w.sampleRate, 48000);
        auto x = tsupport::ChannelAsFloat(w, 0);
        for (float &v : x) v *= 32768.0f;
        // A quarter of a second of silence (12000 / 48000) goes before the burst, and as much
        // after it.
        std::vector<float> padded(12000, 0.0f);
        padded.insert(padded.end(), x.begin(), x.end());
        padded.resize(padded.size() + 12000, 0.0f);
        // Both files go through decoder 3, so it is initialised again before each one.
        InitMsg(3);
        EXPECT_EQ(DecodeAll(padded, 3), c.want) << c.file;
    }
}

}  // namespace
