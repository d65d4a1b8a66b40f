// The causal-LM layer's optional settings against torch: biases, a softmax scale and a residual scale in
// the cached forms, the same layer attending through a window of cache rows, and the cache-free
// non-causal form. Plus the public cache view/write helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blocks_harness.h"
#include "core/blocks/causal_lm.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::causal_lm_settings_test {
namespace {

namespace clm = harkwell::causal_lm;

// Loads the golden layers with their biases and both scales onto a Rig, ready to be chained
// through whichever layer builder a test exercises. The views hold tensors that belong to rig_ and
// packed_, so the object has to outlive every graph built from them.
class SettingsLayers {
public:
    SettingsLayers(const Golden & g, bool f16) : rig_(g, f16) {
        hidden = g.param("hidden");
        T = g.param("T");
        n_layers = g.param("n_layers");
        params.n_heads = g.param("n_heads");
        params.n_kv_heads = g.param("n_kv_heads");
        params.head_dim = g.param("head_dim");
        params.n_ctx_orig = 4096;
        // The golden stores both scales as whole thousandths, so a parameter of 1500 becomes 1.5.
        params.attn_scale = static_cast<float>(g.param("scale_milli")) / 1000.0f;
        params.residual_scale = static_cast<float>(g.param("residual_milli")) / 1000.0f;
        // Sized before the loop because entries keeps the address of each view's ffn_gate_up;
        // growing the vector afterwards would leave those addresses dangling.
        views.resize(n_layers);
        std::vector<clm::GateUpEntry> entries;
        for (int il = 0; il < n_layers; ++il) {
            auto w = [&](const char * n) { return rig_.w(std::string(n) + "." + std::to_string(il)); };
            clm::BlockView & v = views[il];
            v.attn_norm = w("attn_norm");
            v.ffn_norm = w("ffn_norm");
            v.wq = w("wq");
            v.wk = w("wk");
            v.wv = w("wv");
            v.wo = w("wo");
            v.bq = w("bq");
            v.bk = w("bk");
            v.bv = w("bv");
            v.bo = w("bo");
            v.b_down = w("b_down");
            v.ffn_down = w("ffn_down");
            entries.push_back({w("ffn_gate"), w("ffn_up"), &v.ffn_gate_up});
        }
        // The result is kept for the test to assert, since gtest's ASSERT macros return from the
        // enclosing function and cannot be used in a constructor.
        packed_ok = clm::pack_gate_up(rig_.backend(), hidden, g.param("intermediate"), entries, packed_, "test");
        x = g.floats("in.x");
    }

    Rig & rig() { return rig_; }
    int hidden = 0, T = 0, n_layers = 0;
    clm::BlockParams params;
    std::vector<clm::BlockView> views;
    std::vector<float> x;
    bool packed_ok = false;

private:
    Rig rig_;
    // Declared after rig_ so that it is destroyed first, while the rig whose backend it was packed
    // on still exists.
    clm::PackedGateUpHandles packed_;
};

// Row i is open (0) up to column open_to + i and shut (-INFINITY) beyond it; added to the
// attention scores, -INFINITY becomes a softmax weight of zero. With open_to 0, row 0 sees column
// 0 and row 2 sees columns 0 to 2.
std::vector<float> causal_rows(int n_kv, int n_rows, int open_to) {
    std::vector<float> m(static_cast<size_t>(n_kv) * n_rows);
    for (int i = 0; i < n_rows; ++i)
        for (int j = 0; j < n_kv; ++j) m[static_cast<size_t>(i) * n_kv + j] = j <= open_to + i ? 0.0f : -INFINITY;
    return m;
}

std::vector<int32_t> iota(int from, int n) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; ++i) v[i] = from + i;
    return v;
}

struct SettingsCase {
    bool f16;
    bool flash;
};

class CausalLmSettings : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(CausalLmSettings, BiasesAndScalesMatchTorchInEveryForm) {
    const SettingsCase c = GetParam();
    Golden g("causal_lm_settings");
    ASSERT_TRUE(g.ok());
    SettingsLayers dec(g, c.f16);
    ASSERT_TRUE(dec.packed_ok);
    // Half-precision weights carry rounding error that the torch reference does not, hence the
    // limit a hundred times wider.
    const double tol = c.f16 ? 1e-2 : 1e-4;
    // Twelve cache rows leave room for the window starting at row 4 to hold a prompt of up to 8
    // tokens.
    const int T = dec.T, n_ctx = 12;

    {  // one-shot prefill
        clm::KvCache cache;
        ASSERT_TRUE(clm::kv_init(cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                 dec.n_layers, GGML_TYPE_F32));
        Graph gr(dec.rig());
        // Prefill attends over the prompt alone, so the mask is T columns wide and not n_ctx.
        ggml_tensor * mask = gr.input_f16({T, T}, causal_rows(T, T, 0));
        ggml_tensor * pos = gr.input_i32({T}, iota(0, T));
        ggml_tensor * cur = gr.input_f32({dec.hidden, T}, dec.x);
        for (int il = 0; il < dec.n_layers; ++il) {
            cur = clm::block_prefill(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params, cache,
                                     {.il = il, .T = T, .mask = mask, .positions = pos, .use_flash = c.flash});
        }
        ASSERT_TRUE(gr.run(cur));
        EXPECT_LE(nmse(gr.read(cur), g.floats("out.causal")), tol) << "prefill";
    }
    // The same prompt written at rows 4.. of the cache and read back through a window starting there;
    // rows before the window hold garbage the layer must not see.
    for (int first_row : {0, 4}) {
        clm::KvCache cache;
        ASSERT_TRUE(clm::kv_init(cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                 dec.n_layers, GGML_TYPE_F16));
        // One half-float per element, so the cache has to be F16 here. The fill covers rows on
        // both sides of the window; a value as large as 50 leaking into the attention would push
        // the error past the limit.
        std::vector<uint16_t> junk(ggml_nelements(cache.k), ggml_fp32_to_fp16(50.0f));
        ggml_backend_tensor_set(cache.k, junk.data(), 0, ggml_nbytes(cache.k));
        ggml_backend_tensor_set(cache.v, junk.data(), 0, ggml_nbytes(cache.v));
        Graph gr(dec.rig());
        // Mask columns count from the start of the window, and positions count from the start of
        // the prompt, so both stay the same for either window. Only kv_idx moves: with first_row 4
        // the token at position 0 is written to cache row 4. That is why both windows must match
        // the same golden output.
        ggml_tensor * mask = gr.input_f16({T, T}, causal_rows(T, T, 0));
        ggml_tensor * pos = gr.input_i32({T}, iota(0, T));
        const std::vector<int32_t> rows = iota(first_row, T);
        ggml_tensor * kv_idx = gr.input_i64({T}, std::vector<int64_t>(rows.begin(), rows.end()));
        ggml_tensor * cur = gr.input_f32({dec.hidden, T}, dec.x);
        for (int il = 0; il < dec.n_layers; ++il) {
            const clm::LayerInputs in{.il = il, .T = T, .n_kv = T, .first_row = first_row, .mask = mask,
                                      .positions = pos, .kv_idx = kv_idx, .use_flash = c.flash};
            cur = clm::block_step_window(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params, cache, in);
            // A refused layer returns null, which must not be passed on as the next layer's input.
            ASSERT_NE(cur, nullptr);
        }
        ASSERT_TRUE(gr.run(cur));
        // The F32-weight limit is 1e-3 here against 1e-4 for the prefill, because this cache
        // rounds keys and values to F16.
        EXPECT_LE(nmse(gr.read(cur), g.floats("out.causal")), c.f16 ? 1e-2 : 1e-3) << "window at " << first_row;
    }
    {  // cache-free, every token sees every token
        Graph gr(dec.rig());
        ggml_tensor * pos = gr.input_i32({T}, iota(0, T));
        ggml_tensor * cur = gr.input_f32({dec.hidden, T}, dec.x);
        // No mask and no cache are passed, so the result is compared with out.dense and not with
        // out.causal.
        for (int il = 0; il < dec.n_layers; ++il)
            cur = clm::block_noncausal(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params,
                                       {.T = T, .positions = pos, .use_flash = c.flash});
        ASSERT_TRUE(gr.run(cur));
        EXPECT_LE(nmse(gr.read(cur), g.floats("out.dense")), tol) << "non-causal";
    }
}

// Three of the four combinations run, named F32Explicit, F32Flash and F16Flash; the names must
// stay unique within the suite.
INSTANTIATE_TEST_SUITE_P(Blocks, CausalLmSettings,
                         ::testing::Values(SettingsCase{false, false}, SettingsCase{false, true},
                                           SettingsCase{true, true}),
                         [](const auto & info) {
                             return std::string(info.param.f16 ? "F16" : "F32") + (info.param.flash ? "Flash" : "Explicit");
                         });

TEST(CausalLmSettings, WindowOutsideTheCacheIsRefused) {
    Golden g("causal_lm_settings");
    SettingsLayers dec(g, false);
    clm::KvCache cache;
    ASSERT_TRUE(clm::kv_init(cache, dec.rig().backend(), 8, dec.params.n_kv_heads, dec.params.head_dim, dec.n_layers,
                             GGML_TYPE_F32));
    Graph gr(dec.rig());
    harkwell::testing::LogCapture log;
    ggml_tensor * x = gr.input_f32({dec.hidden, 1}, std::vector<float>(dec.hidden, 0.0f));
    // The row to write, 6, lies inside the cache; it is the window that does not fit. Starting at
    // 6 with 3 rows it ends at row 8, while the last row of an 8-row cache is 7. The graph is
    // never run, since the refusal comes while building.
    EXPECT_EQ(clm::block_step_window(gr.ctx(), gr.gf(), x, dec.views[0], dec.params, cache,
                                     {.n_kv = 3, .first_row = 6, .positions = gr.input_i32({1}, {0}),
                                      .kv_idx = gr.input_i64({1}, {6})}),
              nullptr);
    EXPECT_TRUE(log.has("causal_lm block_step_window: rows 6..8 outside the cache (n_ctx=8)")) << log.dump();
}

// Rows written with cache_write come back through cache_view at the same place, per layer and sequence,
// in the layout the layer builders use.
TEST(CausalLmCacheAccess, WriteThenViewRoundTrips) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    const int n_ctx = 6, nkv = 2, hd = 4, layers = 3, seqs = 2, J = nkv * hd;
    clm::KvCache cache;
    ASSERT_TRUE(clm::kv_init_batched(cache, backend, n_ctx, nkv, hd, layers, seqs, GGML_TYPE_F32));
    ggml_backend_sched_t sched = ggml_backend_sched_new(&backend, nullptr, 1, 256, false, true);
    // The last argument asks for tensor metadata without data, so rows and idx have no memory
    // until the scheduler allocates the graph. Their contents can be set only after that.
    ggml_context * ctx = ggml_init({64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_tensor * rows = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, J, 2, seqs);  // two rows per sequence
    ggml_tensor * idx = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 2, seqs);
    ggml_set_input(rows);
    ggml_set_input(idx);
    ggml_tensor * w = clm::cache_write(ctx, cache, clm::CacheSide::V, 1, rows, idx);
    ASSERT_NE(w, nullptr);
    ggml_build_forward_expand(gf, w);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    std::vector<float> values(static_cast<size_t>(J) * 2 * seqs);
    // Values count from 1, so a written cell cannot be mistaken for a cleared one. With J = 8 the
    // four rows start at 1, 9, 17 and 25.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i + 1);
    const std::vector<int64_t> at{3, 5, 0, 4};  // sequence 0: rows 3 and 5; sequence 1: rows 0 and 4
    ggml_backend_tensor_set(rows, values.data(), 0, ggml_nbytes(rows));
    ggml_backend_tensor_set(idx, at.data(), 0, ggml_nbytes(idx));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);

    std::vector<float> all(ggml_nelements(cache.v));
    ggml_backend_tensor_get(cache.v, all.data(), 0, ggml_nbytes(cache.v));
    // Flat index into the cache for layer 1, the layer written above: layers are outermost, then
    // sequences, rows and elements. Sequence 1, row 4 starts at ((2 + 1) * 6 + 4) * 8 = 176.
    auto stored = [&](int seq, int row, int e) { return all[((static_cast<size_t>(1) * seqs + seq) * n_ctx + row) * J + e]; };
    EXPECT_EQ(stored(0, 3, 0), 1.0f);
    EXPECT_EQ(stored(0, 5, J - 1), static_cast<float>(2 * J));
    EXPECT_EQ(stored(1, 0, 0), static_cast<float>(2 * J + 1));
    EXPECT_EQ(stored(1, 4, 1), static_cast<float>(3 * J + 2));

    // A view of sequence 1, rows 4..5, head 1: element (d, r, h) = row r's element h * hd + d.
    const clm::CacheRows seq1_rows4{.il = 1, .seq = 1, .first_row = 4, .n_rows = 2, .head_dim = hd, .n_kv_heads = nkv};
    ggml_tensor * view = clm::cache_view(ctx, cache, clm::CacheSide::V, seq1_rows4);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->ne[0], hd);
    EXPECT_EQ(view->ne[1], 2);
    EXPECT_EQ(view->ne[2], nkv);
    // Stepping once along the third dimension moves one head on, so the index is 176 + 4 = 180,
    // which is element hd of the stored row.
    const size_t first = (view->view_offs + view->nb[2]) / sizeof(float);  // head 1 of row 4
    EXPECT_EQ(all[first], stored(1, 4, hd));

    harkwell::testing::LogCapture log;
    // Layers run from 0 to 2, so 3 is the first bad one; in the next case rows 5 and 6 are asked
    // of a cache whose last row is 5.
    const clm::CacheRows past_the_layers{.il = 3, .n_rows = 1, .head_dim = hd, .n_kv_heads = nkv};
    const clm::CacheRows past_the_rows{.first_row = 5, .n_rows = 2, .head_dim = hd, .n_kv_heads = nkv};
    EXPECT_EQ(clm::cache_view(ctx, cache, clm::CacheSide::K, past_the_layers), nullptr);
    EXPECT_EQ(clm::cache_view(ctx, cache, clm::CacheSide::K, past_the_rows), nullptr);
    EXPECT_TRUE(log.has("causal_lm cache_view: bad geometry (layer=3")) << log.dump();
    // The backend goes last because the scheduler and the cache were both created on it.
    ggml_free(ctx);
    ggml_backend_sched_free(sched);
    cache.free();
    ggml_backend_free(backend);
}

}  // namespace
}  // namespace harkwell::blocks_test::causal_lm_settings_test
