// RTCM SC-104 version 2 words and messages.
#include "decoders/dgps/dgps_frame.h"

#include "coding/rtcm_parity.h"

#include <cstring>

namespace dgps {
namespace {

// Bits [start, start + n) of the data words' 24-bit stream, first bit most significant.
uint32_t Field(const uint32_t *words, int start, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        const int b = start + i;
        // Fields may cross word boundaries: bit 30 of the stream is bit 6 of the second word,
        // found at shift 17.
        v = (v << 1) | ((words[b / 24] >> (23 - b % 24)) & 1u);
    }
    return v;
}

// Moves the field's top bit into bit 31 and shifts back with sign: 0xFFFE in 16 bits gives -2. n
// has to be 1 to 32, as a shift by 32 is undefined.
int32_t Signed(uint32_t v, int n) { return static_cast<int32_t>(v << (32 - n)) >> (32 - n); }

}  // namespace

bool RtcmWordCheck(uint32_t word, uint32_t d29, uint32_t d30, uint32_t *data) {
    const uint32_t previous = (d29 & 1u) << 1 | (d30 & 1u);
    // The data is stored whether or not the parity holds, so callers must look at the result
    // first.
    if (data != nullptr) *data = coding::RtcmWordData(word, previous);
    return coding::RtcmParityOk(word, previous);
}

int ZCountError(int predicted, int z) {
    int e = (predicted - z) % kZCountUnitsPerHour;
    if (e < 0) e += kZCountUnitsPerHour;
    // Differences of half an hour or more count as the other direction: predicted 5 with z 5998
    // gives 7, predicted 5998 with z 5 gives -7.
    return e >= kZCountUnitsPerHour / 2 ? e - kZCountUnitsPerHour : e;
}

bool RtcmFillMessage(const uint32_t *words, int numWords, DgpsMessage *out) {
    if (words == nullptr || out == nullptr || numWords < 2 || numWords > DGPS_MAX_WORDS) return false;
    if ((words[0] >> 16) != kPreamble) return false;
    const int length = static_cast<int>((words[1] >> 3) & 0x1F);
    // The header's length excludes the two header words. Up to this test nothing is written to
    // out.
    if (length + 2 != numWords) return false;
    std::memset(out, 0, sizeof *out);
    out->booked = -1;
    out->type = static_cast<int32_t>((words[0] >> 10) & 0x3F);
    out->station = static_cast<int32_t>(words[0] & 0x3FF);
    out->zcount = static_cast<int32_t>(words[1] >> 11);
    out->sequence = static_cast<int32_t>((words[1] >> 8) & 7);
    out->length = length;
    out->health = static_cast<int32_t>(words[1] & 7);
    for (int i = 0; i < numWords; ++i) out->words[i] = words[i];
    const uint32_t *body = words + 2;
    const int bits = 24 * length;
    switch (out->type) {
    case 1:
    case 9:
        // Corrections take 40 bits each and may straddle words. Only whole ones are read: five
        // words hold 120 bits and give three, two words hold 48 and give one with 8 bits left
        // over.
        for (int s = 0; (s + 1) * 40 <= bits && s < DGPS_MAX_CORRECTIONS; ++s) {
            DgpsCorrection &c = out->corrections[s];
            const int at = 40 * s;
            c.scale = static_cast<int32_t>(Field(body, at, 1));
            c.udre = static_cast<int32_t>(Field(body, at + 1, 2));
            const int32_t id = static_cast<int32_t>(Field(body, at + 3, 5));
            c.satellite = id == 0 ? 32 : id;
            const int32_t prc = Signed(Field(body, at + 8, 16), 16);
            const int32_t rrc = Signed(Field(body, at + 24, 8), 8);
            // The scale bit makes the step 16 times larger: a raw -100 is -2.0 with the bit clear
            // and -32.0 with it set.
            c.prc = prc * (c.scale ? 0.32 : 0.02);
            c.rrc = rrc * (c.scale ? 0.032 : 0.002);
            c.iod = static_cast<int32_t>(Field(body, at + 32, 8));
            out->numCorrections = s + 1;
        }
        break;
    case 3:
        // Three 32-bit coordinates need 96 bits, exactly four words; with fewer, Field would read
        // past the message.
        if (length >= 4) {
            out->x = static_cast<int32_t>(Field(body, 0, 32)) * 0.01;
            out->y = static_cast<int32_t>(Field(body, 32, 32)) * 0.01;
            out->z = static_cast<int32_t>(Field(body, 64, 32)) * 0.01;
        }
        break;
    case 16: {
        int n = 0;
        // A zero byte ends the text early. At most 31 words give 93 characters, and text has to
        // hold those and the closing zero.
        for (int b = 0; b + 8 <= bits; b += 8) {
            const char ch = static_cast<char>(Field(body, b, 8));
            if (ch == 0) break;
            out->text[n++] = (ch >= 32 && ch < 127) ? ch : '?';
        }
        out->text[n] = 0;
        break;
    }
    default: break;
    }
    return true;
}

void RtcmFramer::Reset() {
    const int singles = singles_;
    *this = RtcmFramer();
    SetRepair(singles);
}

bool RtcmFramer::Push(int bit, DgpsMessage *out, float reliability) {
    shift_ = (shift_ << 1) | static_cast<uint64_t>(bit & 1);
    ++bits_;
    const uint32_t word = static_cast<uint32_t>(shift_ & 0x3FFFFFFF);
    // The two bits just before the current 30, the last two of the previous word, which its parity
    // depends on.
    const uint32_t d30 = static_cast<uint32_t>(shift_ >> 30) & 1u, d29 = static_cast<uint32_t>(shift_ >> 31) & 1u;
    uint32_t data = 0;
    if (state_ != kHunt) {
        reliability_[phase_] = reliability;
        if (++phase_ < 30) return false;
        phase_ = 0;
        uint32_t fixed = word;
        const uint32_t previous = d29 << 1 | d30;
        const int flipped = coding::RtcmRepairWord(&fixed, previous, reliability_, singles_);
        if (flipped < 0) {
            state_ = kHunt;  // and look at this position for a new header below
        } else {
            shift_ ^= fixed ^ word;  // the next word's D29*, D30* are the repaired ones
            repaired_ += flipped;
            data = coding::RtcmWordData(fixed, previous);
            words_[numWords_++] = data;
            if (state_ == kHeader2) {
                // The length field reaches 31, so at most 33 words are collected, which
                // DGPS_MAX_WORDS has to cover. A length of 0 makes the message complete at once
                // with its two header words.
                wanted_ = 2 + static_cast<int>((data >> 3) & 0x1F);
                state_ = kData;
            }
            if (numWords_ < wanted_) return false;
            state_ = kHunt;
            lastRepaired_ = repaired_;
            repaired_ = 0;
            return RtcmFillMessage(words_, numWords_, out);
        }
    }
    // A word can be judged only with the two bits before it, so hunting needs 30 + 2 bits. After
    // that every new bit position is tried.
    if (bits_ < 32) return false;
    if (RtcmWordCheck(word, d29, d30, &data) && (data >> 16) == kPreamble) {
        words_[0] = data;
        numWords_ = 1;
        phase_ = 0;
        repaired_ = 0;
        state_ = kHeader2;
    }
    return false;
}

}  // namespace dgps

int decode_rtcm_bytes(const uint8_t *bytes, int count, DgpsMessage *out, int max) {
    if (bytes == nullptr || out == nullptr || count <= 0 || max <= 0) return 0;
    dgps::RtcmFramer framer;
    int n = 0;
    // Bytes without the marker are skipped and add no bits, so they do not disturb the framing. Of
    // the others, 0x41 pushes 1, 0, 0, 0, 0, 0. Decoding stops once max messages are filled.
    for (int i = 0; i < count && n < max; ++i) {
        const uint8_t c = bytes[i];
        if ((c & 0xC0) != 0x40) continue;  // 6-of-8: marker bits 01, data in bits 0..5, bit 0 first
        for (int b = 0; b < 6 && n < max; ++b)
            if (framer.Push((c >> b) & 1, &out[n])) ++n;
    }
    return n;
}
