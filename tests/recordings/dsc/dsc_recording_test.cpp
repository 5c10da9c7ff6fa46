// A real MF DSC call (8,000 Hz recording, 1,700 Hz centre), converted to 44,100 Hz
// as a host would, decodes to the call its author read.
#include <gtest/gtest.h>

#include "support/recordings.h"
#include "support/text.h"
#include "support/command.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "decoders/dsc/dsc_internal.h"
#include "support/sinc_resampler.h"
#include "support/wav.h"
#include "tarvik_dsc.h"
#include "tarvik_frame.h"

namespace {

std::string RecordingPath() { return tsupport::RecordingPath("dsc/mf_dsc_one_call_8k.wav"); }

std::string DrainAll(int decoder) { return tsupport::ReadAllText(decoder); }

TEST(DscRecording, MfCallDecodesToTheListedSymbols) {
    std::string path = RecordingPath();
    if (path.empty()) GTEST_SKIP() << "recording mf_dsc_one_call_8k.wav not found beside the project";
    tsupport::WavData wav;
    ASSERT_TRUE(tsupport::ReadWav(path, wav));
    ASSERT_EQ(wav.sampleRate, 8000);
    std::vector<float> at8k = tsupport::ChannelAsFloat(wav, 0);
    std::vector<float> audio = tsupport::ResampleSinc(at8k, 8000.0, 44100.0);
    // Fed in 16-bit units, as the capture workers do, in their 8,820-sample chunks.
    for (float &s : audio) s *= 32768.0f;
    audio.resize(audio.size() + 44100, 0.0f);

    InitGmdssStuff(1);
    SetGmdssCenterFrequency(0, 0, 0, 1, 1700.0);
    dsc::SetDecoderClock(3, 1798632000);
    DrainAll(3);
    for (size_t at = 0; at < audio.size(); at += 8820) {
        int n = static_cast<int>(std::min<size_t>(8820, audio.size() - at));
        new_gmdss_decode(3, audio.data() + at, n);
    }
    std::string text = DrainAll(3);
    // The author's symbols: 120 (format, sent twice), the call, EOS 117, ECC 85.
    EXPECT_EQ(text,
              "[2026-12-30 12:00:00]\tSymbols: 120 120 000 023 020 000 010 100 000 050 030 000 010 109 126 008 029 "
              "010 008 029 010 117 085 \tFormat: Individual call\tAddress: 002320001 - United Kingdom\t"
              "Category: Routine\tSelf MMSI: 005030001 - Australia\tFirst telecommand: J3E TP (SSB voice comms)\t"
              "Frequencies:  8291.0  8291.0 kHz\t\r");
    int counts[3];
    EXPECT_EQ(GetGmdssGoodBad(3, counts), 1);
    EXPECT_EQ(counts[2], 0);

    // The same audio as +-1.0 floats decodes the same.
    for (float &s : audio) s /= 32768.0f;
    Re_InitGmdssStuff();
    for (size_t at = 0; at < audio.size(); at += 8820) {
        int n = static_cast<int>(std::min<size_t>(8820, audio.size() - at));
        new_gmdss_decode(3, audio.data() + at, n);
    }
    EXPECT_NE(DrainAll(3).find("Format: Individual call\tAddress: 002320001"), std::string::npos);
}

}  // namespace

namespace {

// The recording handed in at its own rate through the family's hand-in, decoded by
// the family's worker thread as a host would run it.
TEST(DscRecording, HandedInAt8000HzThroughTheWorker) {
    std::string path = RecordingPath();
    if (path.empty()) GTEST_SKIP() << "recording mf_dsc_one_call_8k.wav not found beside the project";
    tsupport::WavData wav;
    ASSERT_TRUE(tsupport::ReadWav(path, wav));
    std::vector<int16_t> samples = wav.samples;
    samples.resize(samples.size() + 8000, 0);  // a second of silence after the call

    ASSERT_EQ(CreateGmdssBackgroundThread(0, 8, 0), 0);
    SetGmdssCenterFrequency(0, 0, 0, 0, 1700.0);
    DrainAll(6);
    ASSERT_EQ(DecodeGmdssAudio(static_cast<int>(samples.size()), samples.data(), 8000, 6, 1798632000L), 0);
    std::string text;
    for (int i = 0; i < 6000 && text.find("HEARTBEAT 0017986320109\r") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        text += DrainAll(6);
    }
    EXPECT_EQ(QuitGmdssStuff(), 0);
    const std::string call =
        "\tFormat: Individual call\tAddress: 002320001 - United Kingdom\tCategory: Routine\t"
        "Self MMSI: 005030001 - Australia\tFirst telecommand: J3E TP (SSB voice comms)\t"
        "Frequencies:  8291.0  8291.0 kHz\t\r";
    // Heartbeats once per second of audio, the call stamped with the recording's clock,
    // and the end-of-recording heartbeat.
    EXPECT_EQ(text,
              "HEARTBEAT 0017986320018\rHEARTBEAT 0017986320028\rHEARTBEAT 0017986320038\r"
              "HEARTBEAT 0017986320048\rHEARTBEAT 0017986320058\rHEARTBEAT 0017986320068\r"
              "HEARTBEAT 0017986320078\rHEARTBEAT 0017986320088\r[2026-12-30 12:00:08]" +
                  call + "HEARTBEAT 0017986320098\rHEARTBEAT 0017986320108\rHEARTBEAT 0017986320109\r");
    int total = -1, done = -1;
    EXPECT_EQ(GetGmdssStatus(6, &total, &done), 0);
    EXPECT_EQ(total, 0);
    EXPECT_GT(done, 400000);
    EXPECT_EQ(GetGmdssStatus(32, &total, &done), -1);
}

}  // namespace

namespace {

std::string RunCommand(const std::string &command) { return tsupport::RunCommand(command).out; }

// The host tool reads the 8 kHz file, converts it through the library and prints the
// call as the library wrote it (its place in the file instead of the decoder's stamp),
// or one readable line.
TEST(DscRecording, HostToolDecodesTheFile) {
    std::string path = RecordingPath();
    if (path.empty()) GTEST_SKIP() << "recording mf_dsc_one_call_8k.wav not found beside the project";
    const std::string tool = std::string(TARVIK_TOOL_PATH) + " decode dsc ";
    EXPECT_EQ(RunCommand(tool + "'" + path + "' 2>/dev/null"),
              "+00:00:08.0\tFormat: Individual call\tAddress: 002320001 - United Kingdom\t"
              "Category: Routine\tSelf MMSI: 005030001 - Australia\tFirst telecommand: J3E TP (SSB voice comms)\t"
              "Frequencies:  8291.0  8291.0 kHz\t\n");
    EXPECT_EQ(RunCommand(tool + "--pretty '" + path + "' 2>/dev/null"),
              "+00:00:08.0  Individual call  from 005030001 - Australia  to 002320001 - United Kingdom  "
              "[Routine]  J3E TP (SSB voice comms)  Frequencies:  8291.0  8291.0 kHz\n");
}

}  // namespace
