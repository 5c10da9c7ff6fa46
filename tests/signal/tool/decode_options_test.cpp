// `tarvik decode` as a user runs it on recordings whose signal sits at an unknown
// audio centre: the tool finds the signal, decodes it, and speaks the same options
// for every decoder.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/tx/dsc_tx.h"
#include "support/tx/signal.h"
#include "support/tx/sitorb_tx.h"
#include "support/text.h"
#include "support/wav.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace {

namespace enc = tsupport::dsc;

using ToolRun = tsupport::CommandResult;

// Runs the tool in its own process and hands back exit code, standard output and standard error
// apart, so the tests can tell results from diagnostics. The arguments join the command line as
// they stand: quoting and redirection belong to the caller, as with the "- ... < path" run of the
// last test. `environment` holds NAME=value pairs separated by spaces.
ToolRun Tarvik(const std::string &arguments, const std::string &environment = "") {
    return tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + arguments, environment);
}

// The process id in the file name keeps test processes running side by side from overwriting each
// other's recordings. Within one process the name alone must differ, which is why the loops over
// centres put the centre into it.
std::string WriteSignal(const std::string &name, const std::vector<float> &signal, int rate) {
    tsupport::WavData w;
    w.sampleRate = rate;
    w.channels = 1;
    // Full scale 1.0 becomes 32767. The streaming test converts with the same factor, so the
    // samples it hands to the library equal those in the file.
    w.samples = tsupport::ToInt16(signal, 32767.0);
    std::string path = ::testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
    // An ASSERT cannot be used in a function that returns a value, so a failed write is recorded
    // here and the test goes on with the path.
    EXPECT_TRUE(tsupport::WriteWav(path, w));
    return path;
}

// The centre the tool reports on standard error ("... centre 1234.5 Hz (found)").
double ReportedCentre(const std::string &err) {
    // Takes the first "centre " in the text. The 7 skips that word and its space, and atof stops
    // at the blank before "Hz", so "centre 1234.5 Hz (found)" gives 1234.5. Without a report the
    // result is -1, which no tolerance used below accepts.
    size_t at = err.find("centre ");
    return at == std::string::npos ? -1 : std::atof(err.c_str() + at + 7);
}

// What the call built in DscAt must print, from the field after the time onwards, each field
// closed by a tab. It has to change together with that call: 2320001 and 5030001 appear padded to
// nine digits, and the frequency symbols 8, 29, 10 read as 08 29 10, that is 8291.0 kHz, given
// twice.
const char *kIndividualFields =
    "Format: Individual call\tAddress: 002320001 - United Kingdom\tCategory: Routine\t"
    "Self MMSI: 005030001 - Australia\tFirst telecommand: J3E TP (SSB voice comms)\t"
    "Frequencies:  8291.0  8291.0 kHz\t";

// One second of silence, the keyed call, then half a second of silence, at 44100 samples per
// second. Noise goes in last so that it also lies over the silent parts. The seed makes each
// recording repeatable, and neither it nor the centre changes the length.
std::vector<float> DscAt(double centre, uint64_t seed) {
    auto call = enc::Individual(2320001, 100, 5030001, 109, 126, {8, 29, 10, 8, 29, 10});
    std::vector<float> s;
    tsupport::AppendSilence(s, 44100);
    auto keyed = enc::Key(enc::Bits(enc::Transmission(call), 200), centre, 44100.0, 0.3);
    s.insert(s.end(), keyed.begin(), keyed.end());
    tsupport::AppendSilence(s, 22050);
    tsupport::Noise(seed).Add(s, 10.0, 3000.0, 44100.0);
    return s;
}

TEST(DecodeOptions, DscIsFoundAtAnyCentreWithoutBeingTold) {
    // The centre also serves as file name and noise seed, so each pass has its own recording and
    // its own noise.
    for (double centre : {800.0, 1000.0, 1700.0, 2200.0}) {
        SCOPED_TRACE(centre);
        std::string path = WriteSignal("dsc_" + std::to_string(static_cast<int>(centre)) + ".wav",
                                       DscAt(centre, static_cast<uint64_t>(centre)), 44100);
        ToolRun r = Tarvik("decode dsc " + path);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.out.find(kIndividualFields), std::string::npos) << r.out << r.err;
        // The reported centre is checked as well as the text, so a decode that succeeds from a
        // wrongly reported centre still fails the test. 10 Hz is the error allowed to the search.
        EXPECT_NEAR(ReportedCentre(r.err), centre, 10.0) << r.err;
    }
}

TEST(DecodeOptions, ASignalThatStartsLateIsStillFound) {
    // 15 s of band noise before the call: the first seconds hold no signal.
    std::vector<float> s(15 * 44100, 0.0f);
    tsupport::Noise(21).AddRms(s, 0.02);
    // DscAt brings its own second of silence, so keying starts 16 s into the file.
    auto call = DscAt(2200.0, 22);
    s.insert(s.end(), call.begin(), call.end());
    ToolRun r = Tarvik("decode dsc " + WriteSignal("dsc_late.wav", s, 44100));
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(kIndividualFields), std::string::npos) << r.out << r.err;
    EXPECT_NEAR(ReportedCentre(r.err), 2200.0, 10.0) << r.err;
}

TEST(DecodeOptions, TwoSignalsAtTwoCentresDecodeOnTwoDecoders) {
    auto a = DscAt(1000.0, 7), b = DscAt(2000.0, 8);
    // Indexing b by a's length is valid because both hold the same call with the same silences and
    // so have equal length.
    for (size_t i = 0; i < a.size(); ++i) a[i] += b[i];
    std::string path = WriteSignal("dsc_two.wav", a, 44100);
    // Each repeated --centre takes the next decoder: 1000 Hz goes to decoder 0 and 2000 Hz to
    // decoder 1.
    ToolRun r = Tarvik("decode dsc " + path + " --centre 1000 --centre 2000 --json");
    EXPECT_EQ(r.code, 0) << r.err;
    int lines = 0;
    for (int decoder : {0, 1}) {
        // The comma after the number keeps decoder 1 from matching 10 to 19.
        std::string key = "\"decoder\":" + std::to_string(decoder) + ",";
        EXPECT_NE(r.out.find(key), std::string::npos) << r.out;
    }
    // Counts line ends; the ++at steps past the one just found, or the search would find it for
    // ever. Two lines together with both keys above mean one message from each decoder, with no
    // call reported twice.
    for (size_t at = 0; (at = r.out.find('\n', at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2) << r.out;
}

TEST(DecodeOptions, JsonCarriesTheSameMessageAsText) {
    std::string path = WriteSignal("dsc_json.wav", DscAt(1700.0, 3), 44100);
    ToolRun text = Tarvik("decode dsc " + path + " --centre 1700");
    ToolRun json = Tarvik("decode dsc " + path + " --centre 1700 --json --quiet");
    // Both runs must have succeeded before their output is cut up and parsed below.
    ASSERT_EQ(text.code, 0);
    ASSERT_EQ(json.code, 0);
    EXPECT_TRUE(json.err.empty()) << json.err;
    // One object per line, the message text as a JSON string, fields of the call.
    ASSERT_EQ(json.out.front(), '{');
    // With the opening brace and the single line end, this shows that the output is one object and
    // nothing else.
    ASSERT_EQ(json.out.substr(json.out.size() - 2), "}\n");
    ASSERT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << json.out;
    const auto o = nlohmann::json::parse(json.out);
    EXPECT_EQ(o["family"], "dsc");
    EXPECT_EQ(o["centre_hz"], 1700.0);
    EXPECT_EQ(o["format"], "Individual call");
    EXPECT_EQ(o["from_mmsi"], "005030001");
    EXPECT_EQ(o["from_country"], "Australia");
    // The text line without its time and tabs: the same fields, "; " between them.
    std::string line = text.out.substr(text.out.find('\t') + 1, text.out.find('\n') - text.out.find('\t') - 2);
    // The slice above starts after the first tab and also drops the last character before the line
    // end, so no "; " is left hanging. With the tab at 10 and the line end at 50 it takes 38
    // characters, 11 to 48. Each pass removes one tab, so the loop ends when none is left.
    for (size_t at; (at = line.find('\t')) != std::string::npos;) line.replace(at, 1, "; ");
    EXPECT_EQ(o["text"], line) << json.out << "\n" << text.out;
}

TEST(DecodeOptions, AMessageEndingAtTheEndOfTheFileIsDecoded) {
    // No silence after the call: the last symbols end with the file.
    auto call = enc::Individual(2320001, 100, 5030001, 109, 126, {8, 29, 10, 8, 29, 10});
    std::vector<float> s;
    // A tenth of a second of lead-in, and no noise: the one difficulty left is the missing tail.
    // The silence the tool itself adds after a file is what lets the last symbols through.
    tsupport::AppendSilence(s, 4410);
    auto keyed = enc::Key(enc::Bits(enc::Transmission(call), 200), 1700.0, 44100.0, 0.3);
    s.insert(s.end(), keyed.begin(), keyed.end());
    ToolRun r = Tarvik("decode dsc " + WriteSignal("dsc_end.wav", s, 44100) + " --centre 1700");
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find(kIndividualFields), std::string::npos) << r.out << r.err;
}

TEST(DecodeOptions, BadOptionsAndFilesGiveOneLineAndTheirCode) {
    std::string dir = ::testing::TempDir() + "/options_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    // This empty file serves two cases. Read as WAV it has no header and cannot be read; read as
    // raw samples with --rate and --format it is acceptable but holds no samples, which gives
    // another message.
    std::ofstream(dir + "/empty.wav").close();
    std::ofstream(dir + "/junk.wav") << "not audio at all";
    // A valid mono file of a tenth of a second, so the cases using it can fail only through their
    // options. A malformed option value gives code 2. Channel 3 gives 1, since that it is missing
    // shows only once the file is open.
    std::string good = WriteSignal("short.wav", std::vector<float>(4410, 0.0f), 44100);
    struct Case {
        std::string args;
        int code;
        const char *message;
    } cases[] = {
        {"decode dsc " + dir + "/missing.wav", 1, "cannot read"},
        {"decode dsc " + dir + "/empty.wav", 1, "cannot read"},
        {"decode dsc " + dir + "/junk.wav", 1, "cannot read"},
        {"decode dsc " + good + " --channel 3", 1, "channel"},
        {"decode dsc " + good + " --centre banana", 2, "bad --centre"},
        {"decode dsc " + good + " --decoder 32", 2, "bad --decoder"},
        {"decode dsc " + dir + "/empty.wav --rate 8000 --format s16le", 1, "no samples"},
        {"decode dsc " + good + " --rate 8000 --format wibble", 2, "unknown --format"},
    };
    for (const auto &c : cases) {
        ToolRun r = Tarvik(c.args);
        EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        // Exactly one line end: no usage text and no second message may follow the error.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
    }
}

}  // namespace

namespace {

TEST(DecodeOptions, LiveDecodesFromASoundInput) {
    // The virtual WAV input stands in for a sound card; the tool goes through the
    // family's capture path and workers.
    std::string path = WriteSignal("dsc_live.wav", DscAt(1700.0, 11), 44100);
    // --seconds bounds the run, so a live decode ends by itself and returns a code.
    ToolRun r = Tarvik("decode dsc --live --device 0 --seconds 10 --centre 1700 --quiet",
                       "TARVIK_SOUND_BACKEND=virtual TARVIK_VIRTUAL_PACE=fast TARVIK_VIRTUAL_INPUT_WAV=" + path);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find(kIndividualFields), std::string::npos) << r.out << r.err;
    // The command line is well formed and the failure comes from opening the input, hence code 1
    // and not 2.
    ToolRun bad = Tarvik("decode dsc --live --device 60 --seconds 1", "TARVIK_SOUND_BACKEND=virtual");
    EXPECT_EQ(bad.code, 1) << bad.err;
    EXPECT_NE(bad.err.find("cannot start capture"), std::string::npos) << bad.err;
}

}  // namespace

namespace {

TEST(DecodeOptions, NavtexIsFoundAtAnyCentreWithoutBeingTold) {
    const std::string text = tsupport::NavtexMessage("TA01", "GALE WARNING AREA 12 AT 1800 UTC");
    for (double centre : {800.0, 1000.0, 1700.0, 2200.0}) {
        SCOPED_TRACE(centre);
        tsupport::SitorBTx tx;
        tx.centre = centre;
        tx.amplitude = 0.3;
        auto s = tsupport::SitorBSignal(text, tx);
        tsupport::Noise(static_cast<uint64_t>(centre)).Add(s, 10.0, 3000.0, 44100.0);
        std::string path = WriteSignal("navtex_" + std::to_string(static_cast<int>(centre)) + ".wav", s, 44100);
        ToolRun r = Tarvik("decode sitorb " + path);
        EXPECT_EQ(r.code, 0) << r.err;
        std::string printed = tsupport::SitorBPrinted(text);
        // The expected text is adapted to the tool's output, which ends lines with a newline where
        // the printed form has a carriage return. The exchange is one for one; no character is
        // removed.
        for (char &c : printed)
            if (c == '\r') c = '\n';
        EXPECT_NE(r.out.find(printed), std::string::npos) << r.out << r.err;
        EXPECT_NEAR(ReportedCentre(r.err), centre, 10.0) << r.err;
    }
}

TEST(DecodeOptions, NavtexJsonLinesCarryTheText) {
    const std::string text = tsupport::NavtexMessage("TA02", "NO MESSAGES");
    // Sent with the encoder's default settings and without noise. The --centre 1000 below
    // therefore has to agree with the encoder's default centre, and the error count checked at the
    // end can be exactly 0.
    auto s = tsupport::SitorBSignal(text);
    ToolRun r = Tarvik("decode sitorb " + WriteSignal("navtex_json.wav", s, 44100) + " --json --quiet --centre 1000");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    // The broadcast is one message: one object, its lines in "text".
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const auto o = nlohmann::json::parse(r.out);
    EXPECT_EQ(o["family"], "sitorb");
    EXPECT_EQ(o["centre_hz"], 1000.0);
    // The start and end groups belong to the text, and no newline follows the last line. Inside
    // the JSON string the newlines are escaped, which is why the three lines still count as one
    // line of output above.
    EXPECT_EQ(o["text"], "ZCZC TA02\nNO MESSAGES\nNNNN") << r.out;
    EXPECT_EQ(o["errors"], 0);
}

}  // namespace

namespace {

// Every option is declared: a misspelt or unknown one is refused with one line that
// names it and the nearest valid spelling, and --help lists the decoder's own.
TEST(DecodeOptions, UnknownAndMisusedOptionsAreRefusedByName) {
    // The file exists and can be read, so a refusal comes from the options. The first case has two
    // unknown options and expects only the first to be named.
    std::string good = WriteSignal("options.wav", std::vector<float>(4410, 0.0f), 44100);
    struct Case {
        std::string args;
        const char *message;
    } cases[] = {
        {"decode acars " + good + " --all-channel --jsno", "unknown option '--all-channel' (did you mean --all-channels?)"},
        {"decode acars " + good + " --jsno", "unknown option '--jsno' (did you mean --json?)"},
        {"decode dsc " + good + " --centr 1000", "unknown option '--centr' (did you mean --centre?)"},
        {"decode dsc " + good + " --out x.json", "unknown option '--out'"},
        {"decode sitorb " + good + " --layout 1", "unknown option '--layout'"},  // an ACARS option
        {"decode dsc " + good + " --json=yes", "option --json takes no value"},
        {"decode dsc " + good + " --centre", "option --centre needs a value"},
        {"decode dsc " + good + " -q", "unknown option '-q'"},
        {"decode dsc " + good + " stray", "one FILE"},
        {"decode dsc", "usage"},
        {"decode dsc " + good + " --decoder 3.5", "bad --decoder '3.5'"},
        {"decode acars " + good + " --layout 2", "--layout 0 or --layout 1"},
        {"play " + good + " --devce 1", "unknown option '--devce' (did you mean --device?)"},
        {"record 1 x.wav --device", "option --device needs a value"},
    };
    for (const auto &c : cases) {
        ToolRun r = Tarvik(c.args);
        EXPECT_EQ(r.code, 2) << c.args << "\n" << r.err;
        // A substring match: the cases without a "did you mean" part do not check whether a
        // suggestion follows.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << "\n" << r.err;
        // Nothing may reach standard output on a refusal, so a program reading the tool's output
        // through a pipe never takes an error for a message.
        EXPECT_TRUE(r.out.empty()) << c.args << "\n" << r.out;
    }
}

TEST(DecodeOptions, HelpShowsTheFrameAndTheDecoderOptions) {
    struct Case {
        const char *decoder;
        std::vector<const char *> shown;
    } cases[] = {
        {"dsc", {"--centre HZ", "--json", "--all-channels", "--rate HZ", "--pretty", "--inverted"}},
        {"sitorb", {"--centre HZ", "--inverted"}},
        {"acars", {"--layout N", "--no-repair", "--no-check", "--channel N"}},
    };
    for (const auto &c : cases) {
        ToolRun r = Tarvik(std::string("decode ") + c.decoder + " --help");
        EXPECT_EQ(r.code, 0) << r.err;
        for (const char *option : c.shown) EXPECT_NE(r.out.find(option), std::string::npos) << c.decoder << " " << option;
    }
    ToolRun list = Tarvik("decode --help");
    EXPECT_EQ(list.code, 0);
    // The blank after each name asks for the name as a word of its own, as in a list of decoders.
    for (const char *name : {"dsc ", "sitorb ", "acars "}) EXPECT_NE(list.out.find(name), std::string::npos) << list.out;
}

// The tool streams a file in blocks through the recording hand-in; the calls and
// their places (seconds from the start of the file) are those the library gives
// for the whole recording handed in at once.
TEST(DecodeOptions, AFileStreamedInBlocksDecodesAsAWholeRecording) {
    // About 12.3 s of faint noise, so with DscAt's own second of silence the first call starts
    // near 13.3 s, away from a whole second.
    std::vector<float> s(static_cast<size_t>(12.3 * 44100), 0.0f);
    tsupport::Noise(5).AddRms(s, 0.01);
    auto first = DscAt(1700.0, 31), second = DscAt(1700.0, 32);
    s.insert(s.end(), first.begin(), first.end());
    // The 17 extra samples keep the distance between the two calls from being a whole number of
    // seconds.
    s.insert(s.end(), 3 * 44100 + 17, 0.0f);
    s.insert(s.end(), second.begin(), second.end());
    const std::string path = WriteSignal("dsc_blocks.wav", s, 44100);

    // The whole recording at once, as the tool gives it (file, a second of silence
    // from the frame and one of the decoder's own).
    InitGmdssStuff(TARVIK_DECODER_COUNT);
    // Decoder 0 is tuned by hand to the centre that both tool runs below are given, so neither
    // side searches.
    SetGmdssCenterFrequency(0, 0, 0, 0, 1700.0);
    // Empties the ring, so that the text read later comes from this recording alone.
    tsupport::ReadAllText(0);
    std::vector<int16_t> pcm = tsupport::ToInt16(s, 32767.0);
    pcm.insert(pcm.end(), 2 * 44100, 0);
    ASSERT_EQ(AddAudioToGmdssBuffer(0, static_cast<int>(pcm.size()), pcm.data(), 0), 0);
    // A total of 1 makes the loop run once before the first status is read. After that it decodes
    // until the library reports nothing left of the recording.
    int total = 1, done = 0;
    while (total > 0) {
        DecodeRecordingGmdssAudio(0);
        GetGmdssStatus(0, &total, &done);
    }
    std::string expected;
    const std::string ring = tsupport::ReadAllText(0);
    // The tool writes the place in the file the decoder stamped ("[1970-01-01 00:00:14]")
    // as its offset ("+00:00:14.0").
    for (size_t at = 0, cr; (cr = ring.find('\r', at)) != std::string::npos; at = cr + 1) {
        // Heartbeat lines carry no call and are absent from the tool's output. The continue still
        // moves `at` past the carriage return.
        if (ring.compare(at, 9, "HEARTBEAT") == 0) continue;
        int h, m, sec;
        // All three numbers must be read, so a line of any other shape stops the test here and
        // does not yield a wrong expectation.
        ASSERT_EQ(std::sscanf(ring.c_str() + at, "[1970-01-01 %d:%d:%d]\t", &h, &m, &sec), 3) << ring;
        char stamp[32];
        std::snprintf(stamp, sizeof stamp, "+%02d:%02d:%02d.0", h, m, sec);
        // Keeps what lies between the bracket and the carriage return, including the leading tab:
        // "[1970-01-01 00:00:14]", tab, fields becomes "+00:00:14.0", tab, fields. The ring stamps
        // whole seconds, so the tenth is always 0.
        expected += stamp + ring.substr(ring.find(']', at) + 1, cr - ring.find(']', at) - 1) + "\n";
    }
    // Guards the comparisons below: had the library found no call, an equally empty tool output
    // would pass as equal.
    ASSERT_EQ(std::count(expected.begin(), expected.end(), '\n'), 2) << expected;

    ToolRun file = Tarvik("decode dsc " + path + " --centre 1700 --quiet");
    EXPECT_EQ(file.code, 0) << file.err;
    // Whole-output equality covers the order and the places of the calls too, and fails on a call
    // lost, doubled or shifted where two blocks meet.
    EXPECT_EQ(file.out, expected);
    ToolRun pipe = Tarvik("decode dsc - --centre 1700 --quiet < " + path);  // standard input: read once, kept
    EXPECT_EQ(pipe.code, 0) << pipe.err;
    EXPECT_EQ(pipe.out, expected);
}

}  // namespace
