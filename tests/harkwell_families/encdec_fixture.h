#pragma once
// Rigs shared by the tests of the families on the shared encoder-decoder run: the encoder rows and the prompt's
// log-probabilities against torch, an aborted run, the cache reuse, batches through either path, and a
// transcript through the owning binding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encdec/encdec_family.h"
#include "family_fixture.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "support/log_capture.h"

namespace harkwell::family_test::encdec_fixture {

using harkwell::testing::LogCapture;

inline encdec::RunSession & run_session(const Loaded & l) { return static_cast<encdec::RunSession &>(*l.session); }

inline harkwell_status run_pcm(Loaded & l, const std::vector<float> & pcm) {
    return harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
}

// The matrices an F16 copy of a tiny model stores in F16: not the pre-encode convolutions, the decoder positions
// or the position biases.
inline bool f16_matrix(const std::string & name, const ggml_tensor * t) {
    return t->ne[1] > 1 && name.rfind("enc.pre_encode.conv", 0) != 0 && name != "dec.embed.pos_enc" &&
           name.find("pos_bias") == std::string::npos;
}

// The last prompt token's log-probabilities from a token graph over the whole prompt at position 0; empty when
// the graph does not build or compute.
inline std::vector<float> last_logprobs(const encdec::DecoderRecord & b, std::vector<ggml_backend *> backends,
                                        const std::vector<int32_t> & prompt) {
    const int n = static_cast<int>(prompt.size());
    std::vector<float> out;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    if (b.graph != nullptr && b.causal_mask_in != nullptr && ggml_backend_sched_alloc_graph(sched, b.graph)) {
        std::vector<int32_t> pos(prompt.size());
        for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
        std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
        for (int i = 0; i < n; ++i)
            for (int j = i + 1; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = -65504.0f;
        ggml_backend_tensor_set(b.token_ids_in, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        ggml_backend_tensor_set(b.pos_ids_in, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(b.causal_mask_in, mask.data(), 0, mask.size() * sizeof(float));
        if (ggml_backend_sched_graph_compute(sched, b.graph) == GGML_STATUS_SUCCESS) {
            const int64_t V = b.logits->ne[0];
            out.resize(static_cast<size_t>(V));
            ggml_backend_tensor_get(b.logits, out.data(), static_cast<size_t>((n - 1) * V) * sizeof(float),
                                    out.size() * sizeof(float));
        }
    }
    ggml_backend_sched_free(sched);
    return out;
}

// The log-probabilities after the golden prompt, from the family's token graph over the cache a run left (the
// builder is found beside Model).
template <class Model>
std::vector<float> prompt_logprobs(Loaded & l, const std::string & family) {
    const auto & m = static_cast<const Model &>(*l.model);
    auto & s = run_session(l);
    const std::vector<int32_t> prompt = golden(family)["prompt"].get<std::vector<int32_t>>();
    ggml_context * ctx = ggml_init({4u << 20, nullptr, true});
    const auto b =
        build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {static_cast<int>(prompt.size()), 0, s.kv.n_enc, false, true});
    std::vector<float> out = last_logprobs(b, m.weights.plan.backends, prompt);
    ggml_free(ctx);
    return out;
}

// The F32 model (F32 cache, 1e-4) and its F16 copy (F16 cache, 1e-2) give the torch encoder rows and the prompt's
// log-probabilities; `truncated_ok` accepts a cut transcript.
template <class Model>
void expect_encoder_and_prompt(const std::string & family, const std::string & f32_path, const std::string & f16_path,
                               const std::vector<float> & pcm, bool truncated_ok) {
    const std::vector<float> enc = f32_file(kit_dir(family) + "/encoder_out.f32");
    const std::vector<float> first = f32_file(kit_dir(family) + "/prompt_logprobs.f32");
    const int t_enc = golden(family)["t_enc"].get<int>();
    struct Variant {
        std::string name;
        std::string path;
        int32_t kv_type;
        double tol;
    };
    for (const Variant & v : {Variant{"f32", f32_path, 1, 1e-4}, Variant{"f16", f16_path, 2, 1e-2}}) {
        Loaded l(v.path, 0, v.kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK) << v.name;
        const harkwell_status st = run_pcm(l, pcm);
        ASSERT_TRUE(st == HARKWELL_OK || (truncated_ok && st == HARKWELL_ERR_OUTPUT_TRUNCATED)) << v.name;
        auto & s = run_session(l);
        EXPECT_EQ(s.kv.n_enc, t_enc) << v.name;
        EXPECT_LE(rel_error(s.enc_out_host, enc), v.tol) << v.name;
        EXPECT_LE(rel_error(prompt_logprobs<Model>(l, family), first), v.tol) << v.name;
    }
}

// The length limits: a model whose positions just fit the encoder frames runs; one a frame short refuses with 7
// and logs `too_long_log`; a context of n_ctx, one token past the prompt, decodes one token and cuts with 18 on
// both loops (logging `truncated_log` unless it is empty).
struct LengthLimits {
    std::string fits, too_long, tiny;  // model paths
    int n_ctx;
    std::string too_long_log, truncated_log;
};

inline void expect_length_limits(const LengthLimits & c, const std::vector<float> & pcm, int32_t first_id) {
    {
        Loaded l(c.fits);
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run_pcm(l, pcm), HARKWELL_OK);
    }
    {
        Loaded l(c.too_long);
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        EXPECT_EQ(run_pcm(l, pcm), HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_TRUE(log.has(c.too_long_log)) << log.dump();
    }
    for (bool step_graph : {false, true}) {
        Loaded l(c.tiny, c.n_ctx);
        ASSERT_EQ(l.status, HARKWELL_OK);
        run_session(l).force_step_graph = step_graph;
        LogCapture log;
        EXPECT_EQ(run_pcm(l, pcm), HARKWELL_ERR_OUTPUT_TRUNCATED);
        EXPECT_EQ(run_session(l).ids, std::vector<int32_t>{first_id});
        EXPECT_TRUE(l.session->truncated);
        if (!c.truncated_log.empty()) {
            EXPECT_TRUE(log.has(c.truncated_log)) << log.dump();
        }
    }
}

// Aborted at the fourth poll (after three decoding steps): 13 with the three tokens as the text.
inline void expect_abort_keeps_three(const std::string & path, const std::vector<float> & pcm,
                                     const std::vector<int32_t> & ids, bool step_graph) {
    Loaded l(path);
    ASSERT_EQ(l.status, HARKWELL_OK);
    run_session(l).force_step_graph = step_graph;
    static int calls;
    calls = 0;
    l.session->abort_callback = [](void *) { return ++calls > 3; };
    EXPECT_EQ(run_pcm(l, pcm), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    EXPECT_EQ(run_session(l).ids, std::vector<int32_t>(ids.begin(), ids.begin() + 3)) << step_graph;
    EXPECT_TRUE(l.session->has_result);
}

// The cache is kept for the same encoder length (a again) and remade for another (b, 10 encoder frames).
inline void expect_cache_reuse(const std::string & path, const std::vector<float> & a, const std::vector<float> & b,
                               const std::vector<int32_t> & ids) {
    Loaded l(path);
    ASSERT_EQ(run_pcm(l, a), HARKWELL_OK);
    auto & s = run_session(l);
    ggml_backend_buffer_t first = s.kv.buffer;
    ASSERT_EQ(run_pcm(l, a), HARKWELL_OK);
    EXPECT_EQ(s.kv.buffer, first);
    EXPECT_EQ(s.ids, ids);
    const harkwell_status sb = run_pcm(l, b);
    EXPECT_TRUE(sb == HARKWELL_OK || sb == HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_EQ(s.kv.n_enc, 10);
}

using BatchEntry = harkwell_status (*)(harkwell_session *, const float * const *, const int32_t *, int32_t,
                                       const harkwell_run_params *);

// A batch through the family's run_batch or its lock-step path, on a fresh result list; scratch released after.
inline harkwell_status batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n,
                             BatchEntry entry) {
    l.session->batch_results.clear();
    const harkwell_status s = entry(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
    l.session->release_scratch();
    return s;
}

// Batch {b, a, null, b} where a is too long: b's two results equal its single run (status sb, text tb).
inline void expect_b_a_null_b(const std::vector<harkwell_session::ResultSet> & results, harkwell_status sb,
                              const std::string & tb, bool lockstep) {
    ASSERT_EQ(results.size(), 4u);
    for (size_t i : {size_t{0}, size_t{3}}) {
        EXPECT_EQ(results[i].status, sb) << lockstep;
        EXPECT_EQ(results[i].full_text, tb) << lockstep;
        EXPECT_TRUE(results[i].has_result);
    }
    EXPECT_EQ(results[1].status, HARKWELL_ERR_INPUT_TOO_LONG) << lockstep;
    EXPECT_EQ(results[2].status, HARKWELL_ERR_INVALID_ARGUMENT) << lockstep;
    EXPECT_FALSE(results[2].has_result);
}

// Two copies of one utterance cut by the context: both keep 18 and the same non-empty text.
inline void expect_two_truncated(const std::vector<harkwell_session::ResultSet> & results, bool lockstep) {
    ASSERT_EQ(results.size(), 2u);
    for (const auto & r : results) {
        EXPECT_EQ(r.status, HARKWELL_ERR_OUTPUT_TRUNCATED) << lockstep;
        EXPECT_TRUE(r.has_result);
        EXPECT_NE(r.full_text, "");
    }
    EXPECT_EQ(results[0].full_text, results[1].full_text);
}

// The model at `path` loads through harkwell_cpp under `arch` and transcribes `pcm` to `text`.
inline void expect_binding_transcript(const std::string & path, const std::string & arch,
                                      const std::vector<float> & pcm, const std::string & text) {
    auto model = harkwell_cpp::model::Model::load(path, HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), arch);
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    auto t = session->run(pcm, options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, text);
}

}  // namespace harkwell::family_test::encdec_fixture
