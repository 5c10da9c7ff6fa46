// SITOR-B decoding of generated broadcasts: exact text through chunking, polarity,
// clock and tuning errors, noise, and the second copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "support/tx/signal.h"
#include "support/tx/sitorb_tx.h"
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
    for (int chunk : {16317, 441 * 1000}) {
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
}

// Sample-clock error of the transmitter and tuning error of the receiver.
TEST(SitorBDecode, ClockAndTuningErrors) {
    struct Case {
        double ppm, offset;
        const std::string *text;
    };
    for (const Case c : {Case{100, -20, &kMessage}, Case{0, 20, &kShort}, Case{-100, -20, &kShort}}) {
        SCOPED_TRACE(testing::Message() << c.ppm << " ppm, " << c.offset << " Hz");
        SitorBTx tx;
        tx.clockPpm = c.ppm;
        tx.centre = 1000.0 + c.offset;
        EXPECT_EQ(Decode(SitorBSignal(*c.text, tx)), SitorBPrinted(*c.text));
    }
}

TEST(SitorBDecode, SeededNoise) {
    for (uint64_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::vector<float> sig = SitorBSignal(kShort);
        Noise(seed).Add(sig, 6.0, 500.0, 44100.0);
        EXPECT_EQ(Decode(sig), SitorBPrinted(kShort));
    }
}

// Weak signals: at 2 dB in 500 Hz (Eb/N0 9 dB) about one copy in ten has a wrong
// element and the character windows are seldom all valid at once; the two copies'
// soft elements taken together still give the exact text, and the alignment is
// found from windows with a few invalid characters. (6 dB above is the weakest
// signal the decoder took before it combined the copies.)
TEST(SitorBDecode, WeakSignalExactText) {
    std::vector<float> sig = SitorBSignal(kShort);
    Noise(101).Add(sig, 2.0, 500.0, 44100.0);
    EXPECT_EQ(Decode(sig), SitorBPrinted(kShort));
}

// Copies broken on the air: one copy (with one or two wrong elements, or one
// erased) is covered by the other; a copy with one erased element is mended by
// the one-element repair even when the other copy is broken too; two copies broken
// beyond repair give '*'. Each kind of damage is put on its own character.
TEST(SitorBDecode, TimeDiversity) {
    const std::string text = NavtexMessage("EA03", "ROCKS REPORTED 2 NM SOUTH OF CAPE BY MV QUEEN");
    const std::vector<int> codes = SitorBCodes(text);
    struct Damage {
        const char *what;
        int code, nth;  // the nth occurrence of this code in the codes
        bool rx;
        int flip, erase;
    };
    const std::vector<Damage> repairable = {
        {"first copy two elements wrong", 0b1010101, 1, false, 0b1000001, 0},     // R of REPORTED
        {"first copy one element wrong (weight 5)", 0b1011010, 1, false, 0b0100000, 0},  // P of REPORTED
        {"first copy one element wrong (weight 3)", 0b1001110, 0, false, 0b0001000, 0},  // M of NM
        {"second copy two elements wrong", 0b0111100, 0, true, 0b0000011, 0},     // K of ROCKS
        {"first copy one element erased", 0b1110001, 1, false, 0, 0b0010000},     // A of CAPE
        {"both copies one element erased", 0b0111001, 0, false, 0, 0b1000000},    // U of SOUTH: DX
        {"", 0b0111001, 0, true, 0, 0b0000010},                                   //   and RX
        {"both copies one element erased", 0b1101010, 0, false, 0, 0b0000001},    // Y of BY: DX
        {"", 0b1101010, 0, true, 0, 0b0100000},                                   //   and RX
    };
    auto apply = [&](std::vector<FecPosition> &stream, const Damage &d) {
        int index = -1;
        for (int i = 0, n = d.nth; i < static_cast<int>(codes.size()); i++)
            if (codes[i] == d.code && n-- == 0) {
                index = i;
                break;
            }
        ASSERT_GE(index, 0) << d.what;
        if (d.flip) CorruptCopy(stream, index, d.rx, d.flip);
        if (d.erase) EraseElements(stream, index, d.rx, d.erase);
    };
    {
        std::vector<FecPosition> stream = SitorBFecStream(codes, {});
        for (const Damage &d : repairable) apply(stream, d);
        EXPECT_EQ(Decode(SitorBModulate(SitorBBits(stream), {})), SitorBPrinted(text));
    }
    {
        // S of SOUTH (BBYBYYB): two B elements cleared in each copy, so two B remain.
        std::vector<FecPosition> stream = SitorBFecStream(codes, {});
        apply(stream, {"both copies broken", 0b1101001, 1, false, 0b1100000, 0});
        apply(stream, {"", 0b1101001, 1, true, 0b1001000, 0});
        std::string want = SitorBPrinted(text);
        want[want.find("SOUTH")] = '*';
        EXPECT_EQ(Decode(SitorBModulate(SitorBBits(stream), {})), want);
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

// Squelch: output closes maxSecs (3) seconds of audio after the last error-free
// alignment, however the audio is chunked (fed in 0.1 s chunks here: a clock that
// advanced once per call would close it after 0.3 s); requiredMinError keeps it open.
TEST(SitorBDecode, SquelchCountsSecondsOfAudio) {
    FecOptions opt;
    opt.idlePairs = 20;
    std::vector<float> msg = SitorBSignal(kShort, {}, opt);
    std::vector<float> noise(44100 * 5, 0.0f);
    Noise(7).AddRms(noise, 0.3);
    struct Case {
        int chunk, required;
        bool openAfter2s, openAfter5s;
    };
    for (const Case c : {Case{4410, 0, true, false}, Case{4410, 32, true, true}}) {
        SCOPED_TRACE(testing::Message() << "chunk " << c.chunk << " required " << c.required);
        ResetDecoders(0, 1000.0, 3, c.required);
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
        EXPECT_EQ(st[6] == 1, c.openAfter5s);
        if (!c.openAfter5s) {
            EXPECT_GE(st[4] | (st[5] << 8), 3);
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

namespace {

// Taking up the signal: whatever the receiver heard before (noise of any length,
// idle alpha of an earlier emission), nothing is printed before the first character;
// joining in the middle of a message prints the rest of it (from the next line on
// exactly: the shift in force is not known before the next shift character).
TEST(SitorBDecode, Acquisition) {
    const std::string t = NavtexMessage("EA09", "TEST");
    for (int lead : {3, 9}) {  // 20 ms steps of leading noise
        SCOPED_TRACE(lead);
        std::vector<float> sig(lead * 882, 0.0f);
        Noise(lead).AddRms(sig, 0.1);
        const std::vector<float> s = SitorBSignal(t);
        sig.insert(sig.end(), s.begin(), s.end());
        EXPECT_EQ(Decode(sig), SitorBPrinted(t));
    }
    {
        SCOPED_TRACE("idle first");
        std::vector<FecPosition> stream;
        for (int i = 0; i < 40; i++) {
            stream.push_back({ccir476::kAlpha, -1, false});
            stream.push_back({ccir476::kAlpha, -1, true});
        }
        const std::vector<FecPosition> msg = SitorBFecStream(SitorBCodes(t), {});
        stream.insert(stream.end(), msg.begin(), msg.end());
        EXPECT_EQ(Decode(SitorBModulate(SitorBBits(stream), {})), SitorBPrinted(t));
    }
    {
        SCOPED_TRACE("joined in the text");
        const std::vector<float> s = SitorBSignal(kShort + kShort);
        const size_t cut = static_cast<size_t>(44100 * (12 * 0.14 + 8 * 0.14 + 0.013));
        const std::string got = Decode(std::vector<float>(s.begin() + cut, s.end()));
        const std::string all = SitorBPrinted(kShort + kShort);
        ASSERT_GE(got.size(), all.size() / 2);
        // The shift in force where the receiver joined is unknown: compare from the
        // first line end on.
        const std::string tail = got.substr(got.find('\r'));
        EXPECT_EQ(tail, all.substr(all.size() - tail.size()));
    }
}

}  // namespace

namespace {

// Audio that is not finite (a broken source) for 20 ms during the phasing: the
// decoder carries on and the message comes through whole.
TEST(SitorBDecode, NonFiniteAudioDoesNotDeafen) {
    std::vector<float> sig = SitorBSignal(kShort);
    for (int i = 0; i < 882; i++) sig[22050 + i] = (i & 1) ? std::numeric_limits<float>::quiet_NaN()
                                                           : std::numeric_limits<float>::infinity();
    EXPECT_EQ(Decode(sig), SitorBPrinted(kShort));
    int tones[250];
    ASSERT_EQ(GetSitorBToneData(0, tones), 0);
}

}  // namespace

namespace {

// A damaged letters or figures shift: before, a lost FIGS printed the figures after it
// as letters ("QWYO" for 1269) and a lost LTRS the words after it as figures, up to
// the next shift. The second copy of a shift is read even where its first copy looks
// like RQ (two elements away from FIGS), and a shift damaged in both copies is told
// from the word after it: a group of figures only in figures shift, a word of letters
// only in letters shift. Seeded noise at 6 dB in 500 Hz over it all.
TEST(SitorBDecode, DamagedShiftCharacter) {
    const std::string text = NavtexMessage("EA07", "SEA STATE 1269 ROUGH NW");
    const std::vector<int> codes = SitorBCodes(text);
    auto nth = [&](int code, int n) {
        for (int i = 0; i < static_cast<int>(codes.size()); i++)
            if (codes[i] == code && n-- == 0) return i;
        return -1;
    };
    // The FIGS before 1269 and the LTRS after it (the first FIGS is in "EA07").
    const int figs = nth(ccir476::kFigs, 1), ltrs = nth(ccir476::kLtrs, 2);
    ASSERT_GE(figs, 0);
    ASSERT_GE(ltrs, 0);
    struct Damage {
        int index;
        bool rx;
        int flip, erase;
    };
    struct Case {
        const char *what;
        std::vector<Damage> damage;
    } cases[] = {
        {"FIGS, first copy read as RQ", {{figs, false, 0b0000101, 0}}},
        {"FIGS, first copy wrong and second copy erased", {{figs, false, 0b1000100, 0}, {figs, true, 0, 0b0110000}}},
        {"FIGS, both copies two elements wrong", {{figs, false, 0b1000100, 0}, {figs, true, 0b0010001, 0}}},
        {"LTRS, both copies two elements wrong", {{ltrs, false, 0b1000100, 0}, {ltrs, true, 0b0010001, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<FecPosition> stream = SitorBFecStream(codes, {});
        for (const Damage &d : c.damage) {
            if (d.flip) CorruptCopy(stream, d.index, d.rx, d.flip);
            if (d.erase) EraseElements(stream, d.index, d.rx, d.erase);
        }
        std::vector<float> sig = SitorBModulate(SitorBBits(stream), {});
        Noise(11).Add(sig, 6.0, 500.0, 44100.0);
        EXPECT_EQ(Decode(sig), SitorBPrinted(text));
    }
}

}  // namespace
