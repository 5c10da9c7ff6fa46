// The UDP audio listener's datagram handling, for tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr int kUdpDatagramBytes = 1028;
constexpr int kUdpSamplesPerDatagram = 512;
constexpr int kUdpStreams = 20;
constexpr int kUdpHandOver = 48000;

// Handles one received datagram as the listener does (length filter, streaming
// switch, sequence check, collection and hand-over). Any bytes are safe. False (and
// counted as dropped) for a datagram that is not taken.
bool UdpHandleDatagram(const uint8_t *data, size_t length);
// Whether the listener takes datagrams from this IPv4 sender (network byte order):
// loopback, the peer of SetUdpAudioPeer / TARVIK_UDP_AUDIO_PEER, or any with "any".
bool UdpSenderAllowed(uint32_t address);
// Datagrams dropped because their sender was not allowed (part of the dropped count).
long UdpDatagramsForeign();
// Datagrams accepted and blocks handed over since load.
long UdpDatagramsHandled();
long UdpBlocksHandedOver();
// Samples waiting in a stream's collection (-1 for a bad stream).
int UdpStreamFill(int stream);
// The samples waiting in a stream's collection.
std::vector<int16_t> UdpStreamCollection(int stream);
// Empties every collection and forgets the sequence numbers (for tests).
void UdpResetStreams();
// Destination of SendUdpCommand ("255.255.255.255" unless set or given by
// TARVIK_UDP_COMMAND_ADDRESS). False for an address that is not IPv4 dotted form.
bool SetUdpCommandAddress(const char *ipv4);
