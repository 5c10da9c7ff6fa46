// ACARS framer: the bytes of the bit stream to messages (pre-key, bit and character
// sync, text, block check and its repair). No threads and no globals: a channel's
// state is its assembler and its sync hunt, handed in.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "coding/crc16.h"
#include "decoders/acars/acars_internal.h"
#include "tarvik_acars.h"

namespace acars {

namespace {

constexpr uint64_t kSynSoh = 0x0116;  // the second SYN and SOH, earliest bit at bit 0

// Shifts the bits of one byte into the block check register, bit 0 first.
uint16_t FoldCrc(uint16_t crc, unsigned b) {
    coding::Crc16Register r(coding::BitOrder::kLsbFirst, crc);
    r.Byte(static_cast<uint8_t>(b));
    return r.Value();
}

void CopyField(char *dst, int width, const char *text, int from, int count) {
    int n = 0;
    for (; n < width && from + n < count; ++n) dst[n] = text[from + n];
    dst[n] = 0;
}

bool IsUplinkBlockId(char id) { return (id >= 'A' && id <= 'Z') || (id >= 'a' && id <= 'z'); }

// Fills the message record from the assembled text.
void BuildMessage(const AcarsFrameAssembler &a, AcarsMessage &m) {
    char text[kAcarsMaxText] = {};  // only the first count are read; cleared so no build warns of unset reads
    int count = std::clamp(a.count, 0, kAcarsMaxText);
    for (int i = 0; i < count; ++i) {
        char ch = a.text[i];
        text[i] = (static_cast<unsigned char>(ch) < 32 && ch != '\r' && ch != '\n') ? static_cast<char>(0xA4) : ch;
    }
    std::memset(&m, 0, sizeof m);
    m.mode = count > 0 ? text[0] : 0;
    CopyField(m.address, 7, text, 1, count);
    m.acknowledge = count > 8 ? text[8] : 0;
    CopyField(m.label, 2, text, 9, count);
    m.blockId = count > 11 ? text[11] : 0;
    if (IsUplinkBlockId(m.blockId)) {
        // Uplinks carry no message number or flight: the text follows the start of text.
        CopyField(m.text, static_cast<int>(sizeof m.text) - 1, text, 13, count);
    } else {
        CopyField(m.messageNumber, 4, text, 13, count);
        CopyField(m.flight, 6, text, 17, count);
        CopyField(m.text, static_cast<int>(sizeof m.text) - 1, text, 23, count);
    }
}

// Register contents a single 1 bit leaves after `distance` more bits have followed it.
uint16_t BitSyndrome(int distance) { return coding::SingleBitSyndrome(distance); }

bool OddParity(unsigned char c) { return (std::popcount(static_cast<unsigned>(c)) & 1) != 0; }

// Repairs a block whose check failed when one or two bits are wrong: the parity bits
// name the characters that hold them (the two check bytes have no parity, so a bit
// there is tried too), and the block check must then come out right. A repair may not
// change where the text ends. On success the assembler holds the repaired text and the
// result is the number of bits changed (1 or 2); 0 when refused.
int RepairBlock(AcarsFrameAssembler &a, SyncHunt &hunt) {
    const int n = hunt.rawLength;  // text, terminator, two check bytes
    if (n < 3 || n != a.count + 3) return 0;
    const int bits = 8 * n;
    std::array<int, 3> wrong{};
    int wrongCount = 0;
    for (int j = 0; j < n - 2; ++j)
        if (!OddParity(hunt.raw[j])) {
            if (wrongCount == 2) return 0;  // three or more characters damaged
            wrong[static_cast<size_t>(wrongCount++)] = j;
        }
    // Candidate bit positions: every bit of each character with a parity error, and
    // (when fewer than two are) every bit of the check bytes.
    std::array<int, 32> candidates{};
    int c = 0;
    for (int k = 0; k < wrongCount; ++k)
        for (int i = 0; i < 8; ++i) candidates[static_cast<size_t>(c++)] = 8 * wrong[static_cast<size_t>(k)] + i;
    const int firstCheckBit = c;
    if (wrongCount < 2)
        for (int i = 8 * (n - 2); i < bits; ++i) candidates[static_cast<size_t>(c++)] = i;
    const uint16_t syndrome = a.crc;
    auto flip = [&](int p) { hunt.raw[p / 8] = static_cast<unsigned char>(hunt.raw[p / 8] ^ (1u << (p % 8))); };
    auto acceptable = [&] {
        for (int j = 0; j < n - 2; ++j) {
            unsigned ch = hunt.raw[j] & 0x7Fu;
            bool terminator = ch == 0x03 || ch == 0x17;
            if (!OddParity(hunt.raw[j]) || terminator != (j == n - 3)) return false;
        }
        return true;
    };
    int found = 0, p1 = -1, p2 = -1;
    if (wrongCount <= 1) {  // one wrong bit: in the damaged character, or in the check
        for (int x = 0; x < c; ++x) {
            int p = candidates[static_cast<size_t>(x)];
            if (wrongCount == 1 && x >= firstCheckBit) break;
            if (BitSyndrome(bits - 1 - p) == syndrome) {
                ++found;
                p1 = p;
                p2 = -1;
            }
        }
    }
    if (found == 0 && wrongCount >= 1) {  // two wrong bits
        for (int x = 0; x < 8; ++x) {  // a bit of the (first) damaged character
            int pa = candidates[static_cast<size_t>(x)];
            for (int y = (wrongCount == 2 ? 8 : firstCheckBit); y < c; ++y) {
                int pb = candidates[static_cast<size_t>(y)];
                if ((BitSyndrome(bits - 1 - pa) ^ BitSyndrome(bits - 1 - pb)) == syndrome) {
                    ++found;
                    p1 = pa;
                    p2 = pb;
                }
            }
        }
    }
    if (found != 1) return 0;  // nothing fits, or more than one repair would
    flip(p1);
    if (p2 >= 0) flip(p2);
    if (!acceptable()) {
        flip(p1);
        if (p2 >= 0) flip(p2);
        return 0;
    }
    for (int j = 0; j < a.count; ++j) a.text[j] = static_cast<char>(hunt.raw[j] & 0x7F);
    a.crc = 0;
    return p2 >= 0 ? 2 : 1;
}

// The pre-key goes on while bytes are all ones; its end (the first 0 bit, at least
// two 1 bits in) aligns the bytes that follow.
int PreKeyByte(AcarsFrameAssembler &a, unsigned b, bool &again) {
    if (b == 0xFF) return 6;
    int n = 0;
    while (n < 8 && ((b >> n) & 1u)) ++n;
    if (n < 2) {
        a.state = kSearch;
        again = true;
        return 0;
    }
    a.state = kBitSync;
    a.count = 0;
    if (n == 2) {
        again = true;
        return 0;
    }
    return n - 2;
}

// The start of the text, once the character sync has been read.
int StartText(AcarsFrameAssembler &a, int bits) {
    a.state = kText;
    a.count = 0;
    a.crc = 0;
    return bits;
}

// SOH, the last character of the sync: read where the pre-key put it, or (when the
// sync shows three or more wrong characters) hunted up to three bits early, then up
// to three bits late one bit at a time.
int SohByte(AcarsFrameAssembler &a, SyncHunt &hunt, unsigned b, bool &again) {
    if (hunt.late > 0) {
        // One more bit of a late character sync: it enters at bit 7 of b.
        hunt.bits |= static_cast<uint64_t>(b >> 7) << (39 + hunt.late);
        if (((hunt.bits >> (24 + hunt.late)) & 0xFFFF) == kSynSoh) {
            hunt.late = 0;
            return StartText(a, 8);
        }
        if (++hunt.late <= 3) return 1;
        hunt.late = 0;
        a.state = kSearch;
        again = true;
        return 0;
    }
    if (b != 0x01) ++a.count;
    if (a.count >= 3) {
        // The bit clock is only set once the tones alternate (the pre-key is one
        // steady tone), so it may slip a bit or two while '+' and '*' arrive and
        // the pre-key's end then misplaces the characters. Before giving up, look
        // for the last SYN and SOH where expected or up to three bits early, then
        // up to three bits late.
        hunt.bits |= static_cast<uint64_t>(b) << 32;
        for (int early = 0; early <= 3; ++early)
            if (((hunt.bits >> (24 - early)) & 0xFFFF) == kSynSoh) return StartText(a, 8 - early);
        hunt.late = 1;
        return 1;
    }
    return StartText(a, 8);
}

void KeepRaw(SyncHunt &hunt, unsigned b, const float *soft) {
    if (hunt.rawLength >= static_cast<int>(sizeof hunt.raw)) return;
    if (soft)
        std::copy(soft, soft + 8, hunt.soft[hunt.rawLength]);
    else
        hunt.haveSoft = false;
    hunt.raw[hunt.rawLength++] = static_cast<unsigned char>(b);
}

// Repair with the reliability of the bits when the demodulator gave them all: the
// bits changed, 0 when refused.
int RepairWithSoft(AcarsFrameAssembler &a, SyncHunt &hunt) {
    const int n = hunt.rawLength;
    if (!hunt.haveSoft || n < 3 || n != a.count + 3) return 0;
    const int changed = SoftRepair(hunt.raw, hunt.soft, n, a.crc);
    if (changed == 0) return 0;
    for (int j = 0; j < a.count; ++j) a.text[j] = static_cast<char>(hunt.raw[j] & 0x7F);
    a.crc = 0;
    return changed;
}

// The terminator (ETX or ETB, parity included) one bit from b, or 0.
unsigned NearTerminator(unsigned b) {
    for (unsigned t : {0x83u, 0x97u})
        if (std::popcount(b ^ t) == 1) return t;
    return 0;
}

// A damaged terminator: the text byte at hunt.endAt failed its parity one bit from ETX
// or ETB, and the text went on. Once the two bytes after it are in, the block is
// tried with that byte as the terminator: its check must then come out right, at once
// or through the repair. True with the block accepted (assembler and raw bytes as the
// block reads with it); false, and the text goes on, otherwise.
bool TryDamagedTerminator(AcarsFrameAssembler &a, SyncHunt &hunt) {
    const int n = hunt.endAt + 3;
    hunt.endAt = -1;
    if (n > hunt.rawLength || n < 3 || !hunt.haveSoft) return false;
    unsigned char raw[256];
    std::copy(hunt.raw, hunt.raw + n, raw);
    raw[n - 3] = static_cast<unsigned char>(NearTerminator(raw[n - 3]));
    uint16_t crc = 0;
    for (int j = 0; j < n; ++j) crc = FoldCrc(crc, raw[j]);
    int changed = 1;
    if (crc != 0) {
        const int more = SoftRepair(raw, hunt.soft, n, crc);
        if (more == 0) return false;
        changed += more;
    }
    std::copy(raw, raw + n, hunt.raw);
    hunt.rawLength = n;
    a.count = n - 3;
    for (int j = 0; j < a.count; ++j) a.text[j] = static_cast<char>(raw[j] & 0x7F);
    a.crc = 0;
    hunt.repaired = changed;
    return true;
}

}  // namespace

bool PastSync(const AcarsFrameAssembler &a, const SyncHunt &hunt) {
    return a.state > kText || (a.state == kText && hunt.rawLength > 1);
}

bool SyncFound(AcarsFrameAssembler &a, SyncHunt &hunt, bool aligned) {
    if (PastSync(a, hunt) || (a.state == kText && hunt.rawLength == 0 && aligned)) return false;
    hunt.late = 0;
    hunt.rawLength = 0;
    hunt.endAt = -1;
    hunt.doubtfulEnd = false;
    hunt.haveSoft = true;
    StartText(a, 8);
    return true;
}

namespace {

// The wider search, tried when the first finds no repair: every damaged character's
// least reliable bit, with at most one departure from that (one damaged character's
// second least reliable bit instead, or the two least reliable bits of a character
// whose parity holds, both very weak: two errors its parity cannot see), and none or
// one of the check bytes' least reliable weak bits. At most (1 + 9 + 4) x 6 patterns,
// so a block that no few weak bits explain is fitted by chance about once in 800; one
// fit is taken, two or more refused. The bits changed, 0 when refused.
int WideRepair(unsigned char *raw, const float (*soft)[8], int n, uint16_t syndrome, float weak) {
    constexpr int kMaxDamaged = 9;
    constexpr int kMaxPairs = 4;
    constexpr int kCheckBits = 5;
    constexpr float kVeryWeak = 0.5f;  // of `weak`, for each bit of a hidden pair
    const int bits = 8 * n;
    auto rel = [&](int p) { return soft[p / 8][p % 8]; };
    // The two least reliable bits of byte j.
    auto weakest = [&](int j, int &first, int &second) {
        first = second = -1;
        for (int b = 0; b < 8; ++b) {
            const int p = 8 * j + b;
            if (first < 0 || rel(p) < rel(first)) {
                second = first;
                first = p;
            } else if (second < 0 || rel(p) < rel(second)) {
                second = p;
            }
        }
    };
    // A departure from the base: the bits it flips on top of it (or instead of a base
    // bit) and what that does to the syndrome.
    struct Departure {
        int drop = -1, add1 = -1, add2 = -1;
        uint16_t syn = 0;
        float cost = 0;
    };
    std::array<Departure, 1 + kMaxDamaged + kMaxPairs> departures{};
    int departureCount = 1;  // the base itself
    std::array<int, kMaxDamaged> base{};
    int damagedCount = 0;
    uint16_t baseSyn = 0;
    for (int j = 0; j < n - 2; ++j) {
        if (OddParity(raw[j])) continue;
        if (damagedCount == kMaxDamaged) return 0;
        int first, second;
        weakest(j, first, second);
        if (rel(first) >= weak) return 0;  // no weak bit where the parity fails
        base[static_cast<size_t>(damagedCount++)] = first;
        baseSyn = static_cast<uint16_t>(baseSyn ^ BitSyndrome(bits - 1 - first));
        if (rel(second) < weak)
            departures[static_cast<size_t>(departureCount++)] = {
                first, second, -1,
                static_cast<uint16_t>(BitSyndrome(bits - 1 - first) ^ BitSyndrome(bits - 1 - second)), 0};
    }
    // Hidden pairs: the very weakest first, at most kMaxPairs of them.
    std::array<Departure, 256> pairs{};
    int pairCount = 0;
    for (int j = 0; j < n - 2 && pairCount < static_cast<int>(pairs.size()); ++j) {
        if (!OddParity(raw[j])) continue;
        int first, second;
        weakest(j, first, second);
        if (rel(first) < kVeryWeak * weak && rel(second) < kVeryWeak * weak)
            pairs[static_cast<size_t>(pairCount++)] = {
                -1, first, second,
                static_cast<uint16_t>(BitSyndrome(bits - 1 - first) ^ BitSyndrome(bits - 1 - second)),
                rel(first) + rel(second)};
    }
    std::sort(pairs.begin(), pairs.begin() + pairCount, [](const Departure &x, const Departure &y) { return x.cost < y.cost; });
    for (int k = 0; k < std::min(pairCount, kMaxPairs); ++k) departures[static_cast<size_t>(departureCount++)] = pairs[static_cast<size_t>(k)];
    // The check bytes' least reliable weak bits: none, one or two of them.
    std::array<int, 16> order{};
    for (int i = 0; i < 16; ++i) order[static_cast<size_t>(i)] = 8 * (n - 2) + i;
    std::partial_sort(order.begin(), order.begin() + kCheckBits, order.end(), [&](int x, int y) { return rel(x) < rel(y); });
    int weakCheck = 0;
    while (weakCheck < kCheckBits && rel(order[static_cast<size_t>(weakCheck)]) < weak) ++weakCheck;
    struct CheckOption {
        int a = -1, b = -1;
        uint16_t syn = 0;
    };
    std::array<CheckOption, 1 + kCheckBits> checks{};
    int checkCount = 1;
    for (int x = 0; x < weakCheck; ++x) {
        const int px = order[static_cast<size_t>(x)];
        checks[static_cast<size_t>(checkCount++)] = {px, -1, BitSyndrome(bits - 1 - px)};
    }
    auto flip = [&](int p) {
        if (p >= 0) raw[p / 8] = static_cast<unsigned char>(raw[p / 8] ^ (1u << (p % 8)));
    };
    auto terminatorStays = [&] {
        for (int j = 0; j < n - 2; ++j) {
            const unsigned ch = raw[j] & 0x7Fu;
            if ((ch == 0x03 || ch == 0x17) != (j == n - 3)) return false;
        }
        return true;
    };
    int fits = 0, bestDeparture = -1, bestCheck = -1;
    for (int x = 0; x < departureCount; ++x) {
        const Departure &dp = departures[static_cast<size_t>(x)];
        const uint16_t syn = static_cast<uint16_t>(baseSyn ^ dp.syn);
        for (int c = 0; c < checkCount; ++c) {
            if ((syn ^ checks[static_cast<size_t>(c)].syn) != syndrome) continue;
            // The pattern's bits: the base, with a damaged character's first bit
            // swapped for its second, or a hidden pair added; and the check bits.
            std::array<int, kMaxDamaged + 4> flipped{};
            int f = 0;
            for (int k = 0; k < damagedCount; ++k)
                flipped[static_cast<size_t>(f++)] =
                    base[static_cast<size_t>(k)] == dp.drop ? dp.add1 : base[static_cast<size_t>(k)];
            if (dp.drop < 0) {
                flipped[static_cast<size_t>(f++)] = dp.add1;
                flipped[static_cast<size_t>(f++)] = dp.add2;
            }
            flipped[static_cast<size_t>(f++)] = checks[static_cast<size_t>(c)].a;
            flipped[static_cast<size_t>(f++)] = checks[static_cast<size_t>(c)].b;
            for (int k = 0; k < f; ++k) flip(flipped[static_cast<size_t>(k)]);
            const bool ok = terminatorStays();
            for (int k = 0; k < f; ++k) flip(flipped[static_cast<size_t>(k)]);
            if (!ok) continue;
            if (++fits > 1) return 0;  // two repairs fit: neither is trusted
            bestDeparture = x;
            bestCheck = c;
        }
    }
    if (fits != 1) return 0;
    const Departure &dp = departures[static_cast<size_t>(bestDeparture)];
    int changed = 0;
    for (int k = 0; k < damagedCount; ++k) {
        flip(base[static_cast<size_t>(k)] == dp.drop ? dp.add1 : base[static_cast<size_t>(k)]);
        ++changed;
    }
    if (dp.drop < 0 && dp.add1 >= 0) {
        flip(dp.add1);
        flip(dp.add2);
        changed += 2;
    }
    const CheckOption &co = checks[static_cast<size_t>(bestCheck)];
    flip(co.a);
    flip(co.b);
    changed += (co.a >= 0 ? 1 : 0) + (co.b >= 0 ? 1 : 0);
    return changed;
}

}  // namespace

int SoftRepair(unsigned char *raw, const float (*soft)[8], int n, uint16_t syndrome) {
    // Bounds of the search: characters with a parity error, bits tried in each, and
    // the least reliable bits of the check bytes among which none, one or two flip.
    constexpr int kMaxDamaged = 6;
    constexpr int kCheckBits = 5;
    constexpr float kWeakFraction = 0.5f;
    if (raw == nullptr || soft == nullptr || n < 3 || n > 256) return 0;
    const int bits = 8 * n;
    // Only weak bits are flipped: below a fraction of the block's median reliability.
    // A bit received with full confidence is taken as sent, even when wrong.
    std::array<float, 8 * 256> all{};
    for (int i = 0; i < bits; ++i) all[static_cast<size_t>(i)] = soft[i / 8][i % 8];
    std::nth_element(all.begin(), all.begin() + bits / 2, all.begin() + bits);
    const float weak = kWeakFraction * all[static_cast<size_t>(bits / 2)];
    std::array<int, kMaxDamaged> damaged{};
    int damagedCount = 0;
    for (int j = 0; j < n - 2; ++j)
        if (!OddParity(raw[j])) {
            if (damagedCount == kMaxDamaged) return WideRepair(raw, soft, n, syndrome, weak);
            damaged[static_cast<size_t>(damagedCount++)] = j;
        }
    const int perChar = damagedCount <= 4 ? 3 : 2;
    // Bit positions ordered by reliability, least reliable first; false when fewer
    // than `take` of them are weak.
    auto leastReliable = [&](int firstBit, int count, int take, int *out) {
        std::array<int, 16> order{};
        for (int i = 0; i < count; ++i) order[static_cast<size_t>(i)] = firstBit + i;
        auto rel = [&](int x) { return soft[x / 8][x % 8]; };
        std::partial_sort(order.begin(), order.begin() + take, order.begin() + count,
                          [&](int x, int y) { return rel(x) < rel(y); });
        std::copy(order.begin(), order.begin() + take, out);
        int w = 0;
        while (w < take && rel(order[static_cast<size_t>(w)]) < weak) ++w;
        return w;
    };
    // Syndrome of each candidate bit: per damaged character its options, then the
    // check-byte options (none, each single bit, each pair).
    std::array<std::array<int, 3>, kMaxDamaged> charBit{};
    std::array<std::array<uint16_t, 3>, kMaxDamaged> charSyn{};
    std::array<int, kMaxDamaged> options{};
    for (int k = 0; k < damagedCount; ++k) {
        options[static_cast<size_t>(k)] =
            leastReliable(8 * damaged[static_cast<size_t>(k)], 8, perChar, charBit[static_cast<size_t>(k)].data());
        if (options[static_cast<size_t>(k)] == 0) return 0;  // no weak bit where the parity fails
        for (int o = 0; o < options[static_cast<size_t>(k)]; ++o)
            charSyn[static_cast<size_t>(k)][static_cast<size_t>(o)] =
                BitSyndrome(bits - 1 - charBit[static_cast<size_t>(k)][static_cast<size_t>(o)]);
    }
    std::array<int, kCheckBits> checkBit{};
    const int weakCheckBits = leastReliable(8 * (n - 2), 16, kCheckBits, checkBit.data());
    struct CheckOption {
        int a = -1, b = -1;
        uint16_t syn = 0;
    };
    std::array<CheckOption, 1 + kCheckBits + kCheckBits * (kCheckBits - 1) / 2> checkOptions{};
    int checkCount = 1;
    for (int x = 0; x < weakCheckBits; ++x) {
        uint16_t sx = BitSyndrome(bits - 1 - checkBit[static_cast<size_t>(x)]);
        checkOptions[static_cast<size_t>(checkCount++)] = {checkBit[static_cast<size_t>(x)], -1, sx};
        for (int y = x + 1; y < weakCheckBits; ++y)
            checkOptions[static_cast<size_t>(checkCount++)] = {
                checkBit[static_cast<size_t>(x)], checkBit[static_cast<size_t>(y)],
                static_cast<uint16_t>(sx ^ BitSyndrome(bits - 1 - checkBit[static_cast<size_t>(y)]))};
    }
    auto flip = [&](int p) { raw[p / 8] = static_cast<unsigned char>(raw[p / 8] ^ (1u << (p % 8))); };
    auto terminatorStays = [&] {
        for (int j = 0; j < n - 2; ++j) {
            unsigned ch = raw[j] & 0x7Fu;
            if ((ch == 0x03 || ch == 0x17) != (j == n - 3)) return false;
        }
        return true;
    };
    // Every choice of one option per damaged character (mixed radix) with every
    // check-byte option.
    std::array<int, kMaxDamaged> pick{}, best{};
    int bestCheck = -1, fits = 0;
    for (;;) {
        uint16_t syn = 0;
        for (int k = 0; k < damagedCount; ++k)
            syn = static_cast<uint16_t>(syn ^ charSyn[static_cast<size_t>(k)][static_cast<size_t>(pick[static_cast<size_t>(k)])]);
        for (int c = 0; c < checkCount; ++c) {
            if ((syn ^ checkOptions[static_cast<size_t>(c)].syn) != syndrome) continue;
            for (int k = 0; k < damagedCount; ++k)
                flip(charBit[static_cast<size_t>(k)][static_cast<size_t>(pick[static_cast<size_t>(k)])]);
            const bool ok = terminatorStays();
            for (int k = 0; k < damagedCount; ++k)
                flip(charBit[static_cast<size_t>(k)][static_cast<size_t>(pick[static_cast<size_t>(k)])]);
            if (!ok) continue;
            if (++fits > 1) return 0;  // two repairs fit: neither is trusted
            best = pick;
            bestCheck = c;
        }
        int k = 0;
        while (k < damagedCount && ++pick[static_cast<size_t>(k)] == options[static_cast<size_t>(k)]) pick[static_cast<size_t>(k++)] = 0;
        if (k == damagedCount) break;
    }
    if (fits == 0) return WideRepair(raw, soft, n, syndrome, weak);
    if (fits != 1) return 0;
    for (int k = 0; k < damagedCount; ++k)
        flip(charBit[static_cast<size_t>(k)][static_cast<size_t>(best[static_cast<size_t>(k)])]);
    const CheckOption &co = checkOptions[static_cast<size_t>(bestCheck)];
    if (co.a >= 0) flip(co.a);
    if (co.b >= 0) flip(co.b);
    return damagedCount + (co.a >= 0 ? 1 : 0) + (co.b >= 0 ? 1 : 0);
}

int FrameByte(AcarsFrameAssembler &a, SyncHunt &hunt, unsigned b, int check, FrameEvents &events, AcarsMessage *out,
              const float *soft) {
    b &= 0xFFu;
    for (;;) {  // each pass handles b in the current state; `again` handles it again
        bool again = false;
        int bits = 8;
        switch (a.state) {
        case kPreKey:
            bits = PreKeyByte(a, b, again);
            break;
        case kBitSync:
            hunt.bits = b;
            hunt.late = 0;
            hunt.rawLength = 0;
            hunt.endAt = -1;
            hunt.doubtfulEnd = false;
            hunt.haveSoft = true;
            if (b != 0xAB) ++a.count;
            a.state = kCharSync;
            break;
        case kCharSync:
            hunt.bits |= static_cast<uint64_t>(b) << 8;
            if (b != '*') ++a.count;
            a.state = kSyn1;
            break;
        case kSyn1:
        case kSyn2:
            hunt.bits |= static_cast<uint64_t>(b) << (8 * (a.state - 2));
            if (b != 0x16) ++a.count;
            ++a.state;
            break;
        case kSoh:
            bits = SohByte(a, hunt, b, again);
            break;
        case kText: {
            a.crc = FoldCrc(a.crc, b);
            KeepRaw(hunt, b, soft);
            if (check == kAcarsCheckAndRepair && hunt.endAt >= 0 && hunt.rawLength == hunt.endAt + 3 &&
                TryDamagedTerminator(a, hunt)) {
                a.state = kSearch;
                ++events.good;
                BuildMessage(a, *out);
                return 0;
            }
            if (!OddParity(static_cast<unsigned char>(b)) && NearTerminator(b) != 0 && hunt.endAt < 0)
                hunt.endAt = hunt.rawLength - 1;
            const char ch = static_cast<char>(b & 0x7F);
            if (ch == 0x03 || ch == 0x17) {
                hunt.endAt = -1;
                hunt.doubtfulEnd = check == kAcarsCheckAndRepair && !OddParity(static_cast<unsigned char>(b));
                a.state = kCheck1;
                break;
            }
            if (a.count < 0 || a.count >= kAcarsMaxText) a.count = 0;
            a.text[a.count++] = ch;
            if (a.count < kAcarsMaxText) break;
            // Too long: dropped with the check on, closed as it is without.
            if (check) {
                a.state = kSearch;
                ++events.bad;
            } else {
                a.state = kCheck1;
            }
            again = true;
            break;
        }
        case kCheck1:
        case kCheck2:
            a.crc = FoldCrc(a.crc, b);
            KeepRaw(hunt, b, soft);
            ++a.state;
            break;
        case kSuffix:
            a.state = kSearch;
            hunt.repaired = 0;
            if (a.crc != 0 && check) {
                if (check == kAcarsCheckAndRepair) hunt.repaired = RepairBlock(a, hunt);
                if (check == kAcarsCheckAndRepair && hunt.repaired == 0) hunt.repaired = RepairWithSoft(a, hunt);
                if (hunt.repaired == 0 && hunt.doubtfulEnd && a.count + 4 < kAcarsMaxText && hunt.rawLength >= 3) {
                    // The terminator failed its parity and the block its check: it
                    // was a text character hit by an error (NAK read as ETB, say), and
                    // it, the two bytes taken as the check and this one are text.
                    hunt.doubtfulEnd = false;
                    for (int j = hunt.rawLength - 3; j < hunt.rawLength; ++j)
                        a.text[a.count++] = static_cast<char>(hunt.raw[j] & 0x7F);
                    a.state = kText;
                    again = true;
                    break;
                }
                if (hunt.repaired == 0) {
                    ++events.bad;
                    return 8;
                }
            }
            ++events.good;
            BuildMessage(a, *out);
            return 0;
        default:  // kSearch
            a.state = kSearch;
            if (b == 0xFF) {
                a.state = kPreKey;
                break;
            }
            events.searching = true;
            break;
        }
        if (!again) return bits;
    }
}

}  // namespace acars
