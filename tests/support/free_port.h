#pragma once
// A loopback TCP port nothing listens on now, for a server a test starts (0 when none was found).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace quorvel::test {

inline std::uint16_t free_port() {
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = sock >= 0 && ::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    ::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    if (sock >= 0) ::close(sock);
    return ok ? ntohs(addr.sin_port) : 0;
}

}  // namespace quorvel::test
