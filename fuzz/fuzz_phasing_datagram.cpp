// Fuzz target: the phasing network's reader over datagrams of any length, content
// and source address, and the combination of those it takes with any finite
// gains and phase. Input: two bytes of phase and gain choice, then records of a
// length byte pair, a source byte and that many bytes, each one datagram.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sdr/phasing.h"

using namespace tarvik::sdr::phasing;

namespace {
void Check(bool ok) {
    if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    static const double kGains[] = {0, 1, 0.5, -2, 1e-300, 1e300, 65536, 3.5e38};
    const double phi = data[0] * (2 * M_PI / 256) * (data[1] & 0x80 ? 1e6 : 1);
    const Gains gains{kGains[data[1] & 7], kGains[(data[1] >> 3) & 7], std::cos(phi), std::sin(phi)};
    const uint32_t peer = 0x0100007F;  // 127.0.0.1 as the socket has it
    Sequence seq;
    size_t taken = 0, gaps = 0, dropped = 0, count = 0;
    std::vector<uint8_t> datagram, before;
    size_t at = 2;
    while (at + 3 <= size) {
        const size_t len = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % 2100;
        const uint32_t from = data[at + 2] & 1 ? 0x0200007F : peer;
        at += 3;
        // A datagram's bytes: the input's next ones, repeated when the input runs short.
        datagram.assign(len, 0);
        const size_t avail = size - at;
        for (size_t i = 0; i < len && avail > 0; ++i) datagram[i] = data[at + i % avail];
        at += std::min(len, avail);
        ++count;
        const Sequence was = seq;
        const Verdict v = CheckDatagram(from, peer, datagram.data(), datagram.size(), seq);
        if (v == Verdict::kForeign || v == Verdict::kWrongSize) {
            Check(v == Verdict::kForeign ? from != peer : len != kDatagram);
            Check(seq.have == was.have && seq.last == was.last);  // a dropped one leaves the sequence alone
            ++dropped;
            continue;
        }
        Check(from == peer && len == kDatagram && seq.have);
        Check(seq.last == static_cast<uint16_t>(datagram[2] | datagram[3] << 8));
        Check((v == Verdict::kTakenAfterGap) == (was.have && seq.last != static_cast<uint16_t>(was.last + 1)));
        ++taken;
        gaps += v == Verdict::kTakenAfterGap;
        before = datagram;
        Combine(gains, datagram.data() + 4);
        Check(std::memcmp(datagram.data(), before.data(), 4) == 0);  // the header goes on as it came
        for (int f = 0; f < kFrames; ++f) {
            const uint8_t *o = datagram.data() + 4 + 8 * f, *in = before.data() + 4 + 8 * f;
            Check(o[4] == 0 && o[5] == 0 && o[6] == 0 && o[7] == 0);
            // Each output within rounding of the formula, or at the rail it saturates to.
            const auto le = [](const uint8_t *b) { return static_cast<double>(static_cast<int16_t>(b[0] | b[1] << 8)); };
            const double i1 = le(in), q1 = le(in + 2), i2 = le(in + 4), q2 = le(in + 6);
            const double want[2] = {((i1 * gains.cosPhi + q1 * gains.sinPhi) * gains.gain1 - i2 * gains.gain2) * 0.5,
                                    ((q1 * gains.cosPhi - i1 * gains.sinPhi) * gains.gain1 - q2 * gains.gain2) * 0.5};
            for (int k = 0; k < 2; ++k) {
                const double got = le(o + 2 * k);
                if (std::isnan(want[k])) Check(got == 0);
                else if (want[k] >= 32767) Check(got == 32767);
                else if (want[k] <= -32768) Check(got == -32768);
                else Check(std::fabs(got - want[k]) < 1);
            }
        }
    }
    Check(taken + dropped == count && gaps <= (taken > 0 ? taken - 1 : 0));
    return 0;
}
