// Moss at full size on the CPU: a random Q8_0 model (Whisper-medium-size encoder over 30 s chunks, a 0.6B-class
// decoder) written by the family kit at bench time, never committed. Prints the audio path per 30 s chunk, the
// decode time per token against the memory-bandwidth bound (weight bytes one step reads / this machine's
// measured read bandwidth; target within 1.5x), the real-time factor of a 30 s and a 60 s run, and peak RSS.
//
//   moss_bench [threads=4] [model path]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "harkwell.h"
#include "models/moss/moss.h"

namespace ms = harkwell::moss;
using bench::Clock;
using bench::ms_since;

namespace {

double step_weight_bytes(const ms::MossModel & m) {
    double bytes = static_cast<double>(ggml_nbytes(m.w.token_embd)) + ggml_nbytes(m.w.output_norm);
    for (const auto & v : m.dec_views)
        for (const ggml_tensor * t : {v.attn_norm, v.ffn_norm, v.wq, v.wk, v.wv, v.wo, v.q_norm, v.k_norm, v.ffn_gate_up,
                                      v.ffn_down})
            if (t != nullptr) bytes += static_cast<double>(ggml_nbytes(t));
    return bytes;
}

}  // namespace

int main(int argc, char ** argv) {
    bench::start_as_the_app(argv);
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const std::string path = bench::ensure_kit_model(argc > 2 ? argv[2] : "", "moss_full_q8_0.gguf",
                                                       "moss --size full --type q8_0", "writing the full-size model (a few minutes)");
    if (path.empty()) {
        std::fprintf(stderr, "could not write the model\n");
        return 1;
    }
    bench::Opened opened;
    if (!bench::open_cpu(path, threads, opened)) return 1;
    harkwell_model * model = opened.model;
    harkwell_session * session = opened.session;
    const double load_ms = opened.load_ms;
    auto t0 = Clock::now();
    const auto & m = static_cast<const ms::MossModel &>(*model);
    auto & s = static_cast<ms::MossSession &>(*session);

    const std::vector<float> chunk = bench::speech_like(30, false);
    double enc_ms = 1e30;
    for (int rep = 0; rep < 2; ++rep) {
        std::vector<float> emb;
        int32_t T = 0;
        int64_t mel_us = 0, enc_us = 0;
        t0 = Clock::now();
        if (ms::encode_one(s, m, chunk.data(), static_cast<int32_t>(chunk.size()), false, emb, T, mel_us, enc_us) != 0)
            return 1;
        enc_ms = std::min(enc_ms, ms_since(t0));
        s.release_scratch();
    }

    // Whole runs: the random decoder never writes its end token, so each run decodes to its cap.
    auto rtf = [&](int seconds, double & run_ms) {
        const std::vector<float> x = bench::speech_like(seconds, false);
        t0 = Clock::now();
        const harkwell_status st = harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr);
        run_ms = ms_since(t0);
        if (st != HARKWELL_OK && st != HARKWELL_ERR_OUTPUT_TRUNCATED) std::fprintf(stderr, "run status %d\n", st);
        return run_ms / (seconds * 1000.0);
    };
    double run30 = 0, run60 = 0;
    const double rtf30 = rtf(30, run30);
    const double steps30 = ms::generation_cap(375);
    const double rtf60 = rtf(60, run60);

    // Decode steps alone through the run's step graph.
    const int n_steps = 64, start = 400;
    if (harkwell::scratch::reset_ctx(s, 8) != HARKWELL_OK || harkwell::scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return 1;
    const ms::MossStepGraph g = ms::build_step_graph(s.compute_ctx, m, s.kv, s.kv.n_ctx, s.dec_use_flash);
    ggml_backend_sched_reset(s.sched);
    if (g.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, g.graph)) return 1;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(g.n_kv), ggml_fp32_to_fp16(-INFINITY));
    std::fill_n(mask.begin(), start + n_steps + 1, ggml_fp32_to_fp16(0.0f));
    double step_ms = 0;
    for (int i = 0; i <= n_steps; ++i) {
        if (i == 1) t0 = Clock::now();  // the first step warms up
        const int32_t token = 100, pos = start + i;
        const int64_t row = pos;
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return 1;
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    }
    step_ms = ms_since(t0) / n_steps;
    s.release_scratch();

    const double bytes = step_weight_bytes(m);
    const double bw = bench::read_bandwidth(threads);
    const double bound_ms = bytes / (bw * 1e9) * 1e3;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("moss full-size Q8_0, %d threads, load %.0f ms\n", threads, load_ms);
    std::printf("audio path (front end + encoder + adaptor) per 30 s chunk: %.1f ms\n", enc_ms);
    std::printf("decode per token: %.2f ms\n", step_ms);
    std::printf("step weight bytes: %.1f MB, read bandwidth: %.2f GB/s, bound: %.2f ms/token, ratio: %.2f (target <= 1.5)\n",
                bytes / 1e6, bw, bound_ms, step_ms / bound_ms);
    std::printf("real-time factor 30 s: %.3f (%.0f ms, cap %.0f tokens), 60 s: %.3f (%.0f ms)\n", rtf30, run30, steps30,
                rtf60, run60);
    std::printf("peak RSS: %.0f MB\n", ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
