// `tarvik decode FAMILY --iq FILE` and `--sdr ARGS` as a user runs them: wideband IQ
// recordings made by the test transmitters (ACARS blocks and a DSC call, modulated
// onto their carriers with seeded noise) decode on one decoder number per channel,
// with the channel's frequency in the output.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/tx/acars_tx.h"
#include "support/tx/dsc_tx.h"
#include "support/tx/iq_tx.h"
#include "support/tx/signal.h"

namespace {

using ToolRun = tsupport::CommandResult;

// The arguments go into the command line unquoted, so a caller passes them as it would type them
// in a shell. The environment string holds NAME=value settings for this one run.
ToolRun Tarvik(const std::string &arguments, const std::string &environment = "") {
    return tsupport::RunCommand(std::string(TARVIK_TOOL_PATH) + " " + arguments, environment);
}

// The process id keeps test programs running at the same time from writing each other's files.
// Within one process the same name gives the same path, and the table of bad requests relies on
// that to name a file WavIq has already written.
std::string TempPath(const std::string &name) {
    return ::testing::TempDir() + "/" + std::to_string(getpid()) + "_" + name;
}

// The offset is signed and is added to the recording's centre to get the frequency the output must
// show. The address starts with a dot, which ExpectFourChannels cuts off to get the registration.
struct AcarsChannel {
    double offset;  // Hz from the centre
    std::string address, flight;
};

// ACARS audio of one downlink: quiet, the block, quiet.
std::vector<float> AcarsAudio(const AcarsChannel &c, double lead) {
    tsupport::AcarsBlock block;
    block.address = c.address;
    block.label = "H1";
    // The flight goes in twice, as the downlink's own field and inside the free text, so finding
    // "IQ TEST AA0101" shows that the text itself came through and not only the header fields.
    block.text = tsupport::AcarsDownlinkText("M01A", c.flight, "IQ TEST " + c.flight);
    // The lead is in seconds at the 48 kHz audio rate: 0.05 gives 2400 samples of silence, and
    // each later channel of AcarsIq gets 960 more.
    std::vector<float> audio(static_cast<size_t>(lead * 48000), 0.0f);
    for (float x : tsupport::AcarsBlockAudio(block, 48000)) audio.push_back(x);
    audio.resize(audio.size() + 9600, 0.0f);
    return audio;
}

// The channels as AM on their carriers at `rate`, with seeded noise (8-bit counts).
iqtx::Iq AcarsIq(const std::vector<AcarsChannel> &channels, double rate, double amplitude, uint64_t seed) {
    // The sum starts empty and the channels differ in length because their leads differ, so this
    // needs an Add that takes operands of unequal length.
    iqtx::Iq sum;
    double lead = 0.05;
    for (const AcarsChannel &c : channels) {
        sum = iqtx::Add(sum, iqtx::AmAudio(c.offset, AcarsAudio(c, lead), 48000, 0.6, rate, amplitude));
        lead += 0.02;  // not all starting at once
    }
    // Noise is added once, after the sum, so its level does not grow with the number of channels.
    // The seed makes a run repeatable.
    iqtx::AddNoise(sum, 2.0, seed);
    return sum;
}

// The order is part of the test: a channel's index here is the decoder number expected for it, so
// kFourFreqs must list the same channels in the same order. The second one sits exactly on the
// centre, at offset 0.
const std::vector<AcarsChannel> kFour = {
    {-25000, ".N101AA", "AA0101"}, {0, ".N202BB", "BB0202"}, {25000, ".N303CC", "CC0303"}, {50000, ".N404DD", "DD0404"}};

// Returns the whole line around the first match, without its newline, or an empty string when
// there is no match. For "a\nbc\n" and "c" the match is at 3 and the newlines at 1 and 4, so two
// characters from position 2 are taken. On the first line b is npos, and the unsigned e - b - 1
// wraps round to e, which is the right length.
std::string JsonLineWith(const std::string &out, const std::string &needle) {
    size_t at = out.find(needle);
    if (at == std::string::npos) return "";
    size_t b = out.rfind('\n', at), e = out.find('\n', at);
    return out.substr(b == std::string::npos ? 0 : b + 1, e == std::string::npos ? std::string::npos : e - b - 1);
}

// Each channel's message, once, on decoder n with its frequency.
void ExpectFourChannels(const ToolRun &r, double centre) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next statement.
    ASSERT_EQ(r.code, 0) << r.err;
    for (size_t n = 0; n < kFour.size(); ++n) {
        SCOPED_TRACE(kFour[n].flight);
        const std::string reg = kFour[n].address.substr(1);
        const std::string line = JsonLineWith(r.out, "\"registration\":\"" + reg + "\"");
        ASSERT_FALSE(line.empty()) << r.out << r.err;
        // The comma after the number is part of the search, so decoder 1 cannot be matched by a
        // number that merely begins with 1.
        EXPECT_NE(line.find("\"decoder\":" + std::to_string(n) + ","), std::string::npos) << line;
        char freq[64];
        // Printed as whole hertz, as the tool does: 131550000 - 25000 gives 131525000 for the
        // first channel.
        std::snprintf(freq, sizeof freq, "\"frequency_hz\":%.0f,", centre + kFour[n].offset);
        EXPECT_NE(line.find(freq), std::string::npos) << line;
        EXPECT_NE(line.find("IQ TEST " + kFour[n].flight), std::string::npos) << line;
        const std::string field = "\"registration\":\"" + reg + "\"";
        // The second search starts one character past the first match, so it gives npos only when
        // the field occurs once. The first match is known to exist because the line was found
        // above.
        EXPECT_EQ(r.out.find(field, r.out.find(field) + 1), std::string::npos) << "decoded twice: " << r.out;
    }
}

// The order matches kFour. The last frequency is written in kHz so that both suffixes are read
// within one list.
const char *kFourFreqs = "--freq 131.525M,131.55M,131.575M,131600k";

TEST(IqInput, FourAcarsChannelsFromOneU8RecordingDecodeOnTheirOwnDecoders) {
    const std::string path = TempPath("acars4.cu8");
    ASSERT_TRUE(iqtx::WriteFile(path, AcarsIq(kFour, 2e6, 25, 7), 8));
    const ToolRun json = Tarvik("decode acars --iq " + path + " --iq-rate 2M --iq-centre 131.55M " + kFourFreqs + " --json");
    ExpectFourChannels(json, 131.55e6);
    // One pass: the tool reports the cost of each channel.
    EXPECT_NE(json.err.find("4 channel(s) from"), std::string::npos) << json.err;
    // The channel given as 131600k is reported in MHz, and as the fourth in the list it has number
    // 3.
    EXPECT_NE(json.err.find("131.600 MHz decoder 3: demodulation"), std::string::npos) << json.err;

    // Text: each channel's messages under a line naming it.
    const ToolRun text = Tarvik("decode acars --iq " + path + " --iq-rate 2M --iq-centre 131.55M " + kFourFreqs + " --quiet");
    ASSERT_EQ(text.code, 0) << text.err;
    for (size_t n = 0; n < kFour.size(); ++n) {
        // The text is cut from this decoder's label to the next label of any decoder, so a flight
        // printed under another channel's heading does not count.
        const size_t label = text.out.find("== decoder " + std::to_string(n) + ", ");
        ASSERT_NE(label, std::string::npos) << text.out;
        const size_t next = text.out.find("== decoder", label + 1);
        const std::string part = text.out.substr(label, next == std::string::npos ? std::string::npos : next - label);
        EXPECT_NE(part.find(kFour[n].flight), std::string::npos) << part;
    }
    EXPECT_NE(text.out.find("== decoder 0, 131.525 MHz\n"), std::string::npos) << text.out;
    EXPECT_TRUE(text.err.empty()) << text.err;
    // A channel with nothing on it: the input was read, nothing decoded (exit 3, as for audio).
    const ToolRun empty = Tarvik("decode acars --iq " + path + " --iq-rate 2M --iq-centre 131.55M --freq 131.7M");
    // 131.7 MHz lies inside the recorded band of 130.55 to 132.55 MHz but 100 kHz above the
    // highest channel, so the request is valid and ends with 3 rather than the 2 of a refused one.
    EXPECT_EQ(empty.code, 3) << empty.err;
    EXPECT_NE(empty.err.find("tarvik: nothing decoded (no acars message found)\n"), std::string::npos) << empty.err;
    EXPECT_EQ(Tarvik("decode acars --iq " + path + " --iq-rate 2M --iq-centre 131.55M --freq 131.7M --quiet").err, "");
    std::remove(path.c_str());
}

// A little-endian WAV of two channels, optionally with an auxi chunk carrying the centre.
std::string WavIq(const std::string &name, const iqtx::Iq &s, double rate, int bits, uint32_t auxiCentre,
                  int channels = 2) {
    // The sample size also picks the sample type: 32 means float, anything else integers from
    // Encode. Values must already be on the scale of the format, 8-bit counts for 8 bits and the
    // 16-bit scale for 16 and for float, which is divided by 32768 here.
    std::vector<uint8_t> data;
    if (bits == 32) {
        for (double v : s) {
            float f = static_cast<float>(v / 32768.0);
            uint8_t b[4];
            std::memcpy(b, &f, 4);
            data.insert(data.end(), b, b + 4);
        }
    } else {
        data = iqtx::Encode(s, bits);
    }
    // Appends the low n bytes of v, lowest first, as WAV wants its numbers: 16 in four bytes
    // becomes 16, 0, 0, 0.
    auto le = [](std::vector<uint8_t> &o, uint32_t v, int n) {
        for (int i = 0; i < n; ++i) o.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The RIFF size counts everything after itself, beginning with the WAVE mark. The body is
    // therefore built first and the RIFF header put before it once w.size() is known.
    std::vector<uint8_t> w = {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '};
    le(w, 16, 4);
    // Format type 3 is floating point and 1 is integer PCM.
    le(w, bits == 32 ? 3 : 1, 2);
    le(w, static_cast<uint32_t>(channels), 2);
    le(w, static_cast<uint32_t>(rate), 4);
    // Bytes per second, then bytes per sample frame: 16-bit IQ at 250000 has frames of 2 * 16 / 8
    // = 4 bytes and 1000000 bytes per second.
    le(w, static_cast<uint32_t>(rate) * static_cast<uint32_t>(channels * bits / 8), 4);
    le(w, static_cast<uint32_t>(channels * bits / 8), 2);
    le(w, static_cast<uint32_t>(bits), 2);
    // A centre of 0 means no chunk. Otherwise the centre goes into bytes 32 to 35 of a 164-byte
    // body that is zero elsewhere: 131520000 is 0x07D6D600 and is stored as 00 D6 D6 07.
    if (auxiCentre) {
        const char id[] = {'a', 'u', 'x', 'i'};
        w.insert(w.end(), id, id + 4);
        le(w, 164, 4);
        std::vector<uint8_t> body(164, 0);
        for (int i = 0; i < 4; ++i) body[32 + i] = static_cast<uint8_t>(auxiCentre >> (8 * i));
        w.insert(w.end(), body.begin(), body.end());
    }
    const char id[] = {'d', 'a', 't', 'a'};
    w.insert(w.end(), id, id + 4);
    le(w, static_cast<uint32_t>(data.size()), 4);
    w.insert(w.end(), data.begin(), data.end());
    std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
    le(file, static_cast<uint32_t>(w.size()), 4);
    file.insert(file.end(), w.begin(), w.end());
    const std::string path = TempPath(name);
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path reaches a command line.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), static_cast<long>(file.size()));
    return path;
}

TEST(IqInput, EveryFormatAndTheCentreItCarriesAreRead) {
    // One channel 30 kHz above a 131.52 MHz centre at 250 kS/s, on the 16-bit scale.
    const std::vector<AcarsChannel> one = {{30000, ".N505EE", "EE0505"}};
    const double rate = 250000;
    iqtx::Iq s8 = AcarsIq(one, rate, 25, 11);  // 8-bit counts
    iqtx::Iq s16 = s8;
    // Takes 8-bit counts to the 16-bit scale, so that the same signal has the same relative level
    // in each format: amplitude 25 becomes 6400, or about 0.195 as a float.
    for (double &v : s16) v *= 256;
    const std::string u8 = TempPath("one.cu8"), s16raw = TempPath("one.cs16"), f32raw = TempPath("one.cf32"),
                      bin = TempPath("one.bin");
    ASSERT_TRUE(iqtx::WriteFile(u8, s8, 8));
    ASSERT_TRUE(iqtx::WriteFile(bin, s8, 8));
    ASSERT_TRUE(iqtx::WriteFile(s16raw, s16, 16));
    {
        // The inner block closes the file before the tool is started on it.
        std::ofstream f(f32raw, std::ios::binary);
        for (double v : s16) {
            float x = static_cast<float>(v / 32768.0);
            f.write(reinterpret_cast<const char *>(&x), 4);
        }
    }
    const std::string given = " --iq-rate 250k --iq-centre 131.52M";
    // The args follow --iq directly, so each begins with the path. The WAV rows give no rate,
    // which must come from the header. In the last row the auxi chunk says 100 MHz, so 131.55 MHz
    // is in the band only if --iq-centre wins.
    struct Case {
        std::string what, args;
    } cases[] = {
        {"u8 by extension", u8 + given},
        {"u8, rtl_sdr's .bin", bin + given},
        {"u8 named", bin + given + " --iq-format u8"},
        {"s16 by extension", s16raw + given},
        {"f32 by extension", f32raw + given},
        {"wav 16-bit, centre from auxi", WavIq("auxi.wav", s16, rate, 16, 131520000)},
        {"wav float, centre from the name", WavIq("SDRSharp_20240101_120000Z_131520000Hz_IQ.wav", s16, rate, 32, 0)},
        {"wav 8-bit, centre in kHz in the name", WavIq("HDSDR_20240101_120000Z_131520kHz_RF.wav", s8, rate, 8, 0)},
        {"wav, --iq-centre over auxi", WavIq("auxi_wrong.wav", s16, rate, 16, 100000000) + " --iq-centre 131.52M"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const ToolRun r = Tarvik("decode acars --iq " + c.args + " --freq 131.55M --json");
        ASSERT_EQ(r.code, 0) << r.err;
        // If the message is missing the line is empty, and both searches below fail and print the
        // output.
        const std::string line = JsonLineWith(r.out, "\"registration\":\"N505EE\"");
        EXPECT_NE(line.find("\"frequency_hz\":131550000,"), std::string::npos) << r.out << r.err;
        EXPECT_NE(line.find("IQ TEST EE0505"), std::string::npos) << r.out;
    }
    // The wrong format gives nothing (exit 3: read, nothing decoded), not a crash.
    const ToolRun wrong = Tarvik("decode acars --iq " + s16raw + given + " --iq-format u8 --freq 131.55M --json --quiet");
    EXPECT_EQ(wrong.code, 3) << wrong.err;
    EXPECT_EQ(wrong.out.find("N505EE"), std::string::npos) << wrong.out;
    for (const std::string &p : {u8, s16raw, f32raw, bin}) std::remove(p.c_str());
}

TEST(IqInput, DscCallInUsbAtAnOffset) {
    // A call on 2187.5 kHz: upper sideband, dial 1.7 kHz below, in a 96 kS/s 16-bit
    // recording centred at 2180 kHz.
    namespace enc = tsupport::dsc;
    const auto call = enc::Individual(2320001, 100, 5030001, 109, 126, {8, 29, 10, 8, 29, 10});
    std::vector<float> audio(44100, 0.0f);
    auto keyed = enc::Key(enc::Bits(enc::Transmission(call), 200), 1700, 44100.0, 0.5);
    audio.insert(audio.end(), keyed.begin(), keyed.end());
    audio.resize(audio.size() + 22050, 0.0f);
    iqtx::Iq s = iqtx::UsbAudio(2185800 - 2180000, audio, 44100, 96000, 6000);
    s = iqtx::Add(s, iqtx::Carrier(-20000, 96000, s.size() / 2, 3000));  // another station in the band
    iqtx::AddNoise(s, 300, 5);
    const std::string path = TempPath("dsc.cs16");
    ASSERT_TRUE(iqtx::WriteFile(path, s, 16));
    const ToolRun r = Tarvik("decode dsc --iq " + path + " --iq-rate 96k --iq-centre 2180k --freq 2185.8k --json");
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string line = JsonLineWith(r.out, "Address: 002320001");
    ASSERT_FALSE(line.empty()) << r.out << r.err;
    EXPECT_NE(line.find("\"frequency_hz\":2185800,"), std::string::npos) << line;
    EXPECT_NE(line.find("Self MMSI: 005030001"), std::string::npos) << line;
    // No --mode was given in this run, so the sideband reported is the tool's own choice for DSC.
    EXPECT_NE(r.err.find("usb"), std::string::npos) << r.err;  // the family's mode
    // In LSB the call is not there.
    const ToolRun lsb = Tarvik("decode dsc --iq " + path + " --iq-rate 96k --iq-centre 2180k --freq 2185.8k --mode lsb --json");
    EXPECT_EQ(lsb.out.find("002320001"), std::string::npos) << lsb.out;
    std::remove(path.c_str());
}

// Two DSC calls on two channels of one recording, read once from a pipe (which
// cannot be read again): each call on its own decoder number with its frequency,
// and each once.
TEST(IqInput, TwoDscChannelsFromOnePassOfAPipe) {
    namespace enc = tsupport::dsc;
    // The offsets are from 2180 kHz and give the dial frequencies 2185.8 and 2167.5 kHz. As with
    // kFour, the position in the array is the expected decoder number.
    struct Call {
        double offset;
        int self;
        const char *address, *selfText;
    } calls[] = {{5800, 5030001, "Address: 002320001", "Self MMSI: 005030001"},
                 {-12500, 5030002, "Address: 002320002", "Self MMSI: 005030002"}};
    iqtx::Iq s;
    for (size_t k = 0; k < 2; ++k) {
        const auto call = enc::Individual(2320001 + static_cast<int>(k), 100, calls[k].self, 109, 126, {8, 29, 10, 8, 29, 10});
        // The first call starts after 0.5 s of silence, the second after 1.5 s.
        std::vector<float> audio(static_cast<size_t>(44100 * (0.5 + k)), 0.0f);  // not at the same time
        auto keyed = enc::Key(enc::Bits(enc::Transmission(call), 200), 1700, 44100.0, 0.5);
        audio.insert(audio.end(), keyed.begin(), keyed.end());
        audio.resize(audio.size() + 22050, 0.0f);
        s = iqtx::Add(s, iqtx::UsbAudio(calls[k].offset, audio, 44100, 96000, 6000));
    }
    iqtx::AddNoise(s, 300, 6);
    const std::string path = TempPath("dsc2.cs16");
    ASSERT_TRUE(iqtx::WriteFile(path, s, 16));
    // A pipe has no file extension or header, so the format and the rate are given as options. The
    // exit code of a shell pipeline is that of its last command, here the tool.
    const ToolRun r = tsupport::RunCommand("cat " + path + " | " + TARVIK_TOOL_PATH +
                                           " decode dsc --iq - --iq-format s16 --iq-rate 96k --iq-centre 2180k"
                                           " --freq 2185.8k,2167.5k --json");
    ASSERT_EQ(r.code, 0) << r.err;
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(calls[k].address);
        const std::string line = JsonLineWith(r.out, calls[k].address);
        ASSERT_FALSE(line.empty()) << r.out << r.err;
        EXPECT_NE(line.find(calls[k].selfText), std::string::npos) << line;
        EXPECT_NE(line.find("\"decoder\":" + std::to_string(k) + ","), std::string::npos) << line;
        EXPECT_NE(line.find(k == 0 ? "\"frequency_hz\":2185800," : "\"frequency_hz\":2167500,"), std::string::npos) << line;
        EXPECT_EQ(r.out.find(calls[k].address, r.out.find(calls[k].address) + 1), std::string::npos) << "twice: " << r.out;
    }
    std::remove(path.c_str());
}

TEST(IqInput, BadRequestsAreRefusedWithOneClearLine) {
    const std::string path = TempPath("short.cu8");
    ASSERT_TRUE(iqtx::WriteFile(path, iqtx::Carrier(1000, 2e6, 20000, 20), 8));
    // Ends in a space so that each row can append its own options.
    const std::string iq = "decode acars --iq " + path + " --iq-rate 2M ";
    // The expected text is only the start of the message. Code 2 means the request itself is
    // refused, 1 that the input cannot be opened or used. The row with 132.549 MHz is just 1 kHz
    // inside the band edge and still refused. Without a centre, --freq is an offset, hence the
    // band from -1 MHz.
    struct Case {
        std::string args, first;
        int code;
    } cases[] = {
        {iq + "--iq-centre 131.55M --freq 133M", "tarvik: --freq 133.000 MHz lies outside the band of " + path +
                                                     " (130.550 MHz to 132.550 MHz)", 2},
        {iq + "--iq-centre 131.55M --freq 131.55M,132.549M", "tarvik: --freq 132.549 MHz lies outside the band", 2},
        {iq + "--freq 1.2M", "tarvik: --freq 1.200 MHz lies outside the band of " + path + " (offsets -1.000 MHz", 2},
        {iq + "--iq-centre 131.55M --freq 131.55X", "tarvik: bad --freq '131.55X' (Hz, or with k, M or G)", 2},
        {iq + "--iq-centre 131.55M --freq 131.55M,,", "tarvik: bad --freq ''", 2},
        {iq + "--iq-centre 131.55M", "tarvik: --iq and --sdr need --freq", 2},
        {iq + "--iq-centre 131.55M --freq 131.55M --mode wfm", "tarvik: bad --mode 'wfm' (am, usb, lsb or fm)", 2},
        {iq + "--iq-centre 131.55M --freq 131.55M --iq-format s24", "tarvik: bad --iq-format 's24'", 2},
        {"decode acars --iq " + path + " --freq 131.55M", "tarvik: '" + path + "' does not say its sample rate: give --iq-rate", 2},
        {"decode acars --iq /nonexistent/x.cu8 --iq-rate 2M --freq 0", "tarvik: cannot open '/nonexistent/x.cu8'", 1},
        {iq + "--freq 0 extra.wav", "tarvik: with --iq or --sdr no FILE is given ('extra.wav')", 2},
        {iq + "--iq-rate 5 --freq 0", "tarvik: bad --iq-rate '5'", 2},
        {"decode acars --iq " + WavIq("mono.wav", {0, 0, 0, 0}, 8000, 16, 0, 1) + " --freq 0",
         "tarvik: '" + TempPath("mono.wav") + "' has 1 channel(s); IQ needs two (I and Q)", 1},
        {"decode acars --iq " + WavIq("pcm24.wav", {}, 8000, 24, 0) + " --freq 0",
         "tarvik: '" + TempPath("pcm24.wav") + "': 24-bit samples of type 1 are not read", 1},
        {"decode acars --iq " + path + " --iq-format wav --freq 0", "tarvik: '" + path + "' is not a WAV file", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = Tarvik(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        EXPECT_EQ(r.err.rfind(c.first, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    std::remove(path.c_str());
}

#ifdef SOAPY_TEST_MODULE_DIR
// SoapySDR looks for driver modules in the folders this variable names, which is how the tool
// finds the test driver.
std::string SoapyEnvironment() { return std::string("SOAPY_SDR_PLUGIN_PATH=") + SOAPY_TEST_MODULE_DIR; }

TEST(IqInput, ASoapySdrReceiverFeedsTheChannels) {
    const std::string path = TempPath("acars4_sdr.cu8");
    ASSERT_TRUE(iqtx::WriteFile(path, AcarsIq(kFour, 2e6, 25, 9), 8));
    const ToolRun r = Tarvik("decode acars --sdr driver=tarvik_test,file=" + path +
                                 " --iq-rate 2M --iq-centre 131.55M --gain 20 --ppm 0 " + kFourFreqs + " --json",
                             SoapyEnvironment());
    // The driver is given a recording of the same four channels, so the expectations are those of
    // the file test, decoder numbers and frequencies included.
    ExpectFourChannels(r, 131.55e6);
    EXPECT_NE(r.err.find("receiver driver=tarvik_test"), std::string::npos) << r.err;

    const ToolRun devices = Tarvik("devices", SoapyEnvironment());
    EXPECT_EQ(devices.code, 0) << devices.err;
    EXPECT_NE(devices.out.find("driver=tarvik_test"), std::string::npos) << devices.out;

    const ToolRun missing = Tarvik("decode acars --sdr driver=tarvik_test,file=/nonexistent --freq 131.55M", SoapyEnvironment());
    EXPECT_EQ(missing.code, 1) << missing.err;
    EXPECT_EQ(missing.err.rfind("tarvik: cannot open the receiver 'driver=tarvik_test,file=/nonexistent'", 0), 0u) << missing.err;
    // A family that decodes one channel at a time takes one channel from a receiver.
    const ToolRun two = Tarvik("decode dsc --sdr driver=tarvik_test,file=" + path + " --freq 2187.5k,2177k", SoapyEnvironment());
    EXPECT_EQ(two.code, 2) << two.err;
    EXPECT_NE(two.err.find("one channel at a time"), std::string::npos) << two.err;
    std::remove(path.c_str());
}
#else
// The test keeps its name in a build without SoapySDR, so it shows up as skipped instead of
// vanishing from the list.
TEST(IqInput, ASoapySdrReceiverFeedsTheChannels) { GTEST_SKIP() << "built without SoapySDR"; }
#endif

}  // namespace
