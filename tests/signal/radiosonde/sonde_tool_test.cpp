// `tarvik decode sonde` on generated recordings, as a user runs it: one record a
// frame in text and JSON, the track files, and clear errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "support/command.h"
#include "support/tx/sonde_tx.h"
#include "support/wav.h"

namespace {

// The process id keeps test runs going on at the same time apart. Within one process a name maps
// to one path, so both tests that call V41Wav write the same file.
std::string Temp(const char *name) { return "/tmp/tarvik_sonde_" + std::to_string(getpid()) + "_" + name; }

// A file that cannot be opened reads as an empty string, so a track the tool failed to write shows
// up as a failed find in the test.
std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Three V41 frames at 48 kHz (the tool resamples anything else).
std::string V41Wav() {
    std::vector<std::vector<uint8_t>> air;
    for (int i = 0; i < 3; ++i) {
        sondetx::V41Fields f;
        f.frame = 77 + i;
        f.id = "S9876543";
        f.week = 2370;
        // Milliseconds since the start of Sunday: one day plus 3661 s is Monday 01:01:01, and the
        // frames follow one second apart.
        f.timeOfWeek = 86400000 + 3661000 + 1000 * i;
        f.lat = 47.5;
        // Each frame gets its own longitude, 8.250, 8.251 and 8.252, so an expected string can
        // point to one particular frame.
        f.lon = 8.25 + 0.001 * i;
        f.alt = 5000;
        air.push_back(sondetx::V41AirFrame(f));
    }
    std::vector<float> a = sondetx::V41Audio(air, false, 0.3);
    tsupport::WavData wav;
    wav.sampleRate = 48000;
    wav.channels = 1;
    // The cast cuts off the fraction and does not clamp, so samples have to stay within -1.0 to
    // 1.0; 0.5 becomes 16383.
    for (float x : a) wav.samples.push_back(static_cast<int16_t>(x * 32767));
    std::string path = Temp("v41.wav");
    // EXPECT, because ASSERT returns without a value and this function returns a string.
    EXPECT_TRUE(tsupport::WriteWav(path, wav));
    return path;
}

TEST(SondeTool, RecordsAndTrack) {
    const std::string wav = V41Wav(), gpx = Temp("t.gpx"), kml = Temp("t.kml");
    const std::string tool = TARVIK_TOOL_PATH;
    auto r = tsupport::RunCommand(tool + " decode sonde --type v41 --location 47.5,8.25,400 --gpx " + gpx + " --kml " +
                                  kml + " " + wav);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("S9876543     77 Mon 2025-06-09 01:01:01.000   47.500000    8.250000   5000.0 m"),
              std::string::npos)
        << r.out;
    // This is the second frame: 0.001 degrees of longitude is about 75 m east at this latitude and
    // 5000 - 400 m is 4600 m up, so the elevation is atan(4600 / 75), about 89.1 degrees.
    EXPECT_NE(r.out.find("4.60 km az  90.0 el  89.1  crc ok"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("3 frame(s), 3 with good checks"), std::string::npos) << r.err;
    std::string g = ReadFile(gpx);
    EXPECT_NE(g.find("<trkpt lat=\"47.500000\" lon=\"8.252000\"><ele>5000.0</ele><time>2025-06-09T01:01:03.000Z</time>"),
              std::string::npos)
        << g;
    EXPECT_NE(ReadFile(kml).find("8.251000,47.500000,5000.0"), std::string::npos);

    // No --type and no --location this time: the V41 record has to come out without them.
    r = tsupport::RunCommand(tool + " decode sonde --json " + wav);
    ASSERT_EQ(r.code, 0) << r.err;
    // Numbers are JSON numbers (rounded as the text shows them), the fix a flag.
    EXPECT_NE(r.out.find("\"id\":\"S9876543\",\"frame\":79,\"gps_week\":2370,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"fix\":true,\"latitude\":47.5,\"longitude\":8.25,\"altitude_m\":5000.0,"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"crc\":\"ok\",\"corrected\":0,\"inverted\":false}"), std::string::npos) << r.out;
    std::remove(wav.c_str());
    std::remove(gpx.c_str());
    std::remove(kml.c_str());
}

TEST(SondeTool, LiveFromASoundInput) {
    // The virtual WAV input stands in for the receiver's sound card.
    const std::string wav = V41Wav();
    auto r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " decode sonde --live --device 0 --seconds 5 --quiet",
                                  "TARVIK_SOUND_BACKEND=virtual TARVIK_VIRTUAL_PACE=fast TARVIK_VIRTUAL_INPUT_WAV=" + wav);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("S9876543     78 Mon 2025-06-09 01:01:02.000"), std::string::npos) << r.out << r.err;
    std::remove(wav.c_str());
}

TEST(SondeTool, BadOptionsAreRefused) {
    const std::string tool = TARVIK_TOOL_PATH;
    const char *bad[] = {"--type rs92", "--location 95,0,0", "--location 1,2,3,4", "--location abc",
                         "--method 3", "--baud 0"};
    for (const char *opt : bad) {
        // /dev/null can be opened, so exit code 2 comes from the option and not from a missing
        // input.
        auto r = tsupport::RunCommand(tool + " decode sonde " + opt + " /dev/null");
        EXPECT_EQ(r.code, 2) << opt << ": " << r.err;
        EXPECT_NE(r.err.find("tarvik: "), std::string::npos) << opt;
    }
}

}  // namespace
