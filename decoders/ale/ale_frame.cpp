// ALE words from bits: three 49-bit registers (the word's three copies), their
// majority, the two Golay halves, the character rules and the fixed-layout record.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "coding/golay24.h"
#include "decoders/ale/ale_internal.h"
#include "tarvik_ale.h"
#include "tarvik_frame.h"

namespace ale {
namespace {

// A register holds one copy of the word, bits 48..0; this mask drops what shifts out of the top.
constexpr uint64_t kMask49 = (uint64_t{1} << 49) - 1;
constexpr uint64_t kBerMask = (uint64_t{1} << 48) - 1;  // positions 0..47

// Check bits for each 12-bit data value, filled once under gCheckBuilt and then just read, so
// decoders on different threads can share the table without a lock.
std::array<uint16_t, 4096> gCheck;
std::once_flag gCheckBuilt;

void BuildCheck() {
    for (uint32_t d = 0; d < 4096; ++d) gCheck[d] = static_cast<uint16_t>(coding::GolayCheck(d));
}

const std::array<uint16_t, 4096> &Check() {
    std::call_once(gCheckBuilt, BuildCheck);
    return gCheck;
}

// While this is null, records go to the text ring. The release store and acquire load let another
// thread install a sink while decoders are running.
std::atomic<RecordSink> gSink{nullptr};

void Emit(int decoder, const char *record) {
    RecordSink sink = gSink.load(std::memory_order_acquire);
    if (sink != nullptr) sink(decoder, record);
    else AddTextToAcarsDecodeBuffer(record, decoder);
}

int Ber(const uint64_t *reg) {
    // A bit is set here unless all three copies agree, so a position counts once whichever copy
    // differs: copies 1,0,1 give 1|1 and copies 1,1,0 give 0|1. The result lies in 0..48.
    const uint64_t disagree = (reg[0] ^ reg[1]) | (reg[1] ^ reg[2]);
    return __builtin_popcountll(disagree & kBerMask);
}

// A record's character: 13 (CR) as 10 so the record keeps its single CR, and 0 as
// 127 so the text ring (a C string) does not end the record early.
char RecordChar(unsigned c) {
    // Callers pass the word merely shifted, with higher fields still above the character; this
    // mask removes them.
    c &= 0x7f;
    if (c == 13) return 10;
    if (c == 0) return 127;
    return static_cast<char>(c);
}

bool Ascii38(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == 63 || c == 64; }

bool CommandRule(int first, int second) {
    // A set bit k in the mask accepts the first character whatever the second is: 'a' gives k = 1,
    // which is set. The range test comes first because a negative or oversized shift is undefined.
    // 'm' (k = 13) and 'v' (k = 22) have clear bits and their own lists; any other first character
    // needs a lowercase second.
    const int k = first - 96;
    if (k >= 0 && k <= 30 && ((0x5F15505Fu >> k) & 1u)) return true;
    if (k == 13) return second == 'a' || second == 'c' || second == 'd' || second == 'n' || second == 'q';
    if (k == 22) return second == 'c' || second == 's';
    return second >= 'a' && second <= 'z';
}

// The character rules: true when they take word W.
bool RulesTake(uint32_t w24, const Settings &s) {
    // Word layout, high to low: 3 preamble bits (23..21), then three 7-bit characters at 20..14,
    // 13..7 and 6..0.
    const int preamble = static_cast<int>((w24 >> 21) & 7);
    const int c1 = static_cast<int>((w24 >> 14) & 0x7f), c2 = static_cast<int>((w24 >> 7) & 0x7f),
              c3 = static_cast<int>(w24 & 0x7f);
    // Preamble 6 is judged by the command rule alone, so the ASCII-38 setting has no effect on it.
    if (preamble == 6) return CommandRule(c1, c2);
    if (s.rejectNonAscii38.load(std::memory_order_relaxed) != 0)
        return Ascii38(c1) && Ascii38(c2) && Ascii38(c3);
    return true;
}

// A word the rules take, reported now (out null) or handed to the caller.
bool Take(const Candidate &c, int64_t clock, int decoder, const Settings &s, Candidate *out) {
    if (!RulesTake(c.w24, s)) return false;
    if (out != nullptr) *out = c;
    else EmitRecord(decoder, clock, c);
    return true;
}

}  // namespace

Settings &CurrentSettings() {
    static Settings settings;
    return settings;
}

void SetRecordSink(RecordSink sink) { gSink.store(sink, std::memory_order_release); }

int CheckBits(int data12) { return Check()[static_cast<size_t>(data12) & 0xfff]; }

// The buffer must hold kRecordLength + 1 bytes. The modulo and the clamp keep the fields at fixed
// widths for a non-negative clock: 12 + 1 + 3 + 2 digits and characters, then the CR.
void FormatRecord(char *out, int64_t clock, uint32_t w24, int ber) {
    const unsigned preamble = (w24 >> 21) & 7;
    char text[48];
    std::snprintf(text, sizeof text, "%012lld%1u%c%c%c%02d\r", static_cast<long long>(clock) % 1000000000000LL,
                  preamble, RecordChar(w24 >> 14), RecordChar(w24 >> 7), RecordChar(w24), std::clamp(ber, 0, 99));
    std::memcpy(out, text, kRecordLength);
    out[kRecordLength] = 0;
}

// Rebuilds the bits a faultless transmission of this word would have and returns how often its
// commonest tone symbol occurs. Offer uses it to turn away words that are mostly one tone, which a
// steady carrier could imitate.
int SameSymbolCount(uint32_t w24) {
    const auto &check = Check();
    const uint32_t a = (w24 >> 12) << 12 | check[w24 >> 12];
    // The second half travels with its check bits inverted; CheckWord and CheckCorrected undo this
    // with the same XOR.
    const uint32_t b = (w24 & 0xfff) << 12 | (check[w24 & 0xfff] ^ 0xfffu);
    int bits[kWordBits];
    int n = 0;
    for (int copy = 0; copy < 3; ++copy) {
        for (int i = 23; i >= 0; --i) {
            bits[n++] = static_cast<int>((a >> i) & 1);
            bits[n++] = static_cast<int>((b >> i) & 1);
        }
        // The 49th bit of a copy carries no data. As 49 = 16 * 3 + 1, the next copy starts one bit
        // into a symbol, so the three copies give different symbols and all 147 bits must be
        // counted.
        bits[n++] = 0;
    }
    int count[8] = {}, most = 0;
    for (int i = 0; i < kWordBits; i += 3) most = std::max(most, ++count[bits[i] << 2 | bits[i + 1] << 1 | bits[i + 2]]);
    return most;
}

void EmitRecord(int decoder, int64_t clock, const Candidate &c) {
    char record[kRecordLength + 1];
    FormatRecord(record, clock, c.w24, c.ber);
    Emit(decoder, record);
}

// Accepts a word just when both halves match their check bits exactly. The BER comes from the
// registers, not from `word`, so they must still hold the copies the word was voted from.
bool CheckWord(const WordState &w, uint64_t word, int decoder, const Settings &s, Candidate *out) {
    uint32_t a = 0, b = 0;
    Split49BitWord(word, &a, &b);
    const auto &check = Check();
    const uint32_t dataA = a >> 12, dataB = b >> 12;
    if ((a & 0xfff) != check[dataA] || ((b & 0xfff) ^ 0xfff) != check[dataB]) return false;
    const int ber = Ber(w.reg);
    if (ber > s.maxAllowedBER.load(std::memory_order_relaxed)) return false;
    return Take({dataA << 12 | dataB, ber}, w.clock, decoder, s, out);
}

bool CheckCorrected(const WordState &w, uint64_t word, int decoder, const Settings &s, Candidate *out) {
    const int ber = Ber(w.reg);
    // Correction makes far more bit patterns acceptable, so it is tried just when the copies agree
    // closely, and the two halves share one limit on corrected bits.
    if (ber > kCorrectionBer || ber > s.maxAllowedBER.load(std::memory_order_relaxed)) return false;
    uint32_t a = 0, b = 0;
    Split49BitWord(word, &a, &b);
    const coding::GolayResult ra = coding::GolayDecode(a), rb = coding::GolayDecode(b ^ 0xfff);
    if (ra.data < 0 || rb.data < 0 || ra.errors + rb.errors > kMaxCorrected) return false;
    return Take({static_cast<uint32_t>(ra.data) << 12 | static_cast<uint32_t>(rb.data), ber}, w.clock, decoder, s,
                out);
}

void ShiftIn(WordState &w, int bit) {
    // Both carries are taken before any register moves. The three act as one 147-bit chain: a bit
    // pushed now is at bit 0 of register 0, and 49 pushes later at bit 0 of register 1.
    const uint64_t carry0 = (w.reg[0] >> 48) & 1, carry1 = (w.reg[1] >> 48) & 1;
    w.reg[2] = ((w.reg[2] << 1) | carry1) & kMask49;
    w.reg[1] = ((w.reg[1] << 1) | carry0) & kMask49;
    w.reg[0] = ((w.reg[0] << 1) | static_cast<uint64_t>(bit & 1)) & kMask49;
}

bool CheckRegisters(const WordState &w, int decoder, const Settings &s, Candidate *out) {
    // Bitwise two-out-of-three vote: a bit wrong in one copy is outvoted by the other two.
    const uint64_t word = (w.reg[0] & w.reg[1]) | (w.reg[1] & w.reg[2]) | (w.reg[0] & w.reg[2]);
    if (word == 0) return false;
    return CheckWord(w, word, decoder, s, out);
}

// Takes a word voted elsewhere, but the registers must hold the same windows, since the BER is
// still counted from them.
bool CheckVoted(const WordState &w, uint64_t word, int decoder, const Settings &s, Candidate *out) {
    if (word == 0) return false;
    return CheckWord(w, word, decoder, s, out);
}

bool PushBit(WordState &w, int bit, int decoder, const Settings &s, Candidate *out) {
    ShiftIn(w, bit);
    return CheckRegisters(w, decoder, s, out);
}

}  // namespace ale

using ale::CurrentSettings;
using ale::Record;

// The value is discarded; the call makes the table get built during set-up instead of at the first
// word.
void BuildALEMatrix(void) { (void)ale::CheckBits(0); }

int ALEGolay(int value) { return ale::CheckBits(value & 0xfff); }

int ALECheck(uint32_t word) { return static_cast<int>(word & 0xfff) == ale::CheckBits(static_cast<int>((word >> 12) & 0xfff)); }

int IsAscii38Char(int c) { return ale::Ascii38(c) ? 1 : 0; }

int GoodCmdWords(int first, int second) { return ale::CommandRule(first, second) ? 1 : 0; }

uint64_t WordVote(uint64_t a, uint64_t b, uint64_t c, int) { return (a & b) | (b & c) | (a & c); }

// Undoes the interleaving: bits 48, 46, ..., 2 go to the first half and 47, 45, ..., 1 to the
// second, while bit 0 is dropped. For example, 0b110 sets bit 0 of both halves. Either output may
// be null.
void Split49BitWord(uint64_t word, uint32_t *a, uint32_t *b) {
    uint32_t ra = 0, rb = 0;
    for (int i = 0; i < 24; ++i) {
        ra |= static_cast<uint32_t>((word >> (2 * i + 2)) & 1) << i;
        rb |= static_cast<uint32_t>((word >> (2 * i + 1)) & 1) << i;
    }
    if (a != nullptr) *a = ra;
    if (b != nullptr) *b = rb;
}

int FindBER(uint64_t r0, uint64_t r1, uint64_t r2) {
    const uint64_t reg[3] = {r0, r1, r2};
    return ale::Ber(reg);
}

// Reads just the data bits of each half: neither the check bits nor the BER limit is tested here,
// so the character rules alone decide.
int DisplayALEWord(uint32_t a, uint32_t b, int decoder, int ber) {
    if (!ale::IsDecoderNumber(decoder)) return 0;
    const uint32_t w24 = ((a >> 12) & 0xfff) << 12 | ((b >> 12) & 0xfff);
    return ale::Take({w24, ber}, Record(decoder).words.clock, decoder, CurrentSettings(), nullptr) ? 1 : 0;
}

int CheckALE49BitWord(uint64_t word, int decoder) {
    if (!ale::IsDecoderNumber(decoder)) return 0;
    return ale::CheckWord(Record(decoder).words, word & ale::kMask49, decoder, CurrentSettings(), nullptr) ? 1 : 0;
}

// The registers are checked after every bit, so a caller needs no word timing: a word is found
// when its last bit arrives.
int HandleALEBit(int bit, int decoder) {
    if (!ale::IsDecoderNumber(decoder)) return 0;
    return ale::PushBit(Record(decoder).words, bit, decoder, CurrentSettings(), nullptr) ? 1 : 0;
}

int HandleALETriad(const char *triad, int decoder) {
    if (triad == nullptr || !ale::IsDecoderNumber(decoder)) return 0;
    int reported = 0;
    for (int i = 0; i < 3; ++i) {
        // Stops at the first other character, including an early terminator; bits already pushed
        // stay in the registers.
        if (triad[i] != '0' && triad[i] != '1') break;
        reported |= HandleALEBit(triad[i] - '0', decoder);
    }
    return reported;
}

int HandleTone(char symbol, int decoder) {
    if (symbol < '0' || symbol > '7') return 0;
    // The high bit goes first: '6' becomes "110".
    const int v = symbol - '0';
    const char triad[4] = {static_cast<char>('0' + ((v >> 2) & 1)), static_cast<char>('0' + ((v >> 1) & 1)),
                           static_cast<char>('0' + (v & 1)), 0};
    return HandleALETriad(triad, decoder);
}
