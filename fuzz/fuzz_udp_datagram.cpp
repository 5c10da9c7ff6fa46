// Fuzz target: datagrams of any length and content through the UDP listener's
// handling. Input: one control byte (streaming rate), then records of a length
// byte pair and that many bytes, each handed over as one datagram.
#include <cstdint>
#include <cstring>
#include <vector>

#include "audio/sound_io.h"
#include "audio/udp_audio.h"
#include "tarvik_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = soundinputBuffer.Ensure();
    (void)ready;
    if (size < 1) return 0;
    static const int kRates[4] = {48000, 44100, 8000, 3000};
    SetAudioStreamingStatus(1 + data[0] % 20, kRates[(data[0] >> 5) & 3]);
    size_t at = 1;
    std::vector<uint8_t> datagram;
    while (at + 2 <= size) {
        size_t len = (static_cast<size_t>(data[at]) << 8 | data[at + 1]) % 1100;
        at += 2;
        // Short records repeat their bytes to fill the datagram, so small inputs
        // still reach the full-length path.
        datagram.assign(len, 0);
        size_t avail = size - at;
        for (size_t i = 0; i < len && avail > 0; ++i) datagram[i] = data[at + i % avail];
        at += std::min(len, avail);
        UdpHandleDatagram(datagram.data(), datagram.size());
    }
    return 0;
}
