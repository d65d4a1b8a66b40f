// The CPU backend variants: the best one this machine runs is the one loaded (or the one
// HARKWELL_CPU_VARIANT names), and the AVX2 build computes what the AVX-512 build computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "blocks_harness.h"
#include "core/blocks/causal_lm.h"
#include "core/blocks/conformer.h"
#include "core/graph_util.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml_cpu/cpu_variants.h"

namespace harkwell::cpu_variants_test {
namespace {

namespace gc = harkwell::ggml_cpu;

// Checks which build of the CPU backend gets loaded, that two builds agree on the same work, and
// that one-node products and layer norms match chains of ggml nodes. Model makes the weights: add
// collects tensors, then upload gives them memory and seeded values. run_blocks takes one build's
// registry and returns the outputs of a conformer block and a language-model step for comparison.
// The GraphProduct and GraphNorm tests put the custom node and its ggml reference in one graph;
// the later ones use helpers that compute it twice. A variant whose score is not above zero counts
// as not runnable.
const gc::Variant * runnable(const std::string & name) {
    for (const gc::Variant & v : gc::variants())
        if (v.name == name && v.score > 0) return &v;
    return nullptr;
}

TEST(CpuVariants, BestRunnableOneIsLoaded) {
    const gc::Variant * active = gc::ensure_loaded();
    ASSERT_NE(active, nullptr);
    EXPECT_GT(active->score, 0);
    ASSERT_NE(runnable("x64"), nullptr) << "the baseline runs on every x86-64";
    // The variable decides only if it names a build this machine can run. Otherwise, as with a
    // misspelt name, the best score is expected. Scores are compared rather than names, so a tie
    // at the front of the list passes with either build.
    if (const char * want = std::getenv("HARKWELL_CPU_VARIANT"); want != nullptr && runnable(want) != nullptr) {
        EXPECT_EQ(active->name, want);
    } else {
        EXPECT_EQ(active->score, gc::variants().front().score) << active->name;
    }
    // ggml-cpu.h's entry points reach the loaded module.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_NE(cpu, nullptr);
    // A backend made through the plain entry point must belong to the registry that
    // ggml_backend_cpu_reg returns. Two registries here would mean two modules in use at once.
    EXPECT_EQ(ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), ggml_backend_cpu_reg());
    ggml_backend_free(cpu);
}

// Deterministic weights of any type, the same bytes whichever variant runs them.
class Model {
public:
    explicit Model(ggml_backend_t backend) : backend_(backend) {
        // Room for the metadata of 128 tensors. With no_alloc set the context holds no values;
        // those go into a backend buffer in upload.
        ggml_init_params ip{128 * ggml_tensor_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
    }
    ~Model() {
        // The buffer was allocated through backend_, which Model does not own. A Model therefore
        // has to go out of scope before its backend is freed, which is what the inner blocks in
        // the tests are for.
        ggml_backend_buffer_free(buf_);
        ggml_free(ctx_);
    }
    // Registers a tensor without giving it values. The order of add calls matters, because upload
    // draws all values from one random stream in that order. A nonzero base suits norm scales,
    // which should sit near 1: with base 1.0 the spread is 0.1 * 0.05 = 0.005 around it, against
    // 0.05 around zero otherwise.
    ggml_tensor * add(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32, float base = 0.0f) {
        ggml_tensor * t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
        pending_.push_back({t, base});
        return t;
    }
    void upload() {
        // Call upload once, after the last add: the buffer covers the tensors that exist in the
        // context at this point.
        buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        std::mt19937 rng(21);
        std::normal_distribution<float> n(0.0f, 0.05f);
        for (auto [t, base] : pending_) {
            std::vector<float> v(static_cast<std::size_t>(ggml_nelements(t)));
            for (float & x : v) x = base + (base == 0.0f ? n(rng) : 0.1f * n(rng));
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            // Converts the floats to the tensor's type, F32 and F16 included, so one path serves
            // them all. Block-quantized types need a row length that is a multiple of their block:
            // 32 for Q8_0 and 256 for Q5_K.
            ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }

private:
    ggml_backend_t backend_;
    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    std::vector<std::pair<ggml_tensor *, float>> pending_;
};

// The same n and seed give the same values, which lets two backends receive equal inputs without
// sharing a buffer.
std::vector<float> random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

// A conformer block (F32 weights) and a causal-LM step (weights of `lm_type`) on one backend; their
// two outputs.
std::vector<std::vector<float>> run_blocks(ggml_backend_reg_t reg, ggml_type lm_type) {
    // The backend comes from the given registry and not from ggml_backend_cpu_init, which would
    // reach the loaded build whichever one was asked for.
    ggml_backend_t backend = ggml_backend_dev_init(ggml_backend_reg_dev_get(reg, 0), nullptr);
    EXPECT_NE(backend, nullptr);
    // EXPECT does not leave the function, so the null case returns by hand. The empty result then
    // fails the caller's check for two outputs.
    if (backend == nullptr) return {};
    // The setter must belong to this registry's module too, so it is looked up by name. A module
    // that does not offer it keeps its default thread count.
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads != nullptr) set_threads(backend, 3);
    // HID is 256 so that rows of the language-model weights fill whole Q5_K blocks; the other row
    // lengths used there, 4 * 64 and 512, are multiples of 256 as well. D / H = 16 is the width of
    // one conformer attention head.
    constexpr int D = 64, H = 4, T = 40, HID = 256, NCTX = 64;
    std::vector<std::vector<float>> out;
    {
        Model m(backend);
        conformer::BlockView v;
        v.norm_ff1_w = m.add({D}, GGML_TYPE_F32, 1.0f);
        v.ff1_linear1_w = m.add({D, 4 * D});
        v.ff1_linear2_w = m.add({4 * D, D});
        v.norm_attn_w = m.add({D}, GGML_TYPE_F32, 1.0f);
        v.linear_q_w = m.add({D, D});
        v.linear_k_w = m.add({D, D});
        v.linear_v_w = m.add({D, D});
        v.linear_out_w = m.add({D, D});
        v.linear_pos_w = m.add({D, D});
        v.pos_bias_u = m.add({D / H, H});
        v.pos_bias_v = m.add({D / H, H});
        v.norm_conv_w = m.add({D}, GGML_TYPE_F32, 1.0f);
        // The first pointwise convolution doubles the channels and the gate halves them again, so
        // the depthwise kernel covers D channels and not 2 * D. Its width of 9 has to equal
        // conv_kernel below.
        v.pointwise1_w = m.add({1, D, 2 * D});
        v.depthwise_w = m.add({9, 1, D});
        v.pointwise2_w = m.add({1, D, D});
        v.bn_scale = m.add({D}, GGML_TYPE_F32, 1.0f);
        v.bn_shift = m.add({D});
        v.norm_ff2_w = m.add({D}, GGML_TYPE_F32, 1.0f);
        v.ff2_linear1_w = m.add({D, 4 * D});
        v.ff2_linear2_w = m.add({4 * D, D});
        v.norm_out_w = m.add({D}, GGML_TYPE_F32, 1.0f);
        causal_lm::BlockView lm;
        lm.attn_norm = m.add({HID}, GGML_TYPE_F32, 1.0f);
        lm.ffn_norm = m.add({HID}, GGML_TYPE_F32, 1.0f);
        // Four query heads of 64 share two key/value heads, so wk and wv have half as many outputs
        // as wq. These factors must agree with n_heads, n_kv_heads and head_dim in lp.
        lm.wq = m.add({HID, 4 * 64}, lm_type);
        lm.wk = m.add({HID, 2 * 64}, lm_type);
        lm.wv = m.add({HID, 2 * 64}, lm_type);
        lm.wo = m.add({4 * 64, HID}, lm_type);
        // One matrix yields both the gate and the up projection, 512 values each. Their product
        // has 512 values, which is the input width of ffn_down.
        lm.ffn_gate_up = m.add({HID, 2 * 512}, lm_type);
        lm.ffn_down = m.add({512, HID}, lm_type);
        m.upload();
        causal_lm::KvCache cache;
        EXPECT_TRUE(causal_lm::kv_init(cache, backend, NCTX, 2, 64, 1, GGML_TYPE_F16));

        conformer::BlockParams p;
        p.d_model = D;
        p.n_heads = H;
        p.conv_kernel = 9;
        p.use_flash = true;
        p.set_policy(conformer::default_conv_policy("CPU", false));
        causal_lm::BlockParams lp;
        lp.n_heads = 4;
        lp.n_kv_heads = 2;
        lp.head_dim = 64;
        lp.n_ctx_orig = 4096;

        // Metadata for 4096 tensors plus a graph of the same capacity, again without values. It
        // has to be enough for the conformer block and the decode step together.
        ggml_init_params ip{4096 * ggml_tensor_overhead() + ggml_graph_overhead_custom(4096, false), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_cgraph * gf = harkwell::graph::new_graph(ctx, 4096);
        ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T, 1);
        ggml_tensor * pe = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2 * T - 1);
        ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, HID, 1);
        ggml_tensor * mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, NCTX, 1);
        ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
        ggml_tensor * idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
        for (ggml_tensor * t : {x, pe, h, mask, pos, idx}) ggml_set_input(t);
        ggml_tensor * y1 = conformer::build_conformer_block(ctx, x, pe, v, p, nullptr);
        ggml_tensor * y2 =
            causal_lm::block_step(ctx, gf, h, lm, lp, cache, {.n_kv = NCTX, .mask = mask, .positions = pos, .kv_idx = idx});
        ggml_build_forward_expand(gf, y1);
        ggml_build_forward_expand(gf, y2);
        ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 4096, false, false);
        // The inputs have no memory before this call, so their values are written after it.
        EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
        const auto xs = random_values(static_cast<std::size_t>(D) * T, 1);
        const auto pes = random_values(static_cast<std::size_t>(D) * (2 * T - 1), 2);
        const auto hs = random_values(HID, 3);
        // The mask is added to the attention scores: minus infinity closes a cache slot and 0
        // leaves it open. Slots 0 to 10 of 64 are open, in line with a token at position 10 that
        // goes to slot 10.
        std::vector<ggml_fp16_t> ms(NCTX, ggml_fp32_to_fp16(-INFINITY));
        for (int i = 0; i <= 10; ++i) ms[static_cast<std::size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        const int32_t p10 = 10;
        const int64_t i10 = 10;
        ggml_backend_tensor_set(x, xs.data(), 0, ggml_nbytes(x));
        ggml_backend_tensor_set(pe, pes.data(), 0, ggml_nbytes(pe));
        ggml_backend_tensor_set(h, hs.data(), 0, ggml_nbytes(h));
        ggml_backend_tensor_set(mask, ms.data(), 0, ggml_nbytes(mask));
        ggml_backend_tensor_set(pos, &p10, 0, sizeof p10);
        ggml_backend_tensor_set(idx, &i10, 0, sizeof i10);
        EXPECT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
        // The caller relies on this order: index 0 is the conformer block and index 1 the
        // language-model step.
        for (ggml_tensor * y : {y1, y2}) {
            out.emplace_back(static_cast<std::size_t>(ggml_nelements(y)));
            ggml_backend_tensor_get(y, out.back().data(), 0, ggml_nbytes(y));
        }
        // The scheduler goes first, then the context with its graph. Model follows at the end of
        // the block, and the backend they used is freed last.
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    ggml_backend_free(backend);
    return out;
}

TEST(CpuVariants, Avx2AgreesWithAvx512) {
    if (runnable("skylakex") == nullptr) GTEST_SKIP() << "no AVX-512 on this machine";
    const gc::Variant * best = gc::ensure_loaded();
    ASSERT_NE(best, nullptr);
    // The best build is compared with haswell. If haswell itself is active, for instance because
    // HARKWELL_CPU_VARIANT names it, skylakex takes its place, which the skip above has shown to
    // be runnable.
    ggml_backend_reg_t wide = gc::open_variant(best->name == "haswell" ? "skylakex" : best->name);
    ggml_backend_reg_t avx2 = gc::open_variant("haswell");
    ASSERT_NE(wide, nullptr);
    ASSERT_NE(avx2, nullptr);
    // Equal registries would compare a build with itself and pass whatever it computed.
    ASSERT_NE(wide, avx2);
    // The bound applies to the language-model step, whose weights change type, and is looser for
    // the quantized ones. The conformer block has F32 weights in every case and so keeps one bound
    // of 1e-10.
    const struct {
        ggml_type type;
        double bound;
    } cases[] = {{GGML_TYPE_F16, 1e-9}, {GGML_TYPE_Q8_0, 1e-7}, {GGML_TYPE_Q5_K, 1e-7}};
    for (const auto & c : cases) {
        const auto a = run_blocks(wide, c.type);
        const auto b = run_blocks(avx2, c.type);
        ASSERT_EQ(a.size(), 2u);
        ASSERT_EQ(b.size(), 2u);
        const double conformer_err = blocks_test::nmse(b[0], a[0]);
        const double lm_err = blocks_test::nmse(b[1], a[1]);
        EXPECT_LE(conformer_err, 1e-10);
        EXPECT_LE(lm_err, c.bound) << ggml_type_name(c.type);
        std::printf("haswell vs %s: conformer F32 NMSE %.2e, decode step %s NMSE %.2e\n", best->name.c_str(),
                    conformer_err, ggml_type_name(c.type), lm_err);
    }
}

// F32 weight products of 32 columns and more go through OpenBLAS on the graph's threads: the same
// values as ggml's product, uneven column shares, batched inputs and reshaped weights included.
TEST(GraphProduct, OpenBlasPathMatchesGgml) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_cpu_set_n_threads(backend, 3);
    {
        Model m(backend);
        ggml_tensor * w = m.add({64, 48});
        ggml_tensor * kernel = m.add({1, 64, 48});  // a pointwise kernel, used as a matrix
        m.upload();
        ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        // The last field is the node type a shape must lead to. 37 and 32 columns reach the limit
        // of 32 and give a custom node; 31 falls just below it and stays a plain ggml product.
        const struct {
            std::vector<int64_t> ne;
            bool kernel_view;
            ggml_op op;
        } cases[] = {{{64, 37, 2}, false, GGML_OP_CUSTOM}, {{64, 32}, true, GGML_OP_CUSTOM}, {{64, 31}, false, GGML_OP_MUL_MAT}};
        std::vector<std::pair<ggml_tensor *, ggml_tensor *>> outs;
        std::vector<std::pair<ggml_tensor *, std::vector<float>>> inputs;
        for (const auto & c : cases) {
            ggml_tensor * x = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(c.ne.size()), c.ne.data());
            ggml_set_input(x);
            inputs.emplace_back(x, random_values(static_cast<std::size_t>(ggml_nelements(x)), 9));
            // {1, 64, 48} and {64, 48} hold the same 3072 values in the same order, so the reshape
            // is a view and copies nothing.
            ggml_tensor * wt = c.kernel_view ? ggml_reshape_2d(ctx, kernel, 64, 48) : w;
            ggml_tensor * ours = graph::product(ctx, wt, x);
            // Equal values would not show which path ran, so the node type is checked as well.
            EXPECT_EQ(ours->op, c.op) << c.ne[1];
            outs.emplace_back(ours, ggml_mul_mat(ctx, wt, x));
            ggml_build_forward_expand(gf, outs.back().first);
            ggml_build_forward_expand(gf, outs.back().second);
        }
        ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 256, false, false);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
        for (auto & [t, v] : inputs) ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
        for (auto [ours, ref] : outs) {
            std::vector<float> a(static_cast<std::size_t>(ggml_nelements(ours)));
            std::vector<float> b(a.size());
            ggml_backend_tensor_get(ours, a.data(), 0, ggml_nbytes(ours));
            ggml_backend_tensor_get(ref, b.data(), 0, ggml_nbytes(ref));
            EXPECT_LE(blocks_test::nmse(a, b), 1e-12) << ours->ne[1];
        }
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    ggml_backend_free(backend);
}

// On that path the bias, activation and a residual run inside the product node: the same values as ggml's own
// add, activation and scale nodes after ggml's product, for a row count off the vector width and two items.
TEST(GraphProduct, BiasAndActivationInTheProductMatchGgmlNodes) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    ASSERT_NE(backend, nullptr);
    ggml_backend_cpu_set_n_threads(backend, 3);
    {
        Model m(backend);
        // 45 outputs leave a remainder of 5 after vectors of 8 and of 13 after vectors of 16, so
        // the leftover values are tested along with the full vectors.
        ggml_tensor * w = m.add({64, 45});
        ggml_tensor * b = m.add({45});
        m.upload();
        ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 37, 2);
        ggml_set_input(x);
        std::vector<float> xv = random_values(static_cast<std::size_t>(ggml_nelements(x)), 5);
        for (float & e : xv) e *= 40.0f;  // products from about -10 to 10: every activation's tails
        using graph::Act;
        // A null ref means no activation node and a null bias no add node, so the reference is
        // built from just the nodes the case asks for.
        const struct {
            Act act;
            ggml_tensor * bias;
            ggml_tensor * (*ref)(ggml_context *, ggml_tensor *);
        } cases[] = {{Act::none, b, nullptr}, {Act::relu, nullptr, ggml_relu}, {Act::silu, b, ggml_silu},
                     {Act::gelu_erf, b, ggml_gelu_erf}};
        std::vector<std::pair<ggml_tensor *, ggml_tensor *>> outs;
        for (const auto & c : cases) {
            ggml_tensor * ours = graph::linear(ctx, w, x, c.bias, true, c.act);
            EXPECT_EQ(ours->op, GGML_OP_CUSTOM) << "one node";
            ggml_tensor * ref = ggml_mul_mat(ctx, w, x);
            if (c.bias != nullptr) ref = ggml_add(ctx, ref, c.bias);
            if (c.ref != nullptr) ref = c.ref(ctx, ref);
            outs.emplace_back(ours, ref);
        }
        // A residual branch closed in the node: r + 0.5 SiLU(W x + b).
        ggml_tensor * r = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 45, 37, 2);
        ggml_set_input(r);
        ggml_tensor * closed = graph::linear_residual(ctx, r, w, x, b, 0.5f, Act::silu);
        EXPECT_EQ(closed->op, GGML_OP_CUSTOM) << "one node";
        // The factor applies to the branch alone and not to r. For r = 1 and W x + b = 2, SiLU
        // gives 2 / (1 + e^-2) = 1.762, half of that is 0.881 and the result is 1.881.
        outs.emplace_back(closed, ggml_add(ctx, r, ggml_scale(ctx, ggml_silu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w, x), b)), 0.5f)));
        for (auto [ours, ref] : outs) {
            ggml_build_forward_expand(gf, ours);
            ggml_build_forward_expand(gf, ref);
        }
        ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 256, false, false);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
        ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
        const std::vector<float> rv = random_values(static_cast<std::size_t>(ggml_nelements(r)), 6);
        ggml_backend_tensor_set(r, rv.data(), 0, ggml_nbytes(r));
        ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
        // Indices 0 to 3 are the rows of the table above and 4 is the residual. The largest single
        // difference is taken, as one wrong element among 45 * 37 * 2 = 3330 would hardly move a
        // mean.
        for (std::size_t i = 0; i < outs.size(); ++i) {
            std::vector<float> a(static_cast<std::size_t>(ggml_nelements(outs[i].first)));
            std::vector<float> r(a.size());
            ggml_backend_tensor_get(outs[i].first, a.data(), 0, ggml_nbytes(outs[i].first));
            ggml_backend_tensor_get(outs[i].second, r.data(), 0, ggml_nbytes(outs[i].second));
            double worst = 0;
            for (std::size_t k = 0; k < a.size(); ++k) worst = std::max(worst, static_cast<double>(std::abs(a[k] - r[k])));
            EXPECT_LE(worst, 2e-5) << "case " << i;
        }
        ggml_backend_sched_free(sched);
        ggml_free(ctx);
    }
    ggml_backend_free(backend);
}


// Computes gf twice (see compute_twice): each time every value of `ours` within `bound` of `ref`'s.
void expect_twice_within(ggml_backend_t backend, ggml_cgraph * gf, ggml_tensor * ours, ggml_tensor * ref, double bound) {
    const auto compute = [&] { return ggml_backend_graph_compute(backend, gf) == GGML_STATUS_SUCCESS; };
    // Work that threads fetch on demand has to start afresh for each compute, which a single run
    // could not show.
    for (const std::vector<float> & got : blocks_test::compute_twice(ours, compute)) {
        std::vector<float> want(static_cast<std::size_t>(ggml_nelements(ref)));
        ggml_backend_tensor_get(ref, want.data(), 0, ggml_nbytes(ref));
        // A failed ASSERT leaves this helper only; the caller still frees its buffer and context.
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, static_cast<double>(std::abs(got[i] - want[i])));
        EXPECT_LE(worst, bound);
    }
}

// Allocates `ref` and `ours` in one graph on ctx, lets `set_inputs` fill the inputs, then as above; frees ctx.
void expect_graph_twice_within(ggml_backend_t backend, ggml_context * ctx, ggml_tensor * ours, ggml_tensor * ref,
                               const std::function<void()> & set_inputs, double bound) {
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ref);
    ggml_build_forward_expand(gf, ours);
    // Gives the tensors of ctx memory for the whole run, with no reuse between nodes, so the
    // inputs keep their values for the second compute and ref can be read afterwards. The weights
    // lie in Model's own context and buffer.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    // EXPECT with a check after it, and not ASSERT, so that ctx is freed when the allocation fails
    // too.
    EXPECT_NE(buf, nullptr);
    if (buf != nullptr) {
        set_inputs();
        expect_twice_within(backend, gf, ours, ref, bound);
        ggml_backend_buffer_free(buf);
    }
    ggml_free(ctx);
}

// With more than one thread the product runs as tiles of weight rows and input columns handed to whichever thread
// asks next: every tile is computed, once, on every compute, with its epilogue on its own rows and columns.
TEST(GraphProduct, TilesCoverTheProductOnEveryCompute) {
    const struct {
        // K is the input width, M the number of weight rows and so of outputs, and N the number of
        // columns per item.
        int64_t K, M, N, items;
        int threads;
        bool closed;  // bias, SiLU and a scaled residual in the node
    } cases[] = {
        {32, 600, 200, 1, 3, true},  // bands cut on multiples of 16 with a longer last one, three column pieces
        {32, 520, 70, 1, 8, false},  // fewer tiles than threads
        {48, 45, 150, 2, 4, true},   // one band, column pieces across two items
        {32, 1030, 40, 1, 1, true},  // one thread: the product whole
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(::testing::Message() << c.M << "x" << c.K << " * " << c.N << "x" << c.items << ", " << c.threads
                                          << " threads");
        // The thread count belongs to the backend, so each case makes its own.
        ggml_backend_t backend = ggml_backend_cpu_init();
        ASSERT_NE(backend, nullptr);
        ggml_backend_cpu_set_n_threads(backend, c.threads);
        {
            Model m(backend);
            ggml_tensor * w = m.add({c.K, c.M});
            ggml_tensor * b = m.add({c.M});
            m.upload();
            ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
            ggml_context * ctx = ggml_init(ip);
            ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.K, c.N, c.items);
            // r is created even when closed is false and no node uses it. It belongs to ctx and is
            // allocated with the rest, so the input callback can fill both tensors without asking
            // which case it is.
            ggml_tensor * r = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.M, c.N, c.items);
            ggml_tensor * ours = c.closed ? graph::linear_residual(ctx, r, w, x, b, 0.5f, graph::Act::silu)
                                          : graph::product(ctx, w, x);
            ASSERT_EQ(ours->op, GGML_OP_CUSTOM);
            ggml_tensor * ref = ggml_mul_mat(ctx, w, x);
            if (c.closed) ref = ggml_add(ctx, r, ggml_scale(ctx, ggml_silu(ctx, ggml_add(ctx, ref, b)), 0.5f));
            expect_graph_twice_within(backend, ctx, ours, ref, [&] {
                for (ggml_tensor * t : {x, r}) {
                    const std::vector<float> v = random_values(static_cast<std::size_t>(ggml_nelements(t)), 3);
                    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
                }
            }, 2e-5);
        }
        ggml_backend_free(backend);
    }
}

// Three products of one input as one node: each weight's rows in their own bands, with their own bias, stacked in
// the order given, as ggml's three products and adds concatenated.
TEST(GraphProduct, StackedProductsMatchThreeProducts) {
    for (const int threads : {1, 3, 8}) {
        SCOPED_TRACE(threads);
        ggml_backend_t backend = ggml_backend_cpu_init();
        ASSERT_NE(backend, nullptr);
        ggml_backend_cpu_set_n_threads(backend, threads);
        {
            Model m(backend);
            // The stacked result has 520 + 48 + 300 = 868 rows: 0 to 519 from the first weight,
            // 520 to 567 from the second and 568 to 867 from the third. The second has no bias, so
            // a bias added at the wrong offset would show.
            const int64_t K = 40, rows[3] = {520, 48, 300};
            std::array<ggml_tensor *, 3> w{}, b{};
            for (int j = 0; j < 3; ++j) {
                w[j] = m.add({K, rows[j]});
                b[j] = j == 1 ? nullptr : m.add({rows[j]});
            }
            m.upload();
            ggml_init_params ip{32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
            ggml_context * ctx = ggml_init(ip);
            ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, K, 90, 2);
            ggml_tensor * ours = graph::linear_stack(ctx, x, w, b);
            ASSERT_NE(ours, nullptr);
            ggml_tensor * ref = nullptr;
            for (int j = 0; j < 3; ++j) {
                ggml_tensor * y = ggml_mul_mat(ctx, w[j], x);
                if (b[j] != nullptr) y = ggml_add(ctx, y, b[j]);
                // Axis 0 is the output width, so the three parts follow one another within each
                // column.
                ref = ref == nullptr ? y : ggml_concat(ctx, ref, y, 0);
            }
            expect_graph_twice_within(backend, ctx, ours, ref, [&] {
                const std::vector<float> xv = random_values(static_cast<std::size_t>(ggml_nelements(x)), 8);
                ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
            }, 2e-5);
        }
        ggml_backend_free(backend);
    }
}

// A layer norm over many rows is one node whose rows go out as tasks: ggml's norm, mul and add give the same
// values, with or without a bias, for rows off the vector width and any split; a decode step's row stays on
// ggml's nodes.
TEST(GraphNorm, LayerNormInOneNodeMatchesGgmlNodes) {
    const struct {
        int64_t n, rows, items;
        int threads;
        bool bias;
        bool one_node;
    } cases[] = {
        {512, 40, 1, 3, true, true}, {45, 37, 2, 8, false, true}, {64, 300, 1, 1, true, true}, {64, 1, 1, 3, true, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(::testing::Message() << c.n << " x " << c.rows << " x " << c.items << ", " << c.threads << " threads");
        ggml_backend_t backend = ggml_backend_cpu_init();
        ASSERT_NE(backend, nullptr);
        ggml_backend_cpu_set_n_threads(backend, c.threads);
        {
            Model m(backend);
            ggml_tensor * w = m.add({c.n}, GGML_TYPE_F32, 1.0f);
            ggml_tensor * b = c.bias ? m.add({c.n}) : nullptr;
            m.upload();
            ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
            ggml_context * ctx = ggml_init(ip);
            ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.n, c.rows, c.items);
            ggml_tensor * ours = graph::layer_norm(ctx, x, w, b, 1e-5f);
            // Checked in both directions: a shape meant for ggml's nodes must not become a custom
            // node either.
            EXPECT_EQ(ours->op == GGML_OP_CUSTOM, c.one_node);
            // The epsilon has to be the same 1e-5 on both sides, as it is added to the variance
            // before the square root.
            ggml_tensor * ref = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), w);
            if (b != nullptr) ref = ggml_add(ctx, ref, b);
            expect_graph_twice_within(backend, ctx, ours, ref, [&] {
                std::vector<float> xv = random_values(static_cast<std::size_t>(ggml_nelements(x)), 4);
                // i / c.n is the row, so even rows sit around -2 and odd rows around 50. With n =
                // 45, i = 50 falls in row 1 and gets the offset 50. A mean taken over the wrong
                // row would miss the bound by far.
                for (std::size_t i = 0; i < xv.size(); ++i) xv[i] = 3.0f * xv[i] + (i / c.n % 2 ? 50.0f : -2.0f);  // offset rows
                ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
            }, 2e-6);
        }
        ggml_backend_free(backend);
    }
}

}  // namespace
}  // namespace harkwell::cpu_variants_test
