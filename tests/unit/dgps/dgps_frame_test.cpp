// RTCM words and messages: the word check against the test transmitter's parity and
// the real stream's words, the message framer, the z-count comparison, and the frame
// check at a soft-bit position with its booking in the station list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "../../signal/dgps/dgps_fixture.h"
#include "tarvik_frame.h"

using namespace dgpstest;

namespace {

// The loop counter feeds D29* and D30*, so the 2000 random words are spread evenly over the four
// states the previous word can leave behind. The fixed seed keeps a failure repeatable.
TEST(DgpsWords, CheckAgreesWithTheTransmittersParity) {
    dgpstx::Noise rnd(11);
    for (int i = 0; i < 2000; ++i) {
        // The cast goes through int64_t because converting a negative double straight to an
        // unsigned type is undefined. The mask then leaves the 24 data bits of a word.
        const uint32_t data = static_cast<uint32_t>(static_cast<int64_t>(rnd.Gaussian() * 1e7)) & 0xFFFFFF;
        const int d29 = i & 1, d30 = (i >> 1) & 1;
        dgpstx::WordChain chain;
        // A word's parity depends on the last two bits of the word before it, so the chain must
        // start from the same pair that is handed to the check below.
        chain.d29 = d29, chain.d30 = d30;
        const uint32_t word = chain.Send({data})[0];
        uint32_t got = 0;
        ASSERT_TRUE(dgps::RtcmWordCheck(word, d29, d30, &got));
        // With D30* = 1 the data bits travel complemented, so equality here also shows that the
        // check undoes the complement.
        EXPECT_EQ(got, data);
        // Any one flipped bit of the 30 is caught.
        for (int b = 0; b < 30; ++b) EXPECT_FALSE(dgps::RtcmWordCheck(word ^ (1u << b), d29, d30, nullptr)) << b;
    }
}

// Known words: the first header of the real stream (station 268, type 9) as the
// receiver wrote them, and the same fields encoded by the transmitter.
TEST(DgpsWords, FramerReadsTransmitterMessagesOfEveryType) {
    // Five messages go through one word chain, and the framer has to return them in order with the
    // words as they were before the parity and complement were applied.
    std::vector<std::vector<uint32_t>> messages;
    dgpstx::Header h;
    // These are the largest values the fields hold: ten bits of station, z-counts 0 to 5999, three
    // bits each of sequence and health. The same header is reused below, so a field keeps its
    // value until it is assigned again.
    h.station = 1023, h.zcount = 5999, h.sequence = 7, h.health = 7, h.type = 9;
    messages.push_back(dgpstx::CorrectionsMessage(h, {{31, 1, 3, -1, -1, 255}}));
    h.type = 1, h.station = 0, h.zcount = 0, h.sequence = 0, h.health = 0;
    // Both ends of the 16-bit correction and the 8-bit rate are sent here with the scale field,
    // the second number, at 0. The message above uses scale 1.
    messages.push_back(dgpstx::CorrectionsMessage(h, {{1, 0, 0, 32767, 127, 0}, {2, 0, 1, -32768, -128, 1}}));
    h.type = 3;
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so a
    // plain minus sign in front of it would not give an int expression.
    messages.push_back(dgpstx::StationMessage(h, -1, 2147483647, -2147483647 - 1));
    h.type = 16;
    messages.push_back(dgpstx::TextMessage(h, "ABC xyz 123"));
    h.type = 6;
    // A message without payload is a bare header, which is the shortest thing the framer can
    // complete.
    messages.push_back(dgpstx::RawMessage(h, {}));
    // The second pass complements every bit, as a receiver with swapped tones would deliver them.
    // The expected words are the same in both passes.
    for (int invert : {0, 1}) {
        dgpstx::WordChain chain;
        // The 37 lead bits are not a multiple of 30, so the framer has to find the word boundary
        // itself instead of counting from the first bit.
        auto bits = dgpstx::Transmission(messages, chain, 37);
        if (invert)
            for (int &b : bits) b ^= 1;
        // A new framer for each polarity, so that no alignment or polarity found in the first pass
        // helps the second.
        dgps::RtcmFramer framer;
        std::vector<DgpsMessage> got;
        DgpsMessage m;
        for (int b : bits)
            if (framer.Push(b, &m)) got.push_back(m);
        // This has to stop the test on failure, because the lines below index got[0] to got[4]
        // without a further check.
        ASSERT_EQ(got.size(), messages.size()) << invert;
        for (size_t i = 0; i < got.size(); ++i)
            for (size_t w = 0; w < messages[i].size(); ++w) EXPECT_EQ(got[i].words[w], messages[i][w]);
        EXPECT_EQ(got[0].station, 1023);
        EXPECT_EQ(got[0].zcount, 5999);
        EXPECT_EQ(got[0].sequence, 7);
        EXPECT_EQ(got[0].health, 7);
        ASSERT_EQ(got[0].numCorrections, 1);
        EXPECT_EQ(got[0].corrections[0].satellite, 31);
        // Scale 1 counts in steps of 0.32 and 0.032, so the raw -1 in both fields gives -0.32 and
        // -0.032.
        EXPECT_NEAR(got[0].corrections[0].prc, -0.32, 1e-12);
        EXPECT_NEAR(got[0].corrections[0].rrc, -0.032, 1e-12);
        // Scale 0 counts in steps of 0.02 and 0.002, so the raw 32767 gives 655.34. The negative
        // ends that follow would come out positive if the sign bit were lost.
        EXPECT_NEAR(got[1].corrections[0].prc, 32767 * 0.02, 1e-9);
        EXPECT_NEAR(got[1].corrections[1].prc, -32768 * 0.02, 1e-9);
        EXPECT_NEAR(got[1].corrections[1].rrc, -128 * 0.002, 1e-12);
        EXPECT_NEAR(got[2].x, -0.01, 1e-12);
        // The coordinates were sent as whole hundredths: the raw 2147483647 is read back as
        // 21474836.47.
        EXPECT_NEAR(got[2].y, 21474836.47, 1e-6);
        EXPECT_NEAR(got[2].z, -21474836.48, 1e-6);
        EXPECT_STREQ(got[3].text, "ABC xyz 123");
        EXPECT_EQ(got[4].type, 6);
        EXPECT_EQ(got[4].length, 0);
    }
}

// The sequence numbers 1 to 3 identify the messages. Getting 1 and 3 shows that the framer drops
// the damaged one and is aligned again in time for the next.
TEST(DgpsWords, ABadWordLosesOnlyItsMessage) {
    std::vector<std::vector<uint32_t>> messages = {Type9(5, kT0, 1), Type9(5, kT0 + 3, 2), Type9(5, kT0 + 6, 3)};
    dgpstx::WordChain chain;
    auto bits = dgpstx::Transmission(messages, chain, 40);
    bits[40 + 30 * 5 + 30 * 2 + 7] ^= 1;  // word 3 of the second message
    dgps::RtcmFramer framer;
    std::vector<int> seqs;
    DgpsMessage m;
    for (int b : bits)
        if (framer.Push(b, &m)) seqs.push_back(m.sequence);
    EXPECT_EQ(seqs, (std::vector<int>{1, 3}));
}

// Soft bits: one error per word on a weak bit is repaired (the next word's complement
// follows the repaired D30); an error on a sure bit still loses its message; without
// repair the errors lose every message.
TEST(DgpsWords, RepairMendsOneWeakBitPerWord) {
    std::vector<std::vector<uint32_t>> messages = {Type9(5, kT0, 1), Type9(5, kT0 + 3, 2), Type9(5, kT0 + 6, 3)};
    dgpstx::WordChain chain;
    auto bits = dgpstx::Transmission(messages, chain, 40);
    // Reliability runs parallel to the bits: 1.0 marks a sure bit, and the 0.1 set below marks a
    // weak one that repair may flip.
    std::vector<float> reliability(bits.size(), 1.0f);
    // Every word of the first two messages after the header gets one error on a weak
    // bit, the last word's on its D30; the third message one error on a sure bit.
    size_t at = 40;
    // The variable at holds the index of the current message's first bit. It starts behind the 40
    // lead bits and moves on by 30 per word.
    for (int m = 0; m < 2; ++m) {
        for (size_t w = 0; w < messages[m].size(); ++w) {
            // The error moves through the word from one word to the next: word 1 has it on bit 5,
            // word 2 on bit 7, and the last word on bit 29, its D30. An error on D30 matters
            // twice, since the following word is decoded with that bit.
            const size_t bit = at + 30 * w + (w + 1 == messages[m].size() ? 29 : 3 + 2 * w);
            // Word 0 stays intact and the errors begin with word 1, which is why the expected
            // repair count is the number of words less one. The comma keeps both assignments under
            // the one condition.
            if (w >= 1) bits[bit] ^= 1, reliability[bit] = 0.1f;
        }
        at += 30 * messages[m].size();
    }
    // After the loop, at is the start of the third message. The reliability of this bit is left at
    // 1.0, so it must not be picked for repair.
    bits[at + 30 * 3 + 11] ^= 1;
    // The first case repairs and expects messages 1 and 2; the second sets 0 and expects nothing,
    // as each of the three messages carries at least one error.
    struct Case {
        int singles;
        std::vector<int> sequences;
        std::vector<int> repaired;
    } cases[] = {{4, {1, 2}, {static_cast<int>(messages[0].size()) - 1, static_cast<int>(messages[1].size()) - 1}},
                 {0, {}, {}}};
    for (const Case &c : cases) {
        dgps::RtcmFramer framer;
        framer.SetRepair(c.singles);
        std::vector<int> seqs, repaired;
        DgpsMessage m;
        for (size_t i = 0; i < bits.size(); ++i)
            if (framer.Push(bits[i], &m, reliability[i])) {
                seqs.push_back(m.sequence);
                // The count is read right after Push has delivered a message. Both messages expect
                // their own number of words less one, so the count must not run on from one
                // message to the next.
                repaired.push_back(framer.RepairedBits());
                // Sequence numbers start at 1 and the vector at 0.
                const auto &sent = messages[static_cast<size_t>(m.sequence - 1)];
                for (size_t w = 0; w < sent.size(); ++w) EXPECT_EQ(m.words[w], sent[w]) << w;
            }
        EXPECT_EQ(seqs, c.sequences) << c.singles;
        EXPECT_EQ(repaired, c.repaired) << c.singles;
    }
}

// An hour has 6000 z-counts of 0.6 s, and the difference is folded into -3000 to 2999. For 6023
// against 29 the plain difference 5994 becomes -6; for 5 against 5995 it is -5990 and becomes 10.
// At exactly half an hour, 3000 turns into -3000 while 2999 stays.
TEST(DgpsWords, ZCountErrorWrapsAtTheHour) {
    struct Case {
        int predicted, z, error;
    } cases[] = {{774, 770, 4}, {774, 760, 14}, {770, 774, -4}, {6023, 29, -6}, {5, 5995, 10},
                 {5995, 5, -10}, {3000, 0, -3000}, {2999, 0, 2999}, {0, 0, 0}};
    for (const Case &c : cases) EXPECT_EQ(dgps::ZCountError(c.predicted, c.z), c.error) << c.predicted << " " << c.z;
}

// ---- the frame check at a soft-bit position ------------------------------------

constexpr double kRate = 7812.5;
// At kRate this makes 78.125 samples per bit, so bit starts do not fall on whole samples and are
// taken from BitPosition.
constexpr int kBaud = 100;

// Writes soft bits straight into a demodulator and runs the frame check on them, which leaves
// tuning and tone detection out of these tests. The demodulator is owned here and released through
// the library's own destroyer.
struct FrameUnit {
    std::unique_ptr<DGPS_DEMODULATOR, void (*)(DGPS_DEMODULATOR *)> u{DGPSDemodulator_Init(nullptr, 0),
                                                                      dgps::DestroyDemodulator};
    double spb = kRate / kBaud;
    int64_t p = 0;
    explicit FrameUnit(float kHz = 300.5f, uint32_t time = kT0) {
        u->baud = kBaud;
        u->sampleRate = kRate;
        u->radioFreq = kHz;
        u->centreFreq = 625;
        u->blockTime = static_cast<int32_t>(time);
        u->pieceStart = 0;
        // The geometry depends on baud and sample rate, so it may only be asked for after both are
        // set above.
        p = dgps::GeometryOf(u.get()).history;  // the frame's time is then blockTime
    }
    // Soft bits of a bit stream whose bit 2 starts at p (bits 0, 1: D29*, D30*).
    void Load(const std::vector<int> &bits) {
        // Clears 64 bit lengths from p, a little more than the 60 bits of a header, so that
        // nothing of an earlier Load remains when the unit is used again.
        const int64_t end = std::min<int64_t>(dgps::kBufferSamples, dgps::BitPosition(p, 64, spb));
        for (int64_t i = 0; i < end; ++i) u->softBits[i] = 0;
        // Entry k lands k - 2 bits from p, which puts the two leading entries in front of it. Each
        // bit fills its whole length with +1 or -1, and the range test drops samples outside the
        // buffer.
        for (int k = 0; k < static_cast<int>(bits.size()); ++k)
            for (int64_t i = dgps::BitPosition(p, k - 2, spb); i < dgps::BitPosition(p, k - 1, spb); ++i)
                if (i >= 0 && i < dgps::kBufferSamples) u->softBits[i] = bits[k] ? 1.0 : -1.0;
    }
    uint32_t Check(int inverted = 0) { return GetEntireFrame_C(u.get(), static_cast<uint32_t>(p), inverted, kBaud, spb, u->radioFreq); }
};

// Bits of a header (two words) after D29*, D30*.
std::vector<int> HeaderBits(int type, int station, int z, int d29 = 0, int d30 = 0) {
    // Returns 62 entries: the two given bits, then two words of 30 encoded as if they followed
    // those bits. The check needs the leading pair to verify the first word's parity.
    dgpstx::Header h;
    h.type = type, h.station = station, h.zcount = z;
    const auto m = dgpstx::RawMessage(h, {});
    dgpstx::WordChain chain;
    chain.d29 = d29, chain.d30 = d30;
    std::vector<int> bits = {d29, d30};
    for (int b : dgpstx::Bits(chain.Send(m))) bits.push_back(b);
    return bits;
}

// The settings and the station list belong to the library and not to a demodulator, so they would
// carry over from one test to the next. SetUp therefore resets first and then sets the values the
// cases are computed from.
class DgpsFrameCheck : public ::testing::Test {
protected:
    void SetUp() override {
        dgps::ResetFamilyForTests();
        set_max_zcount_error(11);
        set_zcount_offset(24);
        set_decodeAllMsgTypes(0);
    }
    void TearDown() override { set_decodeAllMsgTypes(0); }
    // 14:07:30 UTC on the test day.
    static constexpr uint32_t kAt140730 = kT0;
    // Returns how many unidentified entries were waiting. Reading removes them, so a call also
    // clears the log for the next case; at most 64 are taken.
    int Unid() {
        unsigned char buf[16 * 64];
        return get_unid_stations(buf, 64);
    }
};

// At 14:07:30 the hour is 450 s old, which is 750 z-counts, and the offset of 24 makes 774 the
// predicted value. The limit of 11 is itself refused: 764 and 784 are 10 off and pass, 763 and 785
// are 11 off and do not.
TEST_F(DgpsFrameCheck, ZCountWindowAndDrift) {
    struct Case {
        int z;
        uint32_t accepted;
    } cases[] = {{770, 1}, {760, 0}, {764, 1}, {763, 0}, {784, 1}, {785, 0}};
    for (const Case &c : cases) {
        // Each case gets its own unit, because an accepted frame changes the drift kept in it. The
        // error of 4 from z-count 770 moves the drift to 0.04, a hundredth of the error.
        FrameUnit f(300.5f, kAt140730);
        f.Load(HeaderBits(9, 123, c.z));
        f.Check();
        EXPECT_EQ(Unid(), static_cast<int>(c.accepted)) << c.z;
        if (c.z == 770) {
            EXPECT_NEAR(f.u->zCountDrift, 0.04, 1e-6);
        }
    }
}

TEST_F(DgpsFrameCheck, HourWrapAndHalfHourZonesDoNotMatter) {
    // 14:59:59.4 UTC: predicted 5999 + 24 = 6023, a station 18 s ahead sends 29.
    FrameUnit f(300.5f, kT0 + (59 * 60 + 59 - 450));
    // The fraction completes 59:59.4, which is 3599.4 s or z-count 5999. A station 18 s ahead is
    // 30 counts on, at 6029, and sends 29 after the wrap. Against the predicted 6023 the error is
    // -6, inside the window.
    f.u->pieceStart = 0.4;
    f.Load(HeaderBits(9, 123, 29));
    // This zone is five and a half hours from UTC. If local time entered the prediction it would
    // be off by 1800 s, or 3000 counts, and the frame would be refused. The zone is put back
    // before the result is looked at, so later tests do not run in it.
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    f.Check();
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(Unid(), 1);
}

// The z-count 770 is inside the window, so the type alone decides. With the setting at 0 types 6
// and 9 pass; with 1 all five do.
TEST_F(DgpsFrameCheck, TypeGate) {
    for (int all : {0, 1})
        for (int type : {1, 3, 6, 9, 16}) {
            set_decodeAllMsgTypes(all);
            FrameUnit f;
            f.Load(HeaderBits(type, 5, 770));
            f.Check();
            EXPECT_EQ(Unid(), (all || type == 6 || type == 9) ? 1 : 0) << type << " all " << all;
        }
}

TEST_F(DgpsFrameCheck, AnyFlippedBitOfWordOneOrTwoIsRejected) {
    const auto good = HeaderBits(9, 123, 770);
    // Starts at 2 to skip D29* and D30*, and runs over the 60 bits of the two header words.
    for (int b = 2; b < 62; ++b) {
        auto bits = good;
        bits[b] ^= 1;
        FrameUnit f;
        f.Load(bits);
        f.Check();
        // The same soft bits are tried in both polarities, so a damaged header must not get
        // through as an inverted one either.
        f.Check(1);
        EXPECT_EQ(Unid(), 0) << b;
    }
}

TEST_F(DgpsFrameCheck, ComplementedHeaderAndInvertedSignalBookTheSameStation) {
    StationList list({Record(300.5f, 123, 100.0f)});
    // Here 34 is the return value of an accepted list; a refused one gives -1.
    ASSERT_EQ(set_station_list(list.Data()), 34);
    struct Case {
        const char *what;
        std::vector<int> bits;
    };
    // The two leading bits are complemented along with the words, as they would be on a signal
    // with swapped polarity.
    auto inverted = HeaderBits(9, 123, 770);
    for (int &b : inverted) b ^= 1;
    const Case cases[] = {{"after D30* = 1", HeaderBits(9, 123, 770, 0, 1)},
                          {"after D29* = 1, D30* = 1", HeaderBits(9, 123, 770, 1, 1)},
                          {"inverted signal", inverted}};
    // Time moves on by a second per case, because a station is booked once per second and the
    // three cases must leave three timestamps.
    uint32_t t = kT0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FrameUnit f(300.5f, t);
        f.Load(c.bits);
        EXPECT_EQ(f.Check(1), 1u);
        EXPECT_EQ(get_last_timestamp_for_station(0), t);
        t += 1;
    }
    EXPECT_EQ(Timestamps(0).size(), 3u);
}

// ---- the station list ----------------------------------------------------------

class DgpsStations : public DgpsFrameCheck {
protected:
    // Books one frame of station id on kHz/baud at time t (the z-count check off); one
    // demodulator serves every call.
    uint32_t Hear(int id, float kHz, uint32_t t, int baud = kBaud) {
        // The unit is made on first use and kept for the test, so radio frequency, time, baud, bit
        // length and position all have to be set again on each call.
        if (!unit_) unit_ = std::make_unique<FrameUnit>();
        FrameUnit &f = *unit_;
        f.u->radioFreq = kHz;
        f.u->blockTime = static_cast<int32_t>(t);
        f.u->baud = static_cast<float>(baud);
        f.spb = kRate / baud;
        // History length follows the baud rate, so the position is worked out anew once the new
        // baud is in place.
        f.p = dgps::GeometryOf(f.u.get()).history;
        f.Load(HeaderBits(9, id, 0));
        return GetEntireFrame_C(f.u.get(), static_cast<uint32_t>(f.p), 0, static_cast<uint32_t>(baud), f.spb, kHz);
    }
    std::unique_ptr<FrameUnit> unit_;
    void SetUp() override {
        // The base SetUp has to run first, as it would otherwise put the limit back to 11.
        DgpsFrameCheck::SetUp();
        // The folded error is at most 3000 in size, so a limit of 3001 lets the constant z-count 0
        // pass at whatever time a test uses.
        set_max_zcount_error(3001);
    }
};

TEST_F(DgpsStations, MatchingByIdFrequencyAndBaud) {
    // The numbers after the baud are further ids of the same record. Id 300 at 100 baud therefore
    // books records 1 and 3, while at 200 baud it books record 2.
    StationList list({Record(300.5f, 100, 100.0f), Record(301.0f, 7, 100.0f, 200, 300), Record(301.0f, 400, 200.0f, 9999, 300),
                      Record(301.0f, 300, 100.0f)});
    ASSERT_EQ(set_station_list(list.Data()), 34);
    struct Case {
        int id;
        float kHz;
        int baud;
        uint32_t result;
        std::vector<int> booked;
    } cases[] = {
        {100, 300.5f, 100, 1, {0}},    {200, 301.0f, 100, 1, {1}},     {300, 301.0f, 100, 1, {1, 3}},
        {300, 301.0f, 200, 1, {2}},    {100, 301.0f, 100, 0, {}},      {7, 300.5f, 100, 0, {}},
        {400, 301.0f, 100, 0, {}},
    };
    uint32_t t = kT0;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " on " << c.kHz);
        // A count of 0 empties a record and allows a null buffer, so each case starts with nothing
        // booked.
        for (int i = 0; i < 4; ++i) ASSERT_EQ(set_timestamps_for_station(i, nullptr, 0), 0);
        EXPECT_EQ(Hear(c.id, c.kHz, t, c.baud), c.result);
        for (int i = 0; i < 4; ++i) {
            const bool want = std::find(c.booked.begin(), c.booked.end(), i) != c.booked.end();
            EXPECT_EQ(Timestamps(i), want ? std::vector<uint32_t>{t} : std::vector<uint32_t>{}) << i;
            EXPECT_EQ(list[i].numTimestamps, want ? 1 : 0);
            if (want) {
                EXPECT_EQ(list[i].last, t);
            }
        }
        unsigned char unid[16 * 4];
        const int n = get_unid_stations(unid, 4);
        // A frame goes either to the list or to the unidentified log, not to both.
        EXPECT_EQ(n, c.result ? 0 : 1);
        if (n == 1) {
            // An entry is 16 bytes: id, frequency as a float, baud and time. Copying avoids an
            // unaligned read from the byte buffer, and the float is copied separately because e[1]
            // would show only its bit pattern.
            uint32_t e[4];
            std::memcpy(e, unid, 16);
            float f;
            std::memcpy(&f, unid + 4, 4);
            EXPECT_EQ(e[0], static_cast<uint32_t>(c.id));
            EXPECT_EQ(f, c.kHz);
            EXPECT_EQ(e[2], static_cast<uint32_t>(c.baud));
            EXPECT_EQ(e[3], t);
        }
        ++t;
    }
}

TEST_F(DgpsStations, OneSecondIsBookedOnceAndArraysGrow) {
    StationList list({Record(300.5f, 100, 100.0f)});
    ASSERT_EQ(set_station_list(list.Data()), 34);
    char log[TARVIK_SYSLOG_TEXT_SIZE];
    get_syslog_text(log);
    Hear(100, 300.5f, kT0);
    Hear(100, 300.5f, kT0);
    EXPECT_EQ(Timestamps(0), std::vector<uint32_t>{kT0});
    // With the first timestamp these make exactly 1000, which still fits the initial capacity. It
    // is the next one that doubles the array to 2000.
    for (uint32_t i = 1; i < 1000; ++i) Hear(100, 300.5f, kT0 + i);
    EXPECT_EQ(list[0].numTimestamps, 1000);
    EXPECT_EQ(list[0].capacity, 1000);
    Hear(100, 300.5f, kT0 + 1000);
    EXPECT_EQ(list[0].capacity, 2000);
    const auto ts = Timestamps(0);
    ASSERT_EQ(ts.size(), 1001u);
    // Checks every value, so one lost or moved while the array grows is noticed.
    for (uint32_t i = 0; i < 1001; ++i) ASSERT_EQ(ts[i], kT0 + i);
    EXPECT_EQ(get_first_timestamp_for_station(0), kT0);
    EXPECT_EQ(get_last_timestamp_for_station(0), kT0 + 1000);
    get_syslog_text(log);
    EXPECT_NE(std::strstr(log, "need to increase buffer size to 2000"), nullptr);
    EXPECT_NE(std::strstr(log, "all done"), nullptr);
}

TEST_F(DgpsStations, HostCallsAreChecked) {
    StationList list({Record(300.5f, 100, 100.0f), Record(301.5f, 101, 200.0f)});
    list[0].numTimestamps = 5000;   // more than a fresh array holds
    list[1].numTimestamps = -3;
    ASSERT_EQ(set_station_list(list.Data()), 34);
    EXPECT_EQ(list[0].numTimestamps, 0);
    EXPECT_EQ(list[1].numTimestamps, 0);
    EXPECT_EQ(list[0].capacity, 1000);
    uint32_t buf[4] = {};
    // One index below the list, the first one past its two records, and one far outside.
    for (int bad : {-1, 2, 1 << 30}) {
        EXPECT_EQ(get_first_timestamp_for_station(bad), 0u);
        EXPECT_EQ(get_last_timestamp_for_station(bad), 0u);
        EXPECT_EQ(get_timestamps_for_station(bad, buf, 4), -1);
        EXPECT_EQ(set_timestamps_for_station(bad, buf, 4), -1);
    }
    EXPECT_EQ(get_last_timestamp_for_station(0), 0u);  // no timestamp yet
    EXPECT_EQ(get_timestamps_for_station(0, nullptr, 4), -1);
    EXPECT_EQ(get_timestamps_for_station(0, buf, -1), -1);
    EXPECT_EQ(set_timestamps_for_station(0, buf, -1), -1);
    EXPECT_EQ(set_timestamps_for_station(0, nullptr, 3), -1);
    // A fresh array holds the filler 3000, 3002, ...
    EXPECT_EQ(get_timestamps_for_station(0, buf, 4), 0);
    EXPECT_EQ(buf[1], 3002u);
    // Restore: capacity n + 100, the largest is the last.
    const uint32_t restore[3] = {500, 900, 700};
    EXPECT_EQ(set_timestamps_for_station(1, restore, 3), 3);
    EXPECT_EQ(list[1].capacity, 103);
    // The last timestamp is the largest value, 900, not the final element 700. The stored order
    // stays as given.
    EXPECT_EQ(list[1].last, 900u);
    EXPECT_EQ(Timestamps(1), (std::vector<uint32_t>{500, 900, 700}));
    // Counts out of range refuse the list.
    int32_t bad = -1;
    std::vector<unsigned char> header(8 + 152);
    std::memcpy(header.data(), &bad, 4);
    EXPECT_EQ(set_station_list(header.data()), -1);
    // The refused list also takes the earlier one out of use, so station 0 is no longer known.
    EXPECT_EQ(get_timestamps_for_station(0, buf, 4), -1);
}

TEST_F(DgpsStations, ANewListReplacesTheOld) {
    // Held by pointer so that it can be freed in the middle of the test.
    auto first = std::make_unique<StationList>(std::vector<DGPS_STATION_LIST>{Record(300.5f, 100, 100.0f)});
    ASSERT_EQ(set_station_list(first->Data()), 34);
    Hear(100, 300.5f, kT0);
    // The same station now sits at index 1, so a booking that still used the old position would
    // show up.
    StationList second({Record(310.0f, 55, 100.0f), Record(300.5f, 100, 100.0f)});
    ASSERT_EQ(set_station_list(second.Data()), 34);
    first.reset();  // the host frees the old list: the library no longer looks at it
    EXPECT_EQ(Hear(100, 300.5f, kT0 + 1), 1u);
    EXPECT_EQ(Timestamps(1), std::vector<uint32_t>{kT0 + 1});
    // A null list is accepted and leaves the library without one; the next frame matches nothing
    // and returns 0.
    EXPECT_EQ(set_station_list(nullptr), 34);
    EXPECT_EQ(Hear(100, 300.5f, kT0 + 2), 0u);
    EXPECT_EQ(get_timestamps_for_station(0, nullptr, 0), -1);
}

TEST_F(DgpsStations, UnidentifiedLogKeepsWhatDidNotFit) {
    // No list is set, so these eight frames, with ids 0 to 7, all go to the unidentified log.
    for (uint32_t i = 0; i < 8; ++i) Hear(static_cast<int>(i), 299.0f, kT0 + i);
    unsigned char buf[16 * 8];
    EXPECT_EQ(get_unid_stations(buf, 5), 5);
    uint32_t id;
    std::memcpy(&id, buf + 16 * 4, 4);
    EXPECT_EQ(id, 4u);
    // The first read took the oldest five, ids 0 to 4. The remaining three moved to the front, so
    // the next read begins with id 5.
    EXPECT_EQ(get_unid_stations(buf, 5), 3);
    std::memcpy(&id, buf, 4);
    EXPECT_EQ(id, 5u);
    EXPECT_EQ(get_unid_stations(buf, 5), 0);
    EXPECT_EQ(get_unid_stations(nullptr, 5), -1);
    // At 9900 entries the newest replaces the last one held.
    for (uint32_t i = 0; i < 9905; ++i) Hear(static_cast<int>(i % 1000), 299.0f, kT0 + i);
    // Larger than the log can fill, so the 9900 returned is the library's own limit.
    std::vector<unsigned char> all(16 * 10000);
    EXPECT_EQ(get_unid_stations(all.data(), 10000), 9900);
    uint32_t e[4];
    // The last slot, index 9899, holds the frame heard last, at kT0 + 9904.
    std::memcpy(e, all.data() + 16 * 9899, 16);
    EXPECT_EQ(e[3], kT0 + 9904);
}

TEST(DgpsHelpers, Int2binAndGoertzel) {
    char buf[40];
    // Digits are written from the end of the buffer: 32 of them and the terminator take 33 of 40
    // bytes, which leaves the start at 7. A buffer of 32 has no room for the terminator and gives
    // null.
    EXPECT_EQ(int2bin(0x80000001u, buf, 40), buf + 7);
    EXPECT_STREQ(buf + 7, "10000000000000000000000000000001");
    EXPECT_EQ(int2bin(1, buf, 32), nullptr);
    std::vector<double> x(400);
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(2 * M_PI * 1000.0 * i / 8000.0);
    // The 400 samples last 50 ms, which holds 50 whole periods of 1000 Hz and 75 of 1500 Hz. With
    // whole periods the second tone picks up almost nothing from the first.
    EXPECT_GT(FindTone(400, x.data(), 1000.0, 8000.0), 100 * FindTone(400, x.data(), 1500.0, 8000.0));
    EXPECT_NEAR(CalcCoef(1000.0, 8000.0), 2 * std::cos(M_PI / 4), 1e-12);
    // Both steps end up at 1 although 1 is not among the arguments. They are globals, so the last
    // call sets them again for whatever runs next.
    EXPECT_EQ(set_decodeSteps(-5, 5, 0, 0), 0);
    EXPECT_EQ(offsetStep, 1);
    EXPECT_EQ(searchStep, 1);
    set_decodeSteps(0, 0, 1, 1);
}

}  // namespace
