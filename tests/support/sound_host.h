// Small host-side helpers for tests of the sound paths: device positions and
// loopback UDP sockets.
#pragma once

namespace tsupport {

// Position in the input list of the device named `name` (as GetSoundDeviceInfo
// gives it), or -1.
int InputPosition(const char *name);

// A UDP socket bound to an ephemeral loopback port; *port receives the port.
// Returns the descriptor, or -1.
int BindLoopbackUdp(int *port);

// A loopback UDP port that was free a moment ago.
int FreeUdpPort();

}  // namespace tsupport
