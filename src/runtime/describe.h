#pragma once
// The text of a caught exception for a log line or an error value: what() of a std::exception, a
// thrown string as itself, anything else `fallback` (its wording is the caller's: users read it).
#include <exception>
#include <string>
#include <string_view>

namespace quorvel::runtime {

std::string describe(std::exception_ptr e, std::string_view fallback);

}  // namespace quorvel::runtime
