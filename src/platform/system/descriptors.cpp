/*
 * Raises and measures this process's room for open descriptors, reading the limit from the kernel
 * on each call.
 */
#include "platform/system/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace quorvel::platform::system {

std::expected<DescriptorLimit, std::string> raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::unexpected(std::string(std::strerror(errno)));
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return std::unexpected(std::string(std::strerror(errno)));
        lim = raised;
    }
    return DescriptorLimit{static_cast<std::uint64_t>(lim.rlim_cur), static_cast<std::uint64_t>(lim.rlim_max)};
}

std::optional<std::uint64_t> free_descriptors() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return std::nullopt;
    DIR * dir = ::opendir("/proc/self/fd");
    // Running out of descriptors here is itself the answer, zero; other failures leave the count
    // unknown.
    if (!dir) return errno == EMFILE || errno == ENFILE ? std::optional<std::uint64_t>(0) : std::nullopt;
    std::uint64_t open = 0;
    while (const dirent * e = ::readdir(dir))
        if (e->d_name[0] != '.') ++open;
    ::closedir(dir);
    // With 41 descriptors open the loop counts 42, and a soft limit of 1,024 leaves 983.
    --open;  // the listing's own
    // The values are unsigned, so the comparison keeps a limit lowered below the open count from
    // wrapping round.
    return lim.rlim_cur > open ? lim.rlim_cur - open : 0;
}

}  // namespace quorvel::platform::system
