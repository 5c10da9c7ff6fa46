// ACARS blocks from the test transmitter decoded back to the exact printed text.
#include "tests/signal/acars/acars_fixture.h"

namespace acars_test {
namespace {

const char kTime0[] = "   [14 Nov 2023   22:13:20]";
const char kTime1[] = "   [11/14/2023   22:13]";

TEST_F(AcarsTest, DownlinkPrintsExactlyInTheFirstLayout) {
    Transmission t;
    t.blocks = {Downlink(".PH-BXR", "5V", '2', "S53A", "KL1681", "POS N52.3 E004.8")};
    std::string got = Decode(t.Audio());
    std::string want = std::string(".PH-BXR  5V 50") + kTime0 + "\rS53A KL1681 POS N52.3 E004.8\r\x01";
    EXPECT_EQ(got, want);
    EXPECT_EQ(GetAcarsGoodPackets(0), 1);
    EXPECT_EQ(GetAcarsBadPackets(0), 0);
}

}  // namespace
}  // namespace acars_test
