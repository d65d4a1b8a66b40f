#pragma once
// The shell context data the build generates from shell/ (context_gen): JSON texts checked at
// build time.
#include <string_view>

namespace quorvel::shell_context {

std::string_view declared_configuration_json();
std::string_view resolved_capability_json();
std::string_view catalogues_json();

}  // namespace quorvel::shell_context
