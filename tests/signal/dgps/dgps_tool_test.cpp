// `tarvik decode dgps`: an I/Q recording with two beacons and receiver audio with
// one, each message a structured record (text and --json).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "dgps_fixture.h"
#include "support/command.h"
#include "support/wav.h"

using namespace dgpstest;

namespace {

// Named per process: tests of several work trees may run at once on one machine.
std::string Temp(const char *name) { return ::testing::TempDir() + std::to_string(getpid()) + "_" + name; }

// RunCommand hands back the exit code with stdout and stderr held apart, so a test can check
// messages in r.out and complaints in r.err. The tests here expect 0 for success, 1 for a file
// that can't be used and 2 for bad options or a bad station list.
tsupport::CommandResult Tool(const std::string &args) {
    return tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + args);
}

// Every line of the output as a JSON object.
std::vector<nlohmann::json> Objects(const std::string &out) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) objects.push_back(nlohmann::json::parse(line));
    return objects;
}

// Moves on by one character after a hit, so overlapping matches count too.
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(DgpsTool, IqRecordingGivesEveryBeaconsMessages) {
    // Each entry is kHz, baud and station, then the signal level. The message list starts empty
    // and Stream fills it, which is why messages[0] can be read below. 303.5 kHz lies between
    // whole-kHz channels, hence --half-steps.
    std::vector<Sent> beacons = {{{296.0f, 100, 301}, 6000, {}}, {{303.5f, 200, 302}, 6000, {}}};
    const auto iq = Stream(beacons, 8.0, 20, 5, 25000, 300000);
    tsupport::WavData wav;
    wav.sampleRate = 25000;
    wav.channels = 2;
    wav.samples = iq;
    const std::string path = Temp("dgps_iq.wav");
    ASSERT_TRUE(tsupport::WriteWav(path, wav));
    const auto r = Tool("decode dgps " + path + " --iq 300000 --half-steps --json --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    // Numbers are JSON numbers: station, type, baud and counts whole, kHz and seconds with a fraction.
    const auto &m = beacons[0].messages[0];
    // The z-count is the 13 bits from bit 11 up, in units of 0.6 s. Multiplying by 6 and dividing
    // by 10 gives the double nearest the decimal: raw 1001 becomes 6006, then 600.6, so the ==
    // with the parsed JSON value below can hold exactly.
    const double zcount = std::round(((m[1] >> 11) & 0x1FFF) * 6.0) / 10.0;
    size_t first = 0, second = 0, zcounts = 0;
    for (const nlohmann::json &o : Objects(r.out)) {
        SCOPED_TRACE(o.dump());
        EXPECT_EQ(o["family"], "dgps");
        ASSERT_TRUE(o["station"].is_number_integer() && o["type"].is_number_integer() && o["baud"].is_number_integer());
        ASSERT_TRUE(o["frequency_khz"].is_number() && o["zcount"].is_number() && o["health"].is_number_integer());
        EXPECT_TRUE(o["sat1_prn"].is_number_integer() && o["sat1_prc"].is_number() && o["sat1_udre"].is_number_integer());
        if (o["station"] == 301 && o["frequency_khz"] == 296.0 && o["baud"] == 100) ++first;
        if (o["station"] == 302 && o["frequency_khz"] == 303.5 && o["baud"] == 200) ++second;
        if (o["station"] == 301 && o["zcount"] == zcount) ++zcounts;
    }
    // An exact count: a lost message or one reported twice on its channel both fail.
    EXPECT_EQ(first, 3u) << r.out;
    EXPECT_EQ(second, 3u) << r.out;
    EXPECT_GE(zcounts, 1u) << zcount;
    // The loop checks only the first satellite's fields; this shows that a third correction is
    // printed as well.
    EXPECT_NE(r.out.find("\"sat3_prn\""), std::string::npos);
    std::remove(path.c_str());
    EXPECT_EQ(Tool("decode dgps " + path + " --iq 300000").code, 1);  // gone
}

TEST(DgpsTool, ReceiverAudioAndBadOptions) {
    std::vector<std::vector<uint32_t>> messages = {Type9(77, kT0, 1), Type9(77, kT0 + 2, 2)};
    dgpstx::WordChain chain;
    auto audio = dgpstx::MskAudio(dgpstx::Transmission(messages, chain, 40), 200, 1500.0, 48000, 8000);
    const std::string path = Temp("dgps_audio.wav");
    tsupport::WavData wav;
    wav.sampleRate = 48000;
    wav.channels = 1;
    wav.samples = dgpstx::ToInt16(audio);
    ASSERT_TRUE(tsupport::WriteWav(path, wav));
    // The tone's pitch can't tell the radio frequency, so --beacon supplies the 312.5 kHz to
    // print. No --baud is given, yet the lines must say 200 Bd.
    const auto r = Tool("decode dgps " + path + " --centre 1500 --beacon 312.5");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Count(r.out, "312.5 kHz 200 Bd  type 9  station 77"), 2u) << r.out;
    // Booked against a station list.
    const std::string list = Temp("dgps_stations.txt");
    {
        std::FILE *f = std::fopen(list.c_str(), "w");
        // The sender's 77 stands in the ID1 column of station 5. The second entry has 77 as its
        // main ID but another frequency and baud, so it must not take the booking.
        std::fprintf(f, "# kHz,baud,ID,ID1,ID2,city,country\n312.5,200,5,77,,Testville,Nowhere\n300.0,100,77\n");
        std::fclose(f);
    }
    const auto booked = Tool("decode dgps " + path + " --centre 1500 --beacon 312.5 --stations " + list);
    ASSERT_EQ(booked.code, 0) << booked.err;
    EXPECT_EQ(Count(booked.out, "station 77  z "), 2u) << booked.out;
    EXPECT_EQ(Count(booked.out, "[Testville, Nowhere]"), 2u);
    // Message lines keep the transmitted number 77, while the summary on stderr names the station
    // by its list ID, 5.
    EXPECT_NE(booked.err.find("station 5 Testville, Nowhere (312.5 kHz, 200 Bd): heard in"), std::string::npos)
        << booked.err;
    {
        // Mode "w" empties the file first, so the entry with 150 baud is the whole list.
        std::FILE *f = std::fopen(list.c_str(), "w");
        std::fprintf(f, "312.5,150,5\n");
        std::fclose(f);
    }
    EXPECT_EQ(Tool("decode dgps " + path + " --stations " + list).code, 2);
    std::remove(list.c_str());
    EXPECT_EQ(Tool("decode dgps " + path + " --baud 150").code, 2);
    EXPECT_EQ(Tool("decode dgps " + path + " --beacon 500").code, 2);
    EXPECT_EQ(Tool("decode dgps " + path + " --iq 300000").code, 1);  // one channel is not I/Q
    // The IQ front end's file options: dgps reads I/Q files its own way, and says so.
    for (const char *wrong : {" --iq-rate 2M --freq 301k", " --freq 301k", " --iq-centre 300k"}) {
        const auto r = Tool("decode dgps --iq " + path + wrong);
        EXPECT_EQ(r.code, 2) << wrong;
        // rfind from position 0 can match only at the very start, so this is a prefix test. With
        // the newline count below, the refusal must be a single line with no usage text after it.
        EXPECT_EQ(r.err.rfind("tarvik: dgps takes an I/Q file as `tarvik decode dgps IQFILE --iq CENTRE_HZ`", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    std::remove(path.c_str());
}

}  // namespace
