// ACARS decoder: MSK demodulator, framer, block check and message printing.
//
// The demodulator squares the audio, which turns each of the two keying tones into a
// spectral line at twice its frequency (2,400 Hz -> 4,800 Hz, 1,200 Hz -> 2,400 Hz).
// Two phase-locked loops sit on those lines; halving their phases gives coherent
// references of the two tones. MSK is offset QPSK with half-sine shaping, and the sum
// and difference of the two references are exactly the shaped carriers of its two
// arms, so each arm is integrated over two bit periods and sampled alternately. The
// bit clock comes from correlating the product of the references with one period of
// a sine: its extremes mark the arm decision instants.
//
// ACARS keys the tones differentially (2,400 Hz when a bit repeats, 1,200 Hz when it
// changes), which makes the arm decisions equal to the data bits up to one fixed sign
// per arm. That sign is learnt from the pre-key, which is all ones.
#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "coding/crc16.h"
#include "decoders/acars/acars_internal.h"
#include "frame/clock.h"
#include "frame/decoder_doc.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

static_assert(sizeof(AcarsMessage) == sizeof(AcarsMessageRecord), "message record is 282 bytes");
static_assert(sizeof(AcarsAircraftRecord) == 72, "aircraft records are 72 bytes");

int acarsFormat = 0;

namespace {

constexpr float kTwoPi2 = 12.566370614359172f;  // 4 pi: the loops' phases run over two turns
constexpr float kPll1Step = 0.6283185307179586f;  // 4,800 Hz at 48,000 Hz
constexpr float kPll2Step = 0.3141592653589793f;  // 2,400 Hz at 48,000 Hz
constexpr float kPllGain = 0.0007f;
// Level below which input counts as digital silence (about 1e-6 of 16-bit full
// scale). Without a floor the level decays through the denormals during silence
// and sticks at the smallest float; with it the level stays a normal number, and a
// NaN that reached it (from a non-finite sample) cannot stay there.
constexpr float kAgcFloor = 0.03f;
// Normalised samples are limited to this magnitude (a steady signal stays below 2).
constexpr float kSampleLimit = 16.0f;

// Character-sync recovery of each framer: the 40 bits received since the pre-key
// ('+', '*', SYN, SYN, SOH as aligned by the pre-key's end, earliest bit at bit 0)
// and the bits taken since while hunting for a late SYN SYN SOH.
// Also the bytes of the block as received from the mode character on (parity bits
// kept), for the repair of a failed block check.
struct SyncHunt {
    uint64_t bits;
    int late;
    int rawLength;
    unsigned char raw[256];
};
SyncHunt gSyncHunt[kDecoderCount][2];
constexpr uint64_t kSynSoh = 0x0116;  // the second SYN and SOH, earliest bit at bit 0

// The host's aircraft list and its count, changed and read together (once per
// printed message) under one lock.
std::mutex gPlaneLock;
const AcarsAircraftRecord *gPlaneList = nullptr;
int gNumPlanes = 0;

bool ValidChannel(int channel) { return channel == 0 || channel == 1; }

float WrapPhase(float p) {
    if (p >= kTwoPi2) p -= kTwoPi2;
    if (p < 0) p += kTwoPi2;
    if (!(p >= 0 && p < kTwoPi2)) {  // a step larger than a turn, or a non-finite value
        p = std::isfinite(p) ? std::fmod(p, kTwoPi2) : 0.0f;
        if (p < 0) p += kTwoPi2;
        if (!(p < kTwoPi2)) p = 0;
    }
    return p;
}

// Sum of n consecutive history entries from k on, wrapping at 40, in two plain runs.
float SumFrom(const float *h, int k, int n) {
    int first = std::min(n, 40 - k);
    float s = 0;
    for (int j = 0; j < first; ++j) s += h[k + j];
    for (int j = 0; j < n - first; ++j) s += h[j];
    return s;
}

float Sum20(const float *h, int k) { return SumFrom(h, k, 20); }
float Sum40(const float *h, int k) { return SumFrom(h, k, 40); }

// sin(phase) and cos(phase / 2) from one evaluation at the half phase.
void LoopTrig(float phase, float &sinPhase, float &cosHalf) {
    float h = phase * 0.5f;
    float sh = std::sin(h), ch = std::cos(h);
    sinPhase = 2.0f * sh * ch;
    cosHalf = ch;
}

int Demodulate(DECODER_DOC &d, unsigned char *accumulator, int channel, float x) {
    AcarsChannelState &c = d.mskChannel[channel];
    if (!std::isfinite(x)) x = 0;
    c.agcLevel = 0.997f * c.agcLevel + 0.003f * std::fabs(x);
    if (!(c.agcLevel >= kAgcFloor)) c.agcLevel = kAgcFloor;
    float v = std::clamp(x / c.agcLevel, -kSampleLimit, kSampleLimit);

    int k = c.historyIndex == 0 ? 39 : c.historyIndex - 1;
    if (k < 0 || k > 39) k = 39;
    c.historyIndex = k;

    float s2 = v * v;
    c.phase1 = WrapPhase(c.phase1 + kPll1Step - kPllGain * c.pll1Sum);
    float sin1, c1;
    LoopTrig(c.phase1, sin1, c1);
    c.pll1Error[k] = sin1 * s2;
    c.pll1Sum = Sum20(c.pll1Error, k);

    c.phase2 = WrapPhase(c.phase2 + kPll2Step - kPllGain * c.pll2Sum);
    float sin2, c2;
    LoopTrig(c.phase2, sin2, c2);
    c.pll2Error[k] = sin2 * s2;
    c.pll2Sum = Sum20(c.pll2Error, k);

    c.markArm[k] = (c2 + c1) * v;
    c.spaceArm[k] = (c2 - c1) * v;
    c.clockProduct[k] = c2 * c1;

    ++c.samplesSinceDecision;
    if (c.decisionOffset + 10 > static_cast<float>(c.samplesSinceDecision)) return 0;
    c.samplesSinceDecision = 0;

    float corr = 0;
    for (int j = 0; j < 40 - k; ++j) corr += d.clockReference[j] * c.clockProduct[k + j];
    for (int j = 40 - k; j < 40; ++j) corr += d.clockReference[j] * c.clockProduct[k + j - 40];

    int bits = 0;
    if (corr > c.lastCorrelation && c.lastCorrelation < c.previousCorrelation) {
        float s = Sum40(c.spaceArm, k);
        if (c.polarity2 == 0) c.polarity2 = s >= 0 ? 1 : -1;
        bool bit = s * static_cast<float>(c.polarity2) > 0;
        *accumulator = static_cast<unsigned char>((bit ? 0x80 : 0) | (*accumulator >> 1));
        c.decisionOffset = std::clamp(-0.2f * (corr - c.previousCorrelation), -2.0f, 2.0f);
        bits = 1;
    } else if (corr < c.lastCorrelation && c.lastCorrelation > c.previousCorrelation) {
        float s = Sum40(c.markArm, k);
        if (c.polarity1 == 0) c.polarity1 = s >= 0 ? 1 : -1;
        bool bit = s * static_cast<float>(c.polarity1) > 0;
        *accumulator = static_cast<unsigned char>((bit ? 0x80 : 0) | (*accumulator >> 1));
        c.decisionOffset = std::clamp(0.2f * (corr - c.previousCorrelation), -2.0f, 2.0f);
        bits = 1;
    }
    if (!std::isfinite(c.decisionOffset)) c.decisionOffset = 0;
    c.previousCorrelation = c.lastCorrelation;
    c.lastCorrelation = corr;
    return bits;
}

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
    char text[kAcarsMaxText];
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
// change where the text ends. On success the assembler holds the repaired text.
bool RepairBlock(AcarsFrameAssembler &a, SyncHunt &hunt) {
    const int n = hunt.rawLength;  // text, terminator, two check bytes
    if (n < 3 || n != a.count + 3) return false;
    const int bits = 8 * n;
    std::array<int, 3> wrong{};
    int wrongCount = 0;
    for (int j = 0; j < n - 2; ++j)
        if (!OddParity(hunt.raw[j])) {
            if (wrongCount == 2) return false;  // three or more characters damaged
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
    if (found != 1) return false;  // nothing fits, or more than one repair would
    flip(p1);
    if (p2 >= 0) flip(p2);
    if (!acceptable()) {
        flip(p1);
        if (p2 >= 0) flip(p2);
        return false;
    }
    for (int j = 0; j < a.count; ++j) a.text[j] = static_cast<char>(hunt.raw[j] & 0x7F);
    a.crc = 0;
    return true;
}

int Frame(DECODER_DOC &d, unsigned b, AcarsMessage *out, int channel) {
    AcarsFrameAssembler &a = d.assembler[channel];
    AcarsChannelState &c = d.mskChannel[channel];
    SyncHunt &hunt = gSyncHunt[&d - doc][channel];
    b &= 0xFFu;
    for (;;) {  // each pass handles b in the current state; `continue` handles it again
        switch (a.state) {
        case 1:
            if (b == 0xFF) return 6;
            {
                int n = 0;
                while (n < 8 && ((b >> n) & 1u)) ++n;
                if (n < 2) {
                    a.state = 0;
                    continue;
                }
                a.state = 2;
                a.count = 0;
                if (n == 2) continue;
                return n - 2;
            }
        case 2:
            hunt = SyncHunt{b, 0, 0, {}};
            if (b != 0xAB) ++a.count;
            a.state = 3;
            return 8;
        case 3:
            hunt.bits |= static_cast<uint64_t>(b) << 8;
            if (b != '*') ++a.count;
            a.state = 4;
            return 8;
        case 4:
        case 5:
            hunt.bits |= static_cast<uint64_t>(b) << (8 * (a.state - 2));
            if (b != 0x16) ++a.count;
            ++a.state;
            return 8;
        case 6:
            if (hunt.late > 0) {
                // One more bit of a late character sync: it enters at bit 7 of b.
                hunt.bits |= static_cast<uint64_t>(b >> 7) << (39 + hunt.late);
                if (((hunt.bits >> (24 + hunt.late)) & 0xFFFF) == kSynSoh) {
                    hunt.late = 0;
                    a.state = 7;
                    a.count = 0;
                    a.crc = 0;
                    return 8;
                }
                if (++hunt.late <= 3) return 1;
                hunt.late = 0;
                a.state = 0;
                continue;
            }
            if (b != 0x01) ++a.count;
            if (a.count >= 3) {
                // The bit clock is only set once the tones alternate (the pre-key is one
                // steady tone), so it may slip a bit or two while '+' and '*' arrive and
                // the pre-key's end then misplaces the characters. Before giving up, look
                // for the last SYN and SOH where expected or up to three bits early, then
                // up to three bits late.
                hunt.bits |= static_cast<uint64_t>(b) << 32;
                for (int early = 0; early <= 3; ++early) {
                    if (((hunt.bits >> (24 - early)) & 0xFFFF) == kSynSoh) {
                        a.state = 7;
                        a.count = 0;
                        a.crc = 0;
                        return 8 - early;
                    }
                }
                hunt.late = 1;
                return 1;
            }
            a.state = 7;
            a.count = 0;
            a.crc = 0;
            return 8;
        case 7: {
            a.crc = FoldCrc(a.crc, b);
            if (hunt.rawLength < static_cast<int>(sizeof hunt.raw)) hunt.raw[hunt.rawLength++] = static_cast<unsigned char>(b);
            char ch = static_cast<char>(b & 0x7F);
            if (ch == 0x03 || ch == 0x17) {
                a.state = 8;
                return 8;
            }
            if (a.count < 0 || a.count >= kAcarsMaxText) a.count = 0;
            a.text[a.count++] = ch;
            if (a.count < kAcarsMaxText) return 8;
            if (d.acarsCheckCrc) {
                a.state = 0;
                ++d.badPackets;
            } else {
                a.state = 8;
            }
            continue;
        }
        case 8:
        case 9:
            a.crc = FoldCrc(a.crc, b);
            if (hunt.rawLength < static_cast<int>(sizeof hunt.raw)) hunt.raw[hunt.rawLength++] = static_cast<unsigned char>(b);
            ++a.state;
            return 8;
        case 10:
            a.state = 0;
            if (a.crc != 0 && d.acarsCheckCrc) {
                if (d.acarsCheckCrc != kAcarsCheckAndRepair || !RepairBlock(a, hunt)) {
                    ++d.badPackets;
                    return 8;
                }
            }
            ++d.goodPackets;
            BuildMessage(a, *out);
            return 0;
        default:  // 0: searching for the pre-key
            a.state = 0;
            if (b == 0xFF) {
                a.state = 1;
                return 8;
            }
            c.polarity1 = 0;
            c.polarity2 = 0;
            return 8;
        }
    }
}

void Append(const char *text, int decoder) { AddTextToAcarsDecodeBuffer(text, decoder); }

}  // namespace

void AcarsSetAircraftList(const void *list, int count) {
    std::lock_guard<std::mutex> lock(gPlaneLock);
    bool empty = list == nullptr || count < 1;
    gPlaneList = empty ? nullptr : static_cast<const AcarsAircraftRecord *>(list);
    gNumPlanes = empty ? 0 : count;
}

const char *AcarsFindAircraft(const char *address, int *length) {
    if (address == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gPlaneLock);
    for (int i = 0; i < gNumPlanes; ++i) {
        const AcarsAircraftRecord &r = gPlaneList[i];
        if (std::strncmp(address, r.registration, sizeof r.registration) == 0) {
            if (length) *length = static_cast<int>(strnlen(r.description, sizeof r.description));
            return r.description;
        }
    }
    return nullptr;
}

void new_decode(int decoder, const float *samples, int count) {
    if (!IsDecoderNumber(decoder) || samples == nullptr || count <= 0) return;
    DECODER_DOC &d = doc[decoder];
    int i = 0;
    while (i < count) {
        bool two = d.channelCount >= 2;
        for (int ch = 0; ch < (two ? 2 : 1); ++ch) {
            if (i + ch >= count) break;  // an odd chunk ends inside a frame of two
            if (!d.channelEnabled[ch]) continue;
            d.bitCount[ch] += Demodulate(d, &d.bitAccumulator[ch], ch, samples[i + ch]);
            if (d.bitCount[ch] >= d.bitsNeeded[ch]) {
                AcarsMessage m;
                int r = Frame(d, d.bitAccumulator[ch], &m, ch);
                d.bitsNeeded[ch] = r;
                d.bitCount[ch] = 0;
                if (r == 0) {
                    std::memcpy(d.message[ch].bytes, &m, sizeof m);
                    PrintMsg(decoder, &m);
                    d.bitsNeeded[ch] = 8;
                }
            }
        }
        i += two ? 2 : 1;
    }
}

int GetBit(int decoder, unsigned char *accumulator, int channel, float sample) {
    if (!IsDecoderNumber(decoder) || !ValidChannel(channel) || accumulator == nullptr) return -1;
    return Demodulate(doc[decoder], accumulator, channel, sample);
}

int GetMsg(int decoder, int byte, AcarsMessage *out, int channel) {
    if (!IsDecoderNumber(decoder) || !ValidChannel(channel) || out == nullptr) return -1;
    return Frame(doc[decoder], static_cast<unsigned>(byte), out, channel);
}

namespace {

// Formats the local time of the moment for a layout; returns the characters written.
int FormatTime(int layout, char *dst, size_t size) {
    std::time_t t = static_cast<std::time_t>(WallClockSeconds());
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
    size_t n = std::strftime(dst, size, layout == 2 ? "   [%m/%d/%Y   %H:%M]" : "   [%d %b %Y   %H:%M:%S]", &tm);
    dst[n] = 0;
    return static_cast<int>(n);
}

// Formats "[description]" of the aircraft with this address, or nothing.
int FormatPlane(const char *address, char *dst, size_t size) {
    int length = 0;
    const char *desc = AcarsFindAircraft(address, &length);
    dst[0] = 0;
    if (desc == nullptr) return 0;
    return std::snprintf(dst, size, "[%.*s]", length, desc);
}

}  // namespace

void DisplayTime(int layout, int decoder) {
    if (!IsDecoderNumber(decoder)) return;
    char text[80];
    FormatTime(layout, text, sizeof text);
    Append(text, decoder);
}

void DisplayPlaneInfo(const char *address, int decoder) {
    if (!IsDecoderNumber(decoder)) return;
    char text[80];
    if (FormatPlane(address, text, sizeof text) > 0) Append(text, decoder);
}

void PrintMsg(int decoder, const AcarsMessage *msg) {
    if (!IsDecoderNumber(decoder) || msg == nullptr) return;
    // Every field is read within its width, so a record without terminators (one the
    // host built) is never read beyond its 282 bytes. The message is composed whole
    // and appended in one piece, so a full ring drops it whole instead of tearing it.
    const AcarsMessage &m = *msg;
    int blockId = static_cast<unsigned char>(m.blockId);
    int textLen = static_cast<int>(strnlen(m.text, sizeof m.text));
    char time[80], plane[80], out[640];
    int n;
    if (acarsFormat == 0) {
        FormatTime(1, time, sizeof time);
        FormatPlane(m.address, plane, sizeof plane);
        n = std::snprintf(out, sizeof out, "%.7s  %.2s %d%s%s\r%.4s %.6s ", m.address, m.label, blockId, time, plane,
                          m.messageNumber, m.flight);
        for (int i = 0; i < textLen; ++i) out[n++] = m.text[i] == 0x01 ? ' ' : m.text[i];
        out[n++] = '\r';
        out[n++] = 0x01;
        out[n] = 0;
    } else {
        FormatTime(2, time, sizeof time);
        FormatPlane(m.address, plane, sizeof plane);
        std::snprintf(out, sizeof out,
                      "\n%s%s\n%c%.7s  %.2s %d\n%.4s %.6s %.*s\n\n"
                      "---------------------------------------------------------------------\n",
                      time, plane, static_cast<char>(0xD0), m.address, m.label, blockId, m.messageNumber, m.flight,
                      textLen, m.text);
    }
    Append(out, decoder);
}

int SetAcarsParity(int check, int decoder) {
    if (!IsDecoderNumber(decoder)) return -1;
    doc[decoder].acarsCheckCrc = check;
    return 0;
}

int GetAcarsGoodPackets(int decoder) { return IsDecoderNumber(decoder) ? doc[decoder].goodPackets : -1; }

int GetAcarsBadPackets(int decoder) { return IsDecoderNumber(decoder) ? doc[decoder].badPackets : -1; }

int ResetAcarsGoodBadPackets(int decoder) {
    if (!IsDecoderNumber(decoder)) return -1;
    doc[decoder].goodPackets = 0;
    doc[decoder].badPackets = 0;
    return 0;
}

void InitMsg(int decoder) {
    if (!IsDecoderNumber(decoder)) return;
    for (auto &a : doc[decoder].assembler) a.state = 0;
}

void TryToParseACARSPosition(void) {}

// Presets of every record's demodulator and framer: the bit clock's reference (one
// period of a sine over the 40 samples of two bits), the loops, and both channels on.
void InitAcarsStuff(void) {
    float sine[40];
    for (int k = 0; k < 40; ++k) sine[k] = static_cast<float>(std::sin(2.0 * M_PI * k / 40.0));
    AllocateDecoderRecordBuffers();
    for (int i = 0; i < kDecoderCount; ++i) {
        DECODER_DOC &d = doc[i];
        std::memcpy(d.clockReference, sine, sizeof sine);
        for (auto &ch : d.mskChannel) {
            ch = AcarsChannelState{};
            ch.agcLevel = 1.0f;
        }
        for (auto &a : d.assembler) a.state = 0;
        d.bitCount[0] = d.bitCount[1] = 0;
        d.bitsNeeded[0] = d.bitsNeeded[1] = 8;
        d.channelCount = 0;
        d.channelEnabled[0] = d.channelEnabled[1] = 1;
        d.decoderNumber = i;
    }
}
