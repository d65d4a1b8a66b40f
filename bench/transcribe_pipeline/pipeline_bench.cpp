// What the live pipeline costs around the recogniser on one minute of 48 kHz audio with pauses:
// resampling, the voice-activity pass (stand-in FSMN detector through ONNX Runtime), grouping,
// collecting, the hops between the io pool and the blocking pool, letter merging, punctuation
// (stand-in model), numerals and replacements. The recogniser is the stand-in Paraformer behind a
// stopwatch; its own time is taken out. Printed at the end: that overhead per second of audio and as
// a share of real time (target: at most 1% on one core). Models are generated on the first run by
// tools/fixtures.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>

#include <benchmark/benchmark.h>

#include "logging/log.h"
#include "run_program.h"
#include "transcribe/recognizers/paraformer.h"
#include "transcribe/pipeline/live_pipeline.h"
#include "transcribe/pipeline/vad_pass.h"

namespace {

using namespace quorvel;
using namespace quorvel::transcribe;
using namespace quorvel::asr_model_type;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 60.0;
const fs::path kModels = BENCH_MODEL_DIR;

void generate(std::vector<std::string> args) {
    if (test::run_program(args) != 0) {
        std::fprintf(stderr, "fixture generator failed: %s\n", args[1].c_str());
        std::exit(1);
    }
}

void ensure_models() {
    const std::string tools = std::string(QUORVEL_SOURCE_DIR) + "/tools/fixtures/";
    const auto vad = kModels / kVadModelDirName;
    if (!fs::exists(vad / "model_quant.onnx")) generate({QUORVEL_PYTHON, tools + "make_fsmn_vad.py", vad.string()});
    const auto asr = kModels / kParaformerChineseDir;
    if (!fs::exists(asr / "model.onnx")) {
        fs::create_directories(asr);
        std::ofstream(asr / "tokens.json") << R"(["<blank>","<s>","</s>","你","好","世","界","甲","乙"])";
        generate({QUORVEL_PYTHON, tools + "make_asr_models.py", "paraformer", asr.string(), "9", "3,4,5,6,7,8"});
    }
    const auto punc = kModels / kPunctuationModelDir;
    if (!fs::exists(punc / "model.onnx")) {
        fs::create_directories(punc);
        std::ofstream(punc / "tokens.json") << R"(["<unk>","你","好","世","界","甲","乙"])";
        std::ofstream(punc / "config.yaml") << "model_conf:\n  punc_list: ['<unk>', '_', '，', '。', '？', '、']\n";
        generate({QUORVEL_PYTHON, tools + "make_punc_model.py", punc.string(), "1,1,2,1,3,1,1"});
    }
}

// Loud voiced stretches of 1.5 to 6 s between pauses of 0.3 to 3 s, over faint noise.
std::vector<float> minute_of_audio() {
    const auto n = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<float> v(n);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 3e-4f);
    std::uniform_real_distribution<double> talk(1.5, 6.0), pause(0.3, 3.0);
    double next = 0.5;
    bool voiced = false;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / kRate;
        if (t >= next) {
            voiced = !voiced;
            next = t + (voiced ? talk(rng) : pause(rng));
        }
        float s = noise(rng);
        if (voiced) {
            const double f0 = 130.0 + 25.0 * std::sin(0.9 * t);
            for (int h = 1; h <= 6; ++h) s += 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * f0 * h * t) / h);
        }
        v[i] = s;
    }
    return v;
}

// The recogniser behind a stopwatch.
class Timed final : public AsrModel {
public:
    explicit Timed(std::shared_ptr<AsrModel> inner) : inner_(std::move(inner)) {}
    AsrModelType model_type() const override { return inner_->model_type(); }
    std::optional<std::size_t> max_audio_samples() const override { return inner_->max_audio_samples(); }
    EngineText transcribe(std::vector<float> samples, std::uint32_t rate, const StopCheck & stop) override {
        const auto t0 = Clock::now();
        auto r = inner_->transcribe(std::move(samples), rate, stop);
        spent += Clock::now() - t0;
        ++calls;
        return r;
    }
    Clock::duration spent{};
    int calls = 0;

private:
    std::shared_ptr<AsrModel> inner_;
};

// The last (longest) run's figure: Google Benchmark calls the function again while it sizes the run.
double g_overhead_ms = -1;

void BM_TranscribeMinute(benchmark::State & state) {
    ensure_models();
    const auto audio = minute_of_audio();
    // One io thread and one blocking thread: the pipeline's own work runs on one core at a time.
    runtime::Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::shared_ptr<Timed> timed;
    AsrEngineManager engines(rt, [&](AsrModelType, const std::string &, const std::string &) -> EngineResult {
        auto e = ParaformerChineseEngine::create([](std::string_view name) -> std::optional<fs::path> {
            return kModels / std::string(name);
        });
        if (!e) return std::unexpected(e.error());
        timed = std::make_shared<Timed>(*e);
        return std::shared_ptr<AsrModel>(timed);
    });
    if (auto loaded = rt.spawn(engines.init_with_model(AsrModelType::ParaformerChinese, "", "")).get(); !loaded) {
        state.SkipWithError(loaded.error().c_str());
        return;
    }
    ModelSwitchGate gate([&] { return engines.shutting_down(); });
    settings::AppState state_values;
    replace_dict::ReplaceDictRuntimeStore replacements;
    replace_dict::ReplaceDictConfig rules;
    (void)rules.insert("甲乙", "AB");
    replacements.publish(std::make_shared<const replace_dict::ReplaceDictRuntime>(
        replace_dict::ReplaceDictRuntime::compile(rules).value()));
    const VadEnvironment vad_env{.find_model_dir = [] { return std::optional(kModels / kVadModelDirName); },
                                 .begin_native_job = native_job_token_source(gate)};
    PunctuationEngineHolder punctuation({.find_model_dir = [] { return std::optional(kModels / kPunctuationModelDir); },
                                         .begin_native_job = native_job_token_source(gate)});
    DatasetWriter dataset;
    LivePipeline pipeline(LivePipelineDeps{
        .runtime = rt,
        .engines = engines,
        .gate = gate,
        .state = state_values,
        .replacements = replacements,
        .detect = vad_detector(rt, [&] { return VadEngine::get_instance(vad_env); }),
        .punctuation = [&] { return punctuation.get_instance(); },
        .resolve = [](std::string_view) -> std::expected<fs::path, std::string> { return std::unexpected("unused"); },
        .dataset = dataset,
    });
    // The engines are created on first use; that is not the steady cost.
    if (!rt.spawn(pipeline.transcribe_samples(audio, kRate)).get()) {
        state.SkipWithError("the pipeline failed");
        return;
    }

    Clock::duration total{}, engine{};
    int calls = 0;
    for (auto _ : state) {
        timed->spent = {};
        timed->calls = 0;
        const auto t0 = Clock::now();
        auto r = rt.spawn(pipeline.transcribe_samples(audio, kRate)).get();
        total += Clock::now() - t0;
        engine += timed->spent;
        calls = timed->calls;
        benchmark::DoNotOptimize(r);
    }
    const double iterations = static_cast<double>(state.iterations());
    const double overhead_ms = std::chrono::duration<double, std::milli>(total - engine).count() / iterations;
    state.counters["engine_calls"] = calls;
    state.counters["engine_ms"] = std::chrono::duration<double, std::milli>(engine).count() / iterations;
    state.counters["overhead_ms"] = overhead_ms;
    state.counters["overhead_ms_per_audio_s"] = overhead_ms / kSeconds;
    g_overhead_ms = overhead_ms;
    rt.shutdown();
}
BENCHMARK(BM_TranscribeMinute)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char ** argv) {
    logging::init({.dir = {}, .to_stdout = false});  // the pipeline's info lines would drown the table
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_overhead_ms >= 0) {
        const double per_second = g_overhead_ms / kSeconds;
        std::printf("pipeline overhead around the recogniser: %.3f ms per second of audio = %.3f%% of real time "
                    "(target <= 1%%)\n",
                    per_second, per_second / 10.0);
    }
    return 0;
}
