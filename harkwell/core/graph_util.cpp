#include "core/graph_util.h"

#include <cblas.h>

#include <mutex>

#include "ggml-backend.h"

namespace harkwell::graph {
namespace {

constexpr int64_t kMinColumns = 32;  // below this (decode steps) ggml's product is as good

// dst [M, N...] = w [K, M] x [K, N...]: thread `ith` takes columns [N ith / nth, N (ith + 1) / nth).
void sgemm_slice(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const int64_t K = w->ne[0];
    const int64_t M = w->ne[1];
    const int64_t N = ggml_nelements(x) / K;
    const int64_t n0 = N * ith / nth;
    const int64_t n1 = N * (ith + 1) / nth;
    if (n1 <= n0) return;
    const auto * xs = static_cast<const float *>(x->data) + n0 * K;
    auto * out = static_cast<float *>(dst->data) + n0 * M;
    // Row-major: out [n, M] = xs [n, K] * w^T, w being [M, K] row-major.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n1 - n0), static_cast<int>(M),
                static_cast<int>(K), 1.0f, xs, static_cast<int>(K), static_cast<const float *>(w->data),
                static_cast<int>(K), 0.0f, out, static_cast<int>(M));
}

bool blas_fits(const ggml_tensor * w, const ggml_tensor * x) {
    if (w->type != GGML_TYPE_F32 || x->type != GGML_TYPE_F32) return false;
    if (w->ne[2] != 1 || w->ne[3] != 1 || !ggml_is_contiguous(w) || !ggml_is_contiguous(x)) return false;
    if (!on_host(w)) return false;
    return ggml_nelements(x) / x->ne[0] >= kMinColumns && w->ne[1] >= 16;
}

}  // namespace

void blas_single_threaded() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

bool on_host(const ggml_tensor * w) {
    // A view of a weight (a kernel reshaped to a matrix) has its buffer only once allocated.
    const ggml_backend_buffer_t buf = w->buffer != nullptr ? w->buffer : w->view_src != nullptr ? w->view_src->buffer : nullptr;
    return buf != nullptr && ggml_backend_buffer_is_host(buf);
}

ggml_tensor * product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    if (!blas_fits(w, x)) return ggml_mul_mat(ctx, w, x);
    blas_single_threaded();
    ggml_tensor * args[] = {w, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, sgemm_slice,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace harkwell::graph
