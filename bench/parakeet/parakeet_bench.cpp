// Parakeet at full size on the CPU: a random Q8_0 TDT model with the 0.6B geometry (24 FastConformer blocks at
// 1024), written by the family kit at bench time (never committed). Prints, for 10 s and 60 s of audio, the
// front-end, encoder and decoder times and the real-time factor (run time / audio time; target below 0.1 on
// four cores), plus the peak RSS; then, on RNN-T models of the same size, the time of each 100 ms feed
// (median and worst): in the buffered-streaming layout (a feed that completes a window encodes the whole
// window) and cache-aware (a feed that completes a chunk encodes only its new frames against the per-layer
// caches), the latter at the model's default right context (13 frames) and at 1 frame.
//
//   parakeet_bench [threads=4] [model path] [buffered model path] [cache-aware model path]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <algorithm>

#include "bench_common.h"
#include "harkwell.h"
#include "models/parakeet/parakeet.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string ensure_model(const std::string & given, const std::string & head = "tdt") {
    return bench::ensure_kit_model(given, "parakeet_full_" + (head == "tdt" ? std::string() : head + "_") + "q8_0.gguf",
                                   "parakeet --size full --type q8_0 --head " + head,
                                   "writing the full-size model (a few minutes)");
}

struct PkstExt {
    uint64_t struct_size = 24;
    uint32_t kind = 0x54534B50;  // "PKST"
    uint32_t pad0 = 0;
    int32_t att_context_right = -1;
    uint32_t pad1 = 0;
};

void report_feeds(const char * what, std::vector<double> feeds) {
    std::sort(feeds.begin(), feeds.end());
    std::printf("%s, 100 ms feeds over 10 s: median %.1f ms, worst %.1f ms\n", what, feeds[feeds.size() / 2],
                feeds.back());
}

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
    std::printf("parakeet full size, Q8_0, %d threads\n", threads);
    for (int seconds : {10, 60}) {
        const std::vector<float> x = bench::speech_like(seconds);
        harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr);  // warm-up
        const auto t0 = Clock::now();
        const harkwell_status st = harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        harkwell_timings t;
        harkwell_timings_init(&t);
        harkwell_get_timings(session, &t);
        std::printf("%2d s: status %d  total %.0f ms  front end %.0f ms  encoder %.0f ms  decoder %.0f ms  RTF %.4f\n",
                    seconds, static_cast<int>(st), ms, t.frontend_ms, t.encode_ms, t.decode_ms, ms / (seconds * 1000.0));
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak RSS %.0f MiB\n", ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);

    const std::string stream_path = ensure_model(argc > 3 ? argv[3] : "", "rnnt_rc");
    if (stream_path.empty() || harkwell_model_load_file(stream_path.c_str(), nullptr, &model) != HARKWELL_OK) return 1;
    if (harkwell_session_init(model, &sp, &session) != HARKWELL_OK) return 1;
    const auto & ops = harkwell::parakeet::arch;
    if (ops.stream_begin(session, nullptr, nullptr) != HARKWELL_OK) return 1;
    const std::vector<float> x = bench::speech_like(10);
    std::vector<double> feeds;
    for (size_t at = 0; at < x.size(); at += 1600) {
        const auto t0 = Clock::now();
        ops.stream_feed(session, x.data() + at, 1600, nullptr);
        feeds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    ops.stream_finalize(session, nullptr);
    report_feeds("buffered streaming", feeds);
    harkwell_session_free(session);
    harkwell_model_free(model);

    const std::string cache_path = ensure_model(argc > 4 ? argv[4] : "", "rnnt_stream");
    if (cache_path.empty() || harkwell_model_load_file(cache_path.c_str(), nullptr, &model) != HARKWELL_OK) return 1;
    if (harkwell_session_init(model, &sp, &session) != HARKWELL_OK) return 1;
    for (int32_t right : {-1, 1}) {  // the model default (13 at full size), then one frame
        PkstExt ext;
        ext.att_context_right = right;
        harkwell_stream_params stream{};
        stream.struct_size = sizeof stream;
        stream.ext = &ext;
        if (ops.stream_begin(session, nullptr, &stream) != HARKWELL_OK) return 1;
        feeds.clear();
        for (size_t at = 0; at < x.size(); at += 1600) {
            const auto t0 = Clock::now();
            ops.stream_feed(session, x.data() + at, 1600, nullptr);
            feeds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        ops.stream_finalize(session, nullptr);
        report_feeds(right < 0 ? "cache-aware streaming, default right context"
                               : "cache-aware streaming, right context 1",
                     feeds);
    }
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
