/*
 * Runs a signal through a SITOR-B decoder under chosen settings and returns its text: Decode
 * resets, feeds, then reads decoder 0, in that order, so text from an earlier test cannot mix in.
 */
#include "tests/signal/sitorb/sitorb_fixture.h"

#include <algorithm>

#include "support/family.h"
#include "support/text.h"

namespace sitorb_test {

void ResetDecoders(int inverted, double centre, int maxSecs, int requiredMinError) {
    tsupport::SitorBFixture().reset(0);
    SetSitorBCenterFrequency(inverted, 0, maxSecs, requiredMinError, centre);
    // The text of decoders 0 to 31 is read and thrown away, because tests use several of them.
    for (int d = 0; d < 32; d++) ReadText(d);
}

std::string ReadText(int decoder) { return tsupport::ReadAllText(decoder); }

void Feed(int decoder, const std::vector<float> &signal, int chunk) {
    tsupport::FamilyFixture f = tsupport::SitorBFixture();
    f.chunk = chunk;
    tsupport::FeedFixture(f, decoder, signal);
}

std::string Decode(const std::vector<float> &signal, int inverted, double centre, int chunk) {
    ResetDecoders(inverted, centre);
    Feed(0, signal, chunk);
    return ReadText(0);
}

}  // namespace sitorb_test
