// The radiosonde front end: the text ring, DC removal, the host's hand-in at any
// rate, the thread's pass rule, type switching and the test display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audio/sound_io.h"
#include "signal/radiosonde/sonde_fixture.h"
#include "tarvik_frame.h"
#include "tarvik_sonde.h"

namespace {

std::string Log() {
    static std::vector<char> buf(TARVIK_SYSLOG_TEXT_SIZE);
    int n = get_syslog_text(buf.data());
    return std::string(buf.data(), static_cast<size_t>(n > 0 ? n : 0));
}

// The ring is made by the first read of the process: the checks run in a fresh
// process of their own (the threadsafe death-test style re-runs the program).
void FirstReads() {
    AddTextToRadiosondeDecodeBuffer("lost before the ring exists\n");
    char buf[101];
    if (ReadRadiosondeDecodeText(buf, 100) != 6 || std::strcmp(buf, "START\n") != 0) std::exit(1);
    buf[0] = 'x';
    if (ReadRadiosondeDecodeText(buf, 100) != 0 || buf[0] != 0) std::exit(2);
    std::exit(0);
}

TEST(SondeTextRing, FirstReadStartsTheRing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FirstReads(), ::testing::ExitedWithCode(0), "");
}

TEST(SondeTextRing, ReadsAreBoundedAndTerminated) {
    sondetest::Fresh();
    AddTextToRadiosondeDecodeBuffer("abcdefghij");
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ReadRadiosondeDecodeText(buf, 4), 4);
    EXPECT_STREQ(buf, "abcd");  // the zero at dest[count]
    EXPECT_EQ(buf[5], 'x');
    EXPECT_EQ(ReadRadiosondeDecodeText(buf, 0), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(ReadRadiosondeDecodeText(buf, -5), 0);
    EXPECT_EQ(ReadRadiosondeDecodeText(buf, 7), 6);
    EXPECT_STREQ(buf, "efghij");
    EXPECT_EQ(ReadRadiosondeDecodeText(nullptr, 7), 0);
    AddTextToRadiosondeDecodeBuffer(nullptr);
}

TEST(SondeTextRing, WrapsAtAMillionBytes) {
    sondetest::Fresh();
    std::string chunk(999, 'a');
    chunk += '\n';
    // 1,000,500 bytes written and read in step: the indices pass the end of the ring.
    std::vector<char> buf(2000);
    for (int i = 0; i < 1000; ++i) {
        AddTextToRadiosondeDecodeBuffer(chunk.c_str());
        ASSERT_EQ(ReadRadiosondeDecodeText(buf.data(), 1999), 1000);
    }
    AddTextToRadiosondeDecodeBuffer("end of the first lap\n");
    ASSERT_EQ(ReadRadiosondeDecodeText(buf.data(), 1999), 21);
    EXPECT_STREQ(buf.data(), "end of the first lap\n");
}

TEST(SondeFrontEnd, DcRemoverSettlesAndSaturates) {
    sondetest::Fresh();
    std::vector<int16_t> display(40000, 1);
    // The display buffer is only set by the thread's creation; the synchronous path
    // writes the same buffer: borrow the thread's hook by creating and quitting.
    SetRadiosondeType(5);  // no decoder
    std::vector<int16_t> in(6000, 1234);
    ASSERT_EQ(CreateRadiosondeBackgroundThread(display.data()), 0);
    QuitRadiosondeStuff();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    TarvikRadiosondeProcess(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(display[0], 1234 - 1234 / 5000);  // the first sample, against a nearly empty mean
    EXPECT_EQ(display[5999], 0);                // a full ring of the same value
    // A step to full negative scale after a positive mean saturates, it does not wrap.
    sondetest::Fresh();
    std::vector<int16_t> step(5000, 20000);
    step.push_back(-32768);
    TarvikRadiosondeProcess(step.data(), static_cast<int>(step.size()));
    EXPECT_EQ(display[5000], -32768);
    CreateRadiosondeBackgroundThread(nullptr);
    QuitRadiosondeStuff();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

TEST(SondeFrontEnd, HandInConvertsAndSplitsAndRefuses) {
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    std::vector<int16_t> s(1000, 100);
    Log();
    EXPECT_EQ(ProcessRadiosondeSamples(1000, s.data(), 48000), 0);
    EXPECT_EQ(soundinputBuffer.Available(), 1000);
    EXPECT_NE(Log().find("ProcessRadiosondeSamples 1000"), std::string::npos);
    EXPECT_EQ(GetFreeSpaceInSoundInputBuffer(), 40000000 - 1000);
    soundinputBuffer.Flush();
    EXPECT_EQ(ProcessRadiosondeSamples(1000, s.data(), 24000), 0);
    EXPECT_NEAR(soundinputBuffer.Available(), 2000, 30);
    soundinputBuffer.Flush();
    // 100,000 samples at 4,800 Hz become a million: far past one work array.
    std::vector<int16_t> big(100000, 50);
    EXPECT_EQ(ProcessRadiosondeSamples(static_cast<uint32_t>(big.size()), big.data(), 4800), 0);
    EXPECT_NEAR(soundinputBuffer.Available(), 1000000, 100);
    soundinputBuffer.Flush();
    EXPECT_EQ(ProcessRadiosondeSamples(1000, s.data(), 3999), -1);
    EXPECT_EQ(ProcessRadiosondeSamples(1000, s.data(), 0), -1);
    EXPECT_EQ(ProcessRadiosondeSamples(1000, s.data(), -48000), -1);
    EXPECT_EQ(ProcessRadiosondeSamples(1000, nullptr, 48000), -1);
    EXPECT_EQ(soundinputBuffer.Available(), 0);
}

TEST(SondeFrontEnd, ThreadWaitsForAFullPass) {
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    SetRadiosondeType(5);
    ASSERT_EQ(CreateRadiosondeBackgroundThread(nullptr), 0);
    std::vector<int16_t> s(30000, 7);
    ProcessRadiosondeSamples(22000, s.data(), 48000);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(soundinputBuffer.Available(), 22000);  // 22,000 unread: nothing taken
    ProcessRadiosondeSamples(30000, s.data(), 48000);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (soundinputBuffer.Available() != 12000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // 52,000 unread: a pass of 40,000, then 12,000 left to wait for more.
    EXPECT_EQ(soundinputBuffer.Available(), 12000);
    QuitRadiosondeStuff();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    soundinputBuffer.Flush();
}

TEST(SondeFrontEnd, QuitWaitsForTheThreadAndARestartRunsOne) {
    ASSERT_TRUE(soundinputBuffer.Ensure());
    soundinputBuffer.Flush();
    SetRadiosondeType(5);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(CreateRadiosondeBackgroundThread(nullptr), 0);
        ASSERT_EQ(CreateRadiosondeBackgroundThread(nullptr), 0);  // already running: no second thread
        QuitRadiosondeStuff();
    }
    // Quit has returned: nothing consumes the ring any more.
    std::vector<int16_t> s(40000, 3);
    ProcessRadiosondeSamples(40000, s.data(), 48000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(soundinputBuffer.Available(), 40000);
    soundinputBuffer.Flush();
}

TEST(SondeFrontEnd, TestDisplayDrawsRunsOfBits) {
    sondetest::Fresh();
    SetRadiosondeType(RADIOSONDE_TEST);
    // One second of 4,800 bit/s alternating in runs of 1, 2 and 3 bits.
    std::vector<int16_t> s;
    const int runs[3] = {1, 2, 3};
    for (int sign = 1, k = 0; s.size() < 48000 + 60; sign = -sign, ++k)
        s.insert(s.end(), static_cast<size_t>(10 * runs[k % 3]), static_cast<int16_t>(8000 * sign));
    Log();
    TarvikRadiosondeProcess(s.data(), static_cast<int>(s.size()));
    std::string log = Log();
    size_t at = log.find("# ");
    ASSERT_NE(at, std::string::npos);
    size_t end = log.find('\r', at);
    ASSERT_NE(end, std::string::npos);
    std::string line = log.substr(at, end - at);
    ASSERT_GE(line.size(), 4790u);
    EXPECT_NE(line.find("#  ###"), std::string::npos);
    EXPECT_NE(line.find("##   #"), std::string::npos);
    SetRadiosondeType(RADIOSONDE_V41);
}

TEST(SondeFrontEnd, OtherTypesFeedNoDecoder) {
    sondetest::Fresh();
    SetRadiosondeType(5);
    std::vector<int16_t> s(48000, 0);
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i / 10) % 2 ? 5000 : -5000;
    EXPECT_EQ(TarvikRadiosondeProcess(s.data(), static_cast<int>(s.size())), 48000);
    EXPECT_TRUE(sondetest::Records().empty());
    EXPECT_EQ(TarvikRadiosondeProcess(nullptr, 10), 0);
    EXPECT_EQ(TarvikRadiosondeProcess(s.data(), -1), 0);
}

}  // namespace
