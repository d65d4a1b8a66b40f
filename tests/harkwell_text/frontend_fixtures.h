/*
 * Loads reference arrays and their JSON manifest from the source tree, and measures how far a
 * computed result lies from its reference. Tests take file names from the manifest, pass them to
 * the float reader and hand the result to the comparison. An unreadable array file records a
 * non-fatal failure and reads as empty, so comparing it with non-empty output then gives -1.
 */
#pragma once
// Reads the front-end goldens made by tools/fixtures/harkwell_frontend_goldens.py.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace harkwell::testing {

inline std::string frontend_data(const std::string & name) {
    return std::string(QUORVEL_SOURCE_DIR) + "/tests/harkwell_text/data/frontend/" + name;
}

inline std::vector<float> read_f32(const std::string & name) {
    std::ifstream in(frontend_data(name), std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Integer division drops a trailing partial float: 10 bytes give 2 values.
    std::vector<float> out(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size() * sizeof(float)),
              reinterpret_cast<char *>(out.data()));
    return out;
}

inline nlohmann::json frontend_manifest() {
    std::ifstream in(frontend_data("manifest.json"));
    EXPECT_TRUE(in) << "missing manifest";
    return nlohmann::json::parse(in);
}

// Largest |got - want| / max(1, |want|); -1 when the sizes differ.
inline double worst_relative_error(const std::vector<float> & got, const std::vector<float> & want) {
    if (got.size() != want.size()) return -1.0;
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        const double err = std::abs(static_cast<double>(got[i]) - want[i]) / std::max(1.0, std::abs(static_cast<double>(want[i])));
        if (!(err <= worst)) worst = err;  // NaN wins
    }
    return worst;
}

}  // namespace harkwell::testing
