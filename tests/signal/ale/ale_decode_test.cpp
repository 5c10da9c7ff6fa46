// ALE words from audio made by the test transmitter: every word reported once with
// its record at any symbol timing, at full scale, in seeded noise, with Golay errors
// in all three copies, and nothing from noise alone; and through the family's
// recording path with its clock and status records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "decoders/ale/ale_internal.h"
#include "support/command.h"
#include "support/text.h"
#include "support/wav.h"
#include "support/tx/ale_tx.h"
#include "support/tx/signal.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

namespace {

using tsupport::AleWord;

struct Word {
    int type;
    std::string chars;
    int ber;
};

std::vector<Word> Parse(const std::string &text) {
    std::vector<Word> out;
    for (size_t at = 0; at + ale::kRecordLength <= text.size(); at += ale::kRecordLength)
        out.push_back({text[at + 12] - '0', text.substr(at + 13, 3), std::stoi(text.substr(at + 16, 2))});
    return out;
}

std::string Chars(const AleWord &w) { return {static_cast<char>(w.c1), static_cast<char>(w.c2), static_cast<char>(w.c3)}; }

class AleDecode : public ::testing::Test {
protected:
    static constexpr int kDecoder = 3;
    static void SetUpTestSuite() {
        InitAcarsStuff();
        InitAleStuff();
    }
    void SetUp() override {
        SetAleSettings(10000, 30, 0, 0, 0, 48);
        ClearCorrData(kDecoder);
        ale::Record(kDecoder).words = {};
        tsupport::ReadAllText(kDecoder);
    }
    std::vector<Word> Decode(const std::vector<float> &audio) {
        for (size_t at = 0; at < audio.size(); at += 8820)
            new_ale_decode(kDecoder, audio.data() + at, static_cast<unsigned>(std::min<size_t>(8820, audio.size() - at)));
        return Parse(tsupport::ReadAllText(kDecoder));
    }
    // How many of `sent` came out, in order (each at most once; others are extra).
    static int Matched(const std::vector<AleWord> &sent, const std::vector<Word> &got, int *extra = nullptr) {
        size_t g = 0;
        int matched = 0, other = 0;
        for (const AleWord &w : sent) {
            // Looked for among the next few reports only: a word missed here must not
            // be matched with its repeat further on.
            size_t k = g;
            while (k < got.size() && k < g + 3 && !(got[k].type == w.preamble && got[k].chars == Chars(w))) ++k;
            if (k == got.size() || k == g + 3) continue;
            other += static_cast<int>(k - g);
            ++matched;
            g = k + 1;
        }
        other += static_cast<int>(got.size() - g);
        if (extra) *extra = other;
        return matched;
    }
};

// A scanning call and a sounding: TO K1X REP, TIS ABCDEF (TIS, DATA), TWAS QRS.
std::vector<AleWord> CallAndSounding() {
    std::vector<AleWord> words = tsupport::AleAddressWords(tsupport::kAleTo, "K1XREP");
    for (auto &w : tsupport::AleAddressWords(tsupport::kAleTis, "ABCDEF")) words.push_back(w);
    words.push_back({.preamble = tsupport::kAleTwas, .c1 = 'Q', .c2 = 'R', .c3 = 'S'});
    words.push_back({.preamble = tsupport::kAleCmd, .c1 = 'a', .c2 = 'm', .c3 = 'd'});
    return words;
}

TEST_F(AleDecode, EveryWordOnceAtEveryTimingPhase) {
    const auto words = CallAndSounding();
    for (double phase : {0.0, 0.25, 0.5, 0.75}) {
        SetUp();
        const auto got = Decode(tsupport::AleAudio(words, 44100, 8000, 1000 + phase * 352.8));
        int extra = 0;
        EXPECT_EQ(Matched(words, got, &extra), static_cast<int>(words.size())) << "phase " << phase;
        std::string list;
        for (const Word &w : got) list += std::to_string(w.type) + ":" + w.chars + "/" + std::to_string(w.ber) + " ";
        EXPECT_EQ(extra, 0) << "phase " << phase << ": " << list;
        for (const Word &w : got) EXPECT_EQ(w.ber, 0) << "phase " << phase;
    }
}

TEST_F(AleDecode, FullScaleInput) {
    const auto words = CallAndSounding();
    const auto got = Decode(tsupport::AleAudio(words, 44100, 32000, 333.3));
    EXPECT_EQ(Matched(words, got), static_cast<int>(words.size()));
}

TEST_F(AleDecode, GolayErrorsInAllThreeCopies) {
    struct Case {
        uint32_t flipA, flipB;
        bool reported;
    } cases[] = {{0x000001, 0, true}, {0x800000, 0x000100, true}, {0, 0x030000, true},
                 {0x000007, 0, false}, {0x00000F, 0, false},      {0x100110, 0x001001, false}};
    for (const Case &c : cases) {
        SetUp();
        AleWord w{.preamble = tsupport::kAleTis, .c1 = 'K', .c2 = '1', .c3 = 'X', .flipA = c.flipA, .flipB = c.flipB};
        const auto got = Decode(tsupport::AleAudio({w}, 44100, 8000, 500));
        EXPECT_EQ(Matched({w}, got), c.reported ? 1 : 0) << std::hex << c.flipA << " " << c.flipB;
        if (!c.reported) {
            EXPECT_TRUE(got.empty()) << std::hex << c.flipA << " " << c.flipB << ": " << got[0].chars;
        }
    }
}

// 24 words in seeded noise (SNR in 3 kHz): all at -3 dB, at least 90 % at -6 dB, at
// each of two timing phases.
TEST_F(AleDecode, WordsInNoise) {
    std::vector<AleWord> words;
    for (int i = 0; i < 4; ++i)
        for (const auto &w : CallAndSounding()) words.push_back(w);
    struct Case {
        double snr;
        int atLeast;
    } cases[] = {{-3, 24}, {-6, 22}};
    for (const Case &c : cases)
        for (double phase : {0.0, 0.5}) {
            SetUp();
            auto audio = tsupport::AleAudio(words, 44100, 8000, 2000 + phase * 352.8);
            tsupport::Noise noise(static_cast<uint64_t>(1000 + c.snr * 10 + phase * 4));
            noise.Add(audio, c.snr, 3000, 44100);
            int extra = 0;
            const auto got = Decode(audio);
            const int matched = Matched(words, got, &extra);
            std::string list;
            for (const Word &w : got) list += std::to_string(w.type) + ":" + w.chars + "/" + std::to_string(w.ber) + " ";
            RecordProperty("words", list);
            if (extra || matched < c.atLeast) std::printf("%g dB phase %g: %d matched: %s\n", c.snr, phase, matched, list.c_str());
            EXPECT_GE(matched, c.atLeast) << c.snr << " dB, phase " << phase;
            EXPECT_EQ(extra, 0) << c.snr << " dB, phase " << phase;
        }
}

TEST_F(AleDecode, NoWordFromThreeMinutesOfNoise) {  // an hour: bench_ale
    tsupport::Noise noise(77);
    std::vector<float> block(44100 * 10);
    std::string all;
    for (int i = 0; i < 18; ++i) {
        for (auto &x : block) x = static_cast<float>(3000 * noise.Gaussian());
        for (size_t at = 0; at < block.size(); at += 8820) new_ale_decode(kDecoder, block.data() + at, 8820);
        all += tsupport::ReadAllText(kDecoder);
    }
    EXPECT_EQ(all, "");
}

// A steady tone reads as one symbol over and over; such runs are near a few code
// words, and none is taken. Each of the eight tones, and one between two of them.
TEST_F(AleDecode, SteadyTonesGiveNoWord) {
    for (double hz : {750.0, 1000.0, 1250.0, 1500.0, 1750.0, 2000.0, 2250.0, 2500.0, 1900.0}) {
        SetUp();
        std::vector<float> tone;
        double phase = 0;
        tsupport::AppendTone(tone, hz, 44100 * 8, 44100, phase, 8000);
        tsupport::Noise noise(static_cast<uint64_t>(hz));
        noise.Add(tone, 10, 3000, 44100);
        EXPECT_TRUE(Decode(tone).empty()) << hz << " Hz";
    }
}

TEST_F(AleDecode, RecordingThroughTheFamilyCarriesItsClock) {
    ASSERT_EQ(CreateAleBackgroundThread(0, 4), 0);
    const auto words = CallAndSounding();
    auto audio = tsupport::AleAudio(words, 44100, 8000, 44100 * 2.0);  // 2 s of silence first
    std::vector<int16_t> pcm = tsupport::ToInt16(audio, 1.0);
    const long start = 1798632000;
    ASSERT_EQ(AddAudioToAleBuffer(kDecoder, static_cast<int>(pcm.size()), pcm.data(), start), start);
    std::string text;
    for (int i = 0; i < 6000 && text.find("9AAA00\r") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text += tsupport::ReadAllText(kDecoder);
    }
    QuitAleStuff();
    int heartbeats = 0, ends = 0;
    std::vector<AleWord> found;
    std::vector<Word> got;
    for (size_t at = 0; at + 19 <= text.size(); at += 19) {
        const long clock = std::stol(text.substr(at, 12));
        EXPECT_GE(clock, start);
        EXPECT_LE(clock, start + static_cast<long>(pcm.size() / 44100) + 1);
        const int type = text[at + 12] - '0';
        if (type == 8) {
            ++heartbeats;
        } else if (type == 9) {
            ++ends;
        } else {
            got.push_back({type, text.substr(at + 13, 3), 0});
        }
        if (type < 8) {
            EXPECT_GE(clock, start + 2) << "the words come after two seconds of silence";
        }
    }
    EXPECT_EQ(Matched(words, got), static_cast<int>(words.size()));
    EXPECT_GE(heartbeats, 1);
    EXPECT_EQ(ends, 1);
}

TEST_F(AleDecode, SettingsAreBounded) {
    // A check interval of 0 would never come round: it is taken as 1 and decoding goes on.
    SetAleSettings(10000, 0, 0, 0, 0, 48);
    const auto words = CallAndSounding();
    EXPECT_EQ(Matched(words, Decode(tsupport::AleAudio(words, 44100, 8000, 100))), static_cast<int>(words.size()));
    // A tone threshold above every level: nothing.
    SetUp();
    SetAleSettings(10000, 30, 0, 1000000, 0, 48);
    EXPECT_TRUE(Decode(tsupport::AleAudio(words, 44100, 8000, 100)).empty());
    // NaN and huge samples are taken without harm.
    SetUp();
    std::vector<float> bad(20000, std::numeric_limits<float>::quiet_NaN());
    for (size_t i = 0; i < bad.size(); i += 2) bad[i] = 1e30f;
    Decode(bad);
    EXPECT_EQ(Matched(words, Decode(tsupport::AleAudio(words, 44100, 8000, 100))), static_cast<int>(words.size()));
}

}  // namespace

namespace {

// The host tool puts the words together: a call to an address from a caller, as
// text and as JSON fields.
TEST(AleTool, CallAsMessage) {
    std::vector<tsupport::AleWord> words = tsupport::AleAddressWords(tsupport::kAleTo, "K1X");
    for (const auto &w : tsupport::AleAddressWords(tsupport::kAleTis, "ABCDEF")) words.push_back(w);
    const auto audio = tsupport::AleAudio(words, 44100, 8000, 44100 * 3.0);
    tsupport::WavData wav;
    wav.sampleRate = 44100;
    wav.channels = 1;
    wav.samples = tsupport::ToInt16(audio, 1.0);
    const std::string path = ::testing::TempDir() + "tarvik_ale_call_" + std::to_string(getpid()) + ".wav";
    ASSERT_TRUE(tsupport::WriteWav(path, wav));
    auto text = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode ale " + path);
    EXPECT_EQ(text.code, 0) << text.err;
    EXPECT_EQ(text.out, "00:00:04  call to K1X from ABCDEF (TIS)\n");
    auto json = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode ale " + path + " --json");
    EXPECT_NE(json.out.find("\"kind\":\"call\",\"to\":\"K1X\",\"from\":\"ABCDEF\""), std::string::npos) << json.out;
    auto each = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode ale " + path + " --words");
    EXPECT_EQ(each.out, "TO K1X\nTIS ABC\nDATA DEF\n");
    std::remove(path.c_str());
}

}  // namespace
