// The catalogue's stand-ins in this process, through the engine factory the program fills (the ONNX
// engines and the GGUF engine on the real speech library): each recogniser gives its own text for the
// spoken WAV the real-program test hands the program, and the same text for other loud sound and for
// speech with a long pause inside, so live capture cannot change it. Silence gives no text.
//
// stand_ins.h comes first: its helpers must see only speech.h's run_program.
#include "stand_ins.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "transcribe/asr_model/engine_factory.h"
#include "transcribe/recognizers/harkwell_cpp_engine.h"
#include "transcribe/recognizers/onnx_engines.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;

transcribe::EngineConstructors constructors() {
    transcribe::ModelDirLookup lookup = [](std::string_view dir) -> std::optional<fs::path> {
        const fs::path d = fs::path(CATALOGUE_MODELS_DIR) / dir;
        if (!fs::is_directory(d)) return std::nullopt;
        return d;
    };
    transcribe::EngineConstructors c;
    transcribe::register_onnx_engines(c, lookup);
    transcribe::register_gguf_engine(c, lookup, transcribe::process_harkwell_library());
    return c;
}

std::vector<float> wav_samples(const fs::path & wav) {
    const auto raw = test::process_dir() / "wav.f32";
    if (test::run_program({"sox", wav.string(), "-t", "f32", raw.string()}) != 0) return {};
    return test::read_f32(raw);
}

TEST(CatalogueStandIns, EachRecogniserGivesItsOwnTextForAnyLoudSound) {
    const auto wav = test::speech_wav();
    ASSERT_FALSE(wav.empty()) << "espeak-ng or sox did not produce speech";
    const auto spoken = wav_samples(wav);
    ASSERT_GT(spoken.size(), 16000u);
    // Other words, a second of silence between two phrases, and quiet.
    auto paused = test::espeak_speech("good morning", 16000);
    ASSERT_FALSE(paused.empty());
    paused.insert(paused.end(), 16000, 0.0f);
    const auto second = test::espeak_speech("one two three", 16000);
    paused.insert(paused.end(), second.begin(), second.end());
    const std::vector<float> silence(16000, 0.0f);

    const auto table = constructors();
    for (const auto & s : test::stand_ins()) {
        SCOPED_TRACE(std::string(asr_model_type::to_name(s.type)));
        auto engine = transcribe::create_engine(table, s.type, "auto", "auto");
        ASSERT_TRUE(engine.has_value()) << engine.error();
        EXPECT_EQ((*engine)->model_type(), s.type);
        for (const std::vector<float> * audio : std::initializer_list<const std::vector<float> *>{&spoken, &paused}) {
            auto text = (*engine)->transcribe(*audio, 16000, {});
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, s.recognised);
        }
        // The GGUF stand-ins write their text whatever they hear; the ONNX ones only for loud frames.
        if (!asr_model_type::is_gguf(s.type)) {
            auto text = (*engine)->transcribe(silence, 16000, {});
            ASSERT_TRUE(text.has_value()) << text.error();
            EXPECT_EQ(*text, "");
        }
    }
}

}  // namespace
