#pragma once
// A one-token decoder layer as one graph node. ggml's workers meet at a barrier after every node, and with
// workers that sleep while they wait (what a busy desktop needs) each meeting is a futex sleep and wake that
// costs as much as a step's small node. Here the layer's five phases (q/k/v, attention, out with its
// residual, the gated unit, down with its residual) follow one another by a wait of their own that spins
// briefly before it sleeps: a quiet machine pays no wake-up, a loaded one does not burn cores for long.
#include <atomic>
#include <cstdint>
#include <vector>

#include "ggml.h"
#include "core/step/step_attention.h"
#include "core/step/step_linear.h"

namespace harkwell::step_layer {

// The phases of one node's compute, done in order. A phase is done when its last piece of work is, not when
// every worker has arrived: a worker preempted between pieces holds up nobody. A worker waiting for a phase
// spins for a while bounded by a budget that grows while spinning pays and halves while it does not, then
// sleeps until the phase is done.
class Phases {
public:
    void done(uint32_t phase);  // by the worker that finished the phase's last piece
    bool wait(uint32_t phase);  // until done(phase); true when it slept
    void leave(int nth);        // by each of the nth workers at the end; the last resets for the next compute
    void restart();             // the same, when not every one of the nth came (step_pool)

private:
    alignas(64) std::atomic<uint32_t> done_{0};  // phases done in this compute
    alignas(64) std::atomic<int32_t> left_{0};
    std::atomic<int32_t> sleepers_{0};
    std::atomic<int32_t> spin_ns_{20000};
};

// What each worker of a node did in one compute, phase by phase (a layer's five, then the next layer's): when
// it started the phase's work, ran out of it, and saw the phase done, in steady-clock nanoseconds, and whether it
// slept for it. For a bench's profile; workers and phases past the sizes given are not recorded.
struct PhaseLog {
    struct Mark {
        int64_t start = 0, worked = 0, waited = 0;
        bool slept = false;
    };
    int workers = 0, phases = 0;
    std::vector<Mark> marks;  // [worker * phases + phase]
    void reset(int n_workers, int n_phases) {
        workers = n_workers;
        phases = n_phases;
        marks.assign(static_cast<size_t>(n_workers) * static_cast<size_t>(n_phases), Mark{});
    }
};

// One layer's products (step_linear specs; the inputs and residuals of out, gated and down are the node's own
// results and stay null), its per-head norms and the cache it attends to.
struct Layer {
    step_linear::Spec qkv, out, gated, down;
    ggml_tensor * q_norm = nullptr;  // [head_dim] or none
    ggml_tensor * k_norm = nullptr;
    ggml_tensor * k = nullptr;       // cache views from row 0, as step_attention::attend_new takes them
    ggml_tensor * v = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * positions = nullptr;  // I32 [1]
    ggml_tensor * kv_idx = nullptr;     // I64 [1]
    int n_heads = 0, n_kv_heads = 0, head_dim = 0;
    float scale = 1.0f;                 // softmax scale
    float rope_base = 10000.0f;
};

// What a layer's node keeps between its workers and computes: one per layer, outliving every graph that uses
// it. The five-node form of the same layer uses the same states.
struct State {
    step_linear::State products[4];
    step_attention::State attention;
    Phases phases;  // of the node's first layer: every layer of the node counts its phases there
    // Set by apply() or chain(), the same in every graph: the weights the node reads (the graph takes only a few
    // of them as sources) and where this layer's cache rows are, from the start of the cache.
    step_linear::Operands ops[4];
    size_t k_offs = 0, v_offs = 0;
    // The node of the graph built last that computes this layer; for chain() alone.
    ggml_tensor * node = nullptr;
    // Set on a node's first layer to record its computes; none by default.
    PhaseLog * log = nullptr;
    // Set before apply() to hand the node's work to these workers (the node itself then one task); none by default.
    step_pool::Pool * pool = nullptr;
};

// True when apply() takes l: a single sequence, every product fits step_linear, the attention fits
// step_attention::attend_new and the sizes chain.
bool fits(const Layer & l);

// x [hidden] F32 contiguous: the layer's output, [hidden].
ggml_tensor * apply(ggml_context * ctx, ggml_tensor * x, const Layer & l, State & state);

// The layer l appended to the node that computes prev, when x is prev's output as it came (a step's layers one
// after another, all in one node: the step meets the graph's barrier once instead of once a layer); null when
// it cannot be (x is something else, the sizes or the step's inputs differ, state does not follow prev in one
// array of states), and apply() takes it instead. prev's output is then no longer kept: nothing but l may read
// it. The node holds how many layers it computes; its layers' states are its first one's and those after it.
ggml_tensor * chain(ggml_context * ctx, ggml_tensor * x, const Layer & l, State & state, State & prev);

}  // namespace harkwell::step_layer
