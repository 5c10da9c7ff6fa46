// The real RTCM SC-104 stream behind a DGPS service (6-of-8 bytes with leading
// garbage): the library's message layer and the test transmitter both read it, and
// gpsd's gpsdecode, where installed, is the independent oracle for both, field by field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../../signal/dgps/dgps_fixture.h"
#include "support/command.h"

namespace {

// One recorded stream and one generated stream are read by several routes that must agree: the
// library's decode_rtcm_bytes, the test support's word reader, the command-line tool and
// gpsdecode. Decode yields the library's messages, Gpsdecode yields one JSON line a message, and
// ExpectSame compares such a pair. This path lookup tries the environment's folder first, then two
// places relative to the source tree; it returns an empty string when no candidate opens, which
// the tests turn into a skip.
std::string RecordingPath(const char *name) {
    std::vector<std::string> roots;
    if (const char *env = std::getenv("TARVIK_RECORDINGS")) roots.push_back(env);
    roots.push_back(std::string(TARVIK_SOURCE_DIR) + "/../shared/recordings");
    roots.push_back(std::string(TARVIK_SOURCE_DIR) + "/../../shared/recordings");
    for (const auto &r : roots) {
        const std::string p = r + "/dgps/" + name;
        if (std::ifstream(p).good()) return p;
    }
    return "";
}

// The stream-buffer iterator and binary mode keep every byte, including those that look like white
// space or line ends. A file that does not open gives an empty vector.
std::vector<uint8_t> ReadBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<DgpsMessage> Decode(const std::vector<uint8_t> &bytes) {
    // Room for 64 messages, the limit also passed to the decoder; the returned count then cuts the
    // vector to those filled in.
    std::vector<DgpsMessage> out(64);
    out.resize(static_cast<size_t>(decode_rtcm_bytes(bytes.data(), static_cast<int>(bytes.size()), out.data(), 64)));
    return out;
}

// ---- a small reader of gpsdecode's JSON lines -----------------------------------

// The number after "key": at or after `from` (within the line); NaN when absent.
double Number(const std::string &line, const std::string &key, size_t from = 0, size_t *at = nullptr) {
    // The opening quote is part of the search, so key "x" cannot match the end of a longer key. A
    // NaN result fails both EXPECT_EQ and EXPECT_NEAR, so an absent field cannot pass as a match.
    const size_t k = line.find("\"" + key + "\":", from);
    if (k == std::string::npos) return NAN;
    if (at != nullptr) *at = k;
    // The 3 covers two quotes and the colon: for "type" the number starts 7 characters after k.
    // strtod stops at the comma or brace that follows.
    return std::strtod(line.c_str() + k + key.size() + 3, nullptr);
}

std::string Text(const std::string &line, const std::string &key) {
    const size_t k = line.find("\"" + key + "\":\"");
    if (k == std::string::npos) return "";
    // One more than in Number, for the value's opening quote; the text runs to the next quote,
    // with escapes left undecoded.
    const size_t s = k + key.size() + 4;
    return line.substr(s, line.find('"', s) - s);
}

std::vector<std::string> Gpsdecode(const std::string &file) {
    // The exit code is not looked at here; a failed run shows up as too few lines in the callers'
    // count checks.
    const auto r = tsupport::RunCommand("gpsdecode < '" + file + "'");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t e = r.out.find('\n', at);
        const std::string line = r.out.substr(at, e == std::string::npos ? std::string::npos : e - at);
        // Other report classes are dropped, so that index i in the result can be paired with a
        // message by position.
        if (line.find("\"class\":\"RTCM2\"") != std::string::npos) lines.push_back(line);
        // Handles output whose last line has no newline; without the break, e + 1 would wrap to 0
        // and the loop would start over.
        if (e == std::string::npos) break;
        at = e + 1;
    }
    return lines;
}

bool HaveGpsdecode() { return tsupport::RunCommand("command -v gpsdecode").code == 0; }

// Every field gpsdecode reports equals ours.
void ExpectSame(const std::string &line, const DgpsMessage &m) {
    // Adds the JSON line to each failure reported below, since the comparisons themselves show
    // only two numbers.
    SCOPED_TRACE(line);
    EXPECT_EQ(Number(line, "type"), m.type);
    EXPECT_EQ(Number(line, "station_id"), m.station);
    // The library keeps the raw count in steps of 0.6 s, while gpsdecode prints seconds: 420 is
    // 252.0.
    EXPECT_NEAR(Number(line, "zcount"), m.zcount * 0.6, 1e-6);
    EXPECT_EQ(Number(line, "seqnum"), m.sequence);
    EXPECT_EQ(Number(line, "length"), m.length);
    EXPECT_EQ(Number(line, "station_health"), m.health);
    if (m.type == 1 || m.type == 9) {
        // Position of the current satellite's "ident" in the line. The other fields are searched
        // from there, which relies on "ident" coming first in each satellite's object.
        size_t at = 0;
        for (int s = 0; s < m.numCorrections; ++s) {
            const DgpsCorrection &c = m.corrections[s];
            // gpsdecode shows satellite 32 as sent, 0.
            EXPECT_EQ(Number(line, "ident", at, &at), c.satellite % 32) << s;
            EXPECT_EQ(Number(line, "udre", at), c.udre);
            EXPECT_EQ(Number(line, "iod", at), c.iod);
            EXPECT_NEAR(Number(line, "prc", at), c.prc, 1e-6);
            EXPECT_NEAR(Number(line, "rrc", at), c.rrc, 1e-6);
            // Steps past the start of this "ident", so the next search finds the following
            // satellite and not the same one again.
            ++at;
        }
        EXPECT_EQ(line.find("\"ident\":", at), std::string::npos) << "gpsdecode has more satellites";
    }
    if (m.type == 3) {
        EXPECT_NEAR(Number(line, "x"), m.x, 1e-6);
        EXPECT_NEAR(Number(line, "y"), m.y, 1e-6);
        EXPECT_NEAR(Number(line, "z"), m.z, 1e-6);
    }
    if (m.type == 16) {
        EXPECT_EQ(Text(line, "message"), m.text);
    }
}

TEST(DgpsRecording, Station268TypeNineMessages) {
    const std::string path = RecordingPath("rtcm2_type9_station268.bin");
    if (path.empty()) GTEST_SKIP() << "recording dgps/rtcm2_type9_station268.bin not found beside the project";
    const auto got = Decode(ReadBytes(path));
    // The five the recording lists, after two more at the start of the stream.
    const double zcounts[] = {252.0, 252.6, 253.8, 255.0, 255.6};
    ASSERT_GE(got.size(), 5u);
    // Counts back from the end to pass over the earlier messages. The assertion above must come
    // first, as an unsigned size below 5 would wrap.
    const size_t first = got.size() - 5;
    for (size_t i = 0; i < 5; ++i) {
        const DgpsMessage &m = got[first + i];
        EXPECT_EQ(m.type, 9);
        EXPECT_EQ(m.station, 268);
        EXPECT_NEAR(m.zcount * 0.6, zcounts[i], 1e-6);
        // Runs from 3 to 7, the top of the three-bit sequence number, so no wrap to 0 has to be
        // allowed for.
        EXPECT_EQ(m.sequence, static_cast<int>(3 + i));
        EXPECT_GE(m.numCorrections, 2);
    }
}

// The transmitter, given the fields the stream carries, sends the same words.
TEST(DgpsRecording, TransmitterReproducesTheStreamsWords) {
    const std::string path = RecordingPath("rtcm2_type9_station268.bin");
    if (path.empty()) GTEST_SKIP() << "recording dgps/rtcm2_type9_station268.bin not found beside the project";
    const auto bytes = ReadBytes(path);
    const auto words = dgpstx::ReadSixOfEight(bytes);
    const auto got = Decode(bytes);
    // Both readers must find the same number of messages, because words[i] and got[i] are paired
    // by index below.
    ASSERT_EQ(words.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
        const DgpsMessage &m = got[i];
        dgpstx::Header h;
        h.type = m.type, h.station = m.station, h.zcount = m.zcount, h.sequence = m.sequence, h.health = m.health;
        std::vector<dgpstx::Correction> sats;
        for (int s = 0; s < m.numCorrections; ++s) {
            const DgpsCorrection &c = m.corrections[s];
            // Turns the decoded values back into the integers that were sent. With scale set,
            // -39.68 / 0.32 is -124; lround absorbs the floating-point error that a plain cast
            // could truncate to the wrong integer.
            const double unit = c.scale ? 0.32 : 0.02, rate = c.scale ? 0.032 : 0.002;
            sats.push_back({c.satellite, c.scale, c.udre, static_cast<int>(std::lround(c.prc / unit)),
                            static_cast<int>(std::lround(c.rrc / rate)), c.iod});
        }
        const auto mine = dgpstx::CorrectionsMessage(h, sats);
        ASSERT_EQ(mine.size(), words[i].size()) << i;
        for (size_t w = 0; w < mine.size(); ++w) {
            // Fill bits after the last satellite are the sender's choice.
            const int bodyBits = 24 * (static_cast<int>(w) - 1);
            // Words 0 and 1 are the header and are compared in full. bodyBits is where word w ends
            // within the body, at 40 bits a correction: with two corrections the limit is 80 - 24
            // = 56, so words 2 and 3 (ending at 24 and 48) are compared, and from word 4 (72) on
            // the mask is 0.
            const uint32_t mask = (w < 2 || bodyBits <= 40 * m.numCorrections - 24) ? 0xFFFFFFu : 0;
            EXPECT_EQ(mine[w] & mask, words[i][w] & mask) << i << " word " << w;
            // No mask here: the library's stored words must equal those of the test support's
            // reader, fill included.
            EXPECT_EQ(m.words[w], words[i][w]);
        }
    }
}

// `tarvik rtcm FILE`: the stream's messages as records.
TEST(DgpsRecording, ToolShowsTheStreamsMessages) {
    const std::string path = RecordingPath("rtcm2_type9_station268.bin");
    if (path.empty()) GTEST_SKIP() << "recording dgps/rtcm2_type9_station268.bin not found beside the project";
    const auto r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " rtcm '" + path + "' --json --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    // One object a message, the same fields as `decode dgps --json`, numbers as numbers.
    std::vector<nlohmann::json> objects;
    std::istringstream in(r.out);
    // parse throws on a line that is not JSON, so stray text in the tool's output fails the test.
    for (std::string line; std::getline(in, line);) objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 7u) << r.out;
    for (const auto &o : objects) {
        EXPECT_EQ(o["family"], "dgps") << o.dump();
        EXPECT_EQ(o["station"], 268) << o.dump();
        EXPECT_EQ(o["type"], 9) << o.dump();
    }
    const double zcounts[] = {252.0, 252.6, 253.8, 255.0, 255.6};
    // Seven records less the five listed leaves two at the front, hence i + 2. The comparison is
    // exact, so the tool must print 252.6 and not a longer rounding of 421 * 0.6.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(objects[i + 2]["zcount"], zcounts[i]) << objects[i + 2].dump();
    // The lookup is on a const object, which does not create missing keys, so each record examined
    // must have sat1_prn.
    const auto with27 = std::find_if(objects.begin(), objects.end(), [](const nlohmann::json &o) { return o["sat1_prn"] == 27; });
    ASSERT_NE(with27, objects.end()) << r.out;
    EXPECT_EQ((*with27)["sat1_prc"], -39.68);
}

TEST(DgpsRecording, GpsdecodeAgreesOnTheStream) {
    const std::string path = RecordingPath("rtcm2_type9_station268.bin");
    if (path.empty()) GTEST_SKIP() << "recording dgps/rtcm2_type9_station268.bin not found beside the project";
    if (!HaveGpsdecode()) GTEST_SKIP() << "gpsdecode (Debian gpsd-clients) not installed";
    const auto lines = Gpsdecode(path);
    const auto got = Decode(ReadBytes(path));
    // Unlike the generated stream below, this one loses no message to gpsdecode's locking on, so
    // the lists pair up index for index.
    ASSERT_EQ(lines.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) ExpectSame(lines[i], got[i]);
}

TEST(DgpsRecording, GpsdecodeAgreesOnTheTransmitter) {
    if (!HaveGpsdecode()) GTEST_SKIP() << "gpsdecode (Debian gpsd-clients) not installed";
    std::vector<std::vector<uint32_t>> messages;
    dgpstx::Header h;
    h.station = 523, h.zcount = 4321, h.sequence = 4, h.health = 0;
    // gpsdecode locks on the stream with its first message and reports from the next.
    h.type = 6;
    messages.push_back(dgpstx::RawMessage(h, {}));
    h.type = 1, h.sequence = 5;
    // Fields are satellite, scale, udre, range count, rate count and iod. Satellite 3 gives -4000
    // * 0.02 = -80 and satellite 17, with the coarse scale, 2500 * 0.32 = 800; satellite 32
    // exercises the number that is sent as 0.
    messages.push_back(dgpstx::CorrectionsMessage(h, {{3, 0, 1, -4000, 12, 77}, {17, 1, 0, 2500, -90, 3}, {32, 0, 2, 1, -1, 200}}));
    h.type = 9, h.sequence = 6;
    messages.push_back(dgpstx::CorrectionsMessage(h, {{9, 0, 0, 123, 4, 5}}));
    h.type = 3, h.sequence = 7;
    messages.push_back(dgpstx::StationMessage(h, 287654321, -12345678, 512345678));
    // The sequence number has three bits, so 0 follows 7.
    h.type = 16, h.sequence = 0;
    messages.push_back(dgpstx::TextMessage(h, "BEACON TEST 42"));
    dgpstx::WordChain chain;
    const auto bytes = dgpstx::SixOfEight(dgpstx::Transmission(messages, chain, 36));
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char name[] = "/tmp/tarvik_dgps_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    const auto lines = Gpsdecode(name);
    // gpsdecode has finished by now and its lines are held in memory. Removing the file before the
    // assertions below keeps a failure there from leaving it behind.
    std::remove(name);
    const auto got = Decode(bytes);
    ASSERT_EQ(got.size(), messages.size());
    ASSERT_EQ(lines.size(), messages.size() - 1);
    // gpsdecode's first line belongs to the second message, the type 1, so the library's index is
    // one ahead.
    for (size_t i = 0; i < lines.size(); ++i) ExpectSame(lines[i], got[i + 1]);
}

}  // namespace
