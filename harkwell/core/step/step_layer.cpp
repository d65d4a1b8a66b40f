#include "core/step/step_layer.h"

#include <algorithm>

#include "core/spin_wait.h"
#include "core/step/step_pool.h"

namespace harkwell::step_layer {
namespace {

// Spin budget bounds. A sleep costs its waiter a wake-up of 20-50 us on a paravirtualised guest and the worker
// that wakes it some 10 us, so spinning up to about that long is cheaper whenever the phase ends before; a
// phase's workers usually finish a few to some tens of microseconds apart. The budget shrinks towards the
// lower bound while waits outlast it, as when a worker is preempted on a busy machine.
constexpr int32_t kMinSpinNs = 10000;
constexpr int32_t kMaxSpinNs = 100000;

using spin_wait::now_ns;
using spin_wait::relax;
using spin_wait::sleep_while;
using spin_wait::wake_all;

}  // namespace

void Phases::done(uint32_t phase) {
    // Sequentially consistent with the sleepers' count: either a sleeper sees the phase done before it sleeps,
    // or this sees the sleeper and wakes it.
    done_.store(phase + 1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) > 0) wake_all(done_);
}

bool Phases::wait(uint32_t phase) {
    if (done_.load(std::memory_order_acquire) > phase) return false;
    const int32_t budget = spin_ns_.load(std::memory_order_relaxed);
    const int64_t start = now_ns();
    for (int i = 1;; ++i) {
        if (done_.load(std::memory_order_acquire) > phase) {
            spin_ns_.store(std::min(kMaxSpinNs, budget + budget / 4), std::memory_order_relaxed);
            return false;
        }
        relax();
        if (i % 32 == 0 && now_ns() - start > budget) break;
    }
    spin_ns_.store(std::max(kMinSpinNs, budget / 2), std::memory_order_relaxed);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    for (uint32_t seen = done_.load(std::memory_order_seq_cst); seen <= phase; seen = done_.load(std::memory_order_seq_cst))
        sleep_while(done_, seen);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

void Phases::restart() {
    done_.store(0, std::memory_order_relaxed);
    left_.store(0, std::memory_order_relaxed);
}

void Phases::leave(int nth) {
    if (left_.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        done_.store(0, std::memory_order_relaxed);
        left_.store(0, std::memory_order_relaxed);
    }
}

namespace {

namespace sl = step_linear;

// Sources; weights beyond these are read through the state.
enum Src { kX, kK, kV, kMask, kPositions, kKvIdx, kWq, kGateUp, kDown, kSrcs };  // a custom node takes nine

// The output and the phases' results one after another: out [hidden], q/k/v, the attention with its
// partials, h [hidden], the gated unit.
struct Layout {
    int64_t hidden, qkv, att, h, gated, total;
};

Layout layout_of(int64_t hidden, const State & st, int hd, int nh) {
    Layout l{};
    l.hidden = hidden;
    l.qkv = hidden;
    l.att = l.qkv + st.ops[0].units;
    l.h = l.att + static_cast<int64_t>(step_attention::output_floats(hd, nh, 1));
    l.gated = l.h + hidden;
    l.total = l.gated + st.ops[2].units;
    return l;
}

// How many layers a node computes: kept in its op params after what ggml's custom op keeps there.
// (a function, a task count and a pointer: 24 bytes).
constexpr int kLayersParam = GGML_MAX_OP_PARAMS / sizeof(int32_t) - 1;
static_assert(kLayersParam * sizeof(int32_t) >= 24);

int layers_of(const ggml_tensor * node) { return node->op_params[kLayersParam]; }

// A worker's marks of one phase, when the node is recorded.
class Marker {
public:
    Marker(PhaseLog * log, int ith) : log_(log != nullptr && ith < log->workers ? log : nullptr), ith_(ith) {}
    void start() {
        if (log_ != nullptr) t0_ = now_ns();
    }
    void worked() {
        if (log_ != nullptr) t1_ = now_ns();
    }
    void waited(uint32_t phase, bool slept) {
        if (log_ == nullptr || phase >= static_cast<uint32_t>(log_->phases)) return;
        log_->marks[static_cast<size_t>(ith_) * static_cast<size_t>(log_->phases) + phase] = {t0_, t1_, now_ns(), slept};
    }

private:
    PhaseLog * log_;
    int ith_;
    int64_t t0_ = 0, t1_ = 0;
};

// One layer's five phases, counted from phase p0 of the node's phases; x is the layer's input, base the node's
// output. Each phase reads what the one before wrote; the last is waited for only by a layer that follows.
void run_layer(State & st, Phases & phases, uint32_t p0, bool last, const ggml_tensor * k, const ggml_tensor * v,
               const float * xs, float * base, const ggml_tensor * dst, int nth, Marker & mark) {
    const int hd = static_cast<int>(k->ne[0]);
    const int nh = static_cast<int>((st.ops[1].n) / hd);
    const Layout at = layout_of(dst->src[kX]->ne[0], st, hd, nh);

    sl::Operands qkv = st.ops[0];
    qkv.x = xs;
    qkv.out = base + at.qkv;
    mark.start();
    if (sl::compute(qkv, st.products[0], nth)) phases.done(p0);
    mark.worked();
    mark.waited(p0, phases.wait(p0));

    step_attention::Operands a;
    a.k = k;
    a.v = v;
    a.mask = dst->src[kMask];
    a.q = base + at.qkv;
    a.new_k = a.q + st.ops[1].n;
    a.new_v = a.new_k + k->ne[0] * k->ne[2];
    a.positions = static_cast<const int32_t *>(dst->src[kPositions]->data);
    a.kv_idx = static_cast<const int64_t *>(dst->src[kKvIdx]->data);
    a.hd = hd;
    a.n_heads = nh;
    a.n_seq = 1;
    mark.start();
    if (step_attention::compute(a, st.attention, nth, base + at.att)) phases.done(p0 + 1);
    mark.worked();
    mark.waited(p0 + 1, phases.wait(p0 + 1));

    sl::Operands out = st.ops[1];
    out.x = base + at.att;
    out.aux = xs;
    out.out = base + at.h;
    mark.start();
    if (sl::compute(out, st.products[1], nth)) phases.done(p0 + 2);
    mark.worked();
    mark.waited(p0 + 2, phases.wait(p0 + 2));

    sl::Operands gated = st.ops[2];
    gated.x = base + at.h;
    gated.out = base + at.gated;
    mark.start();
    if (sl::compute(gated, st.products[2], nth)) phases.done(p0 + 3);
    mark.worked();
    mark.waited(p0 + 3, phases.wait(p0 + 3));

    // The output overwrites the input, which out read two phases before.
    sl::Operands down = st.ops[3];
    down.x = base + at.gated;
    down.aux = base + at.h;
    down.out = base;
    mark.start();
    if (sl::compute(down, st.products[3], nth) && !last) phases.done(p0 + 4);
    mark.worked();
    mark.waited(p0 + 4, !last && phases.wait(p0 + 4));
}

void run_layers(ggml_tensor * dst, State & first, int ith, int nth) {
    Marker mark(first.log, ith);
    auto * base = static_cast<float *>(dst->data);
    const float * xs = static_cast<const float *>(dst->src[kX]->data);
    const int n_layers = layers_of(dst);
    for (int j = 0; j < n_layers; ++j, xs = base) {
        // Layer j's cache rows: the first layer's views, moved to its own place in the cache.
        State & st = (&first)[j];
        ggml_tensor k = *dst->src[kK], v = *dst->src[kV];
        k.data = static_cast<char *>(k.data) + (st.k_offs - first.k_offs);
        v.data = static_cast<char *>(v.data) + (st.v_offs - first.v_offs);
        run_layer(st, first.phases, static_cast<uint32_t>(5 * j), j == n_layers - 1, &k, &v, xs, base, dst, nth, mark);
    }
    first.phases.leave(nth);
}

void run(ggml_tensor * dst, int ith, int nth, void * userdata) {
    State & first = *static_cast<State *>(userdata);
    // As a step product's node: the pool only for a graph on one thread, whose every thread would enter it otherwise.
    if (!step_pool::marked(dst) || first.pool == nullptr || nth > 1) return run_layers(dst, first, ith, nth);
    struct Job {
        ggml_tensor * dst;
        State * first;
    } job{dst, &first};
    first.pool->run([](void * arg, int i, int n) {
        Job & j = *static_cast<Job *>(arg);
        run_layers(j.dst, *j.first, i, n);
    }, &job);
    // Every worker that came has left: counters that workers which did not come left short go back to the start.
    first.phases.restart();
    for (int j = 0; j < layers_of(dst); ++j) {
        State & st = (&first)[j];
        for (step_linear::State & p : st.products) step_linear::restart(p);
        step_attention::restart(st.attention);
    }
}

const float * floats(const ggml_tensor * t) { return t != nullptr ? static_cast<const float *>(t->data) : nullptr; }

// The persistent operands of s: its norms and weights; inputs, residuals and outputs are set per compute.
sl::Operands operands_of(const sl::Spec & s) {
    sl::Operands o;
    o.n = s.w[0]->ne[0];
    o.norm = floats(s.norm);
    o.aux = floats(s.norm_scale);
    for (int j = 0; j < 3; ++j) {
        o.w[j] = s.w[j];
        o.b[j] = floats(s.b[j]);
    }
    o.units = sl::output_rows(s);
    return o;
}

}  // namespace

bool fits(const Layer & l) {
    if (l.head_dim <= 0 || l.n_heads <= 0 || l.n_kv_heads <= 0 || l.k == nullptr || l.v == nullptr) return false;
    if (l.qkv.after != sl::After::Nothing || l.out.after != sl::After::Residual ||
        l.gated.after != sl::After::SwiGlu || l.down.after != sl::After::Residual)
        return false;
    for (const sl::Spec * s : {&l.qkv, &l.out, &l.gated, &l.down})
        if (!sl::fits(*s) || (s != &l.qkv && (s->x != nullptr || s->residual != nullptr))) return false;
    if (l.qkv.x == nullptr || l.qkv.w[1] == nullptr || l.qkv.w[2] == nullptr) return false;
    const int64_t hidden = l.qkv.x->ne[0], nq = int64_t{l.n_heads} * l.head_dim, nkv = int64_t{l.n_kv_heads} * l.head_dim;
    if (l.qkv.w[0]->ne[1] != nq || l.qkv.w[1]->ne[1] != nkv || l.qkv.w[2]->ne[1] != nkv) return false;
    if (l.out.w[0]->ne[0] != nq || sl::output_rows(l.out) != hidden || l.gated.w[0]->ne[0] != hidden ||
        l.down.w[0]->ne[0] != sl::output_rows(l.gated) || sl::output_rows(l.down) != hidden)
        return false;
    // The attention as attend_new sees it, on stand-ins for the node's own q/k/v rows.
    ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (ctx == nullptr) return false;
    step_attention::NewToken t;
    t.q = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, l.head_dim, l.n_heads, 1, 1);
    t.k = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, l.head_dim, l.n_kv_heads, 1, 1);
    t.v = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, l.head_dim, l.n_kv_heads, 1, 1);
    t.q_norm = l.q_norm;
    t.k_norm = l.k_norm;
    t.positions = l.positions;
    t.kv_idx = l.kv_idx;
    const bool ok = l.k->ne[2] == l.n_kv_heads && step_attention::fits_new(t, l.k, l.v, l.mask);
    ggml_free(ctx);
    return ok;
}

namespace {

// The node's reading of l into state; returns the floats its output takes.
int64_t prepare(const Layer & l, State & state, int64_t hidden) {
    const sl::Spec * specs[4] = {&l.qkv, &l.out, &l.gated, &l.down};
    for (int j = 0; j < 4; ++j) {
        sl::prepare(*specs[j], state.products[j]);
        state.ops[j] = operands_of(*specs[j]);
    }
    state.attention.scale = l.scale;
    state.attention.rms_eps = l.qkv.rms_eps;
    state.attention.rope_base = l.rope_base;
    state.attention.q_norm = floats(l.q_norm);
    state.attention.k_norm = floats(l.k_norm);
    state.k_offs = l.k->view_offs;
    state.v_offs = l.v->view_offs;
    return layout_of(hidden, state, l.head_dim, l.n_heads).total;
}

}  // namespace

ggml_tensor * apply(ggml_context * ctx, ggml_tensor * x, const Layer & l, State & state) {
    const int64_t total = prepare(l, state, x->ne[0]);
    ggml_tensor * args[kSrcs] = {x, l.k, l.v, l.mask, l.positions, l.kv_idx, l.qkv.w[0], l.gated.w[0], l.down.w[0]};
    state.node = ggml_custom_4d(ctx, GGML_TYPE_F32, total, 1, 1, 1, args, kSrcs, run,
                                state.pool != nullptr ? 1 : GGML_N_TASKS_MAX, &state);
    state.node->op_params[kLayersParam] = 1;
    if (state.pool != nullptr) step_pool::mark(state.node);
    return ggml_view_1d(ctx, state.node, x->ne[0], 0);
}

namespace {

// The same values: a builder may reshape a step's input for each layer.
bool same_data(const ggml_tensor * a, const ggml_tensor * b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    const ggml_tensor * ra = a->view_src != nullptr ? a->view_src : a;
    const ggml_tensor * rb = b->view_src != nullptr ? b->view_src : b;
    return ra == rb && a->view_offs == b->view_offs && a->type == b->type && ggml_nbytes(a) == ggml_nbytes(b) &&
           ggml_is_contiguous(a) && ggml_is_contiguous(b);
}

}  // namespace

ggml_tensor * chain(ggml_context * ctx, ggml_tensor * x, const Layer & l, State & state, State & prev) {
    ggml_tensor * node = prev.node;
    // prev's output is the node's first floats, and prev the last layer the node computes.
    const int n_layers = node != nullptr ? layers_of(node) : 0;
    if (node == nullptr || x->view_src != node || x->view_offs != 0 || &state != &prev + 1 ||
        (&prev - (n_layers - 1))->node != node || !l.k->view_src || l.k->view_src != node->src[kK]->view_src ||
        !l.v->view_src || l.v->view_src != node->src[kV]->view_src || !ggml_are_same_shape(l.k, node->src[kK]) ||
        !ggml_are_same_stride(l.k, node->src[kK]) || !ggml_are_same_shape(l.v, node->src[kV]) ||
        !ggml_are_same_stride(l.v, node->src[kV]) ||
        !ggml_is_contiguous(x) || ggml_nelements(x) != node->src[kX]->ne[0] || !same_data(node->src[kMask], l.mask) ||
        !same_data(node->src[kPositions], l.positions) || !same_data(node->src[kKvIdx], l.kv_idx))
        return nullptr;
    if (prepare(l, state, ggml_nelements(x)) > node->ne[0]) {
        state.node = nullptr;
        return nullptr;
    }
    node->op_params[kLayersParam] = n_layers + 1;
    state.node = node;
    return ggml_view_1d(ctx, node, ggml_nelements(x), 0);
}

}  // namespace harkwell::step_layer
