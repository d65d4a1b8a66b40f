#pragma once
// Pieces every family benchmark repeats.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "core/session_scratch.h"
#include "ggml.h"
#include "harkwell.h"

namespace bench {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0);

// `given` when set; otherwise the model the family kit writes (`kit_args`, e.g. "moss --size full --type q8_0")
// into the bench scratch folder as `file`, written once and kept. `note` opens the line printed while it is
// written. Empty when the kit fails.
std::string ensure_kit_model(const std::string & given, const std::string & file, const std::string & kit_args,
                             const char * note);

// Speech-like test signal at 16 kHz: a drifting tone (and a steady 1300 Hz one when `high_tone`) under noise.
std::vector<float> speech_like(int seconds, bool high_tone = true);

// Read bandwidth of this machine with `threads` readers over a buffer far larger than the caches (GB/s):
// the best of several passes over one buffer kept for the process, the readers started once per call.
double read_bandwidth(int threads);

// OpenBLAS reads a forced core type (OPENBLAS_CORETYPE, OPENBLAS_L2_SIZE) and libgomp its wait policy
// once, when they load. A bench calls this first thing in main: it runs itself again, when needed, without
// a forced core type, so that every product of the run (ours, the floor, a torch child) uses the kernel
// OpenBLAS picks for this CPU, and with the app's worker wait (a short spin, then passive) unless
// OMP_WAIT_POLICY is set. `argv` as main got it.
void start_as_the_app(char ** argv);
// The worker wait policy in force ("PASSIVE after 10000 spins", "ACTIVE", ...).
std::string worker_wait_policy();
// The kernel OpenBLAS runs ("Zen", "SkylakeX", "Haswell", ...).
std::string blas_kernel();

// The row kernels a decode step's products take on this machine, per weight type ("f16 avx2, q8_0 avx2, ..."; "ggml's"
// where none reproduces the CPU variant in use), with the CPU variant and HARKWELL_ROW_KERNELS when it is set: what
// a bench's header line says about the path it measures.
std::string cpu_paths();

// The practical floor of a set of matrix products: the same shapes through OpenBLAS's sgemm on its own
// pool of `threads` threads. Later OpenBLAS calls of the process (harkwell's) go back to one thread.
struct Gemm {
    int m, n, k, count;  // C[m x n] = A[m x k] B[k x n], `count` times
};
class GemmFloor {
public:
    GemmFloor(std::vector<Gemm> gemms, int threads);
    double run_ms();
    double gflop() const;

private:
    std::vector<Gemm> gemms_;
    int threads_;
    std::vector<float> a_, b_, c_;
};

// The matrix products of the graphs a scheduler computes while attached, as sgemm shapes: every MUL_MAT (weights
// times activations, the convolutions' included, batched), the two products of each head of a FLASH_ATTN_EXT, and
// core's product, convolution and attention nodes.
// Watches through the scheduler's evaluation callback, which asks for no node, so the graphs compute as without
// it. The scheduler must outlive the probe or be detached first.
class ProductProbe {
public:
    void attach(ggml_backend_sched * sched);
    void detach();
    // Lets go of a scheduler someone else has freed (a run releases its scratch).
    void forget() { sched_ = nullptr; }
    ~ProductProbe() { detach(); }
    // The products seen, identical shapes merged.
    std::vector<Gemm> gemms() const;
    void clear() { seen_.clear(); }

private:
    static bool observe(ggml_tensor * t, bool ask, void * self);
    ggml_backend_sched * sched_ = nullptr;
    std::vector<Gemm> seen_;
};

// Where a graph's time goes, node by node: observing every node makes the scheduler compute one node at a time,
// so the totals are each kind's wall time (the extra stops add their own cost). Kinds are the op with, for a
// product, its shape. The scheduler must outlive the timer or be forgotten first.
class NodeTimer {
public:
    void attach(ggml_backend_sched * sched);
    void detach();
    void forget() { sched_ = nullptr; }
    ~NodeTimer() { detach(); }
    // The kinds that took at least `share` of the total, longest first, one line each.
    void print(double share = 0.01) const;

private:
    static bool observe(ggml_tensor * t, bool ask, void * self);
    struct Kind {
        std::string name;
        double ms = 0;
        int count = 0;
    };
    ggml_backend_sched * sched_ = nullptr;
    std::vector<Kind> kinds_;
    Clock::time_point start_{};
};

// A full-size encoder against the sgemm floor of its own products, as the blocks bench judges its stages: each of
// `rounds` rounds times the encoder and the floor at `threads` threads, then both at one thread. Figures are
// medians, ratios medians of the rounds' ratios.
struct EncoderRounds {
    double ours_ms = 0, floor_ms = 0, ratio = 0;  // at `threads`
    double speedup = 0, floor_speedup = 0;         // 1 -> threads
    double gflop = 0;                              // of the floor's products
};
// `encode(n)` runs the encoder once on n threads and gives its compute time in ms.
EncoderRounds encoder_against_floor(const std::function<double(int)> & encode, const std::vector<Gemm> & gemms,
                                    int threads, int rounds);
// One line: "<name> encoder ...: ours ms, floor ms, ratio (goal <= 1.5: met), 1 -> N threads speed-up x (the floor's y)".
void print_encoder_rounds(const char * name, const EncoderRounds & r, int threads);

// A family bench's encoder figures: its products read from one run, its time node by node when `profile`,
// then its rounds against their floor. `encode(us)` runs the encoder once on the session's threads.
template <class Encode>
bool encoder_figures(harkwell_session & s, const harkwell::BackendPlan & plan, int threads, int rounds, bool profile,
                     Encode && encode, EncoderRounds & er) {
    ProductProbe probe;
    int64_t us = 0;
    if (harkwell::scratch::sched_ready(s, plan) != HARKWELL_OK) return false;
    probe.attach(s.sched);
    if (encode(us) != HARKWELL_OK) return false;
    probe.detach();
    s.release_scratch();
    if (profile) {
        NodeTimer timer;
        if (harkwell::scratch::sched_ready(s, plan) != HARKWELL_OK) return false;
        timer.attach(s.sched);
        if (encode(us) != HARKWELL_OK) return false;
        timer.detach();
        s.release_scratch();
        std::printf("the encoder node by node at %d threads:\n", threads);
        timer.print();
    }
    bool ok = true;
    er = encoder_against_floor(
        [&](int n) {
            s.n_threads = n;
            int64_t enc_us = 0;
            ok = encode(enc_us) == HARKWELL_OK && ok;
            s.release_scratch();
            s.n_threads = threads;
            return enc_us / 1000.0;
        },
        probe.gemms(), threads, rounds);
    return ok;
}

// The line --encoder-only ends a family bench with: the CPU paths and the encoder's figures.
void print_encoder_only(const char * name, const EncoderRounds & r, int threads);

// A reference program (a python child timing torch, say) that stays for the run, so that its rounds can
// alternate with ours: each line sent is answered by one line. `env` is set and `unset` removed in the child
// only. A child that cannot start, or has gone, answers nothing.
class ResidentChild {
public:
    ResidentChild(const std::vector<std::string> & argv, const std::vector<std::pair<std::string, std::string>> & env,
                  const std::vector<std::string> & unset = {});
    ~ResidentChild();
    ResidentChild(const ResidentChild &) = delete;
    ResidentChild & operator=(const ResidentChild &) = delete;
    // The answer to `line` without its newline; empty when the child does not answer.
    std::string ask(const std::string & line);

private:
    int pid_ = -1;
    FILE * in_ = nullptr;
    FILE * out_ = nullptr;
};

// A decode step against its memory-bandwidth bound (bytes / read bandwidth at `threads`), interleaved: each of
// `rounds` rounds times `steps` steps, probes the bandwidth once, and times `steps` more on ggml's own row kernels
// (core/step_rows off). Figures are medians over the rounds, ratios medians of the rounds' ratios.
struct StepRounds {
    double step_ms = 0, bound_ms = 0, ratio = 0;  // ours, the bound, ours over the bound
    double ggml_ms = 0, ggml_ratio = 0;           // on ggml's row kernels, and that time over ours
    double bandwidth = 0;                         // GB/s
};
StepRounds step_against_bound(const std::function<void()> & step, double bytes, int threads, int rounds, int steps);

// The nodes of a graph that compute (views, reshapes and permutes do not): each ends at a barrier of its workers.
int computing_nodes(const ggml_cgraph * graph);

// A family decode bench's arguments: [threads=4] [model path] [--rounds=N] [--decode-only] [--encoder-only]
// [--profile].
struct FamilyArgs {
    int threads = 4;
    std::string model;  // empty: the bench writes its full-size model
    int rounds = 5;
    bool decode_only = false;
    bool encoder_only = false;  // the encoder against its floor, then stop
    bool profile = false;  // where the encoder's time goes, node by node
};
FamilyArgs family_args(int argc, char ** argv);

// Errors of the library go to stderr; loads `path` on the CPU and opens a session with `threads` threads.
struct Opened {
    harkwell_model * model = nullptr;
    harkwell_session * session = nullptr;
    double load_ms = 0;
};
bool open_cpu(const std::string & path, int threads, Opened & out);

}  // namespace bench
