/*
 * Reads and writes whole files in binary mode, so the bytes a test stores are the bytes it
 * compares; writing replaces a file's earlier content.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "test_scratch.h"

namespace replace_dict_test {

using quorvel::test::scratch_dir;

inline std::string slurp(const std::filesystem::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write(const std::filesystem::path & p, const std::string & s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

}  // namespace replace_dict_test
