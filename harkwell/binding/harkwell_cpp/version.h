#pragma once
// The binding and the library must agree on their base version (pre-1.0, every release may break).
#include <string>
#include <string_view>

#include "harkwell_cpp/error.h"

namespace harkwell_cpp::version {

inline constexpr std::string_view kBindingVersion = "0.2.3";

// Longest leading run of digits and dots, trailing dots removed: "0.2.3-rc1" -> "0.2.3".
std::string base_of(std::string_view version);
// Compares a loaded library version with the binding's own.
error::Result<void> check_compatible(std::string_view loaded_version);
// check_compatible(harkwell_version()), evaluated once per process and remembered.
error::Result<void> ensure_compatible();

}  // namespace harkwell_cpp::version
