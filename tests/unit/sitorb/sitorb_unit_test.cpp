// SITOR-B code conversion, range checks and the NAVTEX demodulator blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "decoders/sitorb/sitorb_internal.h"
#include "tarvik_frame.h"
#include "tarvik_sitorb.h"

namespace {

// Every code with four 1 bits is a character, a control signal or a shift; every
// other code is invalid.
TEST(SitorToASCII, ValidCodesAreExactlyTheFourOfSeven) {
    SITORB_DECODER rec{};
    int valid = 0;
    for (int code = 0; code < 128; code++) {
        rec.frame.shiftState = 0;
        const int r = SitorToASCII(code, &rec);
        const bool fourOnes = __builtin_popcount(code) == 4;
        EXPECT_EQ(r != 255, fourOnes) << code;
        valid += r != 255;
    }
    EXPECT_EQ(valid, 35);
    EXPECT_EQ(SitorToASCII(-1, nullptr), 255);
    EXPECT_EQ(SitorToASCII(128, nullptr), 255);
    EXPECT_EQ(SitorToASCII(0x7f, nullptr), 255);
}

TEST(SitorToASCII, ShiftsPersistInTheRecord) {
    SITORB_DECODER rec{};
    struct Step {
        int code;
        int want;
    };
    const Step steps[] = {
        {23, 'T'}, {54, 0}, {23, '5'}, {29, ' '}, {15, '\r'}, {27, 0}, {113, '-'}, {30, '='},
        {99, '+'}, {45, 0}, {23, 'T'}, {120, 'a'}, {102, 'b'}, {51, 'c'}, {43, 0}, {71, 'O'},
    };
    for (const Step &s : steps) EXPECT_EQ(SitorToASCII(s.code, &rec), s.want) << s.code;
}

// The 7-bit code table, letters and figures, written out from the code chart (the
// figure of J is printed as '@'); carriage return and space are the same in both.
struct CodeRow {
    int code;
    char letter;
    char figure;
};
constexpr CodeRow kCodeTable[] = {
    {113, 'A', '-'}, {39, 'B', '?'}, {92, 'C', ':'},  {101, 'D', '$'}, {53, 'E', '3'},  {108, 'F', '%'},
    {86, 'G', '&'},  {75, 'H', '#'}, {89, 'I', '8'},  {116, 'J', '@'}, {60, 'K', '('},  {83, 'L', ')'},
    {78, 'M', '.'},  {77, 'N', ','}, {71, 'O', '9'},  {90, 'P', '0'},  {58, 'Q', '1'},  {85, 'R', '4'},
    {105, 'S', '!'}, {23, 'T', '5'}, {57, 'U', '7'},  {30, 'V', '='},  {114, 'W', '2'}, {46, 'X', '/'},
    {106, 'Y', '6'}, {99, 'Z', '+'}, {15, '\r', '\r'}, {29, ' ', ' '},
};
// The codes without a printed character in either shift, and what they give.
struct SignalRow {
    int code;
    int result;
};
constexpr SignalRow kSignals[] = {{27, 0}, {43, 0}, {45, 0}, {54, 0}, {120, 'a'}, {102, 'b'}, {51, 'c'}};
constexpr int kLetters = 45, kFigures = 54;

// Every code in both shifts, character by character.
TEST(SitorToASCII, LettersAndFiguresRowsInFull) {
    SITORB_DECODER rec{};
    for (const CodeRow &r : kCodeTable) {
        SitorToASCII(kLetters, &rec);
        EXPECT_EQ(SitorToASCII(r.code, &rec), r.letter) << "letters, code " << r.code;
        SitorToASCII(kFigures, &rec);
        EXPECT_EQ(SitorToASCII(r.code, &rec), r.figure) << "figures, code " << r.code;
    }
    for (int shift : {kLetters, kFigures})
        for (const SignalRow &r : kSignals) {
            SitorToASCII(shift, &rec);
            EXPECT_EQ(SitorToASCII(r.code, &rec), r.result) << "shift " << shift << ", code " << r.code;
        }
    // 28 characters and 7 signals: the 35 codes with four 1 bits, each listed once.
    std::set<int> codes;
    for (const CodeRow &r : kCodeTable) codes.insert(r.code);
    for (const SignalRow &r : kSignals) codes.insert(r.code);
    EXPECT_EQ(codes.size(), 35u);
    for (int code : codes) EXPECT_EQ(__builtin_popcount(static_cast<unsigned>(code)), 4) << code;
}

TEST(SitorBInterface, RefusesBadDecoderNumbers) {
    InitSitorBStuff(32);
    int tones[250];
    unsigned char st[7];
    int total, done;
    float samples[100] = {};
    for (int bad : {-1, 32, 1000000}) {
        EXPECT_EQ(GetSitorBStatus(bad, &total, &done, st), -1);
        EXPECT_EQ(GetSitorBToneData(bad, tones), -1);
        EXPECT_EQ(SetSitorBAGCOffset(bad, 10.0), -1);
        new_sitorb_decode(bad, samples, 100);  // nothing happens
    }
    new_sitorb_decode(0, nullptr, 100);
    new_sitorb_decode(0, samples, 0);
    new_sitorb_decode(0, samples, -5);
    EXPECT_EQ(test_decode(nullptr, 10), 0);
    EXPECT_EQ(GetSitorBStatus(31, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(GetSitorBStatus(0, &total, &done, st), 0);
    EXPECT_EQ(st[4] | (st[5] << 8), 999);  // squelched from the start
    EXPECT_EQ(st[6], 0);
}

// Tunings that are not numbers or absurdly far are refused and change nothing
// (before, they were taken and cast to bin numbers out of int range).
TEST(SitorBInterface, NonFiniteOrHugeTuningsAreRefused) {
    InitSitorBStuff(32);
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::nan(""), inf, -inf, 1e308, -1e308, 1.5e6}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(SetSitorBCenterFrequency(0, 0, 30, 0, bad), -1);
        EXPECT_EQ(SetSitorBAGCOffset(0, bad), -1);
    }
    for (double good : {1000.0, 0.0, -300.0, 999999.0}) {
        SCOPED_TRACE(good);
        EXPECT_EQ(SetSitorBCenterFrequency(0, 0, 30, 0, good), 0);
        EXPECT_EQ(SetSitorBAGCOffset(0, good), 0);
    }
    EXPECT_EQ(SetSitorBAGCOffset(0, 0.0), 0);
    SetSitorBCenterFrequency(0, 0, 30, 0, 1000.0);
}

// A one-second tone of 1000 Hz shows as the strongest column of the tone display
// (columns of 10 Hz over 0..2500 Hz; larger is stronger).
TEST(SitorBInterface, ToneDisplayShowsTheTone) {
    InitSitorBStuff(32);
    SetSitorBCenterFrequency(0, 0, 30, 0, 1000.0);
    std::vector<float> x(44100);
    for (size_t i = 0; i < x.size(); i++) x[i] = static_cast<float>(8000.0 * std::sin(2 * M_PI * 1000.0 * i / 44100.0));
    int tones[250];
    // The display is worked out once the host has asked for it: zeros until then.
    new_sitorb_decode(2, x.data(), static_cast<int>(x.size()));
    ASSERT_EQ(GetSitorBToneData(2, tones), 0);
    EXPECT_EQ(*std::max_element(tones, tones + 250), 0);
    new_sitorb_decode(2, x.data(), static_cast<int>(x.size()));
    ASSERT_EQ(GetSitorBToneData(2, tones), 0);
    int best = 0;
    for (int c = 1; c < 250; c++)
        if (tones[c] > tones[best]) best = c;
    EXPECT_EQ(best, 100);
    EXPECT_GT(tones[100] - tones[200], 300);
}

// ---- NAVTEX blocks ------------------------------------------------------------

TEST(NavtexBlocks, DoubleOfItsArgument) {
    EXPECT_EQ(Navtex(21), 42);
    EXPECT_EQ(Navtex(-7), -14);
    EXPECT_EQ(Navtex(0), 0);
}

std::vector<int16_t> Tone(double f, int n, double amp = 10000.0) {
    std::vector<int16_t> x(n);
    for (int i = 0; i < n; i++) x[i] = static_cast<int16_t>(std::lround(amp * std::cos(2 * M_PI * f * i / 44100.0)));
    return x;
}

double MeanDiscriminator(double f) {
    const std::vector<int16_t> x = Tone(f, 4410);
    std::vector<double> out(x.size());
    NavtexDemodBlock(x.data(), out.data(), static_cast<int>(x.size()), 0);
    double m = 0;
    for (size_t i = 2000; i < out.size(); i++) m += out[i];
    return m / (out.size() - 2000);
}

// Zero at fs/20, rising steadily through +/-150 Hz around it, positive above.
TEST(NavtexBlocks, DiscriminatorAroundTheMixingTone) {
    EXPECT_NEAR(MeanDiscriminator(2205.0), 0.0, 1.0);
    double prev = -1e9;
    for (double df = -150; df <= 150; df += 25) {
        const double v = MeanDiscriminator(2205.0 + df);
        EXPECT_GT(v, prev) << df;
        if (df > 0) {
            EXPECT_GT(v, 0.0);
        }
        if (df < 0) {
            EXPECT_LT(v, 0.0);
        }
        prev = v;
    }
    // 7000 times the phase step of the offset: 2 pi 100 / 44100 rad per sample.
    EXPECT_NEAR(MeanDiscriminator(2305.0), 7000.0 * 2 * M_PI * 100.0 / 44100.0, 3.0);
}

// The filter history is kept: one block in two calls is the same as in one.
TEST(NavtexBlocks, DiscriminatorSplitCallsMatch) {
    std::vector<int16_t> x = Tone(2290.0, 3000);
    for (int i = 1500; i < 3000; i++) x[i] = Tone(2120.0, 3000)[i];
    std::vector<double> warm(500);
    std::vector<int16_t> silence(500, 0);
    NavtexDemodBlock(silence.data(), warm.data(), 500, 0);  // known state: silence
    std::vector<double> one(3000), two(3000);
    NavtexDemodBlock(x.data(), one.data(), 3000, 0);
    NavtexDemodBlock(silence.data(), warm.data(), 500, 0);
    NavtexDemodBlock(x.data(), two.data(), 1234, 0);
    NavtexDemodBlock(x.data(), two.data() + 1234, 3000 - 1234, 1234);
    for (int i = 0; i < 3000; i++) ASSERT_DOUBLE_EQ(one[i], two[i]) << i;
    // Silence in: zero out, never a division by zero.
    NavtexDemodBlock(silence.data(), warm.data(), 500, 0);
    EXPECT_EQ(warm[499], 0.0);
    // Silence after a tone: the first output whose 131-tap history holds only silence
    // is 7000 times the previous quadrature value; the next ones are 0.
    NavtexDemodBlock(x.data(), one.data(), 3000, 0);
    NavtexDemodBlock(silence.data(), warm.data(), 500, 0);
    EXPECT_NE(warm[130], 0.0);
    EXPECT_EQ(warm[131], 0.0);
    EXPECT_EQ(warm[499], 0.0);
}

TEST(NavtexBlocks, ToneCorrelators) {
    std::vector<double> in(1200, 1.0), out(200, 7.0);
    afsk12_demod_navtex(in.data(), out.data(), 200);  // before any set-up: zeros
    for (double v : out) EXPECT_EQ(v, 0.0);

    InitFilters_NAVTEX(441, 1000.0);
    auto energy = [&](double f) {
        for (size_t i = 0; i < in.size(); i++) in[i] = std::sin(2 * M_PI * f * i / 44100.0);
        afsk12_demod_navtex(in.data(), out.data(), 200);
        return out[100];
    };
    EXPECT_GT(energy(1085.0), 1000.0);   // mark
    EXPECT_LT(energy(915.0), -1000.0);   // space
    // Lengths the tables cannot hold are refused; the set-up stays as it was.
    const double before = energy(1085.0);
    InitFilters_NAVTEX(1001, 1500.0);
    InitFilters_NAVTEX(0, 1500.0);
    InitFilters_NAVTEX(-3, 1500.0);
    EXPECT_DOUBLE_EQ(energy(1085.0), before);
    InitFilters_NAVTEX(1000, 1000.0);  // the largest
    EXPECT_GT(energy(1085.0), before);
}

}  // namespace

// ---- the framer on its own ------------------------------------------------------

namespace {

// Tenth-bit decisions of a broadcast: phasing (RQ in the first-copy positions, alpha
// in the second), then the text, pair p carrying the first copy of character p and
// the repeat of character p - 2; each code most significant bit first, ten steps a
// bit; the fraction `flip` of the steps decided wrongly (weak, of the wrong sign).
std::vector<sitorb::TenthBit> Decisions(const std::vector<int> &codes, double flip, unsigned seed) {
    constexpr int kRq = 51, kAlpha = 120;
    std::vector<int> positions;
    for (int i = 0; i < 24; i++) positions.insert(positions.end(), {kRq, kAlpha});
    const int n = static_cast<int>(codes.size());
    for (int k = 0; k < n + 2; k++) {
        positions.push_back(k < n ? codes[static_cast<size_t>(k)] : kAlpha);
        positions.push_back(k >= 2 && k - 2 < n ? codes[static_cast<size_t>(k - 2)] : kAlpha);
    }
    for (int i = 0; i < 40; i++) positions.push_back(kAlpha);  // idle after the text
    std::vector<sitorb::TenthBit> out;
    unsigned state = seed;
    for (int code : positions)
        for (int b = 0; b < 7; b++)
            for (int k = 0; k < 10; k++) {
                state = state * 1103515245u + 12345u;
                const bool wrong = (state >> 8) % 1000 < flip * 1000;
                const int bit = ((code >> (6 - b)) & 1) ^ (wrong ? 1 : 0);
                sitorb::TenthBit t;
                t.bit = bit;
                t.soft = (bit ? 1.0 : -1.0) * (wrong ? 0.2 : 0.9);
                t.expReliability = std::exp(4.0 * std::fabs(t.soft));
                out.push_back(t);
            }
    return out;
}

std::string Frame(const std::vector<sitorb::TenthBit> &steps) {
    auto f = std::make_unique<sitorb::Frame>();
    sitorb::ResetFrame(*f);
    const sitorb::FrameSettings settings{};
    std::string text;
    for (size_t i = 0; i < steps.size(); i++) {
        if (const char c = sitorb::FrameStep(*f, steps[i], settings)) text += c;
        if (i % 1000 == 999) sitorb::SquelchTick(*f, settings);
    }
    return text;
}

// "ZCZC" and the rest as CCIR 476 codes (letters and figures shifts where needed).
TEST(SitorBFramer, DecisionsBecomeTheText) {
    const std::vector<int> codes = {99, 92, 99, 92, 29, 77, 113, 53, 54, 58, 114, 45, 15, 27,
                                    23, 75, 53, 29, 105, 116, 101, 85, 113, 30, 53, 15};
    const std::string want = "ZCZC NAE12\rTHE SJDRAVE\r";
    // Clean, and with one step in twenty wrong (a bit's majority and both copies hold).
    EXPECT_EQ(Frame(Decisions(codes, 0.0, 1)), want);
    EXPECT_EQ(Frame(Decisions(codes, 0.05, 2)), want);
    // Noise alone shows nothing.
    std::vector<sitorb::TenthBit> noise;
    unsigned state = 9;
    for (int i = 0; i < 50000; i++) {
        state = state * 1103515245u + 12345u;
        sitorb::TenthBit t;
        t.bit = (state >> 16) & 1;
        t.soft = t.bit ? 0.1 : -0.1;
        t.expReliability = std::exp(0.4);
        noise.push_back(t);
    }
    EXPECT_EQ(Frame(noise), "");
}

// What the framer reads a slot as: 'z' invalid, 'x' no character, 'm' carriage
// return, 'l' and 'n' the shifts, 'a' 'b' 'c' the signals, else the letter.
char SlotCharOf(int code) {
    for (const CodeRow &r : kCodeTable)
        if (r.code == code) return r.letter == '\r' ? 'm' : r.letter;
    switch (code) {
        case kLetters: return 'l';
        case kFigures: return 'n';
        case 27:
        case 43: return 'x';
        case 120: return 'a';
        case 102: return 'b';
        case 51: return 'c';
        default: return 'z';
    }
}

// One slot of the ring: the code its bits are decided as, and which of its code bits
// (mask, most significant = first sent) are decided with little reliability.
struct SlotDecision {
    int code;
    int weak;
};

// The framer's character map of 32 slots, fed exactly one ring of decisions (slot 0
// the oldest): a strong bit votes ten times with e^3.6, a weak one with e^0.4.
std::vector<char> ReadRing(const std::vector<SlotDecision> &slots) {
    auto f = std::make_unique<sitorb::Frame>();
    sitorb::ResetFrame(*f);
    const sitorb::FrameSettings settings{};
    std::vector<SlotDecision> ring = slots;
    ring.resize(sitorb::kSlots, SlotDecision{120, 0});
    for (const SlotDecision &s : ring)
        for (int b = 0; b < 7; b++) {
            const int mask = 1 << (6 - b);
            const int bit = (s.code & mask) ? 1 : 0;
            const double r = (s.weak & mask) ? 0.1 : 0.9;
            for (int k = 0; k < 10; k++) {
                sitorb::TenthBit t;
                t.bit = bit;
                t.soft = bit ? r : -r;
                t.expReliability = std::exp(4.0 * r);
                sitorb::FrameStep(*f, t, settings);
            }
        }
    return std::vector<char>(f->slotChar, f->slotChar + sitorb::kSlots);
}

// One wrong bit in a character is put right: the bit changed is the least reliable
// one, so every valid code with any one of its seven bits decided wrongly (weakly)
// reads back as that code's character.
TEST(SitorBFramer, OneBitRepairRestoresEveryCodeFromAnyBit) {
    std::vector<int> valid;
    for (const CodeRow &r : kCodeTable) valid.push_back(r.code);
    for (const SignalRow &r : kSignals) valid.push_back(r.code);
    struct Case {
        int sent, bit;
    };
    std::vector<Case> cases;
    for (int code : valid)
        for (int bit = 0; bit < 7; bit++) cases.push_back({code, bit});
    for (size_t first = 0; first < cases.size(); first += sitorb::kSlots) {
        std::vector<SlotDecision> slots;
        for (size_t i = first; i < std::min(cases.size(), first + sitorb::kSlots); i++) {
            const int mask = 1 << (6 - cases[i].bit);
            slots.push_back({cases[i].sent ^ mask, mask});
        }
        const std::vector<char> got = ReadRing(slots);
        for (size_t i = 0; i < slots.size(); i++) {
            const Case &c = cases[first + i];
            EXPECT_EQ(got[i], SlotCharOf(c.sent)) << "code " << c.sent << " with code bit " << (6 - c.bit) << " wrong";
        }
    }
}

// The edge cases of the repair: a valid code is used as it is; 0x07 (three 1 bits)
// gets its weakest 0 bit set, whichever that is; only one bit is ever changed, so
// 0x7F, 0x00 and a code with two 1 bits lost stay invalid.
TEST(SitorBFramer, OneBitRepairEdgeCases) {
    struct Case {
        const char *what;
        SlotDecision slot;
        char want;
    };
    const Case cases[] = {
        {"valid, a weak bit", {23, 0x10}, 'T'},
        {"valid, all weak", {113, 0x7F}, 'A'},
        {"0x07, code bit 6 weakest", {0x07, 0x40}, SlotCharOf(0x47)},
        {"0x07, code bit 5 weakest", {0x07, 0x20}, SlotCharOf(0x27)},
        {"0x07, code bit 4 weakest", {0x07, 0x10}, SlotCharOf(0x17)},
        {"0x07, code bit 3 weakest", {0x07, 0x08}, SlotCharOf(0x0F)},
        {"0x07, a weak 1 bit does not matter", {0x07, 0x21}, SlotCharOf(0x27)},
        {"0x78 (four 1 bits, valid)", {0x78, 0x00}, 'a'},
        {"0x7F", {0x7F, 0x01}, 'z'},
        {"0x00", {0x00, 0x04}, 'z'},
        {"two 1 bits of 'E' lost", {53 & ~0x21, 0x21}, 'z'},
    };
    std::vector<SlotDecision> slots;
    for (const Case &c : cases) slots.push_back(c.slot);
    const std::vector<char> got = ReadRing(slots);
    for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(got[i], cases[i].want) << cases[i].what;
}

// The figures row through the framer: a broadcast of FIGS and every code, then LTRS
// and every code, emits both rows of the table character by character.
TEST(SitorBFramer, BothShiftsOfEveryCodeAreEmitted) {
    std::vector<int> codes{kFigures};
    std::string want;
    for (const CodeRow &r : kCodeTable) {
        codes.push_back(r.code);
        want += r.figure;
    }
    codes.push_back(kLetters);
    for (const CodeRow &r : kCodeTable) {
        codes.push_back(r.code);
        want += r.letter;
    }
    EXPECT_EQ(Frame(Decisions(codes, 0.0, 3)), want);
}

// The squelch clock at its limits, one second at a time: a second whose smallest
// centre count is at most the required one restarts it while it is still below the
// limit; at the limit it runs on (output stays closed); it holds at 999.
TEST(SitorBFramer, SquelchClockAtItsLimits) {
    struct Case {
        int secs, tickMinError, maxSecs, required, want;
    };
    const Case cases[] = {
        {28, 0, 30, 0, 0},     {28, 1, 30, 0, 29},    {28, 2, 30, 2, 0},     {28, 3, 30, 2, 29},
        {29, 0, 30, 0, 30},    {30, 0, 30, 0, 31},    {0, 9999, 30, 0, 1},   {997, 0, 1000, 0, 0},
        {998, 9999, 30, 0, 999}, {999, 9999, 30, 0, 999}, {998, 0, 1000, 0, 0}, {0, 0, 1, 0, 1},
    };
    for (const Case &c : cases) {
        auto f = std::make_unique<sitorb::Frame>();
        sitorb::ResetFrame(*f);
        f->secsSinceMinError = c.secs;
        f->tickMinError = c.tickMinError;
        sitorb::FrameSettings s;
        s.maxSecsSinceMinError = c.maxSecs;
        s.requiredMinErrorForSecs = c.required;
        sitorb::SquelchTick(*f, s);
        EXPECT_EQ(f->secsSinceMinError, c.want) << c.secs << " s, centre " << c.tickMinError << ", limit " << c.maxSecs
                                                << ", required " << c.required;
    }
}

}  // namespace
