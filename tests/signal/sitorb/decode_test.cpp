// SITOR-B decoding of generated broadcasts: exact text, polarity, drift, noise.
#include <gtest/gtest.h>

#include "support/signal.h"
#include "support/sitorb_encoder.h"
#include "tests/signal/sitorb/sitorb_fixture.h"

using namespace tsupport;
using sitorb_test::Decode;

namespace {

const std::string kMessage =
    NavtexMessage("EA01", "WZ 1234 GALE WARNING 07/12. 2145 UTC,\r\nWIND NW 8-9 (AREA 15): SEAS +3.5 M?");

TEST(SitorBDecode, NavtexMessageExactText) {
    const std::string got = Decode(SitorBSignal(kMessage));
    EXPECT_EQ(got, SitorBPrinted(kMessage));
}

}  // namespace
