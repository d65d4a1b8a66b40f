// A decode step's product nodes against ggml's own nodes for the same sums (rms_norm and mul, mul_mat, add,
// scale, swiglu) in one graph, for every weight type a decoder is stored in and worker counts that split the
// rows unevenly or leave workers without rows, computed twice; and the shapes it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "blocks_harness.h"
#include "core/step/step_linear.h"
#include "core/step/step_rows.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace harkwell::step_linear_test {
namespace {

namespace sl = harkwell::step_linear;

constexpr int kN = 256;  // one Q5_K block per row

enum class Form { NormedThree, MixedThree, Residual, ResidualScaled, Gated, GatedScaled, Head };

// A CPU backend, weights allocated before the graph (as a family's are) and one graph with its inputs.
class Rig {
public:
    Rig() {
        ggml_init_params wp{64 * ggml_tensor_overhead(), nullptr, true};
        wctx_ = ggml_init(wp);
    }
    ~Rig() {
        ggml_gallocr_free(galloc_);
        for (ggml_backend_buffer_t b : bufs_) ggml_backend_buffer_free(b);
        ggml_free(wctx_);
    }
    Rig(const Rig &) = delete;
    Rig & operator=(const Rig &) = delete;

    ggml_tensor * allocated(ggml_type type, int64_t n, int64_t rows) {
        ggml_tensor * t = ggml_new_tensor_2d(wctx_, type, n, rows);
        bufs_.push_back(ggml_backend_alloc_buffer(graph_.backend(), ggml_nbytes(t) + 64));
        ggml_tallocr alloc = ggml_tallocr_new(bufs_.back());
        ggml_tallocr_alloc(&alloc, t);
        return t;
    }
    ggml_tensor * weight(ggml_type type, int64_t n, int64_t rows) {
        ggml_tensor * t = allocated(type, n, rows);
        const std::vector<float> v = random(n * rows, 0.0f, 0.1f);
        std::vector<uint8_t> bytes(ggml_nbytes(t));
        ggml_quantize_chunk(type, v.data(), bytes.data(), 0, rows, n, nullptr);
        ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        return t;
    }
    ggml_tensor * vector(int64_t n) { return weight(GGML_TYPE_F32, n, 1); }
    ggml_tensor * scaled_vector(int64_t n) {  // norm weights around 1
        ggml_tensor * t = vector(n);
        const std::vector<float> v = random(n, 1.0f, 0.2f);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        return t;
    }
    ggml_tensor * input(int64_t n) {
        ggml_tensor * t = ggml_new_tensor_1d(graph_.ctx(), GGML_TYPE_F32, n);
        ggml_set_input(t);
        ggml_set_output(t);  // uploaded once: the allocator must not reuse it between computes
        inputs_.push_back(t);
        return t;
    }
    std::vector<float> random(int64_t n, float base, float scale) {
        std::normal_distribution<float> nd(base, scale);
        std::vector<float> v(static_cast<size_t>(n));
        for (float & x : v) x = nd(rng_);
        return v;
    }
    void run(const std::vector<ggml_tensor *> & outs, int threads) {
        for (ggml_tensor * t : outs) ggml_build_forward_expand(graph_.gf(), t);
        galloc_ = ggml_gallocr_new(ggml_backend_get_default_buffer_type(graph_.backend()));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(galloc_, graph_.gf()));
        for (ggml_tensor * t : inputs_) {
            const std::vector<float> v = random(ggml_nelements(t), 0.5f, 2.0f);
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        compute(threads);
    }
    void compute(int threads) { ASSERT_TRUE(graph_.compute(threads)); }
    ggml_context * ctx() const { return graph_.ctx(); }

private:
    blocks_test::CpuGraph graph_{256};  // the graph's tensors, allocated by galloc_ as a family's are
    ggml_context * wctx_ = nullptr;
    ggml_gallocr_t galloc_ = nullptr;
    std::vector<ggml_backend_buffer_t> bufs_;
    std::vector<ggml_tensor *> inputs_;
    std::mt19937 rng_{11};
};

std::vector<float> read(const ggml_tensor * t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

// The node's operands for a form on weights of type, and ggml's own nodes for the same sums.
ggml_tensor * build(Rig & rig, ggml_type type, Form form, sl::Spec & s) {
    ggml_context * ctx = rig.ctx();
    s.x = rig.input(kN);
    s.rms_eps = 1e-5f;
    const auto product = [&](int j) {
        ggml_tensor * a = s.x;
        if (s.norm != nullptr) a = ggml_mul(ctx, ggml_rms_norm(ctx, s.x, s.rms_eps), s.norm);
        if (s.norm_scale != nullptr) a = ggml_mul(ctx, a, s.norm_scale);
        ggml_tensor * y = ggml_mul_mat(ctx, s.w[j], a);
        return s.b[j] != nullptr ? ggml_add(ctx, y, s.b[j]) : y;
    };
    switch (form) {
        case Form::NormedThree:
        case Form::MixedThree: {  // q/k/v: three weights, biases on two, rows no worker count divides
            s.norm = rig.scaled_vector(kN);
            const int rows[3] = {200, 72, 72};  // chunks of rows that start in one weight and end in the next
            // Mixed: as a quantised model stores some V matrices, each weight wanting its own input type.
            const ggml_type types[3] = {type, form == Form::MixedThree ? GGML_TYPE_Q6_K : type,
                                        form == Form::MixedThree ? GGML_TYPE_Q8_0 : type};
            for (int j = 0; j < 3; ++j) s.w[j] = rig.weight(types[j], kN, rows[j]);
            s.b[0] = rig.vector(rows[0]);
            s.b[2] = rig.vector(rows[2]);
            return ggml_concat(ctx, ggml_concat(ctx, product(0), product(1), 0), product(2), 0);
        }
        case Form::Residual:
        case Form::ResidualScaled: {
            s.w[0] = rig.weight(type, kN, 200);
            s.b[0] = rig.vector(200);
            s.after = sl::After::Residual;
            s.residual = rig.input(200);
            s.residual_scale = form == Form::Residual ? 1.0f : 0.5f;
            ggml_tensor * y = product(0);
            return ggml_add(ctx, s.residual, form == Form::Residual ? y : ggml_scale(ctx, y, s.residual_scale));
        }
        case Form::Head:  // a step's final norm and vocabulary product (causal_lm::step_head)
            s.norm = rig.scaled_vector(kN);
            s.w[0] = rig.weight(type, kN, 203);
            return product(0);
        case Form::Gated:
        case Form::GatedScaled:
            s.norm = rig.scaled_vector(kN);
            if (form == Form::GatedScaled) s.norm_scale = rig.scaled_vector(kN);
            s.w[0] = rig.weight(type, kN, 2 * 150);
            s.after = sl::After::SwiGlu;
            return ggml_swiglu(ctx, product(0));
    }
    return nullptr;
}

// The node and ggml's nodes for the same sums, computed once on `threads` workers: false when the node cannot take them.
struct Pair {
    sl::Spec s;
    sl::State state;
    ggml_tensor * got = nullptr;
    ggml_tensor * want = nullptr;
};
bool computed(Rig & rig, ggml_type type, Form form, int threads, Pair & p) {
    p.want = build(rig, type, form, p.s);
    if (!sl::fits(p.s)) return false;
    p.got = sl::apply(rig.ctx(), p.s, p.state);
    if (ggml_nelements(p.got) != ggml_nelements(p.want)) return false;
    rig.run({p.got, p.want}, threads);
    return true;
}

void check(ggml_type type, Form form, int threads) {
    SCOPED_TRACE(::testing::Message() << ggml_type_name(type) << " form " << static_cast<int>(form) << " threads "
                                      << threads);
    Rig rig;
    Pair p;
    ASSERT_TRUE(computed(rig, type, form, threads, p));
    ggml_tensor * got = p.got, * want = p.want;
    const std::vector<float> a = read(got), b = read(want);
    float top = 0.0f;
    for (float v : b) top = std::max(top, std::fabs(v));
    ASSERT_GT(top, 0.0f);
    // The same kernels in the same order: only the gate's exponential may differ from ggml's vector one.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-6f * top) << "row " << i;
    // The node hands its rows out anew on every compute, whatever the worker count.
    rig.compute(threads + 1);
    EXPECT_EQ(read(got), a);
}

TEST(StepLinear, MatchesGgmlNodesForEveryTypeFormAndSplit) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K})
        for (Form form : {Form::NormedThree, Form::MixedThree, Form::Residual, Form::ResidualScaled, Form::Gated,
                          Form::GatedScaled})
            for (int threads : {1, 3, 7}) check(type, form, threads);
}

// Without a gate nothing differs from ggml's nodes: the same norm, conversions and row sums, bit for bit (what lets
// a step's head be this node).
TEST(StepLinear, UngatedFormsEqualGgmlNodesBitForBit) {
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K})
        for (Form form : {Form::Head, Form::NormedThree, Form::ResidualScaled})
            for (int threads : {1, 3}) {
                SCOPED_TRACE(::testing::Message() << ggml_type_name(type) << " form " << static_cast<int>(form)
                                                  << " threads " << threads);
                Rig rig;
                Pair p;
                ASSERT_TRUE(computed(rig, type, form, threads, p));
                EXPECT_EQ(read(p.got), read(p.want));
            }
}

// The node on the row kernels (core/step_rows) and on ggml's own, bit for bit, for every split of its rows.
TEST(StepLinear, RowKernelsGiveWhatGgmlsKernelsGive) {
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K})
        for (Form form : {Form::MixedThree, Form::ResidualScaled, Form::GatedScaled})
            for (int threads : {1, 3, 7}) {
                SCOPED_TRACE(::testing::Message() << ggml_type_name(type) << " form " << static_cast<int>(form)
                                                  << " threads " << threads);
                Rig rig;
                sl::Spec s;
                build(rig, type, form, s);
                sl::State state;
                ggml_tensor * got = sl::apply(rig.ctx(), s, state);
                rig.run({got}, threads);
                const std::vector<float> own = read(got);
                harkwell::step_rows::set_enabled(false);
                rig.compute(threads);
                const std::vector<float> theirs = read(got);
                harkwell::step_rows::set_enabled(true);
                EXPECT_EQ(own, theirs);
            }
}

TEST(StepLinear, RefusesWhatItCannotTake) {
    Rig rig;
    const auto base = [&] {
        sl::Spec s;
        s.x = rig.input(kN);
        s.w[0] = rig.weight(GGML_TYPE_F16, kN, 8);
        return s;
    };
    sl::Spec ok = base();
    EXPECT_TRUE(sl::fits(ok));
    struct Bad {
        const char * what;
        std::function<void(sl::Spec &)> spoil;
    };
    const Bad cases[] = {
        {"a weight without row kernels", [&](sl::Spec & s) { s.w[1] = rig.allocated(GGML_TYPE_I32, kN, 8); }},
        {"a gap between weights", [&](sl::Spec & s) { s.w[2] = rig.weight(GGML_TYPE_F16, kN, 8); }},
        {"a bias of another length", [&](sl::Spec & s) { s.b[0] = rig.vector(7); }},
        {"a bias without its weight", [&](sl::Spec & s) { s.b[1] = rig.vector(8); }},
        {"an input of another length", [&](sl::Spec & s) { s.x = rig.input(kN + 32); }},
        {"a norm of another length", [&](sl::Spec & s) { s.norm = rig.vector(kN / 2); }},
        {"a second norm factor without a norm", [&](sl::Spec & s) {
             s.after = sl::After::SwiGlu;
             s.norm_scale = rig.vector(kN);
         }},
        {"a gate of odd rows", [&](sl::Spec & s) {
             s.after = sl::After::SwiGlu;
             s.w[0] = rig.weight(GGML_TYPE_F16, kN, 9);
         }},
        {"a gate with two weights", [&](sl::Spec & s) {
             s.after = sl::After::SwiGlu;
             s.w[1] = rig.weight(GGML_TYPE_F16, kN, 8);
         }},
        {"a residual of another length", [&](sl::Spec & s) {
             s.after = sl::After::Residual;
             s.residual = rig.input(9);
         }},
        {"a weight not in memory yet", [&](sl::Spec & s) {
             s.w[0] = ggml_new_tensor_2d(rig.ctx(), GGML_TYPE_F16, kN, 8);
         }},
    };
    for (const Bad & c : cases) {
        sl::Spec s = base();
        c.spoil(s);
        EXPECT_FALSE(sl::fits(s)) << c.what;
    }
}

}  // namespace
}  // namespace harkwell::step_linear_test
