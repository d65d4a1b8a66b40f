#pragma once
// The limits of the local HTTP server and who may use it (local_http_server.h), without httplib.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace quorvel::mcp {

struct HttpLimits {
    std::size_t max_connections = 32;
    std::size_t max_requests_per_connection = 100;
    std::size_t max_head_bytes = 16 * 1024;
    std::size_t max_body_bytes = 1 << 20;
    std::chrono::milliseconds idle_timeout{2000};
    std::chrono::milliseconds head_timeout{5000};
    std::chrono::milliseconds body_timeout{10000};
    std::chrono::milliseconds write_timeout{10000};
};

// The uid running the peer's end of an accepted connection; none when it cannot be told.
using PeerUidLookup = std::function<std::optional<uid_t>(const sockaddr_storage & peer, const sockaddr_storage & local)>;

}  // namespace quorvel::mcp
