/*
 * Generates phase-continuous tones and keyed signals, and adds seeded noise at a chosen level. Fsk
 * walks the bits and lets AppendTone write each symbol, passing one phase variable along so that a
 * frequency change causes no jump. Noise::Add measures the signal with SignalPower, converts the
 * wanted ratio to an RMS value and leaves the mixing to AddRms. A Noise object carries its state
 * from call to call, so the order of calls determines the samples.
 */
#include "support/tx/signal.h"

#include <algorithm>
#include <cmath>

namespace tsupport {

void AppendTone(std::vector<float> &out, double freq, int count, double rate, double &phase, double amplitude) {
    const double step = 2.0 * M_PI * freq / rate;
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<float>(amplitude * std::sin(phase)));
        phase += step;
        // One subtraction is enough as long as freq does not exceed rate.
        if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
    }
}

std::vector<float> Fsk(const std::vector<int> &bits, double mark, double space, double baud, double rate,
                       double amplitude) {
    std::vector<float> out;
    out.reserve(static_cast<size_t>(bits.size() * rate / baud + 1));
    double phase = 0;
    const double perSymbol = rate / baud;
    for (size_t i = 0; i < bits.size(); ++i) {
        // Both ends are rounded from the symbol index, so symbol lengths vary slightly: 36.75
        // samples per symbol gives lengths 37, 37, 36, 37, which sum to exactly 147.
        long begin = std::lround(static_cast<double>(i) * perSymbol);
        long end = std::lround(static_cast<double>(i + 1) * perSymbol);
        AppendTone(out, bits[i] ? mark : space, static_cast<int>(end - begin), rate, phase, amplitude);
    }
    return out;
}

std::vector<float> Msk(const std::vector<int> &bits, double f1, double f0, double baud, double rate,
                       double amplitude) {
    return Fsk(bits, f1, f0, baud, rate, amplitude);
}

// The added constant gives seed 0 a nonzero state; xorshift would stay at zero for good if it
// started there.
Noise::Noise(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {}

double Noise::Uniform() {
    // xorshift64* : small, fast and the same on every machine
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    uint64_t r = state_ * 0x2545F4914F6CDD1Dull;
    return (static_cast<double>(r >> 11) + 0.5) / 9007199254740992.0;
}

double Noise::Gaussian() {
    // Each pair of uniforms yields two independent normal values, and the second is kept for the
    // next call.
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    double u = Uniform(), v = Uniform();
    double r = std::sqrt(-2.0 * std::log(u));
    spare_ = r * std::sin(2.0 * M_PI * v);
    haveSpare_ = true;
    return r * std::cos(2.0 * M_PI * v);
}

double SignalPower(const std::vector<float> &signal) {
    double sum = 0;
    size_t n = 0;
    for (float x : signal) {
        if (std::fabs(x) > 1e-6f) {
            sum += static_cast<double>(x) * x;
            ++n;
        }
    }
    // A silent or empty buffer gives 0, and Noise::Add then adds no noise.
    return n ? sum / static_cast<double>(n) : 0.0;
}

void Noise::Add(std::vector<float> &signal, double snrDb, double bandwidth, double rate) {
    double inBand = SignalPower(signal) / std::pow(10.0, snrDb / 10.0);
    // A unit sine has power 0.5, so 10 dB in 3000 Hz at a rate of 48000 gives 0.05 in band, 0.4 in
    // total and an RMS of about 0.632.
    double total = inBand * (rate / 2.0) / bandwidth;
    AddRms(signal, std::sqrt(total));
}

void Noise::AddRms(std::vector<float> &signal, double rms) {
    for (float &x : signal) x += static_cast<float>(rms * Gaussian());
}

std::vector<int16_t> ToInt16(const std::vector<float> &signal, double gain) {
    std::vector<int16_t> out(signal.size());
    for (size_t i = 0; i < signal.size(); ++i) {
        // Clamping must precede the cast, since converting an out-of-range double to int16_t is
        // undefined.
        double v = std::clamp(std::round(signal[i] * gain), -32768.0, 32767.0);
        out[i] = static_cast<int16_t>(v);
    }
    return out;
}

void AppendSilence(std::vector<float> &out, int count) { out.insert(out.end(), static_cast<size_t>(count), 0.0f); }

}  // namespace tsupport
