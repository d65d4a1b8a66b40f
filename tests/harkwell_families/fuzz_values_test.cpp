// A seeded fuzz smoke over every family's kit model: each mutant sets one float key to a hostile value or
// gives one tensor another element type, then loads and, when the load succeeds, runs a short clip. Every
// mutant must end in a status: no abort, no hang, no sanitizer report. A few mutants per family run in CI;
// HARKWELL_FUZZ_COUNT=<n> asks for n per family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "family_fixture.h"
#include "ggml.h"
#include "gguf.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"

namespace harkwell::family_test::fuzz_values_test {
namespace {

using harkwell::testing::GgufEdit;

constexpr int kDefaultCount = 6;

int mutants_per_family() {
    const char * v = std::getenv("HARKWELL_FUZZ_COUNT");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : kDefaultCount;
}

// The kit model's float keys and its tensors (name, extents).
struct Shape {
    std::vector<std::string> float_keys;
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
};

Shape shape_of(const std::string & path) {
    Shape out;
    ggml_context * ctx = nullptr;
    gguf_init_params p{true, &ctx};
    gguf_context * g = gguf_init_from_file(path.c_str(), p);
    if (g == nullptr) return out;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i)
        if (gguf_get_kv_type(g, i) == GGUF_TYPE_FLOAT32) out.float_keys.emplace_back(gguf_get_key(g, i));
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t))
        out.tensors.push_back({ggml_get_name(t), {t->ne[0], t->ne[1], t->ne[2], t->ne[3]}});
    gguf_free(g);
    ggml_free(ctx);
    return out;
}

class FuzzValues : public ::testing::TestWithParam<KitModel> {};

TEST_P(FuzzValues, MutatedFloatsAndTypesEndInAStatus) {
    const KitModel & k = GetParam();
    const std::string path = kit_model_path(k);
    const Shape shape = shape_of(path);
    ASSERT_FALSE(shape.tensors.empty()) << path;
    const std::string dir = harkwell::testing::scratch_dir(std::string("fuzz_values_") + k.dir);
    const float kInf = std::numeric_limits<float>::infinity();
    const float hostile[] = {std::nanf(""), kInf, -kInf, 0.0f, -1.0f, 1e30f, -1e-30f, 1e-38f};
    const ggml_type types[] = {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_I8, GGML_TYPE_I16,
                               GGML_TYPE_I32, GGML_TYPE_I64, GGML_TYPE_Q8_0, GGML_TYPE_BF16};
    std::vector<float> clip(4800);  // 0.3 s of a quiet tone
    for (size_t i = 0; i < clip.size(); ++i) clip[i] = 0.1f * std::sin(static_cast<float>(i) * 0.07f);
    harkwell_log_set(nullptr, nullptr);

    const uint32_t seed = 0x5eed0000u + static_cast<uint32_t>(std::hash<std::string>{}(k.dir) & 0xffffu);
    std::mt19937 rng(seed);
    const int count = mutants_per_family();
    int loaded = 0;
    for (int i = 0; i < count; ++i) {
        GgufEdit e(path);
        ASSERT_TRUE(e.ok());
        std::string what;
        const bool float_mutant = !shape.float_keys.empty() && rng() % 2 == 0;
        if (float_mutant) {
            const std::string & key = shape.float_keys[rng() % shape.float_keys.size()];
            const float v = hostile[rng() % std::size(hostile)];
            e.f32(key, v);
            what = key + " = " + std::to_string(v);
        } else {
            const auto & [name, ne] = shape.tensors[rng() % shape.tensors.size()];
            ggml_type t = types[rng() % std::size(types)];
            if (ne[0] % ggml_blck_size(t) != 0) t = GGML_TYPE_I32;  // a block type needs whole blocks per row
            e.replace(name, t, ne);
            what = name + " as " + ggml_type_name(t);
        }
        const std::string mutant = dir + "/mutant-" + std::to_string(i) + ".gguf";
        ASSERT_TRUE(e.write(mutant));
        Loaded l(mutant);
        SCOPED_TRACE(std::string(k.dir) + " seed " + std::to_string(seed) + " mutant " + std::to_string(i) + ": " + what);
        ASSERT_EQ(l.status == HARKWELL_OK, l.session != nullptr);
        if (l.session != nullptr) {
            ++loaded;
            // Whatever the status, the run returns one.
            const harkwell_status s = harkwell_run(l.session, clip.data(), static_cast<int32_t>(clip.size()), nullptr);
            EXPECT_LE(static_cast<uint32_t>(s), 18u);
        }
        std::filesystem::remove(mutant);
    }
    RecordProperty("loaded", std::to_string(loaded));
}

INSTANTIATE_TEST_SUITE_P(Families, FuzzValues, ::testing::ValuesIn(kKitModels),
                         [](const auto & info) { return std::string(info.param.dir); });

}  // namespace
}  // namespace harkwell::family_test::fuzz_values_test
