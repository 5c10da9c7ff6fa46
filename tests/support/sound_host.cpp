/*
 * Finds an input device's position by walking the library's device list, and obtains loopback UDP
 * ports from the system.
 */
#include "support/sound_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "tarvik_sound.h"

namespace tsupport {

int InputPosition(const char *name) {
    uint32_t info[6];
    char n[1001];
    int position = 0;
    for (uint32_t i = 0; GetSoundDeviceInfo(i, info, n) == 0; ++i) {
        // Devices with a zero here take up no position: for values 0, 2, 1 the third device is at
        // position 1.
        if (info[1] == 0) continue;
        if (std::strcmp(n, name) == 0) return position;
        ++position;
    }
    return -1;
}

int BindLoopbackUdp(int *port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port is still 0 here, so the system picks one and getsockname reads it back. The caller
    // must close the returned descriptor.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

int FreeUdpPort() {
    int port = -1;
    int fd = BindLoopbackUdp(&port);
    // Once closed, the port can be taken by another socket before the caller binds it.
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace tsupport
