/*
 * Builds the audio of a SITOR-B emission from text in a chain of steps that tests can also call
 * one by one. SitorBCodes turns text into 7-bit codes, SitorBFecStream places each code twice
 * among phasing and idle signals, SitorBBits flattens the positions into elements, and
 * SitorBModulate keys them. CorruptCopy and EraseElements alter the stream, so they belong between
 * the second and third steps. SitorBPrinted uses the same table as the coder to predict the
 * received text.
 */
#include "support/tx/sitorb_tx.h"

#include <cmath>
#include <cstring>

#include "support/tx/signal.h"

namespace tsupport {
namespace {

// Letters and figures of the 7-unit code, written as its B/Y elements in order of
// transmission (ITU-R M.476 table of combinations).
struct Combination {
    const char *elements;
    char letter;
    char figure;  // 0: none carried in NAVTEX text
};
constexpr Combination kTable[] = {
    {"BBBYYYB", 'A', '-'},  {"YBYYBBB", 'B', '?'},  {"BYBBBYY", 'C', ':'},  {"BBYYBYB", 'D', 0},
    {"YBBYBYB", 'E', '3'},  {"BBYBBYY", 'F', 0},    {"BYBYBBY", 'G', 0},    {"BYYBYBB", 'H', 0},
    {"BYBBYYB", 'I', '8'},  {"BBBYBYY", 'J', 0},    {"YBBBBYY", 'K', '('},  {"BYBYYBB", 'L', ')'},
    {"BYYBBBY", 'M', '.'},  {"BYYBBYB", 'N', ','},  {"BYYYBBB", 'O', '9'},  {"BYBBYBY", 'P', '0'},
    {"YBBBYBY", 'Q', '1'},  {"BYBYBYB", 'R', '4'},  {"BBYBYYB", 'S', 0}, {"YYBYBBB", 'T', '5'},
    {"YBBBYYB", 'U', '7'},  {"YYBBBBY", 'V', '='},  {"BBBYYBY", 'W', '2'},  {"YBYBBBY", 'X', '/'},
    {"BBYBYBY", 'Y', '6'},  {"BBYYYBB", 'Z', '+'},
};

// The first element lands in bit 6: "BBBYYYB" becomes 1110001, or 113. The string must have at
// least seven characters.
int CodeOf(const char *elements) {
    int c = 0;
    for (int i = 0; i < 7; i++) c = 2 * c + (elements[i] == 'B' ? 1 : 0);
    return c;
}

}  // namespace

std::vector<int> SitorBCodes(const std::string &text) {
    // The opening letters shift matches figures = false below, so receiver and coder start in the
    // same case.
    std::vector<int> out{ccir476::kLtrs};
    bool figures = false;
    for (char ch : text) {
        // Space, CR and LF are sent without a shift and leave the current case as it is.
        if (ch == ' ') { out.push_back(ccir476::kSpace); continue; }
        if (ch == '\r') { out.push_back(ccir476::kCr); continue; }
        if (ch == '\n') { out.push_back(ccir476::kLf); continue; }
        for (const Combination &c : kTable) {
            if (c.letter == ch) {
                if (figures) out.push_back(ccir476::kLtrs);
                figures = false;
                out.push_back(CodeOf(c.elements));
                break;
            }
            // The first test keeps a NUL character in the text from matching entries whose figure
            // is 0. "A1" gives letters shift, A, figures shift, then the code shared by Q and 1.
            if (c.figure && c.figure == ch) {
                if (!figures) out.push_back(ccir476::kFigs);
                figures = true;
                out.push_back(CodeOf(c.elements));
                break;
            }
        }
    }
    return out;
}

std::vector<FecPosition> SitorBFecStream(const std::vector<int> &codes, const FecOptions &opt) {
    std::vector<FecPosition> s;
    for (int i = 0; i < opt.phasingPairs; i++) {
        s.push_back({ccir476::kRq, -1, false});
        s.push_back({ccir476::kAlpha, -1, true});
    }
    // Pair p carries the DX copy of character p and the RX copy of character p - 2.
    const int n = static_cast<int>(codes.size());
    // Two pairs beyond n are needed to send the RX copies of the last two codes. With n = 3, pair
    // 2 carries DX 2 and RX 0, and pair 4 carries alpha and RX 2.
    for (int p = 0; p < n + 2 + opt.idlePairs; p++) {
        // The stored index counts codes, shifts included, so it can differ from the position in
        // the text.
        if (p < n) s.push_back({codes[p], p, false});
        else s.push_back({ccir476::kAlpha, -1, false});
        const int r = p - 2;
        if (r >= 0 && r < n) s.push_back({codes[r], r, true});
        else s.push_back({ccir476::kAlpha, -1, true});
    }
    return s;
}

// Bit 6 of the mask is the first element sent. One flipped bit breaks the four-B ratio, while
// flipping one B and one Y keeps it. The same mask applied twice restores the code.
void CorruptCopy(std::vector<FecPosition> &stream, int charIndex, bool rx, int mask) {
    for (FecPosition &p : stream)
        if (p.charIndex == charIndex && p.rx == rx) p.code ^= mask & 0x7f;
}

void EraseElements(std::vector<FecPosition> &stream, int charIndex, bool rx, int mask) {
    // Masks accumulate over calls and the code itself is kept; SitorBBits gives erasure priority
    // over it.
    for (FecPosition &p : stream)
        if (p.charIndex == charIndex && p.rx == rx) p.erase |= mask & 0x7f;
}

std::vector<int> SitorBBits(const std::vector<FecPosition> &stream) {
    std::vector<int> bits;
    bits.reserve(stream.size() * 7);
    for (const FecPosition &p : stream)
        for (int i = 6; i >= 0; i--) bits.push_back((p.erase >> i) & 1 ? 2 : (p.code >> i) & 1);
    return bits;
}

std::vector<float> SitorBModulate(const std::vector<int> &bits, const SitorBTx &tx) {
    const double hi = tx.centre + tx.shift / 2, lo = tx.centre - tx.shift / 2;
    // A transmitter whose clock runs fast by e is seen at the nominal rate as
    // everything slowed by 1 + e: generate at rate * (1 + e).
    const double rate = tx.rate * (1.0 + tx.clockPpm * 1e-6);
    const double b = tx.bHigh ? hi : lo, y = tx.bHigh ? lo : hi;
    bool erasures = false;
    for (int v : bits) erasures = erasures || v == 2;
    // Fsk treats any nonzero value as a 1, so a stream with erasures needs the three-way loop
    // below.
    if (!erasures) return Fsk(bits, b, y, tx.baud, rate, tx.amplitude);
    std::vector<float> out;
    out.reserve(static_cast<size_t>(bits.size() * rate / tx.baud) + 1);
    double phase = 0.0;
    long done = 0;
    for (size_t i = 0; i < bits.size(); i++) {
        // Element boundaries at rounded multiples of rate / baud: no accumulated drift.
        const long end = std::lround((i + 1) * rate / tx.baud);
        const double f = bits[i] == 2 ? tx.centre : bits[i] ? b : y;
        // The shared phase keeps the signal continuous into and out of the centre frequency.
        AppendTone(out, f, static_cast<int>(end - done), rate, phase, tx.amplitude);
        done = end;
    }
    return out;
}

// The parts are inserted unchanged. The code table has capitals, so lower-case letters in id or
// body would be dropped when coded.
std::string NavtexMessage(const std::string &id, const std::string &body) {
    return "ZCZC " + id + "\r\n" + body + "\r\nNNNN\r\n";
}

std::string SitorBPrinted(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n') continue;
        bool ok = ch == ' ' || ch == '\r';
        // These tests must accept the same characters as SitorBCodes, or the expected text would
        // differ from what was sent.
        for (const Combination &c : kTable) ok = ok || c.letter == ch || (c.figure && c.figure == ch);
        if (ok) out += ch;
    }
    return out;
}

std::vector<float> SitorBSignal(const std::string &text, const SitorBTx &tx, const FecOptions &opt) {
    return SitorBModulate(SitorBBits(SitorBFecStream(SitorBCodes(text), opt)), tx);
}

}  // namespace tsupport
