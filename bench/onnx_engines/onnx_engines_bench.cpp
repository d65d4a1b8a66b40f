// What the Paraformer engine adds around ONNX Runtime on 10 s of 48 kHz audio: resampling, filter
// bank, LFR and CMVN, tensor hand-over and copies, decoding. The model (generated on first run by
// tools/fixtures/make_asr_models.py) has the real model's input width (560), vocabulary (8404) and
// roughly its arithmetic per frame (64 feed-forward blocks 512 -> 2048 -> 512 with shared weights),
// so the ONNX Runtime run costs about what the real model's does. Its scores have one row per
// feature frame, more than the real model's one per token, so decoding is measured on the larger
// array. At the end the engine's overhead is printed as a share of the bare ONNX Runtime run with the
// program's session settings (target: under 5%), and what ONNX Runtime's spinning workers would change.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include "fsutil/file_io.h"
#include "transcribe/recognizers/paraformer.h"
#include "transcribe/recognizers/resample.h"

namespace {

using namespace quorvel::transcribe;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr double kSeconds = 10.0;

const fs::path kModelDir = BENCH_MODEL_DIR;

void ensure_model() {
    if (fs::exists(kModelDir / "model.onnx")) return;
    const std::string cmd = std::string(QUORVEL_PYTHON) + " " + MODEL_GENERATOR + " bench '" + kModelDir.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "model generator failed\n");
        std::exit(1);
    }
}

// Speech-like audio: drifting harmonics with pauses.
const std::vector<float> & audio() {
    static const std::vector<float> x = [] {
        const auto n = static_cast<std::size_t>(kSeconds * kRate);
        std::vector<float> v(n);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.003f);
        for (std::size_t i = 0; i < n; ++i) {
            const float t = static_cast<float>(i) / kRate;
            const float f0 = 130.0f + 25.0f * std::sin(0.9f * t);
            const float on = std::fmod(t, 2.0f) < 1.5f ? 1.0f : 0.05f;
            float s = 0.0f;
            for (int h = 1; h <= 6; ++h) s += std::sin(2.0f * std::numbers::pi_v<float> * f0 * h * t) / h;
            v[i] = 0.1f * on * s + noise(rng);
        }
        return v;
    }();
    return x;
}

struct Fixture {
    std::shared_ptr<ParaformerChineseEngine> engine;
    ParaformerFront front;
    std::vector<float> audio16k;
    Array2f speech;
};

Fixture & fixture() {
    static Fixture f = [] {
        ensure_model();
        const ModelDirLookup lookup = [](std::string_view) -> std::optional<fs::path> { return kModelDir; };
        auto engine = ParaformerChineseEngine::create(lookup);
        auto front = load_paraformer_front(kModelDir);
        if (!engine || !front) {
            std::fprintf(stderr, "engine: %s\n", engine ? (front ? "" : front.error().c_str()) : engine.error().c_str());
            std::exit(1);
        }
        auto audio16k = resample_linear(audio(), kRate, 16000);
        auto speech = paraformer_features(*front, audio(), kRate);
        return Fixture{std::move(*engine), std::move(*front), std::move(audio16k), std::move(*speech)};
    }();
    return f;
}

// Fastest iteration of each benchmark, in seconds.
double g_engine = 0, g_ort = 0, g_resample = 0, g_fbank = 0, g_lfr = 0, g_decode = 0;

template <class F> void timed(benchmark::State & state, double & fastest, F && body) {
    fastest = std::numeric_limits<double>::max();
    for (auto _ : state) {
        const auto t0 = Clock::now();
        body();
        fastest = std::min(fastest, std::chrono::duration<double>(Clock::now() - t0).count());
    }
}

// The bare ONNX Runtime run on the same features: inputs over the feature buffer, outputs left in
// ONNX Runtime's memory, the same thread count and, unless `spinning`, the program's session settings (idle
// workers sleep rather than spin: src/onnx/session.cpp).
struct BareRun {
    Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
    Ort::Session session{nullptr};
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    explicit BareRun(bool spinning) {
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(2);
        if (!spinning) {
            options.AddConfigEntry("session.intra_op.allow_spinning", "0");
            options.AddConfigEntry("session.inter_op.allow_spinning", "0");
        }
        const auto bytes = quorvel::fsutil::read_file(kModelDir / "model.onnx").value();
        session = Ort::Session(env, bytes.data(), bytes.size(), options);
    }
    void run(Array2f & speech) {
        const std::int64_t speech_shape[] = {1, static_cast<std::int64_t>(speech.rows), static_cast<std::int64_t>(speech.cols)};
        std::int32_t frames = static_cast<std::int32_t>(speech.rows);
        const std::int64_t len_shape[] = {1};
        const char * in_names[] = {"speech", "speech_lengths"};
        const char * out_names[] = {"logits", "token_num"};
        Ort::Value inputs[] = {
            Ort::Value::CreateTensor<float>(memory, speech.data.data(), speech.data.size(), speech_shape, 3),
            Ort::Value::CreateTensor<std::int32_t>(memory, &frames, 1, len_shape, 1)};
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs, 2, out_names, 2);
        benchmark::DoNotOptimize(out);
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// Medians over the iterations of the engine's time over the bare run's (the program's settings) and of the bare
// run with spinning workers over the one without.
double g_overhead = NAN, g_spinning = NAN;

// The engine and the bare runs alternate, so that load from elsewhere on the machine hits them alike.
void BM_EngineVsBareRun(benchmark::State & state) {
    auto & f = fixture();
    BareRun bare(false), spinning(true);
    g_engine = g_ort = std::numeric_limits<double>::max();
    std::vector<double> overhead, spin;
    const auto seconds = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    for (auto _ : state) {
        auto t0 = Clock::now();
        bare.run(f.speech);
        const double ort = seconds(t0);
        g_ort = std::min(g_ort, ort);
        t0 = Clock::now();
        auto text = f.engine->transcribe(audio(), kRate, {});
        const double engine = seconds(t0);
        g_engine = std::min(g_engine, engine);
        t0 = Clock::now();
        spinning.run(f.speech);
        const double spun = seconds(t0);
        overhead.push_back(engine / ort - 1.0);
        spin.push_back(spun / ort);
        if (!text) state.SkipWithError(text.error().text.c_str());
        benchmark::DoNotOptimize(text);
    }
    g_overhead = median(overhead);
    g_spinning = median(spin);
}

void BM_Resample(benchmark::State & state) {
    timed(state, g_resample, [&] { benchmark::DoNotOptimize(resample_linear(audio(), kRate, 16000)); });
}

void BM_Fbank(benchmark::State & state) {
    auto & f = fixture();
    timed(state, g_fbank, [&] { benchmark::DoNotOptimize(f.front.fbank.compute(f.audio16k)); });
}

void BM_LfrCmvn(benchmark::State & state) {
    auto & f = fixture();
    const auto fbank = f.front.fbank.compute(f.audio16k).value();
    timed(state, g_lfr, [&] { benchmark::DoNotOptimize(f.front.features.process(fbank)); });
}

// Decoding includes taking the scores over from ONNX Runtime (the copy into an owned tensor).
void BM_DecodeWithCopy(benchmark::State & state) {
    auto & f = fixture();
    const auto v = static_cast<std::int64_t>(f.front.decoder.tokens().size());
    const auto t = static_cast<std::int64_t>(f.speech.rows);
    std::vector<float> ort_buffer(static_cast<std::size_t>(t * v));
    std::mt19937 rng(1);
    std::normal_distribution<float> d;
    for (auto & x : ort_buffer) x = d(rng);
    timed(state, g_decode, [&] {
        ParaformerScores scores{quorvel::onnx::Tensor({1, t, v}, std::vector<float>(ort_buffer)), 41};
        benchmark::DoNotOptimize(decode_paraformer(f.front.decoder, scores));
    });
}

BENCHMARK(BM_EngineVsBareRun)->Unit(benchmark::kMillisecond)->Iterations(9);
BENCHMARK(BM_Resample)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Fbank)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_LfrCmvn)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DecodeWithCopy)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_engine > 0 && g_ort > 0) {
        const double parts = g_resample + g_fbank + g_lfr + g_decode;
        std::printf("\n10 s at 48 kHz, fastest runs: engine %.1f ms, bare ONNX Runtime run %.1f ms\n", g_engine * 1e3,
                    g_ort * 1e3);
        std::printf("parts: resample %.2f ms, filter bank %.2f ms, LFR+CMVN %.2f ms, copy+decode %.2f ms\n",
                    g_resample * 1e3, g_fbank * 1e3, g_lfr * 1e3, g_decode * 1e3);
        std::printf("engine overhead / ONNX Runtime run with the program's session settings: %.1f%% (median of the "
                    "interleaved runs' ratios), %.1f%% (fastest runs), %.1f%% (sum of parts); target < 5%%: %s\n",
                    100.0 * g_overhead, 100.0 * (g_engine - g_ort) / g_ort, 100.0 * parts / g_ort,
                    g_overhead < 0.05 ? "met" : "NOT met");
        std::printf("for reference, the bare run with spinning workers (ONNX Runtime's default) takes %.2fx the "
                    "program's sleeping ones here (median of the rounds)\n", g_spinning);
    }
    return 0;
}
