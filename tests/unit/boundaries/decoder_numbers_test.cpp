// Decoder numbers at the edges, for every text-decoder family: the last valid number
// (31) is served and the first invalid ones on either side (32, -1) and the extremes
// are refused with -1, touching nothing (ASan watches the records' arrays).
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tarvik_acars.h"
#include "tarvik_ale.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace {

// Puts functions of different signatures behind one call that takes just a decoder number, so a
// single loop can try the same edge values on all of them. Calls builds that table, and the
// fixture initialises the decoder families once before any test uses them. Functions without a
// result are called directly, where returning normally is all that can be observed. The text
// ring's reader is tested apart, because it answers a bad number with zero bytes and not with -1.
struct Call {
    const char *name;
    std::function<long(int decoder)> call;
};

std::vector<Call> Calls() {
    // Static storage lets the lambdas use these without capturing them, and keeps them alive after
    // Calls returns. The calls overwrite each other's results here, which is harmless because only
    // return values are compared.
    static int out[256];
    static int total, done;
    static unsigned char status[64];
    static const int16_t samples[10] = {};
    return {
        {"GetGmdssInputVolume", [](int d) { return GetGmdssInputVolume(d); }},
        {"GetGmdssToneData", [](int d) { return GetGmdssToneData(d, out); }},
        {"GetGmdssStatus", [](int d) { return GetGmdssStatus(d, &total, &done); }},
        {"SetGmdssAudioDisplayBuf", [](int d) { return SetGmdssAudioDisplayBuf(nullptr, d); }},
        {"AbortGmdssRecordingDecode", [](int d) { return AbortGmdssRecordingDecode(d); }},
        {"AddAudioToGmdssBuffer", [](int d) { return AddAudioToGmdssBuffer(d, 10, samples, 5); }},
        {"GetSitorBToneData", [](int d) { return GetSitorBToneData(d, out); }},
        {"GetSitorBStatus", [](int d) { return GetSitorBStatus(d, &total, &done, status); }},
        {"SetSitorBAudioDisplayBuf", [](int d) { return SetSitorBAudioDisplayBuf(nullptr, d); }},
        {"AbortSitorBRecordingDecode", [](int d) { return AbortSitorBRecordingDecode(d); }},
        {"AddAudioToSitorBBuffer", [](int d) { return AddAudioToSitorBBuffer(d, 10, samples, 5); }},
        {"GetAleInputVolume", [](int d) { return GetAleInputVolume(d); }},
        {"GetAleToneData", [](int d) { return GetAleToneData(d, out); }},
        {"GetAleStatus", [](int d) { return GetAleStatus(d, &total, &done); }},
        {"SetAleAudioDisplayBuf", [](int d) { return SetAleAudioDisplayBuf(nullptr, d); }},
        {"AbortAleRecordingDecode", [](int d) { return AbortAleRecordingDecode(d); }},
        {"AddAudioToAleBuffer", [](int d) { return AddAudioToAleBuffer(d, 10, samples, 5); }},
        {"GetAcarsInputVolume", [](int d) { return GetAcarsInputVolume(d); }},
        {"SetAcarsAudioDisplayBuf", [](int d) { return SetAcarsAudioDisplayBuf(nullptr, d); }},
        {"GetAcarsGoodPackets", [](int d) { return GetAcarsGoodPackets(d); }},
        {"ResetAcarsGoodBadPackets", [](int d) { return ResetAcarsGoodBadPackets(d); }},
    };
}

class DecoderNumbers : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share decoder state and each must cope with what
    // an earlier one left.
    static void SetUpTestSuite() {
        InitAcarsStuff();
        InitGmdssStuff(TARVIK_DECODER_COUNT);
        InitSitorBStuff(TARVIK_DECODER_COUNT);
        InitAleStuff();
    }
};

TEST_F(DecoderNumbers, LastServedFirstOutsideRefused) {
    for (const Call &c : Calls()) {
        // Valid results differ from function to function, such as a volume or a count, so the only
        // common check is that they are not the refusal value.
        EXPECT_NE(c.call(TARVIK_DECODER_COUNT - 1), -1) << c.name << "(31)";
        EXPECT_NE(c.call(0), -1) << c.name << "(0)";
        // The first number past the end and -1 catch a bound that is off by one; the extremes
        // catch index arithmetic that would overflow before the check.
        for (int bad : {TARVIK_DECODER_COUNT, -1, INT_MIN, INT_MAX})
            EXPECT_EQ(c.call(bad), -1) << c.name << "(" << bad << ")";
    }
}

// Functions without a result: a bad number does nothing (and touches nothing).
TEST_F(DecoderNumbers, CallsWithoutResultIgnoreBadNumbers) {
    // Really holds the 64 samples announced below, so a memory error reported here comes from the
    // decoder number and not from the input.
    float samples[64] = {};
    for (int bad : {TARVIK_DECODER_COUNT, -1, INT_MIN, INT_MAX}) {
        new_gmdss_decode(bad, samples, 64);
        new_sitorb_decode(bad, samples, 64);
        new_ale_decode(bad, samples, 64);
        new_decode(bad, samples, 64);
        SendGmdssHeartbeat(bad, 8);
        SendAleHeartbeat(bad, 8);
        DecodeRecordingGmdssAudio(bad);
        DecodeRecordingSitorBAudio(bad);
        DecodeRecordingAleAudio(bad);
        AddTextToAcarsDecodeBuffer("x", bad);
        ClearCorrData(bad);
        DisplayCorrData(bad);
        InitMsg(bad);
    }
}

// The text ring's reader counts bytes: a bad number reads nothing, as an empty ring.
TEST_F(DecoderNumbers, ReadingABadNumbersRingReadsNothing) {
    // Written to the last valid ring first, so that a bad number wrongly mapped onto that ring
    // would return text instead of nothing.
    AddTextToAcarsDecodeBuffer("edge", TARVIK_DECODER_COUNT - 1);
    // Starts non-empty so that the first refused read shows the reader storing an empty string,
    // not leaving the caller's old text.
    char text[16] = "unchanged";
    for (int bad : {TARVIK_DECODER_COUNT, -1, INT_MIN, INT_MAX}) {
        EXPECT_EQ(ReadAcarsDecodeText(text, 15, bad), 0) << bad;
        EXPECT_STREQ(text, "") << bad;
    }
    // The text is still there after all the refused reads. Exactly 4 bytes also requires that
    // nothing was left in this ring before the test, and a limit of 15 leaves room for the
    // terminator in 16 bytes.
    EXPECT_EQ(ReadAcarsDecodeText(text, 15, TARVIK_DECODER_COUNT - 1), 4);
    EXPECT_STREQ(text, "edge");
}

}  // namespace
