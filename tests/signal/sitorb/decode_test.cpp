// SITOR-B decoding of generated broadcasts: exact text through chunking, polarity,
// clock and tuning errors, noise, and the second copy.
#include <gtest/gtest.h>

#include <thread>

#include "support/signal.h"
#include "support/sitorb_encoder.h"
#include "tests/signal/sitorb/sitorb_fixture.h"

using namespace tsupport;
using sitorb_test::Decode;
using sitorb_test::Feed;
using sitorb_test::ReadText;
using sitorb_test::ResetDecoders;

namespace {

const std::string kMessage = NavtexMessage(
    "EA01", "WZ 1234 GALE WARNING 07/12. 2145 UTC,\r\nWIND NW 8-9 (AREA 15): SEAS +3.5 M? T5T=");
const std::string kShort = NavtexMessage("FB22", "NIL TRAFFIC 0800 -1.5");

TEST(SitorBDecode, NavtexMessageExactText) {
    EXPECT_EQ(Decode(SitorBSignal(kMessage)), SitorBPrinted(kMessage));
}

// The same text whatever the chunks the audio arrives in, including chunks longer
// than the decoder's one-second work buffers and odd sizes that leave remainders.
TEST(SitorBDecode, ChunkingDoesNotChangeText) {
    const std::vector<float> sig = SitorBSignal(kShort);
    const std::string want = SitorBPrinted(kShort);
    for (int chunk : {44100, 16317, 88200, 441 * 1000, 1000003}) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(Decode(sig, 0, 1000.0, chunk), want);
    }
}

// A standard NAVTEX emission (10 s of phasing) and a second message after a pause
// of phasing on the same decoder.
TEST(SitorBDecode, TwoMessagesInOneEmission) {
    FecOptions opt;
    opt.phasingPairs = 36;  // 10 s
    opt.idlePairs = 20;
    std::vector<float> sig = SitorBSignal(kShort, {}, opt);
    opt.phasingPairs = 18;
    opt.idlePairs = 25;
    const std::string second = NavtexMessage("EA02", "QTH 52-10N 004-30E");
    const std::vector<float> sig2 = SitorBSignal(second, {}, opt);
    sig.insert(sig.end(), sig2.begin(), sig2.end());
    EXPECT_EQ(Decode(sig), SitorBPrinted(kShort) + SitorBPrinted(second));
}

// The higher tone is the B (1) condition. A signal keyed the other way round
// (inverted sideband) decodes when the decoder is told so, and gives no text
// otherwise.
TEST(SitorBDecode, ToneSense) {
    SitorBTx inv;
    inv.bHigh = false;
    const std::vector<float> sig = SitorBSignal(kShort, inv);
    EXPECT_EQ(Decode(sig, 1), SitorBPrinted(kShort));
    EXPECT_EQ(Decode(sig, 0).find("TRAFFIC"), std::string::npos);
    EXPECT_EQ(Decode(SitorBSignal(kShort), 1).find("TRAFFIC"), std::string::npos);
}

// Sample-clock error of the transmitter and tuning error of the receiver.
TEST(SitorBDecode, ClockAndTuningErrors) {
    struct Case {
        double ppm, offset;
    };
    for (const Case c : {Case{100, 0}, Case{-100, 0}, Case{0, 20}, Case{0, -20}, Case{100, -20}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.offset << " Hz");
        SitorBTx tx;
        tx.clockPpm = c.ppm;
        tx.centre = 1000.0 + c.offset;
        EXPECT_EQ(Decode(SitorBSignal(kMessage, tx)), SitorBPrinted(kMessage));
    }
}

TEST(SitorBDecode, SeededNoise) {
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::vector<float> sig = SitorBSignal(kMessage);
        Noise(seed).Add(sig, 6.0, 500.0, 44100.0);
        EXPECT_EQ(Decode(sig), SitorBPrinted(kMessage));
    }
}

// Character index of the n-th printed character of a text's codes (the codes start
// with a letters shift and carry shifts between).
int IndexOf(const std::vector<int> &codes, int code, int nth) {
    for (int i = 0; i < static_cast<int>(codes.size()); i++)
        if (codes[i] == code && nth-- == 0) return i;
    return -1;
}

// Copies broken on the air: one copy (with one or two wrong elements, or one
// erased) is covered by the other; a copy with one erased element is mended by
// the one-element repair even when the other copy is broken too; two copies broken
// beyond repair give '*'.
TEST(SitorBDecode, TimeDiversity) {
    const std::string text = NavtexMessage("EA03", "ROCKS REPORTED 2 NM SOUTH OF CAPE");
    const std::vector<int> codes = SitorBCodes(text);
    const int r = IndexOf(codes, 0b1010101, 1);   // the R of REPORTED
    const int k = IndexOf(codes, 0b0111100, 0);   // the K of ROCKS
    const int p = IndexOf(codes, 0b1011010, 1);   // the P of REPORTED (after the 0 of EA03)
    const int s = IndexOf(codes, 0b1101001, 1);   // the S of SOUTH
    ASSERT_TRUE(r > 0 && k > 0 && p > 0 && s > 0);
    struct Damage {
        const char *what;
        int index;
        bool rx;
        int flip, erase;
    };
    struct Case {
        const char *name;
        std::vector<Damage> damage;
        std::string expected;
    };
    const std::string clean = SitorBPrinted(text);
    std::string starred = clean;
    starred[clean.find("SOUTH")] = '*';
    // R = BYBYBYB: clearing two B elements leaves two B, not mendable.
    const std::vector<Case> cases = {
        {"first copy two elements wrong", {{"", r, false, 0b1000001, 0}, {"", k, false, 0b0011000, 0}}, clean},
        {"first copy one element wrong", {{"", r, false, 0b0000001, 0}, {"", p, false, 0b0100000, 0}}, clean},
        {"second copy broken", {{"", r, true, 0b1000001, 0}, {"", k, true, 0b0000011, 0}}, clean},
        {"first copy one element erased", {{"", r, false, 0, 0b0010000}, {"", p, false, 0, 0b0000001}}, clean},
        {"both copies one element erased",
         {{"", r, false, 0, 0b0010000}, {"", r, true, 0, 0b0000100}, {"", k, false, 0, 0b1000000},
          {"", k, true, 0, 0b0000010}},
         clean},
        {"both copies broken", {{"", s, false, 0b1100000, 0}, {"", s, true, 0b1001000, 0}}, starred},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FecPosition> stream = SitorBFecStream(codes, {});
        for (const Damage &d : c.damage) {
            if (d.flip) CorruptCopy(stream, d.index, d.rx, d.flip);
            if (d.erase) EraseElements(stream, d.index, d.rx, d.erase);
        }
        EXPECT_EQ(Decode(SitorBModulate(SitorBBits(stream), {})), c.expected);
    }
}

// The status block: a clean message shows characters, the broken pair an error.
TEST(SitorBDecode, StatusOfAChunk) {
    ResetDecoders();
    const std::vector<float> sig = SitorBSignal(kShort);
    Feed(0, sig);
    int total = -1, done = -1;
    unsigned char st[7];
    ASSERT_EQ(GetSitorBStatus(0, &total, &done, st), 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(st[3], 0);  // error-free alignments seen in the last chunk
    EXPECT_EQ(st[4] | (st[5] << 8), 0);
    EXPECT_EQ(st[6], 1);
    EXPECT_EQ(ReadText(0), SitorBPrinted(kShort));
}

// Squelch: output closes maxSecs seconds of audio after the last error-free
// alignment, however the audio is chunked; requiredMinError keeps it open.
TEST(SitorBDecode, SquelchCountsSecondsOfAudio) {
    FecOptions opt;
    opt.idlePairs = 20;
    std::vector<float> msg = SitorBSignal(kShort, {}, opt);
    std::vector<float> noise(44100 * 7, 0.0f);
    Noise(7).AddRms(noise, 0.3);
    struct Case {
        int chunk, required;
        bool openAfter2s, openAfter7s;
    };
    for (const Case c : {Case{4410, 0, true, false}, Case{44100, 0, true, false}, Case{4410, 32, true, true}}) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << " required " << c.required);
        ResetDecoders(0, 1000.0, 4, c.required);
        Feed(0, msg, c.chunk);
        EXPECT_EQ(ReadText(0), SitorBPrinted(kShort));
        std::vector<float> first(noise.begin(), noise.begin() + 2 * 44100);
        std::vector<float> rest(noise.begin() + 2 * 44100, noise.end());
        Feed(0, first, c.chunk);
        unsigned char st[7];
        GetSitorBStatus(0, nullptr, nullptr, st);
        EXPECT_EQ(st[6] == 1, c.openAfter2s);
        ReadText(0);
        Feed(0, rest, c.chunk);
        GetSitorBStatus(0, nullptr, nullptr, st);
        EXPECT_EQ(st[6] == 1, c.openAfter7s);
        if (!c.openAfter7s) {
            EXPECT_GE(st[4] | (st[5] << 8), 4);
            // Nothing more once closed.
            ReadText(0);
            std::vector<float> more(44100, 0.0f);
            Noise(8).AddRms(more, 0.3);
            Feed(0, more, c.chunk);
            EXPECT_EQ(ReadText(0), "");
        }
    }
}

// Decoders are independent: two messages on two decoders, fed from two threads.
TEST(SitorBDecode, TwoDecodersAtOnce) {
    ResetDecoders();
    const std::string other = NavtexMessage("GA07", "BUOY 45 UNLIT");
    const std::vector<float> a = SitorBSignal(kShort);
    SitorBTx tx;
    tx.centre = 1000.0;
    std::vector<float> b = SitorBSignal(other, tx);
    Noise(3).Add(b, 10.0, 500.0, 44100.0);
    std::thread t1([&] { Feed(3, a, 8820); });
    std::thread t2([&] { Feed(17, b, 44100); });
    t1.join();
    t2.join();
    EXPECT_EQ(ReadText(3), SitorBPrinted(kShort));
    EXPECT_EQ(ReadText(17), SitorBPrinted(other));
    EXPECT_EQ(ReadText(0), "");
}

}  // namespace
