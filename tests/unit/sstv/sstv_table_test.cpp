// The mode table, the VIS lookup, the host's mode block and the checks on what the
// host hands in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoders/sstv/sstv_internal.h"
#include "tarvik_sstv.h"

namespace {

// Checks the SSTV mode table and the host calls around it against a hand-written copy of the 45
// built-in rows. A mode is reached either by its table index or by its VIS code, and
// GetVisCodeIndex leads from the second to the first. The table and the receiver's settings are
// shared by the whole process, so a test calls DefineSSTVModes or InitSstvStuff before it relies
// on them. Bad input is expected to return -1, and several tests then read the status block to see
// what the host would see.
struct Row {
    const char *name;
    uint32_t code, scheme, width, lines;
    // Milliseconds for one transmitted line, not for one picture row: some modes carry two rows in
    // a line.
    double lineTime;
};

// The built-in modes in table order. Line periods follow the published timings (the
// transmitter sends exactly these).
const Row kRows[45] = {
    {"Martin 1", 44, 3, 320, 256, 446.446},        {"Martin 1", 126, 3, 320, 256, 446.446},
    {"Martin 2", 40, 3, 320, 256, 226.798},        {"Martin 3", 36, 3, 320, 256, 446.446},
    {"Martin 4", 32, 3, 320, 256, 226.798},        {"Scottie 1", 60, 2, 320, 256, 428.22},
    {"Scottie 2", 56, 2, 320, 256, 277.692},       {"Scottie 3", 52, 2, 320, 256, 428.22},
    {"Scottie 4", 48, 2, 320, 256, 277.692},       {"Scottie DX", 76, 2, 320, 256, 1050.3},
    {"Robot 8", 2, 0, 160, 128, 66.893},           {"Robot 12", 6, 0, 160, 128, 100},
    {"Robot 24", 10, 0, 320, 256, 100},            {"Robot 36", 14, 0, 320, 256, 150},
    {"SC-2-60", 59, 4, 320, 256, 240.3975},        {"SC-2-120", 63, 4, 320, 256, 475.5225},
    {"SC-2-180", 55, 4, 320, 256, 711.0225},       {"Robot 12 Color", 0, 5, 160, 120, 100},
    {"Robot 24 Color", 4, 6, 160, 120, 200},       {"Robot 36 Color", 8, 7, 320, 240, 150},
    {"Robot 72 Color", 12, 8, 320, 240, 300},      {"PD50", 93, 9, 320, 256, 194.08},
    {"PD90", 99, 9, 320, 256, 351.52},             {"PD120", 95, 9, 640, 496, 254.24},
    {"PD160", 98, 9, 512, 400, 402.208},           {"PD180", 96, 9, 640, 496, 377.12},
    {"PD240", 97, 9, 640, 496, 500},               {"PD290", 94, 9, 640, 616, 468.64},
    {"P3", 113, 10, 640, 496, 409.375},            {"P5", 114, 10, 640, 496, 614.0625},
    {"P7", 115, 10, 640, 496, 818.75},             {"MP73", 0x2523, 11, 320, 256, 285},
    {"MP115", 0x2923, 11, 320, 256, 451},          {"MP140", 0x2A23, 11, 320, 256, 545},
    {"MP175", 0x2C23, 11, 320, 256, 685},          {"MR73", 0x4523, 12, 320, 256, 286.3},
    {"MR90", 0x4623, 12, 320, 256, 352.3},         {"MR115", 0x4923, 12, 320, 256, 450.3},
    {"MR140", 0x4A23, 12, 320, 256, 548.3},        {"MR175", 0x4C23, 12, 320, 256, 684.3},
    {"ML180", 0x8523, 12, 640, 496, 363.3},        {"ML240", 0x8623, 12, 640, 496, 483.3},
    {"ML280", 0x8923, 12, 640, 496, 565.3},        {"ML320", 0x8A23, 12, 640, 496, 645.3},
    {"AVT-90", 68, 13, 320, 240, 375},
};

// Before any mode is chosen the transmitter has nothing to send.
TEST(SstvTransmitter, NothingToSendBeforeAModeIsChosen) {
    InitSstvStuff();
    // The two calls report the same state differently: the length is -1, while the start returns 0
    // samples.
    EXPECT_EQ(SstvTransmitLength(0), -1);
    int16_t buf[16];
    EXPECT_EQ(SstvStartTransmit(buf, 0), 0);
}

TEST(SstvModes, BuiltInTableRowByRow) {
    // The return value is the number of modes in the table, so valid indexes run from 0 to 44.
    EXPECT_EQ(DefineSSTVModes(), 45u);
    for (int i = 0; i < 45; ++i) {
        SCOPED_TRACE(kRows[i].name);
        const sstv::Mode *m = sstv::ModeAt(i);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->name, kRows[i].name);
        EXPECT_EQ(m->visCode, kRows[i].code);
        EXPECT_EQ(m->colourScheme, kRows[i].scheme);
        EXPECT_EQ(m->width, kRows[i].width);
        EXPECT_EQ(m->numLines, kRows[i].lines);
        EXPECT_NEAR(m->lineTime, kRows[i].lineTime, 1e-9);
        EXPECT_EQ(m->dontDecode, 0u);
    }
    // A second initialisation does not double the table.
    InitSstvStuff();
    EXPECT_EQ(DefineSSTVModes(), 45u);
}

// Bit 7 of a one-byte code is ignored, and its parity is not checked: 172 is 44 + 128 and finds
// row 0, while 134 is 6 + 128 and finds row 11, although 6 has an even number of ones. Two-byte
// codes keep their high bits, as 0x8A23 gives 43. Code 0 is a real mode (row 17), so only -1 means
// not found.
TEST(SstvModes, LookupKey) {
    DefineSSTVModes();
    const std::pair<int, int> cases[] = {{44, 0},  {172, 0}, {126, 1},      {0x2523, 31}, {0, 17},
                                         {134, 11}, {68, 44}, {0x0123, -1},  {1, -1},      {0x8A23, 43}};
    for (auto [code, index] : cases) EXPECT_EQ(GetVisCodeIndex(code), index) << code;
}

// The transmitter's line period is the table's for every mode.
TEST(SstvModes, TransmittedLinePeriodIsTheTableLineTime) {
    DefineSSTVModes();
    for (int i = 0; i < 45; ++i) {
        const sstv::Mode &m = *sstv::ModeAt(i);
        SCOPED_TRACE(m.name);
        // PictureDuration covers the picture without the VIS header, so only the extras of two
        // colour schemes are added to the rows.
        double expect = sstv::SentRows(m) * m.lineTime;
        if (m.colourScheme == 2) expect += 9.0;                  // Scottie's first sync
        // 32 x 17 x 9.765625 is 5312.5 ms, sent once before the picture.
        if (m.colourScheme == 13) expect += 32 * 17 * 9.765625;  // AVT header
        EXPECT_NEAR(sstv::PictureDuration(m), expect, 1e-6 * expect);
    }
}

TEST(SstvModes, InfoBlockLayoutInAnExactBuffer) {
    DefineSSTVModes();
    // 20 bytes of fields and "AVT-90" with its NUL: nothing past them is written.
    auto block = std::make_unique<uint8_t[]>(27);
    // The argument is a table index, not a VIS code: 44 is the last row, AVT-90, whose code is 68.
    ASSERT_EQ(GetSstvModeInfo(44, block.get()), 0);
    uint32_t vis, lines, width;
    double lt;
    std::memcpy(&vis, block.get(), 4);
    std::memcpy(&lines, block.get() + 4, 4);
    std::memcpy(&lt, block.get() + 8, 8);
    std::memcpy(&width, block.get() + 16, 4);
    EXPECT_EQ(vis, 68u);
    EXPECT_EQ(lines, 240u);
    EXPECT_EQ(lt, 375.0);
    EXPECT_EQ(width, 320u);
    EXPECT_STREQ(reinterpret_cast<const char *>(block.get() + 20), "AVT-90");
    SstvModeInfo info{};
    // 45 is the first index past the built-in table, and 0xFFFFFFFF would be -1 if it were taken
    // as signed.
    EXPECT_EQ(GetSstvModeInfo(45, &info), -1);
    EXPECT_EQ(GetSstvModeInfo(0xFFFFFFFFu, &info), -1);
    EXPECT_EQ(GetSstvModeInfo(0, nullptr), -1);
}

// Unlike the lookup, this list does not drop the parity bit: 172 matches no row, while 44 marks
// row 0. Row 1 is also called Martin 1 but has code 126, so it stays enabled. The name plays no
// part.
TEST(SstvModes, DontDecodeComparesCodesExactly) {
    DefineSSTVModes();
    const uint32_t withParity = 172, plain = 44;
    SetSstvDontDecodeModes(1, &withParity);
    for (int i = 0; i < 45; ++i) EXPECT_EQ(sstv::ModeAt(i)->dontDecode, 0u);
    SetSstvDontDecodeModes(1, &plain);
    EXPECT_EQ(sstv::ModeAt(0)->dontDecode, 1u);
    EXPECT_EQ(sstv::ModeAt(1)->dontDecode, 0u);
    // An empty list enables every mode again, which also keeps the setting from reaching later
    // tests.
    SetSstvDontDecodeModes(0, nullptr);
    EXPECT_EQ(sstv::ModeAt(0)->dontDecode, 0u);
}

TEST(SstvHostInput, IndicesOutsideTheTableAreRefused) {
    InitSstvStuff();
    SstvStatus before{};
    GetSstvStatus(&before);
    // The count comes from the status and not from the constant 45, because modes added earlier in
    // the process would make 45 a valid index.
    const uint32_t count = static_cast<uint32_t>(before.numVisModes);
    EXPECT_EQ(StartSstvDecode(count), -1);
    EXPECT_EQ(StartSstvDecode(0xFFFFFFFFu), -1);
    EXPECT_EQ(ChangeSstvMode(count), -1);
    EXPECT_EQ(SetSstvDecodeState(7), -1);
    SstvStatus after{};
    GetSstvStatus(&after);
    // A refused call must have no side effect: the decode state and the code are still those read
    // before the calls.
    EXPECT_EQ(after.sstvDecodeState, before.sstvDecodeState);
    EXPECT_EQ(after.visCode, before.visCode);
}

TEST(SstvHostInput, SkewAndOffsetOutOfRangeAreRefused) {
    InitSstvStuff();
    EXPECT_EQ(SetSstvSkew(NAN), -1);
    EXPECT_EQ(SetSstvSkew(1e300), -1);
    EXPECT_EQ(SetSstvSkew(0), -1);
    EXPECT_EQ(SetSstvOffset(NAN), -1);
    EXPECT_EQ(SetSstvOffset(-1e12), -1);
    EXPECT_EQ(SetSstvSkew(1.001), 0);
    // The call is accepted, yet the status below reports an offset of 0.0, whereas the skew is
    // reported as it was set.
    EXPECT_EQ(SetSstvOffset(6.6), 0);
    SstvStatus s{};
    GetSstvStatus(&s);
    EXPECT_DOUBLE_EQ(s.skew, 1.001);
    EXPECT_DOUBLE_EQ(s.offset, 0.0);
    // A redraw asked for with unusable values draws with safe ones.
    EXPECT_EQ(DrawTheSSTVImage(44, NAN, 1e300), 0);
    // Usable numbers do not help an unknown code. A known one returns its table index, which is 0
    // for code 44.
    EXPECT_EQ(DrawTheSSTVImage(0x0123, 1.0, 0.0), -1);
}

TEST(SstvHostInput, RecordingRatesAndSizes) {
    InitSstvStuff();
    std::vector<int16_t> s(1000, 0);
    EXPECT_EQ(SstvDecodeBlock(1000, s.data(), 0, 3999), -1);
    EXPECT_EQ(SstvDecodeBlock(1000, nullptr, 0, 44100), -1);
    EXPECT_EQ(SstvDecodeBlock(0, s.data(), 0, 44100), -1);
    // The expected length is 1000 x 44100 / rate: 8000 Hz gives 5512.5 samples and 48000 Hz gives
    // 918.75.
    const std::pair<uint32_t, double> rates[] = {{44100, 1000}, {22050, 2000}, {8000, 5512.5}, {48000, 918.75}};
    for (auto [rate, expect] : rates) {
        ASSERT_EQ(SstvDecodeBlock(1000, s.data(), 0, rate), 0);
        SstvStatus st{};
        GetSstvStatus(&st);
        // The margin of 40 samples leaves room for what the rate conversion adds or drops at the
        // ends.
        EXPECT_NEAR(st.sstvDecodeBlockLength, expect, 40) << rate;
        EXPECT_EQ(st.sstvDecodeBlockInPtr, 0);
    }
}

TEST(SstvHostInput, StatusBlockLeavesItsGapsAndResetsTheDisplayMinimum) {
    InitSstvStuff();
    uint8_t block[120];
    // The fill value makes untouched bytes visible: bytes 28 to 31 and 68 to 71 must still hold it
    // after the call.
    std::memset(block, 0xEE, sizeof block);
    ASSERT_EQ(GetSstvStatus(block), 0);
    for (int i : {28, 29, 30, 31, 68, 69, 70, 71}) EXPECT_EQ(block[i], 0xEE) << i;
    int32_t modes;
    std::memcpy(&modes, block + 60, 4);
    EXPECT_EQ(modes, sstv::ModeCount());
    EXPECT_GE(modes, 45);
    SstvStatus s{};
    // This is the second read with no decoding in between, so the minimum shows its reset value of
    // 9999.
    GetSstvStatus(&s);
    EXPECT_EQ(s.minDisplayStd, 9999);
    EXPECT_EQ(s.sstvDidIgnoreVisMode, 0);
    EXPECT_EQ(GetSstvStatus(nullptr), -1);
}

TEST(SstvModes, DefineSstvModeAppendsTruncatesAndStopsWhenFull) {
    DefineSSTVModes();
    const int64_t n = DefineSSTVMode(0x7123, "Test mode", 3, 100, 100, 300.0, 0.0, 0.9, 0.15);
    // The new count is returned, not the index: 46 means that the mode sits at index 45.
    EXPECT_EQ(n, 46);
    const sstv::Mode *m = sstv::ModeAt(45);
    EXPECT_STREQ(m->name, "Test mode");
    EXPECT_EQ(m->modeSync, 0.0);
    EXPECT_EQ(GetVisCodeIndex(0x7123), 45);
    const std::string longName(400, 'x');
    EXPECT_EQ(DefineSSTVMode(0x7223, longName.c_str(), 3, 10, 10, 10, 0, 0.1, 0.1), 47);
    // Only 255 of the 400 characters are kept, followed by the NUL.
    EXPECT_EQ(std::strlen(sstv::ModeAt(46)->name), 255u);
    // A mode far longer than any picture: the transmitter refuses it, drawing stays bounded.
    ASSERT_EQ(DefineSSTVMode(0x7323, "huge", 9, 1024, 1024, 900000, 0, 800, 0.1), 48);
    ASSERT_EQ(ChangeSstvMode(47), 0);
    // One line of 900,000 ms is 39,690,000 samples, so 55 such lines already exceed a 32-bit int.
    // The length must be refused before it is narrowed.
    EXPECT_EQ(SstvTransmitLength(0), -1);
    std::vector<int16_t> few(16);
    EXPECT_EQ(SstvStartTransmitSized(few.data(), 16, 0), -1);
    EXPECT_EQ(DrawTheSSTVImage(0x7323, 1.0, 0.0), 47);
    EXPECT_EQ(DefineSSTVMode(1, "bad scheme", 1, 10, 10, 10, 0, 0.1, 0.1), -1);
    EXPECT_EQ(DefineSSTVMode(1, "no lines", 3, 0, 10, 10, 0, 0.1, 0.1), -1);
    EXPECT_EQ(DefineSSTVMode(1, "nan", 3, 10, 10, NAN, 0, 0.1, 0.1), -1);
    // Neither a null name nor a repeated code is refused. From 48 entries the loop adds 976 more,
    // and the call after that returns -1. The assertion in the loop ends the test if the limit of
    // 1024 stops working.
    int64_t last = 0;
    while ((last = DefineSSTVMode(0x7F23, nullptr, 3, 10, 10, 10, 0, 0.1, 0.1)) > 0) ASSERT_LE(last, 1024);
    EXPECT_EQ(sstv::ModeCount(), 1024);
    EXPECT_EQ(last, -1);
}

}  // namespace
