// Voxtral Realtime streaming on the CPU: a random Q8_0 model with the published geometry, written by the family
// kit at bench time (never committed), fed a synthetic stream one 1000 ms interval at a time. Prints the
// compute time of each interval's pass against the interval (target: below it, ratio < 1) and the resident
// memory at the start and at the end of the stream (target: flat).
//
//   voxtral_realtime_stream_bench [threads=4] [minutes=30] [model path]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "harkwell.h"
#include "models/voxtral_realtime/voxtral_realtime.h"

namespace vr = harkwell::voxtral_realtime;
using bench::Clock;
using bench::ms_since;

namespace {

std::string ensure_model(const std::string & given) {
    return bench::ensure_kit_model(given, "voxtral_realtime_full_q8_0.gguf", "voxtral_realtime --size full --type q8_0",
                                   "writing the full-size model (several minutes)");
}

// Resident memory now, in MiB.
double rss_mib() {
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// One second of a speech-like signal: drifting tones under noise.
void second_of_audio(std::vector<float> & x, int64_t second, uint32_t & seed) {
    x.resize(16000);
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(second) + static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 40 * std::sin(t)) * t) +
                                  0.1 * std::sin(2 * M_PI * 1300 * t) + 0.02 * ((seed >> 8) / 16777216.0 - 0.5));
    }
}

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const int minutes = argc > 2 ? std::atoi(argv[2]) : 30;
    const std::string path = ensure_model(argc > 3 ? argv[3] : "");
    if (path.empty()) return 1;
    harkwell_model * model = nullptr;
    if (harkwell_model_load_file(path.c_str(), nullptr, &model) != HARKWELL_OK) return 1;
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    sp.n_threads = threads;
    harkwell_session * session = nullptr;
    if (harkwell_session_init(model, &sp, &session) != HARKWELL_OK) return 1;

    vr::StreamExt ext{};
    ext.header.struct_size = sizeof ext;
    ext.header.kind = HARKWELL_EXT_VRST;
    ext.num_delay_tokens = -1;
    ext.process_interval_ms = 1000;
    harkwell_stream_params params{};
    params.struct_size = sizeof params;
    params.ext = &ext;
    if (vr::arch.stream_begin(session, nullptr, &params) != HARKWELL_OK) return 1;

    std::vector<float> piece;
    uint32_t seed = 12345;
    std::vector<double> per_interval;
    double rss_start = 0.0;
    const int64_t seconds = static_cast<int64_t>(minutes) * 60;
    for (int64_t sec = 0; sec < seconds; ++sec) {
        second_of_audio(piece, sec, seed);
        const auto t0 = Clock::now();
        if (vr::arch.stream_feed(session, piece.data(), static_cast<int32_t>(piece.size()), nullptr) != HARKWELL_OK)
            return 1;
        per_interval.push_back(ms_since(t0));
        if (sec == 59) rss_start = rss_mib();  // after the first minute: caches and rings in place
        if ((sec + 1) % 300 == 0)
            std::printf("%6lld s: last pass %.0f ms, RSS %.0f MiB\n", static_cast<long long>(sec + 1),
                        per_interval.back(), rss_mib());
    }
    const auto t0 = Clock::now();
    if (vr::arch.stream_finalize(session, nullptr) != HARKWELL_OK) return 1;
    const double final_ms = ms_since(t0);
    const double rss_end = rss_mib();

    std::vector<double> sorted = per_interval;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2], p95 = sorted[sorted.size() * 95 / 100], worst = sorted.back();
    std::printf("stream of %d min on %d threads, 1000 ms intervals\n", minutes, threads);
    std::printf("compute per interval: median %.0f ms (ratio %.2f), p95 %.0f ms (ratio %.2f), worst %.0f ms; "
                "finalize %.0f ms\n",
                median, median / 1000.0, p95, p95 / 1000.0, worst, final_ms);
    std::printf("RSS after 1 min %.0f MiB, at the end %.0f MiB (growth %.1f%%)\n", rss_start, rss_end,
                rss_start > 0 ? 100.0 * (rss_end - rss_start) / rss_start : 0.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}
