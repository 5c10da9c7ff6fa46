// Inside the KiwiSDR output, for its tests: the record a channel's callback gets.
#pragma once

namespace kiwisdr {
void *ChannelRecord(int channel);  // null for a bad channel
}  // namespace kiwisdr
