#include "tests/signal/sitorb/sitorb_fixture.h"

#include <algorithm>

namespace sitorb_test {

void ResetDecoders(int inverted, double centre, int maxSecs, int requiredMinError) {
    InitSitorBStuff(32);
    SetSitorBCenterFrequency(inverted, 0, maxSecs, requiredMinError, centre);
    for (int d = 0; d < 32; d++) ReadText(d);
}

std::string ReadText(int decoder) {
    std::string out;
    std::vector<char> buf(65537);
    while (true) {
        const int n = ReadAcarsDecodeText(buf.data(), 65536, decoder);
        if (n <= 0) break;
        out.append(buf.data(), n);
    }
    return out;
}

void Feed(int decoder, const std::vector<float> &signal, int chunk) {
    std::vector<float> scaled(signal.size());
    for (size_t i = 0; i < signal.size(); i++) scaled[i] = signal[i] * 32767.0f;
    for (size_t pos = 0; pos < scaled.size(); pos += chunk) {
        const int n = static_cast<int>(std::min<size_t>(chunk, scaled.size() - pos));
        new_sitorb_decode(decoder, scaled.data() + pos, n);
    }
}

std::string Decode(const std::vector<float> &signal, int inverted, double centre, int chunk) {
    ResetDecoders(inverted, centre);
    Feed(0, signal, chunk);
    return ReadText(0);
}

}  // namespace sitorb_test
