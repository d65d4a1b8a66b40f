#pragma once
// The run of an encoder-decoder family with a prompt of special tokens (Cohere, Canary): log-mel, one encoder
// graph, the cross K/V fill, the prompt prefill and greedy decoding, one small graph per token on CPU-like
// backends (path A) or one reusable step graph elsewhere (path B); and the batch run, serial through the single
// run or, on GPU-like backends with flash attention, lock-step through run_batched_encdec_step_loop. The family
// supplies its numbers, its graphs, its prompt and its texts through a RunFamily; the messages are one table here.
//
// Statuses: 0; 18 when a budget or the cache bound cut the text (kept); 4 with the partial text when a decoding
// step fails to build or compute; 13 on abort with the partial text; the early failures of the run (1, 7, 4,
// 10, 17, the front end's) with no text.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/backend.h"
#include "core/encdec/encdec_cache.h"
#include "core/encdec/encdec_stack.h"
#include "core/frontends/mel_frontend.h"
#include "core/model.h"
#include "core/tokenizer.h"
#include "ggml.h"

namespace harkwell::encdec {

// The session members a run reads and writes (the family's session derives from it).
class RunSession : public harkwell_session {
public:
    void on_scratch_released() override { enc_out = nullptr; }

    ggml_tensor * enc_out = nullptr;  // in the compute context; null once that is replaced
    KvCache kv;
    std::vector<float> mel;
    std::vector<float> pos_emb;
    std::vector<float> enc_out_host;
    bool flash_encoder = true;
    bool flash_decoder = true;
    bool force_step_graph = false;  // decode through the reusable step graph on any backend (tests)
    std::vector<int32_t> ids;       // ids of the last single run, end token excluded
};

// A dump taken after a graph computed: the tensor under a name and a stage.
struct Tap {
    std::string name;
    std::string stage;
    ggml_tensor * tensor = nullptr;
};

struct EncoderIO {
    ggml_tensor * mel_in = nullptr;      // F32 [n_frames, n_mels]
    ggml_tensor * pos_emb_in = nullptr;  // F32 [D, P] or none
    ggml_tensor * output = nullptr;      // [width, T_enc]
    std::vector<Tap> taps;
    ggml_cgraph * graph = nullptr;
};

// A decoder-side graph as the family built it, with its dumps.
struct DecoderIO {
    StackGraph g;
    std::vector<Tap> taps;
};

struct RunFamily {
    const char * tag = "";  // "cohere", "canary": the run's messages are core's, each after the tag
    bool warn_at_bound = true;         // name the cache end or the step bound before the truncation text
    bool quiet_batch_encoder = false;  // batch: encoder failures other than out of memory unlogged
    // Model values.
    const BackendPlan * plan = nullptr;
    const MelFrontend * mel = nullptr;
    int64_t max_audio_ms = 0;
    int32_t enc_d_model = 0;
    int32_t subsampling_factor = 0;
    int32_t pos_emb_max_len = 0;
    int32_t max_positions = 0;  // decoder positions; 1024 when not positive
    int32_t width = 0;          // decoder width
    int32_t n_layers = 0;       // decoder layers
    int32_t eos_id = -1;
    int max_tokens = 512;
    int (*predict_t_enc)(int n_frames, int factor) = nullptr;
    // Graphs, built into the given no-alloc context.
    std::function<EncoderIO(ggml_context *, int n_frames, ggml_type flash_kv_type, bool flash)> encoder;
    std::function<StackGraph(ggml_context *, KvCache &, int t_enc, int n_batch)> cross_kv;
    std::function<DecoderIO(ggml_context *, KvCache &, int n_tokens, int n_past, int t_enc, bool argmax, bool flash)>
        decoder;
    std::function<StackGraph(ggml_context *, KvCache &, int n_kv, int t_enc, bool flash)> step;
    std::function<StackGraph(ggml_context *, KvCache &, int n_kv, int t_enc, int n_batch, bool flash)> step_batched;
    // The prompt ids for the run parameters: 0, or the refusal's status (logged only with `log`).
    std::function<harkwell_status(const harkwell_run_params *, std::vector<int32_t> & out, bool log)> prompt;
    // Raw and full texts of decoded ids.
    std::function<void(const std::vector<int32_t> & ids, const harkwell_run_params *, std::string & raw,
                       std::string & full)>
        texts_of;
};

// The element type a graph gets from the session's kv_type: F16, F32, or the builder's choice.
ggml_type graph_type(int32_t kv_type);

// One utterance; session and model already checked by the family.
harkwell_status run_single(const RunFamily & f, RunSession & s, const float * pcm, int32_t n_samples,
                           const harkwell_run_params * params);

// n utterances into the session's batch results; picks the lock-step path on GPU-like backends.
harkwell_status run_batch(const RunFamily & f, RunSession & s, const float * const * pcm, const int32_t * n_samples,
                          int32_t n, const harkwell_run_params * params);

// The lock-step path itself (callable on any backend).
harkwell_status run_batch_lockstep(const RunFamily & f, RunSession & s, const float * const * pcm,
                                   const int32_t * n_samples, int32_t n, const harkwell_run_params * params);

// One utterance's mel features through the encoder to the host: 0, 1 (no frames), 7 or 4. `batch` picks the
// batch texts.
harkwell_status encode_to_host(const RunFamily & f, RunSession & s, const std::vector<float> & mel, int n_frames,
                               std::vector<float> & out, int & out_frames, int64_t & encode_us, bool batch);

}  // namespace harkwell::encdec
