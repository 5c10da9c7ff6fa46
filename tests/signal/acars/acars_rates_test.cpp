// DecodeAcarsSamples: blocks keyed at the rates hosts give (taken as they come from
// 8,000 to 16,000 Hz, decimated above), what each message says of its repair and
// level, the limit on the messages stored, and the calls it refuses.
#include <cmath>
#include <string>
#include <vector>

#include "tests/signal/acars/acars_fixture.h"

namespace acars_test {
namespace {

// Audio of blocks at `rate` (16-bit scale), 0.1 s of faint noise around and between
// them, with white noise at `snrDb` over 3 kHz when below 200. `flips` are bit
// positions, counted from the mode character's first bit, inverted on the air.
// `ends` receives the sample after each block's last check bit.
std::vector<float> Keyed(const std::vector<tsupport::AcarsBlock> &blocks, double rate, double snrDb = 1000,
                         uint64_t seed = 1, int preKeyBytes = 16, const std::vector<int> &flips = {},
                         std::vector<size_t> *ends = nullptr) {
    std::vector<float> out(static_cast<size_t>(0.1 * rate), 0.0f);
    for (const auto &b : blocks) {
        size_t body = 0;
        auto bits = tsupport::AcarsBits(tsupport::AcarsBlockBytes(b, preKeyBytes, &body));
        for (int f : flips) bits[8 * body + static_cast<size_t>(f)] ^= 1;
        double phase = 0;
        int previous = 1;
        tsupport::AppendAcarsAudio(out, bits, rate, phase, previous);
        // The block ends with DEL after the check: its 8 bits are the last ones.
        if (ends) ends->push_back(out.size() - static_cast<size_t>(std::lround(8 * rate / 2400)));
        out.resize(out.size() + static_cast<size_t>(0.1 * rate), 0.0f);
    }
    tsupport::Noise noise(seed);
    if (snrDb < 200)
        noise.Add(out, snrDb, 3000.0, rate);
    else
        noise.AddRms(out, 1e-3);
    for (float &x : out) x = static_cast<float>(x * kLevel);
    return out;
}

std::vector<AcarsDecodedMessage> DecodeAt(const std::vector<float> &audio, double rate, int decoder = 0) {
    std::vector<AcarsDecodedMessage> all, found(8);
    int used = 0;
    const int n = DecodeAcarsSamples(decoder, audio.data(), static_cast<int>(audio.size()), rate, found.data(),
                                     static_cast<int>(found.size()), &used);
    EXPECT_EQ(used, static_cast<int>(audio.size()));
    for (int k = 0; k < n; ++k) all.push_back(found[static_cast<size_t>(k)]);
    return all;
}

tsupport::AcarsBlock Position(int i) {
    return Downlink(".PH-BXR", "H1", static_cast<char>('0' + i % 10), "S" + std::to_string(10 + i) + "A", "KL1681",
                    "POS N52" + std::to_string(10 + i) + ".3 E004.8 FL350 ALT 35000 SPD 450");
}

std::string Text(const AcarsMessage &m) { return std::string(m.messageNumber) + " " + m.flight + " " + m.text; }

TEST_F(AcarsTest, BlocksDecodeExactlyAtEveryRateHostsGive) {
    const double level = 20 * std::log10(kLevel / 32768.0);  // the keyed tones' amplitude
    for (double rate : {8000.0, 11025.0, 12000.0, 12500.0, 16000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0}) {
        SCOPED_TRACE(rate);
        InitAcarsStuff();
        SetAcarsParity(kAcarsCheckAndRepair, 0);
        std::vector<size_t> ends;
        auto audio = Keyed({Position(0), Position(1)}, rate, 1000, 1, 16, {}, &ends);
        auto got = DecodeAt(audio, rate);
        ASSERT_EQ(got.size(), 2u);
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(Text(got[k].message), "S" + std::to_string(10 + k) + "A KL1681 POS N52" + std::to_string(10 + k) +
                                                 ".3 E004.8 FL350 ALT 35000 SPD 450");
            EXPECT_STREQ(got[k].message.address, ".PH-BXR");
            EXPECT_EQ(got[k].info.repairedBits, 0);
            EXPECT_NEAR(got[k].info.levelDb, level, 1.5);
            // Completed by the last bit of DEL, give or take the filters' delay.
            const double late = (static_cast<double>(got[k].sample) - static_cast<double>(ends[k])) / rate;
            EXPECT_GT(late, 0.0);
            EXPECT_LT(late, 8 / 2400.0 + 0.002);
        }
        EXPECT_EQ(Drain(0), "");  // stored, not printed
    }
}

TEST_F(AcarsTest, RepairedBitsAreCountedInTheMessage) {
    // Bits inverted on the air, counted from the mode character's first bit: the
    // address starts at bit 8, the text (after label, block id and STX) at bit 104.
    struct Case {
        const char *what;
        std::vector<int> flips;
        int repaired;  // -1: the block is refused
    } cases[] = {
        {"none", {}, 0},
        {"one bit of the address", {10}, 1},
        {"one bit of the text", {104 + 3}, 1},
        {"two bits in two characters", {12, 104 + 8 * 5 + 2}, 2},
        // Received with full confidence, the wrong bits are taken as sent: no repair.
        {"one bit in each of three characters", {12, 104 + 8 * 5 + 2, 104 + 8 * 20 + 6}, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InitAcarsStuff();
        SetAcarsParity(kAcarsCheckAndRepair, 0);
        auto got = DecodeAt(Keyed({Position(3)}, 12500, 1000, 1, 16, c.flips), 12500);
        if (c.repaired < 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(Text(got[0].message), "S13A KL1681 POS N5213.3 E004.8 FL350 ALT 35000 SPD 450");
        EXPECT_EQ(got[0].info.repairedBits, c.repaired);
        AcarsMessageInfo info{};
        ASSERT_EQ(GetAcarsMessageInfo(0, 0, &info), 0);
        EXPECT_EQ(info.repairedBits, c.repaired);
    }
}

TEST_F(AcarsTest, MessageInfoFollowsTheWorkersPathToo) {
    // new_decode (48,000 Hz, printed to the ring) keeps the info of its last message.
    SetAcarsParity(kAcarsCheckAndRepair, 0);
    const std::string got = Decode(Keyed({Position(4)}, 48000, 1000, 1, 16, {104 + 9}));
    EXPECT_EQ(got, Layout0Of(".PH-BXR", "H1", '4', "S14A KL1681 POS N5214.3 E004.8 FL350 ALT 35000 SPD 450"));
    AcarsMessageInfo info{};
    ASSERT_EQ(GetAcarsMessageInfo(0, 0, &info), 0);
    EXPECT_EQ(info.repairedBits, 1);
    EXPECT_GT(info.levelDb, -20.0f);
}

TEST_F(AcarsTest, DecodeStopsAtTheMessagesItMayStore) {
    SetAcarsParity(1, 0);
    auto audio = Keyed({Position(5), Position(6), Position(7)}, 12500);
    AcarsDecodedMessage one[1];
    std::vector<std::string> texts;
    int at = 0, calls = 0;
    while (at < static_cast<int>(audio.size()) && calls++ < 10) {
        int used = -1;
        const int n = DecodeAcarsSamples(0, audio.data() + at, static_cast<int>(audio.size()) - at, 12500, one, 1, &used);
        ASSERT_GE(n, 0);
        ASSERT_GT(used, 0);
        if (n == 1) {
            EXPECT_EQ(one[0].sample, used - 1);  // the call stopped right after it
            texts.push_back(one[0].message.messageNumber);
        }
        at += used;
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"S15A", "S16A", "S17A"}));
}

TEST_F(AcarsTest, DecodeSamplesRefusesBadCalls) {
    std::vector<float> x(100, 0.0f);
    AcarsDecodedMessage out[2];
    struct Case {
        const char *what;
        int decoder;
        const float *samples;
        int count;
        double rate;
        AcarsDecodedMessage *out;
        int max;
    } cases[] = {
        {"decoder -1", -1, x.data(), 100, 12500, out, 2},
        {"decoder 32", 32, x.data(), 100, 12500, out, 2},
        {"no samples", 0, nullptr, 100, 12500, out, 2},
        {"negative count", 0, x.data(), -1, 12500, out, 2},
        {"no room", 0, x.data(), 100, 12500, nullptr, 2},
        {"max 0", 0, x.data(), 100, 12500, out, 0},
        {"rate below 8,000", 0, x.data(), 100, 7999, out, 2},
        {"rate above 192,000", 0, x.data(), 100, 192001, out, 2},
        {"rate not a number", 0, x.data(), 100, std::nan(""), out, 2},
        {"rate infinite", 0, x.data(), 100, HUGE_VAL, out, 2},
    };
    for (const auto &c : cases) {
        int used = 7;
        EXPECT_EQ(DecodeAcarsSamples(c.decoder, c.samples, c.count, c.rate, c.out, c.max, &used), -1) << c.what;
        EXPECT_EQ(used, 0) << c.what;
    }
    EXPECT_EQ(DecodeAcarsSamples(0, x.data(), 0, 12500, out, 2, nullptr), 0);
    AcarsMessageInfo info;
    EXPECT_EQ(GetAcarsMessageInfo(-1, 0, &info), -1);
    EXPECT_EQ(GetAcarsMessageInfo(0, 2, &info), -1);
    EXPECT_EQ(GetAcarsMessageInfo(0, 0, nullptr), -1);
}

TEST_F(AcarsTest, ShortPreKeysAtTheToolsRateAreAsGoodAsTheFullOne) {
    // Ten messages each at +8 dB after 16, 32, 64 and 128 bits of pre-key.
    for (int bytes : {2, 4, 8, 16}) {
        int exact = 0, wrong = 0;
        for (int i = 0; i < 10; ++i) {
            InitAcarsStuff();
            SetAcarsParity(kAcarsCheckAndRepair, 0);
            auto got = DecodeAt(Keyed({Position(i)}, 12500, 8, 200 + static_cast<uint64_t>(i), bytes), 12500);
            for (const auto &m : got)
                (Text(m.message) == "S" + std::to_string(10 + i) + "A KL1681 POS N52" + std::to_string(10 + i) +
                                        ".3 E004.8 FL350 ALT 35000 SPD 450"
                     ? exact
                     : wrong)++;
        }
        EXPECT_GE(exact, 9) << bytes * 8 << " bits of pre-key";
        EXPECT_EQ(wrong, 0) << bytes * 8 << " bits of pre-key";
    }
}

}  // namespace
}  // namespace acars_test
