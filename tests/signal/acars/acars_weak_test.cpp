// Weak and cut ACARS bursts: the repair guided by the reliability of the bits, and
// bursts with a short pre-key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acars_fixture.h"
#include "coding/crc16.h"

namespace acars_test {
namespace {

// A block's bytes from the mode character on (text, terminator, check bytes), as the
// repair sees them, with every bit fully reliable.
struct RawBlock {
    std::vector<uint8_t> raw;
    std::vector<std::array<float, 8>> soft;

    RawBlock() {
        size_t body = 0;
        auto bytes = tsupport::AcarsBlockBytes(
            Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8 FL350 ALT 35000"), 16, &body);
        raw.assign(bytes.begin() + static_cast<long>(body), bytes.end() - 1);  // without DEL
        soft.assign(raw.size(), std::array<float, 8>{1, 1, 1, 1, 1, 1, 1, 1});
    }
    int Size() const { return static_cast<int>(raw.size()); }
    // Bit p (8 * byte + bit) flipped; its reliability set.
    void Flip(int p, float reliability) {
        raw[static_cast<size_t>(p / 8)] ^= static_cast<uint8_t>(1u << (p % 8));
        soft[static_cast<size_t>(p / 8)][static_cast<size_t>(p % 8)] = reliability;
    }
    void Weaken(int p, float reliability) { soft[static_cast<size_t>(p / 8)][static_cast<size_t>(p % 8)] = reliability; }
    uint16_t Syndrome() const {
        coding::Crc16Register r(coding::BitOrder::kLsbFirst, 0);
        for (uint8_t b : raw) r.Byte(b);
        return r.Value();
    }
    bool Repair() {
        return acars::SoftRepair(raw.data(), reinterpret_cast<const float(*)[8]>(soft.data()), Size(), Syndrome());
    }
};

TEST(AcarsSoftRepair, FlipsTheWeakBitsTheCheckNames) {
    struct Flip {
        int byte, bit;
        float reliability;
    };
    struct Case {
        const char *what;
        std::vector<Flip> flips;
        bool repaired;
    } cases[] = {
        {"three characters, weak bits", {{3, 1, 0.1f}, {20, 2, 0.2f}, {28, 4, 0.15f}}, true},
        {"five characters, weak bits", {{1, 0, 0.1f}, {9, 6, 0.1f}, {17, 3, 0.2f}, {25, 5, 0.1f}, {33, 1, 0.3f}}, true},
        {"two characters and two check bits", {{4, 2, 0.1f}, {30, 7, 0.2f}, {-1, 3, 0.1f}, {-2, 6, 0.2f}}, true},
        {"a parity bit and the terminator's parity", {{6, 7, 0.1f}, {-3, 7, 0.1f}, {12, 0, 0.2f}}, true},
        {"a wrong bit received with full confidence", {{3, 1, 0.1f}, {20, 2, 1.0f}, {28, 4, 0.15f}}, false},
        // The wider search: up to nine damaged characters at their weakest bits, and
        // one character with two wrong bits (which its parity cannot see) when both
        // are very weak.
        {"seven damaged characters", {{1, 0, .1f}, {5, 1, .1f}, {9, 2, .1f}, {13, 3, .1f}, {17, 4, .1f}, {21, 5, .1f}, {25, 6, .1f}}, true},
        {"nine damaged characters",
         {{1, 0, .1f}, {5, 1, .1f}, {9, 2, .1f}, {13, 3, .1f}, {17, 4, .1f}, {21, 5, .1f}, {25, 6, .1f}, {29, 0, .1f},
          {33, 1, .2f}},
         true},
        {"ten damaged characters",
         {{1, 0, .1f}, {5, 1, .1f}, {9, 2, .1f}, {13, 3, .1f}, {17, 4, .1f}, {21, 5, .1f}, {25, 6, .1f}, {29, 0, .1f},
          {33, 1, .1f}, {37, 2, .1f}},
         false},
        {"two wrong bits in one character", {{10, 1, 0.1f}, {10, 2, 0.1f}, {20, 3, 0.1f}}, true},
        {"two wrong bits in one character, one not very weak", {{10, 1, 0.1f}, {10, 2, 0.45f}, {20, 3, 0.1f}}, false},
        {"two characters with two wrong bits each", {{10, 1, 0.1f}, {10, 2, 0.1f}, {22, 3, 0.1f}, {22, 5, 0.1f}}, false},
    };
    for (const auto &c : cases) {
        RawBlock b;
        const auto sent = b.raw;
        for (const auto &f : c.flips) {
            int byte = f.byte >= 0 ? f.byte : b.Size() + f.byte;  // -1, -2: check bytes; -3: terminator
            b.Flip(8 * byte + f.bit, f.reliability);
        }
        const auto received = b.raw;
        EXPECT_EQ(b.Repair(), c.repaired) << c.what;
        EXPECT_EQ(b.raw, c.repaired ? sent : received) << c.what;
    }
}

TEST(AcarsSoftRepair, RefusesWhenTwoRepairsFit) {
    // Two weak bits a and b of one character whose single-bit syndromes differ in four
    // bits of the check bytes: flipping a and two of those check bits, or b and the
    // other two, both satisfy the check. The block is refused, not guessed.
    RawBlock clean;
    const int n = clean.Size();
    auto syndromeOf = [&](std::vector<int> flips) {
        RawBlock t;
        for (int p : flips) t.Flip(p, 1);
        return t.Syndrome();
    };
    std::vector<uint16_t> checkSyndrome(16);
    for (int i = 0; i < 16; ++i) checkSyndrome[static_cast<size_t>(i)] = syndromeOf({8 * (n - 2) + i});
    bool built = false;
    for (int ch = 0; ch < n - 3 && !built; ++ch)
        for (int a = 0; a < 7 && !built; ++a)
            for (int b = a + 1; b < 7 && !built; ++b) {
                uint16_t d = syndromeOf({8 * ch + a, 8 * ch + b});
                std::vector<int> checkBits;
                for (int i = 0; i < 16; ++i)
                    if (checkSyndrome[static_cast<size_t>(i)] & d) checkBits.push_back(8 * (n - 2) + i);
                uint16_t covered = 0;
                for (int p : checkBits) covered ^= checkSyndrome[static_cast<size_t>(p - 8 * (n - 2))];
                if (checkBits.size() != 4 || covered != d) continue;
                RawBlock r;
                const auto sent = r.raw;
                r.Flip(8 * ch + a, 0.1f);
                r.Weaken(8 * ch + b, 0.12f);
                r.Flip(checkBits[0], 0.1f);
                r.Flip(checkBits[1], 0.1f);
                r.Weaken(checkBits[2], 0.1f);
                r.Weaken(checkBits[3], 0.1f);
                const auto received = r.raw;
                EXPECT_FALSE(r.Repair()) << "character " << ch << " bits " << a << ", " << b;
                EXPECT_EQ(r.raw, received);
                // The same damage with the alternative's bits confident is repaired.
                RawBlock s;
                s.Flip(8 * ch + a, 0.1f);
                s.Flip(checkBits[0], 0.1f);
                s.Flip(checkBits[1], 0.1f);
                EXPECT_TRUE(s.Repair());
                EXPECT_EQ(s.raw, sent);
                built = true;
            }
    ASSERT_TRUE(built) << "no character with such a pair of bits";
}

TEST(AcarsSoftRepair, RefusesMalformedInput) {
    RawBlock b;
    b.Flip(20, 0.1f);
    EXPECT_FALSE(acars::SoftRepair(b.raw.data(), nullptr, b.Size(), b.Syndrome()));
    EXPECT_FALSE(acars::SoftRepair(nullptr, reinterpret_cast<const float(*)[8]>(b.soft.data()), b.Size(), 1));
    EXPECT_FALSE(acars::SoftRepair(b.raw.data(), reinterpret_cast<const float(*)[8]>(b.soft.data()), 2, 1));
}

class AcarsWeakTest : public AcarsTest {
protected:
// Ten messages with seeded white noise (its power given over 3 kHz), as the test
// transmitter sends them; returns how many came back exactly, and counts the others
// printed.
static int DecodeTen(double snrDb, int preKeyBytes, int check, int &wrong) {
    int exact = 0;
    for (int i = 0; i < 10; ++i) {
        Transmission t;
        const std::string number = "S" + std::to_string(10 + i) + "A";
        t.blocks = {Downlink(".PH-BXR", "H1", static_cast<char>('0' + i), number, "KL1681",
                             "POS N52" + std::to_string(10 + i) + ".3 E004.8 FL350 ALT 35000 SPD 450")};
        t.snrDb = snrDb;
        t.seed = 100 + static_cast<uint64_t>(i);
        t.preKeyBytes = preKeyBytes;
        InitAcarsStuff();
        SetAcarsParity(check, 0);
        const std::string got = Decode(t.Audio());
        const std::string want = Layout0Of(".PH-BXR", "H1", '0' + i,
                                           number + " KL1681 POS N52" + std::to_string(10 + i) +
                                               ".3 E004.8 FL350 ALT 35000 SPD 450");
        if (got == want)
            ++exact;
        else if (!got.empty())
            ++wrong;
    }
    return exact;
}
};

TEST_F(AcarsWeakTest, SoftRepairRecoversWeakMessages) {
    int wrong = 0;
    const int checked = DecodeTen(6, 16, 1, wrong);
    const int repaired = DecodeTen(6, 16, kAcarsCheckAndRepair, wrong);
    EXPECT_GE(repaired, 7);
    EXPECT_GE(repaired, checked + 4);
    EXPECT_EQ(wrong, 0);
}

TEST_F(AcarsWeakTest, EveryBurstAtEveryBitPhaseDecodesAtEightDb) {
    // Bursts at +8 dB, each starting at another fraction of a bit and in other noise.
    // The pre-key's steady tone gives the same arm values at any clock, so the phase
    // reference it leaves turns as the clock is pulled in on the first changes of
    // tone: a reference learnt from its own decisions could be left at a right angle
    // to the arms, and while it turns '+' '*' may come out garbled (each lost a whole
    // burst in 100 of these before).
    int exact = 0, wrong = 0;
    constexpr int kBursts = 100;
    for (int i = 0; i < kBursts; ++i) {
        Transmission t;
        const std::string number = "S" + std::to_string(10 + i % 90) + "A";
        const std::string text = "POS N52" + std::to_string(10 + i % 90) + ".3 E004.8 FL350 ALT 35000 SPD 450";
        t.blocks = {Downlink(".PH-BXR", "H1", static_cast<char>('0' + i % 10), number, "KL1681", text)};
        t.snrDb = 8.0;
        t.seed = 500 + static_cast<uint64_t>(i);
        t.leadSeconds = 0.1 + static_cast<double>(i * 7 % 20) / kRate;
        InitAcarsStuff();
        SetAcarsParity(kAcarsCheckAndRepair, 0);
        const std::string got = Decode(t.Audio());
        if (got == Layout0Of(".PH-BXR", "H1", '0' + i % 10, number + " KL1681 " + text))
            ++exact;
        else if (!got.empty())
            ++wrong;
    }
    EXPECT_EQ(exact, kBursts);
    EXPECT_EQ(wrong, 0);
}

TEST_F(AcarsWeakTest, ShortPreKeyBurstsDecode) {
    // 16, 32 and 128 bits of pre-key before '+' '*', clean and at +10 dB.
    for (int bytes : {2, 4, 16})
        for (double snr : {1000.0, 10.0}) {
            int wrong = 0;
            EXPECT_GE(DecodeTen(snr, bytes, kAcarsCheckAndRepair, wrong), 9) << bytes * 8 << " bits, " << snr << " dB";
            EXPECT_EQ(wrong, 0);
        }
}

}  // namespace
}  // namespace acars_test

namespace acars_test {
namespace {

TEST_F(AcarsTest, ADamagedTerminatorIsFoundByTheBlockCheck) {
    // One bit changed on the air that moves the end of the text. An ETX one bit wrong
    // fails its parity one bit from the terminator: the text goes on, and the two
    // bytes after it are tried as the block check with the terminator restored. A NAK
    // read as ETB (which then fails its parity) ends the text too early: when that
    // block fails its check, the text goes on from it. With the repair on each block
    // comes through; with the check alone it does not, and nothing wrong is printed.
    constexpr int kEtx = -1;
    constexpr int kAcknowledge = 8;  // after the mode and the seven address characters
    struct Case {
        const char *what;
        int at;  // byte from the mode character on, or kEtx
        uint8_t flip;
        int check;
        bool decoded;
    } cases[] = {
        {"bit 5 of ETX, repair on", kEtx, 0x20, kAcarsCheckAndRepair, true},
        {"bit 0 of ETX, repair on", kEtx, 0x01, kAcarsCheckAndRepair, true},
        {"parity bit of ETX, repair on", kEtx, 0x80, kAcarsCheckAndRepair, true},
        {"bit 5 of ETX, check only", kEtx, 0x20, 1, false},
        {"NAK read as ETB, repair on", kAcknowledge, 0x02, kAcarsCheckAndRepair, true},
        {"NAK read as ETB, check only", kAcknowledge, 0x02, 1, false},
    };
    const std::string want = Layout0Of(".PH-BXR", "5V", '2', "S53A KL1681 POS N52.3 E004.8 FL350");
    for (const auto &c : cases) {
        size_t body = 0;
        auto bytes = tsupport::AcarsBlockBytes(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8 FL350"),
                                               16, &body);
        const size_t at = c.at == kEtx ? bytes.size() - 4 : body + static_cast<size_t>(c.at);  // ETX, check, DEL
        ASSERT_EQ(bytes[at], c.at == kEtx ? 0x83 : 0x15) << c.what;
        bytes[at] ^= c.flip;
        const std::vector<float> audio = KeyedBytes(bytes, 9, 48000);
        InitAcarsStuff();
        SetAcarsParity(c.check, 0);
        EXPECT_EQ(Decode(audio), c.decoded ? want : std::string()) << c.what;
    }
}

TEST_F(AcarsTest, CharacterSyncFoundDespiteADamagedPreKey) {
    // Changes on the air to the bytes before the mode character: (index of the byte
    // counted back from the mode character, its new value). 1..5 are SOH, SYN, SYN,
    // '*', '+'; 6 on the pre-key.
    struct Change {
        int back;
        uint8_t value;
    };
    struct Case {
        const char *what;
        int preKeyBytes;
        std::vector<Change> changes;
    } cases[] = {
        {"zeros inside the pre-key", 16, {{7, 0xEF}, {9, 0x7F}}},
        {"a zero in the last pre-key byte", 16, {{6, 0xFB}}},
        {"one wrong bit in '*'", 16, {{4, 0x2A ^ 0x10}}},
        {"one wrong bit in the first SYN", 4, {{3, 0x16 ^ 0x01}}},
        {"one byte of pre-key", 1, {}},
    };
    const std::string want = Layout0Of(".PH-BXR", "5V", '2', "S53A KL1681 POS N52.3 E004.8 FL350");
    for (const auto &c : cases) {
        size_t body = 0;
        auto bytes = tsupport::AcarsBlockBytes(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8 FL350"),
                                               c.preKeyBytes, &body);
        for (const auto &ch : c.changes) bytes[body - static_cast<size_t>(ch.back)] = ch.value;
        const std::vector<float> audio = KeyedBytes(bytes, 8);
        InitAcarsStuff();
        SetAcarsParity(1, 0);
        EXPECT_EQ(Decode(audio), want) << c.what;
    }
}

}  // namespace
}  // namespace acars_test
