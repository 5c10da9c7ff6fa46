/*
 * Builds ACARS blocks and turns them into audio for decoder tests. AcarsBlockBytes assembles the
 * characters with parity and check sequence, AcarsBits serialises them, and AppendAcarsAudio keys
 * the bits as continuous-phase tones; AcarsBlockAudio chains the three. AmReceiverAudio can then
 * pass the result through a simulated noisy AM channel.
 */
#include "support/tx/acars_tx.h"

#include <cmath>

#include "support/tx/signal.h"

namespace tsupport {

namespace {
constexpr double kBaud = 2400.0;
constexpr double kPi = 3.14159265358979323846;
}  // namespace

// Any bit 7 in the argument is discarded first. 'A' (0x41) has two ones and becomes 0xC1; '*'
// (0x2A) has three and stays as it is.
uint8_t AcarsOddParity(uint8_t ch) {
    ch &= 0x7F;
    int ones = 0;
    for (int i = 0; i < 7; ++i) ones += (ch >> i) & 1;
    return static_cast<uint8_t>((ones % 2 == 0) ? (ch | 0x80) : ch);
}

uint16_t AcarsBcs(const uint8_t *bytes, size_t count) {
    // Reflected form: the register's bit 0 meets the first bit sent.
    uint16_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string AcarsDownlinkText(const std::string &messageNumber, const std::string &flight, const std::string &text) {
    return messageNumber + flight + text;
}

std::vector<uint8_t> AcarsBlockBytes(const AcarsBlock &block, int preKeyBytes, size_t *bodyStart) {
    // The pre-key skips the parity step, which would turn 0xFF into 0x7F and break the run of
    // ones. A negative count gives no pre-key.
    std::vector<uint8_t> out(static_cast<size_t>(preKeyBytes > 0 ? preKeyBytes : 0), 0xFF);
    for (uint8_t c : {uint8_t('+'), uint8_t('*'), uint8_t(0x16), uint8_t(0x16), uint8_t(0x01)})
        out.push_back(AcarsOddParity(c));
    size_t body = out.size();
    if (bodyStart) *bodyStart = body;
    auto put = [&](char c) { out.push_back(AcarsOddParity(static_cast<uint8_t>(c))); };
    put(block.mode);
    std::string address = block.address;
    // "N123" becomes "...N123". A longer address is cut to its first 7 characters by the loop
    // below, so the field width is fixed.
    if (address.size() < 7) address = std::string(7 - address.size(), '.') + address;
    for (size_t i = 0; i < 7; ++i) put(address[i]);
    put(block.acknowledge);
    for (size_t i = 0; i < 2; ++i) put(i < block.label.size() ? block.label[i] : ' ');
    put(block.blockId);
    if (block.hasText) {
        put(0x02);
        for (char c : block.text) put(c);
    }
    put(block.moreFollows ? 0x17 : 0x03);
    // The check covers mode to suffix with their parity bits, so it must be computed before
    // anything else is appended. Its two bytes are raw binary and get no parity. Sent low byte
    // first, they bring the same CRC run over body and check to 0.
    uint16_t bcs = AcarsBcs(out.data() + body, out.size() - body);
    out.push_back(static_cast<uint8_t>(bcs & 0xFF));
    out.push_back(static_cast<uint8_t>(bcs >> 8));
    out.push_back(AcarsOddParity(0x7F));
    return out;
}

std::vector<int> AcarsBits(const std::vector<uint8_t> &bytes) {
    std::vector<int> bits;
    bits.reserve(bytes.size() * 8);
    for (uint8_t b : bytes)
        for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
    return bits;
}

void AppendAcarsAudio(std::vector<float> &out, const std::vector<int> &bits, double rate, double &phase,
                      int &previousBit) {
    // The phase is integrated exactly: a 2,400 Hz bit turns it by 2 pi, a 1,200 Hz bit
    // by pi, and each sample takes the phase at its own instant.
    const double bitTime = 1.0 / kBaud;
    double start = static_cast<double>(out.size()) / rate;  // time of the first bit
    double bitPhase = phase;
    size_t n = out.size();
    for (size_t k = 0; k < bits.size(); ++k) {
        double f = bits[k] == previousBit ? 2400.0 : 1200.0;
        // Each bit's limits come from its index, not from a rounded sample count, so timing errors
        // do not build up. At 44100 a bit lasts 18.375 samples and gets 18 or 19 of them.
        double t0 = start + static_cast<double>(k) * bitTime, t1 = t0 + bitTime;
        for (;; ++n) {
            double t = static_cast<double>(n) / rate;
            if (t >= t1) break;
            out.push_back(static_cast<float>(std::sin(bitPhase + 2 * kPi * f * (t - t0))));
        }
        // Advancing by the full bit time, not by the samples written, keeps the phase continuous
        // where a bit ends between two samples.
        bitPhase += 2 * kPi * f * bitTime;
        previousBit = bits[k];
    }
    phase = std::fmod(bitPhase, 2 * kPi);
}

std::vector<float> AcarsBlockAudio(const AcarsBlock &block, double rate, int preKeyBytes) {
    std::vector<float> out;
    double phase = 0;
    // Starting from a 1 makes the first pre-key bit a repeat, so the block opens on the 2,400 Hz
    // tone.
    int previous = 1;
    AppendAcarsAudio(out, AcarsBits(AcarsBlockBytes(block, preKeyBytes)), rate, phase, previous);
    return out;
}

std::vector<float> AmReceiverAudio(const std::vector<float> &audio, double depth, double cnrDb, double bandwidth,
                                   double rate, uint64_t seed) {
    Noise noise(seed);
    bool noisy = cnrDb <= 200;
    // Complex noise: the power in `bandwidth` is the carrier's (1.0) over the CNR.
    double sigma = noisy ? std::sqrt(std::pow(10.0, -cnrDb / 10.0) * (rate / bandwidth) / 2.0) : 0.0;
    std::vector<float> out(audio.size());
    double mean = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        double in = 1.0 + depth * audio[i], q = 0;
        if (noisy) {
            in += sigma * noise.Gaussian();
            q = sigma * noise.Gaussian();
        }
        // The envelope is never negative, so a depth above 1 would fold the negative peaks over.
        out[i] = static_cast<float>(std::sqrt(in * in + q * q));
        mean += out[i];
    }
    if (!out.empty()) mean /= static_cast<double>(out.size());
    for (float &x : out) x = static_cast<float>(x - mean);
    return out;
}

}  // namespace tsupport
