// SenseVoice, GigaAM (both heads) and MedASR at full size on the CPU: random Q8_0 models with the published
// geometry, written by the family kit at bench time (never committed). For each model: the real-time factor of
// a 10 s run, and a batch of four unequal utterances (10, 8, 6 and 4 s) against the same four run one by one
// (ratio below 1: the batch pays off). A host-only line times GigaAM's look-ahead transducer decoder on 10 s of
// encoder frames.
//
//   ctc_families_bench [threads=4] [family ...]   families: sensevoice gigaam_rnnt gigaam_ctc medasr
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/blas_threads.h"
#include "core/model.h"
#include "harkwell.h"
#include "models/gigaam/gigaam.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string ensure_model(const std::string & name) {
    const std::string family = name.rfind("gigaam", 0) == 0 ? "gigaam" : name;
    const std::string head = name == "gigaam_ctc" ? " --head ctc" : "";
    const fs::path path = fs::path(BENCH_TMP) / (name + "_full_q8_0.gguf");
    if (fs::exists(path)) return path.string();
    fs::create_directories(path.parent_path());
    const std::string cmd = std::string("cd '") + QUORVEL_SOURCE_DIR + "' && '" + QUORVEL_PYTHON +
                            "' -m tools.harkwell_kit.make_model " + family + head + " --size full --type q8_0 --out '" +
                            path.string() + ".part' && mv '" + path.string() + ".part' '" + path.string() + "'";
    std::fprintf(stderr, "writing the full-size model: %s\n", path.c_str());
    if (std::system(cmd.c_str()) != 0) return {};
    return path.string();
}

// Speech-like test signal: a few drifting tones under noise.
std::vector<float> audio(double seconds) {
    std::vector<float> x(static_cast<size_t>(seconds * 16000));
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(i) / 16000.0;
        x[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * (200 + 40 * std::sin(t)) * t) +
                                  0.1 * std::sin(2 * M_PI * 1300 * t) + 0.02 * ((seed >> 8) / 16777216.0 - 0.5));
    }
    return x;
}

int bench_model(const std::string & name, int threads) {
    const std::string path = ensure_model(name);
    if (path.empty()) return 1;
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

    const std::vector<float> ten = audio(10);
    double run_ms = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
        t0 = Clock::now();
        if (harkwell_run(session, ten.data(), static_cast<int32_t>(ten.size()), nullptr) != HARKWELL_OK) return 1;
        run_ms = std::min(run_ms, ms_since(t0));
    }

    std::vector<std::vector<float>> items;
    for (const double s : {10.0, 8.0, 6.0, 4.0}) items.push_back(audio(s));
    std::vector<const float *> pcm;
    std::vector<int32_t> counts;
    for (const auto & x : items) {
        pcm.push_back(x.data());
        counts.push_back(static_cast<int32_t>(x.size()));
    }
    t0 = Clock::now();
    for (const auto & x : items)
        if (harkwell_run(session, x.data(), static_cast<int32_t>(x.size()), nullptr) != HARKWELL_OK) return 1;
    const double serial_ms = ms_since(t0);
    session->batch_results.clear();
    t0 = Clock::now();
    if (model->ops->run_batch(session, pcm.data(), counts.data(), 4, nullptr) != HARKWELL_OK) return 1;
    const double batch_ms = ms_since(t0);
    session->release_scratch();

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%-12s load %6.0f ms | 10 s run %7.1f ms, real-time factor %.3f | batch of 4 %7.1f ms vs serial %7.1f ms, "
                "ratio %.2f | peak RSS %.0f MB\n",
                name.c_str(), load_ms, run_ms, run_ms / 10000.0, batch_ms, serial_ms, batch_ms / serial_ms,
                ru.ru_maxrss / 1024.0);
    harkwell_session_free(session);
    harkwell_model_free(model);
    return 0;
}

// GigaAM v3's decoder sizes with random host weights (a random joint emits far more symbols than a trained one:
// the time a symbol is the figure to read).
void bench_transducer() {
    namespace gg = harkwell::gigaam;
    harkwell::core::hold_blas_to_one_thread();  // as a GigaAM load does
    gg::GigaamHParams hp;
    hp.d_model = 768;
    hp.pred_hidden = 320;
    hp.joint_hidden = 320;
    hp.joint_n_classes = hp.pred_vocab = 1025;
    const int H = hp.pred_hidden, J = hp.joint_hidden, C = hp.joint_n_classes, d = hp.d_model, T = 250;  // 10 s
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.05f, 0.05f);
    auto fill = [&](std::vector<float> & v, size_t n) {
        v.resize(n);
        for (float & x : v) x = u(rng);
    };
    gg::HostDecoderWeights host;
    fill(host.embed, static_cast<size_t>(C) * H);
    auto & l = host.lstm.emplace_back();
    l.n_in = l.hidden = H;
    fill(l.wx, 4u * H * H);
    fill(l.wh, 4u * H * H);
    fill(l.bias, 4u * H);
    auto & j = host.joint;
    j.d_enc = d;
    j.d_pred = H;
    j.hidden = J;
    j.n_out = C;
    fill(j.enc_w, static_cast<size_t>(J) * d);
    fill(j.enc_b, J);
    fill(j.pred_w, static_cast<size_t>(J) * H);
    fill(j.pred_b, J);
    fill(j.out_w, static_cast<size_t>(C) * J);
    fill(j.out_b, C);
    std::vector<float> enc(static_cast<size_t>(T) * d);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float & v : enc) v = n(rng);
    std::vector<int32_t> ids, frames;
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        gg::decode_rnnt_greedy(host, hp, enc.data(), T, gg::k_max_symbols, ids, frames);
        best = std::min(best, ms_since(t0));
    }
    std::printf("gigaam transducer decoder on the host, 250 frames (10 s), %zu symbols: %.2f ms (%.3f ms a symbol)\n",
                ids.size(), best, ids.empty() ? 0.0 : best / static_cast<double>(ids.size()));
}

}  // namespace

int main(int argc, char ** argv) {
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) names.emplace_back(argv[i]);
    if (names.empty()) names = {"sensevoice", "gigaam_rnnt", "gigaam_ctc", "medasr"};
    harkwell_log_set([](harkwell_log_level level, const char * text, void *) {
        if (level == HARKWELL_LOG_ERROR) std::fprintf(stderr, "%s\n", text);
    }, nullptr);
    std::printf("full-size Q8_0 models, %d threads\n", threads);
    bench_transducer();
    for (const auto & name : names)
        if (bench_model(name, threads) != 0) std::fprintf(stderr, "%s: failed\n", name.c_str());
    return 0;
}
