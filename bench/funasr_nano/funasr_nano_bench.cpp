// FunASR-Nano at full size on the CPU: a random Q8_0 model with the published geometry, written by the family
// kit at bench time (never committed). Prints the encoder time per 10 s of audio (and against the sgemm floor of its
// own products with the 1 -> N thread speed-ups of both: goal within 1.5x), the decode time per token,
// the real-time factor for 10 s and 60 s, the peak RSS, and the decode time against the memory-bandwidth bound
// (weight and cache bytes one step reads / this machine's measured read bandwidth). Target: decode within 1.5x the
// bound. Decode steps and bandwidth probes alternate over rounds (figures are medians, the ratio the median of the
// rounds' ratios); each round also times the steps on ggml's own row kernels. --decode-only skips the whole runs;
// --encoder-only stops after the encoder's line; --profile adds where the encoder's time goes, node by node.
//
//   funasr_nano_bench [threads=4] [model path] [--rounds=N] [--decode-only] [--encoder-only] [--profile]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/audio_llm/audio_llm.h"
#include "core/session_scratch.h"
#include "ggml-backend.h"
#include "harkwell.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/funasr_nano/run_steps.h"

namespace fn = harkwell::funasr_nano;
using bench::Clock;
using bench::ms_since;

namespace {

// Bytes one decode step reads: every decoder layer's matrices, the norms and the tied head.
double step_weight_bytes(const fn::FunAsrNanoModel & m) {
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
    const bench::FamilyArgs args = bench::family_args(argc, argv);
    const int threads = args.threads, rounds = args.rounds;
    const bool decode_only = args.decode_only;
    const std::string path = bench::ensure_kit_model(args.model, "funasr_nano_full_q8_0.gguf",
                                                       "funasr_nano --size full --type q8_0",
                                                       "writing the full-size model (a few minutes)");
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
    const auto & m = static_cast<const fn::FunAsrNanoModel &>(*model);
    auto & s = static_cast<fn::FunAsrNanoSession &>(*session);

    // Encoder and adaptor on 10 s (front end included, as a run does it).
    const std::vector<float> ten = bench::speech_like(10);
    double enc_ms = 1e30;
    int T = 0;
    for (int rep = 0; rep < 3; ++rep) {
        t0 = Clock::now();
        T = m.frontend->compute(ten.data(), static_cast<int>(ten.size()), s.features);
        int64_t us = 0;
        if (fn::encode_utterance(s, m, T, false, us) != HARKWELL_OK) return 1;
        enc_ms = std::min(enc_ms, ms_since(t0));
        s.release_scratch();
    }
    // The encoder and adaptor against the sgemm floor of the products they compute (read from their graphs).
    bench::EncoderRounds er;
    if (!decode_only) {
        if (!bench::encoder_figures(s, m.weights.plan, threads, rounds, args.profile,
                                    [&](int64_t & us) { return fn::encode_utterance(s, m, T, true, us); }, er))
            return 1;
    }
    if (args.encoder_only) {
        bench::print_encoder_only("encoder + adaptor per 10 s of audio", er, threads);
        harkwell_session_free(session);
        harkwell_model_free(model);
        return 0;
    }

    // Whole runs: the random decoder never writes its end token, so each run decodes to the 256-token cap.
    auto rtf = [&](int seconds, double & run_ms) {
        const std::vector<float> x = bench::speech_like(seconds);
        t0 = Clock::now();
        const harkwell_status st = harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr);
        run_ms = ms_since(t0);
        if (st != HARKWELL_OK && st != HARKWELL_ERR_OUTPUT_TRUNCATED) std::fprintf(stderr, "run status %d\n", st);
        return run_ms / (seconds * 1000.0);
    };
    double run10 = 0, run60 = 0, rtf10 = NAN, rtf60 = NAN;
    if (!decode_only) {
        rtf10 = rtf(10, run10);
        rtf60 = rtf(60, run60);
    }

    // Decode steps alone, through the same step graph a run uses, over a cache holding a prompt's rows.
    constexpr int kSteps = 16;
    const int start = 300;
    if (harkwell::scratch::reset_ctx(s, 8) != HARKWELL_OK || harkwell::scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return 1;
    const int max_n_kv = s.kv.n_ctx;
    harkwell::causal_lm::use_step_pool(s.kv, threads);  // as a run does
    const auto sg = fn::build_step_graph(s.compute_ctx, m, s.kv, max_n_kv, s.dec_use_flash);
    ggml_backend_sched_reset(s.sched);
    if (sg.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return 1;
    harkwell::audio_llm::StepRunner runner(s.sched, sg);
    int32_t next = 100, position = start;
    bool failed = false;
    const auto step = [&] { failed = runner(next, position++, next) != HARKWELL_OK || failed; };
    // The K and V rows a step reads: those the mask opens, up to its position (the middle one of the rounds').
    const int steps_run = 2 * kSteps * (rounds + 1);
    if (start + steps_run >= max_n_kv) return 1;
    const double cache_bytes = 2.0 * (start + steps_run / 2 + 1) * ggml_element_size(s.kv.k) * m.hp.dec.n_kv_heads *
                               m.hp.dec.head_dim * m.hp.dec.n_layers;
    const double weights = step_weight_bytes(m);
    const bench::StepRounds d = bench::step_against_bound(step, weights + cache_bytes, threads, rounds, kSteps);
    if (failed) return 1;
    const int nodes = bench::computing_nodes(sg.graph);
    s.release_scratch();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);

    std::printf("funasr_nano full-size Q8_0, %d threads, load %.0f ms\n", threads, load_ms);
    std::printf("%s\n", bench::cpu_paths().c_str());
    std::printf("encoder (front end + encoder + adaptor) per 10 s: %.1f ms\n", enc_ms);
    if (!decode_only) bench::print_encoder_rounds("encoder + adaptor per 10 s of audio", er, threads);
    std::printf("decode per token: %.2f ms (on ggml's row kernels %.2f ms, %.2fx ours), %d graph nodes a step\n",
                d.step_ms, d.ggml_ms, d.ggml_ratio, nodes);
    std::printf("step reads %.1f MB of weights + %.1f MB of cache rows; read bandwidth %.2f GB/s; bound %.2f ms/token; "
                "ratio %.2f (goal <= 1.5: %s)\n",
                weights / 1e6, cache_bytes / 1e6, d.bandwidth, d.bound_ms, d.ratio, d.ratio <= 1.5 ? "met" : "NOT met");
    std::printf("real-time factor 10 s: %.3f (%.0f ms), 60 s: %.3f (%.0f ms), each to the 256-token cap\n", rtf10, run10,
                rtf60, run60);
    std::printf("peak RSS: %.0f MB\n", ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
