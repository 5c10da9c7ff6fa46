// Shared helpers of the ACARS signal tests: a decoder fed the way the worker feeds
// it, and the text it prints.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "decoders/acars/acars_internal.h"
#include "frame/clock.h"
#include "frame/decoder_doc.h"
#include "support/tx/acars_tx.h"
#include "support/family.h"
#include "support/text.h"
#include "support/tx/signal.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

namespace acars_test {

// 14 Nov 2023 22:13:20 UTC: every printed time is this one.
constexpr int64_t kFixedTime = 1700000000;
constexpr double kRate = 48000.0;
constexpr double kLevel = 8000.0;  // audio amplitude on the 16-bit scale

class AcarsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        SetWallClockForTesting(kFixedTime);
        InitAcarsStuff();
        for (int d = 0; d < kDecoderCount; ++d) {
            tsupport::ReadAllText(d);
            SetAcarsParity(1, d);
            ResetAcarsGoodBadPackets(d);
        }
        acarsFormat = 0;
        AcarsSetAircraftList(nullptr, 0);
    }
    void TearDown() override {
        SetWallClockForTesting(-1);
        acarsFormat = 0;
        AcarsSetAircraftList(nullptr, 0);
    }

    // Feeds the samples in worker-sized chunks (48,000) and returns the printed text.
    static std::string Decode(const std::vector<float> &samples, int decoder = 0, int chunk = 48000) {
        tsupport::FamilyFixture f = tsupport::AcarsFixture();
        f.scale = 1.0;  // the samples are on the 16-bit scale already
        f.chunk = chunk;
        tsupport::FeedFixture(f, decoder, samples);
        return Drain(decoder);
    }
    static std::string Drain(int decoder) { return tsupport::ReadAllText(decoder); }
};

// Audio of one or more blocks at the 16-bit scale, with lead-in and trailing audio
// (quiet noise, as a receiver's squelch-open audio), optionally with noise at an SNR
// measured over the 300..3,300 Hz audio band.
struct Transmission {
    std::vector<tsupport::AcarsBlock> blocks;
    double leadSeconds = 0.1;
    double gapSeconds = 0.05;
    double tailSeconds = 0.1;
    double snrDb = 1000;  // > 200: no noise beyond a faint floor
    uint64_t seed = 1;
    int preKeyBytes = 16;
    double gain = kLevel;

    std::vector<float> Audio() const {
        std::vector<float> out;
        tsupport::AppendSilence(out, static_cast<int>(leadSeconds * kRate));
        double phase = 0;
        for (size_t b = 0; b < blocks.size(); ++b) {
            if (b) tsupport::AppendSilence(out, static_cast<int>(gapSeconds * kRate));
            int previous = 1;
            tsupport::AppendAcarsAudio(out, tsupport::AcarsBits(tsupport::AcarsBlockBytes(blocks[b], preKeyBytes)),
                                       kRate, phase, previous);
        }
        tsupport::AppendSilence(out, static_cast<int>(tailSeconds * kRate));
        tsupport::Noise noise(seed);
        if (snrDb <= 200)
            noise.Add(out, snrDb, 3000.0, kRate);
        else
            noise.AddRms(out, 1e-3);
        for (float &x : out) x = static_cast<float>(x * gain);
        return out;
    }
};

inline tsupport::AcarsBlock Downlink(const std::string &address, const std::string &label, char blockId,
                                     const std::string &number, const std::string &flight, const std::string &text,
                                     char mode = '2') {
    tsupport::AcarsBlock b;
    b.mode = mode;
    b.address = address;
    b.label = label;
    b.blockId = blockId;
    b.text = tsupport::AcarsDownlinkText(number, flight, text);
    return b;
}

// A message as the first layout prints it at the fixed time.
// Block bytes keyed as audio: 0.1 s of quiet, the bytes, `tailSamples` of quiet, a
// faint seeded noise floor, at the decoder's level.
inline std::vector<float> KeyedBytes(const std::vector<uint8_t> &bytes, uint64_t seed, size_t tailSamples = 4800) {
    std::vector<float> audio(4800, 0.0f);
    double phase = 0;
    int previous = 1;
    tsupport::AppendAcarsAudio(audio, tsupport::AcarsBits(bytes), kRate, phase, previous);
    audio.resize(audio.size() + tailSamples, 0.0f);
    tsupport::Noise(seed).AddRms(audio, 1e-3);
    for (float &x : audio) x *= static_cast<float>(kLevel);
    return audio;
}

inline std::string Layout0Of(const std::string &address, const std::string &label, int blockId, const std::string &body) {
    return address + "  " + label + " " + std::to_string(blockId) + "   [14 Nov 2023   22:13:20]\r" + body + "\r\x01";
}

}  // namespace acars_test
