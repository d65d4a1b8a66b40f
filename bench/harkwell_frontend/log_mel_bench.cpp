// Log-mel of 30 s of 16 kHz audio (n_fft 512, hop 160, 128 bands, reflect padding, per-feature
// normalisation) next to the same computation in torch (stft + mel matrix + log + normalisation), both on
// the same number of threads. Target: harkwell no slower than torch. Compare the two "real_time" columns.
//   harkwell_frontend_bench [--threads=N] [benchmark flags]
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "core/mel_frontend.h"

namespace {

// Shared by both benchmarks: the harkwell one passes it to compute, the torch one hands it to the
// child interpreter. main sets it before any benchmark runs.
int g_threads = 4;

// The fixed seed makes each call return the same 480000 samples. The torch script builds its
// signal from the same formula with its own generator, so the tone matches and the noise agrees
// only in its distribution.
std::vector<float> audio_30s() {
    std::vector<float> pcm(30 * 16000);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // A 220 Hz tone under a slow 0.5 Hz envelope that passes through zero at each whole
        // second, so the level swings between silence plus noise and a peak near 0.3.
        pcm[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) * std::sin(2 * std::numbers::pi * 0.5 * t)) +
                 noise(rng);
    }
    return pcm;
}

// Signal and front end are built ahead of the loop, so only compute is timed; out is reused from
// one iteration to the next.
void BM_HarkwellLogMel30s(benchmark::State & state) {
    const std::vector<float> pcm = audio_30s();
    const harkwell::MelFrontend fe(harkwell::MelConfig{});
    std::vector<float> out;
    int mels = 0;
    int frames = 0;
    for (auto _ : state) {
        // After SkipWithError the loop has to be left explicitly, hence the break.
        if (fe.compute(pcm.data(), static_cast<int>(pcm.size()), out, mels, frames, g_threads) != 0) {
            state.SkipWithError("compute failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["threads"] = g_threads;
    state.counters["frames"] = frames;
}

// The same pipeline in torch, timed inside the child interpreter; one line of seconds per iteration.
constexpr const char * kTorchScript = R"PY(
import sys, time, math, torch
threads, iters = int(sys.argv[1]), int(sys.argv[2])
torch.set_num_threads(threads)
n = 30 * 16000
t = torch.arange(n, dtype=torch.float64) / 16000
g = torch.Generator().manual_seed(1)
x = (0.3 * torch.sin(2 * math.pi * 220 * t) * torch.sin(2 * math.pi * 0.5 * t)).float() + 0.02 * torch.randn(n, generator=g)
n_fft, hop, win, n_mels = 512, 160, 400, 128
window = torch.hann_window(win, periodic=False)
def slaney(f):
    return torch.where(f < 1000, f / (200.0 / 3), 15.0 + torch.log(f.clamp(min=1e-10) / 1000) / (math.log(6.4) / 27))
def inv(m):
    return torch.where(m < 15.0, m * (200.0 / 3), 1000 * torch.exp((m - 15.0) * (math.log(6.4) / 27)))
fk = torch.arange(n_fft // 2 + 1, dtype=torch.float64) * 16000 / n_fft
h = inv(torch.linspace(float(slaney(torch.tensor(0.0))), float(slaney(torch.tensor(8000.0))), n_mels + 2, dtype=torch.float64))
d = h[1:] - h[:-1]
up = (fk[None, :] - h[:-2, None]) / d[:-1, None]
down = (h[2:, None] - fk[None, :]) / d[1:, None]
mel = (torch.clamp(torch.minimum(up, down), min=0) * (2.0 / (h[2:] - h[:-2]))[:, None]).float()
def run():
    y = torch.cat([x[:1], x[1:] - 0.97 * x[:-1]])
    spec = torch.stft(y, n_fft, hop_length=hop, win_length=win, window=window, center=True, pad_mode="reflect",
                      return_complex=True)
    power = spec.real ** 2 + spec.imag ** 2
    logmel = torch.log(mel @ power + 2 ** -24)
    mu = logmel.mean(dim=1, keepdim=True)
    sd = logmel.std(dim=1, keepdim=True)
    return (logmel - mu) / (sd + 1e-5)
for _ in range(3):
    run()
for _ in range(iters):
    t0 = time.perf_counter()
    run()
    print(time.perf_counter() - t0)
)PY";

// Returns seconds per iteration as printed by the child, or an empty vector if the script cannot
// be written. The script's three warm-up runs print nothing and so never appear here.
std::vector<double> torch_times(int iterations) {
    const std::string script_path = "/tmp/harkwell_frontend_bench_torch.py";
    if (FILE * f = std::fopen(script_path.c_str(), "w")) {
        std::fputs(kTorchScript, f);
        std::fclose(f);
    } else {
        return {};
    }
    // The script reads the thread count as its first argument and the iteration count as its
    // second. With stderr discarded, a failed torch import shows up only as too few lines.
    const std::string cmd = std::string(HARKWELL_BENCH_PYTHON) + " " + script_path + " " + std::to_string(g_threads) + " " +
                            std::to_string(iterations) + " 2>/dev/null";
    std::vector<double> times;
    if (FILE * p = popen(cmd.c_str(), "r")) {
        char line[128];
        while (std::fgets(line, sizeof line, p) != nullptr) times.push_back(std::atof(line));
        pclose(p);
    }
    return times;
}

// Sets the child's iteration count and both registrations, so each measured time is replayed
// exactly once.
constexpr int kTorchIterations = 30;

void BM_TorchLogMel30s(benchmark::State & state) {
    const std::vector<double> times = torch_times(kTorchIterations);
    if (times.size() != static_cast<std::size_t>(kTorchIterations)) {
        state.SkipWithError("python3-torch not available");
        // Once the state is skipped, this loop runs zero times.
        for (auto _ : state) {
        }
        return;
    }
    std::size_t i = 0;
    // No work happens here: the child has already finished, and its times are reported through
    // UseManualTime. The modulo keeps the index in range.
    for (auto _ : state) state.SetIterationTime(times[i++ % times.size()]);
    state.counters["threads"] = g_threads;
}

}  // namespace

// Wall time, because compute may spread its work over several threads.
BENCHMARK(BM_HarkwellLogMel30s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kTorchIterations);
BENCHMARK(BM_TorchLogMel30s)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(kTorchIterations);

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        // Values below 1 or non-numeric text, which atoi reads as 0, become one thread.
        if (std::strncmp(argv[i], "--threads=", 10) == 0) g_threads = std::max(1, std::atoi(argv[i] + 10));
    }
    // The mel projection runs in OpenBLAS; hold it to the same thread count as both front ends.
    openblas_set_num_threads(g_threads);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
