/*
 * Drives the decoders' text rings from both ends: AddTextToAcarsDecodeBuffer appends at the write
 * index and ReadAcarsDecodeText consumes from the read index into a terminated string. Equal
 * indexes mean empty, so one slot stays unused when a ring is full. The tests cover wrapping,
 * refused arguments, overrun, two producers against one reader, and what a repeated InitAcarsStuff
 * keeps or restores. The time stamp formatter is checked at the end. The rings hang off the global
 * doc array and outlast a test, so the fixture empties them first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/clock.h"
#include "frame/decoder_doc.h"
#include "tarvik_frame.h"

namespace {

class TextRing : public ::testing::Test {
protected:
    void SetUp() override {
        InitAcarsStuff();
        for (auto &d : doc) {
            d.textWriteIndex = 0;
            d.textReadIndex = 0;
        }
    }
    static std::string Read(int max, int decoder = 0) {
        // One byte beyond max for the terminator; the 0x7f fill makes a missing one visible.
        std::string dst(static_cast<size_t>(max) + 1, '\x7f');
        int n = ReadAcarsDecodeText(dst.data(), max, decoder);
        EXPECT_EQ(dst[static_cast<size_t>(n)], '\0');
        return dst.substr(0, static_cast<size_t>(n));
    }
};

TEST_F(TextRing, FreshRingReadsEmpty) {
    char dst[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ReadAcarsDecodeText(dst, 3, 5), 0);
    EXPECT_EQ(dst[0], '\0');
}

TEST_F(TextRing, AppendWrapsAtTheEndOfTheRing) {
    doc[0].textWriteIndex = kRingSize - 1;
    doc[0].textReadIndex = kRingSize - 1;
    AddTextToAcarsDecodeBuffer("AB", 0);
    EXPECT_EQ(doc[0].textRing.load()[kRingSize - 1], 'A');
    EXPECT_EQ(doc[0].textRing.load()[0], 'B');
    EXPECT_EQ(doc[0].textWriteIndex.load(), 1);
    EXPECT_EQ(Read(10), "AB");
}

TEST_F(TextRing, PartialReadsAndZeroMax) {
    MyDisplayCStringAttribute("12345", 7, 9, 0);
    // A max of 0 consumes nothing: the next read still starts at 1.
    EXPECT_EQ(Read(0), "");
    EXPECT_EQ(Read(3), "123");
    EXPECT_EQ(Read(3), "45");
    EXPECT_EQ(Read(3), "");
    AddTextToAcarsDecodeBuffer("", 0);
    EXPECT_EQ(Read(3), "");
}

TEST_F(TextRing, DecodersAreSeparate) {
    AddTextToAcarsDecodeBuffer("zero", 0);
    AddTextToAcarsDecodeBuffer("thirty-one", 31);
    EXPECT_EQ(Read(100, 31), "thirty-one");
    EXPECT_EQ(Read(100, 0), "zero");
}

TEST_F(TextRing, BadDecoderNumbersAndNegativeMaxTouchNothing) {
    // The last value is INT_MIN, written as a difference because 2147483648 does not fit an int.
    for (int decoder : {-1, 32, 1000000, -2147483647 - 1}) {
        AddTextToAcarsDecodeBuffer("x", decoder);
        char dst[2] = {'q', 'q'};
        EXPECT_EQ(ReadAcarsDecodeText(dst, 1, decoder), 0) << decoder;
        // A refused decoder number still yields an empty string, one byte written.
        EXPECT_EQ(dst[0], '\0');
        EXPECT_EQ(dst[1], 'q');
    }
    AddTextToAcarsDecodeBuffer("abc", 0);
    char dst[2] = {'q', 'q'};
    EXPECT_EQ(ReadAcarsDecodeText(dst, -5, 0), 0);
    EXPECT_EQ(dst[0], '\0');
    EXPECT_EQ(dst[1], 'q');
    EXPECT_EQ(Read(10), "abc");
}

// A host that stops reading loses whole appends, never gets a torn line, and the
// unread count never wraps.
TEST_F(TextRing, OverrunDropsWholeAppends) {
    // The count may hold drops from earlier, so the test compares differences.
    const long long droppedBefore = TextBytesDropped(0);
    std::string block(100000, 'a');
    for (int i = 0; i < 9; ++i) AddTextToAcarsDecodeBuffer(block.c_str(), 0);  // 900,000
    std::string tail(99999, 'b');
    AddTextToAcarsDecodeBuffer(tail.c_str(), 0);  // 999,999: full
    // There is no room for five bytes, so the append is dropped whole and counted as 5.
    AddTextToAcarsDecodeBuffer("LOST\r", 0);
    EXPECT_EQ(RingUnread(doc[0].textWriteIndex, doc[0].textReadIndex), kRingSize - 1);
    EXPECT_EQ(TextBytesDropped(0) - droppedBefore, 5);
    std::string all = Read(kRingSize);
    ASSERT_EQ(all.size(), static_cast<size_t>(kRingSize - 1));
    EXPECT_EQ(all.back(), 'b');
    AddTextToAcarsDecodeBuffer("next\r", 0);
    EXPECT_EQ(Read(100), "next\r");
}

TEST_F(TextRing, ProducersAndConsumerKeepEveryLineIntact) {
    // Both producers together write 257,780 bytes, less than the ring's 1,000,000, so nothing can
    // be dropped however slowly the reader runs.
    constexpr int kLines = 20000;
    auto produce = [](char tag) {
        for (int i = 0; i < kLines; ++i) {
            std::string line = std::string(1, tag) + std::to_string(i) + "\r";
            // A line goes in as one append, so the two producers may interleave between lines but
            // not inside one.
            AddTextToAcarsDecodeBuffer(line.c_str(), 3);
        }
    };
    std::thread a(produce, 'a'), b(produce, 'b');
    std::string received;
    std::vector<char> buf(4097);
    auto drain = [&] {
        int n;
        while ((n = ReadAcarsDecodeText(buf.data(), 4096, 3)) > 0) received.append(buf.data(), static_cast<size_t>(n));
    };
    // The size bound of 200,000 can end the loop before the last lines arrive; the drain after the
    // joins picks up the remainder.
    while (received.size() < 2u * kLines * 5) {
        drain();
        if (received.find("a" + std::to_string(kLines - 1) + "\r") != std::string::npos &&
            received.find("b" + std::to_string(kLines - 1) + "\r") != std::string::npos)
            break;
    }
    a.join();
    b.join();
    drain();
    int next[2] = {0, 0};
    size_t pos = 0;
    while (pos < received.size()) {
        size_t cr = received.find('\r', pos);
        ASSERT_NE(cr, std::string::npos);
        std::string line = received.substr(pos, cr - pos);
        int which = line[0] == 'a' ? 0 : 1;
        ASSERT_TRUE(line[0] == 'a' || line[0] == 'b') << line;
        // The numbers of one producer must run 0, 1, 2 without gap or repeat, whatever the mix of
        // the two.
        ASSERT_EQ(std::stoi(line.substr(1)), next[which]);
        ++next[which];
        pos = cr + 1;
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

TEST(TextRingInit, PresetsAndBuffersKeptAcrossInitialisations) {
    InitAcarsStuff();
    char *ring = doc[7].textRing.load();
    AddTextToAcarsDecodeBuffer("kept", 7);
    // Changed here so that the second InitAcarsStuff has something to restore, while the ring
    // pointer and its unread text must survive.
    doc[7].mskChannel[1].phase1 = 3.0f;
    doc[7].bitsNeeded[0] = 3;
    InitAcarsStuff();
    EXPECT_EQ(doc[7].textRing.load(), ring);
    for (int k = 0; k < 40; ++k) EXPECT_NEAR(doc[7].clockReference[k], std::sin(2 * M_PI * k / 40), 1e-6);
    EXPECT_EQ(doc[7].mskChannel[1].phase1, 0.0f);
    EXPECT_EQ(doc[7].mskChannel[0].agcLevel, 1.0f);
    EXPECT_EQ(doc[7].bitsNeeded[0], 8);
    EXPECT_EQ(doc[7].bitsNeeded[1], 8);
    EXPECT_EQ(doc[7].channelEnabled[0], 1);
    EXPECT_EQ(doc[7].channelEnabled[1], 1);
    EXPECT_EQ(doc[7].channelCount, 0);
    EXPECT_NE(doc[7].sampleRing, nullptr);
    EXPECT_NE(doc[7].decodeChunk, nullptr);
    char dst[16];
    EXPECT_EQ(ReadAcarsDecodeText(dst, 15, 7), 4);
    EXPECT_STREQ(dst, "kept");
}

TEST(TextRingNull, NullRingIsLoggedAndDstUntouched) {
    InitAcarsStuff();
    // Keep the pointer: it goes back at the end, since doc is shared with the other tests.
    char *saved = doc[9].textRing.exchange(nullptr);
    std::vector<char> log(TARVIK_SYSLOG_TEXT_SIZE);
    get_syslog_text(log.data());
    AddTextToAcarsDecodeBuffer("x", 9);
    char dst[4] = {'u', 'u', 'u', 'u'};
    EXPECT_EQ(ReadAcarsDecodeText(dst, 3, 9), 0);
    // With no ring not even the terminator is written, unlike the refused decoder numbers.
    EXPECT_EQ(dst[0], 'u');
    get_syslog_text(log.data());
    std::string text = log.data();
    EXPECT_NE(text.find("  AddTextToAcarsDecodeBuffer decodeTextBuffer nil decoder: 9\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  ReadAcarsDecodeText decodeTextBuffer nil decoder: 9\r\n"), std::string::npos) << text;
    doc[9].textRing = saved;
}

struct StampCase {
    long long seconds;
    int offset;
    const char *text;
};

TEST(TimeStamp, FormatsUtcAlwaysTwentyCharacters) {
    // Seconds and offset may add up to more than an int holds: 2147483647 + 2147483647 =
    // 4294967294 lands in 2106.
    const StampCase cases[] = {
        {1700000000, 0, "[22:13:20 11/14/23] "},
        {1700000000, 3600, "[23:13:20 11/14/23] "},
        {0, 0, "[00:00:00 01/01/70] "},
        {2147483647, 1, "[03:14:08 01/19/38] "},  // past 2038 without overflow
        {2147483647, 2147483647, "[06:28:14 02/07/06] "},  // 2106
        {-1, 0, "[23:59:59 12/31/69] "},
    };
    for (const auto &c : cases) {
        char dst[32];
        std::memset(dst, 'z', sizeof dst);
        EXPECT_EQ(GetDisplayTimeStamp(dst, static_cast<int>(c.seconds), c.offset), 20);
        EXPECT_STREQ(dst, c.text) << c.seconds << "+" << c.offset;
        // 20 characters and the terminator fill bytes 0 to 20, so byte 21 must keep its fill.
        EXPECT_EQ(dst[21], 'z');
    }
    EXPECT_EQ(GetDisplayTimeStamp(nullptr, 1700000000, 0), 20);  // no buffer: nothing written
    MyDisplayTimeStamp(1700000000, 0);
    MyDisplayCString();
}

}  // namespace
