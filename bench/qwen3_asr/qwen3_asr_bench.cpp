// Qwen3-ASR 1.7B at full size on the CPU: a random model with the published geometry and a Q5_K_M-like mix of
// weight types (Q5_K, Q6_K for the embedding and some V / feed-forward output matrices, F16 convolutions),
// written by the family kit at bench time (never committed). Prints the encoder time per 10 s of audio, the
// encoder against the sgemm floor of its own products with the 1 -> N thread speed-ups of both (goal within 1.5x),
// the decode time per token next to the memory-bandwidth bound measured in the same run (bytes one step reads /
// this machine's read bandwidth; target: within 1.5x), the real-time factor for 10 s and 60 s, and the peak RSS.
// Decode steps and bandwidth probes alternate over rounds (figures are medians, the ratio the median of the rounds'
// ratios); each round also times the steps on ggml's own row kernels. --decode-only skips the whole runs;
// --encoder-only stops after the encoder's line; --profile adds where the encoder's time goes, node by node.
//
//   qwen3_asr_bench [threads=4] [model path] [--rounds=N] [--decode-only] [--encoder-only] [--profile]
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
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"

namespace qa = harkwell::qwen3_asr;
using bench::Clock;
using bench::ms_since;

namespace {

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
    bench::start_as_the_app(argv);
    const bench::FamilyArgs args = bench::family_args(argc, argv);
    const int threads = args.threads, rounds = args.rounds;
    const bool decode_only = args.decode_only;
    const std::string path = bench::ensure_kit_model(args.model, "qwen3_asr_full_q5_k_m.gguf",
                                                       "qwen3_asr --size full --type q5_k_m",
                                                       "writing the full-size model (several minutes)");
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
    const auto & m = static_cast<const qa::QwenAsrModel &>(*model);
    auto & s = static_cast<qa::QwenAsrSession &>(*session);

    // Front end and encoder on 10 s, timed apart.
    const std::vector<float> ten = bench::speech_like(10);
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
    // The encoder against the sgemm floor of the products it computes (read from its graph as it runs).
    bench::EncoderRounds er;
    if (!decode_only) {
        const qa::EncoderTiming t = qa::compute_encoder_timing(static_cast<int>(s.mel.size()) / m.hp.enc_num_mel_bins, m.hp);
        if (!bench::encoder_figures(s, m.weights.plan, threads, rounds, args.profile,
                                    [&](int64_t & us) { return qa::encode_utterance(s, m, t, us); }, er))
            return 1;
    }
    if (args.encoder_only) {
        bench::print_encoder_only("encoder per 10 s of audio", er, threads);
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

    // Decode steps alone, through the step graph a run of 10 s uses (1024 cache rows), after a prompt's rows.
    constexpr int kSteps = 16;
    const int start = n_rows + 15;
    if (harkwell::scratch::reset_ctx(s, 8) != HARKWELL_OK || harkwell::scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return 1;
    const int max_n_kv = 1024;
    harkwell::causal_lm::use_step_pool(s.kv, threads);  // as a run does
    const auto sg = qa::build_step_graph(s.compute_ctx, m, s.kv, max_n_kv, s.dec_use_flash);
    ggml_backend_sched_reset(s.sched);
    if (sg.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return 1;
    harkwell::audio_llm::StepRunner runner(s.sched, sg);
    int32_t next = 100, position = start;
    bool failed = false;
    const auto step = [&] { failed = runner(next, position++, next) != HARKWELL_OK || failed; };
    // The K and V rows a step reads: those the mask opens, up to its position (the middle one of the rounds').
    const int steps_run = 2 * kSteps * (rounds + 1);
    const double cache_bytes = 2.0 * (start + steps_run / 2 + 1) * ggml_element_size(s.kv.k) * m.hp.dec.n_kv_heads *
                               m.hp.dec.head_dim * m.hp.dec.n_layers;
    const double weights = step_weight_bytes(m);
    if (start + steps_run >= max_n_kv) return 1;
    const bench::StepRounds d = bench::step_against_bound(step, weights + cache_bytes, threads, rounds, kSteps);
    if (failed) return 1;
    const int nodes = bench::computing_nodes(sg.graph);
    s.release_scratch();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);

    std::printf("qwen3_asr full-size (1.7B, Q5_K_M-like), %d threads, load %.0f ms\n", threads, load_ms);
    std::printf("%s\n", bench::cpu_paths().c_str());
    std::printf("per 10 s of audio: front end %.1f ms, encoder %.1f ms (%d audio rows)\n", mel_ms, enc_ms, n_rows);
    if (!decode_only) bench::print_encoder_rounds("encoder per 10 s of audio", er, threads);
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
