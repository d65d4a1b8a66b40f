/*
 * Runs a depthwise convolution over time as a single custom ggml node, with an optional GLU and
 * mask on its input and an optional bias, scale, shift, SiLU and residual on its output. A caller
 * asks fits first and then apply, which only adds the node and stores its settings; run does the
 * arithmetic when the graph is computed. There each thread prepares its own copy of the weights
 * and takes blocks of output frames, gathering their input through input_frame and summing it in
 * output_frame. The tensors reach run by source position, so apply and run must agree on that
 * order.
 */
#include "core/blocks/time_conv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/cpu_clones.h"
#include "core/graph_util.h"
#include "core/thread_scratch.h"
#include "core/vec8.h"

#define HARKWELL_CONV_KERNEL HARKWELL_AVX2_CLONES

namespace harkwell::time_conv {
namespace {

using vec8::F8;

constexpr int64_t kFrames = 64;  // output frames per task

// Source slots of the node; the argument array in apply must list its tensors in this order.
enum Src { kX, kKernel, kMask, kBias, kScale, kShift, kSrcs };

// What run needs beyond the tensors. The right padding is missing because it already shows in the
// frame count of dst.
struct Settings {
    int32_t left;
    int32_t glu;
    int32_t silu;
    int32_t add_input;
};

const float * f32(const ggml_tensor * t) { return t != nullptr ? static_cast<const float *>(t->data) : nullptr; }

// An F32 tensor's values, or an F16 one's in F32 in `buf` (exact): a cast node per weight would cost a block a
// node and a barrier of the graph's threads.
const float * f32(const ggml_tensor * t, std::vector<float> & buf) {
    // A converted tensor lives in buf, so each one needs a buffer of its own for as long as its
    // pointer is in use.
    if (t == nullptr || t->type == GGML_TYPE_F32) return f32(t);
    thread_scratch::fit(buf, static_cast<size_t>(ggml_nelements(t)));
    ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(t->data), buf.data(), ggml_nelements(t));
    return buf.data();
}

// One input frame: the GLU of a [2C] row or a copy of a [C] one, times its mask value.
HARKWELL_CONV_KERNEL void input_frame(const float * src, int64_t C, bool glu, float mask, float * dst) {
    int64_t c = 0;
    if (glu) {
        // Eight channels at a time, with the gate read from the second half of the row. The scalar
        // loop finishes the rest: C = 20 takes channels 0 to 15 here and 16 to 19 there.
        for (; c + 8 <= C; c += 8) {
            F8 g = *reinterpret_cast<const F8 *>(src + C + c);
            vec8::sigmoid(g);
            *reinterpret_cast<F8 *>(dst + c) = *reinterpret_cast<const F8 *>(src + c) * g * mask;
        }
        for (; c < C; ++c) dst[c] = src[c] / (1.0f + std::exp(-src[C + c])) * mask;
    } else {
        for (; c < C; ++c) dst[c] = src[c] * mask;
    }
}

// out[c] = sum_k w[k C + c] in[k C + c], then bias, affine, SiLU, residual as given.
HARKWELL_CONV_KERNEL void output_frame(const float * in, const float * w, int64_t K, int64_t C, const float * bias,
                                       const float * scale, const float * shift, bool silu, const float * residual,
                                       float * out) {
    int64_t c = 0;
    for (; c + 8 <= C; c += 8) {
        F8 acc{};
        for (int64_t k = 0; k < K; ++k)
            acc += *reinterpret_cast<const F8 *>(w + k * C + c) * *reinterpret_cast<const F8 *>(in + k * C + c);
        // The order matters: (sum + bias) * scale + shift, then SiLU, then the residual. A sum of
        // 1 with bias 1, scale 2 and shift -4 gives 0, SiLU keeps 0, and a residual of 3 makes the
        // output 3.
        if (bias != nullptr) acc += *reinterpret_cast<const F8 *>(bias + c);
        if (scale != nullptr) acc *= *reinterpret_cast<const F8 *>(scale + c);
        if (shift != nullptr) acc += *reinterpret_cast<const F8 *>(shift + c);
        if (silu) {
            // The sigmoid overwrites its argument, so it works on a copy and acc keeps the value
            // to be gated.
            F8 s = acc;
            vec8::sigmoid(s);
            acc *= s;
        }
        if (residual != nullptr) acc += *reinterpret_cast<const F8 *>(residual + c);
        *reinterpret_cast<F8 *>(out + c) = acc;
    }
    for (; c < C; ++c) {
        float acc = 0.0f;
        for (int64_t k = 0; k < K; ++k) acc += w[k * C + c] * in[k * C + c];
        if (bias != nullptr) acc += bias[c];
        if (scale != nullptr) acc *= scale[c];
        if (shift != nullptr) acc += shift[c];
        if (silu) acc = acc / (1.0f + std::exp(-acc));
        if (residual != nullptr) acc += residual[c];
        out[c] = acc;
    }
}

// Each (item, block of frames) is a task, handed to whichever thread asks next.
void run(ggml_tensor * dst, int, int nth, void *) {
    const auto st = graph::custom_settings<Settings>(dst);
    const ggml_tensor * x = dst->src[kX];
    const ggml_tensor * kernel = dst->src[kKernel];
    const int64_t K = kernel->ne[0], C = dst->ne[0], To = dst->ne[1], B = dst->ne[2], T = x->ne[1];
    const auto frame = [x](int64_t b, int64_t t) {  // rows may be a view of wider ones
        return reinterpret_cast<const float *>(static_cast<const char *>(x->data) + b * x->nb[2] + t * x->nb[1]);
    };
    const float * mask = f32(dst->src[kMask]);
    // Rounded up, so the last block may be short: 150 output frames make blocks of 64, 64 and 22.
    const int64_t blocks = (To + kFrames - 1) / kFrames;
    using thread_scratch::Floats;
    std::vector<float> * w = nullptr, * frames = nullptr;
    const float * kernel_f32 = nullptr;
    const float * bias = nullptr;
    const float * scale = nullptr;
    const float * shift = nullptr;
    // An exception from any of these allocations ends with kernel_f32 null, the one sign the tasks
    // test, even when the taps themselves had been converted.
    try {
        w = &thread_scratch::floats(Floats::time_weights);
        frames = &thread_scratch::floats(Floats::time_frames);
        std::vector<float> & taps = thread_scratch::floats(Floats::time_taps);
        std::vector<float> & bias_buf = thread_scratch::floats(Floats::time_bias);
        std::vector<float> & scale_buf = thread_scratch::floats(Floats::time_scale);
        std::vector<float> & shift_buf = thread_scratch::floats(Floats::time_shift);
        kernel_f32 = f32(kernel, taps);
        bias = f32(dst->src[kBias], bias_buf);
        scale = f32(dst->src[kScale], scale_buf);
        shift = f32(dst->src[kShift], shift_buf);
        thread_scratch::fit(*w, static_cast<size_t>(K * C));
    } catch (...) {
        // No room for this thread's weights: its tasks fail (below), the node's counters still go round.
        kernel_f32 = nullptr;
    }
    // Reorders the taps from channel by channel to tap by tap, so that eight neighbouring channels
    // load as one vector. With K = 3 and C = 2, a0 a1 a2 b0 b1 b2 becomes a0 b0 a1 b1 a2 b2.
    if (kernel_f32 != nullptr)
        for (int64_t c = 0; c < C; ++c)
            for (int64_t k = 0; k < K; ++k) (*w)[k * C + c] = kernel_f32[c * K + k];
    graph::shared_tasks(dst, nth, B * blocks, [&](int64_t task) {
        if (kernel_f32 == nullptr) throw std::bad_alloc();
        // With 150 output frames an item has 3 blocks, so task 5 is item 1, frames 128 to 149.
        const int64_t b = task / blocks, t0 = task % blocks * kFrames, t1 = std::min(To, t0 + kFrames);
        // Input frames t0 - left .. t1 - 1 - left + K - 1, zeros outside the sequence.
        const int64_t first = t0 - st.left, n = t1 - t0 + K - 1;
        // For frames 64 to 127 with left = 5 and K = 11, this holds the 74 input frames 59 to 132.
        // Neighbouring tasks prepare their K - 1 shared frames twice, which spares them any
        // exchange.
        thread_scratch::fit(*frames, static_cast<size_t>(n * C));
        for (int64_t r = 0; r < n; ++r) {
            const int64_t t = first + r;
            float * row = frames->data() + r * C;
            if (t < 0 || t >= T) {
                std::fill(row, row + C, 0.0f);
                continue;
            }
            input_frame(frame(b, t), C, st.glu != 0, mask != nullptr ? mask[b * T + t] : 1.0f, row);
        }
        // The window of frame t starts at row t - t0 and spans K rows. The residual is read from x
        // itself, before the mask. Tasks write disjoint rows of dst, so they need no lock.
        for (int64_t t = t0; t < t1; ++t)
            output_frame(frames->data() + (t - t0) * C, w->data(), K, C, bias, scale, shift, st.silu != 0,
                         st.add_input != 0 ? frame(b, t) : nullptr, static_cast<float *>(dst->data) + (b * To + t) * C);
    });
}

bool f32_vector(const ggml_tensor * t, int64_t n) {
    return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n);
}

// Bias, scale and shift may also be F16 because run converts them; the mask is read directly as
// floats and must pass f32_vector.
bool weight_vector(const ggml_tensor * t, int64_t n) {
    return t == nullptr || (t->type == GGML_TYPE_F16 && ggml_is_contiguous(t) && ggml_nelements(t) == n) ||
           f32_vector(t, n);
}

int64_t out_frames(const Inputs & in) { return in.x->ne[1] + in.left + in.right - in.kernel->ne[0] + 1; }

}  // namespace

// Has to hold before apply, because neither apply nor run checks types, strides or sizes again.
// The rows of x may lie apart, as in a slice of a wider tensor, but the values within a row must
// be adjacent.
bool fits(const Inputs & in) {
    if (in.x == nullptr || in.kernel == nullptr || in.x->type != GGML_TYPE_F32 || in.x->nb[0] != sizeof(float) ||
        in.x->nb[1] % sizeof(float) != 0)
        return false;
    const int64_t C = in.kernel->ne[2], T = in.x->ne[1], B = in.x->ne[2];
    if (in.x->ne[0] != (in.glu ? 2 * C : C) || in.x->ne[3] != 1 || in.left < 0 || in.right < 0) return false;
    if ((in.kernel->type != GGML_TYPE_F32 && in.kernel->type != GGML_TYPE_F16) || !ggml_is_contiguous(in.kernel) ||
        in.kernel->ne[1] != 1 || in.kernel->ne[3] != 1)
        return false;
    // A residual pairs each output frame with the input frame of the same index, so the counts
    // must be equal: T = 100 with 5 + 5 padding and K = 11 gives 100 again.
    if (out_frames(in) < 1 || (in.add_input && out_frames(in) != T)) return false;
    return f32_vector(in.mask, T * B) && weight_vector(in.bias, C) && weight_vector(in.scale, C) &&
           weight_vector(in.shift, C);
}

ggml_tensor * apply(ggml_context * ctx, const Inputs & in) {
    ggml_tensor * args[kSrcs] = {in.x, in.kernel, in.mask, in.bias, in.scale, in.shift};
    // Drops only the trailing nulls. One in the middle keeps its slot so that later sources stay
    // in place: a bias without a mask leaves n = 4, with slot 2 null.
    int n = kSrcs;
    while (n > 0 && args[n - 1] == nullptr) --n;
    ggml_tensor * out = ggml_custom_4d(ctx, GGML_TYPE_F32, in.kernel->ne[2], out_frames(in), in.x->ne[2], 1, args, n, run,
                                       GGML_N_TASKS_MAX, nullptr);
    // The settings travel with the node, so in need not outlive this call although run executes
    // later.
    const Settings st{in.left, in.glu, in.silu, in.add_input};
    graph::set_custom_settings(out, st);
    return ggml_set_name(out, "time_conv");
}

}  // namespace harkwell::time_conv
