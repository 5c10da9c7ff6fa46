// Outside bit decisions through the ALE word stage: the three registers, the
// majority vote, the Golay checks and correction, the character rules and the record
// format. Byte 0 sets the rules (bit 0: 38-character set only; bits 1..7 modulo 49:
// the BER limit); every further byte is one bit (its low bit); every 49 bits the
// registers' newest word is also checked as given and Golay-corrected.
#include <cstdint>
#include <cstring>

#include "decoders/ale/ale_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static ale::Settings settings;
    settings.rejectNonAscii38.store(data[0] & 1);
    settings.maxAllowedBER.store((data[0] >> 1) % (ale::kMaxBer + 1));
    ale::WordState w;
    int taken = 0;
    char record[64];
    for (size_t i = 1; i < size; ++i) {
        ale::Candidate c;
        if (ale::PushBit(w, data[i] & 1, 0, settings, &c)) {
            ++taken;
            ale::FormatRecord(record, w.clock, c.w24, c.ber);
            ale::SameSymbolCount(c.w24);
        }
        if (i % 49 == 0) {
            const uint64_t voted = w.reg[0] & ((uint64_t{1} << 49) - 1);
            if (ale::CheckVoted(w, voted, 0, settings, &c)) ++taken;
            if (ale::CheckCorrected(w, voted, 0, settings, &c)) ++taken;
        }
        ++w.clock;
    }
    return taken < 0;
}
