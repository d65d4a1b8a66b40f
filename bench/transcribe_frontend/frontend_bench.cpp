// Front end of the ONNX recognisers on 60 s of 16 kHz audio: filter bank, then LFR (7/6) and CMVN
// over 560 columns, as the Paraformer models use them. In the same run, torchaudio's Kaldi-style
// fbank is timed on the same audio on one thread (when python3-torchaudio is installed); the ratio
// and the real-time factor are printed at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "transcribe/frontend/fbank_extractor.h"
#include "transcribe/frontend/feature_processor.h"

namespace {

using namespace quorvel::transcribe;

constexpr double kSeconds = 60.0;

// Speech-like test audio: a few drifting harmonics over noise, with pauses.
const std::vector<float> & audio() {
    static const std::vector<float> x = [] {
        const std::size_t n = static_cast<std::size_t>(kSeconds * 16000);
        std::vector<float> v(n);
        std::mt19937 rng(5);
        std::normal_distribution<float> noise(0.0f, 0.003f);
        for (std::size_t i = 0; i < n; ++i) {
            const float t = static_cast<float>(i) / 16000.0f;
            const float f0 = 120.0f + 30.0f * std::sin(0.7f * t);
            const float on = std::fmod(t, 2.0f) < 1.4f ? 1.0f : 0.05f;
            float s = 0.0f;
            for (int h = 1; h <= 8; ++h) s += std::sin(2.0f * std::numbers::pi_v<float> * f0 * h * t) / h;
            v[i] = 0.1f * on * s + noise(rng);
        }
        return v;
    }();
    return x;
}

FeatureProcessor paraformer_cmvn() {
    return FeatureProcessor::from_vectors(std::vector<float>(560, -8.0f), std::vector<float>(560, 0.25f), 7, 6);
}

double g_ours_seconds = 0.0;
double g_torchaudio_seconds = 0.0;

void BM_FbankLfrCmvn60s(benchmark::State & state) {
    const auto fbank = FbankExtractor::with_dither(16000.0f, 80, static_cast<float>(state.range(0)));
    const auto cmvn = paraformer_cmvn();
    const auto & x = audio();
    double fastest = 1e9;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto feats = fbank.compute(x);
        auto out = cmvn.process(std::move(*feats));
        benchmark::DoNotOptimize(out.data.data());
        fastest = std::min(fastest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    // The comparison uses the whole front end without dither (torchaudio's settings), fastest run
    // against fastest run so that load from other processes on the machine does not decide it.
    if (state.range(0) == 0) g_ours_seconds = fastest;
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FbankLfrCmvn60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_TorchaudioKaldiFbank60s(benchmark::State & state) {
    const auto path = std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()) + ".f32");
    {
        const auto & x = audio();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
    }
    for (auto _ : state) {
        const std::string cmd = std::string(QUORVEL_PYTHON) + " " + TORCHAUDIO_SCRIPT + " " + path.string() + " 20";
        FILE * p = ::popen(cmd.c_str(), "r");
        double seconds = -1.0;
        if (p) {
            if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1.0;
            ::pclose(p);
        }
        if (seconds <= 0.0) {
            state.SkipWithError("python3-torchaudio not available");
            break;
        }
        g_torchaudio_seconds = seconds;
        state.SetIterationTime(seconds);
    }
    std::filesystem::remove(path);
}
BENCHMARK(BM_TorchaudioKaldiFbank60s)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_ours_seconds > 0.0) {
        std::printf("fbank + LFR + CMVN, 60 s of audio, fastest run: %.2f ms = %.0fx real time (target >= 500x)\n", g_ours_seconds * 1e3,
                    kSeconds / g_ours_seconds);
        if (g_torchaudio_seconds > 0.0)
            std::printf("torchaudio kaldi.fbank, 1 thread, fastest run: %.2f ms; ours is %.1fx faster (target >= 2x)\n",
                        g_torchaudio_seconds * 1e3, g_torchaudio_seconds / g_ours_seconds);
    }
    return 0;
}
