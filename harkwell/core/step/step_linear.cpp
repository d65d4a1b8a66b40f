#include "core/step/step_linear.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/out_of_memory.h"
#include "core/step/step_pool.h"
#include "core/step/step_rows.h"
#include "core/thread_scratch.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace harkwell::step_linear {
namespace {

// Sources: x, norm, the residual or norm_scale, three weights, three biases.
constexpr int kX = 0, kNorm = 1, kAux = 2, kW = 3, kB = 6, kArgs = 9;

const float * floats(const ggml_tensor * t) { return t != nullptr ? static_cast<const float *>(t->data) : nullptr; }

// The input as the products read it: normalised as ggml's fused rms_norm and mul compute it, converted to each
// weight's dot-product type, then prepared for the row kernel of the weight's type when there is one. Each worker
// makes its own copies: a few thousand values, cheaper than a barrier.
class Input {
public:
    Input(const Operands & o, const State & p) : n_(o.n), values_(o.x) {
        const float * w = o.norm;
        if (w == nullptr) return;
        double sum = 0.0;
        for (int64_t i = 0; i < n_; ++i) sum += static_cast<double>(values_[i] * values_[i]);
        const float mean = static_cast<float>(sum / static_cast<double>(n_));
        const float scale = 1.0f / std::sqrt(mean + p.rms_eps);
        std::vector<float> & normed = thread_scratch::floats(thread_scratch::Floats::step_normed);
        thread_scratch::fit(normed, static_cast<size_t>(n_));
        for (int64_t i = 0; i < n_; ++i) normed[i] = values_[i] * scale * w[i];
        if (const float * w2 = p.after == After::SwiGlu ? o.aux : nullptr)
            for (int64_t i = 0; i < n_; ++i) normed[i] *= w2[i];
        values_ = normed.data();
    }

    // out[r - r0] = row r of w times the input, r0 <= r < r1.
    void rows(const ggml_tensor * w, int64_t r0, int64_t r1, float * out) {
        const auto * traits = ggml_get_type_traits_cpu(w->type);
        const void * vec = as(traits->vec_dot_type);
        const char * data = static_cast<const char *>(w->data) + r0 * w->nb[1];
        if (const step_rows::Kernel * k = step_rows::kernel_for(w->type)) {
            k->rows(data, w->nb[1], r1 - r0, n_, prepared(*k, vec), out);
            return;
        }
        for (int64_t r = r0; r < r1; ++r, data += w->nb[1]) traits->vec_dot(static_cast<int>(n_), out + (r - r0), 0, data, 0, vec, 0, 1);
    }

private:
    const void * as(ggml_type type) {
        if (type == GGML_TYPE_F32) return values_;
        for (int i = 0; i < used_; ++i)
            if (types_[i] == type) return converted(i).data();
        std::vector<uint8_t> & to = converted(used_);
        thread_scratch::fit(to, ggml_row_size(type, n_));
        ggml_get_type_traits_cpu(type)->from_float(values_, to.data(), n_);
        types_[used_++] = type;
        return to.data();
    }

    // On 64-byte lines: the kernels read it with 32- and 64-byte loads, and one that crosses a line costs two (a
    // F16 kernel ran at three quarters of its speed on an input 16 bytes off).
    const void * prepared(const step_rows::Kernel & k, const void * vec) {
        for (int i = 0; i < kernels_used_; ++i)
            if (kernels_[i] == &k) return aligned(prepared(i));
        std::vector<uint8_t> & to = prepared(kernels_used_);
        thread_scratch::fit(to, k.prepared_bytes(n_) + 64);
        void * p = aligned(to);
        k.prepare(vec, n_, p);
        kernels_[kernels_used_++] = &k;
        return p;
    }

    static void * aligned(std::vector<uint8_t> & buf) {
        const auto off = reinterpret_cast<uintptr_t>(buf.data()) % 64;
        return buf.data() + (off == 0 ? 0 : 64 - off);
    }

    // Kept per worker thread, so that a step allocates nothing once warm.
    static std::vector<uint8_t> & converted(int i) { return thread_scratch::bytes(thread_scratch::Bytes::step_converted, i); }
    static std::vector<uint8_t> & prepared(int i) { return thread_scratch::bytes(thread_scratch::Bytes::step_prepared, i); }
    int64_t n_;
    const float * values_;
    ggml_type types_[3] = {};
    int used_ = 0;
    const step_rows::Kernel * kernels_[3] = {};
    int kernels_used_ = 0;
};

// The last worker out of chunks resets the counters; a barrier after it publishes them.
void finish(State & st, int nth) {
    if (st.finished.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        st.next.store(0, std::memory_order_relaxed);
        st.done.store(0, std::memory_order_relaxed);
        st.finished.store(0, std::memory_order_relaxed);
    }
}

// Rows go out in chunks to whichever worker asks next, as ggml's own products hand them out: on a busy
// machine a preempted worker then holds up only the chunk it is in, not a fixed share of the node. Q8_0 rows
// go 128 to a chunk, so each of its row kernel's eight streams runs 16 rows, long enough for the hardware's
// prefetch to follow (a full-size Q8_0 step 7% faster than with 32); the other kernels walk a chunk's rows as
// one stream, and their steps run faster on chunks of 32, which even out better over the workers.
constexpr int64_t kMaxChunk = 128;
int64_t chunk_rows(const ggml_tensor * w) { return w->type == GGML_TYPE_Q8_0 ? kMaxChunk : 32; }

}  // namespace

bool compute(const Operands & o, State & st, int nth) {
    const int64_t units = o.units;
    const int64_t chunk = chunk_rows(o.w[0]);
    const int64_t n_chunks = (units + chunk - 1) / chunk;
    float * out = o.out;
    bool last = false;
    int64_t c = st.next.fetch_add(1, std::memory_order_relaxed);
    if (c >= n_chunks) {
        finish(st, nth);
        return false;
    }
    // Only a worker that has rows to do prepares the input. Without room for its copies the worker's chunks stay
    // unmade and the call's result is lost, but it still counts them done: the layer's other workers wait on that.
    std::optional<Input> input;
    try {
        input.emplace(o, st);
    } catch (...) {
        oom::lost();
    }
    const float * res = st.after == After::Residual ? o.aux : nullptr;
    float y[kMaxChunk], up[kMaxChunk];
    auto rows_of = [&](int64_t u0, int64_t u1) {
        if (st.after == After::SwiGlu) {
            input->rows(o.w[0], u0, u1, y);
            input->rows(o.w[0], u0 + units, u1 + units, up);
            for (int64_t u = u0; u < u1; ++u) {
                const float g = y[u - u0];
                out[u] = g / (1.0f + std::exp(-g)) * up[u - u0];
            }
            return;
        }
        int64_t first = 0;  // output row of the current weight's row 0
        for (int j = 0; j < 3 && o.w[j] != nullptr; first += o.w[j]->ne[1], ++j) {
            const ggml_tensor * wt = o.w[j];
            const int64_t r0 = std::max(u0 - first, int64_t{0}), r1 = std::min(u1 - first, wt->ne[1]);
            if (r0 >= r1) continue;
            input->rows(wt, r0, r1, y);
            const float * b = o.b[j];
            for (int64_t r = r0; r < r1; ++r) {
                float v = y[r - r0];
                if (b != nullptr) v = v + b[r];
                if (res != nullptr) v = res[first + r] + (st.residual_scale == 1.0f ? v : v * st.residual_scale);
                out[first + r] = v;
            }
        }
    };
    for (; c < n_chunks; c = st.next.fetch_add(1, std::memory_order_relaxed)) {
        const int64_t u0 = c * chunk, u1 = std::min(u0 + chunk, units);
        if (input) {
            try {
                rows_of(u0, u1);  // the input's conversions for a weight type are made on first use
            } catch (...) {
                oom::lost();
                input.reset();
            }
        }
        last = last || st.done.fetch_add(1, std::memory_order_acq_rel) == n_chunks - 1;
    }
    finish(st, nth);
    return last;
}

namespace {

struct Job {
    Operands o;
    State * state;
};

void run(ggml_tensor * dst, int ith, int nth, void * userdata) {
    (void) ith;
    Operands o;
    o.x = floats(dst->src[kX]);
    o.n = dst->src[kX]->ne[0];
    o.norm = floats(dst->src[kNorm]);
    o.aux = floats(dst->src[kAux]);
    for (int j = 0; j < 3; ++j) {
        o.w[j] = dst->src[kW + j];
        o.b[j] = floats(dst->src[kB + j]);
    }
    o.out = static_cast<float *>(dst->data);
    o.units = dst->ne[0];
    State & state = *static_cast<State *>(userdata);
    // The pool takes the node's work only when the graph runs on one thread: on several (a step whose other nodes
    // need them) every one of them calls this, and they share the rows themselves.
    if (step_pool::marked(dst) && state.pool != nullptr && nth == 1) {
        Job job{o, &state};
        state.pool->run([](void * arg, int, int n) {
            Job & j = *static_cast<Job *>(arg);
            compute(j.o, *j.state, n);
        }, &job);
        restart(state);
        return;
    }
    compute(o, state, nth);
}

bool f32_column(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// A weight whose rows the CPU backend's kernels take as they are, against an input of n values.
bool weight_fits(const ggml_tensor * w, int64_t n) {
    const auto * traits = ggml_get_type_traits_cpu(w->type);
    if (traits == nullptr || traits->vec_dot == nullptr) return false;
    const ggml_type vt = traits->vec_dot_type;
    if (vt != GGML_TYPE_F32 && ggml_get_type_traits_cpu(vt)->from_float == nullptr) return false;
    return n % ggml_blck_size(w->type) == 0 && n % ggml_blck_size(vt) == 0 && w->ne[0] == n && w->ne[2] == 1 &&
           w->ne[3] == 1 && ggml_is_contiguous(w) && w->data != nullptr && w->buffer != nullptr &&
           ggml_backend_buffer_is_host(w->buffer);
}

}  // namespace

bool fits(const Spec & s) {
    if (s.w[0] == nullptr) return false;
    const int64_t n = s.w[0]->ne[0];
    if ((s.x != nullptr && !f32_column(s.x, n)) || (s.norm != nullptr && !f32_column(s.norm, n))) return false;
    if (s.norm_scale != nullptr && (s.after != After::SwiGlu || s.norm == nullptr || !f32_column(s.norm_scale, n)))
        return false;
    if (n > INT32_MAX) return false;
    int64_t rows = 0;
    for (int j = 0; j < 3; ++j) {
        if (s.w[j] == nullptr) {
            if (s.b[j] != nullptr || (j + 1 < 3 && s.w[j + 1] != nullptr)) return false;
            continue;
        }
        if (!weight_fits(s.w[j], n) || (s.b[j] != nullptr && !f32_column(s.b[j], s.w[j]->ne[1]))) return false;
        rows += s.w[j]->ne[1];
    }
    switch (s.after) {
        case After::Nothing: return s.residual == nullptr;
        case After::Residual: return s.residual == nullptr || f32_column(s.residual, rows);
        case After::SwiGlu:
            return s.residual == nullptr && s.w[1] == nullptr && s.b[0] == nullptr && rows % 2 == 0;
    }
    return false;
}

int64_t output_rows(const Spec & s) {
    int64_t rows = 0;
    for (ggml_tensor * w : s.w) rows += w != nullptr ? w->ne[1] : 0;
    return s.after == After::SwiGlu ? rows / 2 : rows;
}

void prepare(const Spec & s, State & state) {
    for (const ggml_tensor * w : s.w)
        if (w != nullptr) step_rows::kernel_for(w->type);  // checks a kernel once, before any compute needs it
    state.after = s.after;
    state.rms_eps = s.rms_eps;
    state.residual_scale = s.residual_scale;
}

ggml_tensor * apply(ggml_context * ctx, const Spec & s, State & state) {
    const int64_t rows = output_rows(s);
    prepare(s, state);
    ggml_tensor * args[kArgs] = {s.x, s.norm, s.after == After::Residual ? s.residual : s.norm_scale,
                                 s.w[0], s.w[1], s.w[2], s.b[0], s.b[1], s.b[2]};
    int n = kArgs;
    while (n > 0 && args[n - 1] == nullptr) --n;
    ggml_tensor * node = ggml_custom_4d(ctx, GGML_TYPE_F32, rows, 1, 1, 1, args, n, run,
                                        state.pool != nullptr ? 1 : GGML_N_TASKS_MAX, &state);
    if (state.pool != nullptr) step_pool::mark(node);
    return node;
}

void restart(State & state) {
    state.next.store(0, std::memory_order_relaxed);
    state.done.store(0, std::memory_order_relaxed);
    state.finished.store(0, std::memory_order_relaxed);
}

}  // namespace harkwell::step_linear
