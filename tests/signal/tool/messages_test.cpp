// What `tarvik decode` hands to people and programs: exit status and the first line
// on stderr for what users get wrong, messages as JSON objects with typed fields per
// family, message times (--start, offsets), NAVTEX framing, --udp and --output.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/tx/acars_tx.h"
#include "support/tx/dsc_tx.h"
#include "support/tx/signal.h"
#include "support/tx/sitorb_tx.h"
#include "support/wav.h"

namespace {

namespace dsc = tsupport::dsc;
using json = nlohmann::json;

// The arguments are pasted into the command line as they are, so a value with a space in it must
// bring its own quotes, as the --start loop further down does.
tsupport::CommandResult Tarvik(const std::string &arguments) {
    return tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + arguments);
}

// The process id keeps test processes that run side by side from overwriting each other's files.
// Within one process the name alone tells files apart, so two different signals need two names.
std::string TempPath(const std::string &name) {
    return ::testing::TempDir() + "/messages_" + std::to_string(getpid()) + "_" + name;
}

// With more than one channel the signal must already be interleaved, one sample per channel in
// turn. A failed write is reported with EXPECT because the ASSERT macros return without a value
// and so don't compile in a function that returns a string; the path comes back either way.
std::string WriteSignal(const std::string &name, const std::vector<float> &signal, int rate, int channels = 1) {
    tsupport::WavData w;
    w.sampleRate = rate;
    w.channels = channels;
    w.samples = tsupport::ToInt16(signal, 32767.0);
    const std::string path = TempPath(name);
    EXPECT_TRUE(tsupport::WriteWav(path, w));
    return path;
}

// Without a newline, find gives npos and substr returns the whole text, so a single unterminated
// line and empty output both work.
std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

// A final newline adds no empty entry, but a blank line in the middle does, and Objects would then
// report it as a line that isn't JSON.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Every line of the output parsed as one JSON object.
std::vector<json> Objects(const std::string &out) {
    std::vector<json> objects;
    for (const std::string &line : Lines(out)) {
        // The false turns exceptions off: a bad line becomes a discarded value, which is not an
        // object, so the check below fails and shows the line. It is still added to the list, so
        // the counts the tests assert include it.
        json o = json::parse(line, nullptr, false);
        EXPECT_TRUE(o.is_object()) << line;
        objects.push_back(o);
    }
    return objects;
}

// An individual call from 005030001 to 002320001 (J3E on 8291 kHz) after `lead`
// seconds of quiet, at 1,700 Hz in seeded noise.
std::vector<float> DscCall(double lead, uint64_t seed, const dsc::Call &call) {
    std::vector<float> s;
    // The lead is in seconds and becomes samples at 44,100 a second, so every file built from this
    // signal must be written at that rate. A lead of 61.0 gives 2,690,100 samples.
    tsupport::AppendSilence(s, static_cast<int>(lead * 44100));
    auto keyed = dsc::Key(dsc::Bits(dsc::Transmission(call), 200), 1700.0, 44100.0, 0.3);
    s.insert(s.end(), keyed.begin(), keyed.end());
    tsupport::AppendSilence(s, 22050);
    // The noise goes in last so that it covers the lead and the half second of tail as well as the
    // call. The fixed seed makes the same samples on each run.
    tsupport::Noise(seed).Add(s, 10.0, 3000.0, 44100.0);
    return s;
}

// The six last numbers are two frequencies as pairs of digits in steps of 100 Hz: 8, 29, 10 reads
// 082910, which is 8291.0 kHz, once for each direction. The MMSIs are plain integers here, and the
// decoder is expected to print them with nine digits, so 2320001 returns as 002320001.
dsc::Call IndividualCall() { return dsc::Individual(2320001, 100, 5030001, 109, 126, {8, 29, 10, 8, 29, 10}); }

// A distress alert from 211234567 (Germany): sinking at 54 30'N 010 15'E, 12:34 UTC.
dsc::Call DistressCall() {
    // Symbol 105 is the nature of distress, expected back as "Sinking". The position is given in
    // degrees and minutes and is expected back in decimal degrees, north and east positive.
    return dsc::Distress(211234567, 105, dsc::PositionChars(0, 54, 30, 10, 15), dsc::TimeChars(12, 34), 109);
}

// ---- exit status and the first line on stderr -----------------------------------------

TEST(ToolMessages, CommandLinesGiveTheirExitCodeAndFirstLineOfStderr) {
    const std::string dir = TempPath("dir");
    std::filesystem::create_directories(dir);
    const std::string empty = TempPath("empty.wav");
    // Opening the stream creates the file and closing it at once leaves it with zero bytes, so it
    // exists but has no WAV header.
    std::ofstream(empty).close();
    const std::string good = WriteSignal("good.wav", DscCall(1.0, 11, IndividualCall()), 44100);
    const std::string quiet = WriteSignal("quiet.wav", std::vector<float>(44100 * 3, 0.0f), 44100);
    // The call at 2,000 samples a second: tone A (1,785 Hz) is above its 1,000 Hz Nyquist limit.
    tsupport::WavData low;
    low.sampleRate = 2000;
    low.channels = 1;
    // Five seconds of zeros, so nothing can be decoded. The warning expected for this file names
    // 3570 Hz, which is twice the 1785 Hz of the upper tone.
    low.samples.assign(2000 * 5, 0);
    const std::string lowPath = TempPath("low.wav");
    ASSERT_TRUE(tsupport::WriteWav(lowPath, low));
    struct Case {
        std::string args;
        // The cases expect 2 for a command line that is wrong, 1 for a file or directory that
        // can't be read or written, 3 for a run that decodes nothing and 0 for one that does.
        int code;
        std::string first;  // the start of stderr's first line
        const char *last = nullptr;  // and of its last, when it matters
    } cases[] = {
        {"decode dsc " + good + " --jsno", 2, "tarvik: unknown option '--jsno' (did you mean --json?)"},
        {"decode acars " + good + " --all-channel", 2, "tarvik: unknown option '--all-channel' (did you mean --all-channels?)"},
        {"decode dsc " + good + " --out x.json", 2, "tarvik: unknown option '--out' (did you mean --output?)"},
        {"decode dsc " + good + " --frobnicate", 2, "tarvik: unknown option '--frobnicate'"},
        {"decode dsc " + good + " stray", 2, "tarvik: usage: tarvik decode dsc FILE"},
        {"decode dsc " + good + " --start yesterday", 2, "tarvik: bad --start 'yesterday' (ISO 8601"},
        {"decode dsc " + good + " --start 2026-02-30T00:00:00Z", 2, "tarvik: bad --start"},
        {"decode dsc --live --start 2026-12-24T06:00:00Z", 2, "tarvik: --start is for recordings"},
        {"decode dsc " + good + " --udp nowhere", 2, "tarvik: bad --udp 'nowhere' (HOST:PORT)"},
        {"decode dsc " + good + " --udp 127.0.0.1:70000", 2, "tarvik: bad --udp '127.0.0.1:70000' (port 1..65535)"},
        {"decode navtex " + good + " --station 12", 2, "tarvik: bad --station '12' (letters A..Z"},
        {"decode dsc " + good + " --output " + dir + "/no/such/dir.json", 1, "tarvik: cannot write"},
        {"decode dsc " + good + " --rate 8000", 3,
         "tarvik: warning: '" + good + "' is a WAV (Microsoft) file at 44100 Hz: --rate reads it as raw samples",
         "tarvik: nothing decoded"},
        {"decode dsc " + lowPath, 3,
         "tarvik: warning: '" + lowPath + "' at 2000 Hz cannot carry a dsc signal (audio up to 1785 Hz needs at least 3570 Hz)",
         "tarvik: nothing decoded"},
        {"decode dsc " + quiet, 3, "tarvik: no dsc signal found; decoding at the default centre",
         "tarvik: nothing decoded (no dsc message found)"},
        {"decode dsc " + dir, 1, "tarvik: cannot read '" + dir + "': it is a directory"},
        {"decode dsc " + empty, 1, "tarvik: cannot read '" + empty + "'"},
        {"decode dsc " + good, 0, "tarvik: dsc on decoder 0, centre 1700"},
    };
    for (const Case &c : cases) {
        const auto r = Tarvik(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
        // Only as much of the line as the case spells out is compared, so a case may stop before
        // wording that it doesn't care about. Comparing strings rather than a bool shows both
        // texts when they differ; substr accepts a line shorter than the prefix.
        EXPECT_EQ(FirstLine(r.err).substr(0, c.first.size()), c.first) << c.args << "\n" << r.err;
        if (c.last) {
            const auto lines = Lines(r.err);
            // This has to stop the test, since back() on an empty vector is undefined.
            ASSERT_FALSE(lines.empty()) << c.args;
            // rfind with position 0 can match only at the start, which makes it a prefix test; the
            // same idiom returns in later tests.
            EXPECT_EQ(lines.back().rfind(c.last, 0), 0u) << c.args << "\n" << r.err;
        }
        // A run that fails before decoding must leave stdout empty, so that a program reading it
        // never takes an error for a message.
        if (c.code == 1 || c.code == 2) {
            EXPECT_TRUE(r.out.empty()) << c.args << "\n" << r.out;
        }
    }
    // --quiet keeps warnings and the hint off stderr; the exit status still tells.
    const auto r = Tarvik("decode dsc " + quiet + " --quiet");
    EXPECT_EQ(r.code, 3);
    EXPECT_TRUE(r.err.empty()) << r.err;
}

// ---- JSON per family -------------------------------------------------------------------

TEST(ToolMessages, DscCallsAreObjectsWithTypedFields) {
    // Both calls go into one recording, each with its own quiet lead and noise. The second lead
    // lasts 3 s, which is why the two offsets must differ by more than 3 at the end of the test.
    std::vector<float> s = DscCall(2.0, 21, IndividualCall());
    const std::vector<float> distress = DscCall(3.0, 22, DistressCall());
    s.insert(s.end(), distress.begin(), distress.end());
    const std::string path = WriteSignal("dsc_fields.wav", s, 44100);
    const auto r = Tarvik("decode dsc " + path + " --json --quiet --station-id rx-1");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto objects = Objects(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    // The objects are const here, and operator[] on a const object requires the key to exist,
    // where the non-const one would insert a null. The time key is thus expected to be present
    // with a null value, not left out.
    for (const json &o : objects) {
        EXPECT_TRUE(o["time"].is_null());  // a recording without --start has no date
        EXPECT_TRUE(o["offset_s"].is_number());
        EXPECT_EQ(o["station_id"], "rx-1");
        EXPECT_EQ(o["family"], "dsc");
        EXPECT_EQ(o["decoder"], 0);
        EXPECT_EQ(o["channel"], 0);
        EXPECT_TRUE(o["centre_hz"].is_number());
        EXPECT_NEAR(o["centre_hz"].get<double>(), 1700.0, 10.0);
        EXPECT_TRUE(o["text"].is_string());
        // Text output puts a tab after the time stamp; the text field must not carry one over.
        EXPECT_EQ(o["text"].get<std::string>().find('\t'), std::string::npos);
        EXPECT_EQ(o["ecc_ok"], true);
        for (auto it = o.begin(); it != o.end(); ++it)  // snake_case keys
            EXPECT_EQ(it.key().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << it.key();
    }
    const json &call = objects[0];
    EXPECT_EQ(call["format"], "Individual call");
    EXPECT_EQ(call["category"], "Routine");
    // Identities are strings because a JSON number would lose the leading zeros that mark coast
    // stations.
    EXPECT_EQ(call["from_mmsi"], "005030001");
    EXPECT_EQ(call["from_country"], "Australia");
    EXPECT_EQ(call["to_mmsi"], "002320001");
    EXPECT_EQ(call["to_country"], "United Kingdom");
    EXPECT_EQ(call["telecommand_1"], "J3E TP (SSB voice comms)");
    // get<double>() throws on null or a string, so the type is asserted before the value is read.
    ASSERT_TRUE(call["rx_khz"].is_number());
    EXPECT_DOUBLE_EQ(call["rx_khz"].get<double>(), 8291.0);
    EXPECT_DOUBLE_EQ(call["tx_khz"].get<double>(), 8291.0);
    const json &alert = objects[1];
    EXPECT_EQ(alert["format"], "Distress call");
    EXPECT_EQ(alert["from_mmsi"], "211234567");
    EXPECT_EQ(alert["from_country"], "Germany");
    EXPECT_EQ(alert["nature"], "Sinking");
    ASSERT_TRUE(alert["latitude"].is_number()) << alert.dump();
    // 54 degrees 30 minutes is 54 + 30/60 = 54.5, and 10 degrees 15 minutes is 10 + 15/60 = 10.25.
    EXPECT_NEAR(alert["latitude"].get<double>(), 54.5, 1e-9);
    EXPECT_NEAR(alert["longitude"].get<double>(), 10.25, 1e-9);
    EXPECT_EQ(alert["utc_time"], "12:34");
    // The second call comes later in the file than the first.
    EXPECT_GT(alert["offset_s"].get<double>(), call["offset_s"].get<double>() + 3.0);
}

// The two blocks differ in what decides a field: a digit as block id goes with a downlink and a
// letter with an uplink. The first leaves acknowledge at its default, expected as "NAK", while the
// second sets it.
TEST(ToolMessages, AcarsMessagesCarryTheFieldsOfTheBlock) {
    tsupport::AcarsBlock down;
    down.mode = '2';
    down.address = ".PH-BXR";
    down.label = "5V";
    down.blockId = '2';
    // The message number and flight are sent at the front of the text. The decoder must split them
    // off, so the text field is expected to hold the position report alone.
    down.text = tsupport::AcarsDownlinkText("S53A", "KL1681", "POS N52.31 E004.76");
    tsupport::AcarsBlock up;
    up.mode = 'X';
    up.address = ".LN-DYY";
    up.acknowledge = '3';
    up.label = std::string("_\x7F");
    up.blockId = 'A';
    up.text = "";
    // A tenth of a second of quiet at 48 kHz comes before the first block, and each block is
    // followed by half a second, so the second has a clear start and a later offset.
    std::vector<float> s(4800, 0.0f);
    for (const auto *b : {&down, &up}) {
        for (float x : tsupport::AcarsBlockAudio(*b, 48000.0)) s.push_back(0.25f * x);
        s.resize(s.size() + 24000, 0.0f);
    }
    tsupport::Noise(9).AddRms(s, 0.0006);
    const std::string path = WriteSignal("acars_fields.wav", s, 48000);
    const auto r = Tarvik("decode acars " + path + " --json --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto objects = Objects(r.out);
    ASSERT_EQ(objects.size(), 2u) << r.out;
    const json &a = objects[0], &b = objects[1];
    EXPECT_EQ(a["family"], "acars");
    EXPECT_EQ(a["mode"], "2");
    EXPECT_EQ(a["registration"], "PH-BXR");
    EXPECT_EQ(a["ack"], "NAK");
    EXPECT_EQ(a["label"], "5V");
    EXPECT_EQ(a["block_id"], "2");
    EXPECT_EQ(a["direction"], "downlink");
    EXPECT_EQ(a["message_number"], "S53A");
    EXPECT_EQ(a["flight"], "KL1681");
    EXPECT_EQ(a["text"], "POS N52.31 E004.76");
    EXPECT_TRUE(a["offset_s"].is_number());
    EXPECT_EQ(b["mode"], "X");
    EXPECT_EQ(b["registration"], "LN-DYY");
    EXPECT_EQ(b["ack"], "3");
    EXPECT_EQ(b["label"], "_d");  // 0x7F as ACARS users write it
    EXPECT_EQ(b["block_id"], "A");
    EXPECT_EQ(b["direction"], "uplink");
    // An uplink with no text still has the key, with an empty string.
    EXPECT_EQ(b["message_number"], "");
    EXPECT_GT(b["offset_s"].get<double>(), a["offset_s"].get<double>());
    // Text mode stamps the messages with their place in the file, not the clock.
    const auto text = Tarvik("decode acars " + path + " --quiet");
    // The block starts 0.1 s into the file, so its stamp must still fall within the first second.
    EXPECT_NE(text.out.find(".PH-BXR  5V 50   [+00:00:00."), std::string::npos) << text.out;
}

// ---- time --------------------------------------------------------------------------------

TEST(ToolMessages, StartGivesAbsoluteTimesAndRunsRepeatExactly) {
    // The 61 s lead pushes the offset past one minute, so the text stamp has to carry into
    // minutes, and a start at 23:59:00 has to carry into the next day.
    const std::string path = WriteSignal("dsc_time.wav", DscCall(61.0, 31, IndividualCall()), 44100);
    const auto plain = Tarvik("decode dsc " + path + " --json --quiet");
    ASSERT_EQ(plain.code, 0) << plain.err;
    const auto objects = Objects(plain.out);
    ASSERT_EQ(objects.size(), 1u);
    const double offset = objects[0]["offset_s"].get<double>();
    EXPECT_GT(offset, 61.0);  // where the call ended: 61 s of quiet, 2 s of dots, the call
    EXPECT_LT(offset, 72.0);
    // Two runs over one file give the same bytes.
    EXPECT_EQ(Tarvik("decode dsc " + path + " --json --quiet").out, plain.out);
    // --start in several spellings of one instant: the same absolute time.
    const int whole = static_cast<int>(offset);
    // 23:59:00 + 61..66 s is the next day.
    char want[64];
    // For an offset of 65.3 the whole part is 65, giving 05 seconds, and the rest times ten gives
    // 3: 2026-12-25T00:00:05.3Z. lround is needed because 65.3 - 65 comes out slightly off 0.3,
    // and a plain cast could cut it to 2.
    std::snprintf(want, sizeof want, "2026-12-25T00:00:%02d.%dZ", whole - 60, static_cast<int>(std::lround((offset - whole) * 10)));
    // 00:59 at +01:00 and 18:59 at -05:00 are both 23:59 UTC on the 24th. The spelling with a
    // space has no zone and is expected to be read as UTC; the second one leaves out the seconds.
    for (const char *start : {"2026-12-24T23:59:00Z", "2026-12-24T23:59Z", "2026-12-25T00:59:00+01:00",
                              "2026-12-24 23:59:00", "2026-12-24T18:59:00.000-05:00"}) {
        const auto r = Tarvik("decode dsc " + path + " --json --quiet --start '" + std::string(start) + "'");
        ASSERT_EQ(r.code, 0) << start << "\n" << r.err;
        const auto o = Objects(r.out);
        ASSERT_EQ(o.size(), 1u);
        EXPECT_EQ(o[0]["time"], want) << start;
        // The offset counts from the start of the file, so --start must not move it.
        EXPECT_EQ(o[0]["offset_s"], offset) << start;
    }
    // Text shows the offset, or with --start the same ISO 8601 time as JSON.
    char offsetText[32];
    std::snprintf(offsetText, sizeof offsetText, "+00:01:%02d.%d\t", whole - 60, static_cast<int>(std::lround((offset - whole) * 10)));
    EXPECT_EQ(Tarvik("decode dsc " + path + " --quiet").out.rfind(offsetText, 0), 0u) << offsetText;
    EXPECT_EQ(Tarvik("decode dsc " + path + " --quiet --start 2026-12-24T23:59:00Z").out.rfind(std::string(want) + "\t", 0), 0u);
}

// ---- NAVTEX ------------------------------------------------------------------------------

// Two messages and a repeat of the first, with noise between them (the decoder
// prints junk while its squelch holds).
std::string NavtexFile() {
    std::vector<float> s;
    tsupport::AppendSilence(s, 44100);
    // An id such as GA12 is station G, subject A and serial 12. Each broadcast is followed by six
    // seconds that the noise added below fills, which is where the junk comes from.
    auto add = [&](const std::string &id, const std::string &body) {
        const auto m = tsupport::SitorBSignal(tsupport::NavtexMessage(id, body));
        s.insert(s.end(), m.begin(), m.end());
        tsupport::AppendSilence(s, 6 * 44100);
    };
    add("GA12", "GALE WARNING DOVER");
    add("GE34", "FORECAST THAMES SW 4");
    add("GA12", "GALE WARNING DOVER");
    tsupport::Noise(77).Add(s, 10.0, 3000.0, 44100.0);
    // The name is fixed, so each test that calls this writes the same content to the same path
    // again.
    return WriteSignal("navtex_three.wav", s, 44100);
}

TEST(ToolMessages, NavtexFramesMessagesMarksRepeatsAndKeepsJunkOut) {
    const std::string path = NavtexFile();
    const auto r = Tarvik("decode navtex " + path + " --json --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto o = Objects(r.out);
    ASSERT_EQ(o.size(), 3u) << r.out;
    const char *ids[] = {"GA12", "GE34", "GA12"};
    const char *texts[] = {"GALE WARNING DOVER", "FORECAST THAMES SW 4", "GALE WARNING DOVER"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(o[i]["family"], "navtex");
        EXPECT_EQ(o[i]["id"], ids[i]);
        EXPECT_EQ(o[i]["station"], "G");
        EXPECT_EQ(o[i]["subject"], std::string(1, ids[i][1]));
        // Skipping two characters leaves the digits, so "GA12" gives the number 12, not a string.
        EXPECT_EQ(o[i]["serial"], std::stoi(std::string(ids[i] + 2)));
        EXPECT_EQ(o[i]["text"], texts[i]);  // nothing of the junk around it
        EXPECT_EQ(o[i]["complete"], true);
        EXPECT_EQ(o[i]["errors"], 0);
        // Only the third message shares its id with an earlier one in the same run.
        EXPECT_EQ(o[i]["repeat"], i == 2);
    }
    EXPECT_EQ(o[0]["subject_name"], "navigational warning");
    EXPECT_EQ(o[1]["subject_name"], "meteorological forecast");
    EXPECT_LT(o[0]["offset_s"].get<double>(), o[1]["offset_s"].get<double>());

    // Each case runs the decoder again on the same file. The filter "ab" shows that lower case and
    // several letters are accepted: A matches the two warnings and B matches nothing. The repeat
    // stays in unless --no-repeats is given.
    struct Case {
        const char *options;
        std::vector<std::string> ids;  // of the framed messages
        bool junk;                     // objects of text outside messages as well
    } cases[] = {
        {"--no-repeats", {"GA12", "GE34"}, false},
        {"--subject E", {"GE34"}, false},
        {"--subject ab --station g", {"GA12", "GA12"}, false},
        {"--raw", {"GA12", "GE34", "GA12"}, true},
    };
    for (const Case &c : cases) {
        const auto f = Tarvik("decode navtex " + path + " --json --quiet " + c.options);
        ASSERT_EQ(f.code, 0) << c.options << "\n" << f.err;
        std::vector<std::string> got;
        bool junk = false;
        for (const json &x : Objects(f.out)) {
            // With --raw, text from outside messages comes as objects too, and the framed flag
            // separates them. Ids are read only from framed ones.
            if (x["framed"] == true)
                got.push_back(x["id"]);
            else
                junk = true;
        }
        EXPECT_EQ(got, c.ids) << c.options << "\n" << f.out;
        EXPECT_EQ(junk, c.junk) << c.options << "\n" << f.out;
    }
    // No message comes from station K, and a filter that leaves nothing gives the same status as a
    // recording with nothing in it.
    EXPECT_EQ(Tarvik("decode navtex " + path + " --station K --quiet").code, 3);

    // Text: a head line per message, the message as broadcast, the repeat said.
    const auto text = Tarvik("decode navtex " + path + " --quiet");
    // Text mode keeps the ZCZC and NNNN lines, while the JSON text field checked above holds only
    // what lies between them.
    EXPECT_NE(text.out.find("  GA12  station G, navigational warning, serial 12\nZCZC GA12\nGALE WARNING DOVER\nNNNN\n"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("serial 12  (repeat)\n"), std::string::npos) << text.out;
    // sitorb cuts the same text into messages for --json: each broadcast one object.
    int broadcasts = 0;
    // Objects returns by value, so the loop keeps the vector alive, and the command result it was
    // parsed from may go. Objects without the ZCZC start are passed over, as sitorb also prints
    // the noise.
    for (const json &x : Objects(Tarvik("decode sitorb " + path + " --json --quiet").out))
        if (x["text"].get<std::string>().rfind("ZCZC G", 0) == 0) {
            ++broadcasts;
            // The last five characters are the newline and NNNN, so an object must end with its
            // broadcast and carry none of the junk that follows.
            EXPECT_EQ(x["text"].get<std::string>().substr(x["text"].get<std::string>().size() - 5), "\nNNNN");
        }
    EXPECT_EQ(broadcasts, 3);
}

TEST(ToolMessages, NavtexMessageCutShortEndsWhenTheSignalGoes) {
    // The first broadcast stops before its NNNN; the decoder then prints noise while
    // its squelch holds, which must not become the message's text.
    std::vector<float> s;
    tsupport::AppendSilence(s, 44100);
    // The text is written out by hand because NavtexMessage makes a whole message, which is
    // expected to decode as complete.
    auto cut = tsupport::SitorBSignal("ZCZC GB05\r\nSTORM COMING\r\n");
    s.insert(s.end(), cut.begin(), cut.end());
    tsupport::AppendSilence(s, 6 * 44100);
    auto whole = tsupport::SitorBSignal(tsupport::NavtexMessage("GE06", "FINE"));
    s.insert(s.end(), whole.begin(), whole.end());
    tsupport::AppendSilence(s, 2 * 44100);
    tsupport::Noise(7).Add(s, 10.0, 3000.0, 44100.0);
    const auto r = Tarvik("decode navtex " + WriteSignal("navtex_cut.wav", s, 44100) + " --json --quiet");
    ASSERT_EQ(r.code, 0) << r.err;
    const auto o = Objects(r.out);
    ASSERT_EQ(o.size(), 2u) << r.out;
    EXPECT_EQ(o[0]["id"], "GB05");
    EXPECT_EQ(o[0]["complete"], false);
    const std::string text = o[0]["text"];
    EXPECT_EQ(text.rfind("STORM COMING", 0), 0u) << text;
    // STORM COMING has 12 characters, so up to 15 pass. Six seconds of decoded noise would go well
    // past that.
    EXPECT_LE(text.size(), std::string("STORM COMING").size() + 3) << text;  // a character or two of the fade at most
    // The unfinished message must not swallow the next one, which has to be framed with its own id
    // and text.
    EXPECT_EQ(o[1]["id"], "GE06");
    EXPECT_EQ(o[1]["complete"], true);
    EXPECT_EQ(o[1]["text"], "FINE");
}

// ---- outputs for other programs -----------------------------------------------------------

TEST(ToolMessages, UdpSendsOneDatagramPerMessage) {
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still zero, so the system picks a free one, and getsockname reads
    // it back for the --udp target. Binding comes before the run so that the datagrams queue in
    // the socket while the tool works.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    const std::string path = NavtexFile();
    const auto r = Tarvik("decode navtex " + path + " --quiet --station-id east --udp " + target);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("ZCZC GE34"), std::string::npos);  // text on stdout as well
    std::vector<json> got;
    char buf[65536];
    for (;;) {
        // The tool has ended by now and its datagrams are already queued, so the read doesn't
        // wait: an empty queue returns -1 and ends the loop. The buffer is larger than any UDP
        // payload, so no message is cut.
        const ssize_t n = recv(sock, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        json o = json::parse(std::string(buf, static_cast<size_t>(n)), nullptr, false);
        EXPECT_TRUE(o.is_object()) << std::string(buf, static_cast<size_t>(n));
        got.push_back(o);
    }
    close(sock);
    // The count is asserted before got[1] is used, and the socket is closed first, because a
    // failed ASSERT leaves the function at once.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1]["id"], "GE34");
    for (const json &o : got) EXPECT_EQ(o["station_id"], "east");
}

TEST(ToolMessages, OutputAppendsToAFile) {
    const std::string wav = WriteSignal("dsc_output.wav", DscCall(1.0, 41, IndividualCall()), 44100);
    const std::string out = TempPath("calls.jsonl");
    // The tool appends, so a file left under this name would add its lines to the count. Removing
    // a file that doesn't exist is no error.
    std::filesystem::remove(out);
    for (int run = 0; run < 2; ++run) {
        const auto r = Tarvik("decode dsc " + wav + " --quiet --json --output " + out);
        ASSERT_EQ(r.code, 0) << r.err;
        // With --output the messages go to the file instead of stdout, unlike --udp, which leaves
        // the text there.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    std::ifstream in(out);
    std::stringstream all;
    all << in.rdbuf();
    const auto objects = Objects(all.str());
    ASSERT_EQ(objects.size(), 2u) << all.str();
    // Whole objects can be compared because neither run has --start: the time is null and the rest
    // depends on the recording alone.
    EXPECT_EQ(objects[0], objects[1]);
    EXPECT_EQ(objects[0]["format"], "Individual call");
}

// A long recording shows a progress bar on a terminal, the same for every family, and
// --quiet hides it. `script` (util-linux) gives the tool a terminal for its stderr.
TEST(ToolMessages, QuietHidesTheProgressBarOfEveryFamily) {
    if (tsupport::RunCommand("command -v script").code != 0) GTEST_SKIP() << "util-linux script not installed";
    // 32 s of silence: long enough for the bar to be expected, and with nothing to decode each run
    // ends with status 3.
    const std::string path = WriteSignal("long.wav", std::vector<float>(44100 * 32, 0.0f), 44100);
    // The order of the redirections matters: stderr is joined to the terminal first and stdout is
    // sent away after that; the other way round both would vanish. The -e option passes on the
    // tool's exit status, which the checks for 3 rely on. The command sits in single quotes, so
    // args must contain none.
    auto onTerminal = [&](const std::string &args) {
        // Only stderr reaches the terminal; the messages go to /dev/null.
        return tsupport::RunCommand("script -qec '" + std::string(TARVIK_TOOL_PATH) + " " + args + " 2>&1 >/dev/null' /dev/null");
    };
    for (const char *family : {"dsc", "sitorb", "navtex", "acars"}) {
        SCOPED_TRACE(family);
        const std::string bar = std::string(family) + " [";
        const auto shown = onTerminal(std::string("decode ") + family + " " + path);
        EXPECT_EQ(shown.code, 3) << shown.out;
        EXPECT_NE(shown.out.find(bar), std::string::npos) << shown.out;
        EXPECT_NE(shown.out.find("100%"), std::string::npos) << shown.out;
        const auto quiet = onTerminal(std::string("decode ") + family + " " + path + " --quiet");
        EXPECT_EQ(quiet.code, 3) << quiet.out;
        EXPECT_EQ(quiet.out.find('%'), std::string::npos) << quiet.out;
        // Without a terminal there is no bar either.
        const auto piped = Tarvik(std::string("decode ") + family + " " + path);
        EXPECT_EQ(piped.err.find('%'), std::string::npos) << piped.err;
    }
}

TEST(ToolMessages, AllChannelsSaysTheChannel) {
    // The call on the second channel of a stereo file, silence on the first.
    const std::vector<float> call = DscCall(1.0, 51, IndividualCall());
    std::vector<float> stereo;
    // Samples alternate between channels, so pushing a zero before each sample puts silence on
    // channel 0 and the call on channel 1.
    for (float x : call) {
        stereo.push_back(0.0f);
        stereo.push_back(x);
    }
    const std::string path = WriteSignal("dsc_stereo.wav", stereo, 44100, 2);
    const auto text = Tarvik("decode dsc " + path + " --all-channels --quiet");
    ASSERT_EQ(text.code, 0) << text.err;
    const size_t one = text.out.find("== channel 1\n");
    ASSERT_NE(one, std::string::npos) << text.out;
    // The silent channel must have its heading too. If it were absent, find would give npos, the
    // largest size_t, and this check would fail.
    EXPECT_LT(text.out.find("== channel 0\n"), one);
    EXPECT_GT(text.out.find("Format: Individual call"), one);
    const auto objects = Objects(Tarvik("decode dsc " + path + " --all-channels --quiet --json").out);
    // The silent channel adds no object, so the only one must name channel 1, and the decoder
    // number follows the channel.
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0]["channel"], 1);
    EXPECT_EQ(objects[0]["decoder"], 1);
}

// ---- devices -----------------------------------------------------------------------------

TEST(ToolMessages, DevicesAreNumberedAsDeviceTakesThemWithoutNoise) {
    // The empty entry passes no setting at all, so the tool chooses its sound backend itself, and
    // stderr must stay empty there as well.
    for (const char *backend : {"virtual", ""}) {
        const auto r = tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " devices",
                                            *backend ? std::string("TARVIK_SOUND_BACKEND=") + backend : "");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.err.empty()) << backend << "\n" << r.err;  // no sound-server chatter
        // The WAV recording output is the first output: play --device 0 plays to it.
        for (const std::string &line : Lines(r.out)) {
            // Other devices vary with the machine, so only the line for the WAV output has its
            // number checked.
            if (line.find("virtual:wav-output") == std::string::npos) continue;
            int output = -1;
            // sscanf returns 1 only if the line starts with a dash and a number follows. Otherwise
            // output stays -1 and the check for 0 fails as well.
            EXPECT_EQ(std::sscanf(line.c_str(), "- %d", &output), 1) << line;
            EXPECT_EQ(output, 0) << line;
        }
    }
}

}  // namespace
