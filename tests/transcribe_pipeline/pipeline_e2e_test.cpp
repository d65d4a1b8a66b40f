// The live pipeline with real parts: the stand-in FSMN detector and the stand-in Paraformer engine
// through ONNX Runtime, the stand-in punctuation model, on a minute of espeak-ng speech with pauses.
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "run_program.h"
#include "speech.h"
#include "transcribe/recognizers/paraformer.h"
#include "transcribe/pipeline/live_pipeline.h"
#include "transcribe/pipeline/vad_pass.h"
#include "transcribe/postprocess/letter_merger.h"
#include "transcribe/postprocess/segment_join.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 22050;  // espeak-ng's own rate: the pipeline resamples it

// Builds the recogniser's model directory. The argument 11 is the number of entries in
// tokens.json, so change both together. Counted from 0, tokens 3 to 8 are 你 to 乙, the same six
// characters punctuation_dir lists after <unk>. A failed script is reported with EXPECT because
// gtest's fatal assertions cannot be used in a function that returns a value.
fs::path paraformer_dir() {
    const auto dir = test::process_dir() / "models" / kParaformerChineseDir;
    fs::create_directories(dir);
    std::ofstream(dir / "tokens.json") << R"(["<blank>","<s>","</s>","你","好","世","界","甲","乙","丙","丁"])";
    EXPECT_EQ(test::run_program({QUORVEL_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/tools/fixtures/make_asr_models.py",
                                 "paraformer", dir.string(), "11", "3,4,5,6,7,8"}),
              0);
    return dir;
}

fs::path punctuation_dir() {
    const auto dir = test::process_dir() / "models" / kPunctuationModelDir;
    fs::create_directories(dir);
    std::ofstream(dir / "tokens.json") << R"(["<unk>","你","好","世","界","甲","乙"])";
    std::ofstream(dir / "config.yaml") << "model_conf:\n  punc_list: ['<unk>', '_', '，', '。', '？', '、']\n";
    // 好 ends a clause, 界 a sentence, the rest take no mark.
    EXPECT_EQ(test::run_program({QUORVEL_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/tools/fixtures/make_punc_model.py",
                                 dir.string(), "1,1,2,1,3,1,1"}),
              0);
    return dir;
}

// About 60 s: sentences separated by pauses from 0.3 s to 4 s over faint noise.
std::vector<float> minute_of_speech() {
    const char * sentences[] = {
        "The quick brown fox jumps over the lazy dog.", "Please call me back tomorrow morning.",
        "Seven hundred and twenty three apples.",       "It is raining again in the north.",
        "We should meet at the station at noon.",       "How many languages do you speak?",
        "Turn left after the second traffic light.",    "This sentence is a little longer than the others were.",
        "Good night and see you soon.",                 "One, two, three, four, five, six.",
        "The meeting has been moved to Friday afternoon.", "Thank you very much for listening.",
        "Remember to water the plants while I am away.", "The train leaves at half past eight.",
    };
    // One pause per sentence, read by the same index, so the two arrays must stay equally long.
    // With the 0.8 s lead-in they add 22.8 s of noise, and the speech has to supply the rest of
    // the 50 to 70 s the test demands.
    const double pauses[] = {0.3, 1.2, 4.0, 0.6, 2.5, 0.4, 3.0, 1.0, 0.8, 3.5, 1.5, 0.5, 2.0, 0.7};
    // The fixed seed repeats the same noise on each run.
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    std::vector<float> out;
    auto pause = [&](double s) {
        for (auto i = 0; i < static_cast<int>(s * kRate); ++i) out.push_back(noise(rng));
    };
    pause(0.8);
    for (std::size_t k = 0; k < std::size(sentences); ++k) {
        const auto speech = test::espeak_speech(sentences[k], kRate);
        // An empty result tells the caller that synthesis failed; the test stops on it.
        if (speech.empty()) return {};
        // Noise is added under the speech as well, so the background does not drop out between
        // pauses.
        for (float x : speech) out.push_back(2.5f * x + noise(rng));
        pause(pauses[k]);
    }
    return out;
}

// Sends the recording through the whole pipeline, then repeats the steps by hand and compares two
// stages: the raw joined text saved in the dataset and the final punctuated text.
TEST(LivePipelineEndToEnd, JoinedTextIsWhatTheEngineDecodesPerGroup) {
    const auto wav = minute_of_speech();
    ASSERT_FALSE(wav.empty()) << "espeak-ng or sox did not produce speech";
    const double seconds = static_cast<double>(wav.size()) / kRate;
    ASSERT_GT(seconds, 50.0);
    ASSERT_LT(seconds, 70.0);

    const auto asr_dir = paraformer_dir();
    const auto punc_dir = punctuation_dir();
    const VadEnvironment vad_env{.find_model_dir = [] { return std::optional<fs::path>(E2E_VAD_FIXTURE_DIR); },
                                 .begin_native_job = {}};

    // Declared before the engine manager and the pipeline that are handed it, so it is destroyed
    // after them.
    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    AsrEngineManager engines(rt, [&](asr_model_type::AsrModelType, const std::string &, const std::string &) -> EngineResult {
        auto e = ParaformerChineseEngine::create([&](std::string_view) { return std::optional(asr_dir); });
        if (!e) return std::unexpected(e.error());
        return std::shared_ptr<AsrModel>(*e);
    });
    ASSERT_TRUE(rt.spawn(engines.init_with_model(asr_model_type::AsrModelType::ParaformerChinese, "", "")).get().has_value());
    ModelSwitchGate gate([&] { return engines.shutting_down(); });
    settings::AppState state;
    // Number conversion is off and the replacement store stays empty, so the final text should
    // differ from the raw one only by letter merging and punctuation.
    state.convert_chinese_number.set(false);
    // The dataset record is where the test reads the text as it was before those two steps.
    state.save_dataset.set(true);
    replace_dict::ReplaceDictRuntimeStore replacements;
    PunctuationEngineHolder punctuation({.find_model_dir = [&] { return std::optional(punc_dir); }});
    const auto data = test::process_dir() / "e2e-data";
    // Only the first line of the index is read below, so a record left by an earlier run would be
    // compared instead of this one.
    fs::remove_all(data);
    DatasetWriter dataset;
    LivePipeline pipeline(LivePipelineDeps{
        .runtime = rt,
        .engines = engines,
        .gate = gate,
        .state = state,
        .replacements = replacements,
        .detect = vad_detector(rt, [&] { return VadEngine::get_instance(vad_env); }),
        .punctuation = [&] { return punctuation.get_instance(); },
        .resolve = [&](std::string_view name) -> std::expected<fs::path, std::string> { return data / name; },
        .dataset = dataset,
    });

    const auto result = rt.spawn(pipeline.transcribe_samples(wav, kRate)).get();
    ASSERT_TRUE(result.has_value());
    rt.shutdown();  // the dataset write has finished

    // The same recording cut and decoded group by group outside the pipeline.
    const auto audio = resample_to_16k(wav, kRate);
    const auto vad = VadEngine::create_in_dir(E2E_VAD_FIXTURE_DIR, {});
    ASSERT_TRUE(vad.has_value()) << vad.error();
    const auto segments = (*vad)->detect_segments(audio).value();
    const auto limits = grouping_limits(false, std::nullopt, seconds);
    const auto groups = group_speech_ranges(speech_ranges(audio, segments, limits.hard_limit, limits.min_tail),
                                            limits.target, limits.hard_limit);
    // These minimums keep the comparison meaningful: with a single group, joining would have
    // nothing to join.
    EXPECT_GE(segments.size(), 6u);
    EXPECT_GE(groups.size(), 3u);
    auto engine = ParaformerChineseEngine::create([&](std::string_view) { return std::optional(asr_dir); }).value();
    std::vector<std::string> texts;
    for (const auto & g : groups) {
        auto text = engine->transcribe(collect_speech_samples(audio, g), 16000, {}).value();
        // Groups without text are left out before joining.
        if (!text.empty()) texts.push_back(text);
    }
    ASSERT_FALSE(texts.empty()) << "the stand-in engine heard nothing: the speech is too quiet for it";
    const auto raw = join_transcribed_segments(texts, false);

    std::ifstream index(data / "dataset" / "dataset.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(index, line));
    const auto sample = nlohmann::json::parse(line);
    EXPECT_EQ(sample["raw_text"], raw);
    EXPECT_EQ(sample["text"], result->text);
    // Letters are merged before punctuation is added, while raw_text above is compared without
    // either.
    const auto punctuated = punctuation.get_instance().value()->add_punctuation(merge_single_letters(raw));
    EXPECT_EQ(result->text, punctuated.value());
    // The recogniser's vocabulary has no full stop, so this one must come from the punctuation
    // model. The equality above would also hold if punctuation returned its input unchanged.
    EXPECT_NE(result->text.find("。"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::transcribe
