// Front end of the ONNX recognisers on 60 s of 16 kHz audio: filter bank, then LFR (7/6) and CMVN
// over 560 columns, as the Paraformer models use them. After the benchmarks, ours is compared with
// torchaudio's Kaldi-style fbank on the same audio on one thread (when python3-torchaudio is installed),
// in rounds that time ours and then each torchaudio child once, printing the median of the rounds'
// ratios. Two resident torchaudio children: one whose allocator is warm (glibc keeps freed memory, as a
// process that has run before would) and one cold (malloc's defaults: every call pays fresh page faults
// for its tensors). Our own bench flag: --rounds=N (default 9).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_common.h"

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

void BM_FbankLfrCmvn60s(benchmark::State & state) {
    const auto fbank = FbankExtractor::with_dither(16000.0f, 80, static_cast<float>(state.range(0)));
    const auto cmvn = paraformer_cmvn();
    const auto & x = audio();
    for (auto _ : state) {
        auto feats = fbank.compute(x);
        auto out = cmvn.process(std::move(*feats));
        benchmark::DoNotOptimize(out.data.data());
    }
    state.counters["x_realtime"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FbankLfrCmvn60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0);

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One timed torchaudio call (ms) in `child`; NaN when torchaudio is missing.
double torchaudio_ms(bench::ResidentChild & child) {
    const std::string answer = child.ask("run");
    return answer.empty() ? NAN : std::atof(answer.c_str());
}

void compare_with_torchaudio(int rounds) {
    const auto & x = audio();
    const auto path = std::filesystem::temp_directory_path() / ("quorvel-bench-" + std::to_string(::getpid()) + ".f32");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(float)));
    // One thread in torch's BLAS too: Debian's torch calls the system OpenBLAS, which set_num_threads misses.
    const std::vector<std::string> argv{QUORVEL_PYTHON, TORCHAUDIO_SCRIPT, path.string()};
    bench::ResidentChild warm(argv, {{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_NUM_THREADS", "1"},
                                     {"MALLOC_MMAP_THRESHOLD_", "1073741824"}, {"MALLOC_TRIM_THRESHOLD_", "1073741824"}});
    bench::ResidentChild cold(argv, {{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_NUM_THREADS", "1"}});

    const auto fbank = FbankExtractor::with_dither(16000.0f, 80, 0.0f);  // torchaudio's settings: no dither
    const auto cmvn = paraformer_cmvn();
    const auto ours = [&] {
        const double t0 = now_ms();
        auto feats = fbank.compute(x);
        auto out = cmvn.process(std::move(*feats));
        benchmark::DoNotOptimize(out.data.data());
        return now_ms() - t0;
    };
    ours();
    std::vector<double> a, w, c, rw, rc;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(ours());
        w.push_back(torchaudio_ms(warm));
        c.push_back(torchaudio_ms(cold));
        rw.push_back(w.back() / a.back());
        rc.push_back(c.back() / a.back());
    }
    std::filesystem::remove(path);
    double load[1] = {};
    ::getloadavg(load, 1);
    std::printf("fbank + LFR + CMVN, 60 s of audio, median of %d rounds: %.2f ms = %.0fx real time (target >= 500x); load %.1f\n",
                rounds, median(a), kSeconds * 1e3 / median(a), load[0]);
    if (std::isnan(median(w)) || std::isnan(median(c))) {
        std::printf("(python3-torchaudio not available: no comparison)\n");
        return;
    }
    std::printf("torchaudio kaldi.fbank, 1 thread, allocator warm: %.2f ms; ours is %.2fx faster (median of the rounds' ratios; target >= 2.5x: %s)\n",
                median(w), median(rw), median(rw) >= 2.5 ? "met" : "NOT met");
    std::printf("torchaudio kaldi.fbank, 1 thread, allocator cold: %.2f ms; ours is %.2fx faster (fresh page faults in every torch call)\n",
                median(c), median(rc));
}

}  // namespace

int main(int argc, char ** argv) {
    int rounds = 9;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]).rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        else argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    compare_with_torchaudio(rounds);
    return 0;
}
