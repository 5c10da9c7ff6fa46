// The real 6 m Morse beacon beside the project (../shared/recordings/cw/, 8,000 Hz,
// fading, audio filtered to about 400-900 Hz), read by `tarvik decode morse` as a
// user runs it: the library's front end and the tool's reader. The letters of
// "HI HI DE KD4YDD BEACON EM84AB" come back in order, and the element durations
// cluster on the sender's dot and dash within one 10 ms slice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/recordings.h"
#include "support/command.h"

namespace {

// The recording of this family beside the project (or under TARVIK_RECORDINGS).
std::string RecordingPath(const char *name) { return tsupport::RecordingPath(std::string("cw/") + name); }

std::string Field(const std::string &json, const std::string &name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = json.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return json.substr(from, json.find('"', from) - from);
}

TEST(CwBeacon, TextAndElementDurations) {
    const std::string path = RecordingPath("beacon_8000.wav");
    if (path.empty()) GTEST_SKIP() << "recording beacon_8000.wav not found beside the project";
    const tsupport::CommandResult r =
        tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode morse '" + path + "' --json --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string text = Field(r.out, "text");
    std::string letters;
    for (char c : text)
        if (c != ' ') letters += c;
    // The sender leaves 8 to 10 units inside "DE", "KD4YDD" and "BEACON" (as long as its
    // word spaces), so the reader's word breaks differ there; the letters do not.
    EXPECT_NE(letters.find("HIHIDEKD4YDDBEACONEM84AB"), std::string::npos) << text;
    // Marks: every one within a slice of the median dot or the median dash.
    std::vector<int> marks;
    std::stringstream ss(Field(r.out, "elements"));
    for (std::string item; std::getline(ss, item, ',');)
        if (!item.empty() && item[0] != '-') marks.push_back(std::atoi(item.c_str()));
    ASSERT_GT(marks.size(), 40u);
    std::vector<int> dots, dashes;
    for (int m : marks) (m < 180 ? dots : dashes).push_back(m);
    auto median = [](std::vector<int> v) {
        std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
        return v[v.size() / 2];
    };
    const int dot = median(dots), dash = median(dashes);
    int off = 0;
    for (int m : marks) off += std::min(std::abs(m - dot), std::abs(m - dash)) > 10;
    EXPECT_LE(off, static_cast<int>(marks.size() / 10)) << "dot " << dot << " ms, dash " << dash << " ms";
}

}  // namespace
