// Both Granite families under hostile numbers: every u32 key of the tiny models set to values a damaged file
// can hold. Each load ends in a status (4 when refused), and a model that loads with a small value runs to a
// status: no abort, no out-of-range read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "family_fixture.h"
#include "gguf.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::granite_hostile_test {
namespace {

using harkwell::testing::GgufEdit;

std::vector<std::string> u32_keys(const std::string & path) {
    std::vector<std::string> keys;
    gguf_context * g = gguf_init_from_file(path.c_str(), {.no_alloc = true, .ctx = nullptr});
    if (g == nullptr) return keys;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i)
        if (gguf_get_kv_type(g, i) == GGUF_TYPE_UINT32) keys.emplace_back(gguf_get_key(g, i));
    gguf_free(g);
    return keys;
}

class GraniteHostile : public ::testing::TestWithParam<const char *> {};

TEST_P(GraniteHostile, EveryNumberEndsInAStatus) {
    const std::string family = GetParam();
    const std::string model = kit_dir(family) + "/tiny_f32.gguf";
    const std::vector<float> audio = f32_file(kit_dir(family) + "/audio_a.f32");
    const std::vector<std::string> keys = u32_keys(model);
    ASSERT_GT(keys.size(), 20u);
    harkwell::testing::LogCapture quiet;
    int loaded = 0, refused = 0;
    for (const std::string & key : keys) {
        for (uint32_t value : {0u, 1u, 2u, 0x80000000u, 0xFFFFFFFFu}) {
            GgufEdit e(model);
            e.u32(key, value);
            const std::string path = harkwell::testing::scratch_dir("granite_hostile_" + family) + "/model.gguf";
            ASSERT_TRUE(e.write(path));
            Loaded l(path);
            if (l.status != HARKWELL_OK) {
                EXPECT_TRUE(l.status == HARKWELL_ERR_GGUF_LOAD || l.status == HARKWELL_ERR_UNSUPPORTED_ARCH) << key << "=" << value;
                ++refused;
                continue;
            }
            ++loaded;
            if (value > 2) continue;  // huge sizes that load are left to the allocation checks of a run
            const harkwell_status st = harkwell_run(l.session, audio.data(), 8000, nullptr);
            EXPECT_LE(static_cast<int>(st), static_cast<int>(HARKWELL_ERR_OUTPUT_TRUNCATED)) << key << "=" << value;
        }
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(loaded, 0);
}

INSTANTIATE_TEST_SUITE_P(Families, GraniteHostile, ::testing::Values("granite_speech", "granite_speech_nar"),
                         [](const auto & info) { return std::string(info.param); });

}  // namespace
}  // namespace harkwell::family_test::granite_hostile_test
