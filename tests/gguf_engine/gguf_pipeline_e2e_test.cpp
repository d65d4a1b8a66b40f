// A recording through the live pipeline (transcribe_samples) with the GGUF engine on the family kit's tiny
// FunASR-Nano and Qwen3-ASR models: the detector reports the whole recording as one stretch of speech, so the
// engine sees the kit's audio as it is and the pipeline's text is the torch reference's transcript.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "family_fixture.h"
#include "transcribe/recognizers/harkwell_cpp_engine.h"
#include "transcribe/pipeline/live_pipeline.h"
#include "test_scratch.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;

const fs::path kKit = fs::path(QUORVEL_SOURCE_DIR) / "tests/harkwell_families/funasr_nano";

// Reads raw 32-bit floats with no header. Opening at the end makes tellg give the file size in
// bytes, which sets the element count; the seek back to 0 is then needed before the read.
std::vector<float> kit_audio() {
    std::ifstream in(kKit / "audio_a.f32", std::ios::binary | std::ios::ate);
    std::vector<float> v(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    return v;
}

// Says where a kit model comes from and where it goes: kit / file is copied to store / dir / name.
// The last two must match the engine's own catalogue entry for the type, since the engine builds
// its path from them.
struct KitModel {
    asr_model_type::AsrModelType type;
    fs::path kit;
    std::string file;  // in the kit folder
    std::string dir;   // catalogue folder and file name
    std::string name;
};

// The pipeline's text for a recording, with the kit's model in the catalogue slot of `m.type`.
std::expected<std::string, std::string> pipeline_text(const KitModel & m, const std::vector<float> & audio) {
    const fs::path store = quorvel::test::scratch_dir("store-" + m.dir);
    fs::create_directories(store / m.dir);
    fs::copy_file(m.kit / m.file, store / m.dir / m.name);
    EngineConstructors table;
    // The lookup keeps its own copy of the store path, so it does not depend on the local
    // variable. It answers nullopt for a folder that is absent, which the engine reports as a
    // model that is not ready.
    register_gguf_engine(table, [store](std::string_view dir) -> std::optional<fs::path> {
        if (!fs::is_directory(store / dir)) return std::nullopt;
        return store / dir;
    }, process_harkwell_library());

    // Samples to milliseconds at 16000 a second: 48000 samples give 3000. The count is widened to
    // 64 bits before the multiplication so that it cannot overflow first.
    const auto length_ms = static_cast<std::uint64_t>(audio.size()) * 1000 / 16000;
    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    AsrEngineManager engines(rt, engine_factory(table));
    if (!rt.spawn(engines.init_with_model(m.type, "auto", "auto")).get()) return std::unexpected(std::string("no engine"));
    ModelSwitchGate gate([&] { return engines.shutting_down(); });
    settings::AppState state;
    // Turned off so that numbers stay as the model wrote them; converted digits would no longer
    // match the reference text.
    state.convert_chinese_number.set(false);
    replace_dict::ReplaceDictRuntimeStore replacements;
    DatasetWriter dataset;
    // The references handed over here are to locals declared earlier, so they outlive the
    // pipeline. The detector returns the single segment from 0 to length_ms, and the punctuation
    // hook returns an error instead of an engine, so no punctuation model can alter the text.
    LivePipeline pipeline(LivePipelineDeps{
        .runtime = rt,
        .engines = engines,
        .gate = gate,
        .state = state,
        .replacements = replacements,
        .detect = [length_ms](SharedSamples)
            -> asio::awaitable<std::expected<std::vector<VadSegment>, std::string>> {
            co_return std::vector<VadSegment>{{0, length_ms}};
        },
        .punctuation = []() -> std::expected<std::shared_ptr<PunctuationEngine>, std::string> {
            return std::unexpected(std::string("no punctuation for GGUF models"));
        },
        .resolve = [store](std::string_view name) -> std::expected<fs::path, std::string> { return store / name; },
        .dataset = dataset,
    });
    // get() blocks until the coroutine is done, so the result is in hand before the runtime is
    // shut down on the next line.
    const auto result = rt.spawn(pipeline.transcribe_samples(audio, 16000)).get();
    rt.shutdown();
    if (!result) return std::unexpected(std::string("pipeline failed"));
    return result->text;
}

std::string golden_text(const fs::path & kit) {
    std::ifstream g(kit / "golden.json");
    return nlohmann::json::parse(g)["text"].get<std::string>();
}

TEST(GgufEngineEndToEnd, RecordingThroughTheLivePipeline) {
    // The tiny model is stored under the full model's folder and file name, because that is the
    // path the engine asks for.
    const KitModel nano{asr_model_type::AsrModelType::FunAsrNano, kKit, "tiny_f32.gguf", "fun-asr-nano-2512-q8-0",
                        "Fun-ASR-Nano-2512-Q8_0.gguf"};
    const auto text = pipeline_text(nano, kit_audio());
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, golden_text(kKit));
}

TEST(GgufEngineEndToEnd, Qwen3AsrRecordingFromAWavThroughTheLivePipeline) {
    const fs::path kit = fs::path(QUORVEL_SOURCE_DIR) / "tests/harkwell_families/qwen3_asr";
    const KitModel qwen{asr_model_type::AsrModelType::Qwen3Asr1_7B, kit, "tiny.gguf", "qwen3-asr-1.7b-q5-k-m", "Qwen3-ASR-1.7B-Q5_K_M.gguf"};
    const std::vector<float> speech = harkwell::family_test::wav_file((kit / "speech_a.wav").string());
    // Stops here if the recording could not be read, so a missing file is not mistaken for a wrong
    // transcript.
    ASSERT_FALSE(speech.empty());
    const auto text = pipeline_text(qwen, speech);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, golden_text(kit));
}

}  // namespace
}  // namespace quorvel::transcribe
