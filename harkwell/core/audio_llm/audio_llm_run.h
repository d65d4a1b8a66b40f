#pragma once
// The decode of one utterance in the audio-LLM families that keep a single decoder cache: the prompt is
// checked against the context, the cache sized and kept, the prompt prefilled in one graph and the greedy
// steps run through one step graph. Front end, encoder, prompt and result stay with the family, which
// supplies its graphs, messages and sizes through a UtteranceFamily.
//
// Statuses: 0 (the tokens, truncated when the budget or the cache ran out, with the warning logged and the
// session marked); 10 for a prompt the context cannot hold; 7 when the cache cannot be made or a graph does
// not fit; the family's status when a compute context cannot be made; 4 when a graph cannot be built or
// computed; 1 for a step position outside the step graph.
#include <cstdint>
#include <functional>
#include <vector>

#include "core/audio_llm/audio_llm.h"
#include "core/blocks/causal_lm.h"
#include "harkwell.h"

struct harkwell_session;

namespace harkwell::audio_llm {

struct DecoderHParams;

// The positions a session's prompt and output may take: its n_ctx when within 1 .. the decoder's
// max_position_embeddings, else that maximum.
int32_t context_cap(const harkwell_session & s, const DecoderHParams & dec);
// The most tokens this run may write: the caller's max_new_tokens when it is set and smaller, else family_cap.
int run_token_cap(const harkwell_session & s, int family_cap);
// The smallest of 1024, 2048, 4096, ... that is at least need (at most INT32_MAX).
int32_t cache_positions(int64_t need);

// Message texts (null: nothing logged); "<family> run: ..." and "<family> step: ..." lines common to the
// families are made from `family`.
struct UtteranceTexts {
    const char * family = "";
    const char * prefill_ctx = nullptr;      // a prefill compute context cannot be made
    const char * prefill_compute = nullptr;  // (%d ggml status)
    const char * step_ctx = nullptr;         // a step compute context cannot be made
    const char * step_compute = nullptr;     // (%d ggml status)
};

struct UtteranceFamily {
    UtteranceTexts texts{};
    int32_t n_kv_heads = 0;
    int32_t head_dim = 0;
    int32_t n_layers = 0;
    int32_t vocab = 0;
    int32_t eos_id = -1;
    int32_t context = 0;         // positions a prompt and its output may take
    int32_t max_new_tokens = 0;  // kept free after the prompt; also the most tokens written
    size_t prefill_ctx_mib = 0;  // 0: the prefill graph goes into the context the encoder left
    size_t step_ctx_mib = 8;
    harkwell_status ctx_failed = HARKWELL_ERR_GGUF_LOAD;  // a compute context cannot be made
    const char * gen8_stage = nullptr;  // dump stage of the eighth step's logits ("dec.logits_raw.gen8"), or none
    // Graphs into the given no-alloc context.
    std::function<PrefillGraph(ggml_context *, const causal_lm::KvCache &, int T, int N, int prefix_len,
                               int suffix_len, bool last_only)>
        prefill;
    std::function<StepGraph(ggml_context *, const causal_lm::KvCache &, int max_n_kv)> step;
    // Dumps of the computed prefill (called only while dumping), and a look at the allocated step graph.
    std::function<void(const PrefillGraph &)> dump_prefill;
    std::function<void(ggml_cgraph *)> on_step_graph;

    // The cache sizes of a family that binds its decoder as a DecoderView, its vocabulary, end token, context
    // and output budget.
    void use_decoder(const DecoderView & view, int32_t vocab_size, int32_t eos, int32_t positions, int32_t max_new);
    // prefill and step from the family's graph builders, with fused attention as `flash`; the model must
    // outlive the run.
    template <class M>
    void use_graphs(const M & m, bool flash,
                    PrefillGraph (*prefill_graph)(ggml_context *, const M &, const causal_lm::KvCache &,
                                                  const PrefillSpec &),
                    StepGraph (*step_graph)(ggml_context *, const M &, const causal_lm::KvCache &, int, bool)) {
        prefill = [&m, flash, prefill_graph](ggml_context * ctx, const causal_lm::KvCache & kv, int T, int N,
                                             int prefix_len, int suffix_len, bool last_only) {
            const PrefillSpec spec{.T = T, .N = N, .prefix_len = prefix_len, .suffix_len = suffix_len,
                                   .use_flash = flash, .last_only = last_only};
            return prefill_graph(ctx, m, kv, spec);
        };
        step = [&m, flash, step_graph](ggml_context * ctx, const causal_lm::KvCache & kv, int max_n_kv) {
            return step_graph(ctx, m, kv, max_n_kv, flash);
        };
    }
    // use_decoder and use_graphs for a model whose decoder is m.decoder_view() over m.hp.dec with end token
    // m.hp.eos_id, within the session's context_cap, with its fused-attention switch.
    template <class M, class S, class Prefill, class Step>
    void use_model(const M & m, const S & s, int32_t max_new, Prefill prefill_graph, Step step_graph) {
        use_decoder(m.decoder_view(), m.hp.dec.vocab_size, m.hp.eos_id, context_cap(s, m.hp.dec), max_new);
        use_graphs(m, s.dec_use_flash, prefill_graph, step_graph);
    }
};

// The prompt: ids with n_audio placeholders from prefix_len on, replaced by audio_floats floats of rows.
struct UtterancePrompt {
    const std::vector<int32_t> & ids;
    int n_audio = 0;
    int prefix_len = 0;
    const float * audio = nullptr;
    size_t audio_floats = 0;
};

// Clock readings (ggml_time_us) of one decode, and its steps' times when asked for.
struct UtteranceTimes {
    bool per_step = false;      // fill `steps`
    int64_t cache_ready = 0;    // the cache is sized and cleared
    int64_t prefill_start = 0;  // prefill inputs uploaded, compute starts
    int64_t prefill_end = 0;
    int64_t logits_end = 0;   // first token read
    int64_t steps_built = 0;  // step graph allocated (logits_end without steps)
    int64_t steps_end = 0;
    int max_n_kv = 0;  // 0 without steps
    StepClock steps;
};

// kv: the session's single cache, reused and cleared when large enough, else remade ("<family> run" in its
// message). `out` holds the tokens written, the end token removed.
harkwell_status decode_utterance(const UtteranceFamily & f, harkwell_session & s, causal_lm::KvCache & kv,
                                 const UtterancePrompt & prompt, GreedyResult & out, UtteranceTimes & times);

// A computed prefill's dumps under the stages most families give them: "dec.token_emb", "dec.audio_injected",
// "dec.block.0", ("dec.block.mid" with_mid,) "dec.block.last" (unless it is the middle one), "dec.out_before_head"
// and the logits under logits_stage; each file is named by its tensor.
void dump_prefill(const PrefillGraph & g, const char * logits_stage, bool with_mid = false);

}  // namespace harkwell::audio_llm
