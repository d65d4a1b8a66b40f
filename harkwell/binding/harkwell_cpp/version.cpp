/*
 * Decides whether the loaded library matches these bindings by cutting both version strings to
 * their leading digits and dots and comparing the results as text, with the verdict on the loaded
 * library held in a static.
 */
#include "harkwell_cpp/version.h"

#include <optional>

#include "harkwell.h"

namespace harkwell_cpp::version {

std::string base_of(std::string_view version) {
    std::size_t n = 0;
    while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
    while (n > 0 && version[n - 1] == '.') --n;
    return std::string(version.substr(0, n));
}

error::Result<void> check_compatible(std::string_view loaded) {
    const std::string own = base_of(kBindingVersion);
    // The match is exact: 0.2.3-rc1 passes against 0.2.3, while 0.2 and 0.2.4 are both refused.
    if (base_of(loaded) == own) return {};
    return std::unexpected(error::Error(error::Kind::VersionMismatch,
                                        "loaded harkwell library is " + std::string(loaded) +
                                            ", but these bindings were generated for " + own +
                                            " (base versions must match pre-1.0)"));
}

namespace {
// The gate: computed on first use, kept for the process.
const error::Result<void> & gate() {
    static const error::Result<void> GATE = check_compatible(harkwell_version());
    return GATE;
}
}  // namespace

error::Result<void> ensure_compatible() { return gate(); }

}  // namespace harkwell_cpp::version
