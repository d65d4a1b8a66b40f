// Qwen3-ASR 1.7B at full size on the CPU: a random model with the published geometry and a Q5_K_M-like mix of
// weight types (Q5_K, Q6_K for the embedding and some V / feed-forward output matrices, F16 convolutions),
// written by the family kit at bench time (never committed). Prints the encoder time per 10 s of audio, the
// decode time per token next to the memory-bandwidth bound measured in the same run (bytes one step reads /
// this machine's read bandwidth; target: within 1.5x), the real-time factor for 10 s and 60 s, and the peak RSS.
//
//   qwen3_asr_bench [threads=4] [model path]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_llm.h"
#include "ggml-backend.h"
#include "harkwell.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"

namespace qa = harkwell::qwen3_asr;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string ensure_model(const std::string & given) {
    if (!given.empty()) return given;
    const fs::path path = fs::path(BENCH_TMP) / "qwen3_asr_full_q5_k_m.gguf";
    if (fs::exists(path)) return path.string();
    fs::create_directories(path.parent_path());
    const std::string cmd = std::string("cd '") + QUORVEL_SOURCE_DIR + "' && '" + QUORVEL_PYTHON +
                            "' -m tools.harkwell_kit.make_model qwen3_asr --size full --type q5_k_m --out '" +
                            path.string() + ".part' && mv '" + path.string() + ".part' '" + path.string() + "'";
    std::fprintf(stderr, "writing the full-size model (several minutes): %s\n", path.c_str());
    if (std::system(cmd.c_str()) != 0) return {};
    return path.string();
}

// Speech-like test signal: a few drifting tones under noise.
std::vector<float> audio(int seconds) {
    std::vector<float> x(static_cast<size_t>(seconds) * 16000);
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 40 * std::sin(t)) * t) +
                                  0.1 * std::sin(2 * M_PI * 1300 * t) + 0.02 * ((seed >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

// Read bandwidth of this machine with `threads` readers over a buffer far larger than the caches (GB/s).
double read_bandwidth(int threads) {
    const size_t n = (size_t{1} << 30) / sizeof(uint64_t);
    std::vector<uint64_t> buf(n);
    std::iota(buf.begin(), buf.end(), uint64_t{1});
    double best = 0.0;
    for (int rep = 0; rep < 5; ++rep) {
        std::vector<uint64_t> sums(static_cast<size_t>(threads));
        std::vector<std::thread> pool;
        const auto t0 = Clock::now();
        for (int t = 0; t < threads; ++t) {
            pool.emplace_back([&, t] {
                const size_t begin = n * t / threads, end = n * (t + 1) / threads;
                uint64_t s = 0;
                for (size_t i = begin; i < end; ++i) s += buf[i];
                sums[static_cast<size_t>(t)] = s;
            });
        }
        for (auto & th : pool) th.join();
        const double sec = ms_since(t0) / 1000.0;
        if (std::accumulate(sums.begin(), sums.end(), uint64_t{0}) == 42) std::puts("");  // keep the reads
        best = std::max(best, static_cast<double>(n * sizeof(uint64_t)) / sec / 1e9);
    }
    return best;
}

// Weight bytes one decode step reads: every decoder layer's matrices and norms, the final norm and the tied head.
double step_weight_bytes(const qa::QwenAsrModel & m) {
    double bytes = static_cast<double>(ggml_nbytes(m.w.token_embd)) + ggml_nbytes(m.w.output_norm);
    for (const auto & v : m.dec_views)
        for (const ggml_tensor * t : {v.attn_norm, v.ffn_norm, v.wq, v.wk, v.wv, v.wo, v.q_norm, v.k_norm, v.ffn_gate_up,
                                      v.ffn_down})
            if (t != nullptr) bytes += static_cast<double>(ggml_nbytes(t));
    return bytes;
}

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const std::string path = ensure_model(argc > 2 ? argv[2] : "");
    if (path.empty()) {
        std::fprintf(stderr, "could not write the model\n");
        return 1;
    }
    harkwell_log_set([](harkwell_log_level level, const char * text, void *) {
        if (level == HARKWELL_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
    }, nullptr);
    harkwell_model_load_params lp;
    harkwell_model_load_params_init(&lp);
    lp.backend = HARKWELL_BACKEND_CPU;
    harkwell_model * model = nullptr;
    auto t0 = Clock::now();
    if (harkwell_model_load_file(path.c_str(), &lp, &model) != HARKWELL_OK) return 1;
    const double load_ms = ms_since(t0);
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    sp.n_threads = threads;
    harkwell_session * session = nullptr;
    if (harkwell_session_init(model, &sp, &session) != HARKWELL_OK) return 1;
    const auto & m = static_cast<const qa::QwenAsrModel &>(*model);
    auto & s = static_cast<qa::QwenAsrSession &>(*session);

    // Front end and encoder on 10 s, timed apart.
    const std::vector<float> ten = audio(10);
    double mel_ms = 1e30, enc_ms = 1e30;
    int n_rows = 0;
    for (int rep = 0; rep < 3; ++rep) {
        t0 = Clock::now();
        int n_mels = 0, n_frames = 0;
        if (m.frontend->compute(ten.data(), static_cast<int>(ten.size()), s.mel, n_mels, n_frames, threads) != 0) return 1;
        mel_ms = std::min(mel_ms, ms_since(t0));
        const qa::EncoderTiming t = qa::compute_encoder_timing(n_frames, m.hp);
        int64_t us = 0;
        if (qa::encode_utterance(s, m, t, us) != HARKWELL_OK) return 1;
        enc_ms = std::min(enc_ms, us / 1000.0);
        n_rows = t.total_tokens;
        s.release_scratch();
    }

    // Whole runs: the random decoder never writes its end token, so each run decodes to the 256-token cap.
    auto rtf = [&](int seconds, double & run_ms) {
        const std::vector<float> x = audio(seconds);
        t0 = Clock::now();
        const harkwell_status st = harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr);
        run_ms = ms_since(t0);
        if (st != HARKWELL_OK && st != HARKWELL_ERR_OUTPUT_TRUNCATED) std::fprintf(stderr, "run status %d\n", st);
        return run_ms / (seconds * 1000.0);
    };
    double run10 = 0, run60 = 0;
    const double rtf10 = rtf(10, run10);
    const double rtf60 = rtf(60, run60);

    // Decode steps alone, through the step graph a run of 10 s uses (1024 cache rows), after a prompt's rows.
    const int n_steps = 64, start = n_rows + 15;
    if (qa::reset_compute_ctx(s, 8) != HARKWELL_OK || qa::ensure_sched(s, m) != HARKWELL_OK) return 1;
    const int max_n_kv = 1024;
    const auto sg = qa::build_step_graph(s.compute_ctx, m, s.kv, max_n_kv, s.dec_use_flash);
    ggml_backend_sched_reset(s.sched);
    if (sg.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return 1;
    harkwell::audio_llm::StepRunner runner(s.sched, sg);
    int32_t token = 100, next = 0;
    (void)runner(token, start, next);  // warm-up
    t0 = Clock::now();
    for (int i = 1; i <= n_steps; ++i)
        if (runner(next, start + i, next) != HARKWELL_OK) return 1;
    const double step_ms = ms_since(t0) / n_steps;
    const double cache_bytes = 2.0 * max_n_kv * ggml_element_size(s.kv.k) * m.hp.dec_n_kv_heads * m.hp.dec_head_dim *
                               m.hp.dec_n_layers;  // K and V rows the step attends to
    s.release_scratch();

    const double weights = step_weight_bytes(m);
    const double bw = read_bandwidth(threads);
    const double bound_ms = weights / (bw * 1e9) * 1e3;
    const double bound_kv_ms = (weights + cache_bytes) / (bw * 1e9) * 1e3;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);

    std::printf("qwen3_asr full-size (1.7B, Q5_K_M-like), %d threads, load %.0f ms\n", threads, load_ms);
    std::printf("per 10 s of audio: front end %.1f ms, encoder %.1f ms (%d audio rows)\n", mel_ms, enc_ms, n_rows);
    std::printf("decode per token: %.2f ms\n", step_ms);
    std::printf("step reads %.1f MB of weights + %.1f MB of cache rows; read bandwidth %.2f GB/s; bound %.2f ms/token "
                "(weights only: %.2f); ratio %.2f (target <= 1.5)\n",
                weights / 1e6, cache_bytes / 1e6, bw, bound_kv_ms, bound_ms, step_ms / bound_kv_ms);
    std::printf("real-time factor 10 s: %.3f (%.0f ms), 60 s: %.3f (%.0f ms), each to the 256-token cap\n", rtf10, run10,
                rtf60, run60);
    std::printf("peak RSS: %.0f MB\n", ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
