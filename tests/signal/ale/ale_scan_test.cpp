// The scanner over a generated IQ recording: words on upper- and lower-sideband
// channels come out on their own channel, an idle channel stays quiet, and the thread
// count does not change what is found.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/command.h"
#include "support/text.h"
#include "support/tx/ale_tx.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

namespace {

using tsupport::AleWord;

constexpr int kRate = 48000;
constexpr unsigned kCentre = 7000000;

// Complex 8-FSK of the words on one channel: upper sideband tones at f + 750 + 250 t,
// lower at f - 750 - 250 t, added into iq (I, Q pairs at kRate).
void AddChannel(std::vector<double> &iq, double f, bool lsb, const std::vector<AleWord> &words, double startSeconds) {
    std::vector<int> symbols;
    for (const auto &w : words)
        for (int s : tsupport::AleWordSymbols(w)) symbols.push_back(s);
    // Symbol value to tone index (750 + 250 t): the inverse of "01326754".
    const int toneOf[8] = {0, 1, 3, 2, 7, 6, 4, 5};
    const double perSymbol = kRate / 125.0;
    double phase = 0;
    const size_t first = static_cast<size_t>(startSeconds * kRate);
    for (size_t n = first; n < iq.size() / 2; ++n) {
        const size_t k = static_cast<size_t>(static_cast<double>(n - first) / perSymbol);
        if (k >= symbols.size()) break;
        const int t = toneOf[symbols[k]];
        const double offset = (f - kCentre) + (lsb ? -(750.0 + 250 * t) : 750.0 + 250 * t);
        iq[2 * n] += 2000 * std::cos(phase);
        iq[2 * n + 1] += 2000 * std::sin(phase);
        phase += 2 * M_PI * offset / kRate;
    }
}

// Runs the scanner over the recording; the words found per channel index.
std::map<int, std::set<std::string>> Scan(const std::vector<double> &iq, const std::vector<double> &channels) {
    EXPECT_EQ(my_fft_process_iq_file_init(kRate, kCentre, channels.data(), 4096, 3, 30000.0, 1000.0), 0);
    tsupport::ReadAllText(0);
    std::vector<int16_t> second(2 * kRate);
    std::string text;
    for (size_t at = 0; at < iq.size(); at += 2 * kRate) {
        std::fill(second.begin(), second.end(), 0);
        for (size_t i = 0; i < 2 * static_cast<size_t>(kRate) && at + i < iq.size(); ++i)
            second[i] = static_cast<int16_t>(std::lround(iq[at + i]));
        EXPECT_EQ(add_data_for_fft_vacuum(second.data(), 16, kRate), 0);
        // A second takes milliseconds; a loaded machine under the sanitizers, seconds.
        for (int i = 0; i < 60000 && !IsReadDataThreadFinished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(IsReadDataThreadFinished(), 1);
        text += tsupport::ReadAllText(0);
    }
    ale_vac_file_done(0);
    std::map<int, std::set<std::string>> found;
    for (size_t at = 0; at + 29 <= text.size(); at += 29) {
        const int channel = std::stoi(text.substr(at + 12, 6));
        const int type = text[at + 18] - '0';
        std::string chars;
        for (int k = 0; k < 3; ++k) chars += static_cast<char>(std::stoi(text.substr(at + 19 + 2 * k, 2), nullptr, 16));
        found[channel].insert(std::to_string(type) + chars);
        EXPECT_EQ(text.substr(at + 27, 2), "\r\r");
    }
    return found;
}

class AleScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitAcarsStuff();
        ASSERT_EQ(ale_vacuum_init(2, 0, 0), 0);
        ale_vacuum_settings(1, 0, 0);
    }
};

TEST_F(AleScan, WordsOnTheirOwnChannels) {
    std::vector<double> iq(2 * kRate * 4, 0.0);
    std::vector<AleWord> upper = tsupport::AleAddressWords(tsupport::kAleTo, "K1X");
    for (const auto &w : tsupport::AleAddressWords(tsupport::kAleTis, "ABCDEF")) upper.push_back(w);
    const std::vector<AleWord> lower = tsupport::AleAddressWords(tsupport::kAleTwas, "QRS");
    AddChannel(iq, 7010000, false, upper, 0.6);
    AddChannel(iq, 6990000, true, lower, 1.3);
    const auto found = Scan(iq, {7010000.0, -6990000.0, 7005000.0, 0});
    EXPECT_EQ(found.count(0) ? found.at(0) : std::set<std::string>{},
              (std::set<std::string>{"2K1X", "5ABC", "0DEF"}));
    EXPECT_EQ(found.count(1) ? found.at(1) : std::set<std::string>{}, (std::set<std::string>{"3QRS"}));
    EXPECT_EQ(found.count(2), 0u);
    // Off the 250 Hz slots, or with tones beyond the band: refused, not rounded.
    const auto refused = Scan(iq, {7010100.0, 7014990.0, 7010000.0, 0});
    EXPECT_EQ(refused.count(0) ? refused.at(0) : std::set<std::string>{}, (std::set<std::string>{"2K1X", "5ABC", "0DEF"}))
        << "the one channel taken is index 0";
    EXPECT_EQ(refused.size(), 1u);
}

// The channel table holds 50,000: the last one is taken, the one after it is not.
TEST_F(AleScan, FiftyThousandChannelsAtMost) {
    std::vector<char> log(TARVIK_SYSLOG_TEXT_SIZE);
    const int debug = gIsDebugBuild;
    gIsDebugBuild = 1;  // the log on
    for (int count : {50000, 50001}) {
        std::vector<double> channels(static_cast<size_t>(count), 7010000.0);
        channels.push_back(0);
        get_syslog_text(log.data());
        ASSERT_EQ(my_fft_process_iq_file_init(kRate, kCentre, channels.data(), 4096, 3, 30000.0, 0), 0);
        get_syslog_text(log.data());
        EXPECT_NE(std::string(log.data()).find("numDecodersInUse 50000"), std::string::npos) << count;
    }
    gIsDebugBuild = debug;
}

TEST_F(AleScan, BadRecordingsAreRefused) {
    const double one[] = {7010000.0, 0};
    EXPECT_EQ(my_fft_process_iq_file_init(500, kCentre, one, 4096, 0, 300.0, 0), -1);      // rate
    EXPECT_EQ(my_fft_process_iq_file_init(kRate, kCentre, one, 1000, 0, 30000.0, 0), -1);  // not a power of two
    EXPECT_EQ(my_fft_process_iq_file_init(kRate, kCentre, one, 256, 0, 30000.0, 0), -1);   // 6 ms does not fit
    EXPECT_EQ(my_fft_process_iq_file_init(kRate, kCentre, one, 4096, 0, 1e9, 0), -1);      // band beyond the rate
    EXPECT_EQ(my_fft_process_iq_file_init(kRate, kCentre, nullptr, 4096, 0, 30000.0, 0), 0);  // no channels
    std::vector<int16_t> second(2 * kRate);
    EXPECT_EQ(add_data_for_fft_vacuum(second.data(), 12, kRate), -1);
    EXPECT_EQ(add_data_for_fft_vacuum(nullptr, 16, kRate), -1);
    EXPECT_EQ(ale_vacuum_init(23, 0, 0), 0);  // already running: nothing changes
    EXPECT_EQ(ale_vac_file_done(7), 7);
}

// The host tool's scan: each word once, with its channel's frequency and sideband.
TEST(AleScanTool, WordsOnceWithTheirChannels) {
    std::vector<double> iq(2 * kRate * 4, 0.0);
    std::vector<AleWord> upper = tsupport::AleAddressWords(tsupport::kAleTo, "K1X");
    AddChannel(iq, 7010000, false, upper, 0.6);
    AddChannel(iq, 6990000, true, tsupport::AleAddressWords(tsupport::kAleTwas, "QRS"), 1.3);
    const std::string path = ::testing::TempDir() + "tarvik_ale_scan_" + std::to_string(getpid()) + ".iq";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (double v : iq) {
        const int16_t x = static_cast<int16_t>(std::lround(v));
        std::fwrite(&x, 2, 1, f);
    }
    std::fclose(f);
    const std::string tool = std::string(TARVIK_TOOL_PATH) + " scan ale " + path + " --rate 48000 --centre 7000000 --fft 4096";
    auto r = tsupport::RunCommand(tool + " --freq 7.01M,-6990k,7005000 --quiet");
    EXPECT_EQ(r.code, 0) << r.err;
    // K1X ends 0.99 s into the recording (its first second), QRS 1.69 s into it.
    EXPECT_EQ(r.out, "+00:00:00      7010.0 kHz USB  TO   K1X  (BER 0)\n"
                     "+00:00:01      6990.0 kHz LSB  TWAS QRS  (BER 0)\n") << r.out;
    auto outside = tsupport::RunCommand(tool + " --freq 7.2M --quiet");
    EXPECT_EQ(outside.code, 2);
    EXPECT_NE(outside.err.find("outside the recording"), std::string::npos) << outside.err;
    std::remove(path.c_str());
}

}  // namespace
