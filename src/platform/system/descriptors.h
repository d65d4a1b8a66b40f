#pragma once
// The process's descriptor table. Desktops often start programs with a soft limit of 1,024, which a
// web view with its helper processes and sockets uses up quickly; the limit is raised at start-up,
// and windows check for room before they are made (a web view that runs out aborts the process).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace quorvel::platform::system {

struct DescriptorLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// Raises the soft RLIMIT_NOFILE to the hard limit; the limits now, or why they could not be read
// or raised.
std::expected<DescriptorLimit, std::string> raise_descriptor_limit();

// Descriptors the process may still open (0 when even listing them fails for want of one); none
// when the limit cannot be read.
std::optional<std::uint64_t> free_descriptors();

}  // namespace quorvel::platform::system
