#pragma once
// The graphs the speed bench times, on random weights: built, allocated and fed once, then computed
// as the families compute theirs. Shapes must match torch_reference.py.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/step/step_layer.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace harkwell_bench {

// A CPU backend with `threads` threads, a weight buffer and one graph over a scheduler.
class GraphStage {
public:
    explicit GraphStage(int threads);
    virtual ~GraphStage();
    GraphStage(const GraphStage &) = delete;
    GraphStage & operator=(const GraphStage &) = delete;
    void compute();
    void set_threads(int threads);
    // One compute with every node timed on its own (the scheduler stops after each): milliseconds per
    // operation name, products split by the kind of their first operand.
    std::vector<std::pair<std::string, double>> profile();
    // Graph nodes that compute (views do not), and the scheduler's splits: each split is one compute of the
    // backend (one parallel region of its workers), each node ends at a barrier of the workers.
    int compute_nodes() const;
    int splits() const;

protected:
    // A weight filled with N(base, scale) values (quantised for quantised types).
    ggml_tensor * weight(std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32, float base = 0.0f, float scale = 0.02f);
    ggml_tensor * input(ggml_type type, std::vector<int64_t> ne);
    // Allocates the graph of `out`, then fills the inputs with random values.
    void finish(ggml_tensor * out);
    ggml_context * ctx() const { return gctx_; }
    ggml_cgraph * graph() const { return gf_; }
    ggml_backend_t backend() const { return backend_; }

private:
    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context * wctx_ = nullptr;
    std::vector<ggml_backend_buffer_t> wbufs_;
    unsigned seed_ = 7;
    ggml_context * gctx_ = nullptr;
    ggml_cgraph * gf_ = nullptr;
    std::vector<ggml_tensor *> inputs_;
};

struct ConformerBlockStage : GraphStage {
    static constexpr int D = 512, H = 8, K = 31, DFF = 2048, T = 1000;
    explicit ConformerBlockStage(int threads);
};

struct SanmBlockStage : GraphStage {
    static constexpr int D = 512, H = 4, K = 11, DFF = 2048, T = 1000;
    explicit SanmBlockStage(int threads);
};

// Whisper-base-sized: 80 mels of 30 s, conv stem, six pre-norm blocks over 1500 frames.
struct WhisperEncoderStage : GraphStage {
    static constexpr int MELS = 80, T_MEL = 3000, D = 512, H = 8, DFF = 2048, LAYERS = 6;
    explicit WhisperEncoderStage(int threads);
    void set_mel(const std::vector<float> & mel_major, int frames);  // the front end's [MELS][frames]

private:
    ggml_tensor * mel_ = nullptr;
};

// One decode step through LAYERS causal-LM layers over a 1000-row F16 cache, position 999.
class DecodeStage : public GraphStage {
public:
    static constexpr int LAYERS = 8, N_KV = 1000;
    // one_node_layers false: each layer in its five nodes, for comparison. One node a layer hands the layers' work to
    // workers of the cache's own, as the families' steps do (causal_lm::use_step_pool), the graph on one thread;
    // own_workers false keeps it on the graph's workers, for comparison.
    DecodeStage(int threads, int hidden, ggml_type type, bool one_node_layers = true, bool own_workers = true);
    ~DecodeStage() override;
    void set_threads(int threads);   // the workers' count when the step is on them
    void step();                     // uploads the step's inputs and computes
    size_t bytes_per_step() const;   // weights and cache rows one step reads
    // Records the next steps' phases in log (null: stops); for the one-node form.
    void record(harkwell::step_layer::PhaseLog * log);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace harkwell_bench
