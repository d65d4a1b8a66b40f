// One conformer block (d 512, 1000 frames) and one causal-LM decode step (hidden 1024 over a 1000-row cache)
// through ggml on the CPU, next to torch on the same shapes and thread count (when python3-torch is
// installed); the ratio ggml / torch is printed after the runs. Target: no slower than torch.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/causal_lm.h"
#include "core/conformer.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

constexpr int kThreads = 4;
constexpr int D = 512, H = 8, K = 31, DFF = 2048, T = 1000;
constexpr int HID = 1024, NH = 16, NKV = 8, HD = 64, INTER = 3072, NCTX = 1000;

std::map<std::string, double> g_seconds;

// F32 weights with small random values on the CPU backend.
class Weights {
public:
    explicit Weights(ggml_backend_t backend) : backend_(backend) {
        ggml_init_params ip{256 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
    }
    ~Weights() {
        ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
    }
    ggml_tensor * add(std::vector<int64_t> ne, float scale = 0.02f, float base = 0.0f) {
        ggml_tensor * t = ggml_new_tensor(ctx_, GGML_TYPE_F32, static_cast<int>(ne.size()), ne.data());
        pending_.push_back({t, scale, base});
        return t;
    }
    void upload() {
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        std::mt19937 rng(7);
        std::normal_distribution<float> n(0.0f, 1.0f);
        for (auto & p : pending_) {
            std::vector<float> v(ggml_nelements(p.t));
            for (float & x : v) {
                x = p.base + p.scale * n(rng);
            }
            ggml_backend_tensor_set(p.t, v.data(), 0, ggml_nbytes(p.t));
        }
    }

private:
    struct Pending {
        ggml_tensor * t;
        float scale, base;
    };
    ggml_backend_t backend_;
    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    std::vector<Pending> pending_;
};

struct Runner {
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
    Runner() {
        backend = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(backend, kThreads);
        ggml_backend_t b[] = {backend};
        sched = ggml_backend_sched_new(b, nullptr, 1, 8192, false, false);
    }
    ~Runner() {
        ggml_backend_sched_free(sched);
        ggml_backend_free(backend);
    }
};

ggml_context * graph_ctx() {
    ggml_init_params ip{8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr, true};
    return ggml_init(ip);
}

void fill_random(ggml_tensor * t) {
    std::vector<float> v(ggml_nelements(t));
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float & x : v) {
        x = n(rng);
    }
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

void BM_ConformerBlock(benchmark::State & state) {
    Runner r;
    Weights w(r.backend);
    namespace cf = harkwell::conformer;
    cf::BlockView v;
    const float one = 1.0f;
    v.norm_ff1_w = w.add({D}, 0, one);
    v.ff1_linear1_w = w.add({D, DFF});
    v.ff1_linear2_w = w.add({DFF, D});
    v.norm_attn_w = w.add({D}, 0, one);
    v.linear_q_w = w.add({D, D});
    v.linear_k_w = w.add({D, D});
    v.linear_v_w = w.add({D, D});
    v.linear_out_w = w.add({D, D});
    v.linear_pos_w = w.add({D, D});
    v.pos_bias_u = w.add({D / H, H});
    v.pos_bias_v = w.add({D / H, H});
    v.norm_conv_w = w.add({D}, 0, one);
    v.pointwise1_w = w.add({1, D, 2 * D});
    v.depthwise_w = w.add({K, 1, D});
    v.pointwise2_w = w.add({1, D, D});
    v.bn_scale = w.add({D}, 0, one);
    v.bn_shift = w.add({D}, 0);
    v.norm_ff2_w = w.add({D}, 0, one);
    v.ff2_linear1_w = w.add({D, DFF});
    v.ff2_linear2_w = w.add({DFF, D});
    v.norm_out_w = w.add({D}, 0, one);
    w.upload();

    cf::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.conv_kernel = K;
    p.use_flash = true;
    p.flash_kv_type = GGML_TYPE_F16;
    p.set_policy(cf::default_conv_policy("CPU", false));

    ggml_context * ctx = graph_ctx();
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, 1);
    ggml_tensor * pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * T - 1);
    for (ggml_tensor * t : {x, pe}) {
        ggml_set_input(t);
        ggml_set_output(t);  // uploaded once: keep the allocator from reusing them between runs
    }
    ggml_tensor * y = cf::build_conformer_block(ctx, x, pe, v, p, nullptr);
    ggml_build_forward_expand(gf, y);
    ggml_backend_sched_alloc_graph(r.sched, gf);
    fill_random(x);
    fill_random(pe);
    for (auto _ : state) {
        ggml_backend_sched_graph_compute(r.sched, gf);
    }
    ggml_free(ctx);
}

void BM_CausalLmDecodeStep(benchmark::State & state) {
    Runner r;
    Weights w(r.backend);
    namespace clm = harkwell::causal_lm;
    clm::BlockView v;
    v.attn_norm = w.add({HID}, 0, 1.0f);
    v.ffn_norm = w.add({HID}, 0, 1.0f);
    v.wq = w.add({HID, NH * HD});
    v.wk = w.add({HID, NKV * HD});
    v.wv = w.add({HID, NKV * HD});
    v.wo = w.add({NH * HD, HID});
    v.ffn_gate_up = w.add({HID, 2 * INTER});
    v.ffn_down = w.add({INTER, HID});
    w.upload();
    clm::BlockParams p;
    p.n_heads = NH;
    p.n_kv_heads = NKV;
    p.head_dim = HD;
    p.n_ctx_orig = 32768;
    clm::KvCache cache;
    clm::kv_init(cache, r.backend, NCTX, NKV, HD, 1, GGML_TYPE_F32);

    ggml_context * ctx = graph_ctx();
    ggml_cgraph * gf = ggml_new_graph_custom(ctx, 8192, false);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, HID, 1);
    ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, NCTX, 1);
    ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
    ggml_tensor * idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
    for (ggml_tensor * t : {x, mask, pos, idx}) {
        ggml_set_input(t);
        ggml_set_output(t);
    }
    ggml_tensor * y = clm::block_step(ctx, gf, x, v, p, cache, 0, NCTX, mask, pos, idx, true);
    ggml_build_forward_expand(gf, y);
    ggml_backend_sched_alloc_graph(r.sched, gf);
    fill_random(x);
    std::vector<ggml_fp16_t> m(NCTX, ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(mask, m.data(), 0, ggml_nbytes(mask));
    const int32_t p_last = NCTX - 1;
    const int64_t i_last = NCTX - 1;
    ggml_backend_tensor_set(pos, &p_last, 0, sizeof(p_last));
    ggml_backend_tensor_set(idx, &i_last, 0, sizeof(i_last));
    for (auto _ : state) {
        ggml_backend_sched_graph_compute(r.sched, gf);
    }
    ggml_free(ctx);
}

void BM_Torch(benchmark::State & state) {
    for (auto _ : state) {
        const std::string cmd = std::string(QUORVEL_PYTHON) + " " + TORCH_BLOCKS_SCRIPT + " " +
                                std::to_string(kThreads) + " 3";
        FILE * p = ::popen(cmd.c_str(), "r");
        char name[64];
        double seconds = 0;
        while (p != nullptr && std::fscanf(p, "%63s %lf", name, &seconds) == 2) {
            g_seconds[std::string("torch_") + name] = seconds;
        }
        if (p == nullptr || ::pclose(p) != 0) {
            state.SkipWithError("python3-torch not installed");
            break;
        }
        state.SetIterationTime(1e-3);
    }
}

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> & runs) override {
        for (const Run & r : runs) {
            if (r.error_occurred == false && r.iterations > 0) {
                g_seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_ConformerBlock)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_CausalLmDecodeStep)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Torch)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

int main(int argc, char ** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto ratio = [](const char * ours, const char * torch) {
        auto a = g_seconds.lower_bound(ours);  // names carry suffixes such as "/min_time:2.000"
        auto b = g_seconds.find(torch);
        if (a != g_seconds.end() && a->first.rfind(ours, 0) == 0 && b != g_seconds.end() && b->second > 0) {
            std::printf("%s: ggml %.2f ms, torch %.2f ms, ratio %.2f (target <= 1)\n", ours, a->second * 1e3,
                        b->second * 1e3, a->second / b->second);
        }
    };
    ratio("BM_ConformerBlock", "torch_conformer");
    ratio("BM_CausalLmDecodeStep", "torch_decode_step");
    return 0;
}
