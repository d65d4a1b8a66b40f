#include "bench_common.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <thread>

namespace fs = std::filesystem;

namespace bench {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string ensure_kit_model(const std::string & given, const std::string & file, const std::string & kit_args,
                             const char * note) {
    if (!given.empty()) return given;
    const fs::path path = fs::path(BENCH_TMP) / file;
    if (fs::exists(path)) return path.string();
    fs::create_directories(path.parent_path());
    const std::string cmd = std::string("cd '") + QUORVEL_SOURCE_DIR + "' && '" + QUORVEL_PYTHON +
                            "' -m tools.harkwell_kit.make_model " + kit_args + " --out '" + path.string() +
                            ".part' && mv '" + path.string() + ".part' '" + path.string() + "'";
    std::fprintf(stderr, "%s: %s\n", note, path.c_str());
    if (std::system(cmd.c_str()) != 0) return {};
    return path.string();
}

std::vector<float> speech_like(int seconds, bool high_tone) {
    std::vector<float> x(static_cast<size_t>(seconds) * 16000);
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = high_tone ? static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 40 * std::sin(t)) * t) +
                                              0.1 * std::sin(2 * M_PI * 1300 * t) +
                                              0.02 * ((seed >> 8) / 16777216.0 - 0.5))
                         : static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 40 * std::sin(t)) * t) +
                                              0.02 * ((seed >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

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

bool open_cpu(const std::string & path, int threads, Opened & out) {
    harkwell_log_set([](harkwell_log_level level, const char * text, void *) {
        if (level == HARKWELL_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
    }, nullptr);
    harkwell_model_load_params lp;
    harkwell_model_load_params_init(&lp);
    lp.backend = HARKWELL_BACKEND_CPU;
    const auto t0 = Clock::now();
    if (harkwell_model_load_file(path.c_str(), &lp, &out.model) != HARKWELL_OK) return false;
    out.load_ms = ms_since(t0);
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    sp.n_threads = threads;
    return harkwell_session_init(out.model, &sp, &out.session) == HARKWELL_OK;
}

}  // namespace bench
