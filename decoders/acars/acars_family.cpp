// The ACARS family: the decode function over demodulator, framer and printing, the
// exported settings and counters, and the capture and worker functions as one-line
// calls of the shared engine over the family's table (acars_internal.h).
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "decoders/acars/acars_internal.h"
#include "frame/capture_engine.h"
#include "frame/decoder_doc.h"
#include "tarvik_acars.h"
#include "tarvik_frame.h"

static_assert(sizeof(AcarsMessage) == sizeof(AcarsMessageRecord), "message record is 282 bytes");
static_assert(sizeof(AcarsAircraftRecord) == 72, "aircraft records are 72 bytes");

int acarsFormat = 0;

namespace {

acars::SyncHunt gSyncHunt[kDecoderCount][2];
// Reliability of the last eight bits of each channel, aligned with its accumulator
// (newest at [7]).
float gBitSoft[kDecoderCount][2][8];
// What each channel's last message carried besides its fields.
AcarsMessageInfo gInfo[kDecoderCount][2];

// The last 40 bits of each channel before the arms' signs (newest at bit 0), and which
// of them came from arm 1, for finding the character sync in the bit stream.
struct SyncWatch {
    uint64_t raw = 0;
    uint64_t arm1 = 0;
    int sincePreKey = 1 << 20;  // bits since the last 16 that looked like a pre-key
};
SyncWatch gSyncWatch[kDecoderCount][2];

constexpr uint64_t kLast40 = (uint64_t{1} << 40) - 1;

// '+' '*' SYN SYN SOH (parity included) as the watch holds them once the SOH's last bit
// is in: the first bit sent at bit 39.
constexpr uint64_t SyncPattern() {
    const unsigned char sync[5] = {0xAB, 0x2A, 0x16, 0x16, 0x01};
    uint64_t p = 0;
    for (unsigned char c : sync)
        for (int b = 0; b < 8; ++b) p = (p << 1) | ((c >> b) & 1u);
    return p;
}
constexpr uint64_t kSyncPattern = SyncPattern();
// Wrong bits allowed in the 40 once each arm's sign is chosen to fit best.
constexpr int kSyncErrors = 2;

// SYN SYN SOH alone: the last 24 bits of the pattern.
constexpr uint64_t kLast24 = (uint64_t{1} << 24) - 1;
// Where the end of SOH may lie after the end of the pre-key ('+' '*' SYN SYN SOH are
// 40 bits), with a few bits' slip of the clock while it is pulled in.
constexpr int kSohAfterPreKeyMin = 32;
constexpr int kSohAfterPreKeyMax = 48;

// Wrong bits in the watch's bits under `mask` against the pattern, once each arm's sign
// is chosen to fit best; the signs chosen (arm 1, arm 2: 1 or -1). Run for every bit:
// built also for processors with a population-count instruction (the baseline build
// calls a library routine for each count), chosen when the library is loaded. Not under
// ThreadSanitizer: its instrumented resolver would run before the sanitizer is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("popcnt", "default")))
#endif
int SyncErrors(const SyncWatch &w, uint64_t mask, int &sign1, int &sign2) {
    const uint64_t diff = (w.raw ^ kSyncPattern) & mask;
    const int n1 = std::popcount(w.arm1 & mask), n2 = std::popcount(mask) - n1;
    const int m1 = std::popcount(diff & w.arm1), m2 = std::popcount(diff & ~w.arm1);
    sign1 = 2 * m1 > n1 ? -1 : 1;
    sign2 = 2 * m2 > n2 ? -1 : 1;
    if (n1 < std::popcount(mask) / 2 - 4 || n2 < std::popcount(mask) / 2 - 4) return 99;
    return std::min(m1, n1 - m1) + std::min(m2, n2 - m2);
}

// True when the last 16 bits hold one sign per arm: the pre-key (all ones) as the arms
// give it, whatever their signs.
bool LooksLikePreKey(const SyncWatch &w) {
    constexpr uint64_t k16 = 0xFFFF;
    const uint64_t a1 = w.arm1 & k16, a2 = ~w.arm1 & k16, r = w.raw & k16;
    return ((r & a1) == 0 || (r & a1) == a1) && ((r & a2) == 0 || (r & a2) == a2);
}

// A new bit into the watch; when the sync is there, the arms' signs it shows are
// taken and the framer starts the text. The sync is the 40 bits of '+' '*' SYN SYN
// SOH with at most two wrong, or, within a few bits of where a pre-key puts it, SYN SYN
// SOH with at most one wrong: the clock and the phase reference are pulled in on the
// first changes of tone after the pre-key's steady one, and a weak burst's '+' '*' may
// come out garbled while they are.
void WatchSync(int decoder, int ch, const AcarsBitInfo &bit) {
    DECODER_DOC &d = doc[decoder];
    SyncWatch &w = gSyncWatch[decoder][ch];
    w.raw = ((w.raw << 1) | (bit.rawSign ? 1u : 0u)) & kLast40;
    w.arm1 = ((w.arm1 << 1) | (bit.arm == 1 ? 1u : 0u)) & kLast40;
    w.sincePreKey = LooksLikePreKey(w) ? 0 : std::min(w.sincePreKey + 1, 1 << 20);
    if (acars::PastSync(d.assembler[ch], gSyncHunt[decoder][ch])) return;
    int sign1 = 1, sign2 = 1;
    if (SyncErrors(w, kLast40, sign1, sign2) > kSyncErrors &&
        !(w.sincePreKey >= kSohAfterPreKeyMin && w.sincePreKey <= kSohAfterPreKeyMax &&
          SyncErrors(w, kLast24, sign1, sign2) <= 1))
        return;
    const bool aligned = d.bitCount[ch] == 0 && d.bitsNeeded[ch] == 8;
    if (!acars::SyncFound(d.assembler[ch], gSyncHunt[decoder][ch], aligned)) return;
    AcarsChannelState &c = d.mskChannel[ch];
    c.polarity1 = sign1;
    c.polarity2 = sign2;
    d.bitCount[ch] = 0;
    d.bitsNeeded[ch] = 8;
}

bool ValidChannel(int channel) { return channel == 0 || channel == 1; }

// One byte through the channel's framer; the counters and the demodulator follow
// what it did.
int Frame(int decoder, unsigned byte, AcarsMessage *out, int channel, const float *soft = nullptr) {
    DECODER_DOC &d = doc[decoder];
    acars::FrameEvents events;
    const int r =
        acars::FrameByte(d.assembler[channel], gSyncHunt[decoder][channel], byte, d.acarsCheckCrc, events, out, soft);
    d.goodPackets += events.good;
    d.badPackets += events.bad;
    if (events.searching) AcarsForgetPolarity(d.mskChannel[channel]);
    if (r == 0) gInfo[decoder][channel] = {gSyncHunt[decoder][channel].repaired, AcarsLevelDb(decoder, channel)};
    return r;
}

// One decided bit of a channel: into the framer once its byte is complete, and into
// the sync watch. True with a message in *out.
bool OnBit(int decoder, int ch, const AcarsBitInfo &bit, AcarsMessage *out) {
    DECODER_DOC &d = doc[decoder];
    float *soft = gBitSoft[decoder][ch];
    std::copy(soft + 1, soft + 8, soft);
    soft[7] = bit.reliability;
    bool message = false;
    if (++d.bitCount[ch] >= d.bitsNeeded[ch]) {
        const int r = Frame(decoder, d.bitAccumulator[ch], out, ch, soft);
        d.bitsNeeded[ch] = r == 0 ? 8 : r;
        d.bitCount[ch] = 0;
        message = r == 0;
    }
    WatchSync(decoder, ch, bit);
    return message;
}

}  // namespace

void new_decode(int decoder, const float *samples, int count) {
    if (!IsDecoderNumber(decoder) || samples == nullptr || count <= 0) return;
    DECODER_DOC &d = doc[decoder];
    AcarsSetRate(decoder, 0, 48000.0);
    AcarsSetRate(decoder, 1, 48000.0);
    AcarsMessage m;
    if (d.channelCount < 2) {  // one channel: the demodulator runs from bit to bit
        AcarsBitInfo bit;
        int at = 0;
        while (d.channelEnabled[0] && AcarsDemodulateRun(decoder, 0, samples, count, at, &d.bitAccumulator[0], &bit)) {
            if (!OnBit(decoder, 0, bit, &m)) continue;
            std::memcpy(d.message[0].bytes, &m, sizeof m);
            PrintMsg(decoder, &m);
        }
        return;
    }
    for (int i = 0; i < count; i += 2) {  // two channels: interleaved samples
        for (int ch = 0; ch < 2; ++ch) {
            if (i + ch >= count) break;  // an odd chunk ends inside a frame of two
            if (!d.channelEnabled[ch]) continue;
            AcarsBitInfo bit;
            if (!AcarsDemodulate(decoder, &d.bitAccumulator[ch], ch, samples[i + ch], &bit)) continue;
            if (!OnBit(decoder, ch, bit, &m)) continue;
            std::memcpy(d.message[ch].bytes, &m, sizeof m);
            PrintMsg(decoder, &m);
        }
    }
}

int DecodeAcarsSamples(int decoder, const float *samples, int count, double rate, AcarsDecodedMessage *out, int max,
                       int *used) {
    if (used) *used = 0;
    if (!IsDecoderNumber(decoder) || samples == nullptr || count < 0 || out == nullptr || max < 1 ||
        !AcarsSetRate(decoder, 0, rate))
        return -1;
    DECODER_DOC &d = doc[decoder];
    int stored = 0, i = 0;
    AcarsBitInfo bit;
    while (stored < max && AcarsDemodulateRun(decoder, 0, samples, count, i, &d.bitAccumulator[0], &bit)) {
        AcarsDecodedMessage &m = out[stored];
        if (!OnBit(decoder, 0, bit, &m.message)) continue;
        std::memcpy(d.message[0].bytes, &m.message, sizeof m.message);
        m.info = gInfo[decoder][0];
        m.sample = i - 1;
        ++stored;
    }
    if (used) *used = i;
    return stored;
}

int GetAcarsMessageInfo(int decoder, int channel, AcarsMessageInfo *out) {
    if (!IsDecoderNumber(decoder) || !ValidChannel(channel) || out == nullptr) return -1;
    *out = gInfo[decoder][channel];
    return 0;
}

int GetBit(int decoder, unsigned char *accumulator, int channel, float sample) {
    if (!IsDecoderNumber(decoder) || !ValidChannel(channel) || accumulator == nullptr) return -1;
    AcarsSetRate(decoder, channel, 48000.0);
    return AcarsDemodulate(decoder, accumulator, channel, sample);
}

int GetMsg(int decoder, int byte, AcarsMessage *out, int channel) {
    if (!IsDecoderNumber(decoder) || !ValidChannel(channel) || out == nullptr) return -1;
    return Frame(decoder, static_cast<unsigned>(byte), out, channel);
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

void AcarsInitFamily(int) { InitAcarsStuff(); }

CaptureFamily &AcarsFamily() {
    static CaptureFamily family{kAcarsFamilyTable};
    return family;
}

int CreateAcarsBackgroundThread(const AcarsAircraftRecord *planeList, int numPlanes) {
    AcarsSetAircraftList(planeList, numPlanes);
    return AcarsFamily().Create(0, -1);
}
int QuitAcarsStuff(void) { return AcarsFamily().Quit(); }
int StartAcarsSoundInput48000(int inputDevice, int decoder, int channel) {
    return AcarsFamily().StartSoundInput(inputDevice, decoder, channel);
}
int StopAcarsSoundInput(int decoder) { return AcarsFamily().StopSoundInput(decoder); }
int GetAcarsInputVolume(int decoder) { return AcarsFamily().InputVolume(decoder); }
int SetAcarsAudioDisplayBuf(unsigned char *strip, int decoder) {
    return AcarsFamily().SetAudioDisplayBuf(strip, decoder);
}
void *Acars_Background_Process_Task(void *) { return AcarsFamily().DecodeTask(nullptr); }
void MyAcarsSoundInputReadCallback(void *user, AQQueue *queue, AQBuffer *buffer, uint32_t packets) {
    CaptureFamily::InputCallback(user, queue, buffer, packets);
}
