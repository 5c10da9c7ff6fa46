/*
 * Turns a DSC call into audio samples in stages, each usable by itself. The call builders fill a
 * Call with two-digit character values, and Characters adds the repeated format and the error
 * check. Transmission then interleaves two copies of each character with the phasing sequence,
 * coding each through Word. Bits puts the dot pattern in front, Key makes tones of the bits, and
 * Signal runs the whole chain between two silences. No state is kept between calls, and field
 * values aren't range-checked.
 */
#include "support/tx/dsc_tx.h"

#include <cmath>

#include "support/tx/signal.h"

namespace tsupport::dsc {

namespace {
// Splits from the low end, so leading zeros are kept and digits beyond the requested count are
// lost. The value 21875 as six digits gives 02, 18, 75.
std::vector<int> DigitsToChars(uint64_t value, int digits) {
    std::vector<int> out(static_cast<size_t>(digits / 2));
    for (int i = digits / 2 - 1; i >= 0; --i) {
        out[static_cast<size_t>(i)] = static_cast<int>(value % 100);
        value /= 100;
    }
    return out;
}
void Append(std::vector<int> &to, const std::vector<int> &from) { to.insert(to.end(), from.begin(), from.end()); }
}  // namespace

// The product needs 64 bits, since nine digits times ten can exceed 32. The MMSI 123456789 becomes
// 12 34 56 78 90.
std::vector<int> MmsiChars(uint32_t mmsi) { return DigitsToChars(static_cast<uint64_t>(mmsi) * 10, 10); }

// The fields take 1 + 2 + 2 + 3 + 2 digits, so characters don't line up with fields. Quadrant 0,
// 54 degrees 30, 10 degrees 15 reads 0543001015 and gives 05 43 00 10 15.
std::vector<int> PositionChars(int quadrant, int latDeg, int latMin, int lonDeg, int lonMin) {
    uint64_t v = static_cast<uint64_t>(quadrant);
    v = v * 100 + static_cast<uint64_t>(latDeg);
    v = v * 100 + static_cast<uint64_t>(latMin);
    v = v * 1000 + static_cast<uint64_t>(lonDeg);
    v = v * 100 + static_cast<uint64_t>(lonMin);
    return DigitsToChars(v, 10);
}

std::vector<int> TimeChars(int hour, int minute) { return {hour, minute}; }

std::vector<int> FrequencyChars(int hundredsOfHz) { return DigitsToChars(static_cast<uint64_t>(hundredsOfHz), 6); }

// Here the digits are 1 + 2 + 3 + 2 + 2: quadrant 0, 60 and 10 degrees with extents 5 and 10 give
// 06 00 10 05 10.
std::vector<int> AreaChars(int quadrant, int latDeg, int lonDeg, int dLat, int dLon) {
    uint64_t v = static_cast<uint64_t>(quadrant);
    v = v * 100 + static_cast<uint64_t>(latDeg);
    v = v * 1000 + static_cast<uint64_t>(lonDeg);
    v = v * 100 + static_cast<uint64_t>(dLat);
    v = v * 100 + static_cast<uint64_t>(dLon);
    return DigitsToChars(v, 10);
}

// A distress call carries neither an address nor a category, so the sender's MMSI comes directly
// after the format.
Call Distress(uint32_t self, int nature, const std::vector<int> &position, const std::vector<int> &time,
              int subsequentComms) {
    Call c;
    c.format = 112;
    Append(c.body, MmsiChars(self));
    c.body.push_back(nature);
    Append(c.body, position);
    Append(c.body, time);
    c.body.push_back(subsequentComms);
    c.eos = kEos;
    return c;
}

Call AllShips(int category, uint32_t self, int tc1, int tc2, const std::vector<int> &frequencies) {
    Call c;
    c.format = 116;
    c.body.push_back(category);
    Append(c.body, MmsiChars(self));
    c.body.push_back(tc1);
    c.body.push_back(tc2);
    Append(c.body, frequencies);
    c.eos = kEos;
    return c;
}

// Shares format 116 with AllShips, with 112 fixed in the category place and 110 in the first
// telecommand place. The sender's MMSI comes before that of the station in distress.
Call DistressAcknowledgement(uint32_t self, uint32_t distressed, int nature, const std::vector<int> &position,
                             const std::vector<int> &time, int subsequentComms) {
    Call c;
    c.format = 116;
    c.body.push_back(112);
    Append(c.body, MmsiChars(self));
    c.body.push_back(110);
    Append(c.body, MmsiChars(distressed));
    c.body.push_back(nature);
    Append(c.body, position);
    Append(c.body, time);
    c.body.push_back(subsequentComms);
    c.eos = kEos;
    return c;
}

// The end-of-sequence character is the caller's choice; it also enters the error check and fills
// the last DX places in Transmission.
Call Individual(uint32_t address, int category, uint32_t self, int tc1, int tc2,
                const std::vector<int> &frequencies, int eos) {
    Call c;
    c.format = 120;
    Append(c.body, MmsiChars(address));
    c.body.push_back(category);
    Append(c.body, MmsiChars(self));
    c.body.push_back(tc1);
    c.body.push_back(tc2);
    Append(c.body, frequencies);
    c.eos = eos;
    return c;
}

Call GeographicArea(const std::vector<int> &area, int category, uint32_t self, int tc1, int tc2,
                    const std::vector<int> &frequencies) {
    Call c;
    c.format = 102;
    Append(c.body, area);
    c.body.push_back(category);
    Append(c.body, MmsiChars(self));
    c.body.push_back(tc1);
    c.body.push_back(tc2);
    Append(c.body, frequencies);
    c.eos = kEos;
    return c;
}

// The format enters once although it is sent twice, because a second exclusive or would cancel it.
int ErrorCheck(const Call &call) {
    int v = call.format;
    for (int b : call.body) v ^= b;
    return v ^ call.eos;
}

std::vector<int> Characters(const Call &call) {
    std::vector<int> out{call.format, call.format};
    Append(out, call.body);
    out.push_back(call.eos);
    out.push_back(ErrorCheck(call));
    return out;
}

// Symbol 125 has one 0 among its seven bits, so the count 001 sets only bit 9 and the word is
// 0x27D.
unsigned Word(int symbol) {
    unsigned info = static_cast<unsigned>(symbol) & 0x7f;
    int zeros = 0;
    for (int k = 0; k < 7; ++k) zeros += ((info >> k) & 1) ? 0 : 1;
    unsigned w = info;
    w |= static_cast<unsigned>((zeros >> 2) & 1) << 7;
    w |= static_cast<unsigned>((zeros >> 1) & 1) << 8;
    w |= static_cast<unsigned>(zeros & 1) << 9;
    return w;
}

// Both positions count words, two to a pair with DX first. Character 0 is at 12 and again at 17.
// They must follow the phasing lengths used in Transmission.
int DxPosition(int k) { return 2 * (6 + k); }
int RxPosition(int k) { return 2 * (8 + k) + 1; }

std::vector<unsigned> Transmission(const Call &call) {
    std::vector<int> chars = Characters(call);
    const int n = static_cast<int>(chars.size());
    std::vector<unsigned> words;
    // The RX copies start two pairs after the DX copies, so n characters need n + 8 pairs. In the
    // last two pairs DX has run out of characters and repeats the end of sequence. An 18-character
    // distress call makes 26 pairs, or 52 words.
    for (int pair = 0; pair < n + 8; ++pair) {
        int dx = pair < 6 ? 125 : (pair - 6 < n ? chars[static_cast<size_t>(pair - 6)] : call.eos);
        int rx = pair < 8 ? 111 - pair : chars[static_cast<size_t>(pair - 8)];
        words.push_back(Word(dx));
        words.push_back(Word(rx));
    }
    return words;
}

std::vector<int> Bits(const std::vector<unsigned> &words, int dots) {
    std::vector<int> bits;
    for (int i = 0; i < dots; ++i) bits.push_back(i % 2 == 0 ? 0 : 1);
    for (unsigned w : words)
        for (int k = 0; k < 10; ++k) bits.push_back(static_cast<int>((w >> k) & 1));
    return bits;
}

std::vector<float> Key(const std::vector<int> &bits, double centre, double rate, double amplitude, bool inverted) {
    double y = centre - 85.0, b = centre + 85.0;
    // Only the tones change places; the bits stay as they are.
    if (inverted) std::swap(y, b);
    return Fsk(bits, y, b, 100.0, rate, amplitude);
}

std::vector<float> Signal(const Call &call, double leadSeconds, double tailSeconds, int dots, double amplitude,
                          double rate) {
    std::vector<float> out;
    AppendSilence(out, static_cast<int>(leadSeconds * rate));
    std::vector<float> keyed = Key(Bits(Transmission(call), dots), 1700.0, rate, amplitude);
    out.insert(out.end(), keyed.begin(), keyed.end());
    AppendSilence(out, static_cast<int>(tailSeconds * rate));
    return out;
}

}  // namespace tsupport::dsc
