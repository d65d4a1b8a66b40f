#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace replace_dict_test {

inline std::filesystem::path fresh_dir(const std::string & name) {
    auto dir = std::filesystem::path(QUORVEL_TEST_TMP) / "replace_dict" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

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
