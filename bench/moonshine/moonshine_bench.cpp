// Moonshine (base geometry) and Moonshine streaming at full size on the CPU, random Q8_0 weights written by the
// family kit at bench time (never committed). Prints the real-time factor of a 10 s run of each (decoding runs
// to its cap: the random decoder does not write its end token), the streaming latency of one 320 ms feed
// (commit + partial decode) against the audio it covers (target below 1: a stream keeps up), and the peak RSS.
//
//   moonshine_bench [threads=4]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/model.h"
#include "harkwell.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

using bench::Clock;
using bench::ms_since;

namespace {

std::string ensure_model(const std::string & family) {
    return bench::ensure_kit_model("", family + "_full_q8_0.gguf", family + " --size full --type q8_0",
                                   "writing the full-size model");
}

struct Loaded {
    harkwell_model * model = nullptr;
    harkwell_session * session = nullptr;
    ~Loaded() {
        harkwell_session_free(session);
        harkwell_model_free(model);
    }
};

bool open(const std::string & path, int threads, Loaded & l) {
    harkwell_model_load_params lp;
    harkwell_model_load_params_init(&lp);
    lp.backend = HARKWELL_BACKEND_CPU;
    if (path.empty() || harkwell_model_load_file(path.c_str(), &lp, &l.model) != HARKWELL_OK) return false;
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    sp.n_threads = threads;
    return harkwell_session_init(l.model, &sp, &l.session) == HARKWELL_OK;
}

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    harkwell_log_set([](harkwell_log_level level, const char * text, void *) {
        if (level == HARKWELL_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
    }, nullptr);
    const std::vector<float> ten = bench::speech_like(10);

    Loaded offline;
    if (!open(ensure_model("moonshine"), threads, offline)) return 1;
    auto t0 = Clock::now();
    harkwell_status st = harkwell_run(offline.session, ten.data(), static_cast<int32_t>(ten.size()), nullptr);
    const double run_ms = ms_since(t0);
    if (st != HARKWELL_OK && st != HARKWELL_ERR_OUTPUT_TRUNCATED) std::fprintf(stderr, "moonshine run status %d\n", st);
    const double enc_ms = offline.session->encode_us / 1000.0, dec_ms = offline.session->decode_us / 1000.0;

    Loaded streaming;
    if (!open(ensure_model("moonshine_streaming"), threads, streaming)) return 1;
    t0 = Clock::now();
    st = harkwell_run(streaming.session, ten.data(), static_cast<int32_t>(ten.size()), nullptr);
    const double srun_ms = ms_since(t0);
    if (st != HARKWELL_OK && st != HARKWELL_ERR_OUTPUT_TRUNCATED) std::fprintf(stderr, "streaming run status %d\n", st);

    namespace mss = harkwell::moonshine_streaming;
    if (mss::arch.stream_begin(streaming.session, nullptr, nullptr) != HARKWELL_OK) return 1;
    const int chunk = 5120;  // 320 ms
    double worst = 0.0, total = 0.0;
    int feeds = 0;
    for (size_t at = 0; at + chunk <= ten.size(); at += chunk) {
        t0 = Clock::now();
        if (mss::arch.stream_feed(streaming.session, ten.data() + at, chunk, nullptr) != HARKWELL_OK) return 1;
        const double ms = ms_since(t0);
        worst = std::max(worst, ms);
        total += ms;
        ++feeds;
    }
    t0 = Clock::now();
    if (mss::arch.stream_finalize(streaming.session, nullptr) != HARKWELL_OK) return 1;
    const double final_ms = ms_since(t0);
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);

    std::printf("moonshine full-size Q8_0, %d threads\n", threads);
    std::printf("moonshine 10 s run: %.0f ms, real-time factor %.3f (encoder + cross K/V %.0f ms, decode %.0f ms)\n",
                run_ms, run_ms / 10000.0, enc_ms, dec_ms);
    std::printf("moonshine_streaming 10 s run: %.0f ms, real-time factor %.3f\n", srun_ms, srun_ms / 10000.0);
    std::printf("stream feed of 320 ms: mean %.1f ms, worst %.1f ms, worst ratio %.2f (target < 1); finalize %.0f ms\n",
                feeds > 0 ? total / feeds : 0.0, worst, worst / 320.0, final_ms);
    std::printf("peak RSS: %.0f MB\n", ru.ru_maxrss / 1024.0);
    return 0;
}
