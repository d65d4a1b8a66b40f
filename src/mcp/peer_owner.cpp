/*
 * Finds the uid that owns the far end of a loopback TCP connection. loopback_peer_uid asks the
 * kernel over netlink first and reads the /proc tables only when that way is unavailable; a plain
 * "no such socket" is final. Both ways look from the peer's side, so its address is the local end
 * of the wanted socket and ours the remote end, and both filter what they find through
 * live_socket. An empty result means unknown and must be kept apart from uid 0, which is root. The
 * functions share no state.
 */
#include "mcp/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace quorvel::mcp {

namespace {

// An endpoint as the tables print it: the address as native 32-bit words in hex, then the port.
struct Key {
    std::string v4;  // "0100007F:1F90", empty for an IPv6 address that has no IPv4 form
    std::string v6;  // "0000000000000000FFFF00000100007F:1F90"
};

std::string words(const std::uint8_t * bytes, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t w = 0;
        std::memcpy(&w, bytes + i, 4);
        out += fmt::format("{:08X}", w);
    }
    return out;
}

std::optional<Key> key_of(const sockaddr_storage & a) {
    std::array<std::uint8_t, 16> v6{};
    std::uint16_t port = 0;
    if (a.ss_family == AF_INET) {
        const auto & in = reinterpret_cast<const sockaddr_in &>(a);
        v6[10] = v6[11] = 0xff;
        std::memcpy(v6.data() + 12, &in.sin_addr, 4);
        port = ntohs(in.sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto & in = reinterpret_cast<const sockaddr_in6 &>(a);
        std::memcpy(v6.data(), &in.sin6_addr, 16);
        port = ntohs(in.sin6_port);
    } else {
        return std::nullopt;
    }
    // The tables print the port as a host-order number, unlike the address, hence the ntohs above:
    // 8080 is 1F90.
    const auto p = fmt::format(":{:04X}", port);
    Key k{.v4 = {}, .v6 = words(v6.data(), 16) + p};
    constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An AF_INET address passes because its prefix was set above. A true IPv6 address such as ::1
    // leaves v4 empty, which tells the scan that the IPv4 table cannot hold it.
    if (std::memcmp(v6.data(), mapped, 12) == 0) k.v4 = words(v6.data() + 12, 4) + p;
    return k;
}

// Ignores letter case. Keys of different layouts differ in length, 13 characters for IPv4 and 37
// for IPv6, so they never match each other.
bool same_hex(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
        if (up(a[i]) != up(b[i])) return false;
    }
    return true;
}

// A file that cannot be opened gives an empty string, which the scan takes as a table without
// matches. Files under /proc report no useful size, so the stream is read to its end.
std::string read_all(const char * path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A socket a process holds: not a TIME_WAIT remnant or a half-open request (both report uid 0
// and no inode, whoever made them), not a listener.
bool live_socket(unsigned state, unsigned long inode) {
    // The kernel's TCP state numbers, which the tables print in hex: a listener is 0A, here 10.
    // Established (1) and the closing states 4, 5, 8, 9 and 11 pass as long as the socket still
    // has an inode.
    constexpr unsigned kSynSent = 2, kSynRecv = 3, kTimeWait = 6, kClose = 7, kListen = 10, kNewSynRecv = 12;
    if (inode == 0) return false;
    return state != kSynSent && state != kSynRecv && state != kTimeWait && state != kClose && state != kListen &&
           state != kNewSynRecv;
}

}  // namespace

std::optional<uid_t> peer_uid_in_table(std::string_view table, bool v6, const sockaddr_storage & peer,
                                       const sockaddr_storage & local) {
    const auto p = key_of(peer), l = key_of(local);
    if (!p || !l) return std::nullopt;
    // The row wanted is the peer's own, so its local column holds the peer's address and its
    // remote column ours. Swapped, the scan would find our end and report our own uid.
    const std::string & want_local = v6 ? p->v6 : p->v4;
    const std::string & want_remote = v6 ? l->v6 : l->v4;
    if (want_local.empty() || want_remote.empty()) return std::nullopt;

    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ...;
    // the first line names the columns. Two live sockets on the same addresses leave it in doubt.
    std::optional<uid_t> found;
    std::size_t matches = 0;
    // Starting from the first newline skips the line of column names; a table without any newline
    // has no rows.
    std::size_t at = table.find('\n');
    while (at != std::string_view::npos && at < table.size()) {
        // `at` stands on the newline before the row. A last row without a newline ends at the
        // table's size, and a final newline gives an empty row that fails the field count below.
        const std::size_t end = std::min(table.find('\n', at + 1), table.size());
        const std::string_view line = table.substr(at + 1, end - at - 1);
        at = end;
        // Ten fields reach just as far as the inode: 1 and 2 are the addresses, 3 the state, 7 the
        // uid, 9 the inode. Later columns are not read.
        std::array<std::string_view, 10> f{};
        std::size_t n = 0, i = 0;
        while (n < f.size()) {
            while (i < line.size() && line[i] == ' ') ++i;
            if (i == line.size()) break;
            const std::size_t j = std::min(line.find(' ', i), line.size());
            f[n++] = line.substr(i, j - i);
            i = j;
        }
        if (n < f.size() || !same_hex(f[1], want_local) || !same_hex(f[2], want_remote)) continue;
        uid_t uid = 0;
        unsigned state = 0;
        unsigned long inode = 0;
        // The whole field has to be a number: "0A" in base 16 gives 10, while "12x" fails.
        auto number = [](std::string_view text, auto & out, int base) {
            const auto [end_ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
            return ec == std::errc() && end_ptr == text.data() + text.size();
        };
        // A row on our addresses that cannot be read ends the scan without an answer, since
        // skipping it could hide a second match.
        if (!number(f[3], state, 16) || !number(f[7], uid, 10) || !number(f[9], inode, 10)) return std::nullopt;
        // A remnant is not counted, so one beside a live socket on the same addresses does not
        // make the result ambiguous.
        if (!live_socket(state, inode)) continue;
        ++matches;
        found = uid;
    }
    if (matches != 1) return std::nullopt;
    return found;
}

// An empty result has two meanings, told apart by `unavailable`: true lets the caller try the
// tables, false means the kernel's answer stands.
std::optional<uid_t> peer_uid_by_diag(const sockaddr_storage & peer, const sockaddr_storage & local, bool & unavailable) {
    unavailable = false;
    // The peer's socket is the one whose own end is the peer's address: source = peer, destination
    // = us. An IPv4 query finds it also when it is an IPv6 socket on IPv4-mapped addresses.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the kernel looks up the single socket with these addresses. All states
    // are asked for, as live_socket judges the state afterwards, and no cookie is given because
    // none is known.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // Ports and addresses are copied in network order, as the request's big-endian fields expect.
    // IPv4 fills only the first address word; the others stay zero from the initializer.
    auto put = [](const sockaddr_storage & a, __be16 & port, __be32 (&addr)[4]) {
        if (a.ss_family == AF_INET) {
            const auto & in = reinterpret_cast<const sockaddr_in &>(a);
            port = in.sin_port;
            std::memcpy(addr, &in.sin_addr, 4);
        } else {
            const auto & in = reinterpret_cast<const sockaddr_in6 &>(a);
            port = in.sin6_port;
            std::memcpy(addr, &in.sin6_addr, 16);
        }
    };
    // Tested before the netlink socket is opened, so nothing needs closing. `unavailable` stays
    // false, so mixed or foreign families get no scan of the tables either.
    if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || local.ss_family != peer.ss_family) return std::nullopt;
    msg.req.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    put(peer, msg.req.id.idiag_sport, msg.req.id.idiag_src);
    put(local, msg.req.id.idiag_dport, msg.req.id.idiag_dst);

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        unavailable = true;
        return std::nullopt;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) != sizeof msg) {
        unavailable = true;
    } else {
        alignas(nlmsghdr) char buf[8192];
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got < 0) unavailable = true;
        // A failed recv gives -1; clamped to 0, it keeps the loop from reading the unfilled
        // buffer.
        int len = static_cast<int>(std::max<ssize_t>(got, 0));
        for (auto * h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                // No such socket is an answer; a kernel without the interface is not.
                const auto * e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                // Netlink carries errno values negated, hence -ENOENT.
                unavailable = e->error != -ENOENT;
                break;
            }
            // The length is tested before the payload is read as an inet_diag_msg.
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                // The one socket on these addresses; a remnant of an earlier connection tells nobody.
                const auto * m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
                if (live_socket(m->idiag_state, m->idiag_inode)) uid = m->idiag_uid;
                break;
            }
        }
    }
    ::close(fd);
    return uid;
}

std::optional<uid_t> loopback_peer_uid(const sockaddr_storage & peer, const sockaddr_storage & local) {
    bool unavailable = false;
    auto uid = peer_uid_by_diag(peer, local, unavailable);
    if (!unavailable) return uid;
    // The IPv4 table comes first; the second scan uses the long keys and finds a client whose IPv6
    // socket reached us over IPv4.
    if ((uid = peer_uid_in_table(read_all("/proc/net/tcp"), false, peer, local))) return uid;
    return peer_uid_in_table(read_all("/proc/net/tcp6"), true, peer, local);
}

}  // namespace quorvel::mcp
