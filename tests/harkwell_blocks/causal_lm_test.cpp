// Causal-LM layers against torch: one-shot prefill, token-by-token steps and chunked prefill agree, fused
// and explicit attention agree, batched sequences equal serial ones; plus the cache and sizing rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <cstdlib>

#include "blocks_harness.h"
#include "core/blocks/causal_lm.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::causal_lm_test {
namespace {

namespace clm = harkwell::causal_lm;

// Two golden layers with their gate/up packed, and a way to feed tokens through them.
class Decoder {
public:
    // Reads the shapes from the golden, points each view at the rig's weights and packs the
    // gate/up pairs. Query and key norms and the ffn_norm_scale are set here, while biases and
    // attention or residual scales keep their defaults.
    Decoder(const Golden & g, bool f16) : g_(g), rig_(g, f16) {
        hidden = g.param("hidden");
        T = g.param("T");
        n_layers = g.param("n_layers");
        params.n_heads = g.param("n_heads");
        params.n_kv_heads = g.param("n_kv_heads");
        params.head_dim = g.param("head_dim");
        params.n_ctx_orig = 4096;
        params.rms_eps = 1e-6f;
        params.rope_theta = 10000.0f;
        // Must reach its final size before the loop, because entries stores pointers into its
        // elements for pack_gate_up to fill.
        views.resize(n_layers);
        std::vector<clm::GateUpEntry> entries;
        for (int il = 0; il < n_layers; ++il) {
            // Weights are looked up by name and layer number, such as wq.0 and wq.1.
            auto w = [&](const char * n) { return rig_.w(std::string(n) + "." + std::to_string(il)); };
            clm::BlockView & v = views[il];
            v.attn_norm = w("attn_norm");
            v.ffn_norm = w("ffn_norm");
            v.wq = w("wq");
            v.wk = w("wk");
            v.wv = w("wv");
            v.wo = w("wo");
            v.q_norm = w("q_norm");
            v.k_norm = w("k_norm");
            v.ffn_down = w("ffn_down");
            v.ffn_norm_scale = w("ffn_norm_scale");
            entries.push_back({w("ffn_gate"), w("ffn_up"), &v.ffn_gate_up});
        }
        packed_ok = clm::pack_gate_up(rig_.backend(), hidden, g.param("intermediate"), entries, packed_, "test");
        x = g.floats("in.x");
    }

    Rig & rig() { return rig_; }
    // Copies the input rows of tokens from to from + n - 1. Nothing checks the range, so from + n
    // must not exceed T. The cast widens the product before it is used as an iterator offset.
    std::vector<float> rows(int from, int n) const {
        return {x.begin() + static_cast<int64_t>(from) * hidden, x.begin() + static_cast<int64_t>(from + n) * hidden};
    }

    int hidden = 0, T = 0, n_layers = 0;
    clm::BlockParams params;
    std::vector<clm::BlockView> views;
    std::vector<float> x;
    // Tests that run the layers assert this first, since a constructor cannot use gtest's ASSERT
    // macros.
    bool packed_ok = false;

private:
    // Held by reference, so the Golden has to outlive the Decoder; the tests declare it first.
    const Golden & g_;
    Rig rig_;
    clm::PackedGateUpHandles packed_;
};

// Row i stands for the token at position n_past + i and is open up to and including its own
// column. With n_kv 8 and n_past 4, row 0 opens columns 0 to 4 and shuts 5 to 7, which keeps cache
// rows not yet written out of the attention.
std::vector<float> causal_mask(int n_kv, int n_rows, int n_past) {
    std::vector<float> m(static_cast<size_t>(n_kv) * n_rows);
    for (int i = 0; i < n_rows; ++i) {
        for (int j = 0; j < n_kv; ++j) {
            m[static_cast<size_t>(i) * n_kv + j] = j <= n_past + i ? 0.0f : -INFINITY;
        }
    }
    return m;
}

std::vector<int32_t> iota(int from, int n) {
    std::vector<int32_t> v(n);
    for (int i = 0; i < n; ++i) {
        v[i] = from + i;
    }
    return v;
}

// Nodes that compute (views and reshapes do not): each ends at a barrier of the graph's workers.
int compute_nodes(ggml_cgraph * gf) {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const ggml_op op = ggml_graph_node(gf, i)->op;
        n += op != GGML_OP_NONE && op != GGML_OP_VIEW && op != GGML_OP_RESHAPE && op != GGML_OP_PERMUTE &&
             op != GGML_OP_TRANSPOSE;
    }
    return n;
}

// Feeds rows [from, from + n) through block_step over n_kv cache rows. A one-token step with
// the fused attention takes one node for all its layers, or five a layer when the cache asks for them; apart puts
// a copy between the layers, so that each layer is a node of its own.
std::vector<float> step(Decoder & dec, clm::KvCache & cache, int from, int n, int n_kv, bool flash, bool chunk_mask,
                        bool apart = false) {
    // The graph is new on each call, so the cache is the only thing that carries earlier tokens
    // forward. Calls on one cache must therefore go in token order without gaps.
    Graph gr(dec.rig());
    std::vector<float> mask = causal_mask(n_kv, n, from);
    ggml_tensor * m = nullptr;
    if (chunk_mask) {
        // Takes the mask from the library's own chunk helper instead of causal_mask, so that the
        // helper is tested through real attention. The lambda captures by reference, which works
        // because gr is a local of this same call.
        m = gr.input_late(GGML_TYPE_F16, {n_kv, n}, [&](ggml_tensor * t) {
            std::vector<ggml_fp16_t> h(static_cast<size_t>(n_kv) * n);
            clm::fill_prefill_chunk_mask(h.data(), n_kv, n, from);
            ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        });
    } else {
        m = gr.input_f16({n_kv, n}, mask);
    }
    ggml_tensor * pos = gr.input_i32({n}, iota(from, n));
    // Token t is stored in cache row t, so the positions and the write rows are the same numbers,
    // once as 32-bit and once as 64-bit integers.
    const std::vector<int32_t> rows = iota(from, n);
    const std::vector<int64_t> idx(rows.begin(), rows.end());
    ggml_tensor * kv_idx = gr.input_i64({n}, idx);
    ggml_tensor * cur = gr.input_f32({dec.hidden, n}, dec.rows(from, n));
    for (int il = 0; il < dec.n_layers; ++il) {
        // The copy is a real compute node, whereas a view alone would not separate the layers.
        // Flattening to one dimension drops the row dimension, which suits one-token steps only.
        if (apart && il > 0) cur = ggml_cont(gr.ctx(), ggml_view_1d(gr.ctx(), cur, ggml_nelements(cur), 0));
        const clm::LayerInputs in{
            .il = il, .T = n, .n_kv = n_kv, .mask = m, .positions = pos, .kv_idx = kv_idx, .use_flash = flash};
        cur = clm::block_step(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params, cache, in);
    }
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. Callers that
    // compare results exactly check HasFailure before doing so.
    EXPECT_TRUE(gr.run(cur));
    if (cache.pool != nullptr) {  // layers on the cache's workers: nothing else in the graph needs more than one thread
        // Without copies the graph's work is the pooled layer node alone, so one thread is enough.
        // With apart set, the copies are ordinary nodes that want the graph's own threads and the
        // answer must turn to false.
        EXPECT_EQ(harkwell::step_pool::one_thread_suffices(gr.gf()), !apart) << "the copies between layers do";
    }
    if (n == 1 && flash) {
        // With two layers, a one-token step has 1 compute node when they are fused, 2 + 1 = 3 when
        // kept apart by a copy, and 5 * 2 = 10 when one_node_layers is off. Checking the count
        // proves that the intended path was built, which equal outputs alone could not show.
        const int copies = apart ? dec.n_layers - 1 : 0;
        const int nodes = cache.one_node_layers ? (apart ? dec.n_layers : 1) : 5 * dec.n_layers;
        EXPECT_EQ(compute_nodes(gr.gf()), nodes + copies);
    }
    return gr.read(cur);
}

// One combination of weight precision, cache precision and attention form. The cache type is a
// ggml type held as an int, as kv_init takes it.
struct LmCase {
    bool f16_weights;
    int kv_type;
    bool flash;
};

class CausalLmGolden : public ::testing::TestWithParam<LmCase> {};

TEST_P(CausalLmGolden, PrefillStepsAndChunksMatchTorch) {
    const LmCase c = GetParam();
    Golden g("causal_lm");
    ASSERT_TRUE(g.ok());
    Decoder dec(g, c.f16_weights);
    ASSERT_TRUE(dec.packed_ok);
    const std::vector<float> want = g.floats("out.y");
    // The condition groups as (F16 weights or F16 cache), so half precision in either place
    // selects the wider limit.
    const double tol = c.f16_weights || c.kv_type == GGML_TYPE_F16 ? 1e-2 : 1e-4;
    const int T = dec.T, n_ctx = 8;

    // One-shot prefill; the final layer keeps only the last token when asked.
    for (bool last_only : {false, true}) {
        clm::KvCache cache;
        ASSERT_TRUE(clm::kv_init(cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                 dec.n_layers, c.kv_type));
        Graph gr(dec.rig());
        ggml_tensor * mask = gr.input_f16({T, T}, causal_mask(T, T, 0));
        ggml_tensor * pos = gr.input_i32({T}, iota(0, T));
        ggml_tensor * cur = gr.input_f32({dec.hidden, T}, dec.x);
        for (int il = 0; il < dec.n_layers; ++il) {
            // Only the final layer may drop tokens: the layers before it must hand on all T rows,
            // or later tokens would have nothing to attend to.
            const clm::LayerInputs in{.il = il, .T = T, .mask = mask, .positions = pos, .use_flash = c.flash,
                                      .last_only = last_only && il == dec.n_layers - 1};
            cur = clm::block_prefill(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params, cache, in);
        }
        ASSERT_TRUE(gr.run(cur));
        EXPECT_EQ(cur->ne[1], last_only ? 1 : T);
        // The golden output is laid out token after token, so the last token is its final hidden
        // floats.
        const std::vector<float> w = last_only ? std::vector<float>(want.end() - dec.hidden, want.end()) : want;
        EXPECT_LE(nmse(gr.read(cur), w), tol) << "prefill last_only " << last_only;
    }

    // Token by token through the cache.
    {
        clm::KvCache cache;
        ASSERT_TRUE(clm::kv_init(cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                 dec.n_layers, c.kv_type));
        std::vector<float> got;
        for (int t = 0; t < T; ++t) {
            // Each step attends over all 8 cache rows from the start, although only t + 1 of them
            // are filled; the mask shuts out the rest.
            const auto y = step(dec, cache, t, 1, n_ctx, c.flash, false);
            got.insert(got.end(), y.begin(), y.end());
        }
        EXPECT_LE(nmse(got, want), tol) << "steps";
    }

    // Chunked prefill: 4 tokens, then 2 more that attend to the first chunk's rows.
    {
        clm::KvCache cache;
        ASSERT_TRUE(clm::kv_init(cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                 dec.n_layers, c.kv_type));
        auto got = step(dec, cache, 0, 4, n_ctx, c.flash, true);
        // The second chunk starts at position 4, so its first row opens cache rows 0 to 4 and its
        // second row 0 to 5. It matches torch only if the first call left its keys and values in
        // the cache.
        const auto tail = step(dec, cache, 4, T - 4, n_ctx, c.flash, true);
        got.insert(got.end(), tail.begin(), tail.end());
        EXPECT_LE(nmse(got, want), tol) << "chunks";
    }
}

// Six of the eight combinations run: F32 weights with both cache types and both attention forms,
// and F16 weights with an F16 cache fused and an F32 cache explicit.
INSTANTIATE_TEST_SUITE_P(Blocks, CausalLmGolden,
                         ::testing::Values(LmCase{false, GGML_TYPE_F32, false}, LmCase{false, GGML_TYPE_F32, true},
                                           LmCase{false, GGML_TYPE_F16, true}, LmCase{false, GGML_TYPE_F16, false},
                                           LmCase{true, GGML_TYPE_F16, true}, LmCase{true, GGML_TYPE_F32, false}),
                         [](const auto & info) {
                             const LmCase & c = info.param;
                             return std::string(c.f16_weights ? "F16" : "F32") + "Weights" +
                                    (c.kv_type == GGML_TYPE_F16 ? "F16" : "F32") + "Cache" +
                                    (c.flash ? "Flash" : "Explicit");
                         });

// A one-token layer as one node computes what its five nodes compute, to the bit: the same kernels in the same
// order, its phases meeting at its own barrier; so does a whole step's layers in one node, each layer's output
// overwriting its input. Worker counts that split rows unevenly or leave some without any, caches of both
// types, every output and every cache row written.
TEST(CausalLmStep, OneNodeLayerEqualsItsFiveNodes) {
    Golden g("causal_lm");
    ASSERT_TRUE(g.ok());
    struct Case {
        bool f16_weights;
        int kv_type;
    };
    for (const Case c : {Case{false, GGML_TYPE_F32}, Case{true, GGML_TYPE_F16}}) {
        Decoder dec(g, c.f16_weights);
        ASSERT_TRUE(dec.packed_ok);
        for (int threads : {1, 3, 7}) {
            SCOPED_TRACE(::testing::Message() << "f16 weights " << c.f16_weights << " threads " << threads);
            // The thread count belongs to the backend the three caches share, so all three
            // variants of a step run with the same number of workers.
            ggml_backend_cpu_set_n_threads(dec.rig().backend(), threads);
            const int n_ctx = 8;
            clm::KvCache step_node, layer_nodes, five;  // one node a step, one a layer, five a layer
            for (clm::KvCache * cache : {&step_node, &layer_nodes, &five})
                ASSERT_TRUE(clm::kv_init(*cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                         dec.n_layers, c.kv_type));
            // The other two caches keep the default, which step's node count expects to be fused
            // layers.
            five.one_node_layers = false;
            for (int t = 0; t < dec.T; ++t) {
                const std::vector<float> a = step(dec, step_node, t, 1, n_ctx, true, false);
                // The final true puts copies between the layers, which stops them from merging
                // into one node.
                const std::vector<float> b = step(dec, layer_nodes, t, 1, n_ctx, true, false, true);
                const std::vector<float> f = step(dec, five, t, 1, n_ctx, true, false);
                // step can only record a failure, not stop the test, so it is checked before
                // comparing. HasFailure also sees mismatches from earlier tokens: one at token 2
                // ends the test at token 3, before errors that merely follow from it pile up.
                ASSERT_FALSE(::testing::Test::HasFailure());
                // Compares the floats with no tolerance; a NaN in either output fails too, as it
                // never equals itself.
                EXPECT_EQ(a, f) << "one node a step, token " << t;
                EXPECT_EQ(b, f) << "one node a layer, token " << t;
            }
            // Pointers to the k and v members let one loop body check both tensors.
            for (auto side : {&clm::KvCache::k, &clm::KvCache::v}) {
                // The whole tensor is compared as raw bytes, including rows no token reached, so a
                // stray write outside the step's own row shows up as well.
                std::vector<uint8_t> f(ggml_nbytes(five.*side));
                ggml_backend_tensor_get(five.*side, f.data(), 0, f.size());
                for (const clm::KvCache * one : {&step_node, &layer_nodes}) {
                    std::vector<uint8_t> a(f.size());
                    ggml_backend_tensor_get(one->*side, a.data(), 0, a.size());
                    EXPECT_EQ(a, f) << "cache " << (side == &clm::KvCache::k ? "K" : "V")
                                    << (one == &step_node ? " of one node a step" : " of one node a layer");
                }
            }
        }
    }
}

// The same steps with their layers' work on workers of the cache's own (use_step_pool) and the graph on one thread:
// to the bit what the graph's own workers compute, whichever of the pool's workers come to each step. A step graph
// with pooled layers and nodes that need several threads (here copies between the layers) runs on all of them and
// leaves its pool alone: every thread of the graph would otherwise enter the pool at once.
TEST(CausalLmStep, PooledStepsEqualTheGraphsWorkers) {
    Golden g("causal_lm");
    ASSERT_TRUE(g.ok());
    Decoder dec(g, true);
    ASSERT_TRUE(dec.packed_ok);
    for (int threads : {2, 3, 7}) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        const int n_ctx = 8;
        // Three setups of the same steps: pooled layers on a one-thread graph, no pool on a
        // many-thread graph, and pooled layers on a many-thread graph.
        clm::KvCache pooled, plain, pooled_wide;
        for (clm::KvCache * cache : {&pooled, &plain, &pooled_wide})
            ASSERT_TRUE(clm::kv_init(*cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                     dec.n_layers, GGML_TYPE_F16));
        clm::use_step_pool(pooled, threads);
        clm::use_step_pool(pooled_wide, threads);
        // Without this check a pool that was never made would go unnoticed: step skips its pool
        // expectations when the pointer is null, and the test would merely compare plain runs with
        // each other.
        ASSERT_NE(pooled.pool, nullptr);
        for (int t = 0; t < dec.T; ++t) {
            // The pooled step gets a single graph thread, so any parallel work has to come from
            // the pool. The count is raised again before the other two steps, which need the
            // graph's own workers.
            ggml_backend_cpu_set_n_threads(dec.rig().backend(), 1);
            const std::vector<float> a = step(dec, pooled, t, 1, n_ctx, true, false);
            ggml_backend_cpu_set_n_threads(dec.rig().backend(), threads);
            const std::vector<float> b = step(dec, plain, t, 1, n_ctx, true, false);
            // the copies between its layers make the graph run on all the threads
            const std::vector<float> c = step(dec, pooled_wide, t, 1, n_ctx, true, false, true);
            ASSERT_FALSE(::testing::Test::HasFailure());
            EXPECT_EQ(a, b) << "token " << t;
            EXPECT_EQ(c, b) << "token " << t << ", the pooled graph on " << threads << " threads";
        }
        // Matching outputs cover only what each step returned; comparing the caches also confirms
        // that each variant stored the same keys and values.
        for (auto side : {&clm::KvCache::k, &clm::KvCache::v}) {
            std::vector<uint8_t> a(ggml_nbytes(pooled.*side)), b(a.size()), c(a.size());
            ggml_backend_tensor_get(pooled.*side, a.data(), 0, a.size());
            ggml_backend_tensor_get(plain.*side, b.data(), 0, b.size());
            ggml_backend_tensor_get(pooled_wide.*side, c.data(), 0, c.size());
            EXPECT_EQ(a, b) << "cache " << (side == &clm::KvCache::k ? "K" : "V");
            EXPECT_EQ(c, b) << "cache " << (side == &clm::KvCache::k ? "K" : "V");
        }
    }
}

// Two sequences in one batched cache equal the same sequences run one at a time, through a batched
// prefill and one batched step each.
TEST(CausalLmBatched, BatchedPrefillAndStepEqualSerial) {
    Golden g("causal_lm");
    Decoder dec(g, false);
    // The prompt stops at 4 tokens, fewer than the golden has, which leaves rows 4 and 5 as the
    // tokens to step with.
    const int T = 4, n_ctx = 8, B = 2, H = dec.hidden;
    // Sequence 1 is sequence 0 with its rows in reverse order; the step token is row T of each.
    std::vector<float> seq1;
    for (int t = T - 1; t >= 0; --t) {
        const auto r = dec.rows(t, 1);
        seq1.insert(seq1.end(), r.begin(), r.end());
    }
    std::vector<std::vector<float>> prompts{dec.rows(0, T), seq1};
    // Sequence 0 steps with golden row 4 and sequence 1 with golden row 5, both at position 4.
    // Different tokens make a mix-up between the sequences visible.
    std::vector<std::vector<float>> next{dec.rows(T, 1), dec.rows(T + 1, 1)};

    clm::KvCache cache;
    ASSERT_TRUE(clm::kv_init_batched(cache, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                     dec.n_layers, B, GGML_TYPE_F32));
    EXPECT_EQ(cache.n_seq, B);
    EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k_batched");
    std::vector<float> batched_prefill, batched_step;
    {
        Graph gr(dec.rig());
        std::vector<float> xs = prompts[0];
        xs.insert(xs.end(), prompts[1].begin(), prompts[1].end());
        std::vector<int64_t> idx;
        for (int b = 0; b < B; ++b) {
            for (int t = 0; t < T; ++t) {
                // Row numbers are counted within each sequence, so both write rows 0 to 3 and idx
                // becomes 0 1 2 3 0 1 2 3, with no offset for the second sequence.
                idx.push_back(t);
            }
        }
        ggml_tensor * cur = gr.input_f32({H, T, B}, xs);
        // One mask and one set of positions serve both sequences, because their prompts have the
        // same length.
        ggml_tensor * mask = gr.input_f16({T, T}, causal_mask(T, T, 0));
        ggml_tensor * pos = gr.input_i32({T}, iota(0, T));
        ggml_tensor * kv_idx = gr.input_i64({T, B}, idx);
        for (int il = 0; il < dec.n_layers; ++il) {
            cur = clm::block_prefill_batched(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params, cache,
                                             {.il = il, .T = T, .B = B, .mask = mask, .positions = pos, .kv_idx = kv_idx});
            ASSERT_NE(cur, nullptr);
        }
        ASSERT_TRUE(gr.run(cur));
        batched_prefill = gr.read(cur);
    }
    {
        Graph gr(dec.rig());
        std::vector<float> xs = next[0];
        xs.insert(xs.end(), next[1].begin(), next[1].end());
        // The step token sits at position T, so columns 0 to 4 are open: the four prompt rows and
        // the row this step writes.
        std::vector<float> mask = causal_mask(n_ctx, 1, T);
        mask.insert(mask.end(), mask.begin(), mask.end());
        // With one token per sequence, the second dimension counts sequences here, not time steps.
        ggml_tensor * cur = gr.input_f32({H, B}, xs);
        ggml_tensor * m = gr.input_f16({n_ctx, 1, 1, B}, mask);
        // Positions and write rows are given per sequence; both are 4 since each prompt filled
        // rows 0 to 3.
        ggml_tensor * pos = gr.input_i32({B}, {T, T});
        ggml_tensor * kv_idx = gr.input_i64({1, B}, {T, T});
        for (int il = 0; il < dec.n_layers; ++il) {
            cur = clm::block_step_batched(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params, cache,
                                          {.il = il, .n_kv = n_ctx, .B = B, .mask = m, .positions = pos, .kv_idx = kv_idx});
            ASSERT_NE(cur, nullptr);
        }
        ASSERT_TRUE(gr.run(cur));
        batched_step = gr.read(cur);
    }

    for (int b = 0; b < B; ++b) {
        // The reference uses a new cache for each sequence, so nothing of the other sequence can
        // influence it.
        clm::KvCache single;
        ASSERT_TRUE(clm::kv_init(single, dec.rig().backend(), n_ctx, dec.params.n_kv_heads, dec.params.head_dim,
                                 dec.n_layers, GGML_TYPE_F32));
        Graph gr(dec.rig());
        ggml_tensor * cur = gr.input_f32({H, T}, prompts[b]);
        ggml_tensor * mask = gr.input_f16({T, T}, causal_mask(T, T, 0));
        ggml_tensor * pos = gr.input_i32({T}, iota(0, T));
        for (int il = 0; il < dec.n_layers; ++il) {
            cur = clm::block_prefill(gr.ctx(), gr.gf(), cur, dec.views[il], dec.params, single,
                                     {.il = il, .T = T, .mask = mask, .positions = pos});
        }
        ASSERT_TRUE(gr.run(cur));
        const auto serial_prefill = gr.read(cur);
        // Takes sequence b's T rows out of the batched output. The limit allows for tiny rounding
        // differences between the two paths but not for a wrong mask, row or position.
        EXPECT_LE(nmse(frames(batched_prefill, H, T, b, T), serial_prefill), 1e-10) << "prefill " << b;

        // A second graph, built after the prefill has run, because the step reads the keys and
        // values which that run stored in single.
        Graph gs(dec.rig());
        ggml_tensor * x1 = gs.input_f32({H, 1}, next[b]);
        ggml_tensor * m = gs.input_f16({n_ctx, 1}, causal_mask(n_ctx, 1, T));
        ggml_tensor * p1 = gs.input_i32({1}, {T});
        ggml_tensor * k1 = gs.input_i64({1}, {T});
        for (int il = 0; il < dec.n_layers; ++il) {
            x1 = clm::block_step(gs.ctx(), gs.gf(), x1, dec.views[il], dec.params, single,
                                 {.il = il, .n_kv = n_ctx, .mask = m, .positions = p1, .kv_idx = k1});
        }
        ASSERT_TRUE(gs.run(x1));
        EXPECT_LE(nmse(frames(batched_step, H, 1, b, 1), gs.read(x1)), 1e-10) << "step " << b;
    }
}

// Both batched builders must return null and log their own message when asked for explicit
// attention. The graph is never run, so the zero inputs serve only to give the builders tensors of
// plausible shape.
TEST(CausalLmBatched, NonFlashBatchedBuildersAreRefused) {
    Golden g("causal_lm");
    Decoder dec(g, false);
    clm::KvCache cache;
    ASSERT_TRUE(clm::kv_init_batched(cache, dec.rig().backend(), 8, dec.params.n_kv_heads, dec.params.head_dim,
                                     dec.n_layers, 2, GGML_TYPE_F16));
    Graph gr(dec.rig());
    harkwell::testing::LogCapture log;
    ggml_tensor * x = gr.input_f32({dec.hidden, 2}, std::vector<float>(2 * dec.hidden, 0.0f));
    ggml_tensor * dummy = gr.input_i32({2}, {0, 0});
    EXPECT_EQ(clm::block_step_batched(gr.ctx(), gr.gf(), x, dec.views[0], dec.params, cache,
                                      {.n_kv = 8, .B = 2, .positions = dummy, .kv_idx = gr.input_i64({1, 2}, {0, 0}),
                                       .use_flash = false}),
              nullptr);
    EXPECT_EQ(clm::block_prefill_batched(gr.ctx(), gr.gf(), gr.input_f32({dec.hidden, 1, 2}, std::vector<float>(2 * dec.hidden, 0.0f)),
                                         dec.views[0], dec.params, cache,
                                         {.T = 1, .B = 2, .positions = gr.input_i32({1}, {0}),
                                          .kv_idx = gr.input_i64({1, 2}, {0, 0}), .use_flash = false}),
              nullptr);
    EXPECT_TRUE(log.has("causal_lm block_step_batched: non-flash path unsupported")) << log.dump();
    EXPECT_TRUE(log.has("causal_lm block_prefill_batched: non-flash unsupported")) << log.dump();
}

TEST(CausalLmCache, InitNamesTypesAndFree) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        clm::KvCache cache;
        // A batched cache with a single sequence takes the plain names, whereas the two-sequence
        // cache in the test above is named kv_self_k_batched.
        ASSERT_TRUE(clm::kv_init_batched(cache, backend, 16, 2, 8, 3, 1, GGML_TYPE_F16));
        EXPECT_STREQ(ggml_get_name(cache.k), "kv_self_k");
        EXPECT_STREQ(ggml_get_name(cache.v), "kv_self_v");
        EXPECT_EQ(cache.n_seq, 1);
        // Rows * heads * head size * layers: 16 * 2 * 8 * 3 = 768 elements.
        EXPECT_EQ(ggml_nelements(cache.k), 16 * 2 * 8 * 3);
        // Starts from 0xffff so that the zeros found below must have come from the cache and not
        // from the vector's own initial value.
        std::vector<uint16_t> bytes(ggml_nelements(cache.k), 0xffff);
        ggml_backend_tensor_get(cache.k, bytes.data(), 0, ggml_nbytes(cache.k));
        EXPECT_EQ(bytes, std::vector<uint16_t>(bytes.size(), 0));  // starts cleared
        cache.free();
        // A second free must do nothing, so owners may call it without tracking whether the cache
        // was already released.
        cache.free();
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_EQ(cache.n_ctx, 16);  // kept for a later re-init
    }
    {
        harkwell::testing::LogCapture log;
        clm::KvCache cache;
        EXPECT_FALSE(clm::kv_init(cache, backend, 16, 2, 8, 3, 2));
        EXPECT_FALSE(clm::kv_init_batched(cache, backend, 16, 2, 8, 3, 4, 7));
        // A refused init must leave no context or buffer behind, so a caller that gives up has
        // nothing to free.
        EXPECT_EQ(cache.ctx, nullptr);
        EXPECT_EQ(cache.buf, nullptr);
        EXPECT_TRUE(log.has("causal_lm kv_init: unsupported kv_type=2")) << log.dump();
        EXPECT_TRUE(log.has("causal_lm kv_init_batched: unsupported kv_type=7")) << log.dump();
    }
    {
        harkwell::testing::LogCapture log;
        clm::PackedGateUpHandles handles;
        // The sizes are valid and the entry list is empty, so n=0 is what gets refused. The last
        // argument becomes the prefix of the log line.
        EXPECT_FALSE(clm::pack_gate_up(backend, 8, 8, {}, handles, "fam"));
        EXPECT_TRUE(log.has("fam: pack_gate_up invalid args (hidden=8 intermediate=8 n=0)")) << log.dump();
    }
    ggml_backend_free(backend);
}

// A need is rounded up to a step size and then capped by max. Needs below 1024, negative ones
// included, give 1024, and 1025 goes to 2048. Larger needs do not simply double: 10000 gives
// 12288, which is 3 * 4096. The cap wins over the rounding, so 3000 with a max of 2500 gives 2500,
// and a max of 0 gives 0.
TEST(CausalLmRules, CacheContextSizes) {
    struct Row {
        int need, max, want;
    };
    for (const Row & r : {Row{500, 8192, 1024}, Row{-3, 8192, 1024}, Row{1025, 8192, 2048}, Row{4096, 8192, 4096},
                          Row{4097, 100000, 8192}, Row{10000, 100000, 12288}, Row{3000, 2500, 2500}, Row{3000, 0, 0}}) {
        EXPECT_EQ(clm::pick_kv_cache_context(r.need, r.max), r.want) << r.need << " " << r.max;
    }
}

// An unset or empty variable gives 2048 silently, while zero, negative, non-numeric and too large
// values give 2048 with a warning. The upper bound 32768 is itself accepted. Leading digits are
// enough, so 100k is read as 100 without a warning.
TEST(CausalLmRules, PrefillChunkFromEnvironment) {
    struct Row {
        const char * value;
        int want;
        bool warns;
    };
    for (const Row & r : {Row{nullptr, 2048, false}, Row{"", 2048, false}, Row{"512", 512, false}, Row{"32768", 32768, false},
                          Row{"32769", 2048, true}, Row{"0", 2048, true}, Row{"-5", 2048, true}, Row{"abc", 2048, true},
                          Row{"100k", 100, false}}) {
        if (r.value != nullptr) {
            setenv("HARKWELL_PREFILL_CHUNK", r.value, 1);
        } else {
            // Needed for the null row, since the variable may already be set in the environment
            // the tests run in.
            unsetenv("HARKWELL_PREFILL_CHUNK");
        }
        // Created anew for each row, so a warning from one value is not counted against the next.
        harkwell::testing::LogCapture log;
        EXPECT_EQ(clm::prefill_chunk_size(), r.want) << (r.value ? r.value : "unset");
        EXPECT_EQ(log.has("out of range (1..32768) — using 2048"), r.warns) << (r.value ? r.value : "unset");
    }
    // The environment is shared by the whole process, so the last row's value is removed before
    // other tests read it.
    unsetenv("HARKWELL_PREFILL_CHUNK");
}

TEST(CausalLmRules, ChunkMaskOpensEachRowUpToItsPosition) {
    // Filled with 7, which is neither of the two mask values, so a cell the helper fails to write
    // is caught.
    std::vector<ggml_fp16_t> out(24, ggml_fp32_to_fp16(7.0f));
    // Five past tokens and a chunk of three fill the 8 columns exactly, the largest case that
    // fits: row 0 opens columns 0 to 5 and row 2 opens all of them.
    clm::fill_prefill_chunk_mask(out.data(), 8, 3, 5);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 8; ++j) {
            const float v = ggml_fp16_to_fp32(out[i * 8 + j]);
            if (j <= 5 + i) {
                EXPECT_EQ(v, 0.0f) << i << "," << j;
            } else {
                // The sign is checked as well, because a positive infinity would break the softmax
                // instead of closing the cell.
                EXPECT_TRUE(std::isinf(v) && v < 0) << i << "," << j;
            }
        }
    }
    harkwell::testing::LogCapture log;
    std::vector<ggml_fp16_t> untouched(24, ggml_fp32_to_fp16(7.0f));
    // One more past token makes 6 + 3 = 9 positions for 8 columns. The helper must log this and
    // leave the buffer as it was, so the 7 written above is still there.
    clm::fill_prefill_chunk_mask(untouched.data(), 8, 3, 6);
    EXPECT_EQ(ggml_fp16_to_fp32(untouched[0]), 7.0f);
    EXPECT_TRUE(log.has("causal_lm prefill mask: bad geometry (max_n_kv=8 T_chunk=3 n_past=6)")) << log.dump();
}

}  // namespace
}  // namespace harkwell::blocks_test::causal_lm_test
