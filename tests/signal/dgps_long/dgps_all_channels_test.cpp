// Long run (label "long"): 170 channels of one 100 kHz I/Q stream decode at once what
// each beacon gives when it is alone in the stream, and each only on its own channel.
#include <gtest/gtest.h>

#include <map>

#include "../dgps/dgps_fixture.h"

using namespace dgpstest;

namespace {

// Decodes one synthetic 100 kHz stream on the full 170-channel grid and returns the messages
// found. The test runs it once with six beacons together, then once per beacon alone, and holds
// both to the same per-channel check. Decoder state is global, so each run starts with a reset.
std::vector<DgpsMessage> Decode170(std::vector<Sent> &beacons, uint64_t seed) {
    dgps::ResetFamilyForTests();
    const auto iq = Stream(beacons, 10.0, 16, seed, 100000, 300000);
    EXPECT_EQ(setDemodObjects(1, 300000, 100000), 0);
    EXPECT_EQ(dgps::FeedSlotCount(), 170);
    for (size_t at = 0, k = 0; at < iq.size() / 2; at += 250000, ++k) {
        EXPECT_TRUE(WaitFor([] { return ready_for_more_data() == 1; }, 120));
        // Stamps are whole seconds: blocks starting at 0, 2.5, 5 and 7.5 s are stamped 0, 2, 5 and
        // 7. The half second lost fits the z-count limit of 11 units of 0.6 s.
        EXPECT_EQ(feed_new_data_16_bits(static_cast<int>(std::min<size_t>(250000, iq.size() / 2 - at)),
                                        iq.data() + 2 * at, static_cast<uint32_t>(kT0 + 2.5 * k)),
                  0);
    }
    // The last block must be worked through before its messages are taken.
    EXPECT_TRUE(WaitFor([] { return ready_for_more_data() == 1; }, 120));
    return TakeMessages();
}

TEST(DgpsAllChannels, EachBeaconAsWhenAlone) {
    set_decodeAllMsgTypes(0);
    set_max_zcount_error(11);
    std::vector<Sent> beacons = {{{283.0f, 100, 1}, 3000, {}},  {{290.5f, 200, 2}, 1500, {}},
                                 {{300.0f, 100, 3}, 800, {}},   {{300.5f, 200, 4}, 8000, {}},
                                 {{317.5f, 200, 5}, 2000, {}},  {{325.0f, 100, 6}, 3000, {}}};
    const auto all = Decode170(beacons, 1);
    ExpectEachOnItsChannel(beacons, all);
    for (size_t b = 0; b < beacons.size(); ++b) {
        SCOPED_TRACE(beacons[b].beacon.kHz);
        std::vector<Sent> alone = {beacons[b]};
        alone[0].level = beacons[b].level;
        const auto one = Decode170(alone, 1);
        ExpectEachOnItsChannel(alone, one);
    }
    stop_demod_tasks();
}

}  // namespace
