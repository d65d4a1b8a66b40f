// The engine time of a dictation on a busy desktop: FunASR-Nano at full size (front end, encoder and
// adaptor on 5 s, then 20 decode steps) and the Paraformer-sized ONNX stand-in (the ONNX Runtime run on
// 5 s of features), each with its workers spinning while they wait (libgomp's default for ggml, ONNX
// Runtime's default) and waiting as the app has them wait (libgomp: a short spin, then passively;
// ONNX Runtime: intra-op spinning off), on a quiet machine and with as many spinning processes as cores.
// Each measurement runs in a child process, since libgomp reads its policy once when it loads; the
// rounds alternate the policies.
//   loaded_desktop_bench [--threads=N] [--rounds=N] [--model=FUNASR_NANO_GGUF]
// Goal: the policy the app sets keeps the loaded time lowest and costs at most 10% when quiet.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <onnxruntime_cxx_api.h>

#include "runtime/worker_wait.h"
#include "bench_common.h"
#include "core/audio_llm/audio_llm.h"
#include "core/session_scratch.h"
#include "fsutil/file_io.h"
#include "ggml-backend.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/funasr_nano/run_steps.h"
#include "transcribe/recognizers/paraformer_core.h"

namespace fs = std::filesystem;
namespace fn = harkwell::funasr_nano;
using bench::Clock;
using bench::ms_since;

namespace {

constexpr int kSeconds = 5;
constexpr int kTokens = 20;
const fs::path kParaformerDir = BENCH_MODEL_DIR;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? NAN : v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// ---- children: one engine, one policy, prints the engine time in ms ----

double funasr_engine_ms(const std::string & path, int threads) {
    bench::Opened opened;
    if (!bench::open_cpu(path, threads, opened)) return NAN;
    const auto & m = static_cast<const fn::FunAsrNanoModel &>(*opened.model);
    auto & s = static_cast<fn::FunAsrNanoSession &>(*opened.session);
    const std::vector<float> pcm = bench::speech_like(kSeconds);
    std::vector<double> runs;
    for (int rep = 0; rep < 2; ++rep) {  // spinning workers on a busy machine take minutes a run
        const auto t0 = Clock::now();
        const int T = m.frontend->compute(pcm.data(), static_cast<int>(pcm.size()), s.features);
        int64_t us = 0;
        if (fn::encode_utterance(s, m, T, true, us) != HARKWELL_OK) return NAN;
        s.release_scratch();
        if (harkwell::scratch::reset_ctx(s, 8) != HARKWELL_OK || harkwell::scratch::sched_ready(s, m.weights.plan) != HARKWELL_OK) return NAN;
        harkwell::causal_lm::use_step_pool(s.kv, threads);  // as a run does
        const auto sg = fn::build_step_graph(s.compute_ctx, m, s.kv, s.kv.n_ctx, s.dec_use_flash);
        ggml_backend_sched_reset(s.sched);
        if (sg.graph == nullptr || !ggml_backend_sched_alloc_graph(s.sched, sg.graph)) return NAN;
        harkwell::audio_llm::StepRunner runner(s.sched, sg);
        int32_t next = 100;
        for (int i = 0; i < kTokens; ++i)
            if (runner(next, 100 + i, next) != HARKWELL_OK) return NAN;
        runs.push_back(ms_since(t0));
        s.release_scratch();
    }
    harkwell_session_free(opened.session);
    harkwell_model_free(opened.model);
    return median(runs);
}

double paraformer_engine_ms(bool spin) {
    const auto front = quorvel::transcribe::load_paraformer_front(kParaformerDir);
    if (!front) return NAN;
    const std::vector<float> pcm = bench::speech_like(kSeconds);
    auto speech = quorvel::transcribe::paraformer_features(*front, pcm, 16000);
    if (!speech) return NAN;
    Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "bench"};
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);  // as the app's engine
    options.AddConfigEntry("session.intra_op.allow_spinning", spin ? "1" : "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", spin ? "1" : "0");
    const auto bytes = quorvel::fsutil::read_file(kParaformerDir / "model.onnx").value();
    Ort::Session session(env, bytes.data(), bytes.size(), options);
    const auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const int64_t speech_shape[] = {1, static_cast<int64_t>(speech->rows), static_cast<int64_t>(speech->cols)};
    int32_t frames = static_cast<int32_t>(speech->rows);
    const int64_t len_shape[] = {1};
    const char * in_names[] = {"speech", "speech_lengths"};
    const char * out_names[] = {"logits", "token_num"};
    std::vector<double> runs;
    for (int rep = 0; rep < 6; ++rep) {
        Ort::Value inputs[] = {
            Ort::Value::CreateTensor<float>(memory, speech->data.data(), speech->data.size(), speech_shape, 3),
            Ort::Value::CreateTensor<int32_t>(memory, &frames, 1, len_shape, 1)};
        const auto t0 = Clock::now();
        (void)session.Run(Ort::RunOptions{nullptr}, in_names, inputs, 2, out_names, 2);
        if (rep > 0) runs.push_back(ms_since(t0));
    }
    return median(runs);
}

// ---- parent ----

struct Options {
    int threads = 4;
    int rounds = 3;
    std::string model;
};

// Runs this program as a child for one engine and policy; its one line of output is the time.
double child_ms(char * self, const Options & o, const std::string & engine, bool spin) {
    const std::string app_wait =
        std::string("env OMP_WAIT_POLICY=PASSIVE GOMP_SPINCOUNT=") + quorvel::runtime::kWorkerSpinCount + " ";
    std::string cmd = (spin ? std::string("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT ") : app_wait) + "'" + self +
                      "' --child=" + engine + " --spin=" + (spin ? "1" : "0") + " --threads=" +
                      std::to_string(o.threads) + " --model='" + o.model + "'";
    double ms = NAN;
    if (FILE * p = ::popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &ms) != 1) ms = NAN;
        ::pclose(p);
    }
    return ms;
}

// As many processes as cores, each spinning at normal priority, until stopped.
class Spinners {
public:
    Spinners() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                volatile unsigned long x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~Spinners() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    Spinners(const Spinners &) = delete;
    Spinners & operator=(const Spinners &) = delete;

private:
    std::vector<pid_t> pids_;
};

}  // namespace

int main(int argc, char ** argv) {
    Options o;
    std::string child;
    bool spin = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--threads=", 0) == 0) o.threads = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--rounds=", 0) == 0) o.rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--model=", 0) == 0) o.model = a.substr(8);
        else if (a.rfind("--child=", 0) == 0) child = a.substr(8);
        else if (a.rfind("--spin=", 0) == 0) spin = a.substr(7) == "1";
        else {
            std::fprintf(stderr, "usage: %s [--threads=N] [--rounds=N] [--model=FUNASR_NANO_GGUF]\n", argv[0]);
            return 2;
        }
    }
    if (child == "funasr") return std::printf("%.3f\n", funasr_engine_ms(o.model, o.threads)) < 0;
    if (child == "paraformer") return std::printf("%.3f\n", paraformer_engine_ms(spin)) < 0;
    bench::start_as_the_app(argv);  // the children get the policy they are measured with

    o.model = bench::ensure_kit_model(o.model, "funasr_nano_full_q8_0.gguf", "funasr_nano --size full --type q8_0",
                                      "writing the full-size model (a few minutes)");
    if (!fs::exists(kParaformerDir / "model.onnx")) {
        const std::string cmd = std::string(QUORVEL_PYTHON) + " " + MODEL_GENERATOR + " bench '" + kParaformerDir.string() + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    double load[3] = {};
    ::getloadavg(load, 3);
    std::printf("FunASR-Nano %d threads (%d s + %d tokens), Paraformer stand-in (ONNX Runtime, 2 threads, %d s); "
                "%d rounds; load before %.1f\n", o.threads, kSeconds, kTokens, kSeconds, o.rounds, load[0]);
    struct Cell {
        std::vector<double> spin, passive;
    };
    const char * engines[] = {"funasr", "paraformer"};
    Cell cells[2][2];  // [loaded][engine]
    for (int loaded = 0; loaded < 2; ++loaded) {
        std::unique_ptr<Spinners> spinners;
        if (loaded) spinners = std::make_unique<Spinners>();
        for (int r = 0; r < o.rounds; ++r)
            for (int e = 0; e < 2; ++e) {
                // Alternate which policy goes first so that a drift in load falls on both.
                const bool spin_first = r % 2 == 0;
                for (int k = 0; k < 2; ++k) {
                    const bool s = spin_first == (k == 0);
                    const double ms = child_ms(argv[0], o, engines[e], s);
                    (s ? cells[loaded][e].spin : cells[loaded][e].passive).push_back(ms);
                    std::printf("  %s %-10s %-8s %9.1f ms\n", loaded ? "loaded" : "quiet ", engines[e],
                                s ? "spin" : "passive", ms);
                    std::fflush(stdout);
                }
            }
    }
    std::printf("\n%-12s %-8s %12s %12s %8s\n", "engine", "machine", "spin ms", "passive ms", "p / s");
    for (int e = 0; e < 2; ++e)
        for (int loaded = 0; loaded < 2; ++loaded) {
            const double s = median(cells[loaded][e].spin), p = median(cells[loaded][e].passive);
            std::printf("%-12s %-8s %12.1f %12.1f %8.2f\n", engines[e], loaded ? "loaded" : "quiet", s, p, p / s);
        }
    for (int e = 0; e < 2; ++e) {
        const double quiet = median(cells[0][e].passive) / median(cells[0][e].spin);
        const double busy = median(cells[1][e].passive) / median(cells[1][e].spin);
        std::printf("%s: passive waiting (the app's policy) loaded %.2fx spin (goal < 1: %s), quiet %.2fx (goal <= 1.10: %s)\n",
                    engines[e], busy, busy < 1.0 ? "met" : "NOT met", quiet, quiet <= 1.10 ? "met" : "NOT met");
    }
    ::getloadavg(load, 3);
    std::printf("load after %.1f (the quiet rows are only as quiet as the machine was)\n", load[0]);
    return 0;
}
