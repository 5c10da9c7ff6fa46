// The SDRplay layer's internal side: where its stream goes, and stopping it.
#pragma once

#include <cstdint>

namespace sdrplay {

// Receives every stream packet (I and Q arrays of n samples). Set by the DGPS feed
// while it listens; null drops the stream.
using Sink = void (*)(const int16_t *xi, const int16_t *xq, uint32_t n);
void SetSink(Sink sink);

// Stops a running stream (mir_sdr_StreamUninit, device released). Returns its status,
// 0 when nothing ran, -1 without the vendor library.
int Stop();

}  // namespace sdrplay
