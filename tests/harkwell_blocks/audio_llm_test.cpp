// The audio-LLM decoder stack on the golden causal-LM layers with a separate head: a prompt with audio rows
// spliced in gives the same next-token logits by one prefill as by a shorter prefill and one step, and the
// batched prefill picks the same first tokens as one prefill per utterance.
#include <gtest/gtest.h>

#include <random>

#include "blocks_harness.h"
#include "core/audio_llm/audio_llm.h"
#include "core/blocks/causal_lm.h"

namespace harkwell::blocks_test::audio_llm_test {
namespace {

namespace clm = harkwell::causal_lm;
namespace al = harkwell::audio_llm;

// Number of token ids: embd and out have one row of H values per id, so the ids in the prompts
// must stay below 24.
constexpr int V = 24;

class Stack {
public:
    Stack() : g_("causal_lm"), rig_(g_, false) {
        H = g_.param("hidden");
        params.n_heads = g_.param("n_heads");
        params.n_kv_heads = g_.param("n_kv_heads");
        params.head_dim = g_.param("head_dim");
        params.n_ctx_orig = 4096;
        const int n_layers = g_.param("n_layers");
        // Sized once, before the loop: entries keeps addresses of fields inside these elements,
        // and growing the vector later would leave them dangling before pack_gate_up writes
        // through them.
        views.resize(n_layers);
        std::vector<clm::GateUpEntry> entries;
        for (int il = 0; il < n_layers; ++il) {
            // The golden weights are stored under the plain name followed by the layer index, for
            // example "wq.1".
            auto w = [&](const char * n) { return rig_.w(std::string(n) + "." + std::to_string(il)); };
            clm::BlockView & v = views[il];
            v = {w("attn_norm"), w("ffn_norm"), w("wq"), w("wk"), w("wv"), w("wo"), w("q_norm"), w("k_norm"), nullptr,
                 w("ffn_down"), nullptr};
            // Gate and up are handed over separately, together with the place where the packed
            // tensor goes. ffn_gate_up is thus usable only after pack_gate_up below has run.
            entries.push_back({w("ffn_gate"), w("ffn_up"), &v.ffn_gate_up});
        }
        // EXPECT and not ASSERT, because the fatal form returns from the function, which a
        // constructor does not allow.
        EXPECT_TRUE(clm::pack_gate_up(rig_.backend(), H, g_.param("intermediate"), entries, packed_, "test"));
        // A fixed seed gives each Stack the same weights, so figures from two runs can be
        // compared. The norm weights lie around 1, between 0.7 and 1.3, and the audio buffer has
        // four rows, of which these tests use two.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (auto * v : {&embd, &out, &norm, &audio}) v->clear();
        for (int i = 0; i < H * V; ++i) embd.push_back(u(rng));
        for (int i = 0; i < H * V; ++i) out.push_back(u(rng));
        for (int i = 0; i < H; ++i) norm.push_back(1.0f + 0.3f * u(rng));
        for (int i = 0; i < H * 4; ++i) audio.push_back(u(rng));
    }

    // A fresh no-alloc context and the decoder view over per-graph copies of the embedding, head and norm.
    struct Run {
        ggml_context * ctx = nullptr;
        al::DecoderView view;
        // Pairs each input tensor with the Stack's own vector and copies nothing, so the Stack
        // must outlive the Run and keep these vectors unchanged until compute has uploaded them.
        std::vector<std::pair<ggml_tensor *, const std::vector<float> *>> uploads;
        ~Run() { ggml_free(ctx); }
    };
    std::unique_ptr<Run> start() {
        auto r = std::make_unique<Run>();
        r->ctx = ggml_init({64u << 20, nullptr, true});
        // An ne1 of 0 asks for a vector, as the norm needs. Marking the tensor as an input makes
        // the graph allocator keep its memory from being handed to other tensors before the
        // upload.
        auto add = [&](const std::vector<float> & data, int64_t ne0, int64_t ne1) {
            ggml_tensor * t = ne1 > 0 ? ggml_new_tensor_2d(r->ctx, GGML_TYPE_F32, ne0, ne1)
                                      : ggml_new_tensor_1d(r->ctx, GGML_TYPE_F32, ne0);
            ggml_set_input(t);
            r->uploads.emplace_back(t, &data);
            return t;
        };
        r->view.token_embd = add(embd, H, V);
        r->view.output = add(out, H, V);
        r->view.output_norm = add(norm, H, 0);
        r->view.layers = views;
        r->view.params = params;
        return r;
    }
    // The order is fixed: the reset drops the previous graph's allocation, the allocation gives
    // this graph's tensors their memory, and only then can weights and the caller's inputs be
    // written. That is why the inputs come as a callback and not as values set beforehand.
    bool compute(Run & r, ggml_cgraph * gf, const std::function<void()> & fill) {
        ggml_backend_sched_reset(rig_.sched());
        if (!ggml_backend_sched_alloc_graph(rig_.sched(), gf)) return false;
        for (auto & [t, d] : r.uploads) ggml_backend_tensor_set(t, d->data(), 0, d->size() * sizeof(float));
        fill();
        return ggml_backend_sched_graph_compute(rig_.sched(), gf) == GGML_STATUS_SUCCESS;
    }
    ggml_backend_t backend() { return rig_.backend(); }

    int H = 0;
    clm::BlockParams params;
    std::vector<clm::BlockView> views;
    std::vector<float> embd, out, norm, audio;

private:
    // Declared before rig_, which is constructed from it, as members are initialised in
    // declaration order. packed_ comes last and is therefore destroyed first, while the backend it
    // was packed on still exists.
    Golden g_;
    Rig rig_;
    clm::PackedGateUpHandles packed_;
};

// Copies as many bytes as the tensor holds, so the source must be at least that long. It may be
// longer: the audio buffer has four rows and a graph with N = 2 takes the first two.
void set(ggml_tensor * t, const void * data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

// Prefill logits of `ids` with audio rows at [prefix, prefix + N).
std::vector<float> prefill(Stack & st, clm::KvCache & kv, const std::vector<int32_t> & ids, int prefix, int N, bool last_only) {
    auto r = st.start();
    const int T = static_cast<int>(ids.size());
    // The three parts must add up to T. For the full prompt that is 2 + 2 + 3 = 7, and for the one
    // shortened by a token 2 + 2 + 2 = 6.
    al::PrefillSpec spec{.T = T, .N = N, .prefix_len = prefix, .suffix_len = T - prefix - N, .use_flash = true,
                         .last_only = last_only};
    const al::PrefillGraph g = al::build_prefill(r->ctx, r->view, kv, spec);
    EXPECT_NE(g.graph, nullptr);
    std::vector<int32_t> pos(T);
    for (int i = 0; i < T; ++i) pos[i] = i;
    std::vector<ggml_fp16_t> mask;
    al::fill_causal_mask(mask, T);
    EXPECT_TRUE(st.compute(*r, g.graph, [&] {
        set(g.input_ids, ids.data());
        if (N > 0) set(g.audio_in, st.audio.data());
        set(g.positions, pos.data());
        set(g.mask, mask.data());
    }));
    std::vector<float> logits(V);
    // Reads V values from the start of the tensor in both modes, so the comparison of last_only on
    // and off relies on the last row being found there either way.
    ggml_backend_tensor_get(g.logits, logits.data(), 0, sizeof(float) * V);
    return logits;
}

TEST(AudioLlmStack, PrefillEqualsShorterPrefillAndOneStep) {
    Stack st;
    // The zeros merely hold the places of the audio rows, whose embeddings come from the audio
    // buffer.
    const std::vector<int32_t> ids{3, 5, 0, 0, 7, 11, 2};  // audio at rows 2..3
    clm::KvCache full, part;
    ASSERT_TRUE(clm::kv_init(full, st.backend(), 16, st.params.n_kv_heads, st.params.head_dim, 2, GGML_TYPE_F32));
    ASSERT_TRUE(clm::kv_init(part, st.backend(), 16, st.params.n_kv_heads, st.params.head_dim, 2, GGML_TYPE_F32));
    const auto want = prefill(st, full, ids, 2, 2, true);
    EXPECT_LE(nmse(prefill(st, full, ids, 2, 2, false), want), 1e-10) << "last_only changes nothing for the last row";

    // Fills cells 0 to 5 of the second cache. The logits are dropped, because what counts is the
    // cached state from which the step continues.
    prefill(st, part, std::vector<int32_t>(ids.begin(), ids.end() - 1), 2, 2, true);
    auto r = st.start();
    const al::StepGraph sg = al::build_step(r->ctx, r->view, part, 16, true);
    ASSERT_NE(sg.graph, nullptr);
    int32_t next = -1;
    std::vector<float> got(V);
    {
        const int32_t tok = ids.back(), p = 6;
        const int64_t row = 6;
        // The step looks at all 16 cells, so those without content must be masked. Cells 0 to 5
        // come from the prefill and cell 6 is the row the step itself writes, hence seven open
        // entries and -INFINITY for the other nine.
        std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
        for (int c = 0; c <= 6; ++c) mask[c] = ggml_fp32_to_fp16(0.0f);
        ASSERT_TRUE(st.compute(*r, sg.graph, [&] {
            set(sg.input_id, &tok);
            set(sg.position, &p);
            set(sg.kv_idx, &row);
            set(sg.mask, mask.data());
        }));
        ggml_backend_tensor_get(sg.logits, got.data(), 0, sizeof(float) * V);
        ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
    }
    EXPECT_LE(nmse(got, want), 1e-8);
    // Compares the choice made inside the step graph with one made on the host from the prefill
    // logits, so it covers the graph's argmax as well.
    EXPECT_EQ(next, al::argmax(want.data(), V));
}

TEST(AudioLlmStack, BatchedPrefillPicksTheSerialFirstTokens) {
    Stack st;
    // Utterance 0: 7 rows with audio at 2..3; utterance 1: 5 rows with audio at 2..3, padded to 7.
    const std::vector<std::vector<int32_t>> prompts{{3, 5, 0, 0, 7, 11, 2}, {9, 1, 0, 0, 4}};
    std::vector<int32_t> serial;
    // A new cache per prompt keeps the rows of the longer first utterance out of the second one's
    // run.
    for (const auto & p : prompts) {
        clm::KvCache kv;
        ASSERT_TRUE(clm::kv_init(kv, st.backend(), 16, st.params.n_kv_heads, st.params.head_dim, 2, GGML_TYPE_F32));
        const auto logits = prefill(st, kv, p, 2, 2, true);
        serial.push_back(al::argmax(logits.data(), V));
    }
    const int T = 7, B = 2;
    clm::KvCache kv;
    ASSERT_TRUE(clm::kv_init_batched(kv, st.backend(), 16, st.params.n_kv_heads, st.params.head_dim, 2, B, GGML_TYPE_F32));
    auto r = st.start();
    const al::PrefillBatchedGraph g = al::build_prefill_batched(r->ctx, r->view, kv, T, B, true);
    ASSERT_NE(g.graph, nullptr);
    // The last real row of each utterance is its length minus one: 7 - 1 = 6 and 5 - 1 = 4. Rows 5
    // and 6 of the second are padding, and the causal mask keeps row 4 from seeing them.
    std::vector<int32_t> ids(T * B, 0), last{6, 4}, pos(T);
    // At an audio row keep is 0 and added carries the audio embedding; at the other rows keep is 1
    // and added is 0. This replaces the splicing of the single prefill, so utterances may have
    // audio in different places.
    std::vector<float> keep(T * B, 1.0f), added(static_cast<size_t>(T * B) * st.H, 0.0f);
    std::vector<int64_t> kv_idx(T * B);
    for (int b = 0; b < B; ++b) {
        std::copy(prompts[b].begin(), prompts[b].end(), ids.begin() + b * T);
        for (int a = 0; a < 2; ++a) {
            // Rows of the utterances follow one another, T apart. For b = 1 and a = 0 the index is
            // 1 * 7 + 2 + 0 = 9, and the audio row starts at 9 * H in added.
            keep[b * T + 2 + a] = 0.0f;
            std::copy_n(st.audio.begin() + a * st.H, st.H, added.begin() + (b * T + 2 + a) * st.H);
        }
        // Cell numbers start again at 0 for each utterance, so entry 10, which is b = 1 and t = 3,
        // holds 3.
        for (int t = 0; t < T; ++t) kv_idx[b * T + t] = t;
    }
    for (int t = 0; t < T; ++t) pos[t] = t;
    // One mask serves the whole batch. It can, because the audio and the text start at row 0 in
    // both utterances and padding sits at the end.
    std::vector<ggml_fp16_t> mask;
    al::fill_causal_mask(mask, T);
    ASSERT_TRUE(st.compute(*r, g.graph, [&] {
        set(g.ids, ids.data());
        set(g.added, added.data());
        set(g.keep, keep.data());
        set(g.positions, pos.data());
        set(g.mask, mask.data());
        set(g.kv_idx, kv_idx.data());
        set(g.last_rows, last.data());
    }));
    std::vector<int32_t> batched(B);
    ggml_backend_tensor_get(g.argmax, batched.data(), 0, sizeof(int32_t) * B);
    EXPECT_EQ(batched, serial);
    EXPECT_EQ(al::build_prefill_batched(r->ctx, r->view, kv, T, B, false).graph, nullptr) << "flash only";
}

}  // namespace
}  // namespace harkwell::blocks_test::audio_llm_test
