// ACARS blocks from the test transmitter decoded back to the exact printed text.
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "tests/signal/acars/acars_fixture.h"

namespace acars_test {
namespace {

const char kTime0[] = "   [14 Nov 2023   22:13:20]";
const char kTime1[] = "   [11/14/2023   22:13]";

TEST_F(AcarsTest, DownlinkPrintsExactlyInTheFirstLayout) {
    Transmission t;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8")};
    std::string got = Decode(t.Audio());
    std::string want = std::string(".PH-BXR  5V 50") + kTime0 + "\rS53A KL1681 POS N52.3 E004.8\r\x01";
    EXPECT_EQ(got, want);
    EXPECT_EQ(GetAcarsGoodPackets(0), 1);
    EXPECT_EQ(GetAcarsBadPackets(0), 0);
}

std::string Layout0(const std::string &address, const std::string &label, int blockId, const std::string &body,
                    const std::string &plane = "") {
    return address + "  " + label + " " + std::to_string(blockId) + kTime0 + plane + "\r" + body + "\r\x01";
}

std::string Layout1(const std::string &address, const std::string &label, int blockId, const std::string &body,
                    const std::string &plane = "") {
    return "\n" + std::string(kTime1) + plane + "\n\xD0" + address + "  " + label + " " + std::to_string(blockId) +
           "\n" + body + "\n\n" + std::string(69, '-') + "\n";
}

TEST_F(AcarsTest, DownlinkPrintsExactlyInTheSecondLayout) {
    acarsFormat = 1;
    Transmission t;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8")};
    EXPECT_EQ(Decode(t.Audio()), Layout1(".PH-BXR", "5V", '2', "S53A KL1681 POS N52.3 E004.8"));
}

// Block variants that must come back exactly, in both layouts.
TEST_F(AcarsTest, BlockVariantsComeBackExactly) {
    struct Case {
        const char *what;
        tsupport::AcarsBlock block;
        std::string body;  // second line as printed
    };
    tsupport::AcarsBlock noText = Downlink(".G-DBCK", "_\x7f", '0', "", "", "");
    noText.hasText = false;
    tsupport::AcarsBlock etb = Downlink(".F-GTAE", "H1", '3', "D65C", "AF7728", "#DFB FIRST BLOCK");
    etb.moreFollows = true;
    tsupport::AcarsBlock uplink = Downlink(".LN-DYY", "Q0", 'A', "", "", "UPLINK TEXT FOR THE CREW", 'x');
    tsupport::AcarsBlock lower = Downlink("N123AB", "SA", 'b', "", "", "0EV", '2');
    Case cases[] = {
        {"downlink", Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3"), "S53A KL1681 POS N52.3"},
        {"downlink without free text", Downlink(".LN-DYY", "Q0", '6', "S47A", "DY083J", ""), "S47A DY083J "},
        {"no text at all", noText, "  "},
        {"more blocks follow (ETB)", etb, "D65C AF7728 #DFB FIRST BLOCK"},
        // Uplinks (block identifier a letter) have no message number or flight: the
        // whole text follows, not split into fields it does not have.
        {"uplink", uplink, "  UPLINK TEXT FOR THE CREW"},
        {"uplink, lower-case block id, short address", lower, "  0EV"},
        {"text with CR and LF", Downlink(".D-ABCD", "H1", '1', "M01A", "LH0001", "LINE1\r\nLINE2"),
         "M01A LH0001 LINE1\r\nLINE2"},
    };
    for (int layout = 0; layout < 2; ++layout) {
        for (const auto &c : cases) {
            acarsFormat = layout;
            Transmission t;
            t.blocks = {c.block};
            std::string address = c.block.address.size() < 7 ? std::string(7 - c.block.address.size(), '.') + c.block.address
                                                              : c.block.address;
            std::string want = layout == 0 ? Layout0(address, c.block.label, c.block.blockId, c.body)
                                           : Layout1(address, c.block.label, c.block.blockId, c.body);
            EXPECT_EQ(Decode(t.Audio()), want) << c.what << ", layout " << layout;
        }
    }
}

TEST_F(AcarsTest, ControlCharactersAreMarked) {
    // 0x07 and 0x01 are no text characters: both show as 0xA4 in either layout (a raw
    // 0x01 would fake the first layout's end-of-message byte). CR and LF pass.
    Transmission t;
    t.blocks = {Downlink(".D-ABCD", "H1", '1', "M01A", "LH0001", "A\x07" "B\x01" "C\rD\nE")};
    auto audio = t.Audio();
    EXPECT_EQ(Decode(audio), Layout0(".D-ABCD", "H1", '1', "M01A LH0001 A\xA4" "B\xA4" "C\rD\nE"));
    acarsFormat = 1;
    EXPECT_EQ(Decode(audio), Layout1(".D-ABCD", "H1", '1', "M01A LH0001 A\xA4" "B\xA4" "C\rD\nE"));
}

TEST_F(AcarsTest, PrintMsgShowsAHostRecordsByteOneAsTheLayoutSays) {
    AcarsMessage m{};
    std::strcpy(m.address, ".D-ABCD");
    std::strcpy(m.label, "H1");
    m.blockId = '2';
    std::strcpy(m.messageNumber, "M01A");
    std::strcpy(m.flight, "LH0001");
    std::strcpy(m.text, "X\x01Y");
    PrintMsg(0, &m);
    EXPECT_EQ(Drain(0), Layout0(".D-ABCD", "H1", '2', "M01A LH0001 X Y"));
    acarsFormat = 1;
    PrintMsg(0, &m);
    EXPECT_EQ(Drain(0), Layout1(".D-ABCD", "H1", '2', "M01A LH0001 X\x01Y"));
    // A record without a single terminator is read within its fields' widths.
    std::memset(&m, 'Z', sizeof m);
    acarsFormat = 0;
    PrintMsg(0, &m);
    std::string got = Drain(0);
    EXPECT_EQ(got.substr(0, 14), "ZZZZZZZ  ZZ 90");
    EXPECT_EQ(got.size(), 14 + std::strlen(kTime0) + 1 + 12 + 256 + 2);
}

TEST_F(AcarsTest, AircraftListNamesTheAircraft) {
    AcarsAircraftRecord list[3] = {};
    std::strcpy(list[0].registration, ".G-DBCK");
    std::strcpy(list[0].description, "A319 British Airways");
    std::strcpy(list[1].registration, ".PH-BXR");
    std::strcpy(list[1].description, "B737-800 KLM");
    std::strcpy(list[2].registration, ".LN-DYY");
    std::strcpy(list[2].description, "beyond the count the host gave");
    Transmission t;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "X"), Downlink(".LN-DYY", "Q0", '4', "S46A", "DY083J", "")};
    auto audio = t.Audio();
    AcarsSetAircraftList(list, 2);
    EXPECT_EQ(Decode(audio), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 X", "[B737-800 KLM]") +
                                 Layout0(".LN-DYY", "Q0", '4', "S46A DY083J "));
    acarsFormat = 1;
    EXPECT_EQ(Decode(audio), Layout1(".PH-BXR", "5V", '2', "S53A KL1681 X", "[B737-800 KLM]") +
                                 Layout1(".LN-DYY", "Q0", '4', "S46A DY083J "));
    acarsFormat = 0;
    for (int count : {0, -5}) {
        AcarsSetAircraftList(list, count);
        EXPECT_EQ(Decode(audio), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 X") +
                                     Layout0(".LN-DYY", "Q0", '4', "S46A DY083J ")) << count;
    }
    // Records that fill their fields without a terminator are read within them.
    AcarsAircraftRecord full;
    std::memcpy(full.registration, ".PH-BXRQ", 8);
    std::memset(full.description, 'D', sizeof full.description);
    AcarsSetAircraftList(&full, 1);
    DisplayPlaneInfo(".PH-BXRQ", 0);
    EXPECT_EQ(Drain(0), "[" + std::string(64, 'D') + "]");
    DisplayPlaneInfo(".PH-BXR", 0);
    EXPECT_EQ(Drain(0), "");
}

TEST_F(AcarsTest, BlockCheckSwitch) {
    // The same block with its check damaged, and with one text character's bit flipped
    // (a parity error the block check catches).
    struct Case {
        const char *what;
        int damage;  // 0: check byte, 1: a text bit
    } cases[] = {{"damaged check", 0}, {"parity error in the text", 1}};
    for (const auto &c : cases) {
        size_t body = 0;
        auto bytes = tsupport::AcarsBlockBytes(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "ABC"), 16, &body);
        if (c.damage == 0)
            bytes[bytes.size() - 3] ^= 0x10;
        else
            bytes[body + 13 + 10 + 1] ^= 0x04;  // 'B' -> 'F' with the wrong parity
        const std::vector<float> audio = KeyedBytes(bytes, 3);
        for (int check : {1, 0}) {
            SetAcarsParity(check, 0);
            ResetAcarsGoodBadPackets(0);
            std::string got = Decode(audio);
            if (check) {
                EXPECT_EQ(got, "") << c.what;
                EXPECT_EQ(GetAcarsBadPackets(0), 1) << c.what;
                EXPECT_EQ(GetAcarsGoodPackets(0), 0) << c.what;
            } else {
                EXPECT_EQ(got, Layout0(".PH-BXR", "5V", '2', c.damage ? "S53A KL1681 AFC" : "S53A KL1681 ABC")) << c.what;
                EXPECT_EQ(GetAcarsGoodPackets(0), 1) << c.what;
                EXPECT_EQ(GetAcarsBadPackets(0), 0) << c.what;
            }
        }
    }
}

TEST_F(AcarsTest, RepairOfOneOrTwoWrongBits) {
    // Bits flipped on the air, as (character index from the mode character, bit);
    // index -1 and -2 are the first and second check byte.
    struct Flip {
        int index, bit;
    };
    struct Case {
        const char *what;
        std::vector<Flip> flips;
        bool repaired;
    } cases[] = {
        {"one text bit", {{25, 3}}, true},
        {"a parity bit", {{2, 7}}, true},
        {"bits in two characters", {{1, 0}, {30, 6}}, true},
        {"a check bit", {{-1, 5}}, true},
        {"a text bit and a check bit", {{14, 1}, {-2, 0}}, true},
        {"three characters", {{3, 1}, {20, 2}, {28, 4}}, false},
        {"two bits of one character", {{20, 1}, {20, 2}}, false},
    };
    const std::string want = Layout0(".PH-BXR", "5V", '2', "S53A KL1681 POS N52.3 E004.8 FL350");
    for (const auto &c : cases) {
        size_t body = 0;
        auto bytes = tsupport::AcarsBlockBytes(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8 FL350"), 16,
                                               &body);
        for (const auto &f : c.flips) {
            size_t at = f.index >= 0 ? body + static_cast<size_t>(f.index) : bytes.size() - 2 - static_cast<size_t>(f.index + 2);
            bytes[at] ^= static_cast<uint8_t>(1u << f.bit);
        }
        std::vector<float> audio(4800, 0.0f);
        double phase = 0;
        int previous = 1;
        tsupport::AppendAcarsAudio(audio, tsupport::AcarsBits(bytes), kRate, phase, previous);
        audio.resize(audio.size() + 4800, 0.0f);
        tsupport::Noise(8).AddRms(audio, 1e-3);
        for (float &x : audio) x *= static_cast<float>(kLevel);
        for (int check : {2, 1}) {
            SetAcarsParity(check, 0);
            ResetAcarsGoodBadPackets(0);
            bool repairs = check == 2 && c.repaired;
            EXPECT_EQ(Decode(audio), repairs ? want : "") << c.what << ", check " << check;
            EXPECT_EQ(GetAcarsGoodPackets(0), repairs ? 1 : 0) << c.what << ", check " << check;
            EXPECT_EQ(GetAcarsBadPackets(0), repairs ? 0 : 1) << c.what << ", check " << check;
        }
    }
}

// Audio of a block given as the bytes on the air: `head` (pre-key to SOH), `body`
// (mode up to the character before the check), the check (low byte first) and DEL.
std::vector<float> AirAudio(const std::vector<uint8_t> &head, const std::vector<uint8_t> &body, uint16_t check,
                            uint64_t seed) {
    std::vector<uint8_t> bytes = head;
    bytes.insert(bytes.end(), body.begin(), body.end());
    bytes.push_back(static_cast<uint8_t>(check & 0xFF));
    bytes.push_back(static_cast<uint8_t>(check >> 8));
    bytes.push_back(tsupport::AcarsOddParity(0x7F));
    std::vector<float> audio(4800, 0.0f);
    double phase = 0;
    int previous = 1;
    tsupport::AppendAcarsAudio(audio, tsupport::AcarsBits(bytes), kRate, phase, previous);
    audio.resize(audio.size() + 4800, 0.0f);
    tsupport::Noise(seed).AddRms(audio, 1e-3);
    for (float &x : audio) x *= static_cast<float>(kLevel);
    return audio;
}

bool IsTerminator(uint8_t c) { return (c & 0x7F) == 0x03 || (c & 0x7F) == 0x17; }

// Two wrong bits where a second pair of bits would also make the block check right:
// the block cannot be told from another valid one, so it is refused, not repaired to
// either. Both shapes the repair tries: one bit in each of two characters (both with
// a parity error), and one bit in a character and one in the check.
TEST_F(AcarsTest, RepairIsRefusedWhenTwoRepairsFit) {
    std::string text;
    for (int i = 0; i < 16; ++i) text += "POS N52" + std::to_string(i % 10) + " E";
    size_t bodyStart = 0;
    const auto sent = tsupport::AcarsBlockBytes(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", text), 16, &bodyStart);
    const std::vector<uint8_t> head(sent.begin(), sent.begin() + static_cast<long>(bodyStart));
    const std::vector<uint8_t> body(sent.begin() + static_cast<long>(bodyStart), sent.end() - 3);
    const uint16_t check = tsupport::AcarsBcs(body.data(), body.size());
    // The check is linear: what a pattern of flipped bits changes in it is the check
    // of the pattern alone. unit[j][bit] is that change for one bit of character j; a
    // flipped bit k of the check changes it by 1 << k.
    const size_t firstText = 13 + 10, lastText = body.size() - 2;  // after the message number and flight
    std::vector<std::array<uint16_t, 8>> unit(body.size());
    for (size_t j = firstText; j <= lastText; ++j)
        for (int bit = 0; bit < 8; ++bit) {
            std::vector<uint8_t> e(body.size(), 0);
            e[j] = static_cast<uint8_t>(1u << bit);
            unit[j][static_cast<size_t>(bit)] = tsupport::AcarsBcs(e.data(), e.size());
        }
    // A wrong bit on the air: character j (kCheck: the check) and its bit.
    constexpr size_t kCheck = SIZE_MAX;
    struct Bit {
        size_t j;
        int bit;
    };
    auto changeOf = [&](const Bit &b) {
        return b.j == kCheck ? static_cast<uint16_t>(1u << b.bit) : unit[b.j][static_cast<size_t>(b.bit)];
    };
    // Sent: flips a1, b1; the other fitting repair: a2, b2 (a2 in a1's character, b2 in
    // b1's). Neither the damaged nor the other repaired characters may read as a
    // terminator (the framer would end the text there).
    struct Ambiguity {
        Bit a1, b1, a2, b2;
    };
    auto fits = [&](const Ambiguity &x) {
        if ((changeOf(x.a1) ^ changeOf(x.b1)) != (changeOf(x.a2) ^ changeOf(x.b2))) return false;
        for (const Bit *p : {&x.a1, &x.b1})
            if (p->j != kCheck && IsTerminator(body[p->j] ^ (1u << p->bit))) return false;
        for (const auto &[p, q] : {std::pair{&x.a1, &x.a2}, std::pair{&x.b1, &x.b2}})
            if (p->j != kCheck && IsTerminator(body[p->j] ^ (1u << p->bit) ^ (1u << q->bit))) return false;
        return true;
    };
    auto search = [&](bool withCheck) -> std::optional<Ambiguity> {
        for (size_t j1 = firstText; j1 <= lastText; ++j1)
            for (int a = 0; a < 8; ++a)
                for (int a2 = a + 1; a2 < 8; ++a2) {
                    if (withCheck) {
                        for (int b = 0; b < 16; ++b)
                            for (int b2 = 0; b2 < 16; ++b2) {
                                const Ambiguity x{{j1, a}, {kCheck, b}, {j1, a2}, {kCheck, b2}};
                                if (b != b2 && fits(x)) return x;
                            }
                        continue;
                    }
                    for (size_t j2 = j1 + 1; j2 <= lastText; ++j2)
                        for (int b = 0; b < 8; ++b)
                            for (int b2 = b + 1; b2 < 8; ++b2) {
                                const Ambiguity x{{j1, a}, {j2, b}, {j1, a2}, {j2, b2}};
                                if (fits(x)) return x;
                            }
                }
        return std::nullopt;
    };
    for (bool withCheck : {false, true}) {
        const char *what = withCheck ? "a character and the check" : "two characters";
        const std::optional<Ambiguity> found = search(withCheck);
        ASSERT_TRUE(found) << what << ": no pair of equivalent repairs in this text";
        const Ambiguity &x = *found;
        std::vector<uint8_t> received = body, other = body;
        uint16_t receivedCheck = check, otherCheck = check;
        auto flip = [](std::vector<uint8_t> &b, uint16_t &c, const Bit &bit) {
            if (bit.j == kCheck)
                c = static_cast<uint16_t>(c ^ (1u << bit.bit));
            else
                b[bit.j] = static_cast<uint8_t>(b[bit.j] ^ (1u << bit.bit));
        };
        flip(received, receivedCheck, x.a1);
        flip(received, receivedCheck, x.b1);
        for (const Bit &b : {x.a1, x.b1, x.a2, x.b2}) flip(other, otherCheck, b);
        // The other block is a valid one too, every parity right, and not the sent one.
        ASSERT_EQ(tsupport::AcarsBcs(other.data(), other.size()), otherCheck) << what;
        ASSERT_NE(other, body) << what;
        for (size_t j = 0; j < other.size(); ++j) ASSERT_EQ(tsupport::AcarsOddParity(other[j] & 0x7F), other[j]) << what;
        const std::vector<float> audio = AirAudio(head, received, receivedCheck, 5);
        for (int mode : {kAcarsCheckAndRepair, 1}) {
            SetAcarsParity(mode, 0);
            ResetAcarsGoodBadPackets(0);
            EXPECT_EQ(Decode(audio), "") << what << ", check " << mode << ", characters " << x.a1.j << " and " << x.b1.j;
            EXPECT_EQ(GetAcarsGoodPackets(0), 0) << what << ", check " << mode;
            EXPECT_EQ(GetAcarsBadPackets(0), 1) << what << ", check " << mode;
        }
    }
    // Two wrong bits that only one repair fits, in the same block, are repaired: the
    // refusals above are the ambiguity, not the damage.
    SetAcarsParity(kAcarsCheckAndRepair, 0);
    ResetAcarsGoodBadPackets(0);
    std::vector<uint8_t> single = body;
    single[firstText] ^= 0x02;
    single[lastText] ^= 0x10;
    EXPECT_EQ(Decode(AirAudio(head, single, check, 6)), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 " + text));
    EXPECT_EQ(GetAcarsGoodPackets(0), 1);
}

// A repair may not move where the text ends. Each case is a block whose check fits
// exactly one flipped bit, but that flip would leave the last character before the
// check something other than ETX or ETB, or would put an ETX inside the text: such a
// block is bad, not good. The last row is the same construction with the terminator
// untouched, which is repaired.
TEST_F(AcarsTest, RepairNeverMovesTheTerminator) {
    size_t bodyStart = 0;
    const auto sent = tsupport::AcarsBlockBytes(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "ABCDE"), 16, &bodyStart);
    const std::vector<uint8_t> head(sent.begin(), sent.begin() + static_cast<long>(bodyStart));
    const std::vector<uint8_t> block(sent.begin() + static_cast<long>(bodyStart), sent.end() - 3);  // mode .. ETX
    const size_t etx = block.size() - 1, charC = etx - 3;
    ASSERT_EQ(block[etx], 0x83);
    ASSERT_EQ(block[charC], 'C');
    struct Case {
        const char *what;
        std::vector<uint8_t> fitting;  // the block the check was computed over
        size_t at;                     // the character whose bit 6 is flipped on the air
        bool good;
    };
    // "S53A KL1681 ABC" then, on the air, 'C' -> 0x03: the framer ends the text there
    // and the next two characters happen to be the check of the text up to 'C'.
    std::vector<uint8_t> upToC(block.begin(), block.begin() + static_cast<long>(charC) + 1);
    // ETX in place of 'C', its bit 6 flipped on the air (0xC3): the check fits an ETX
    // inside the text.
    std::vector<uint8_t> inner = block;
    inner[charC] = 0x83;
    const Case cases[] = {
        {"the flip would take the terminator away", upToC, charC, false},
        {"the flip would put ETX inside the text", inner, charC, false},
        {"a text bit, the terminator untouched", block, charC - 1, true},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> received = c.fitting;
        received[c.at] ^= 0x40;
        const uint16_t check = tsupport::AcarsBcs(c.fitting.data(), c.fitting.size());
        const std::vector<float> audio = AirAudio(head, received, check, 7);
        SetAcarsParity(kAcarsCheckAndRepair, 0);
        ResetAcarsGoodBadPackets(0);
        EXPECT_EQ(Decode(audio), c.good ? Layout0(".PH-BXR", "5V", '2', "S53A KL1681 ABCDE") : "") << c.what;
        EXPECT_EQ(GetAcarsGoodPackets(0), c.good ? 1 : 0) << c.what;
        EXPECT_EQ(GetAcarsBadPackets(0), c.good ? 0 : 1) << c.what;
    }
}

TEST_F(AcarsTest, OverlongTextIsDroppedOrClosed) {
    std::string text(300, 'T');
    Transmission t;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", text)};
    auto audio = t.Audio();
    EXPECT_EQ(Decode(audio), "");
    EXPECT_EQ(GetAcarsBadPackets(0), 1);
    SetAcarsParity(0, 0);
    ResetAcarsGoodBadPackets(0);
    // Closed at 244 characters: 23 of fields and 221 of text.
    EXPECT_EQ(Decode(audio), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 " + std::string(221, 'T')));
    EXPECT_EQ(GetAcarsGoodPackets(0), 1);
}

// The text limit at its boundary: 243 stored characters (mode to the last text
// character; 23 of them are the fields before the free text) are a block, the 244th
// drops it with the check on and closes it there without.
TEST_F(AcarsTest, TextLimitAtItsBoundary) {
    struct Case {
        int freeText;  // characters after message number and flight
        bool kept;     // with the check on
        int printedWithoutCheck;
    } cases[] = {{219, true, 219}, {220, true, 220}, {221, false, 221}, {222, false, 221}};
    for (const Case &c : cases) {
        const std::string text(static_cast<size_t>(c.freeText), 'T');
        Transmission t;
        t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", text)};
        const auto audio = t.Audio();
        SetAcarsParity(1, 0);
        ResetAcarsGoodBadPackets(0);
        EXPECT_EQ(Decode(audio), c.kept ? Layout0(".PH-BXR", "5V", '2', "S53A KL1681 " + text) : "") << c.freeText;
        EXPECT_EQ(GetAcarsGoodPackets(0), c.kept ? 1 : 0) << c.freeText;
        EXPECT_EQ(GetAcarsBadPackets(0), c.kept ? 0 : 1) << c.freeText;
        SetAcarsParity(0, 0);
        ResetAcarsGoodBadPackets(0);
        EXPECT_EQ(Decode(audio),
                  Layout0(".PH-BXR", "5V", '2', "S53A KL1681 " + std::string(static_cast<size_t>(c.printedWithoutCheck), 'T')))
            << c.freeText << ", check off";
        EXPECT_EQ(GetAcarsGoodPackets(0), 1) << c.freeText << ", check off";
    }
}

TEST_F(AcarsTest, SignalConditions) {
    struct Case {
        const char *what;
        double gain;
        double snrDb;
        double lead;
        int chunk;
    } cases[] = {
        {"inverted", -kLevel, 1000, 0.1, 48000},
        {"quiet", 60, 1000, 0.1, 48000},
        {"loud", 30000, 1000, 0.1, 48000},
        {"noisy lead-in", kLevel, 20, 0.7, 48000},
        {"small chunks", kLevel, 1000, 0.1, 1001},
        {"one-sample chunks", kLevel, 1000, 0.1, 1},
        {"after 2 s of digital silence", kLevel, 1000, 2.0, 48000},
    };
    for (const auto &c : cases) {
        Transmission t;
        t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8")};
        t.gain = c.gain;
        t.snrDb = c.snrDb;
        t.leadSeconds = c.lead;
        auto audio = t.Audio();
        if (c.lead >= 2.0)
            for (size_t i = 0; i < static_cast<size_t>(1.9 * kRate); ++i) audio[i] = 0;
        EXPECT_EQ(Decode(audio, 0, c.chunk), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 POS N52.3 E004.8")) << c.what;
    }
}

TEST_F(AcarsTest, CharacterSyncIsFoundWhenTheClockSlipsInTheBitSync) {
    // The pre-key is one steady tone and holds no bit timing, so the bit clock settles
    // only once '+' and '*' arrive and may slip a bit or two meanwhile; the pre-key's
    // end then misplaces the characters that follow. A train of clean blocks, each
    // after a pause of receiver noise, must decode block for block.
    Transmission t;
    std::string want;
    for (int i = 0; i < 60; ++i) {
        std::string number = "S" + std::to_string(10 + i) + "A";
        t.blocks.push_back(Downlink(".PH-BXR", "5V", static_cast<char>('0' + i % 10), number, "KL1681", "POS N52.3 E004.8"));
        want += Layout0(".PH-BXR", "5V", '0' + i % 10, number + " KL1681 POS N52.3 E004.8");
    }
    t.gapSeconds = 0.2;
    t.snrDb = 25;
    t.seed = 21;
    EXPECT_EQ(Decode(t.Audio()), want);
    EXPECT_EQ(GetAcarsGoodPackets(0), 60);
}

TEST_F(AcarsTest, BackToBackBlocks) {
    Transmission t;
    t.gapSeconds = 0.0;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "ONE"), Downlink(".G-DBCK", "Q0", '9', "S63A", "BA031T", "TWO"),
                Downlink(".LN-DYY", "Q0", '4', "S46A", "DY083J", "THREE")};
    EXPECT_EQ(Decode(t.Audio()), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 ONE") +
                                     Layout0(".G-DBCK", "Q0", '9', "S63A BA031T TWO") +
                                     Layout0(".LN-DYY", "Q0", '4', "S46A DY083J THREE"));
    EXPECT_EQ(GetAcarsGoodPackets(0), 3);
}

TEST_F(AcarsTest, NoisyBlocksDecodeExactly) {
    // 10 dB over the 3 kHz audio band: every seed decodes, nothing is made up.
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        Transmission t;
        t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8 FL350")};
        t.snrDb = 10;
        t.seed = seed;
        EXPECT_EQ(Decode(t.Audio()), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 POS N52.3 E004.8 FL350")) << seed;
    }
    EXPECT_EQ(GetAcarsBadPackets(0), 0);
}

TEST_F(AcarsTest, AmReceiverAudioDecodes) {
    // The MSK audio modulates a carrier to 60 %; noise joins at the receiver's input
    // (25 kHz channel, 20 dB carrier to noise) before envelope detection.
    Transmission t;
    t.blocks = {Downlink(".F-GTAE", "H1", '3', "D65C", "AF7728", "#DFB00000/V206")};
    t.gain = 1.0;
    auto msk = t.Audio();
    auto audio = tsupport::AmReceiverAudio(msk, 0.6, 20, 25000, kRate, 11);
    for (float &x : audio) x *= static_cast<float>(kLevel);
    EXPECT_EQ(Decode(audio), Layout0(".F-GTAE", "H1", '3', "D65C AF7728 #DFB00000/V206"));
}

TEST_F(AcarsTest, NoiseAloneMakesNoMessages) {
    std::vector<float> noise(static_cast<size_t>(3 * kRate), 0.0f);
    tsupport::Noise(99).AddRms(noise, kLevel);
    for (int check : {1, 2}) {
        SetAcarsParity(check, 0);
        EXPECT_EQ(Decode(noise), "") << check;
        EXPECT_EQ(GetAcarsGoodPackets(0), 0) << check;
    }
}

TEST_F(AcarsTest, FrameEndingAtTheCheckWaitsForOneMoreByte) {
    auto bytes = tsupport::AcarsBlockBytes(Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "X"));
    bytes.pop_back();  // no DEL, and no audio after the check
    std::vector<float> audio(4800, 0.0f);
    double phase = 0;
    int previous = 1;
    tsupport::AppendAcarsAudio(audio, tsupport::AcarsBits(bytes), kRate, phase, previous);
    for (float &x : audio) x *= static_cast<float>(kLevel);
    EXPECT_EQ(Decode(audio), "");
    std::vector<float> more(4800);
    tsupport::Noise(5).AddRms(more, 100);
    EXPECT_EQ(Decode(more), Layout0(".PH-BXR", "5V", '2', "S53A KL1681 X"));
}

}  // namespace
}  // namespace acars_test
