// The GGUF engine end to end: the family kit's tiny FunASR-Nano file laid in a model directory under the
// catalogue's file name, loaded through the real library, transcribing the kit's audio to the text the torch
// reference decodes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/gguf_writer.h"
#include "transcribe/engines/harkwell_cpp_engine.h"

using namespace quorvel::transcribe;
namespace fs = std::filesystem;

namespace {

const fs::path kKit = fs::path(QUORVEL_SOURCE_DIR) / "tests/harkwell_families/funasr_nano";

std::vector<float> kit_audio() {
    std::ifstream in(kKit / "audio_a.f32", std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

fs::path store_with(const std::string & name, const std::string & dir, const std::string & file, const fs::path & model) {
    const fs::path store = fs::path(QUORVEL_TEST_TMP) / "gguf_engine_store" / name;
    fs::remove_all(store);
    fs::create_directories(store / dir);
    fs::copy_file(model, store / dir / file);
    return store;
}

ModelDirLookup lookup_in(const fs::path & store) {
    return [store](std::string_view dir) -> std::optional<fs::path> {
        if (!fs::is_directory(store / dir)) return std::nullopt;
        return store / dir;
    };
}

TEST(GgufEngineEndToEnd, TinyFunAsrNanoTranscribesToTheReferenceText) {
    std::ifstream g(kKit / "golden.json");
    const auto golden = nlohmann::json::parse(g);
    const fs::path store = store_with("nano", "fun-asr-nano-2512-q8-0", "Fun-ASR-Nano-2512-Q8_0.gguf", kKit / "tiny_f32.gguf");
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::FunAsrNano, "cpu",
                                            "auto");
    ASSERT_TRUE(engine.has_value()) << engine.error();
    EXPECT_EQ((*engine)->max_audio_samples(), std::optional<std::size_t>(837120u * 16));
    auto text = (*engine)->transcribe(kit_audio(), 16000);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, golden["text"].get<std::string>());
}

// A Qwen3-ASR file while that family is not built: the library's "not implemented" becomes the fixed load error.
TEST(GgufEngineEndToEnd, UnbuiltFamilyFailsWithTheLoadError) {
    const fs::path scratch = fs::path(QUORVEL_TEST_TMP) / "gguf_engine_qwen.gguf";
    ASSERT_TRUE(harkwell::testing::GgufWriter().str("general.architecture", "qwen3_asr").write(scratch.string()));
    const fs::path store = store_with("qwen", "qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR-1.7B-Q5_K_M.gguf", scratch);
    auto engine = HarkwellCppEngine::create(process_harkwell_library(), lookup_in(store), AsrModelType::Qwen3Asr1_7B,
                                            "auto", "auto");
    ASSERT_FALSE(engine.has_value());
    EXPECT_EQ(engine.error(), "模型加载失败");
    // And the FunASR-Nano slot holding that file is a type mismatch only once it loads; here it fails to load.
    const fs::path wrong = store_with("wrong", "fun-asr-nano-2512-q8-0", "Fun-ASR-Nano-2512-Q8_0.gguf", scratch);
    EXPECT_EQ(HarkwellCppEngine::create(process_harkwell_library(), lookup_in(wrong), AsrModelType::FunAsrNano, "auto", "auto")
                  .error(),
              "模型加载失败");
}

}  // namespace
