// A recording through the live pipeline (transcribe_samples) with the GGUF engine on the family kit's tiny
// FunASR-Nano model: the detector reports the whole recording as one stretch of speech, so the engine sees
// the kit's audio as it is and the pipeline's text is the torch reference's transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "transcribe/engines/harkwell_cpp_engine.h"
#include "transcribe/pipeline/live_pipeline.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;

const fs::path kKit = fs::path(QUORVEL_SOURCE_DIR) / "tests/harkwell_families/funasr_nano";

std::vector<float> kit_audio() {
    std::ifstream in(kKit / "audio_a.f32", std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

TEST(GgufEngineEndToEnd, RecordingThroughTheLivePipeline) {
    std::ifstream g(kKit / "golden.json");
    const auto golden = nlohmann::json::parse(g);
    const fs::path store = fs::path(QUORVEL_TEST_TMP) / "gguf_pipeline_store";
    fs::remove_all(store);
    fs::create_directories(store / "fun-asr-nano-2512-q8-0");
    fs::copy_file(kKit / "tiny_f32.gguf", store / "fun-asr-nano-2512-q8-0" / "Fun-ASR-Nano-2512-Q8_0.gguf");
    EngineConstructors table;
    register_gguf_engine(table, [store](std::string_view dir) -> std::optional<fs::path> {
        if (!fs::is_directory(store / dir)) return std::nullopt;
        return store / dir;
    }, process_harkwell_library());

    const std::vector<float> audio = kit_audio();
    const auto length_ms = static_cast<std::uint64_t>(audio.size()) * 1000 / 16000;
    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    AsrEngineManager engines(rt, engine_factory(table));
    ASSERT_TRUE(rt.spawn(engines.init_with_model(AsrModelType::FunAsrNano, "auto", "auto")).get().has_value());
    ModelSwitchGate gate([&] { return engines.shutting_down(); });
    app::AppState state;
    state.convert_chinese_number.set(false);
    replace_dict::ReplaceDictRuntimeStore replacements;
    DatasetWriter dataset;
    LivePipeline pipeline(LivePipelineDeps{
        .runtime = rt,
        .engines = engines,
        .gate = gate,
        .state = state,
        .replacements = replacements,
        .detect = [length_ms](std::shared_ptr<const std::vector<float>>)
            -> asio::awaitable<std::expected<std::vector<VadSegment>, std::string>> {
            co_return std::vector<VadSegment>{{0, length_ms}};
        },
        .punctuation = []() -> std::expected<std::shared_ptr<PunctuationEngine>, std::string> {
            return std::unexpected(std::string("no punctuation for GGUF models"));
        },
        .resolve = [store](std::string_view name) -> std::expected<fs::path, std::string> { return store / name; },
        .dataset = dataset,
    });
    const auto result = rt.spawn(pipeline.transcribe_samples(audio, 16000)).get();
    rt.shutdown();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->text, golden["text"].get<std::string>());
}

}  // namespace
}  // namespace quorvel::transcribe
