#pragma once
// Random identifiers from the system's secure source.
#include <string>

namespace quorvel::crypto_utils {

// A version-4 UUID, lower case with hyphens (36 characters).
std::string random_uuid_v4();

}  // namespace quorvel::crypto_utils
