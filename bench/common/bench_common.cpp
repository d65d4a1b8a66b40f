/*
 * Sets measured compute times against limits taken on the same machine, and holds the setup that
 * such runs need: test models, test audio, loading and restarts. For an encoder, a ProductProbe on
 * the graph scheduler collects the shapes of the matrix products, and encoder_against_floor
 * replays them through GemmFloor as bare sgemm calls. For a repeated step, step_against_bound
 * divides the bytes it reads by what read_bandwidth measures. Both interleave the two sides round
 * by round and report medians. start_as_the_app belongs before all other work, since it may start
 * the process anew.
 */
#include "bench_common.h"

#include <cblas.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string_view>
#include <thread>

#include "runtime/worker_wait.h"
#include "core/step/step_rows.h"
#include "ggml_cpu/cpu_variants.h"

namespace fs = std::filesystem;

namespace bench {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Returns a given path unchecked, else the cached file under BENCH_TMP, written on first use. An
// empty string means the kit command failed.
std::string ensure_kit_model(const std::string & given, const std::string & file, const std::string & kit_args,
                             const char * note) {
    if (!given.empty()) return given;
    const fs::path path = fs::path(BENCH_TMP) / file;
    if (fs::exists(path)) return path.string();
    fs::create_directories(path.parent_path());
    // The kit writes to a .part name, and mv runs only after it succeeds, so an interrupted write
    // can't pass the exists check of the next run. kit_args stands unquoted because the shell has
    // to split it into separate arguments.
    const std::string cmd = std::string("cd '") + QUORVEL_SOURCE_DIR + "' && '" + QUORVEL_PYTHON +
                            "' -m tools.harkwell_kit.make_model " + kit_args + " --out '" + path.string() +
                            ".part' && mv '" + path.string() + ".part' '" + path.string() + "'";
    std::fprintf(stderr, "%s: %s\n", note, path.c_str());
    if (std::system(cmd.c_str()) != 0) return {};
    return path.string();
}

// Samples at 16 kHz, so 10 seconds give 160000 values. The fixed seed makes every call with the
// same arguments return the same signal.
std::vector<float> speech_like(int seconds, bool high_tone) {
    std::vector<float> x(static_cast<size_t>(seconds) * 16000);
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); ++i) {
        // Unsigned overflow wraps, as the generator needs. The shift leaves 24 bits, so dividing
        // by 16777216 gives 0 up to just under 1, and the noise stays within 0.01 of zero.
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

// Returns the read speed in 1e9 bytes per second with all threads reading their own part of one
// buffer.
double read_bandwidth(int threads) {
    // 256 MiB (far past any last-level cache), touched once: page faults and the first-touch zeroing stay out of every pass.
    using Lane = uint64_t __attribute__((vector_size(32)));
    // Static, so the filling is paid on the first call and later calls reuse the same 8388608
    // lanes of 32 bytes.
    static std::vector<Lane> buf = [] {
        std::vector<Lane> b((size_t{256} << 20) / sizeof(Lane));
        for (size_t i = 0; i < b.size(); ++i) b[i] = Lane{i, i + 1, i + 2, i + 3};
        return b;
    }();
    threads = std::max(1, threads);
    constexpr int kPasses = 40;
    std::vector<double> pass_sec(kPasses, 0.0);
    std::vector<Lane> sums(static_cast<size_t>(threads), Lane{});
    std::barrier sync(threads);
    const auto reader = [&](int t) {
        // Neighbouring slices share their boundary, so they neither overlap nor leave a gap: three
        // threads split at 2796202 and 5592405.
        const size_t begin = buf.size() * t / threads, end = buf.size() * (t + 1) / threads;
        for (int pass = 0; pass < kPasses; ++pass) {
            // The first wait lets the threads start a pass together, the second holds them until
            // the slowest is done. Thread 0's clock therefore covers the whole pass, not just its
            // own slice.
            sync.arrive_and_wait();
            const auto t0 = Clock::now();
            // Four separate sums keep the additions from waiting on one another, so the loop is
            // limited by memory rather than by one chain of adds.
            Lane s0{}, s1{}, s2{}, s3{};
            for (size_t i = begin; i + 4 <= end; i += 4) {
                s0 += buf[i];
                s1 += buf[i + 1];
                s2 += buf[i + 2];
                s3 += buf[i + 3];
            }
            sums[static_cast<size_t>(t)] += s0 + s1 + s2 + s3;
            sync.arrive_and_wait();
            if (t == 0) pass_sec[static_cast<size_t>(pass)] = ms_since(t0) / 1000.0;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back(reader, t);
    // The calling thread is reader 0. With the threads - 1 started above, this makes exactly the
    // number the barrier waits for; one fewer would hang.
    reader(0);
    for (auto & th : pool) th.join();
    uint64_t check = 0;
    for (const Lane & l : sums) check += l[0] + l[1] + l[2] + l[3];
    if (check == 42) std::puts("");  // keeps the reads
    // The fastest pass: under load the others measure the neighbours, not the memory.
    const double best = *std::min_element(pass_sec.begin(), pass_sec.end());
    // For example, 268435456 bytes in 0.01 s give 26.8.
    return static_cast<double>(buf.size() * sizeof(Lane)) / best / 1e9;
}

// OpenBLAS and libgomp read these variables when they are loaded, so changing them in a running
// process comes too late; the program has to execute itself again. Call it first in main, as work
// done before it is lost. The second start finds nothing left to change and returns, which ends
// the cycle.
void start_as_the_app(char ** argv) {
    bool again = false;
    // Only a successful change asks for a restart; a failed one would otherwise repeat for ever.
    for (const char * name : {"OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"})
        if (std::getenv(name) != nullptr) again = ::unsetenv(name) == 0 || again;
    // A wait policy set by the caller is respected, and then the spin count is left alone too.
    if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
        again = ::setenv("OMP_WAIT_POLICY", "PASSIVE", 0) == 0 || again;
        if (std::getenv("GOMP_SPINCOUNT") == nullptr)
            again = ::setenv("GOMP_SPINCOUNT", quorvel::runtime::kWorkerSpinCount, 0) == 0 || again;
    }
    if (!again) return;
    ::execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");  // then go on as started: the header line says what is in force
}

// Reports the environment as it stands now, so it describes the running libraries only if nothing
// changed these variables after the start.
std::string worker_wait_policy() {
    const char * p = std::getenv("OMP_WAIT_POLICY");
    const char * spins = std::getenv("GOMP_SPINCOUNT");
    return (p != nullptr ? std::string(p) : "libgomp default (spin, then sleep)") +
           (spins != nullptr ? std::string(" after ") + spins + " spins" : "");
}

std::string blas_kernel() { return openblas_get_corename(); }

std::string cpu_paths() {
    const auto * variant = harkwell::ggml_cpu::ensure_loaded();
    std::string out = std::string("ggml CPU variant ") + (variant != nullptr ? variant->name : "none") + "; row kernels";
    // An empty value counts as not set.
    if (const char * want = std::getenv("HARKWELL_ROW_KERNELS"); want != nullptr && *want != '\0')
        out += std::string(" (HARKWELL_ROW_KERNELS=") + want + ")";
    const char * sep = " ";
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
        const harkwell::step_rows::Kernel * k = harkwell::step_rows::kernel_for(type);
        out += sep + std::string(ggml_type_name(type)) + " " + (k != nullptr ? k->path : "ggml's");
        sep = ", ";
    }
    return out;
}

// All products share one set of matrices, each as large as the largest need, which may come from
// different products. With (m, n, k) of (100, 1024, 1024) and (750, 64, 512), a_ gets 384000
// values from the second, while b_ gets 1048576 and c_ 102400 from the first.
GemmFloor::GemmFloor(std::vector<Gemm> gemms, int threads) : gemms_(std::move(gemms)), threads_(threads) {
    size_t a = 0, b = 0, c = 0;
    for (const Gemm & g : gemms_) {
        a = std::max(a, static_cast<size_t>(g.m) * g.k);
        b = std::max(b, static_cast<size_t>(g.k) * g.n);
        c = std::max(c, static_cast<size_t>(g.m) * g.n);
    }
    a_.assign(a, 0.01f);
    b_.assign(b, 0.02f);
    c_.assign(c, 0.0f);
}

// Replays each shape count times. The zero beta overwrites c_, so results don't build up from call
// to call. OpenBLAS is left at one thread afterwards, whatever it had before.
double GemmFloor::run_ms() {
    openblas_set_num_threads(threads_);
    const auto t0 = Clock::now();
    for (const Gemm & g : gemms_)
        for (int i = 0; i < g.count; ++i)
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, g.m, g.n, g.k, 1.0f, a_.data(), g.k, b_.data(), g.n,
                        0.0f, c_.data(), g.n);
    const double ms = ms_since(t0);
    openblas_set_num_threads(1);
    return ms;
}

// Each inner step is one multiply and one add, hence the 2. Starting from a double keeps the
// product from overflowing int: 100 x 1024 x 1024 gives 0.21.
double GemmFloor::gflop() const {
    double f = 0;
    for (const Gemm & g : gemms_) f += 2.0 * g.m * g.n * g.k * g.count;
    return f / 1e9;
}

namespace {

// Takes a copy, so sorting leaves the caller's rounds in order. {3, 1, 2, 10} gives 2.5, and an
// empty list gives 0.
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

// The scheduler keeps a pointer to this object, so the probe must stay in place, and the scheduler
// alive, until detach. Counts from earlier runs are kept: watching two identical runs doubles
// them.
void ProductProbe::attach(ggml_backend_sched * sched) {
    detach();
    sched_ = sched;
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, &ProductProbe::observe, this);
}

void ProductProbe::detach() {
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    sched_ = nullptr;
}

// The scheduler asks about a node before computing it. Shapes are already known then, so
// everything is recorded in the asking call and no tensor data is read.
bool ProductProbe::observe(ggml_tensor * t, bool ask, void * self) {
    if (!ask) return true;
    auto & seen = static_cast<ProductProbe *>(self)->seen_;
    const auto add = [&](int64_t m, int64_t n, int64_t k, int64_t count) {
        // Equal shapes are merged into one entry with a higher count, which GemmFloor repeats.
        for (Gemm & g : seen)
            if (g.m == m && g.n == n && g.k == k) {
                g.count += static_cast<int>(count);
                return;
            }
        seen.push_back({static_cast<int>(m), static_cast<int>(n), static_cast<int>(k), static_cast<int>(count)});
    };
    // Custom nodes all carry the same op, so the name prefix is what tells them apart. A custom
    // node with another prefix adds nothing to the floor.
    const std::string_view name = t->name;
    if (t->op == GGML_OP_MUL_MAT) {
        // src0 [k, n, ...] (the weights), src1 [k, m, ...]: out [n, m, ...]
        add(t->src[1]->ne[1], t->src[0]->ne[1], t->src[0]->ne[0], t->ne[2] * t->ne[3]);
    } else if (t->op == GGML_OP_CUSTOM && name.starts_with("sgemm")) {
        // core/graph_util's product: src1 the columns [k, m...], out [n, m...]
        add(ggml_nelements(t->src[1]) / t->src[1]->ne[0], t->ne[0], t->src[1]->ne[0], 1);
    } else if (t->op == GGML_OP_CUSTOM && name.starts_with("conv_2d")) {
        // core/graph_util's convolution: kernel [KW, KH, IC, OC], out [OW, OH, OC, N]
        const ggml_tensor * k = t->src[0];
        // Counted as one product with a row per output position: kernel [3, 3, 32, 64] and output
        // [40, 500, 64, 1] give m = 20000, n = 64, k = 288.
        add(t->ne[0] * t->ne[1] * t->ne[3], k->ne[3], k->ne[0] * k->ne[1] * k->ne[2], 1);
    } else if (t->op == GGML_OP_CUSTOM && name.starts_with("block_attention")) {
        // core/block_attention: q [H hd, Tq, B], k [H hd, Tkv, B], relative positions [H hd, P]; the head count
        // first in its settings
        int32_t heads = 1;
        // The cast makes the offset 32 bytes, not 32 ints. It must follow the layout in which
        // block attention stores its settings.
        std::memcpy(&heads, reinterpret_cast<const char *>(t->op_params) + 32, sizeof heads);
        const ggml_tensor * q = t->src[0];
        const ggml_tensor * k = t->src[1];
        // With q [1024, 125, 4] and 8 heads, hd is 128 and per is 32. That gives 32 score products
        // of 125 x Tkv and 32 value sums of 125 x 128, plus the position scores when src[3] is
        // set.
        const int64_t hd = q->ne[0] / std::max(1, heads), per = static_cast<int64_t>(heads) * q->ne[2];
        add(q->ne[1], k->ne[1], hd, per);
        add(q->ne[1], hd, k->ne[1], per);
        if (t->src[3] != nullptr) add(q->ne[1], t->src[3]->ne[1], hd, per);
    } else if (t->op == GGML_OP_FLASH_ATTN_EXT) {
        // q [hd, Tq, H, B], k [hd, Tk, Hkv, B]: the scores [Tq, Tk] and the values' sum [Tq, hd] of every head
        const ggml_tensor * q = t->src[0];
        const ggml_tensor * k = t->src[1];
        // The repeat count comes from the query's heads, because keys may have fewer heads that
        // several query heads share.
        add(q->ne[1], k->ne[1], q->ne[0], q->ne[2] * q->ne[3]);
        add(q->ne[1], q->ne[0], k->ne[1], q->ne[2] * q->ne[3]);
    }
    return false;  // never asks for a node: the graph computes in one piece
}

std::vector<Gemm> ProductProbe::gemms() const { return seen_; }

// A scheduler holds one callback, so attaching a timer replaces a probe on the same scheduler, and
// a later detach of that probe would silence the timer.
void NodeTimer::attach(ggml_backend_sched * sched) {
    detach();
    sched_ = sched;
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, &NodeTimer::observe, this);
}

void NodeTimer::detach() {
    if (sched_ != nullptr) ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    sched_ = nullptr;
}

// Returning true to the question makes the scheduler compute up to this node and call back, so
// each node runs by itself. The sum therefore includes the cost of starting every node and isn't
// the time of a normal run. Returning false from the second call would stop the graph.
bool NodeTimer::observe(ggml_tensor * t, bool ask, void * self) {
    auto & me = *static_cast<NodeTimer *>(self);
    if (ask) {
        me.start_ = Clock::now();
        return true;
    }
    std::string name = t->op == GGML_OP_CUSTOM ? std::string(t->name) : std::string(ggml_op_desc(t));
    // The shape becomes part of the name, so products of different sizes get rows of their own,
    // such as "q8_0 [1024 x 4096] x [1024 x 125]".
    if (t->op == GGML_OP_CUSTOM && name.starts_with("sgemm")) {
        char shape[96];
        std::snprintf(shape, sizeof shape, " %s [%lld x %lld] x [%lld x %lld]", ggml_type_name(t->src[0]->type),
                      static_cast<long long>(t->src[1]->ne[0]), static_cast<long long>(t->ne[0]),
                      static_cast<long long>(t->src[1]->ne[0]),
                      static_cast<long long>(ggml_nelements(t->src[1]) / t->src[1]->ne[0]));
        name += shape;
    } else if (t->op == GGML_OP_MUL_MAT) {
        char shape[96];
        std::snprintf(shape, sizeof shape, " %s [%lld x %lld] x [%lld x %lld]", ggml_type_name(t->src[0]->type),
                      static_cast<long long>(t->src[0]->ne[0]), static_cast<long long>(t->src[0]->ne[1]),
                      static_cast<long long>(t->src[1]->ne[0]), static_cast<long long>(t->src[1]->ne[1] * t->src[1]->ne[2]));
        name += shape;
    }
    const double ms = ms_since(me.start_);
    for (Kind & k : me.kinds_)
        if (k.name == name) {
            k.ms += ms;
            ++k.count;
            return true;
        }
    me.kinds_.push_back({name, ms, 1});
    return true;
}

// Hides kinds below the given share of the total, yet the last line still sums them all. A share
// of 0.01 of 200 ms drops those under 2 ms.
void NodeTimer::print(double share) const {
    std::vector<Kind> kinds = kinds_;
    std::sort(kinds.begin(), kinds.end(), [](const Kind & a, const Kind & b) { return a.ms > b.ms; });
    double total = 0;
    for (const Kind & k : kinds) total += k.ms;
    for (const Kind & k : kinds)
        if (k.ms >= share * total)
            std::printf("    %-64s %9.2f ms %5.1f%% x%d\n", k.name.c_str(), k.ms, 100.0 * k.ms / total, k.count);
    std::printf("    %-64s %9.2f ms\n", "(sum of nodes)", total);
}

// encode runs the encoder with the given thread count and returns milliseconds. The first encode
// and floor run are warm-up and aren't recorded.
EncoderRounds encoder_against_floor(const std::function<double(int)> & encode, const std::vector<Gemm> & gemms,
                                    int threads, int rounds) {
    GemmFloor floor(gemms, threads), floor1(gemms, 1);
    encode(threads);
    floor.run_ms();
    std::vector<double> ours, lim, ratio, gain, floor_gain;
    for (int r = 0; r < rounds; ++r) {
        // Each ratio compares runs made next to each other, so a change in machine load hits both
        // sides. The median is taken over these ratios: 300/200, 600/400 and 320/200 give 1.5,
        // although the second round was twice as slow.
        ours.push_back(encode(threads));
        lim.push_back(floor.run_ms());
        ratio.push_back(ours.back() / lim.back());
        gain.push_back(encode(1) / ours.back());
        floor_gain.push_back(floor1.run_ms() / lim.back());
    }
    return {median_of(ours), median_of(lim), median_of(ratio), median_of(gain), median_of(floor_gain), floor.gflop()};
}

// The goal is tested on the unrounded ratio, so 1.504 prints as 1.50 and still as NOT met.
void print_encoder_rounds(const char * name, const EncoderRounds & r, int threads) {
    std::printf("%s: %.1f ms, sgemm floor of its products %.1f ms (%.1f GFLOP), ratio %.2f (goal <= 1.5: %s); 1 -> %d "
                "threads speed-up %.2f, the floor's %.2f\n",
                name, r.ours_ms, r.floor_ms, r.gflop, r.ratio, r.ratio <= 1.5 ? "met" : "NOT met", threads, r.speedup,
                r.floor_speedup);
    std::fflush(stdout);
}

void print_encoder_only(const char * name, const EncoderRounds & r, int threads) {
    std::printf("%s\n", cpu_paths().c_str());
    print_encoder_rounds(name, r, threads);
}

// Leaves out the ops that only describe existing data in another way and compute nothing.
int computing_nodes(const ggml_cgraph * graph) {
    int nodes = 0;
    // ggml's accessors take a non-const graph; it is only read here.
    auto * g = const_cast<ggml_cgraph *>(graph);
    for (int i = 0; i < ggml_graph_n_nodes(g); ++i) {
        const ggml_op op = ggml_graph_node(g, i)->op;
        nodes += op != GGML_OP_VIEW && op != GGML_OP_RESHAPE && op != GGML_OP_PERMUTE && op != GGML_OP_TRANSPOSE &&
                 op != GGML_OP_NONE;
    }
    return nodes;
}

// Options may stand anywhere; whatever matches none of them is positional, the thread count first
// and then the model path. A thread count that isn't a number reads as 0 and becomes 1.
FamilyArgs family_args(int argc, char ** argv) {
    FamilyArgs args;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) args.rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a == "--decode-only") args.decode_only = true;
        else if (a == "--encoder-only") args.encoder_only = true;
        else if (a == "--profile") args.profile = true;
        else positional.push_back(a);
    }
    if (!positional.empty()) args.threads = std::max(1, std::atoi(positional[0].c_str()));
    if (positional.size() > 1) args.model = positional[1];
    return args;
}

// Compares a step with the time needed to read its bytes once from memory, and with the same step
// when the project's row kernels are off. steps must be at least 1, as the time is divided by it.
StepRounds step_against_bound(const std::function<void()> & step, double bytes, int threads, int rounds, int steps) {
    const auto time_steps = [&](bool own) {
        harkwell::step_rows::set_enabled(own);
        const auto t0 = Clock::now();
        for (int i = 0; i < steps; ++i) step();
        // The switch outlives this call, so it is turned on again for whatever runs next.
        harkwell::step_rows::set_enabled(true);
        return ms_since(t0) / steps;
    };
    // Warms up both paths before the first recorded round.
    time_steps(true);
    time_steps(false);
    std::vector<double> ours, bound, ratio, theirs, gain, bw;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(time_steps(true));
        bw.push_back(read_bandwidth(threads));
        // Bandwidth times 1e6 is bytes per millisecond: 2.6e9 bytes at 26 GB/s take 100 ms.
        bound.push_back(bytes / (bw.back() * 1e6));
        ratio.push_back(ours.back() / bound.back());
        theirs.push_back(time_steps(false));
        gain.push_back(theirs.back() / ours.back());
    }
    return {median_of(ours), median_of(bound), median_of(ratio), median_of(theirs), median_of(gain), median_of(bw)};
}

// The log filter stays in place after the return. If only the session fails, out.model already
// holds the loaded model. load_ms covers the model alone.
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

// Starts argv[0], a path since execv doesn't search PATH, with its standard input and output on
// pipes.
ResidentChild::ResidentChild(const std::vector<std::string> & argv,
                             const std::vector<std::pair<std::string, std::string>> & env,
                             const std::vector<std::string> & unset) {
    if (argv.empty()) return;
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
        ::close(to_child[0]);
        ::close(to_child[1]);
        return;
    }
    // The pointers borrow from argv, and execv needs the closing null.
    std::vector<char *> args;
    for (const std::string & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Removals come first, so a name in both lists ends up set.
        for (const std::string & name : unset) ::unsetenv(name.c_str());
        for (const auto & [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execv(args[0], args.data());
        ::_exit(2);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
}

// Closing in_ gives the child its end of input, on which it must exit; waiting before that would
// block for ever on a child that is still reading.
ResidentChild::~ResidentChild() {
    if (in_ != nullptr) std::fclose(in_);
    if (out_ != nullptr) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

// The child must answer each line with one flushed line of at most 511 characters, newline
// included; a longer rest would be taken as the next answer.
std::string ResidentChild::ask(const std::string & line) {
    if (in_ == nullptr || out_ == nullptr) return {};
    std::fprintf(in_, "%s\n", line.c_str());
    // Without the flush the question could stay in the buffer while both sides wait.
    std::fflush(in_);
    char buf[512];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) {
        // At end of output the stream is closed and cleared, so later calls return empty at once
        // and the destructor doesn't close it twice.
        std::fclose(out_);
        out_ = nullptr;
        return {};
    }
    std::string answer(buf);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
}

}  // namespace bench
