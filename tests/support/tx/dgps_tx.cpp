// Test transmitter for DGPS beacons (RTCM SC-104 version 2 over MSK).
#include "support/tx/dgps_tx.h"

#include <algorithm>
#include <cmath>

namespace dgpstx {
namespace {

// Wraps the oscillator phase in both MSK generators and scales the angle in Noise::Gaussian.
constexpr double kTwoPi = 6.283185307179586;

// Appends n bits of value v, most significant first.
void Put(std::vector<int> &bits, int64_t v, int n) {
    // The unsigned cast lets a negative value go out as the low n bits of its two's complement
    // form. Bits of v above n are dropped.
    for (int i = n - 1; i >= 0; --i) bits.push_back(static_cast<int>((static_cast<uint64_t>(v) >> i) & 1u));
}

// Packs a bit list into 24-bit words, padding the last with alternating fill.
std::vector<uint32_t> Pack(std::vector<int> bits) {
    // The fill starts with 1, so a single 40-bit correction gains 10101010 and becomes two words.
    // An empty list, or one already at a multiple of 24 bits, gains nothing.
    for (int f = 1; bits.size() % 24 != 0; f ^= 1) bits.push_back(f);
    std::vector<uint32_t> words;
    for (size_t i = 0; i < bits.size(); i += 24) {
        uint32_t w = 0;
        for (size_t k = 0; k < 24; ++k) w = (w << 1) | static_cast<uint32_t>(bits[i + k]);
        words.push_back(w);
    }
    return words;
}

// The fields come to 8 + 6 + 10 and 13 + 3 + 5 + 3 bits, exactly two words, so Pack adds no fill
// to the header. The length field counts the body words alone and has five bits, so a body must
// stay within 31 words.
std::vector<uint32_t> WithHeader(const Header &h, const std::vector<uint32_t> &body) {
    std::vector<int> head;
    Put(head, 0x66, 8);
    Put(head, h.type, 6);
    Put(head, h.station, 10);
    Put(head, h.zcount, 13);
    Put(head, h.sequence, 3);
    Put(head, static_cast<int64_t>(body.size()), 5);
    Put(head, h.health, 3);
    std::vector<uint32_t> words = Pack(head);
    words.insert(words.end(), body.begin(), body.end());
    return words;
}

}  // namespace

// The array is numbered from 1 to match the parity equations, with d1 in bit 23 of data. The data
// must be the source bits before any complement. For data 0x000001 and both previous bits 0, only
// d24 is set; it enters D26, D29 and D30, so the result is 010011, or 0x13.
uint32_t Parity(uint32_t data, int d29star, int d30star) {
    int d[25];
    for (int i = 1; i <= 24; ++i) d[i] = static_cast<int>((data >> (24 - i)) & 1u);
    const int D25 = d29star ^ d[1] ^ d[2] ^ d[3] ^ d[5] ^ d[6] ^ d[10] ^ d[11] ^ d[12] ^ d[13] ^ d[14] ^ d[17] ^
                    d[18] ^ d[20] ^ d[23];
    const int D26 = d30star ^ d[2] ^ d[3] ^ d[4] ^ d[6] ^ d[7] ^ d[11] ^ d[12] ^ d[13] ^ d[14] ^ d[15] ^ d[18] ^
                    d[19] ^ d[21] ^ d[24];
    const int D27 = d29star ^ d[1] ^ d[3] ^ d[4] ^ d[5] ^ d[7] ^ d[8] ^ d[12] ^ d[13] ^ d[14] ^ d[15] ^ d[16] ^
                    d[19] ^ d[20] ^ d[22];
    const int D28 = d30star ^ d[2] ^ d[4] ^ d[5] ^ d[6] ^ d[8] ^ d[9] ^ d[13] ^ d[14] ^ d[15] ^ d[16] ^ d[17] ^
                    d[20] ^ d[21] ^ d[23];
    const int D29 = d30star ^ d[1] ^ d[3] ^ d[5] ^ d[6] ^ d[7] ^ d[9] ^ d[10] ^ d[14] ^ d[15] ^ d[16] ^ d[17] ^
                    d[18] ^ d[21] ^ d[22] ^ d[24];
    const int D30 = d29star ^ d[3] ^ d[5] ^ d[6] ^ d[8] ^ d[9] ^ d[10] ^ d[11] ^ d[13] ^ d[15] ^ d[19] ^ d[22] ^
                    d[23] ^ d[24];
    return static_cast<uint32_t>(D25 << 5 | D26 << 4 | D27 << 3 | D28 << 2 | D29 << 1 | D30);
}

std::vector<uint32_t> WordChain::Send(const std::vector<uint32_t> &data) {
    std::vector<uint32_t> out;
    for (uint32_t d : data) {
        d &= 0xFFFFFF;
        // Only the data bits are inverted; the parity below is still computed from the uninverted
        // d. From a fresh chain the data 0x000001 gives the word 0x53, which ends in D30 = 1, so
        // the next word's data goes out inverted.
        const uint32_t sent = d30 ? (~d & 0xFFFFFF) : d;
        const uint32_t word = sent << 6 | Parity(d, d29, d30);
        // These are D29 and D30 as sent, and the next word needs both, so words must pass through
        // one chain in the order of transmission.
        d29 = static_cast<int>((word >> 1) & 1u);
        d30 = static_cast<int>(word & 1u);
        out.push_back(word);
    }
    return out;
}

std::vector<uint32_t> CorrectionsMessage(const Header &h, const std::vector<Correction> &sats) {
    std::vector<int> bits;
    for (const Correction &c : sats) {
        Put(bits, c.scale, 1);
        Put(bits, c.udre, 2);
        // Five bits hold 0 to 31, which is why satellite 32 travels as 0.
        Put(bits, c.satellite == 32 ? 0 : c.satellite, 5);
        Put(bits, c.prc & 0xFFFF, 16);
        Put(bits, c.rrc & 0xFF, 8);
        Put(bits, c.iod, 8);
    }
    return WithHeader(h, bits.empty() ? std::vector<uint32_t>() : Pack(bits));
}

std::vector<uint32_t> StationMessage(const Header &h, int64_t xcm, int64_t ycm, int64_t zcm) {
    std::vector<int> bits;
    // Three 32-bit two's complement values fill four words exactly, so a coordinate straddles word
    // boundaries: x takes the first word and the top 8 bits of the second.
    Put(bits, xcm & 0xFFFFFFFF, 32);
    Put(bits, ycm & 0xFFFFFFFF, 32);
    Put(bits, zcm & 0xFFFFFFFF, 32);
    return WithHeader(h, Pack(bits));
}

// Short text is filled with zero bytes up to a whole word, so Pack has no alternating bits to add
// that would read as characters. Five characters make 40 bits, gain one zero byte and give two
// words.
std::vector<uint32_t> TextMessage(const Header &h, const std::string &text) {
    std::vector<int> bits;
    for (unsigned char c : text) Put(bits, c, 8);
    while (bits.size() % 24 != 0) Put(bits, 0, 8);
    return WithHeader(h, Pack(bits));
}

std::vector<uint32_t> RawMessage(const Header &h, const std::vector<uint32_t> &body) { return WithHeader(h, body); }

std::vector<int> Bits(const std::vector<uint32_t> &words) {
    std::vector<int> bits;
    for (uint32_t w : words) Put(bits, w, 30);
    return bits;
}

std::vector<uint8_t> SixOfEight(const std::vector<int> &bits) {
    std::vector<uint8_t> out;
    // A 30-bit word makes exactly five bytes. Up to five bits left over at the end of the stream
    // are dropped.
    for (size_t i = 0; i + 6 <= bits.size(); i += 6) {
        uint8_t b = 0x40;
        for (int k = 0; k < 6; ++k) b |= static_cast<uint8_t>(bits[i + k] << k);
        out.push_back(b);
    }
    return out;
}

std::vector<std::vector<uint32_t>> ReadSixOfEight(const std::vector<uint8_t> &bytes) {
    std::vector<int> bits;
    for (uint8_t b : bytes)
        if ((b & 0xC0) == 0x40)
            for (int k = 0; k < 6; ++k) bits.push_back((b >> k) & 1);
    std::vector<std::vector<uint32_t>> messages;
    auto word = [&bits](size_t at, uint32_t &data) {
        // bits[at - 2], bits[at - 1] are D29*, D30* of the previous word.
        const int p29 = bits[at - 2], p30 = bits[at - 1];
        uint32_t sent = 0, par = 0;
        for (int k = 0; k < 24; ++k) sent = sent << 1 | static_cast<uint32_t>(bits[at + k]);
        for (int k = 24; k < 30; ++k) par = par << 1 | static_cast<uint32_t>(bits[at + k]);
        // The inversion is undone before the parity check because Parity works on source data.
        data = p30 ? (~sent & 0xFFFFFF) : sent;
        return Parity(data, p29, p30) == par;
    };
    // The scan starts at bit 2 because checking a word reads the two bits before it. A header is
    // accepted only if both of its words pass parity and the first begins with 0x66; otherwise the
    // search moves on by one bit.
    size_t at = 2;
    while (at + 60 <= bits.size()) {
        uint32_t w1 = 0, w2 = 0;
        if (!word(at, w1) || (w1 >> 16) != 0x66 || !word(at + 30, w2)) {
            ++at;
            continue;
        }
        // The body length sits above the three health bits of the second header word; the 2 adds
        // the header itself.
        const size_t n = 2 + ((w2 >> 3) & 0x1F);
        // A message whose stated length runs past the end of the bits stops the scan, and those
        // found so far are returned.
        if (at + 30 * n > bits.size()) break;
        std::vector<uint32_t> m = {w1, w2};
        bool good = true;
        for (size_t i = 2; i < n && good; ++i) {
            uint32_t d = 0;
            good = word(at + 30 * i, d);
            m.push_back(d);
        }
        if (!good) {
            ++at;
            continue;
        }
        messages.push_back(m);
        // Jumping a whole message leaves its last two bits just before the new position, where the
        // next word's check needs them.
        at += 30 * n;
    }
    return messages;
}

std::vector<double> MskAudio(const std::vector<int> &bits, double baud, double centre, double rate,
                             double amplitude, double phase) {
    std::vector<double> out;
    const double spb = rate / baud;
    out.reserve(static_cast<size_t>(bits.size() * spb) + 1);
    const size_t total = static_cast<size_t>(std::floor(bits.size() * spb));
    for (size_t i = 0; i < total; ++i) {
        // The bit is found from the sample index, so a fractional number of samples per bit builds
        // up no timing error. The min guards the last index against rounding; with no bits the
        // loop doesn't run.
        const size_t b = std::min(bits.size() - 1, static_cast<size_t>(i / spb));
        // A quarter of the baud rate held for one bit turns the phase by a quarter cycle against
        // the centre, forward for 1 and back for 0.
        const double f = centre + (bits[b] ? baud / 4 : -baud / 4);
        out.push_back(amplitude * std::sin(phase));
        phase = std::fmod(phase + kTwoPi * f / rate, kTwoPi);
    }
    return out;
}

std::vector<std::complex<double>> MskBaseband(const std::vector<int> &bits, double baud, double offset, double rate,
                                              double phase) {
    std::vector<std::complex<double>> out;
    const double spb = rate / baud;
    const size_t total = static_cast<size_t>(std::floor(bits.size() * spb));
    out.reserve(total);
    for (size_t i = 0; i < total; ++i) {
        const size_t b = std::min(bits.size() - 1, static_cast<size_t>(i / spb));
        const double f = offset + (bits[b] ? baud / 4 : -baud / 4);
        // The magnitude is 1, so the signal power is 1 until the caller scales it.
        out.emplace_back(std::cos(phase), std::sin(phase));
        phase = std::fmod(phase + kTwoPi * f / rate, kTwoPi);
    }
    return out;
}

double Noise::Uniform() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    // The top 53 bits plus one half, over 2^53, can't give 0, so the logarithm in Gaussian stays
    // finite.
    return (static_cast<double>(s_ >> 11) + 0.5) / 9007199254740992.0;
}

double Noise::Gaussian() {
    if (spare_) {
        spare_ = false;
        return keep_;
    }
    // One pair of uniform values yields two normal values: the cosine one is returned now and the
    // sine one is kept for the next call.
    const double r = std::sqrt(-2.0 * std::log(Uniform())), a = kTwoPi * Uniform();
    keep_ = r * std::sin(a);
    spare_ = true;
    return r * std::cos(a);
}

void AddAudioNoise(std::vector<double> &audio, double power, double snrDb, double bandwidth, double rate,
                   Noise &noise) {
    const double inBand = power / std::pow(10.0, snrDb / 10.0);
    // White real noise spreads over 0 to rate / 2, so its total power is the in-band power scaled
    // by that width over the bandwidth. With power 0.5, 10 dB, 500 Hz and rate 48000, 0.05 becomes
    // 2.4 and sigma about 1.55.
    const double sigma = std::sqrt(inBand * (rate / 2) / bandwidth);
    for (double &x : audio) x += sigma * noise.Gaussian();
}

void AddIqNoise(std::vector<std::complex<double>> &iq, double power, double snrDb, double bandwidth, double rate,
                Noise &noise) {
    const double inBand = power / std::pow(10.0, snrDb / 10.0);
    // Complex noise covers the full rate, and its power is split evenly between the two
    // components.
    const double sigma = std::sqrt(inBand * rate / bandwidth / 2);  // per component
    for (auto &z : iq) z += std::complex<double>(sigma * noise.Gaussian(), sigma * noise.Gaussian());
}

std::vector<int16_t> ToInt16Iq(const std::vector<std::complex<double>> &iq) {
    std::vector<int16_t> out;
    out.reserve(2 * iq.size());
    for (const auto &z : iq) {
        // Samples must already be on the 16-bit scale: unit-amplitude output of MskBaseband would
        // round to -1, 0 or 1.
        out.push_back(static_cast<int16_t>(std::clamp(std::lround(z.real()), -32767l, 32767l)));
        out.push_back(static_cast<int16_t>(std::clamp(std::lround(z.imag()), -32767l, 32767l)));
    }
    return out;
}

std::vector<int16_t> ToInt16(const std::vector<double> &audio) {
    std::vector<int16_t> out;
    out.reserve(audio.size());
    for (double x : audio) out.push_back(static_cast<int16_t>(std::clamp(std::lround(x), -32767l, 32767l)));
    return out;
}

std::vector<int> Transmission(const std::vector<std::vector<uint32_t>> &messages, WordChain &chain, int leadBits) {
    std::vector<int> bits;
    for (int i = 0; i < leadBits; ++i) bits.push_back(i & 1);
    // The lead bits count as the end of a previous word. The default 64 end in 0, 1, so the first
    // word's data is sent inverted. With fewer than two lead bits the chain keeps the state the
    // caller gave it.
    if (leadBits >= 2) {
        chain.d29 = bits[bits.size() - 2];
        chain.d30 = bits.back();
    }
    for (const auto &m : messages) {
        const auto b = Bits(chain.Send(m));
        bits.insert(bits.end(), b.begin(), b.end());
    }
    for (int i = 0; i < 64; ++i) bits.push_back(i & 1);  // tail: the last word's soft bits settle
    return bits;
}

}  // namespace dgpstx
