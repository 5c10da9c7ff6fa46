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
// switch, sequence check, collection and hand-over). Any bytes are safe.
void UdpHandleDatagram(const uint8_t *data, size_t length);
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
