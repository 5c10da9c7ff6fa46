// No family decodes what is not its signal: every recording of the shared
// recordings, and a stretch of seeded noise, run through every decoder family
// other than its own, gives no message.
//
// A new family joins by adding one row to kFamilies: the function that makes its
// fixture (tests/support/family.h) and the recordings folders of its own signals.
// Every audio recording below the folder is read (WAV, or NAME_RATE.s16le.raw),
// each channel converted to the family's rate through the library's resampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/family.h"
#include "support/recordings.h"
#include "support/tx/signal.h"

namespace {

struct Row {
    tsupport::FamilyFixture (*fixture)();
    std::vector<std::string> own;    // folders of the recordings of its own signals
    std::vector<std::string> quiet = {};  // own recordings that carry no message (folder/file)
};

const Row kFamilies[] = {
    {tsupport::DscFixture, {"dsc"}},
    {tsupport::SitorBFixture, {"navtex"}},
    {tsupport::AcarsFixture, {"acars"}},
    {tsupport::AleFixture, {}},  // no ALE recordings yet
    // A second of picture has no tone; the late start tone fills one whole line only,
    // too few to be confirmed (tests/recordings/fax classifies its lines one by one).
    {tsupport::FaxFixture, {"wefax"}, {"wefax/image.wav", "wefax/start_tone_start.wav"}},
    {tsupport::SstvFixture, {"sstv"}},
};

// Silence after the input, so that what a decoder holds back comes out.
constexpr double kFlushSeconds = 3;

std::string Shown(const std::vector<std::string> &messages) {
    std::string out;
    for (const auto &m : messages) out += "  [" + m + "]\n";
    return out;
}

// A recording's channel at the family's rate, between silence (the bursts are cut tight).
std::vector<float> AtRate(const std::vector<float> &channel, double from, const tsupport::FamilyFixture &f) {
    std::vector<float> samples(static_cast<size_t>(0.5 * f.rate), 0.0f);
    const std::vector<float> converted = tsupport::ResampleWithLibrary(channel, from, f.rate);
    samples.insert(samples.end(), converted.begin(), converted.end());
    samples.resize(samples.size() + static_cast<size_t>(kFlushSeconds * f.rate), 0.0f);
    return samples;
}

bool Own(const Row &row, const std::string &file) {
    const std::string folder = file.substr(0, file.find('/'));
    return std::find(row.own.begin(), row.own.end(), folder) != row.own.end();
}

class FalsePositives : public ::testing::TestWithParam<Row> {};

// The table's control: each family finds messages in its own recordings, so that
// silence from the others means something.
TEST_P(FalsePositives, OwnRecordingsGiveMessages) {
    const tsupport::FamilyFixture f = GetParam().fixture();
    int checked = 0;
    for (const std::string &file : tsupport::AudioRecordings()) {
        if (!Own(GetParam(), file)) continue;
        tsupport::Recording rec;
        ASSERT_TRUE(tsupport::ReadRecording(tsupport::RecordingPath(file), rec)) << file;
        size_t found = 0;
        for (const auto &channel : rec.channels) found += f.messages(tsupport::RunFixture(f, AtRate(channel, rec.rate, f))).size();
        const auto &quiet = GetParam().quiet;
        if (std::find(quiet.begin(), quiet.end(), file) != quiet.end())
            EXPECT_EQ(found, 0u) << f.name << " on its own " << file;
        else
            EXPECT_GT(found, 0u) << f.name << " on its own " << file;
        ++checked;
    }
    if (checked == 0) GTEST_SKIP() << "no recordings of " << f.name << " beside the project";
}

TEST_P(FalsePositives, OtherFamiliesRecordingsGiveNoMessage) {
    const tsupport::FamilyFixture f = GetParam().fixture();
    const std::vector<std::string> files = tsupport::AudioRecordings();
    if (files.empty()) GTEST_SKIP() << "no recordings beside the project (../shared/recordings or TARVIK_RECORDINGS)";
    int checked = 0;
    for (const std::string &file : files) {
        if (Own(GetParam(), file)) continue;
        tsupport::Recording rec;
        ASSERT_TRUE(tsupport::ReadRecording(tsupport::RecordingPath(file), rec)) << file;
        for (size_t c = 0; c < rec.channels.size(); ++c) {
            const auto messages = f.messages(tsupport::RunFixture(f, AtRate(rec.channels[c], rec.rate, f)));
            EXPECT_TRUE(messages.empty()) << f.name << " on " << file << " channel " << c << ":\n" << Shown(messages);
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

TEST_P(FalsePositives, SeededNoiseGivesNoMessage) {
    const tsupport::FamilyFixture f = GetParam().fixture();
    for (uint64_t seed : {1u, 2u}) {
        std::vector<float> noise(static_cast<size_t>(30 * f.rate), 0.0f);
        tsupport::Noise(seed).AddRms(noise, 0.1);
        noise.resize(noise.size() + static_cast<size_t>(kFlushSeconds * f.rate), 0.0f);
        const auto messages = f.messages(tsupport::RunFixture(f, noise));
        EXPECT_TRUE(messages.empty()) << f.name << " on noise, seed " << seed << ":\n" << Shown(messages);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, FalsePositives, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.fixture().name); });

}  // namespace
