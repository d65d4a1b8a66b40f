#pragma once
// Shared helpers of the model-store tests: scratch directories, model files of exact sizes, a small
// catalogue and fake settings.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "model_store/catalog.h"
#include "model_store/model_store.h"
#include "platform/system/process_launcher.h"
#include "../support/call_row.h"
#include "test_scratch.h"

namespace msupport {
namespace fs = std::filesystem;
namespace asr_model_type = quorvel::asr_model_type;
using namespace quorvel::model_store;
using quorvel::platform::system::FakeProcessLauncher;
using quorvel::testing::await_on;
using Runtime = quorvel::runtime::Runtime;

// For stores whose tests never open the file manager.
inline FakeProcessLauncher & idle_launcher() {
    static FakeProcessLauncher l;
    return l;
}

// A fresh directory per test under the build's scratch area.
inline fs::path scratch_dir() {
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    static std::atomic<int> n{0};
    std::string name = std::string(info->test_suite_name()) + "." + info->name() + "." + std::to_string(n++);
    for (auto & c : name)
        if (c == '/') c = '_';
    return fs::canonical(quorvel::test::scratch_dir(name));
}

// Deterministic content, so a resumed file can be checked byte for byte.
inline std::string content(std::size_t size, unsigned seed = 7) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 8)) & 0xff);
    return s;
}

inline void write_file(const fs::path & p, const std::string & data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string read_file(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes every file of the entry under base/dir_name with its catalogue size.
inline void put_complete(const fs::path & base, const ModelSpec & spec) {
    for (const auto & f : spec.files) write_file(base / spec.dir_name / f.path, content(f.size));
}

// rec (two files), vad, punc; every Paraformer type needs rec+vad+punc, the others rec+vad.
// Sizes are small but uneven so sums cannot line up by accident.
inline const Catalog & small_catalog() {
    static const Catalog c = [] {
        std::vector<ModelSpec> all = {
            {"rec", "org/rec-model", "v1", {{"a.bin", 1000}, {"b.bin", 300}}},
            {"other", "org/other-model", "0123456789abcdef0123456789abcdef01234567", {{"o.gguf", 700}}},
            {"punc", "org/punc-model", "v1", {{"p.bin", 150}}},
            {"vad", "org/vad-model", "v1", {{"config.yaml", 40}, {"v.bin", 200}}},
        };
        Catalog::Required r;
        for (auto t : asr_model_type::kAllAsrModelTypes) r[static_cast<std::size_t>(t)] = {0, 3};
        for (auto t : {AsrModelType::ParaformerChinese, AsrModelType::ParaformerEnglish,
                       AsrModelType::ParaformerChineseContextual})
            r[static_cast<std::size_t>(t)] = {0, 3, 2};
        r[static_cast<std::size_t>(AsrModelType::FunAsrNano)] = {1, 3};
        return Catalog(std::move(all), std::move(r));
    }();
    return c;
}

inline const ModelSpec & spec_named(const Catalog & c, std::string_view dir) {
    for (const auto & s : c.all())
        if (s.dir_name == dir) return s;
    throw std::runtime_error("no such entry");
}

class FakeSettings final : public StoreSettings {
public:
    std::string model_type = "ParaformerChinese";
    std::optional<std::string> cache_dir;
    std::optional<std::string> save_error;
    int saves = 0;

    std::string asr_model_type() const override { return model_type; }
    std::optional<std::string> model_cache_dir() const override { return cache_dir; }
    std::expected<void, std::string> save_model_cache_dir(const std::string & shown) override {
        ++saves;
        if (save_error) return std::unexpected(*save_error);
        cache_dir = shown;
        return {};
    }
};

}  // namespace msupport
