// Whisper at whisper-base size on the CPU: a random model with the published geometry and vocabulary layout,
// written by the family kit at bench time (never committed). Prints the encoder time per 30 s window, the
// decode time per token (the step graph and the host rules), the real-time factor on 60 s and the peak RSS.
// Greedy decoding, one attempt per window, so the numbers do not depend on the fallback schedule.
//
//   whisper_bench [threads=4] [type=f16|q8_0|f32] [model path]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "harkwell.h"
#include "models/whisper/run_common.h"
#include "models/whisper/whisper.h"

namespace wh = harkwell::whisper;
using bench::Clock;
using bench::ms_since;

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    const std::string type = argc > 2 ? argv[2] : "f16";
    const std::string path = bench::ensure_kit_model(argc > 3 ? argv[3] : "", "whisper_base_" + type + ".gguf",
                                                       "whisper --size base --type " + type,
                                                       "writing the whisper-base-sized model");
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
    const auto & m = static_cast<const wh::WhisperModel &>(*model);
    auto & s = static_cast<wh::WhisperSession &>(*session);

    // The encoder on one whole 30 s window (the front end apart), best of three.
    std::vector<float> x = bench::speech_like(30);
    std::vector<float> bins;
    int n_mels = 0, n_frames = 0;
    if (m.mel->compute(x.data(), static_cast<int>(x.size()), bins, n_mels, n_frames, 0) != 0) return 1;
    const int frames = std::min(n_frames, 3000);
    std::vector<float> window(static_cast<size_t>(n_mels) * 3000, 0.0f);
    for (int b = 0; b < n_mels; ++b)
        for (int t = 0; t < frames; ++t)
            window[static_cast<size_t>(t) * n_mels + b] = bins[static_cast<size_t>(b) * n_frames + t];
    double enc_ms = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        int T_enc = 0;
        t0 = Clock::now();
        if (wh::run_whisper_encoder_on_window(s, m, window.data(), n_mels, 3000, false, T_enc) != HARKWELL_OK) return 1;
        enc_ms = std::min(enc_ms, ms_since(t0));
    }
    s.release_scratch();

    // A whole 60 s run, greedy; the run's own stage timers give the per-token decode time.
    harkwell_whisper_run_ext ext;
    harkwell_whisper_run_ext_init(&ext);
    ext.temperature_inc = 0.0f;
    harkwell_run_params rp;
    harkwell_run_params_init(&rp);
    rp.language = "en";
    rp.ext = &ext;
    const std::vector<float> minute = bench::speech_like(60);
    t0 = Clock::now();
    const harkwell_status st = harkwell_run(session, minute.data(), static_cast<int32_t>(minute.size()), &rp);
    const double run_ms = ms_since(t0);
    if (st != HARKWELL_OK) std::fprintf(stderr, "run status %d\n", st);
    const auto & p = s.perf;
    int64_t step_us = 0;
    for (int slot : {wh::kPerfStepBuild, wh::kPerfStepAlloc, wh::kPerfStepCompute, wh::kPerfStepGet, wh::kPerfStepHost})
        step_us += p[static_cast<size_t>(slot)].us;
    const int steps = p[wh::kPerfStepCompute].count;
    int64_t run_enc_us = 0;
    for (int slot : {wh::kPerfEncBuild, wh::kPerfEncAlloc, wh::kPerfEncCompute, wh::kPerfEncGet})
        run_enc_us += p[static_cast<size_t>(slot)].us;
    const int encs = std::max(1, static_cast<int>(p[wh::kPerfEncCompute].count));

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("whisper base-sized %s, %d threads, load %.0f ms\n", type.c_str(), threads, load_ms);
    std::printf("encoder per 30 s window: %.1f ms (in the 60 s run: %.1f ms over %d windows)\n", enc_ms,
                static_cast<double>(run_enc_us) / 1000.0 / encs, encs);
    std::printf("decode per token: %.2f ms over %d steps\n", steps > 0 ? static_cast<double>(step_us) / 1000.0 / steps : 0.0,
                steps);
    std::printf("real-time factor 60 s: %.3f (%.0f ms, %d windows)\n", run_ms / 60000.0, run_ms, s.n_chunks);
    std::printf("peak RSS: %.0f MB\n", ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
