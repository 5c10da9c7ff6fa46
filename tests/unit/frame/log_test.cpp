/*
 * Logs lines through my_syslog and checks what get_syslog_text hands back. The fixture pins the
 * wall clock to 1700000000, so the stamps are known text, and fetches once before each test to
 * throw away lines left in the shared buffer. A fetch empties that buffer, so a second one
 * straight after returns nothing.
 */
#include <gtest/gtest.h>

#include <set>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/clock.h"
#include "tarvik_frame.h"

namespace {

class Log : public ::testing::Test {
protected:
    std::vector<char> dst = std::vector<char>(TARVIK_SYSLOG_TEXT_SIZE);
    void SetUp() override {
        gIsDebugBuild = 1;
        SetWallClockForTesting(1700000000);
        get_syslog_text(dst.data());
    }
    void TearDown() override {
        gIsDebugBuild = 1;
        SetWallClockForTesting(-1);
    }
    std::string Fetch(int *length = nullptr) {
        int n = get_syslog_text(dst.data());
        if (length) *length = n;
        // The return value counts characters without the terminator.
        EXPECT_EQ(std::strlen(dst.data()), static_cast<size_t>(n));
        return dst.data();
    }
};

TEST_F(Log, LineIsStampTwoSpacesMessageCrLf) {
    my_syslog("Start Sound %d", 3);
    int n = 0;
    EXPECT_EQ(Fetch(&n), "[22:13:20 11/14/23]  Start Sound 3\r\n");
    // 21 for the stamp and two spaces, 13 for the message, 2 for CR LF.
    EXPECT_EQ(n, 36);
    EXPECT_EQ(Fetch(&n), "");
    EXPECT_EQ(n, 0);
}

TEST_F(Log, FormatEndingInNewlineStillGetsCrLfAndLongMessagesAreCut) {
    my_syslog("AudioQueueStop err %d\n", -50);
    std::string big(9000, 'x');
    my_syslog("%s", big.c_str());
    std::string text = Fetch();
    EXPECT_EQ(text.substr(0, 46), "[22:13:20 11/14/23]  AudioQueueStop err -50\n\r\n");
    // The 9,000 characters are cut to 7,999, and CR LF still follows the cut.
    EXPECT_EQ(text.size(), 46u + 21 + 7999 + 2);
}

TEST_F(Log, OffLogsNothing) {
    gIsDebugBuild = 0;
    my_syslog("hidden");
    // A nonzero first byte shows that an empty fetch still writes the terminator.
    dst[0] = 'x';
    EXPECT_EQ(get_syslog_text(dst.data()), 0);
    EXPECT_EQ(dst[0], '\0');
    gIsDebugBuild = 1;
    EXPECT_EQ(Fetch(), "");
}

// The buffer takes lines while its length is at most 1,000,000 and drops the rest
// until the host fetches.
TEST_F(Log, FullBufferDropsUntilFetched) {
    const int kLine = 1000;  // line length: 21 + message + 2
    std::string msg(kLine - 23, 'm');
    for (int i = 0; i < 1000; ++i) my_syslog("%s", msg.c_str());  // exactly 1,000,000
    my_syslog("%s", std::string(1 - 0, 'y').c_str());              // accepted at 1,000,000 -> 1,000,024
    // The length is now 1,000,024, above the limit, so this line is lost.
    my_syslog("dropped");
    int n = 0;
    std::string text = Fetch(&n);
    EXPECT_EQ(n, 1000000 + 24);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    my_syslog("after");
    EXPECT_EQ(Fetch(), "[22:13:20 11/14/23]  after\r\n");
}

TEST_F(Log, ConcurrentLoggersLoseNothing) {
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t)
        loggers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) my_syslog("t%d line %d", t, i);
        });
    std::string all;
    // These fetches race with the loggers; the one after the joins collects the rest.
    for (int k = 0; k < 50; ++k) all += Fetch();
    for (auto &t : loggers) t.join();
    all += Fetch();
    std::set<std::string> seen;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        std::string line = all.substr(pos, end - pos);
        ASSERT_EQ(line.substr(0, 21), "[22:13:20 11/14/23]  ");
        // insert reports false for a line seen before, so duplicates fail here and losses show in
        // the final count of 16,000.
        EXPECT_TRUE(seen.insert(line.substr(21)).second) << line;
        pos = end + 2;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
