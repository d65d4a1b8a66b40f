#pragma once
// Which local user runs the other end of a loopback TCP connection: the owner of the socket whose
// local end is the peer's address and whose remote end is ours. The kernel finds that one socket
// by its addresses through sock_diag; where that interface is missing, the lookup scans the
// kernel's tables of all TCP sockets, /proc/net/tcp and /proc/net/tcp6 (a client on an IPv6
// socket that reached our IPv4 port is listed in tcp6 under the IPv4-mapped addresses). The scan
// costs milliseconds once thousands of sockets exist, the exact query microseconds.
#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace quorvel::mcp {

// The owner of the peer's socket; none when it is not listed (the peer has gone), when what is
// listed is no socket a process holds (a TIME_WAIT remnant reports uid 0 for anyone's connection),
// when two are listed, or when the addresses are not IP. None is refused.
std::optional<uid_t> loopback_peer_uid(const sockaddr_storage & peer, const sockaddr_storage & local);

// The two ways on their own: the exact query (none also when it is unavailable) and the scan of
// one table's text, `v6` for the layout of tcp6.
std::optional<uid_t> peer_uid_by_diag(const sockaddr_storage & peer, const sockaddr_storage & local, bool & unavailable);
std::optional<uid_t> peer_uid_in_table(std::string_view table, bool v6, const sockaddr_storage & peer,
                                       const sockaddr_storage & local);

}  // namespace quorvel::mcp
