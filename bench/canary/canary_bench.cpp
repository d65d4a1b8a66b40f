// Canary at full size on the CPU: a random Q8_0 model with the 1B geometry (24 FastConformer blocks at 1024,
// four decoder layers, 16384 tokens), written by the family kit at bench time (never committed). Prints, for
// 10 s and 30 s of audio, the front-end, encoder and decoder times and the real-time factor (run time / audio
// time), then the time of a batch of four 10 s utterances against four single runs, and the peak RSS. The
// random decoder rarely writes its end token, so each run decodes to the context or token cap.
//
//   canary_bench [threads=4] [model path]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "harkwell.h"
#include "models/canary/canary.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ensure_model(const std::string & given) {
    if (!given.empty()) return given;
    const fs::path path = fs::path(BENCH_TMP) / "canary_full_q8_0.gguf";
    if (fs::exists(path)) return path.string();
    fs::create_directories(path.parent_path());
    const std::string cmd = std::string("cd '") + QUORVEL_SOURCE_DIR + "' && '" + QUORVEL_PYTHON +
                            "' -m tools.harkwell_kit.make_model canary --size full --type q8_0 --out '" + path.string() +
                            ".part' && mv '" + path.string() + ".part' '" + path.string() + "'";
    std::fprintf(stderr, "writing the full-size model (a few minutes): %s\n", path.c_str());
    if (std::system(cmd.c_str()) != 0) return {};
    return path.string();
}

std::vector<float> audio(int seconds, double shift) {
    std::vector<float> x(static_cast<size_t>(seconds) * 16000);
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + shift + 40 * std::sin(t)) * t) +
                                  0.1 * std::sin(2 * M_PI * 1300 * t) + 0.02 * ((seed >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const std::string path = ensure_model(argc > 2 ? argv[2] : "");
    if (path.empty()) return 1;
    harkwell_model * model = nullptr;
    if (harkwell_model_load_file(path.c_str(), nullptr, &model) != HARKWELL_OK) {
        std::fprintf(stderr, "load failed: %s\n", path.c_str());
        return 1;
    }
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    sp.n_threads = threads;
    harkwell_session * session = nullptr;
    if (harkwell_session_init(model, &sp, &session) != HARKWELL_OK) return 1;
    std::printf("canary full size, Q8_0, %d threads\n", threads);
    for (int seconds : {10, 30}) {
        const std::vector<float> x = audio(seconds, 0.0);
        harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr);  // warm-up
        const auto t0 = Clock::now();
        const harkwell_status st = harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr);
        const double ms = ms_since(t0);
        harkwell_timings t;
        harkwell_timings_init(&t);
        harkwell_get_timings(session, &t);
        std::printf("%2d s: status %d  total %.0f ms  front end %.0f ms  encoder %.0f ms  decoder %.0f ms  RTF %.4f\n",
                    seconds, static_cast<int>(st), ms, t.frontend_ms, t.encode_ms, t.decode_ms, ms / (seconds * 1000.0));
    }
    std::vector<std::vector<float>> clips;
    for (int i = 0; i < 4; ++i) clips.push_back(audio(10, 30.0 * i));
    std::vector<const float *> pcm;
    std::vector<int32_t> counts;
    for (const auto & c : clips) {
        pcm.push_back(c.data());
        counts.push_back(static_cast<int32_t>(c.size()));
    }
    auto t0 = Clock::now();
    for (const auto & c : clips) harkwell_run(session, c.data(), static_cast<int32_t>(c.size()), nullptr);
    const double serial = ms_since(t0);
    t0 = Clock::now();
    harkwell::canary::arch.run_batch(session, pcm.data(), counts.data(), 4, nullptr);
    const double batched = ms_since(t0);
    std::printf("4 x 10 s: single runs %.0f ms, run_batch %.0f ms (ratio %.2f)\n", serial, batched, batched / serial);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.0f MiB\n", ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
