#pragma once
// Runs a program with an argument vector (no shell) and waits for it, for fixture generation.
#include <string>
#include <vector>

namespace quorvel::deps_test {

// Exit status of the program, or -1 if it could not start, was killed, or ran past timeout_s.
int run_program(const std::vector<std::string> & argv, int timeout_s = 60);

}  // namespace quorvel::deps_test
