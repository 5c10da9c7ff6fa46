/* UDP audio streaming: a listener for numbered audio streams, routed to attached
   ACARS decoders or to the general input ring, and a command sender. */
#ifndef TARVIK_UDP_H
#define TARVIK_UDP_H

#include <stdint.h>

#include "tarvik_api.h"

TARVIK_EXTERN_C_BEGIN

/* Datagrams are 1028 bytes: 512 16-bit samples, a 16-bit sequence number and a
   16-bit stream number (0..19), all in the sender's byte order. */

/* Binds a UDP socket to the port (on 127.0.0.1 when localOnly is non-zero) and starts
   the listener thread. With localOnly 0 the socket listens on every interface but
   takes datagrams only from loopback senders and the peer of SetUdpAudioPeer (or
   the environment variable TARVIK_UDP_AUDIO_PEER, read once); others are dropped. 0, or -1 no socket (or a listener already runs), -2 option
   failure, -3 bind failure (also for a port outside 0..65535). */
TARVIK_API int CreateUdpAudioListener(int port, int localOnly);
/* Ends the listener thread and closes its socket (the port is free again). 0. */
TARVIK_API int CloseUdpAudioListener(void);
/* stream 1..20 chooses the stream (1-based; 0 turns streaming off: datagrams are
   dropped) and resets the lost count; sampleRate is the rate of the streams. 0. */
TARVIK_API int SetAudioStreamingStatus(int stream, int sampleRate);
/* Datagrams counted as lost since the last SetAudioStreamingStatus. */
TARVIK_API int GetNumberOfLostPackets(void);
/* Datagrams read and dropped since load: a length other than 1028 bytes, a stream
   number above 19, streaming off, a repeated or late sequence number, or a sender
   that is not allowed. Every datagram read is either taken or counted here. */
TARVIK_API long GetNumberOfDroppedDatagrams(void);
/* The one sender besides loopback whose datagrams the listener takes: an IPv4
   address in dotted form, "any" for every sender, or NULL / "" for loopback only.
   0, or -1 (nothing changed) for another text. */
TARVIK_API int SetUdpAudioPeer(const char *ipv4);
/* Attaches stream (0-based slot, -1 none) to ACARS decoder 0..19; the attachment
   holds until changed, across listeners closed and created. -1 for a decoder above
   19 or when ACARS is not initialised. */
TARVIK_API int setAcarsDecodingChannel(uint32_t acarsDecoder, int stream);
/* Appends count samples to ACARS decoder's sample ring and sets its input volume to
   their positive peak. 0, or -1 for a decoder outside 0..31 or a ring not allocated. */
TARVIK_API int AcarsDecodeBlock(uint32_t count, const int16_t *samples, int unused, int decoder);
/* Sends length bytes once as one datagram to the command address (broadcast
   255.255.255.255 unless TARVIK_UDP_COMMAND_ADDRESS names another IPv4 address) on
   port. Returns the bytes sent, or -1. */
TARVIK_API int SendUdpCommand(const uint8_t *data, int length, int port);
/* Appends a block to the general input ring, converted from sourceRate to
   targetRate (44,100 is appended as it is). 0, or -1 when the ring does not exist or
   a rate is below 4,000. */
TARVIK_API int FaxDecodeBlock2(uint32_t count, const int16_t *samples, int unused, uint32_t sourceRate,
                               uint32_t targetRate);
/* The listener thread's entry point (started by CreateUdpAudioListener). */
TARVIK_API void *Audio_UDP_Data_Read_Task(void *unused);

TARVIK_EXTERN_C_END

#endif
