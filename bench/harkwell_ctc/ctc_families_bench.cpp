// SenseVoice, GigaAM (both heads) and MedASR at full size on the CPU: random Q8_0 models with the published
// geometry, written by the family kit at bench time (never committed). For each model: the real-time factor of
// a 10 s run and its encoder against the sgemm floor of its own products (goal within 1.5x at N threads, with the
// 1 -> N thread speed-ups of both), then batches of four utterances, equal (4 x 7 s) and unequal (10, 8, 6 and 4 s), against the same
// four run one by one through the exported run; rounds alternate the two and the ratio is the median of the
// rounds' ratios (goal below 1: a batch costs less than its items run alone). Each line also splits the time
// of a round into front end, encoder and decoder. A host-only line times GigaAM's look-ahead transducer
// decoder on 10 s of encoder frames. For both batches the same rounds also time fixed choices of graphs
// against the planner's: every item its own graph, side by side and one after another, and all four padded
// into one graph (with the items' encoder lengths). Last, the peak resident set over one unequal batch each way:
// serial, the batched entry and one padded graph, as its rise above the resident set before.
//
//   ctc_families_bench [--threads=N] [--rounds=N] [--profile] [--encoder-only] [family ...]
//   families: sensevoice gigaam_rnnt gigaam_ctc medasr
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "core/arch.h"
#include "core/blas_threads.h"
#include "core/model.h"
#include "core/session_scratch.h"
#include "harkwell.h"
#include "models/gigaam/gigaam.h"
#include "models/medasr/medasr.h"
#include "models/sensevoice/sensevoice.h"

using bench::Clock;
using bench::ms_since;

namespace {

std::string ensure_model(const std::string & name) {
    const std::string family = name.rfind("gigaam", 0) == 0 ? "gigaam" : name;
    const std::string head = name == "gigaam_ctc" ? " --head ctc" : "";
    return bench::ensure_kit_model({}, name + "_full_q8_0.gguf", family + head + " --size full --type q8_0",
                                   "writing the full-size model");
}

std::vector<float> speech(double seconds) { return bench::speech_like(static_cast<int>(seconds)); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

struct Batch {
    std::vector<std::vector<float>> audio;
    std::vector<const float *> pcm;
    std::vector<int32_t> counts;
    explicit Batch(std::initializer_list<double> seconds) {
        for (const double s : seconds) audio.push_back(speech(s));
        for (const auto & x : audio) {
            pcm.push_back(x.data());
            counts.push_back(static_cast<int32_t>(x.size()));
        }
    }
};

struct Stages {
    double frontend = 0, encode = 0, decode = 0;
    void add(int64_t f, int64_t e, int64_t d) {
        frontend += f / 1000.0;
        encode += e / 1000.0;
        decode += d / 1000.0;
    }
};

// The items one by one through the exported run (which releases its scratch after each), as a caller
// without the batched entry would.
double run_serial(harkwell_session * session, const Batch & b, Stages & st) {
    const auto t0 = Clock::now();
    for (size_t i = 0; i < b.pcm.size(); ++i) {
        if (harkwell_run(session, b.pcm[i], b.counts[i], nullptr) != HARKWELL_OK) return NAN;
        st.add(session->frontend_us, session->encode_us, session->decode_us);
    }
    return ms_since(t0);
}

using PlannedRun = harkwell_status (*)(harkwell_session *, const float * const *, const int32_t *, int32_t,
                                      const harkwell_run_params *, const harkwell::BatchPlan &, int);

PlannedRun planned_run(const std::string & name) {
    if (name == "sensevoice") return harkwell::sensevoice::run_batch_planned;
    if (name == "medasr") return harkwell::medasr::run_batch_planned;
    return harkwell::gigaam::run_batch_planned;
}

// The batched entry, or with `plan` its planned form on `lanes` lanes.
double run_batched(harkwell_session * session, const Batch & b, Stages & st, PlannedRun planned = nullptr,
                   const harkwell::BatchPlan & plan = {}, int lanes = 0) {
    session->batch_results.clear();
    const auto t0 = Clock::now();
    const auto n = static_cast<int32_t>(b.pcm.size());
    const harkwell_status s = planned != nullptr
                                  ? planned(session, b.pcm.data(), b.counts.data(), n, nullptr, plan, lanes)
                                  : session->model->ops->run_batch(session, b.pcm.data(), b.counts.data(), n, nullptr);
    session->release_scratch();
    const double ms = ms_since(t0);
    if (s != HARKWELL_OK) return NAN;
    // The batch's front-end and encoder times are shared out evenly over its items; their sum is the batch's.
    for (const auto & r : session->batch_results) st.add(r.frontend_us, r.encode_us, r.decode_us);
    return ms;
}

// Fixed choices of graphs beside the planner's, each against the serial run of its round: every item its own
// graph side by side (the session's lanes) and one after another, and all items padded into one graph on
// all the threads (a batch's only choice before graphs ran side by side).
struct Choices {
    std::vector<double> apart, apart_serial, one;
    std::string lengths;
    void run(const std::string & name, harkwell_session * session, const Batch & b, double serial_ms) {
        const PlannedRun planned = planned_run(name);
        const harkwell::BatchPlan alone = [&](const std::vector<int> & l) {
            lengths.clear();
            for (const int t : l) lengths += (lengths.empty() ? "" : ",") + std::to_string(t);
            std::vector<std::vector<int>> g;
            for (size_t i = 0; i < l.size(); ++i) g.push_back({static_cast<int>(i)});
            return g;
        };
        const harkwell::BatchPlan together = [&](const std::vector<int> & l) {
            std::vector<int> all(l.size());
            for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int>(i);
            return std::vector<std::vector<int>>{all};
        };
        Stages st;
        apart.push_back(run_batched(session, b, st, planned, alone) / serial_ms);
        apart_serial.push_back(run_batched(session, b, st, planned, alone, 1) / serial_ms);
        one.push_back(run_batched(session, b, st, planned, together, 1) / serial_ms);
    }
    void print() const {
        std::printf("    the same batch, encoder lengths %s: every item its own graph side by side ratio %.2f, one after "
                    "another %.2f; one padded graph %.2f (against serial runs in the same rounds)\n",
                    lengths.c_str(), median(apart), median(apart_serial), median(one));
    }
};

// A line "<key> <n> kB" of /proc/self/status, in MB, or NAN.
double status_mb(const char * key) {
    double kb = NAN;
    if (FILE * f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, key, std::strlen(key)) == 0) kb = std::atof(line + std::strlen(key));
        std::fclose(f);
    }
    return kb / 1024.0;
}

// How far the resident set rises above its level while fn runs, in MB (the kernel's high-water mark, reset
// first). Blocks of a megabyte and more are mapped apart from the heap meanwhile, so that memory a free
// returns leaves the resident set and what one way holds is not hidden by what an earlier one left behind.
double peak_rise_mb(const std::function<void()> & fn) {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    malloc_trim(0);
    if (FILE * f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    const double before = status_mb("VmRSS:");
    fn();
    const double rise = status_mb("VmHWM:") - before;
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    return rise;
}

bool g_profile = false;       // --profile: where a 10 s run's time goes, node by node
bool g_encoder_only = false;  // --encoder-only: no batches, no resident-set figures

const harkwell::BackendPlan & plan_of(const std::string & name, const harkwell_model & model) {
    if (name == "sensevoice") return static_cast<const harkwell::sensevoice::SenseVoiceModel &>(model).weights.plan;
    if (name == "medasr") return static_cast<const harkwell::medasr::MedAsrModel &>(model).weights.plan;
    return static_cast<const harkwell::gigaam::GigaamModel &>(model).weights.plan;
}

// The encoder of a 10 s run against the sgemm floor of the products its graph computes, at `threads` and at one.
void encoder_floor(const std::string & name, harkwell_session * session, const std::vector<float> & ten, int threads,
                   int rounds) {
    bench::ProductProbe probe;
    // a scheduler made before the run, with room for any of the families' graphs, keeps the probe for it
    if (!harkwell::scratch::ensure_sched(*session, plan_of(name, *session->model), 1 << 16)) return;
    probe.attach(session->sched);
    const harkwell_status st = harkwell_run(session, ten.data(), static_cast<int32_t>(ten.size()), nullptr);
    probe.forget();  // the run released its scheduler
    if (st != HARKWELL_OK) return;
    if (g_profile && harkwell::scratch::ensure_sched(*session, plan_of(name, *session->model), 1 << 16)) {
        bench::NodeTimer timer;
        timer.attach(session->sched);
        harkwell_run(session, ten.data(), static_cast<int32_t>(ten.size()), nullptr);
        timer.forget();
        std::printf("  the run node by node at %d threads:\n", threads);
        timer.print();
    }
    bool ok = true;
    const bench::EncoderRounds r = bench::encoder_against_floor(
        [&](int n) {
            session->n_threads = n;
            ok = harkwell_run(session, ten.data(), static_cast<int32_t>(ten.size()), nullptr) == HARKWELL_OK && ok;
            session->n_threads = threads;
            return session->encode_us / 1000.0;
        },
        probe.gemms(), threads, rounds);
    if (ok) bench::print_encoder_rounds("  encoder of a 10 s run", r, threads);
}

int bench_model(const std::string & name, int threads, int rounds) {
    const std::string path = ensure_model(name);
    if (path.empty()) return 1;
    bench::Opened opened;
    if (!bench::open_cpu(path, threads, opened)) return 1;
    harkwell_session * session = opened.session;

    const std::vector<float> ten = speech(10);
    double run_ms = 1e30;
    for (int rep = 0; rep < 2; ++rep) {
        const auto t0 = Clock::now();
        if (harkwell_run(session, ten.data(), static_cast<int32_t>(ten.size()), nullptr) != HARKWELL_OK) return 1;
        run_ms = std::min(run_ms, ms_since(t0));
    }
    std::printf("%-12s load %6.0f ms | 10 s run %7.1f ms, real-time factor %.3f\n", name.c_str(), opened.load_ms, run_ms,
                run_ms / 10000.0);
    encoder_floor(name, session, ten, threads, rounds);
    if (g_encoder_only) {
        harkwell_session_free(session);
        harkwell_model_free(opened.model);
        return 0;
    }

    const Batch equal{7.0, 7.0, 7.0, 7.0};
    const Batch mixed{10.0, 8.0, 6.0, 4.0};
    for (const auto & [label, batch] : {std::pair<const char *, const Batch *>{"4 x 7 s", &equal}, {"10+8+6+4 s", &mixed}}) {
        std::vector<double> serial, batched, ratio;
        Stages s_st, b_st;
        Choices choices;
        for (int r = 0; r < rounds; ++r) {
            serial.push_back(run_serial(session, *batch, s_st));
            batched.push_back(run_batched(session, *batch, b_st));
            ratio.push_back(batched.back() / serial.back());
            choices.run(name, session, *batch, serial.back());
        }
        const double q = median(ratio);
        std::printf("  batch of %-12s %8.1f ms vs serial %8.1f ms, ratio %.2f (goal < 1: %s) | per round: front end %.0f "
                    "/ %.0f ms, encoder %.0f / %.0f ms, decoder %.0f / %.0f ms (batch / serial)\n",
                    label, median(batched), median(serial), q, std::isnan(q) ? "-" : q < 1.0 ? "met" : "NOT met",
                    b_st.frontend / rounds, s_st.frontend / rounds, b_st.encode / rounds, s_st.encode / rounds,
                    b_st.decode / rounds, s_st.decode / rounds);
        choices.print();
        std::fflush(stdout);
    }
    // What graphs side by side hold at once: the process's peak resident set over one run of each way.
    Stages st;
    const PlannedRun planned = planned_run(name);
    const double base_mb = status_mb("VmRSS:");
    const double serial_mb = peak_rise_mb([&] { run_serial(session, mixed, st); });
    const double lanes_mb = peak_rise_mb([&] { run_batched(session, mixed, st); });
    const double one_mb = peak_rise_mb([&] {
        run_batched(session, mixed, st, planned, [](const std::vector<int> & l) {
            std::vector<std::vector<int>> g(1);
            for (size_t i = 0; i < l.size(); ++i) g[0].push_back(static_cast<int>(i));
            return g;
        }, 1);
    });
    std::printf("  resident set %.0f MB; its peak rise over the unequal batch: serial %.0f MB, the batched entry %.0f MB, "
                "one padded graph %.0f MB\n",
                base_mb, serial_mb, lanes_mb, one_mb);
    harkwell_session_free(session);
    harkwell_model_free(opened.model);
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
    bench::start_as_the_app(argv);
    int threads = 4, rounds = 3;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--threads=", 0) == 0) threads = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a == "--profile") g_profile = true;
        else if (a == "--encoder-only") g_encoder_only = true;
        else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: %s [--threads=N] [--rounds=N] [--profile] [--encoder-only] [family ...]\n",
                         argv[0]);
            return 2;
        } else names.push_back(a);
    }
    if (names.empty()) names = {"sensevoice", "gigaam_rnnt", "gigaam_ctc", "medasr"};
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("full-size Q8_0 models, %d threads, %d rounds, worker wait %s, load %.1f\n", threads, rounds,
                bench::worker_wait_policy().c_str(), load[0]);
    std::printf("%s\n", bench::cpu_paths().c_str());
    if (!g_encoder_only) bench_transducer();
    for (const auto & name : names)
        if (bench_model(name, threads, rounds) != 0) std::fprintf(stderr, "%s: failed\n", name.c_str());
    ::getloadavg(load, 3);
    std::printf("load at the end %.1f\n", load[0]);
    return 0;
}
