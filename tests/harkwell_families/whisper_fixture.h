/*
 * Builds the inputs for tests of a small Whisper model and drives its graphs one at a time,
 * outside a full run. A driver sizes the session's compute context, builds a graph in it, has
 * compute() allocate it, and only then uploads inputs and runs, since graph inputs have no memory
 * before allocation. The drivers share the session's context, scheduler and cache, so a graph is
 * good only until the next driver starts. fill_cache has to run before decode_kv or steps, which
 * read the cross rows it leaves in s.kv.
 */
#pragma once
// The Whisper family's test inputs (the kit's tiny model, its variants and audio made from the kit's clip) and
// small drivers of the family's graphs.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "models/whisper/graphs.h"
#include "models/whisper/run_common.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"

namespace harkwell::family_test::whisper_fixture {

namespace wh = harkwell::whisper;

inline const std::string kWhisper = "whisper";

inline std::string whisper_model() { return kit_dir(kWhisper) + "/tiny_f32.gguf"; }

// The tiny model with an edit applied, under the test's scratch folder.
inline std::string whisper_edited(const std::string & name, const ModelEdit & edit) {
    return edited_copy(whisper_model(), "whisper_" + name, edit);
}

// Matrices in another type (Q8_0 only where rows are whole blocks); convolutions F16; tables stay F32.
inline std::string whisper_converted(ggml_type type) {
    // The type's name becomes part of the copy's name, so copies in different types keep apart.
    return whisper_edited(std::string("as_") + ggml_type_name(type), [&](harkwell::testing::GgufEdit & e) {
        e.retype_if([&](const std::string & name, const ggml_tensor * t) {
            const bool table = name.rfind("frontend.", 0) == 0 || name.find("pos_emb") != std::string::npos;
            const bool conv = name.find("conv") != std::string::npos;
            // Tensors with a single row, such as biases, keep their type along with the tables.
            if (table || t->ne[1] <= 1) return false;
            if (conv) return type == GGML_TYPE_F16;
            // Q8_0 packs 32 values to a block, so a row of 64 converts while one of 48 stays as it
            // is.
            return type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0;
        }, type);
        // The first pass skips convolutions unless the target is F16, so a Q8_0 copy needs this
        // second pass to bring their weights to F16.
        if (type == GGML_TYPE_Q8_0) e.retype_if([](const std::string & n, const ggml_tensor *) {
            return n.find("conv") != std::string::npos && n.find("weight") != std::string::npos;
        }, GGML_TYPE_F16);
    });
}

// These casts are unchecked: the loaded model and session must exist and belong to the Whisper
// family.
inline const wh::WhisperModel & whisper_of(const Loaded & l) { return static_cast<const wh::WhisperModel &>(*l.model); }
inline wh::WhisperSession & session_of(const Loaded & l) { return static_cast<wh::WhisperSession &>(*l.session); }

// The kit's two-second clip (16-bit samples), and longer audio made by repeating it, as the kit's reference
// does.
inline std::vector<float> clip() {
    // Opening at the end makes tellg() the size in bytes; the seek back to 0 is then needed before
    // reading.
    std::ifstream in(kit_dir(kWhisper) + "/clip.s16", std::ios::binary | std::ios::ate);
    std::vector<int16_t> q(static_cast<size_t>(in.tellg()) / sizeof(int16_t));
    in.seekg(0);
    in.read(reinterpret_cast<char *>(q.data()), static_cast<std::streamsize>(q.size() * sizeof(int16_t)));
    std::vector<float> out(q.size());
    for (size_t i = 0; i < q.size(); ++i) out[i] = static_cast<float>(q[i]) / 32767.0f;
    return out;
}
// The index wraps at the clip's end, and `shift` starts that many samples into the clip. At 16000
// samples a second, 10.0 seconds gives 160000 samples.
inline std::vector<float> repeated(double seconds, size_t shift = 0) {
    const std::vector<float> c = clip();
    std::vector<float> out(static_cast<size_t>(seconds * 16000));
    for (size_t i = 0; i < out.size(); ++i) out[i] = c[(i + shift) % c.size()];
    return out;
}

// The model's spectrogram of the 10-second audio padded to one window, frame after frame.
inline std::vector<float> mel_10s(const wh::WhisperModel & m) {
    std::vector<float> x = repeated(10.0);
    // 480000 samples are 30 s at 16 kHz: 160000 of audio, then 320000 zeros.
    x.resize(480000, 0.0f);
    std::vector<float> f;
    int n_mels = 0, n_frames = 0;
    EXPECT_EQ(m.mel->compute(x.data(), static_cast<int>(x.size()), f, n_mels, n_frames, 0), 0);
    std::vector<float> out(f.size());
    // The front end returns band after band and the encoder input is wanted frame after frame.
    // With 80 bands and 3000 frames, band 3 of frame 2 moves from index 3 * 3000 + 2 = 9002 to 2 *
    // 80 + 3 = 163.
    for (int b = 0; b < n_mels; ++b)
        for (int t = 0; t < n_frames; ++t) out[static_cast<size_t>(t) * n_mels + b] = f[static_cast<size_t>(b) * n_frames + t];
    return out;
}

// Only prepares the graph: the caller uploads inputs and starts the computation afterwards. The
// reset drops the previous graph's allocation, which the scheduler requires before it takes
// another graph.
inline bool compute(wh::WhisperSession & s, const wh::WhisperModel & m, ggml_cgraph * graph) {
    if (wh::ensure_sched(s, m) != HARKWELL_OK) return false;
    ggml_backend_sched_reset(s.sched);
    return ggml_backend_sched_alloc_graph(s.sched, graph);
}

// Writes 0 where `visible` holds and k_mask_off elsewhere, as the mask is added to attention
// scores. A null tensor means the graph was built without that mask. The bytes go up as F32
// without conversion, so an F16 mask cannot be filled here.
inline void upload_rows(ggml_tensor * t, int rows, const std::function<bool(int, int)> & visible) {
    if (t == nullptr) return;
    std::vector<float> v(static_cast<size_t>(t->ne[0]) * rows);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < t->ne[0]; ++c) v[static_cast<size_t>(r) * t->ne[0] + c] = visible(r, c) ? 0.0f : wh::k_mask_off;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// The cache-free decoder over `tokens`: log-probabilities, or raw logits.
inline std::vector<float> prefill(wh::WhisperSession & s, const wh::WhisperModel & m, const std::vector<int32_t> & tokens,
                                  const std::vector<float> & enc, int T_enc, bool logprobs) {
    // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(wh::ensure_compute_ctx(s, 16 * wh::k_mib));
    const int n = static_cast<int>(tokens.size());
    const auto g = wh::build_decoder_prefill_graph(s.compute_ctx, m.weights, m.hparams, n, T_enc, s.flash_attn_dec);
    EXPECT_NE(g.graph, nullptr);
    // Marked as an output so that the allocator does not reuse its memory for later nodes;
    // otherwise the raw logits could be overwritten before they are read.
    ggml_set_output(g.logits_raw);
    EXPECT_TRUE(compute(s, m, g.graph));
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, static_cast<size_t>(32) * T_enc * sizeof(float));
    upload_rows(g.causal_mask, n, [](int r, int c) { return c <= r; });
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    ggml_tensor * out = logprobs ? g.output : g.logits_raw;
    std::vector<float> v(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// A one-lane cache whose cross rows hold the projection of `enc`.
inline void fill_cache(wh::WhisperSession & s, const wh::WhisperModel & m, const std::vector<float> & enc, int T_enc,
                       ggml_type type) {
    // A failed ASSERT leaves this function only, not the calling test, which goes on with an
    // incomplete cache unless it checks for a fatal failure.
    ASSERT_TRUE(wh::kv_cache_init(s.kv, m.backend, m.hparams.max_target_positions, T_enc, 32, 2, type));
    ASSERT_TRUE(wh::enc_out_init(s.enc_out, m.backend, 32, T_enc));
    // Unlike a graph input, this tensor has its own memory from enc_out_init, so it can be filled
    // before the graph is built and outlasts the scheduler's reset.
    ggml_backend_tensor_set(s.enc_out.tensor, enc.data(), 0, static_cast<size_t>(32) * T_enc * sizeof(float));
    ASSERT_TRUE(wh::ensure_compute_ctx(s, 8 * wh::k_mib));
    const auto g = wh::build_cross_kv_graph(s.compute_ctx, m.weights, m.hparams, s.kv, s.enc_out.tensor, T_enc);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_TRUE(compute(s, m, g.graph));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
}

// Raw logits of `tokens` at positions n_past.. through the decoder that writes the cache.
inline std::vector<float> decode_kv(wh::WhisperSession & s, const wh::WhisperModel & m, const std::vector<int32_t> & tokens,
                                    int n_past, int T_enc) {
    EXPECT_TRUE(wh::ensure_compute_ctx(s, 16 * wh::k_mib));
    const int n = static_cast<int>(tokens.size());
    const auto g = wh::build_decoder_graph_kv(s.compute_ctx, m.weights, m.hparams, s.kv,
                                              {n, n_past, T_enc, 1, true, s.flash_attn_dec});
    EXPECT_NE(g.graph, nullptr);
    EXPECT_TRUE(compute(s, m, g.graph));
    ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    std::vector<int32_t> pos(tokens.size());
    // Positions continue after the cached tokens: with n_past 4, three tokens get 4, 5 and 6.
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
    ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos.data(), 0, pos.size() * sizeof(int32_t));
    // Row r sees the cached cells, itself and the new tokens before it. With n_past 4, row 0 sees
    // cells 0 to 4 and row 1 also cell 5.
    upload_rows(g.causal_mask, n, [n_past](int r, int c) { return c <= n_past + r; });
    upload_rows(g.cross_mask, n, [T_enc](int, int c) { return c < T_enc; });
    EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(g.output)));
    ggml_backend_tensor_get(g.output, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// Raw logits of every token of `tokens`, one re-run of one step graph each.
inline std::vector<float> steps(wh::WhisperSession & s, const wh::WhisperModel & m, const std::vector<int32_t> & tokens,
                                int T_enc, int max_n_kv) {
    EXPECT_TRUE(wh::ensure_compute_ctx(s, 8 * wh::k_mib));
    const auto g = wh::build_step_graph(s.compute_ctx, m.weights, m.hparams, s.kv, max_n_kv, T_enc, s.flash_attn_dec);
    EXPECT_NE(g.graph, nullptr);
    EXPECT_TRUE(compute(s, m, g.graph));
    // Starts with all cells hidden; the loop opens one per token, so max_n_kv must be at least the
    // number of tokens.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(wh::k_mask_off));
    std::vector<float> cross(g.cross_mask != nullptr ? static_cast<size_t>(g.cross_mask->ne[0]) : 0, wh::k_mask_off);
    for (int c = 0; c < T_enc && c < static_cast<int>(cross.size()); ++c) cross[static_cast<size_t>(c)] = 0.0f;
    std::vector<float> out;
    for (int i = 0; i < static_cast<int>(tokens.size()); ++i) {
        // The cache index is uploaded as 64 bits, unlike the 32-bit token and position ids, so `i`
        // cannot be passed directly.
        const int64_t row = i;
        mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(g.token_id, &tokens[static_cast<size_t>(i)], 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.pos_id, &i, 0, sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        // Sent again on each run although its values stay the same, because the allocator may
        // reuse an input's memory later in the graph.
        if (g.cross_mask != nullptr) ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
        std::vector<float> v(static_cast<size_t>(m.hparams.vocab_size));
        ggml_backend_tensor_get(g.logits, v.data(), 0, v.size() * sizeof(float));
        // Rows are appended in token order: the logits of token i start at i * vocab_size.
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

}  // namespace harkwell::family_test::whisper_fixture
