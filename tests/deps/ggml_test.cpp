// ggml: a GGUF file written through the gguf_* API reads back, and a small graph computes through
// the backend scheduler on the CPU backend.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gguf.h>
#include <gtest/gtest.h>

#include "test_scratch.h"

namespace quorvel::deps_test {
namespace {

namespace fs = std::filesystem;

// Deleters for the C handles, so these contexts are also freed when a failed ASSERT leaves the
// test early.
struct CtxFree { void operator()(ggml_context * c) const { ggml_free(c); } };
struct GgufFree { void operator()(gguf_context * c) const { gguf_free(c); } };
using CtxPtr = std::unique_ptr<ggml_context, CtxFree>;
using GgufPtr = std::unique_ptr<gguf_context, GgufFree>;

// The three sizes all differ, so a swapped dimension shows up in a shape or a value.
constexpr int64_t kIn = 4, kOut = 3, kBatch = 2;

// Repeatable values: a sawtooth of period 7 on a slow downward slope. With scale 0.25 and offset
// -0.5, element 0 is -0.5, element 6 is -0.5 + 1.5 - 0.6 = 0.4 and element 7 drops to -1.2, so the
// weights have both signs.
std::vector<float> ramp(std::size_t n, float scale, float offset) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = offset + scale * float(i % 7) - 0.1f * float(i);
    return v;
}

// Builds three tensors in a ggml context, adds them and a set of typed keys to a GGUF context, and
// returns the path of the written file. The vectors may hold at most 12, 3 and 8 elements: each
// copy takes its length from the vector, not from the tensor.
fs::path write_model(const std::vector<float> & w, const std::vector<float> & b,
                     const std::vector<ggml_fp16_t> & e) {
    const fs::path path = quorvel::test::scratch_dir("ggml") / "smoke.gguf";

    // With no_alloc false each new tensor gets its data from this 1 MiB pool, which is why the
    // data pointers can be written to directly.
    CtxPtr ctx(ggml_init({.mem_size = 1 << 20, .mem_buffer = nullptr, .no_alloc = false}));
    ggml_tensor * tw = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, kIn, kOut);
    ggml_set_name(tw, "layer.0.weight");
    std::memcpy(tw->data, w.data(), w.size() * sizeof(float));
    ggml_tensor * tb = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, kOut);
    ggml_set_name(tb, "layer.0.bias");
    std::memcpy(tb->data, b.data(), b.size() * sizeof(float));
    ggml_tensor * te = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, kIn, 2);
    ggml_set_name(te, "embed.weight");
    std::memcpy(te->data, e.data(), e.size() * sizeof(ggml_fp16_t));

    GgufPtr g(gguf_init_empty());
    gguf_set_val_str(g.get(), "general.architecture", "smoke");
    gguf_set_val_u32(g.get(), "smoke.n_layer", 1);
    gguf_set_val_f32(g.get(), "smoke.eps", 1e-5f);
    gguf_set_val_bool(g.get(), "smoke.causal", true);
    const char * tokens[] = {"<s>", "你好", "</s>"};
    gguf_set_arr_str(g.get(), "tokenizer.tokens", tokens, 3);
    const int32_t dims[] = {kIn, kOut, kBatch};
    gguf_set_arr_data(g.get(), "smoke.dims", GGUF_TYPE_INT32, dims, 3);
    // The GGUF context refers to the tensor data instead of copying it, so ctx must stay alive
    // until the file is written.
    for (auto * t : {tw, tb, te}) gguf_add_tensor(g.get(), t);
    // The false is only_meta: the tensor data is written too, not just the keys and tensor
    // descriptions. EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_TRUE(gguf_write_to_file(g.get(), path.c_str(), false));
    return path;
}

TEST(Ggml, GgufWrittenWithTheApiReadsBackAndAGraphComputesThroughTheScheduler) {
    const auto w = ramp(kIn * kOut, 0.25f, -0.5f);
    const auto b = ramp(kOut, 1.0f, 0.3f);
    const auto e32 = ramp(kIn * 2, 0.5f, 0.0f);
    std::vector<ggml_fp16_t> e(e32.size());
    ggml_fp32_to_fp16_row(e32.data(), e.data(), int64_t(e.size()));
    const auto path = write_model(w, b, e);

    // Read back: keys with their types, then tensors with shapes and data.
    ggml_context * data_ctx = nullptr;
    // Given a ctx pointer and no_alloc false, the loader also makes a ggml context filled with the
    // tensors and their data. The caller owns it, hence the CtxPtr below.
    GgufPtr g(gguf_init_from_file(path.c_str(), {.no_alloc = false, .ctx = &data_ctx}));
    ASSERT_TRUE(g);
    CtxPtr data(data_ctx);

    const auto key = [&](const char * k) {
        const int64_t id = gguf_find_key(g.get(), k);
        EXPECT_GE(id, 0) << k;
        return id;
    };
    EXPECT_STREQ(gguf_get_val_str(g.get(), key("general.architecture")), "smoke");
    EXPECT_EQ(gguf_get_kv_type(g.get(), key("smoke.n_layer")), GGUF_TYPE_UINT32);
    EXPECT_EQ(gguf_get_val_u32(g.get(), key("smoke.n_layer")), 1u);
    EXPECT_FLOAT_EQ(gguf_get_val_f32(g.get(), key("smoke.eps")), 1e-5f);
    EXPECT_TRUE(gguf_get_val_bool(g.get(), key("smoke.causal")));
    const int64_t tok = key("tokenizer.tokens");
    ASSERT_EQ(gguf_get_arr_n(g.get(), tok), 3u);
    EXPECT_STREQ(gguf_get_arr_str(g.get(), tok, 1), "你好");
    const int64_t dims = key("smoke.dims");
    EXPECT_EQ(gguf_get_arr_type(g.get(), dims), GGUF_TYPE_INT32);
    const auto * d = static_cast<const int32_t *>(gguf_get_arr_data(g.get(), dims));
    EXPECT_EQ(std::vector<int32_t>(d, d + 3), (std::vector<int32_t>{kIn, kOut, kBatch}));
    // A missing key gives -1, which is what the id check in the key lambda relies on.
    EXPECT_EQ(gguf_find_key(g.get(), "smoke.missing"), -1);

    ASSERT_EQ(gguf_get_n_tensors(g.get()), 3);
    const int64_t ti = gguf_find_tensor(g.get(), "embed.weight");
    ASSERT_GE(ti, 0);
    EXPECT_EQ(gguf_get_tensor_type(g.get(), ti), GGML_TYPE_F16);
    // ne lists the fastest-varying dimension first, so the 8 values are 2 rows of 4.
    EXPECT_EQ(gguf_get_tensor_ne(g.get(), ti)[0], kIn);
    EXPECT_EQ(gguf_get_tensor_ne(g.get(), ti)[1], 2);
    ggml_tensor * rw = ggml_get_tensor(data.get(), "layer.0.weight");
    ggml_tensor * rb = ggml_get_tensor(data.get(), "layer.0.bias");
    ggml_tensor * re = ggml_get_tensor(data.get(), "embed.weight");
    ASSERT_TRUE(rw && rb && re);
    // Bytes are compared without a tolerance because storing must not change them; the half floats
    // were rounded before writing, so they match as well.
    EXPECT_EQ(std::memcmp(rw->data, w.data(), ggml_nbytes(rw)), 0);
    EXPECT_EQ(std::memcmp(rb->data, b.data(), ggml_nbytes(rb)), 0);
    EXPECT_EQ(std::memcmp(re->data, e.data(), ggml_nbytes(re)), 0);

    // Weights in a CPU backend buffer, the graph built in a no-alloc context and placed by the
    // scheduler: y = relu(W x + b), x [kIn, kBatch] -> y [kOut, kBatch].
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_TRUE(cpu);
    // Room for tensor headers only: with no_alloc the tensors have no data until the backend
    // buffer is allocated.
    CtxPtr wctx(ggml_init({.mem_size = 4 * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true}));
    ggml_tensor * W = ggml_dup_tensor(wctx.get(), rw);
    ggml_tensor * B = ggml_dup_tensor(wctx.get(), rb);
    // Gives memory to the tensors already in wctx, so W and B have to be created before this call
    // and filled after it.
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx.get(), cpu);
    ASSERT_TRUE(wbuf);
    ggml_backend_tensor_set(W, rw->data, 0, ggml_nbytes(rw));
    ggml_backend_tensor_set(B, rb->data, 0, ggml_nbytes(rb));

    // Space for the graph and its tensor headers, not for tensor data, which the scheduler
    // allocates. graph_buf is declared before gctx so that it outlives the context built in it.
    const std::size_t graph_mem = ggml_tensor_overhead() * GGML_DEFAULT_GRAPH_SIZE + ggml_graph_overhead();
    std::vector<uint8_t> graph_buf(graph_mem);
    CtxPtr gctx(ggml_init({.mem_size = graph_mem, .mem_buffer = graph_buf.data(), .no_alloc = true}));
    ggml_tensor * x = ggml_new_tensor_2d(gctx.get(), GGML_TYPE_F32, kIn, kBatch);
    ggml_set_name(x, "x");
    ggml_set_input(x);
    // W [4, 3] and x [4, 2] are joined along their first dimension and give [3, 2]; the 3 biases
    // are then repeated for both batch columns.
    ggml_tensor * y = ggml_relu(gctx.get(), ggml_add(gctx.get(), ggml_mul_mat(gctx.get(), W, x), B));
    ggml_set_name(y, "y");
    // Marked as an output, y keeps its memory to itself through the compute and can be read
    // afterwards.
    ggml_set_output(y);
    ggml_cgraph * gf = ggml_new_graph(gctx.get());
    ggml_build_forward_expand(gf, y);

    ggml_backend_sched_t sched = ggml_backend_sched_new(&cpu, nullptr, 1, GGML_DEFAULT_GRAPH_SIZE, false, false);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    const auto xs = ramp(kIn * kBatch, -0.75f, 1.0f);
    ggml_backend_tensor_set(x, xs.data(), 0, xs.size() * sizeof(float));  // inputs after allocation
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);

    std::vector<float> got(kOut * kBatch);
    // The read below copies ggml_nbytes(y) bytes into got, 3 * 2 * 4 = 24 here, so another size
    // has to stop the test first.
    ASSERT_EQ(ggml_nbytes(y), got.size() * sizeof(float));
    ggml_backend_tensor_get(y, got.data(), 0, ggml_nbytes(y));
    int positive = 0;
    for (int64_t n = 0; n < kBatch; ++n) {
        for (int64_t m = 0; m < kOut; ++m) {
            // The same layer by hand: row m of W starts at m * 4 and column n of x at n * 4, so
            // y[1,0] is b[1] plus w[4..7] times xs[0..3], with negatives set to 0.
            float ref = b[m];
            for (int64_t k = 0; k < kIn; ++k) ref += w[m * kIn + k] * xs[n * kIn + k];
            ref = ref > 0 ? ref : 0;
            positive += ref > 0;
            EXPECT_NEAR(got[n * kOut + m], ref, 1e-5f) << "y[" << m << "," << n << "]";
        }
    }
    EXPECT_GT(positive, 0);  // relu did not flatten everything: the comparison means something

    // The scheduler and the buffer both use the backend, so the backend goes last.
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(wbuf);
    ggml_backend_free(cpu);
}

}  // namespace
}  // namespace quorvel::deps_test
