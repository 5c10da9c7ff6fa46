// Decoding through channel impairments: noise, level, polarity, corrupted symbols,
// chunking, and more than one decoder at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "dsc_harness.h"

using namespace dsctest;
namespace enc = tsupport::dsc;

namespace {

const char *kIndividualLine =
    "Format: Individual call\tAddress: 002320001 - United Kingdom\tCategory: Routine\t"
    "Self MMSI: 005030001 - Australia\tFirst telecommand: J3E TP (SSB voice comms)\t"
    "Frequencies:  8291.0  8291.0 kHz\t";

enc::Call IndividualCall() { return enc::Individual(2320001, 100, 5030001, 109, 126, {8, 29, 10, 8, 29, 10}); }

std::string Expected() { return std::string(kStampText) + kIndividualLine + "\r"; }

std::vector<float> Keyed(const std::vector<unsigned> &words, double amplitude = 0.5, bool inverted = false,
                         double centre = 1700.0) {
    std::vector<float> out;
    tsupport::AppendSilence(out, 13000);
    auto keyed = enc::Key(enc::Bits(words, 20), centre, 44100.0, amplitude, inverted);
    out.insert(out.end(), keyed.begin(), keyed.end());
    tsupport::AppendSilence(out, 35000);
    return out;
}

class DscChannel : public ::testing::Test {
protected:
    void SetUp() override { FreshDecoders(); }
};

TEST_F(DscChannel, DecodesInNoiseAtZeroDbInThreeKilohertz) {
    // 0 dB in 3 kHz is Eb/N0 of about 15 dB: every call must come through.
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        auto signal = enc::Signal(IndividualCall());
        tsupport::Noise(seed).Add(signal, 0.0, 3000.0, 44100.0);
        auto lines = DecodeLines(0, signal);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], Expected());
    }
}

TEST_F(DscChannel, LevelDoesNotMatter) {
    // From full 16-bit scale down to a quiet +-1.0 float signal.
    for (double amplitude : {30000.0, 1.0, 0.001}) {
        SCOPED_TRACE(amplitude);
        auto lines = DecodeLines(0, enc::Signal(IndividualCall(), 0.1, 0.5, 200, amplitude));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], Expected());
    }
}

TEST_F(DscChannel, ToneSenseFollowsTheSwapSetting) {
    auto words = enc::Transmission(IndividualCall());
    struct Case {
        int swap;
        bool inverted;
        size_t lines;
    } cases[] = {{0, false, 1}, {1, false, 0}, {1, true, 1}, {0, true, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "swap " << c.swap << " inverted " << c.inverted);
        FreshDecoders();
        EXPECT_EQ(SetTunedFrequency(c.swap, 1700.0f), c.swap == 0 ? 1 : 0);
        auto lines = DecodeLines(0, Keyed(words, 0.5, c.inverted));
        ASSERT_EQ(lines.size(), c.lines);
        if (c.lines) {
            EXPECT_EQ(lines[0], Expected());
        }
    }
}

TEST_F(DscChannel, OtherCentreFrequency) {
    SetTunedFrequency(0, 2100.0f);
    auto lines = DecodeLines(0, Keyed(enc::Transmission(IndividualCall()), 0.5, false, 2100.0));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Expected());
}

TEST_F(DscChannel, SymbolsCorruptedInOneCopyAreTakenFromTheOther) {
    auto call = IndividualCall();
    auto words = enc::Transmission(call);
    // DX copies of characters 2, 7 and 20 (the EOS), RX copies of 3, 12 and 21 (the ECC).
    for (int k : {2, 7, 20}) words[static_cast<size_t>(enc::DxPosition(k))] ^= 0x001;
    for (int k : {3, 12, 21}) words[static_cast<size_t>(enc::RxPosition(k))] ^= 0x044;
    auto lines = DecodeLines(0, Keyed(words));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Expected());
}

TEST_F(DscChannel, CheckBitsCorruptedInBothCopiesAreConfirmedByTheInformationBits) {
    auto words = enc::Transmission(IndividualCall());
    words[static_cast<size_t>(enc::DxPosition(9))] ^= 0x200;
    words[static_cast<size_t>(enc::RxPosition(9))] ^= 0x200;
    auto lines = DecodeLines(0, Keyed(words));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Expected());
}

TEST_F(DscChannel, SameWrongCharacterInBothCopiesIsCaughtByTheErrorCheck) {
    SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
    auto words = enc::Transmission(IndividualCall());
    // Information bit 0 of character 9 (value 0 -> 1) with unchanged check bits.
    words[static_cast<size_t>(enc::DxPosition(9))] ^= 0x001;
    words[static_cast<size_t>(enc::RxPosition(9))] ^= 0x001;
    auto lines = DecodeLines(0, Keyed(words));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(kStampText) + "Bad ECC: 1\t\r");
    int counts[3];
    EXPECT_EQ(GetGmdssGoodBad(0, counts), 1);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 1);

    // With printBadECC the call is shown, marked.
    FreshDecoders();
    SetGmdssCenterFrequency(0, 1, 1, 0, 1700.0);
    lines = DecodeLines(0, Keyed(words));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(std::string(kStampText) + "Bad ECC: 1\tFormat: Individual call\t", 0), 0u) << lines[0];

    // Without printDecodingResults nothing is written.
    FreshDecoders();
    lines = DecodeLines(0, Keyed(words));
    EXPECT_TRUE(lines.empty());
}

TEST_F(DscChannel, UnreadableInBothCopiesIsReportedOrDroppedNeverMisread) {
    SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
    auto words = enc::Transmission(IndividualCall());
    // Different damage in the two copies of character 6.
    words[static_cast<size_t>(enc::DxPosition(6))] ^= 0x003;
    words[static_cast<size_t>(enc::RxPosition(6))] ^= 0x030;
    auto signal = Keyed(words);
    auto lines = DecodeLines(0, signal);
    ASSERT_EQ(lines.size(), 1u);
    const std::string &l = lines[0];
    bool exact = l == Expected();
    bool reported = l == std::string(kStampText) + "1 bad character(s)\t\r";
    bool badEcc = l.rfind(std::string(kStampText) + "Bad ECC: ", 0) == 0 && l.find("Format") == std::string::npos;
    EXPECT_TRUE(exact || reported || badEcc) << l;
}

TEST_F(DscChannel, BothCopiesFailingWithDifferentBitsAreRepairedOrReported) {
    SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
    auto words = enc::Transmission(IndividualCall());
    // Both copies of character 8 fail their check, with different information bits,
    // at full strength: the combined rules see a tie on the damaged bits.
    unsigned good = words[static_cast<size_t>(enc::DxPosition(8))];
    words[static_cast<size_t>(enc::DxPosition(8))] = good ^ 0x281;  // info bit 0 and two check bits
    words[static_cast<size_t>(enc::RxPosition(8))] = good ^ 0x102;  // info bit 1 and one check bit
    auto lines = DecodeLines(0, Keyed(words));
    ASSERT_EQ(lines.size(), 1u);
    const std::string &l = lines[0];
    EXPECT_TRUE(l == std::string(kStampText) + "1 bad character(s)\t\r" || l == Expected() ||
                (l.rfind(std::string(kStampText) + "Bad ECC: ", 0) == 0 && l.find("Format") == std::string::npos))
        << l;
}

// A steady carrier on the other tone over single bits of both copies of one
// character (as a nearby transmitter or a crash would leave): each hit bit reads
// wrong, with a little more energy on the wrong tone than the right one has, so
// each copy fails its check and both bit-by-bit combinations (the stronger tone, the
// larger ratio) take the wrong tone too. The two copies' soft decisions together,
// held against the 128 valid words, still give the character.
TEST_F(DscChannel, BothCopiesOfACharacterWeakAreReadFromTheirSoftDecisionsTogether) {
    SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
    const enc::Call call = IndividualCall();
    const std::vector<int> chars = enc::Characters(call);
    const std::vector<unsigned> words = enc::Transmission(call);
    constexpr size_t kLead = 13000;   // Keyed's leading silence
    constexpr int kDots = 20;         // Keyed's dot pattern
    constexpr int kBitSamples = 441;
    // The Y (1) bits of a word's information bits.
    auto ones = [](unsigned word) {
        std::vector<int> bits;
        for (int b = 0; b < 7; ++b)
            if ((word >> b) & 1) bits.push_back(b);
        return bits;
    };
    // Adds the B tone (centre + 85 Hz) over bit `bit` of word `position`, at `level`
    // times the signal's amplitude.
    auto hit = [&](std::vector<float> &signal, int position, int bit, double level) {
        const size_t start = kLead + static_cast<size_t>((kDots + 10 * position + bit) * kBitSamples);
        for (size_t n = start; n < start + kBitSamples; ++n)
            signal[n] += static_cast<float>(level * 0.5 * std::sin(2 * M_PI * 1785.0 * static_cast<double>(n) / 44100.0));
    };
    struct Case {
        const char *what;
        int character;
        int dxOne, rxOne;  // which Y bit of the character is hit in each copy
    } cases[] = {
        {"different bits hit in the two copies", 4, 0, 1},
        {"the same bit hit in both copies", 6, 0, 0},
        {"a frequency digit, different bits", 14, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FreshDecoders();
        SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
        const std::vector<int> y = ones(enc::Word(chars[static_cast<size_t>(c.character)]));
        ASSERT_GE(y.size(), 2u);
        std::vector<float> signal = Keyed(words);
        hit(signal, enc::DxPosition(c.character), y[static_cast<size_t>(c.dxOne)], 1.2);
        hit(signal, enc::RxPosition(c.character), y[static_cast<size_t>(c.rxOne)], 1.2);
        const auto lines = DecodeLines(0, signal);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], Expected());
    }
    // Hit hard on two bits of each copy, the character is lost: the call is reported
    // or rejected by its error check, never shown wrong.
    FreshDecoders();
    SetGmdssCenterFrequency(0, 1, 0, 0, 1700.0);
    const std::vector<int> y = ones(enc::Word(chars[4]));
    std::vector<float> signal = Keyed(words);
    for (int b : {0, 1}) {
        hit(signal, enc::DxPosition(4), y[static_cast<size_t>(b)], 3.0);
        hit(signal, enc::RxPosition(4), y[static_cast<size_t>(b)], 3.0);
    }
    const auto lines = DecodeLines(0, signal);
    for (const std::string &l : lines)
        EXPECT_TRUE(l == std::string(kStampText) + "1 bad character(s)\t\r" ||
                    (l.rfind(std::string(kStampText) + "Bad ECC: ", 0) == 0 && l.find("Format") == std::string::npos))
            << l;
}

// The redundancy of the call's ends. A call is handled as soon as its last word (the
// RX copy of the error check) is in, with no more signal after it; a lost first end of
// sequence is read from its repeats in DX positions; a lost first format specifier is
// placed by the phasing and read from its second copy. Each case also has only a
// tenth of a second (ten bits) of silence after the last word, less than one
// six-symbol group.
TEST_F(DscChannel, EndsAndStartsOfACallAreReadFromTheirRepeats) {
    const enc::Call call = IndividualCall();
    const std::vector<int> chars = enc::Characters(call);
    const std::vector<unsigned> words = enc::Transmission(call);
    const int eos = static_cast<int>(chars.size()) - 2;  // index of the end of sequence
    constexpr size_t kLead = 13000;
    constexpr int kDots = 20;
    constexpr int kBitSamples = 441;
    auto keyed = [&] {
        std::vector<float> out;
        tsupport::AppendSilence(out, kLead);
        auto k = enc::Key(enc::Bits(words, kDots), 1700.0, 44100.0, 0.5);
        out.insert(out.end(), k.begin(), k.end());
        tsupport::AppendSilence(out, 10 * kBitSamples);
        return out;
    };
    // Buries two Y bits of the word at `position` under the B tone, three times as strong.
    auto lose = [&](std::vector<float> &signal, int position) {
        const unsigned word = words[static_cast<size_t>(position)];
        int hit = 0;
        for (int b = 0; b < 7 && hit < 2; ++b) {
            if (!((word >> b) & 1)) continue;
            ++hit;
            const size_t start = kLead + static_cast<size_t>((kDots + 10 * position + b) * kBitSamples);
            for (size_t n = start; n < start + kBitSamples; ++n)
                signal[n] += static_cast<float>(1.5 * std::sin(2 * M_PI * 1785.0 * static_cast<double>(n) / 44100.0));
        }
        ASSERT_EQ(hit, 2);
    };
    struct Case {
        const char *what;
        std::vector<int> lost;  // positions in the transmission of the words buried
    } cases[] = {
        {"nothing lost", {}},
        {"both copies of the first end of sequence", {enc::DxPosition(eos), enc::RxPosition(eos)}},
        {"both copies of the first format specifier", {enc::DxPosition(0), enc::RxPosition(0)}},
        {"the first format specifier and one copy of the second",
         {enc::DxPosition(0), enc::RxPosition(0), enc::RxPosition(1)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FreshDecoders();
        std::vector<float> signal = keyed();
        for (int p : c.lost) lose(signal, p);
        const auto lines = DecodeLines(0, signal);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], Expected());
    }
}

TEST_F(DscChannel, ChunkSizeDoesNotChangeTheResult) {
    auto signal = enc::Signal(IndividualCall());
    tsupport::Noise(7).Add(signal, 3.0, 3000.0, 44100.0);
    for (int chunk : {1, 997, 8820, 100000}) {
        SCOPED_TRACE(chunk);
        FreshDecoders();
        auto lines = DecodeLines(0, signal, chunk);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], Expected());
    }
}

TEST_F(DscChannel, BackToBackCallsAndACallThatNeverEnds) {
    // A "call" of 130 characters without an end-of-sequence character is dropped
    // after 120 symbol pairs; the next call decodes.
    enc::Call endless;
    endless.format = 120;
    endless.body.assign(130, 0);
    auto words = enc::Transmission(endless);
    words.resize(words.size() - 10);  // no end-of-sequence characters at all
    auto signal = Keyed(words);
    auto second = enc::Signal(IndividualCall());
    signal.insert(signal.end(), second.begin(), second.end());
    signal.insert(signal.end(), second.begin(), second.end());
    auto lines = DecodeLines(0, signal);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], Expected());
    EXPECT_EQ(lines[1], Expected());
}

// How close to a phasing row a window must be. One symbol wrong in every phasing
// window (five of six words right) locks with the default five words, not with six.
// A weak signal's phasing has one bit wrong in every phasing symbol, so no window has
// even one whole word right, but each is six bits from its row: with the default the
// call is found, with all six words asked for (exact phasing) it is not.
TEST_F(DscChannel, PhasingMatchThreshold) {
    const auto sent = enc::Transmission(IndividualCall());
    auto oneSymbol = sent;
    oneSymbol[4] ^= 0x001;  // the third DX phasing symbol: in every phasing window
    auto everySymbol = sent;
    for (size_t i = 0; i < 12; ++i) everySymbol[i] ^= 0x008;
    struct Case {
        const char *what;
        const std::vector<unsigned> &words;
        int minGood;
        size_t lines;
    } cases[] = {{"one symbol, six words", oneSymbol, 6, 0},
                 {"one symbol, five words", oneSymbol, 5, 1},
                 {"a bit of every symbol, six words", everySymbol, 6, 0},
                 {"a bit of every symbol, five words", everySymbol, 5, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FreshDecoders();
        GmdssSetValues(c.minGood);
        const auto lines = DecodeLines(0, Keyed(c.words));
        ASSERT_EQ(lines.size(), c.lines);
        if (c.lines) {
            EXPECT_EQ(lines[0], Expected());
        }
    }
    GmdssSetValues(5);
}

TEST_F(DscChannel, TwoDecodersOnTwoChannelsAtOnce) {
    auto a = enc::Signal(IndividualCall());
    auto callB = enc::Distress(211234567, 105, enc::PositionChars(1, 45, 12, 123, 1), enc::TimeChars(12, 34), 109);
    auto b = enc::Signal(callB, 0.5);
    tsupport::Noise(11).Add(a, 6.0, 3000.0, 44100.0);
    tsupport::Noise(12).Add(b, 6.0, 3000.0, 44100.0);
    std::thread ta([&] { Feed(5, a); });
    std::thread tb([&] { Feed(31, b); });
    ta.join();
    tb.join();
    auto la = Lines(Drain(5)), lb = Lines(Drain(31));
    ASSERT_EQ(la.size(), 1u);
    ASSERT_EQ(lb.size(), 1u);
    EXPECT_EQ(la[0], Expected());
    EXPECT_EQ(lb[0].rfind(std::string(kStampText) + "Format: Distress call\tSelf MMSI: 211234567 - Germany\t", 0),
              0u);
    int counts[3];
    EXPECT_EQ(GetGmdssGoodBad(5, counts), 1);
    EXPECT_EQ(GetGmdssGoodBad(31, counts), 1);
    EXPECT_EQ(GetGmdssGoodBad(0, counts), 0);
}

TEST_F(DscChannel, DecoderNumbersOutsideTheRangeAreRefused) {
    auto signal = enc::Signal(IndividualCall());
    int out[250] = {};
    for (int bad : {-1, 32, 1000, -100000}) {
        new_gmdss_decode(bad, signal.data(), static_cast<int>(signal.size()));
        EXPECT_EQ(GetGmdssToneData(bad, out), -1);
        EXPECT_EQ(GetGmdssGoodBad(bad, out), -1);
        EXPECT_EQ(Get6GmdssChars(bad), -1);
        EXPECT_EQ(HandleGMDSSPacket(bad), -1);
        const unsigned char call[] = {116, 108};
        EXPECT_EQ(force_gmdss_decode(bad, 2, call), -1);
        // the capture and worker functions
        unsigned char strip[1000];
        int16_t pcm[100] = {};
        int total, done;
        EXPECT_EQ(GetGmdssInputVolume(bad), -1);
        EXPECT_EQ(SetGmdssAudioDisplayBuf(strip, bad), -1);
        EXPECT_EQ(AddAudioToGmdssBuffer(bad, 100, pcm, 5), -1);
        EXPECT_EQ(DecodeGmdssAudio(100, pcm, 8000, bad, 5), -1);
        EXPECT_EQ(GetGmdssStatus(bad, &total, &done), -1);
        EXPECT_EQ(AbortGmdssRecordingDecode(bad), -1);
        EXPECT_EQ(StartGmdssSoundInput(0, bad, 0), -1);
        EXPECT_EQ(StopGmdssSoundInput(bad), -1);
        SendGmdssHeartbeat(bad, 8);
        DecodeLiveGmdssAudio(bad);
        DecodeRecordingGmdssAudio(bad);
        EXPECT_EQ(Gmdss_Decode_Process_Task(&bad), nullptr);
    }
    int16_t pcm[100] = {};
    EXPECT_EQ(DecodeGmdssAudio(100, pcm, 3999, 0, 5), -1);
    // Reading groups by hand, far more often than any call is long, stays in bounds.
    int left = 0;
    for (int i = 0; i < 2000; ++i) left += Get6GmdssChars(7);
    EXPECT_GT(left, 1900);
    EXPECT_EQ(HandleGMDSSPacket(7), 0);
    Drain(7);  // what a hand-forced read of silence renders is not the point here
    new_gmdss_decode(0, nullptr, 100);
    new_gmdss_decode(0, signal.data(), -5);
    for (int d = 0; d < TARVIK_DECODER_COUNT; ++d) EXPECT_TRUE(Drain(d).empty()) << d;
}

TEST_F(DscChannel, SilenceNoiseAndGarbageInputProduceNothing) {
    std::vector<float> noise(44100 * 3);
    tsupport::Noise(99).AddRms(noise, 3000.0);
    noise[1000] = std::numeric_limits<float>::quiet_NaN();
    noise[2000] = std::numeric_limits<float>::infinity();
    noise[3000] = -1e30f;
    EXPECT_TRUE(DecodeLines(0, noise).empty());
    // The decoder still works afterwards.
    auto lines = DecodeLines(0, enc::Signal(IndividualCall()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], Expected());
}

TEST_F(DscChannel, ToneDisplayShowsTheTones) {
    int out[250];
    EXPECT_EQ(GetGmdssToneData(2, out), 0);  // asks for the display
    auto signal = enc::Signal(IndividualCall(), 0.1, 0.0, 20, 8000.0);
    signal.resize(44100);
    Feed(2, signal);
    ASSERT_EQ(GetGmdssToneData(2, out), 0);
    // Columns are 10 Hz wide: the tones at 1615 and 1785 Hz stand out (small = strong).
    int quiet = out[50];  // 500 Hz
    EXPECT_LT(out[161], quiet - 200);
    EXPECT_LT(out[178], quiet - 200);
}

// A steady tone shows where and how strong it is, worked out from the display's
// definition alone: columns of 10 Hz from 0 Hz, a screen 1023 high from 40 dB (0)
// down to -50 dB (1023), a full-scale 16-bit sine at 0 dB, and a flat-top window,
// whose gain is 1 and whose level does not depend on where the tone falls in a bin.
TEST_F(DscChannel, ToneDisplayPeaksAtTheToneFrequencyAtItsLevel) {
    struct Case {
        int column;
        double amplitude;
    } cases[] = {{50, 8000.0}, {100, 30000.0}, {161, 8000.0}, {178, 1000.0}, {211, 300.0}, {228, 8000.0}};
    for (const auto &c : cases) {
        const double hz = 10.0 * c.column + 5.0;  // the middle of the column
        SCOPED_TRACE(testing::Message() << hz << " Hz, amplitude " << c.amplitude);
        FreshDecoders();
        int out[250];
        ASSERT_EQ(GetGmdssToneData(3, out), 0);  // asks for the display
        std::vector<float> tone(44100);
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<float>(c.amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / 44100.0));
        Feed(3, tone);
        ASSERT_EQ(GetGmdssToneData(3, out), 0);
        int strongest = 0;
        for (int k = 1; k < 250; ++k)
            if (out[k] < out[strongest]) strongest = k;
        EXPECT_EQ(strongest, c.column);
        const double dB = 20.0 * std::log10(c.amplitude / 32767.0);
        const double expected = (40.0 - dB) / 90.0 * 1023.0;
        EXPECT_NEAR(out[c.column], expected, 2.0);
        // 100 Hz and more away the window lets nothing through: the bottom of the screen.
        for (int k = 0; k < 250; ++k)
            if (std::abs(k - c.column) >= 10) {
                ASSERT_EQ(out[k], 1023) << k;
            }
    }
    // Silence shows nothing at all.
    FreshDecoders();
    int out[250];
    ASSERT_EQ(GetGmdssToneData(4, out), 0);
    Feed(4, std::vector<float>(44100, 0.0f));
    ASSERT_EQ(GetGmdssToneData(4, out), 0);
    for (int k = 0; k < 250; ++k) EXPECT_EQ(out[k], 1023) << k;
}

// The display's FFT unit and its buffers are made once, when the host first asks for
// the display (nothing for the decoders nobody looks at): a later initialisation
// keeps them, and displaying allocates nothing more.
TEST_F(DscChannel, ToneDisplayUnitIsMadeOnce) {
    const dsc::Decoder &d = dsc::Record(6);
    EXPECT_EQ(dsc::Record(7).display.Unit(), nullptr);  // never asked for
    {
        int out[250];
        ASSERT_EQ(GetGmdssToneData(6, out), 0);
        Feed(6, std::vector<float>(8820, 0.0f));
    }
    ASSERT_NE(d.display.Unit(), nullptr);
    ASSERT_NE(d.display.Input(), nullptr);
    const FFT_UNIT *unit = d.display.Unit();
    const double *input = d.display.Input();
    const double *spectrum = unit->powerSpectrum;
    const double *work = unit->displayBuffer;
    EXPECT_EQ(unit->fftSize, 8192);
    EXPECT_EQ(unit->displaySize, 8192);
    EXPECT_EQ(unit->sampleRate, 44100.0);
    EXPECT_EQ(unit->aveSize, 1);
    InitGmdssStuff(32);
    FreshDecoders();
    int out[250];
    ASSERT_EQ(GetGmdssToneData(6, out), 0);
    Feed(6, enc::Signal(IndividualCall(), 0.1, 0.0, 20, 8000.0));
    EXPECT_EQ(d.display.Unit(), unit);
    EXPECT_EQ(d.display.Input(), input);
    EXPECT_EQ(unit->powerSpectrum, spectrum);
    EXPECT_EQ(unit->displayBuffer, work);
    EXPECT_EQ(unit->fftSize, 8192);
}

}  // namespace

namespace {

TEST_F(DscChannel, BothCopiesOfACharacterShareAnIndex) {
    auto call = IndividualCall();
    auto chars = enc::Characters(call);
    Feed(0, enc::Signal(call));
    ASSERT_EQ(Lines(Drain(0)).size(), 1u);
    const dsc::Decoder &d = dsc::Record(0);
    EXPECT_EQ(d.dxSymbols[0], 125);
    EXPECT_EQ(d.dxSymbols[1], 125);
    // Locked on the first phasing window, the first group read holds the fourth
    // phasing pair: DX copy at index 2, RX copy (108) at index 0; character k of the
    // call then sits at index k + 5 in both streams.
    EXPECT_EQ(d.rxSymbols[0], 108);
    for (size_t k = 0; k < chars.size(); ++k) {
        EXPECT_EQ(d.dxSymbols[k + 5], chars[k]) << k;
        EXPECT_EQ(d.rxSymbols[k + 5], chars[k]) << k;
    }
}

TEST_F(DscChannel, CountersOfGoodBadAndBadEccCallsAndTheirReset) {
    auto good = Keyed(enc::Transmission(IndividualCall()));
    auto words = enc::Transmission(IndividualCall());
    words[static_cast<size_t>(enc::DxPosition(9))] ^= 0x001;
    words[static_cast<size_t>(enc::RxPosition(9))] ^= 0x001;
    auto badEcc = Keyed(words);
    for (const auto *s : {&good, &badEcc, &good}) Feed(4, *s);
    int counts[3];
    EXPECT_EQ(GetGmdssGoodBad(4, counts), 3);
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[2], 1);
    EXPECT_EQ(GetGmdssGoodBad(4, nullptr), 3);
    EXPECT_EQ(ResetGmdssGoodBad(), 0);
    EXPECT_EQ(GetGmdssGoodBad(4, counts), 0);
    EXPECT_EQ(counts[2], 0);
}

}  // namespace
