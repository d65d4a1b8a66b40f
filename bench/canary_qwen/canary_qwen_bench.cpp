// Canary-Qwen 2.5B at full size on the CPU: a random Q8_0 model with the published geometry (F16 convolutions,
// promoted to F32 at load), written by the family kit at bench time (never committed). Prints the front end and
// encoder time per 10 s of audio, the decode time per token, the real-time factor of a whole run of 10 s and of
// a batch of four, and the peak RSS.
//
//   canary_qwen_bench [threads=4] [model path]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harkwell.h"
#include "models/canary_qwen/canary_qwen.h"

namespace cq = harkwell::canary_qwen;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string ensure_model(const std::string & given) {
    if (!given.empty()) return given;
    const fs::path path = fs::path(BENCH_TMP) / "canary_qwen_full_q8_0.gguf";
    if (fs::exists(path)) return path.string();
    fs::create_directories(path.parent_path());
    const std::string cmd = std::string("cd '") + QUORVEL_SOURCE_DIR + "' && '" + QUORVEL_PYTHON +
                            "' -m tools.harkwell_kit.make_model canary_qwen --size full --type q8_0 --out '" +
                            path.string() + ".part' && mv '" + path.string() + ".part' '" + path.string() + "'";
    std::fprintf(stderr, "writing the full-size model (several minutes): %s\n", path.c_str());
    if (std::system(cmd.c_str()) != 0) return {};
    return path.string();
}

// Speech-like test signal: drifting tones under noise.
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
    const auto & m = static_cast<const cq::CanaryQwenModel &>(*model);
    auto & s = static_cast<cq::CanaryQwenSession &>(*session);

    const std::vector<float> ten = audio(10);
    double mel_ms = 1e30, enc_ms = 1e30;
    int n_rows = 0;
    for (int rep = 0; rep < 3; ++rep) {
        t0 = Clock::now();
        int n_mels = 0, n_frames = 0;
        if (m.frontend->compute(ten.data(), static_cast<int>(ten.size()), s.mel, n_mels, n_frames, threads) != 0) return 1;
        mel_ms = std::min(mel_ms, ms_since(t0));
        int64_t us = 0;
        if (cq::encode_mel(s, m, n_frames, n_rows, us, false) != HARKWELL_OK) return 1;
        enc_ms = std::min(enc_ms, us / 1000.0);
        s.release_scratch();
    }

    // A whole run: the random decoder rarely writes its end token, so it decodes to the 256-token cap.
    t0 = Clock::now();
    const harkwell_status st = harkwell_run(session, ten.data(), static_cast<int32_t>(ten.size()), nullptr);
    const double run_ms = ms_since(t0);
    if (st != HARKWELL_OK && st != HARKWELL_ERR_OUTPUT_TRUNCATED) std::fprintf(stderr, "run status %d\n", st);
    const double decode_ms = static_cast<double>(session->decode_us) / 1000.0;

    // Four utterances at once through the batched graphs.
    const std::vector<const float *> pcm(4, ten.data());
    const std::vector<int32_t> counts(4, static_cast<int32_t>(ten.size()));
    t0 = Clock::now();
    const harkwell_status bs = cq::arch.run_batch(session, pcm.data(), counts.data(), 4, nullptr);
    const double batch_ms = ms_since(t0);
    session->release_scratch();
    if (bs != HARKWELL_OK) std::fprintf(stderr, "batch status %d\n", bs);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);

    std::printf("canary_qwen full-size (Q8_0), %d threads, load %.0f ms\n", threads, load_ms);
    std::printf("per 10 s of audio: front end %.1f ms, encoder %.1f ms (%d audio rows)\n", mel_ms, enc_ms, n_rows);
    std::printf("decode stage of one run: %.0f ms (%.2f ms per token at the 256-token cap)\n", decode_ms,
                decode_ms / 256.0);
    std::printf("real-time factor 10 s: %.3f (%.0f ms); batch of four: %.3f per utterance (%.0f ms)\n",
                run_ms / 10000.0, run_ms, batch_ms / 40000.0, batch_ms);
    std::printf("peak RSS: %.0f MB\n", ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
