// Feeding the radiosonde front end on the test's thread and collecting what the
// decoders report.
#pragma once

#include <string>
#include <vector>

#include "support/signal.h"
#include "tarvik_sonde.h"

namespace sondetest {

// Clears every decoder and empties the record queue and the text ring.
inline void Fresh() {
    TarvikRadiosondeReset();
    SondeFrameRecord r;
    while (ReadRadiosondeFrame(&r)) {
    }
    static char sink[1 << 16];
    while (ReadRadiosondeDecodeText(sink, sizeof sink - 1) > 0) {
    }
}

// Runs float samples (full scale 1.0) through the front end as the chosen sonde type.
inline void Feed(int type, const std::vector<float> &signal) {
    SetRadiosondeType(type);
    std::vector<int16_t> s = tsupport::ToInt16(signal);
    TarvikRadiosondeProcess(s.data(), static_cast<int>(s.size()));
}

inline std::vector<SondeFrameRecord> Records() {
    std::vector<SondeFrameRecord> out;
    SondeFrameRecord r;
    while (ReadRadiosondeFrame(&r)) out.push_back(r);
    return out;
}

inline std::string Text() {
    std::string out;
    static char buf[1 << 16];
    int n;
    while ((n = ReadRadiosondeDecodeText(buf, sizeof buf - 1)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

}  // namespace sondetest
