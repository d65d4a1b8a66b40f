/*
 * Multiplies one input vector by up to three weight matrices as a single ggml custom node, with
 * optional RMS normalisation before and biases, a scaled residual or a SwiGLU after. fits judges a
 * Spec, apply packs its tensors into fixed source slots, and ggml later calls run on its workers,
 * each preparing the input for itself and writing its own range of output rows. apply and run test
 * almost nothing themselves, so a Spec has to pass fits first.
 */
#include "core/step_linear.h"

#include <cmath>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace harkwell::step_linear {
namespace {

// Sources: x, norm, the residual or norm_scale, three weights, three biases.
constexpr int kX = 0, kNorm = 1, kAux = 2, kW = 3, kB = 6, kArgs = 9;

struct Params {
    After after;
    float rms_eps;
    float residual_scale;
};

// A node's parameters outlive its graph: the few distinct ones are kept for the process.
const Params * intern(const Params & p) {
    static std::mutex mutex;
    // A deque, because nodes keep pointers to its elements: push_back leaves those in place, where
    // a growing vector would move them.
    static std::deque<Params> all;
    const std::lock_guard lock(mutex);
    for (const Params & q : all)
        if (q.after == p.after && q.rms_eps == p.rms_eps && q.residual_scale == p.residual_scale) return &q;
    all.push_back(p);
    return &all.back();
}

const float * floats(const ggml_tensor * t) { return t != nullptr ? static_cast<const float *>(t->data) : nullptr; }

// The input as the products read it: normalised as ggml's fused rms_norm and mul compute it, then converted
// to the weights' dot-product type. Each worker makes its own copy: a few thousand values, cheaper than a
// barrier.
const void * prepare(const ggml_tensor * dst, const Params & p, ggml_type vec_type) {
    // Kept per thread, so the returned pointer holds only until the same thread's next call.
    thread_local std::vector<float> normed;
    thread_local std::vector<uint8_t> converted;
    const ggml_tensor * x = dst->src[kX];
    const int64_t n = x->ne[0];
    const float * in = floats(x);
    if (const float * w = floats(dst->src[kNorm])) {
        double sum = 0.0;
        // Each square is rounded to float before it is widened. For inputs 3 and 4 the sum is 25
        // and the mean 12.5, so with a tiny epsilon the scale is about 0.283.
        for (int64_t i = 0; i < n; ++i) sum += static_cast<double>(in[i] * in[i]);
        const float mean = static_cast<float>(sum / static_cast<double>(n));
        const float scale = 1.0f / std::sqrt(mean + p.rms_eps);
        normed.resize(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) normed[i] = in[i] * scale * w[i];
        // The slot is shared: under Residual it holds the residual, so the mode is tested before
        // it is read as a second scale.
        if (const float * w2 = p.after == After::SwiGlu ? floats(dst->src[kAux]) : nullptr)
            for (int64_t i = 0; i < n; ++i) normed[i] *= w2[i];
        in = normed.data();
    }
    if (vec_type == GGML_TYPE_F32) return in;
    converted.resize(ggml_row_size(vec_type, n));
    ggml_get_type_traits_cpu(vec_type)->from_float(in, converted.data(), n);
    return converted.data();
}

void run(ggml_tensor * dst, int ith, int nth, void * userdata) {
    const Params & p = *static_cast<const Params *>(userdata);
    const ggml_tensor * w0 = dst->src[kW];
    const int64_t n = dst->src[kX]->ne[0];
    const auto * traits = ggml_get_type_traits_cpu(w0->type);
    const int64_t units = dst->ne[0];
    // Neighbouring workers share a bound, so the ranges neither overlap nor leave gaps: 10 units
    // over 4 workers split as 0-2, 2-5, 5-7 and 7-10, ends excluded.
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    if (u0 >= u1) return;
    const void * vec = prepare(dst, p, traits->vec_dot_type);
    auto * out = static_cast<float *>(dst->data);
    const auto dot = [&](const ggml_tensor * w, int64_t row) {
        float s = 0.0f;
        traits->vec_dot(static_cast<int>(n), &s, 0, static_cast<const char *>(w->data) + row * w->nb[1], 0, vec, 0, 1);
        return s;
    };
    if (p.after == After::SwiGlu) {
        for (int64_t u = u0; u < u1; ++u) {
            // The weight stacks the gate rows above the up rows: with 8 rows there are 4 outputs,
            // and output 1 takes rows 1 and 5.
            const float g = dot(w0, u), up = dot(w0, u + units);
            out[u] = g / (1.0f + std::exp(-g)) * up;
        }
        return;
    }
    const float * res = p.after == After::Residual ? floats(dst->src[kAux]) : nullptr;
    int64_t first = 0;  // output row of the current weight's row 0
    for (int j = 0; j < 3 && dst->src[kW + j] != nullptr; first += dst->src[kW + j]->ne[1], ++j) {
        const ggml_tensor * w = dst->src[kW + j];
        const float * b = floats(dst->src[kB + j]);
        // Clips the worker's range to this weight. With weights of 4 and 6 rows and a range of 2
        // to 7, the first gives rows 2-3 and the second rows 0-2; a weight outside the range gives
        // an empty loop.
        const int64_t r0 = std::max(u0 - first, int64_t{0}), r1 = std::min(u1 - first, w->ne[1]);
        for (int64_t r = r0; r < r1; ++r) {
            float y = dot(w, r);
            if (b != nullptr) y = y + b[r];
            // The bias is already in y, so the residual scale applies to it too.
            if (res != nullptr) y = res[first + r] + (p.residual_scale == 1.0f ? y : y * p.residual_scale);
            out[first + r] = y;
        }
    }
}

bool f32_column(const ggml_tensor * t, int64_t n) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

// run takes the dot product from the first weight's type and reads the data directly, hence one
// shared type and host memory.
bool weight_fits(const ggml_tensor * w, const ggml_tensor * w0, int64_t n) {
    return w->type == w0->type && w->ne[0] == n && w->ne[2] == 1 && w->ne[3] == 1 && ggml_is_contiguous(w) &&
           w->data != nullptr && w->buffer != nullptr && ggml_backend_buffer_is_host(w->buffer);
}

}  // namespace

bool fits(const Spec & s) {
    if (s.w[0] == nullptr) return false;
    const int64_t n = s.w[0]->ne[0];
    if ((s.x != nullptr && !f32_column(s.x, n)) || (s.norm != nullptr && !f32_column(s.norm, n))) return false;
    // prepare applies this scale only inside its normalising branch, and only for SwiGlu.
    if (s.norm_scale != nullptr && (s.after != After::SwiGlu || s.norm == nullptr || !f32_column(s.norm_scale, n)))
        return false;
    const auto * traits = ggml_get_type_traits_cpu(s.w[0]->type);
    if (traits == nullptr || traits->vec_dot == nullptr) return false;
    const ggml_type vt = traits->vec_dot_type;
    if (vt != GGML_TYPE_F32 && ggml_get_type_traits_cpu(vt)->from_float == nullptr) return false;
    // Quantised rows come in whole blocks, and vec_dot takes its length as an int.
    if (n % ggml_blck_size(s.w[0]->type) != 0 || n % ggml_blck_size(vt) != 0 || n > INT32_MAX) return false;
    int64_t rows = 0;
    for (int j = 0; j < 3; ++j) {
        if (s.w[j] == nullptr) {
            // run stops at the first null weight, so a later one would be silently skipped.
            if (s.b[j] != nullptr || (j + 1 < 3 && s.w[j + 1] != nullptr)) return false;
            continue;
        }
        if (!weight_fits(s.w[j], s.w[0], n) || (s.b[j] != nullptr && !f32_column(s.b[j], s.w[j]->ne[1]))) return false;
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

ggml_tensor * apply(ggml_context * ctx, const Spec & s) {
    int64_t rows = 0;
    for (ggml_tensor * w : s.w) rows += w != nullptr ? w->ne[1] : 0;
    if (s.after == After::SwiGlu) rows /= 2;
    ggml_tensor * args[kArgs] = {s.x, s.norm, s.after == After::Residual ? s.residual : s.norm_scale,
                                 s.w[0], s.w[1], s.w[2], s.b[0], s.b[1], s.b[2]};
    // Only trailing nulls are dropped; inner ones stay so that the slot numbers hold. One weight
    // without biases leaves n at 4.
    int n = kArgs;
    while (n > 0 && args[n - 1] == nullptr) --n;
    return ggml_custom_4d(ctx, GGML_TYPE_F32, rows, 1, 1, 1, args, n, run, GGML_N_TASKS_MAX,
                          const_cast<Params *>(intern({s.after, s.rms_eps, s.residual_scale})));
}

}  // namespace harkwell::step_linear
