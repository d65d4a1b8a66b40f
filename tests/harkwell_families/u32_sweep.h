#pragma once
// Every stt. u32 key of a sound file set to extreme values in turn: each copy either loads and runs to a status,
// or is refused with 4 — never a ggml abort, a division by zero or a read out of range.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "family_fixture.h"
#include "gguf.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test {

inline std::vector<std::string> stt_u32_keys(const std::string & path) {
    std::vector<std::string> keys;
    gguf_context * g = gguf_init_from_file(path.c_str(), {true, nullptr});
    if (g == nullptr) return keys;
    for (int64_t i = 0; i < gguf_get_n_kv(g); ++i) {
        const std::string key = gguf_get_key(g, i);
        if (gguf_get_kv_type(g, i) == GGUF_TYPE_UINT32 && key.rfind("stt.", 0) == 0) keys.push_back(key);
    }
    gguf_free(g);
    return keys;
}

inline void sweep_u32_keys(const std::string & path, const std::string & label, const std::vector<float> & pcm) {
    const std::vector<std::string> keys = stt_u32_keys(path);
    ASSERT_GT(keys.size(), 10u);
    harkwell::testing::LogCapture quiet;  // the refusals log errors by design
    for (const std::string & key : keys) {
        for (const uint32_t v : {0u, 1u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            harkwell::testing::GgufEdit e(path);
            ASSERT_TRUE(e.ok());
            e.u32(key, v);
            const std::string copy = harkwell::testing::scratch_dir(label + "_sweep") + "/model.gguf";
            ASSERT_TRUE(e.write(copy));
            Loaded l(copy);
            if (l.status != HARKWELL_OK) {
                EXPECT_EQ(l.status, HARKWELL_ERR_GGUF_LOAD) << key << "=" << v;
                continue;
            }
            const harkwell_status st = harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
            EXPECT_TRUE(st == HARKWELL_OK || st == HARKWELL_ERR_INVALID_ARGUMENT || st == HARKWELL_ERR_GGUF_LOAD)
                << key << "=" << v << " status " << st;
        }
    }
}

}  // namespace harkwell::family_test
