// harkwell's speed next to its limits, all measured in one run on the same thread count:
//   compute-bound stages (a conformer block, a SANM block, 30 s of log-mel plus a full-size encoder)
//     against the same matrix products run through OpenBLAS cblas_sgemm (the practical floor), target 1.5x;
//   causal-LM decode steps (hidden 1024 and 2048, 1000-row cache, F16 / Q8_0 / Q5_K weights) against the
//     bytes one step reads over the memory bandwidth of a streaming read, target 1.5x;
//   the front ends against torch (stft + mel + log; torchaudio's Kaldi fbank), target 1x;
// and every stage against torch where python3-torch is installed (target 1x).
//   harkwell_blocks_bench [--threads=N] [--repeats=N] [--only=SUBSTRING] [--no-torch]
// Each figure is the median over the repeats, ours and the limit timed alternately; ratios are medians too.
#include <cblas.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_graphs.h"
#include "core/kaldi_fbank.h"
#include "core/mel_frontend.h"
#include "ggml_cpu/cpu_variants.h"

namespace {

using namespace harkwell_bench;

struct Options {
    int threads = 4;
    int repeats = 5;
    std::string only;
    bool torch = true;
};
Options g_opt;

double now_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

template <class F> double time_ms(F && f) {
    const double t0 = now_ms();
    f();
    return now_ms() - t0;
}

// ---- limits ----

struct Gemm {
    int m, n, k, count;  // C[m x n] = A[m x k] B[k x n], `count` times
};

// The same products through OpenBLAS at the bench's thread count.
class SgemmFloor {
public:
    explicit SgemmFloor(std::vector<Gemm> gemms) : gemms_(std::move(gemms)) {
        std::size_t a = 0, b = 0, c = 0;
        for (const Gemm & g : gemms_) {
            a = std::max(a, static_cast<std::size_t>(g.m) * g.k);
            b = std::max(b, static_cast<std::size_t>(g.k) * g.n);
            c = std::max(c, static_cast<std::size_t>(g.m) * g.n);
        }
        a_.assign(a, 0.01f);
        b_.assign(b, 0.02f);
        c_.assign(c, 0.0f);
    }
    // OpenBLAS on its own pool of the bench's threads for the floor; harkwell holds it to one thread.
    void run() {
        openblas_set_num_threads(g_opt.threads);
        for (const Gemm & g : gemms_)
            for (int i = 0; i < g.count; ++i)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, g.m, g.n, g.k, 1.0f, a_.data(), g.k, b_.data(),
                            g.n, 0.0f, c_.data(), g.n);
        openblas_set_num_threads(1);
    }
    double gflop() const {
        double f = 0;
        for (const Gemm & g : gemms_) f += 2.0 * g.m * g.n * g.k * g.count;
        return f / 1e9;
    }

private:
    std::vector<Gemm> gemms_;
    std::vector<float> a_, b_, c_;
};

// Streaming read of a buffer far larger than the caches, split over the threads: bytes per ms.
double read_bandwidth_bytes_per_ms(int threads) {
    const std::size_t n = std::size_t{1} << 28;  // 1 GiB of floats
    std::vector<float> buf(n);
    const auto fill = [&](std::size_t lo, std::size_t hi) { std::fill(buf.begin() + lo, buf.begin() + hi, 1.0f); };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(fill, n * t / threads, n * (t + 1) / threads);
    for (auto & th : pool) th.join();
    std::atomic<double> sink{0};
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        pool.clear();
        const double ms = time_ms([&] {
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&, t] {
                    const float * p = buf.data() + n * t / threads;
                    const std::size_t len = n * (t + 1) / threads - n * t / threads;
                    float s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
                    for (std::size_t i = 0; i + 8 <= len; i += 8) {
                        s0 += p[i], s1 += p[i + 1], s2 += p[i + 2], s3 += p[i + 3];
                        s4 += p[i + 4], s5 += p[i + 5], s6 += p[i + 6], s7 += p[i + 7];
                    }
                    double expected = sink.load();
                    while (!sink.compare_exchange_weak(expected, expected + s0 + s1 + s2 + s3 + s4 + s5 + s6 + s7)) {
                    }
                });
            for (auto & th : pool) th.join();
        });
        best = std::min(best, ms);
    }
    return static_cast<double>(n * sizeof(float)) / best;
}

// ---- torch ----

std::map<std::string, double> torch_ms(const std::vector<std::string> & stages) {
    std::map<std::string, double> out;
    if (!g_opt.torch || stages.empty()) return out;
    std::string cmd = std::string(HARKWELL_BENCH_PYTHON) + " " + TORCH_REFERENCE_SCRIPT + " " +
                      std::to_string(g_opt.threads) + " " + std::to_string(g_opt.repeats);
    for (const auto & s : stages) cmd += " " + s;
    cmd += " 2>/dev/null";
    if (FILE * p = ::popen(cmd.c_str(), "r")) {
        char name[64];
        double ms = 0;
        while (std::fscanf(p, "%63s %lf", name, &ms) == 2) out[name] = ms;
        ::pclose(p);
    }
    return out;
}

// ---- report ----

struct Row {
    std::string stage;
    double ours = NAN, limit = NAN, ratio = NAN, target = NAN;
    std::string limit_kind;
    std::string torch_key;
};
std::vector<Row> g_rows;

void print_rows(const std::map<std::string, double> & torch) {
    std::printf("\n%-44s %10s %10s %7s %7s  %-10s %10s %8s\n", "stage", "ours ms", "limit ms", "ratio", "target",
                "limit", "torch ms", "vs torch");
    for (const Row & r : g_rows) {
        const auto t = torch.find(r.torch_key);
        const double tm = t != torch.end() ? t->second : NAN;
        std::printf("%-44s %10.2f %10.2f %7.2f %7.2f  %-10s %10.2f %8.2f%s\n", r.stage.c_str(), r.ours, r.limit, r.ratio,
                    r.target, r.limit_kind.c_str(), tm, r.ours / tm,
                    (r.ratio > r.target || r.ours / tm > 1.0) ? "  <- over" : "");
    }
}

bool selected(const std::string & name) { return g_opt.only.empty() || name.find(g_opt.only) != std::string::npos; }

// Ours and a limit alternately, `repeats` times after a warm-up of each.
void measure(const std::string & stage, const std::string & kind, double target, const std::string & torch_key,
             const std::function<void()> & ours, const std::function<double()> & limit) {
    ours();
    limit();
    std::vector<double> a, b, r;
    for (int i = 0; i < g_opt.repeats; ++i) {
        a.push_back(time_ms(ours));
        b.push_back(limit());
        r.push_back(a.back() / b.back());
    }
    g_rows.push_back({stage, median(a), median(b), median(r), target, kind, torch_key});
    std::printf("%-44s %8.2f ms (limit %8.2f ms, ratio %.2f)\n", stage.c_str(), median(a), median(b), median(r));
    std::fflush(stdout);
}

void measure_sgemm(const std::string & stage, const std::string & torch_key, GraphStage & g, std::vector<Gemm> gemms,
                   const std::function<void()> & before = {}) {
    SgemmFloor floor(std::move(gemms));
    measure(stage, "sgemm", 1.5, torch_key, [&] {
        if (before) before();
        g.compute();
    }, [&] { return time_ms([&] { floor.run(); }); });
}

std::vector<float> test_audio(double seconds) {
    std::vector<float> pcm(static_cast<std::size_t>(seconds * 16000));
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        pcm[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) *
                                    std::sin(2 * std::numbers::pi * 0.5 * t)) +
                 noise(rng);
    }
    return pcm;
}

harkwell::MelConfig whisper_mel() {
    harkwell::MelConfig c;
    c.n_mels = 80;
    c.n_fft = 400;
    c.win_length = 400;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    return c;
}

void stage_conformer() {
    if (!selected("conformer")) return;
    ConformerBlockStage g(g_opt.threads);
    constexpr int T = ConformerBlockStage::T, D = ConformerBlockStage::D, DFF = ConformerBlockStage::DFF;
    const int H = ConformerBlockStage::H, hd = D / H;
    measure_sgemm("conformer block d512 T1000 F32", "conformer", g,
                  {{T, DFF, D, 2}, {T, D, DFF, 2}, {T, D, D, 4}, {2 * T - 1, D, D, 1}, {T, 2 * T - 1, hd, H},
                   {T, T, hd, H}, {T, hd, T, H}, {T, 2 * D, D, 1}, {T, D, D, 1}});
}

void stage_sanm() {
    if (!selected("sanm")) return;
    SanmBlockStage g(g_opt.threads);
    constexpr int T = SanmBlockStage::T, D = SanmBlockStage::D, DFF = SanmBlockStage::DFF, H = SanmBlockStage::H;
    measure_sgemm("SANM block d512 T1000 F32", "sanm", g,
                  {{T, 3 * D, D, 1}, {T, D, D, 1}, {T, DFF, D, 1}, {T, D, DFF, 1}, {T, T, D / H, H}, {T, D / H, T, H}});
}

void stage_encoder() {
    if (!selected("encoder")) return;
    const std::vector<float> pcm = test_audio(30.0);
    const harkwell::MelFrontend fe(whisper_mel());
    WhisperEncoderStage g(g_opt.threads);
    constexpr int D = WhisperEncoderStage::D, DFF = WhisperEncoderStage::DFF, H = WhisperEncoderStage::H;
    constexpr int L = WhisperEncoderStage::LAYERS, T = WhisperEncoderStage::T_MEL, T2 = T / 2, M = WhisperEncoderStage::MELS;
    std::vector<float> mel;
    measure_sgemm("30 s log-mel n_fft 400 + encoder d512 x6", "encoder", g,
                  {{T, D, 3 * M, 1}, {T2, D, 3 * D, 1}, {T2, D, D, 4 * L}, {T2, DFF, D, L}, {T2, D, DFF, L},
                   {T2, T2, D / H, H * L}, {T2, D / H, T2, H * L}},
                  [&] {
                      int mels = 0, frames = 0;
                      fe.compute(pcm.data(), static_cast<int>(pcm.size()), mel, mels, frames, g_opt.threads);
                      g.set_mel(mel, frames);
                  });
}

void stage_decode(double bytes_per_ms) {
    for (int hidden : {1024, 2048}) {
        for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K}) {
            const std::string name = "decode step h" + std::to_string(hidden) + " " + ggml_type_name(type);
            if (!selected(name) && !selected("decode")) continue;
            DecodeStage g(g_opt.threads, hidden, type);
            const double bound = static_cast<double>(g.bytes_per_step()) / bytes_per_ms;
            char stage[96];
            std::snprintf(stage, sizeof stage, "%s x%d layers (%.0f MB/step)", name.c_str(), DecodeStage::LAYERS,
                          g.bytes_per_step() / 1e6);
            measure(stage, "bandwidth", 1.5, "decode_" + std::to_string(hidden), [&] { g.step(); },
                    [&] { return bound; });
        }
    }
}

void stage_frontends() {
    if (selected("log-mel")) {
        const std::vector<float> pcm = test_audio(30.0);
        const harkwell::MelFrontend fe(whisper_mel());
        std::vector<float> out;
        int mels = 0, frames = 0;
        measure("log-mel 30 s n_fft 400 (80 mels)", "torch", 1.0, "logmel400",
                [&] { fe.compute(pcm.data(), static_cast<int>(pcm.size()), out, mels, frames, g_opt.threads); },
                [] { return NAN; });
        // One thread must mean one busy core: CPU time over wall time.
        for (int n_fft : {512, 400}) {
            harkwell::MelConfig c = whisper_mel();
            c.n_fft = n_fft;
            const harkwell::MelFrontend one(c);
            std::vector<double> ratio;
            for (int i = 0; i < g_opt.repeats; ++i) {
                const double c0 = cpu_ms();
                const double wall = time_ms([&] { one.compute(pcm.data(), static_cast<int>(pcm.size()), out, mels, frames, 1); });
                ratio.push_back((cpu_ms() - c0) / wall);
            }
            std::printf("log-mel n_fft %d, n_threads 1: CPU time / wall time %.2f (target ~1)\n", n_fft, median(ratio));
        }
    }
    if (selected("fbank")) {
        const std::vector<float> pcm = test_audio(60.0);
        harkwell::KaldiFbankParams p;
        p.num_mels = 80;
        p.sample_rate = 16000;
        p.frame_length = 400;
        p.frame_shift = 160;
        p.lfr_m = 1;
        p.lfr_n = 1;
        p.feat_dim = 80;
        const harkwell::KaldiFbankFrontend fe(p);
        std::vector<float> out;
        measure("Kaldi fbank 60 s (80 mels, 1 thread)", "torch", 1.0, "kaldi_fbank",
                [&] { fe.compute(pcm.data(), static_cast<int>(pcm.size()), out); }, [] { return NAN; });
    }
}

}  // namespace

int main(int argc, char ** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--threads=", 0) == 0) g_opt.threads = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--repeats=", 0) == 0) g_opt.repeats = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--only=", 0) == 0) g_opt.only = a.substr(7);
        else if (a == "--no-torch") g_opt.torch = false;
        else {
            std::fprintf(stderr, "usage: %s [--threads=N] [--repeats=N] [--only=SUBSTRING] [--no-torch]\n", argv[0]);
            return 2;
        }
    }
    const auto * variant = harkwell::ggml_cpu::ensure_loaded();
    std::printf("threads %d, repeats %d, ggml CPU variant %s\n", g_opt.threads, g_opt.repeats,
                variant != nullptr ? variant->name.c_str() : "none");

    const double bw = read_bandwidth_bytes_per_ms(g_opt.threads);
    std::printf("streaming read: %.1f GB/s\n", bw / 1e6);
    stage_conformer();
    stage_sanm();
    stage_encoder();
    stage_decode(bw);
    stage_frontends();

    std::vector<std::string> keys;
    for (const Row & r : g_rows)
        if (std::find(keys.begin(), keys.end(), r.torch_key) == keys.end()) keys.push_back(r.torch_key);
    const auto torch = torch_ms(keys);
    if (g_opt.torch && torch.empty()) std::printf("(torch not available: no torch column)\n");
    // The front-end rows have torch as their limit.
    for (Row & r : g_rows)
        if (r.limit_kind == "torch") {
            const auto t = torch.find(r.torch_key);
            r.limit = t != torch.end() ? t->second : NAN;
            r.ratio = r.ours / r.limit;
        }
    print_rows(torch);
    return 0;
}
