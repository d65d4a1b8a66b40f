// harkwell's speed next to its limits, all measured in one run on the same thread count:
//   compute-bound stages (a conformer block, a SANM block, 30 s of log-mel plus a full-size encoder)
//     against the same matrix products run through OpenBLAS's sgemm on its native kernel (the practical
//     floor), target 1.5x, and against torch at the same thread count, target 1x;
//   causal-LM decode steps (hidden 1024 and 2048, 1000-row cache, F16 / Q8_0 / Q5_K weights) against the
//     bytes one step reads over the read bandwidth of bench/common's probe, target 1.5x;
//   the front ends against torch (stft + mel + log; torchaudio's Kaldi fbank) at one thread, target 1x,
//     torch in a one-thread child with its allocator warm (and, for reference, cold), and what the
//     front ends gain from N threads.
// torch runs where Debian's python3-torch is installed, in one child process kept for the run, with its
// thread pools as they come; ours wait passively, as the app sets them (the header line says so).
//   harkwell_blocks_bench [--threads=N] [--rounds=N] [--only=SUBSTRING] [--no-torch] [--profile]
// Every round times ours, the limit and torch one after the other; a figure is the median over the rounds
// and a ratio the median of the rounds' ratios, so that a machine busy with other work moves both sides. A decode
// step is timed as a decode loop runs it: the mean of a run of steps one after another, after two to warm up.
// --profile prints the time per graph operation after each graph stage, and for a decode row where its step's
// time goes phase by phase inside its one-node layers, at N threads and at one. Each decode row is followed by the
// same step on ggml's row kernels, on the graph's own workers instead of the step's (causal_lm::use_step_pool) and
// in five nodes a layer, each interleaved with ours; with more than one thread, by what it gains over one thread,
// interleaved, against what the read bandwidth gains, and by its nodes timed one by one: each then runs as a
// compute of its own, which wakes the workers once more per node, so these times overstate what small nodes cost
// inside a step.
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

#include "bench_common.h"
#include "bench_graphs.h"
#include "core/frontends/kaldi_fbank.h"
#include "core/frontends/mel_frontend.h"
#include "core/step/step_rows.h"
#include "ggml-cpu.h"
#include "ggml_cpu/cpu_variants.h"

namespace {

using namespace harkwell_bench;
using bench::ResidentChild;
using bench::ResidentChild;

struct Options {
    int threads = 4;
    int rounds = 5;
    std::string only;
    bool torch = true;
    bool profile = false;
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

// OpenBLAS's pool (the floor's here, and torch's in its child) spins for about 0.1 s after a threaded call
// before it sleeps: every timing waits that out, so that neither side runs beside the other's spinners.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

template <class F> double time_ms(F && f) {
    const double t0 = now_ms();
    f();
    return now_ms() - t0;
}

// ---- torch ----

// The torch reference in a child interpreter that stays for the run: one line per stage asked. `env` is
// set in the child only; torch's pools keep their own default wait.
class Torch {
public:
    explicit Torch(int threads, std::vector<std::pair<std::string, std::string>> env = {})
        : child_(g_opt.torch && threads >= 1
                     ? std::vector<std::string>{HARKWELL_BENCH_PYTHON, TORCH_REFERENCE_SCRIPT, std::to_string(threads)}
                     : std::vector<std::string>{},
                 env, {"OMP_WAIT_POLICY"}) {}

    // One timed run of `stage` in torch (ms), NaN when torch or the stage is missing.
    double time(const std::string & stage) {
        if (stage.empty()) return NAN;
        char name[64], value[64];
        if (std::sscanf(child_.ask(stage).c_str(), "%63s %63s", name, value) != 2) return NAN;
        return std::strcmp(name, "skipped") == 0 ? NAN : std::atof(value);
    }

private:
    ResidentChild child_;
};
Torch * g_torch = nullptr;
// One thread means one in torch's BLAS too (Debian's torch calls the system OpenBLAS, whose pool
// torch.set_num_threads does not reach). "Warm": glibc keeps freed memory, so a run does not pay fresh
// page faults for its tensors, as a process that has run before would not; "cold" is malloc's default.
Torch * g_torch1_warm = nullptr;
Torch * g_torch1_cold = nullptr;

// ---- report ----

struct Row {
    std::string stage;
    std::string limit_kind;
    double ours = NAN, limit = NAN, ratio = NAN, target = NAN;
    double torch = NAN, vs_torch = NAN;  // torch's time and ours over it (target 1)
};
std::vector<Row> g_rows;

const char * verdict(double ratio, double target) {
    return std::isnan(ratio) ? "-" : ratio <= target ? "met" : "NOT met";
}

void print_rows() {
    std::printf("\n%-46s %9s %9s %-9s %6s %6s %-7s %9s %6s %-7s\n", "stage", "ours ms", "limit ms", "limit", "ratio",
                "goal", "", "torch ms", "ratio", "(<= 1)");
    for (const Row & r : g_rows)
        std::printf("%-46s %9.2f %9.2f %-9s %6.2f %6.2f %-7s %9.2f %6.2f %-7s\n", r.stage.c_str(), r.ours, r.limit,
                    r.limit_kind.c_str(), r.ratio, r.target, verdict(r.ratio, r.target), r.torch, r.vs_torch,
                    verdict(r.vs_torch, 1.0));
}

bool selected(const std::string & name) { return g_opt.only.empty() || name.find(g_opt.only) != std::string::npos; }

// Rounds of ours, the limit and torch one after the other, after a warm-up of each. A limit of NaN
// means torch is the limit.
void measure(const std::string & stage, const std::string & kind, double target, const std::string & torch_key,
             const std::function<void()> & ours, const std::function<double()> & limit, Torch * torch = g_torch) {
    ours();
    limit();
    std::vector<double> a, b, t, r, rt;
    for (int i = 0; i < g_opt.rounds; ++i) {
        settle();
        a.push_back(time_ms(ours));
        settle();
        b.push_back(limit());
        settle();
        t.push_back(torch->time(torch_key));
        r.push_back(a.back() / b.back());
        rt.push_back(a.back() / t.back());
    }
    Row row{stage, kind, median(a), median(b), median(r), target, median(t), median(rt)};
    if (kind == "torch") row.limit = row.torch, row.ratio = row.vs_torch;
    g_rows.push_back(row);
    std::printf("%-46s %8.2f ms (limit %8.2f ms, ratio %.2f; torch %8.2f ms, ratio %.2f)\n", stage.c_str(), row.ours,
                row.limit, row.ratio, row.torch, row.vs_torch);
    std::fflush(stdout);
}

// Where a graph's time goes, node by node (one extra compute; the per-node stops add their own cost).
void maybe_profile(GraphStage & g) {
    if (!g_opt.profile) return;
    g.compute();
    double total = 0;
    const auto ops = g.profile();
    for (const auto & [op, ms] : ops) total += ms;
    for (const auto & [op, ms] : ops)
        if (ms >= 0.01 * total) std::printf("    %-44s %9.2f ms %5.1f%%\n", op.c_str(), ms, 100.0 * ms / total);
    std::printf("    %-44s %9.2f ms\n", "(sum of nodes)", total);
}

void measure_sgemm(const std::string & stage, const std::string & torch_key, GraphStage & g,
                   const std::vector<bench::Gemm> & gemms, const std::function<void()> & before = {}) {
    bench::GemmFloor floor(gemms, g_opt.threads);
    const auto ours = [&] {
        if (before) before();
        g.compute();
    };
    measure(stage, "sgemm", 1.5, torch_key, ours, [&] { return floor.run_ms(); });
    maybe_profile(g);
    if (g_opt.threads < 2) return;
    // What going from one thread to N gains, next to what it gains the floor: the loss a block has over its
    // floor at N threads and not at one is in this difference.
    bench::GemmFloor floor1(gemms, 1);
    std::vector<double> gain, floor_gain;
    for (int i = 0; i < g_opt.rounds; ++i) {
        settle();
        g.set_threads(1);
        const double t1 = time_ms(ours);
        g.set_threads(g_opt.threads);
        gain.push_back(t1 / time_ms(ours));
        settle();
        const double f1 = floor1.run_ms();
        floor_gain.push_back(f1 / floor.run_ms());
    }
    std::printf("    1 -> %d threads: speed-up %.2f, the floor's %.2f\n", g_opt.threads, median(gain), median(floor_gain));
    if (g_opt.profile) {
        g.set_threads(1);
        std::printf("    the same nodes at one thread:\n");
        maybe_profile(g);
        g.set_threads(g_opt.threads);
    }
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

// Node time of one profiled step by kind: products (with the norms, biases, residuals and gates a step folds
// into them), attention, everything else (norms, element-wise, rope, copies, cache writes: nodes that cost
// nearly nothing on one thread but each end at the workers' barrier).
struct NodeSplit {
    double products = 0, attention = 0, rest = 0;
};
NodeSplit split_nodes(GraphStage & g) {
    NodeSplit s;
    for (const auto & [op, ms] : g.profile()) {
        // The step's product nodes are named; a layer that is one node counts here whole, attention included.
        const bool step_product = op.rfind("CUSTOM dec.", 0) == 0;
        if (op.rfind("MUL_MAT", 0) == 0 || step_product) s.products += ms;
        else if (op.rfind("FLASH_ATTN", 0) == 0 || op.rfind("CUSTOM", 0) == 0) s.attention += ms;  // the step's own node
        else s.rest += ms;
    }
    return s;
}

// A decode step as a decode loop runs it, one after another: the mean of kRun steps after two to warm up (the
// workers awake, the step's own ones spinning for the next as they do between a loop's steps).
constexpr int kRun = 8;
double steps_ms(DecodeStage & g, int n = kRun) {
    g.step();
    g.step();
    return time_ms([&] {
        for (int i = 0; i < n; ++i) g.step();
    }) / n;
}

// What a step loses going from one thread to N: each round times both in turn, with the read bandwidth at
// both counts (the speed-up a bandwidth-bound step would get).
void decode_thread_scaling(DecodeStage & g) {
    const int n = g_opt.threads;
    std::vector<double> one, many, gain, bw_gain;
    for (const int t : {1, n}) {
        g.set_threads(t);
        g.step();
    }
    for (int i = 0; i < g_opt.rounds; ++i) {
        g.set_threads(1);
        one.push_back(steps_ms(g));
        g.set_threads(n);
        many.push_back(steps_ms(g));
        gain.push_back(one.back() / many.back());
        bw_gain.push_back(bench::read_bandwidth(n) / bench::read_bandwidth(1));
    }
    g.set_threads(1);
    const NodeSplit a = split_nodes(g);
    g.set_threads(n);
    const NodeSplit b = split_nodes(g);
    const double got = median(gain), bound = median(bw_gain);
    std::printf("    1 -> %d threads: %.2f -> %.2f ms, speed-up %.2f of the bandwidth's %.2f (%.0f%%) | %d nodes in %d "
                "split(s) a step | nodes timed one by one at 1 / %d threads: products %.2f / %.2f ms, attention %.2f / "
                "%.2f ms, the rest %.2f / %.2f ms\n",
                n, median(one), median(many), got, bound, 100.0 * got / bound, g.compute_nodes(), g.splits(), n,
                a.products, b.products, a.attention, b.attention, a.rest, b.rest);
    std::fflush(stdout);
}

// Rounds of steps as a decode loop runs them (steps_ms), the bound probed between them, and torch's step, as
// measure() does for the other stages.
void measure_decode(const std::string & stage, DecodeStage & g, double bytes, const std::string & torch_key) {
    steps_ms(g);
    std::vector<double> a, b, t, r, rt;
    for (int i = 0; i < g_opt.rounds; ++i) {
        settle();
        a.push_back(steps_ms(g));
        b.push_back(bytes / (bench::read_bandwidth(g_opt.threads) * 1e6));
        settle();
        t.push_back(g_torch->time(torch_key));
        r.push_back(a.back() / b.back());
        rt.push_back(a.back() / t.back());
    }
    Row row{stage, "bandwidth", median(a), median(b), median(r), 1.5, median(t), median(rt)};
    g_rows.push_back(row);
    std::printf("%-46s %8.2f ms (limit %8.2f ms, ratio %.2f; torch %8.2f ms, ratio %.2f)\n", stage.c_str(), row.ours,
                row.limit, row.ratio, row.torch, row.vs_torch);
    std::fflush(stdout);
}

// Where a one-node step's time goes, phase by phase (one node a layer, five phases each), averaged over steps:
// how long a phase takes from its first worker's start to its last worker's end, each worker's share of the work,
// how long it waits for the phase's end and how often it sleeps then; the lag from the compute's start to each
// worker's first phase and from its last phase to the compute's end (the graph's own wake-up and barrier).
void phase_profile(DecodeStage & g, int threads) {
    constexpr int kSteps = 20, kKinds = 5;
    const int phases = kKinds * DecodeStage::LAYERS;
    harkwell::step_layer::PhaseLog log;
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    std::vector<double> span(kKinds), work(kKinds * threads), wait(kKinds * threads), sleeps(kKinds * threads);
    std::vector<double> lead(threads), tail(threads);
    double total = 0;
    g.record(&log);
    for (int s = 0; s < kSteps; ++s) {
        log.reset(threads, phases);
        const int64_t t0 = now();
        g.step();
        const int64_t t1 = now();
        total += (t1 - t0) / 1e3;
        for (int w = 0; w < threads; ++w) {
            lead[w] += (log.marks[static_cast<size_t>(w) * phases].start - t0) / 1e3;
            tail[w] += (t1 - log.marks[static_cast<size_t>(w) * phases + phases - 1].worked) / 1e3;
        }
        for (int p = 0; p < phases; ++p) {
            int64_t first = INT64_MAX, last = 0;
            for (int w = 0; w < threads; ++w) {
                const auto & m = log.marks[static_cast<size_t>(w) * phases + p];
                work[p % kKinds * threads + w] += (m.worked - m.start) / 1e3;
                wait[p % kKinds * threads + w] += (m.waited - m.worked) / 1e3;
                sleeps[p % kKinds * threads + w] += m.slept;
                first = std::min(first, m.start);
                last = std::max(last, m.worked);
            }
            span[p % kKinds] += (last - first) / 1e3;
        }
    }
    g.record(nullptr);
    std::printf("    phases of a step at %d threads, us a step (sum over %d layers), mean of %d steps: step %.0f\n", threads,
                DecodeStage::LAYERS, kSteps, total / kSteps);
    const char * names[kKinds] = {"q/k/v", "attention", "out", "gated", "down"};
    for (int k = 0; k < kKinds; ++k) {
        std::printf("      %-9s span %6.0f | work", names[k], span[k] / kSteps);
        for (int w = 0; w < threads; ++w) std::printf(" %6.0f", work[k * threads + w] / kSteps);
        std::printf(" | wait");
        for (int w = 0; w < threads; ++w) std::printf(" %5.0f", wait[k * threads + w] / kSteps);
        std::printf(" | sleeps");
        for (int w = 0; w < threads; ++w) std::printf(" %4.1f", sleeps[k * threads + w] / kSteps);
        std::printf("\n");
    }
    std::printf("      lead to the first phase");
    for (int w = 0; w < threads; ++w) std::printf(" %5.0f", lead[w] / kSteps);
    std::printf(" | tail after the last");
    for (int w = 0; w < threads; ++w) std::printf(" %5.0f", tail[w] / kSteps);
    std::printf("\n");
    std::fflush(stdout);
}

// The same step on ggml's row kernels and on core/step_rows', interleaved, several steps a round.
void row_kernel_gain(DecodeStage & g) {
    const auto steps = [&](bool own) {
        harkwell::step_rows::set_enabled(own);
        const double ms = steps_ms(g);
        harkwell::step_rows::set_enabled(true);
        return ms;
    };
    std::vector<double> a, b, r;
    for (int i = 0; i < g_opt.rounds; ++i) {
        b.push_back(steps(false));
        a.push_back(steps(true));
        r.push_back(b.back() / a.back());
    }
    std::printf("    ggml's row kernels / ours: %.2f / %.2f ms a step, ratio %.2f\n", median(b), median(a), median(r));
    std::fflush(stdout);
}

// The same one-node step on the graph's own workers (ggml's, waking for each compute) against the cache's workers
// that stay between steps (the graph on one thread), interleaved, several steps a round.
void own_workers_gain(int hidden, ggml_type type, DecodeStage & own) {
    DecodeStage graphs(g_opt.threads, hidden, type, true, false);
    const auto steps = [](DecodeStage & g) { return steps_ms(g); };
    std::vector<double> a, b, r;
    for (int i = 0; i < g_opt.rounds; ++i) {
        b.push_back(steps(graphs));
        a.push_back(steps(own));
        r.push_back(b.back() / a.back());
    }
    std::printf("    on the graph's workers / the step's own: %.2f / %.2f ms a step, ratio %.2f\n", median(b), median(a),
                median(r));
    std::fflush(stdout);
}

// The same step with each layer in five nodes against one node a layer, interleaved, several steps a round:
// what the layer node's own barrier saves over ggml's barrier after every node.
void layer_node_gain(int hidden, ggml_type type, DecodeStage & one) {
    DecodeStage five(g_opt.threads, hidden, type, false);
    const auto steps = [](DecodeStage & g) { return steps_ms(g); };
    std::vector<double> a, b, r;
    for (int i = 0; i < g_opt.rounds; ++i) {
        b.push_back(steps(five));
        a.push_back(steps(one));
        r.push_back(b.back() / a.back());
    }
    std::printf("    five nodes a layer / one node: %.2f / %.2f ms a step, ratio %.2f (%d / %d nodes a step)\n", median(b),
                median(a), median(r), five.compute_nodes(), one.compute_nodes());
    std::fflush(stdout);
}

void stage_decode() {
    for (int hidden : {1024, 2048}) {
        for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K}) {
            const std::string name = "decode step h" + std::to_string(hidden) + " " + ggml_type_name(type);
            if (!selected(name) && !selected("decode")) continue;
            DecodeStage g(g_opt.threads, hidden, type);
            const double bytes = static_cast<double>(g.bytes_per_step());
            char stage[96];
            std::snprintf(stage, sizeof stage, "%s x%d layers (%.0f MB/step)", name.c_str(), DecodeStage::LAYERS,
                          bytes / 1e6);
            // The bound is probed again each round: it moves with the machine's load as the step does.
            measure_decode(stage, g, bytes, "decode_" + std::to_string(hidden));
            if (g_opt.profile) {
                phase_profile(g, g_opt.threads);
                if (g_opt.threads > 1) {
                    g.set_threads(1);
                    phase_profile(g, 1);
                    g.set_threads(g_opt.threads);
                }
            }
            row_kernel_gain(g);
            if (g_opt.threads > 1) own_workers_gain(hidden, type, g);
            layer_node_gain(hidden, type, g);
            if (g_opt.threads > 1) decode_thread_scaling(g);
        }
    }
}

// How fast one core sums weight rows against an input already in its caches (256 KB of rows of 2048 values), with
// ggml's row kernel and with each path of core/step_rows this CPU runs, against the read bandwidth's share of a core
// at N threads: a kernel slower than that share cannot keep a step at the memory's rate whatever the rest does, and
// one at twice the share keeps it there on a machine with twice this bandwidth (goal: rate / share >= 2). Each
// round times ggml's, every path's and the bandwidth once; a ratio is the median of the rounds' ratios.
struct RowKernelLine {
    std::string what;
    double rate, share, ratio;
};
std::vector<RowKernelLine> g_row_kernels;

void stage_row_kernels() {
    if (!selected("row kernels") && !selected("decode step")) return;
    namespace sr = harkwell::step_rows;
    constexpr int64_t n = 2048;
    std::mt19937 rng(9);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x(n);
    for (float & v : x) v = nd(rng);
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        const auto * traits = ggml_get_type_traits_cpu(type);
        const size_t stride = ggml_row_size(type, n);
        const int64_t rows = (int64_t{256} << 10) / static_cast<int64_t>(stride);
        std::vector<float> values(static_cast<size_t>(n * rows));
        for (float & v : values) v = 0.05f * nd(rng);
        std::vector<char> w(stride * rows), converted(ggml_row_size(traits->vec_dot_type, n));
        ggml_quantize_chunk(type, values.data(), w.data(), 0, rows, n, nullptr);
        ggml_get_type_traits_cpu(traits->vec_dot_type)->from_float(x.data(), converted.data(), n);
        std::vector<const sr::Kernel *> kernels{nullptr};  // null: ggml's
        for (const sr::Path p : sr::kPaths)
            if (const sr::Kernel * k = sr::path_kernel(p, type)) kernels.push_back(k);
        // on 64-byte lines, as a step's products keep them
        std::vector<std::vector<char>> buffers(kernels.size());
        std::vector<char *> prepared(kernels.size());
        for (size_t i = 1; i < kernels.size(); ++i) {
            buffers[i].resize(kernels[i]->prepared_bytes(n) + 64);
            prepared[i] = buffers[i].data() + (64 - reinterpret_cast<uintptr_t>(buffers[i].data()) % 64) % 64;
            kernels[i]->prepare(converted.data(), n, prepared[i]);
        }
        std::vector<float> out(static_cast<size_t>(rows));
        constexpr int kPasses = 200;
        const auto rate = [&](size_t i) {
            const sr::Kernel * k = kernels[i];
            const double ms = time_ms([&] {
                for (int p = 0; p < kPasses; ++p) {
                    if (k != nullptr) {
                        k->rows(w.data(), stride, rows, n, prepared[i], out.data());
                    } else {
                        for (int64_t r = 0; r < rows; ++r)
                            traits->vec_dot(static_cast<int>(n), &out[r], 0, w.data() + r * stride, 0, converted.data(), 0, 1);
                    }
                }
            });
            return static_cast<double>(stride * rows) * kPasses / (ms * 1e6);
        };
        std::vector<std::vector<double>> rates(kernels.size()), ratios(kernels.size());
        std::vector<double> shares;
        for (int r = 0; r < g_opt.rounds; ++r) {
            shares.push_back(bench::read_bandwidth(g_opt.threads) / g_opt.threads);
            for (size_t i = 0; i < kernels.size(); ++i) {
                rates[i].push_back(rate(i));
                ratios[i].push_back(rates[i].back() / shares.back());
            }
        }
        const sr::Kernel * in_use = sr::kernel_for(type);
        for (size_t i = 0; i < kernels.size(); ++i) {
            const std::string what = std::string("row kernel ") + ggml_type_name(type) + " " +
                                     (kernels[i] != nullptr ? kernels[i]->path : "ggml's") +
                                     (kernels[i] != nullptr && kernels[i] == in_use ? " (in use)" : "");
            g_row_kernels.push_back({what, median(rates[i]), median(shares), median(ratios[i])});
            std::printf("%-46s one core, rows in cache: %5.1f GB/s, %.2fx the read bandwidth's share of a core at %d "
                        "threads (%.1f GB/s; goal >= 2: %s)\n",
                        what.c_str(), median(rates[i]), median(ratios[i]), g_opt.threads, median(shares),
                        kernels[i] == nullptr ? "-" : verdict(2.0 / median(ratios[i]), 1.0));
        }
    }
    std::fflush(stdout);
}

void print_row_kernels() {
    if (g_row_kernels.empty()) return;
    std::printf("\n%-46s %9s %9s %6s %6s\n", "row kernel (one core, rows in cache)", "GB/s", "share", "ratio", "goal");
    for (const RowKernelLine & l : g_row_kernels)
        std::printf("%-46s %9.1f %9.1f %6.2f %6s %-7s\n", l.what.c_str(), l.rate, l.share, l.ratio,
                    l.what.find("ggml's") != std::string::npos ? "" : ">= 2",
                    l.what.find("ggml's") != std::string::npos ? "" : verdict(2.0 / l.ratio, 1.0));
}

// What N workers gain over one, interleaved (ours only: that they gain at all).
void thread_gain(const char * name, const std::function<void()> & one, const std::function<void()> & many) {
    if (g_opt.threads < 2) return;
    std::vector<double> gain;
    for (int i = 0; i < g_opt.rounds; ++i) {
        const double t1 = time_ms(one);
        gain.push_back(t1 / time_ms(many));
    }
    std::printf("%s, 1 -> %d threads: speed-up %.2f\n", name, g_opt.threads, median(gain));
}

void stage_frontends() {
    if (selected("log-mel")) {
        const std::vector<float> pcm = test_audio(30.0);
        const harkwell::MelFrontend fe(whisper_mel());
        std::vector<float> out;
        int mels = 0, frames = 0;
        const auto one = [&] { fe.compute(pcm.data(), static_cast<int>(pcm.size()), out, mels, frames, 1); };
        measure("log-mel 30 s n_fft 400 (80 mels), 1 thread", "torch", 1.0, "logmel400_1", one, [] { return NAN; },
                g_torch1_warm);
        measure("  the same, torch's allocator cold", "torch", 1.0, "logmel400_1", one, [] { return NAN; }, g_torch1_cold);
        const auto many = [&] { fe.compute(pcm.data(), static_cast<int>(pcm.size()), out, mels, frames, g_opt.threads); };
        measure("log-mel 30 s n_fft 400 (80 mels)", "torch", 1.0, "logmel400", many, [] { return NAN; });
        thread_gain("log-mel 30 s n_fft 400", one, many);
        // One thread must mean one busy core: CPU time over wall time.
        for (int n_fft : {512, 400}) {
            harkwell::MelConfig c = whisper_mel();
            c.n_fft = n_fft;
            const harkwell::MelFrontend one(c);
            std::vector<double> ratio;
            for (int i = 0; i < g_opt.rounds; ++i) {
                const double c0 = cpu_ms();
                const double wall = time_ms([&] { one.compute(pcm.data(), static_cast<int>(pcm.size()), out, mels, frames, 1); });
                ratio.push_back((cpu_ms() - c0) / wall);
            }
            std::printf("log-mel n_fft %d, n_threads 1: CPU time / wall time %.2f (goal ~1)\n", n_fft, median(ratio));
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
        const auto one = [&] { fe.compute(pcm.data(), static_cast<int>(pcm.size()), out, 1); };
        measure("Kaldi fbank 60 s (80 mels), 1 thread", "torch", 1.0, "kaldi_fbank", one, [] { return NAN; },
                g_torch1_warm);
        measure("  the same, torch's allocator cold", "torch", 1.0, "kaldi_fbank", one, [] { return NAN; }, g_torch1_cold);
        thread_gain("Kaldi fbank 60 s", one, [&] { fe.compute(pcm.data(), static_cast<int>(pcm.size()), out, g_opt.threads); });
    }
}

}  // namespace

int main(int argc, char ** argv) {
    bench::start_as_the_app(argv);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--threads=", 0) == 0) g_opt.threads = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--rounds=", 0) == 0) g_opt.rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--only=", 0) == 0) g_opt.only = a.substr(7);
        else if (a == "--no-torch") g_opt.torch = false;
        else if (a == "--profile") g_opt.profile = true;
        else {
            std::fprintf(stderr, "usage: %s [--threads=N] [--rounds=N] [--only=SUBSTRING] [--no-torch] [--profile]\n",
                         argv[0]);
            return 2;
        }
    }
    const auto * variant = harkwell::ggml_cpu::ensure_loaded();
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("threads %d, rounds %d, ggml CPU variant %s, OpenBLAS kernel %s%s, worker wait %s, load %.1f\n",
                g_opt.threads, g_opt.rounds, variant != nullptr ? variant->name.c_str() : "none",
                bench::blas_kernel().c_str(),
                std::getenv("OPENBLAS_CORETYPE") != nullptr ? " (forced by OPENBLAS_CORETYPE)" : "",
                bench::worker_wait_policy().c_str(), load[0]);
    std::printf("%s\n", bench::cpu_paths().c_str());
    std::printf("read bandwidth (%d threads): %.1f GB/s\n", g_opt.threads, bench::read_bandwidth(g_opt.threads));
    Torch torch(g_opt.threads);
    g_torch = &torch;
    const bool fronts = selected("log-mel") || selected("fbank");
    Torch torch1_warm(fronts ? 1 : 0, {{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_NUM_THREADS", "1"},
                                       {"MALLOC_MMAP_THRESHOLD_", "1073741824"}, {"MALLOC_TRIM_THRESHOLD_", "1073741824"}});
    Torch torch1_cold(fronts ? 1 : 0, {{"OPENBLAS_NUM_THREADS", "1"}, {"OMP_NUM_THREADS", "1"}});
    g_torch1_warm = &torch1_warm;
    g_torch1_cold = &torch1_cold;
    stage_conformer();
    stage_sanm();
    stage_encoder();
    stage_row_kernels();
    stage_decode();
    stage_frontends();
    if (g_opt.torch && std::all_of(g_rows.begin(), g_rows.end(), [](const Row & r) { return std::isnan(r.torch); }))
        std::printf("(torch not available: no torch column)\n");
    ::getloadavg(load, 3);
    print_rows();
    print_row_kernels();
    std::printf("load at the end %.1f\n", load[0]);
    return 0;
}
