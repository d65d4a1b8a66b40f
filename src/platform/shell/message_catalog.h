#pragma once
// Reading a GNU message catalogue (.mo) directly: the shell shows the toolkit's own words for its
// dialogs in the pages' language, which need not be the process's locale nor an installed one.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace quorvel::platform::shell {

// The translations of the msgids in `wanted` (exact ids, no context) found in `file`. A missing,
// damaged or foreign file, or one larger than 16 MiB, gives what could be read: nothing or part.
std::map<std::string, std::string> read_mo(const std::filesystem::path & file, const std::vector<std::string> & wanted);

}  // namespace quorvel::platform::shell
