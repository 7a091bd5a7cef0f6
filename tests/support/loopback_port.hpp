#pragma once
// A port nothing listens on, for a listener a test starts on it later or for
// a connection that must be refused. It is taken below the kernel's
// ephemeral range: a number the kernel hands out (to another program's
// outgoing connection or a listener on port 0) could be taken between the
// check here and the test's own use of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace tq::test {

inline uint16_t unused_loopback_port() {
    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    constexpr unsigned kFirst = 20000;
    if (low <= kFirst + 1000) low = kFirst + 1000;  // an unusual range: the ports below it still do
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> in_range(kFirst, low - 1);
    uint16_t port = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        port = static_cast<uint16_t>(in_range(pick));
        // Free on every address: the listeners under test bind the wildcard.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(port);
        const bool available = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
        if (available) break;
    }
    return port;
}

}  // namespace tq::test
