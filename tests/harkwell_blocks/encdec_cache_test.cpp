// The attention decoder's self + cross K/V cache against torch: a whole prompt at once equals one token at a
// time, lanes of a batch equal utterances run alone, rounded cross rows under a mask equal exact ones, and
// attention over cached cross rows equals attention over freshly projected ones.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blocks_harness.h"
#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_layer.h"
#include "core/blocks/transformer.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::encdec_cache_test {
namespace {

namespace tf = harkwell::transformer;
using encdec::KvCache;

// The golden's two decoder layers (no bias on the self-attention's keys, GELU feed-forward) through the core's
// pre-norm layer over the cache.
class Decoder {
public:
    // Loads the golden's shapes, inputs and expected output, then builds one weight set per layer.
    // The initializer list has set up rig_ before the body runs, so the w lambda can already look
    // tensors up in it.
    Decoder(const Golden & g, bool f16) : rig_(g, f16) {
        D = g.param("d");
        De = g.param("d_enc");
        H = g.param("n_heads");
        L = g.param("n_layers");
        T = g.param("T");
        Te = g.param("T_enc");
        // The encoder lengths differ per item, while in.enc stores every item with the full Te
        // rows.
        enc_len = {g.param("enc_len0"), g.param("enc_len1")};
        x = g.floats("in.x");
        enc = g.floats("in.enc");
        want = g.floats("out.y");
        for (int l = 0; l < L; ++l) {
            // Weights are looked up by base name plus layer index, so sq_w of the second layer is
            // "sq_w.1".
            auto w = [&](const char * n) { return rig_.w(std::string(n) + "." + std::to_string(l)); };
            // The braces are matched by position. Each attention block takes weight and bias pairs
            // in the order query, key, value, output, and the nullptr holds the place of the
            // missing key bias so that the later entries do not shift.
            encdec::PrenormLayer v{w("norm_self_w"), w("norm_self_b"),
                                   {w("sq_w"), w("sq_b"), w("sk_w"), nullptr, w("sv_w"), w("sv_b"), w("so_w"), w("so_b")},
                                   w("norm_cross_w"), w("norm_cross_b"),
                                   {w("cq_w"), w("cq_b"), w("ck_w"), w("ck_b"), w("cv_w"), w("cv_b"), w("co_w"), w("co_b")},
                                   w("norm_ffn_w"), w("norm_ffn_b"), w("fc1_w"), w("fc1_b"), w("fc2_w"), w("fc2_b")};
            layers.push_back(v);
        }
        // Must follow the loop, because the cross weights are taken from the filled layers.
        cross_kv = encdec::cross_kv_weights(layers);
    }

    Rig & rig() { return rig_; }

    // Encoder rows [0, rows) of the given items, packed [De, rows, items].
    std::vector<float> enc_rows(std::vector<int> items, int rows) const {
        // Copies only the first rows of each item and skips the rest up to Te, so rows must not
        // exceed Te. With Te = 6, De = 4 and rows = 5, item 1 would supply floats 24 to 43.
        std::vector<float> out;
        for (int b : items) {
            out.insert(out.end(), enc.begin() + static_cast<int64_t>(b) * Te * De,
                       enc.begin() + (static_cast<int64_t>(b) * Te + rows) * De);
        }
        return out;
    }
    // Decoder inputs [from, from + n) of the given items, packed [D, n, items].
    std::vector<float> x_rows(std::vector<int> items, int from, int n) const {
        std::vector<float> out;
        for (int b : items) {
            // Items lie T rows apart, so from + n must stay within T or the copy would run into
            // the next item. The 64-bit cast keeps the offset product from being computed in int.
            const auto begin = x.begin() + (static_cast<int64_t>(b) * T + from) * D;
            out.insert(out.end(), begin, begin + static_cast<int64_t>(n) * D);
        }
        return out;
    }

    // Projects the encoder rows into the cache in a graph of its own, which is dropped afterwards;
    // the decoder graphs later read the results from the cache. Call it after kv_init and before a
    // graph from layers_over runs. It returns void because the ASSERT macros need that.
    void fill_cross(KvCache & cache, std::vector<int> items, int rows) {
        Graph gr(rig_);
        ggml_tensor * e = gr.input_f32({De, rows, static_cast<int64_t>(items.size())}, enc_rows(items, rows));
        ASSERT_TRUE(encdec::build_cross_kv_fill(gr.ctx(), gr.gf(), cache, e, cross_kv, "test"));
        ASSERT_TRUE(gr.allocate());
        // Computed directly on the scheduler, since the results stay in the cache and there is no
        // output tensor to read back.
        ASSERT_EQ(ggml_backend_sched_graph_compute(rig_.sched(), gr.gf()), GGML_STATUS_SUCCESS);
    }

    // One pass of both layers over x [D, n, lanes]. kv_idx null: rows written from n_past on.
    ggml_tensor * layers_over(Graph & gr, ggml_tensor * x_in, KvCache & cache, int64_t n_kv, ggml_tensor * self_mask,
                              ggml_tensor * kv_idx, int n_past, ggml_tensor * cross_mask, const tf::AttnOpts & opts) {
        encdec::PrenormArgs a;
        a.graph = gr.gf();
        a.kv_idx = kv_idx;
        // Callers that pass kv_idx give 0 here, as the index tensor then names the row to write.
        a.n_past = n_past;
        a.n_kv = n_kv;
        a.n_heads = H;
        a.self_mask = self_mask;
        a.cross_mask = cross_mask;
        a.opts = opts;
        a.ffn_act = graph::Act::gelu_erf;
        ggml_tensor * cur = x_in;
        // Each layer's output feeds the next, and l also tells the layer which part of the shared
        // cache is its own.
        for (int l = 0; l < L; ++l) cur = encdec::prenorm_layer(gr.ctx(), cur, layers[l], cache, l, a);
        return cur;
    }

    // D and De are the decoder and encoder row widths, T and Te the rows stored per item, H the
    // head count and L the layer count.
    int D = 0, De = 0, H = 0, L = 0, T = 0, Te = 0;
    std::vector<int> enc_len;
    std::vector<float> x, enc, want;
    std::vector<encdec::PrenormLayer> layers;
    std::vector<encdec::CrossKvWeights> cross_kv;

private:
    Rig rig_;
};

// n_rows query rows over n_kv keys; row r sees keys 0 .. n_past + r.
std::vector<float> causal(int n_kv, int n_rows, int n_past) {
    // The mask is added to the attention scores: 0 leaves a key as it is and -INFINITY gives it
    // zero weight after the softmax. For n_kv = 8, n_rows = 1 and n_past = 2, entries 0 to 2 are 0
    // and entries 3 to 7 are -INFINITY.
    std::vector<float> m(static_cast<size_t>(n_kv) * n_rows);
    for (int r = 0; r < n_rows; ++r) {
        for (int j = 0; j < n_kv; ++j) m[static_cast<size_t>(r) * n_kv + j] = j <= n_past + r ? 0.0f : -INFINITY;
    }
    return m;
}

// One row per lane: keys below the lane's length visible.
std::vector<float> key_rows(int n_keys, const std::vector<int> & lengths) {
    // With n_keys = 6 and lengths {6, 4}, the first row is all zeros and the second is four zeros
    // followed by two -INFINITY.
    std::vector<float> m;
    for (int len : lengths) {
        for (int j = 0; j < n_keys; ++j) m.push_back(j < len ? 0.0f : -INFINITY);
    }
    return m;
}

struct Case {
    bool f16_weights;
    ggml_type kv_type;
    bool flash;
};

// Test name suffixes must be unique and free of punctuation, so each field adds a plain word;
// Case{true, GGML_TYPE_F16, false} becomes F16wF16kvExplicit.
std::string name_of(const ::testing::TestParamInfo<Case> & i) {
    return std::string(i.param.f16_weights ? "F16w" : "F32w") + (i.param.kv_type == GGML_TYPE_F16 ? "F16kv" : "F32kv") +
           (i.param.flash ? "Flash" : "Explicit");
}

class EncDecCache : public ::testing::TestWithParam<Case> {
protected:
    // The tight bound applies only when weights and cache are both F32 and attention is explicit,
    // which is the first of the four instantiated cases. Half-precision storage rounds values, so
    // those cases need the looser bound.
    double tol() const {
        const Case c = GetParam();
        return c.f16_weights || c.kv_type == GGML_TYPE_F16 || c.flash ? 1e-4 : 1e-9;
    }
};

TEST_P(EncDecCache, PromptAtOnceAndTokenByTokenMatchTorch) {
    const Case c = GetParam();
    Golden g("encdec_decoder");
    ASSERT_TRUE(g.ok());
    Decoder dec(g, c.f16_weights);
    const tf::AttnOpts opts{c.flash, 0};
    const int n_ctx = 8, D = dec.D, T = dec.T;
    for (int b = 0; b < 2; ++b) {
        const int len = dec.enc_len[b];
        {  // The whole prompt in one graph, rows written from position 0, exact cross rows.
            KvCache cache;
            // The fifth shape value is the number of lanes and the sixth the multiple that encoder
            // rows are rounded up to; a multiple of 1 keeps exactly len rows, so no cross mask is
            // needed below.
            ASSERT_TRUE(encdec::kv_init(cache, dec.rig().backend(), {n_ctx, len, D, dec.L, 1, 1, c.kv_type}, "test"));
            EXPECT_EQ(cache.n_enc_padded, len);
            dec.fill_cross(cache, {b}, len);
            Graph gr(dec.rig());
            // The mask width must match the n_kv passed to layers_over. Here that is T, so
            // attention covers just the rows this graph writes and not all n_ctx.
            ggml_tensor * mask = gr.input_f32({T, T}, causal(T, T, 0));
            ggml_tensor * y = dec.layers_over(gr, gr.input_f32({D, T, 1}, dec.x_rows({b}, 0, T)), cache, T, mask,
                                              nullptr, 0, nullptr, opts);
            ASSERT_TRUE(gr.run(y));
            EXPECT_LE(nmse(gr.read(y), frames(dec.want, D, T, b, T)), tol()) << "prompt, item " << b;
        }
        {  // One token per graph at its row index over a fixed width; cross rows rounded up to 8 and masked.
            KvCache cache;
            ASSERT_TRUE(encdec::kv_init(cache, dec.rig().backend(), {n_ctx, len, D, dec.L, 1, 8, c.kv_type}, "test"));
            EXPECT_EQ(cache.n_enc_padded, 8);
            dec.fill_cross(cache, {b}, len);
            std::vector<float> got;
            // Each step builds a new graph, and only the cache carries state between them. The
            // steps must run in order, because step t attends to the self rows written by steps 0
            // to t - 1.
            for (int t = 0; t < T; ++t) {
                Graph gr(dec.rig());
                // The key width stays at n_ctx for every step, so the mask has to hide the rows
                // that no step has written yet.
                ggml_tensor * self_mask = gr.input_f16({n_ctx, 1}, causal(n_ctx, 1, t));
                // Hides the padding rows from len to 7. Even an all-zero key would score 0 and so
                // take a share of the softmax.
                ggml_tensor * cross_mask = gr.input_f16({8, 1}, key_rows(8, {len}));
                ggml_tensor * idx = gr.input_i64({1, 1}, {t});
                ggml_tensor * y = dec.layers_over(gr, gr.input_f32({D, 1, 1}, dec.x_rows({b}, t, 1)), cache, n_ctx,
                                                  self_mask, idx, 0, cross_mask, opts);
                ASSERT_TRUE(gr.run(y));
                const auto r = gr.read(y);
                got.insert(got.end(), r.begin(), r.end());
            }
            EXPECT_LE(nmse(got, frames(dec.want, D, T, b, T)), tol()) << "steps, item " << b;
        }
    }
}

TEST_P(EncDecCache, LanesOfABatchEqualUtterancesAlone) {
    const Case c = GetParam();
    Golden g("encdec_decoder");
    Decoder dec(g, c.f16_weights);
    const tf::AttnOpts opts{c.flash, 0};
    const int n_ctx = 8, D = dec.D, T = dec.T, Te = dec.Te;
    KvCache cache;
    ASSERT_TRUE(encdec::kv_init(cache, dec.rig().backend(), {n_ctx, Te, D, dec.L, 2, 8, c.kv_type}, "test"));
    EXPECT_EQ(cache.n_enc_padded, Te);  // lanes never round
    EXPECT_STREQ(ggml_get_name(cache.k_cross), "kv_cross_k_b");
    // Lane 1's encoder rows past its length hold real numbers here; only its cross mask keeps them out.
    dec.fill_cross(cache, {0, 1}, Te);
    std::vector<std::vector<float>> got(2);
    for (int t = 0; t < T; ++t) {
        Graph gr(dec.rig());
        std::vector<float> self = causal(n_ctx, 1, t);
        self.insert(self.end(), self.begin(), self.end());
        // The lanes sit in the fourth dimension, giving each its own mask. Both lanes are at the
        // same position t, so the two self masks are equal, while the cross masks differ by
        // encoder length.
        ggml_tensor * self_mask = gr.input_f16({n_ctx, 1, 1, 2}, self);
        ggml_tensor * cross_mask = gr.input_f16({Te, 1, 1, 2}, key_rows(Te, dec.enc_len));
        // One row index per lane.
        ggml_tensor * idx = gr.input_i64({1, 2}, {t, t});
        ggml_tensor * y = dec.layers_over(gr, gr.input_f32({D, 1, 2}, dec.x_rows({0, 1}, t, 1)), cache, n_ctx,
                                          self_mask, idx, 0, cross_mask, opts);
        ASSERT_TRUE(gr.run(y));
        const auto r = gr.read(y);
        // The output is packed lane after lane, so lane b owns floats b * D up to (b + 1) * D.
        // Appending per lane yields the [D, T] order that the comparison expects.
        for (int b = 0; b < 2; ++b) got[b].insert(got[b].end(), r.begin() + b * D, r.begin() + (b + 1) * D);
    }
    for (int b = 0; b < 2; ++b) EXPECT_LE(nmse(got[b], frames(dec.want, D, T, b, T)), tol()) << "lane " << b;
}

INSTANTIATE_TEST_SUITE_P(Blocks, EncDecCache,
                         ::testing::Values(Case{false, GGML_TYPE_F32, false}, Case{false, GGML_TYPE_F32, true},
                                           Case{false, GGML_TYPE_F16, true}, Case{true, GGML_TYPE_F16, false}),
                         name_of);

TEST(EncDecCacheCross, CachedRowsEqualFreshProjections) {
    Golden g("encdec_decoder");
    Decoder dec(g, false);
    const int D = dec.D, H = dec.H, len = dec.enc_len[0];
    KvCache cache;
    ASSERT_TRUE(encdec::kv_init(cache, dec.rig().backend(), {4, len, D, dec.L, 1, 1, GGML_TYPE_F32}, "test"));
    dec.fill_cross(cache, {0}, len);
    for (bool flash : {false, true}) {
        Graph gr(dec.rig());
        ggml_context * ctx = gr.ctx();
        // Uses the second layer, so the cached read has to find rows that do not start at the
        // beginning of the cache tensors. The index must agree with .layer below.
        const encdec::AttnProj & v = dec.layers[1].cross_attn;
        ggml_tensor * h = gr.input_f32({D, 3, 1}, dec.x_rows({0}, 0, 3));
        ggml_tensor * cached = encdec::cross_attn_cached(ctx, h, cache, {v.q_w, v.q_b, v.out_w, v.out_b},
                                                         {.layer = 1, .n_heads = H, .opts = {flash, 0}});
        ggml_tensor * e = gr.input_f32({dec.De, len, 1}, dec.enc_rows({0}, len));
        // Repeats by hand what the cache path does: project with weight and bias, then split into
        // H heads of D / H values. Keys and values come from the same encoder rows that filled the
        // cache.
        ggml_tensor * q = tf::split_heads(ctx, ggml_add(ctx, ggml_mul_mat(ctx, v.q_w, h), v.q_b), D / H, H);
        ggml_tensor * k = tf::split_heads(ctx, ggml_add(ctx, ggml_mul_mat(ctx, v.k_w, e), v.k_b), D / H, H);
        ggml_tensor * val = tf::split_heads(ctx, ggml_add(ctx, ggml_mul_mat(ctx, v.v_w, e), v.v_b), D / H, H);
        ggml_tensor * fresh = ggml_add(ctx, ggml_mul_mat(ctx, v.out_w, tf::attend(ctx, q, k, val, nullptr, {flash, 0})),
                                       v.out_b);
        // The fresh result does not depend on the cached one, so the cached tensor needs its own
        // output mark, or the allocator could reuse its memory before it is read.
        ggml_set_output(cached);
        // Adds the cached branch to the graph explicitly, since expanding from fresh alone would
        // not reach it.
        ggml_build_forward_expand(gr.gf(), cached);
        ASSERT_TRUE(gr.run(fresh));
        EXPECT_LE(nmse(gr.read(cached), gr.read(fresh)), 1e-12) << (flash ? "flash" : "explicit");
    }
}

TEST(EncDecCacheInit, LayoutNamesAndRefusals) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    {
        KvCache cache;
        ASSERT_TRUE(encdec::kv_init(cache, backend, {16, 1500, 8, 3, 1, 256, GGML_TYPE_F16}, "whisper"));
        // 1500 is rounded up to the next multiple of 256: five blocks give 1280, six give 1536.
        EXPECT_EQ(cache.n_enc_padded, 1536);
        // One tensor holds all layers: width 8 times 3 layers times the padded 1536 rows. The self
        // tensors use n_ctx = 16 rows instead.
        EXPECT_EQ(ggml_nelements(cache.k_cross), 8 * 3 * 1536);
        EXPECT_EQ(ggml_nelements(cache.k_self), 8 * 3 * 16);
        EXPECT_STREQ(ggml_get_name(cache.v_self), "kv_self_v");
        // Starts from all ones, so the zeros found below can only have come from the backend read.
        // The 16-bit elements match the F16 cache type.
        std::vector<uint16_t> bits(ggml_nelements(cache.v_cross), 0xffff);
        ggml_backend_tensor_get(cache.v_cross, bits.data(), 0, ggml_nbytes(cache.v_cross));
        EXPECT_EQ(bits, std::vector<uint16_t>(bits.size(), 0));  // cleared at allocation
        // 1536 is already a multiple of 256 and stays unchanged.
        ASSERT_TRUE(encdec::kv_init(cache, backend, {16, 1536, 8, 3, 1, 256, GGML_TYPE_F32}, "whisper"));
        EXPECT_EQ(cache.n_enc_padded, 1536);  // re-init replaces the old buffer
        EXPECT_EQ(cache.k_cross->type, GGML_TYPE_F32);
        cache.free();
        EXPECT_EQ(cache.buffer, nullptr);
        EXPECT_EQ(cache.n_ctx, 0);
    }
    {
        testing::LogCapture log;
        KvCache cache;
        EXPECT_FALSE(encdec::kv_init(cache, backend, {16, 10, 8, 2, 1, 1, GGML_TYPE_Q8_0}, "whisper"));
        // Three lanes instead of one, so the refusal carries the batched wording checked below.
        EXPECT_FALSE(encdec::kv_init(cache, backend, {16, 10, 8, 2, 3, 1, GGML_TYPE_Q8_0}, "whisper"));
        // The type is a supported one here, so the refusal comes from the zero n_ctx.
        EXPECT_FALSE(encdec::kv_init(cache, backend, {0, 10, 8, 2, 1, 1, GGML_TYPE_F16}, "whisper"));
        EXPECT_EQ(cache.ctx, nullptr);
        EXPECT_TRUE(log.has("whisper kv_cache: unsupported kv_type=8 (only F16/F32)")) << log.dump();
        EXPECT_TRUE(log.has("whisper kv_cache(batched): unsupported kv_type=8")) << log.dump();
        EXPECT_TRUE(log.has("whisper kv_cache: invalid shape (n_ctx=0")) << log.dump();

        // Encoder rows that do not fit the cache are refused before any node is added.
        ASSERT_TRUE(encdec::kv_init(cache, backend, {4, 5, 8, 1, 1, 1, GGML_TYPE_F16}, "whisper"));
        // The last argument turns off data allocation: the context holds only tensor and graph
        // metadata, enough to check shapes.
        ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context * ctx = ggml_init(ip);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        // Six encoder rows against a cache made for five; the width of 8 does match.
        ggml_tensor * enc = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 6, 1);
        // Empty weights are enough, as the call is refused on shape before it builds anything from
        // them.
        const encdec::CrossKvWeights w{};
        EXPECT_FALSE(encdec::build_cross_kv_fill(ctx, gf, cache, enc, {&w, 1}, "whisper"));
        EXPECT_EQ(ggml_graph_n_nodes(gf), 0);
        EXPECT_TRUE(log.has("whisper cross_kv: encoder rows [6, 1] or 1 layers do not fit the cache")) << log.dump();
        ggml_free(ctx);
    }
    // Comes after both inner blocks, so the caches with buffers on this backend have gone out of
    // scope first.
    ggml_backend_free(backend);
}

}  // namespace
}  // namespace harkwell::blocks_test::encdec_cache_test
