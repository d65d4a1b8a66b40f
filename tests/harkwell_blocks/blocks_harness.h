#pragma once
// Harness of the block tests: a golden file (weights, inputs and torch outputs), the weights placed on the
// CPU backend (optionally as F16), and one graph per call in a no-alloc meta context whose inputs are
// uploaded after the scheduler allocated it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"

namespace harkwell::blocks_test {

// One golden file from tests/harkwell_blocks/goldens.
class Golden {
public:
    explicit Golden(const std::string & name);
    ~Golden();
    Golden(const Golden &) = delete;
    Golden & operator=(const Golden &) = delete;

    bool ok() const { return gguf_ != nullptr; }
    int param(const std::string & key) const;                     // int32 "p.<key>"
    ggml_tensor * tensor(const std::string & name) const;         // host tensor or null
    std::vector<float> floats(const std::string & name) const;    // F32 contents
    const ggml_context * host() const { return host_; }

private:
    gguf_context * gguf_ = nullptr;
    ggml_context * host_ = nullptr;
};

// Weights of a golden on the CPU backend plus a scheduler.
class Rig {
public:
    // f16: "w." tensors become F16; "f." tensors always stay F32. real_names: the device tensors are named
    // without their "w." / "f." prefix, so a binder can look them up by their GGUF names in weights().
    Rig(const Golden & golden, bool f16, int n_threads = 2, bool real_names = false);
    ~Rig();
    Rig(const Rig &) = delete;
    Rig & operator=(const Rig &) = delete;

    // A weight by its short name ("qkv_w" finds "w.qkv_w" or "f.qkv_w"); null when absent.
    ggml_tensor * w(const std::string & name) const;
    ggml_backend_t backend() const { return backend_; }
    ggml_context * weights() const { return ctx_; }
    ggml_backend_sched_t sched() const { return sched_; }

private:
    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context * ctx_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
    std::map<std::string, ggml_tensor *> weights_;
};

// One graph: build in ctx(), declare inputs with their host data, then run().
class Graph {
public:
    explicit Graph(Rig & rig, size_t max_nodes = 4096);
    ~Graph();
    Graph(const Graph &) = delete;
    Graph & operator=(const Graph &) = delete;

    ggml_context * ctx() const { return ctx_; }
    ggml_cgraph * gf() const { return gf_; }
    ggml_tensor * input_f32(const std::vector<int64_t> & ne, const std::vector<float> & values);
    ggml_tensor * input_i32(const std::vector<int64_t> & ne, const std::vector<int32_t> & values);
    ggml_tensor * input_i64(const std::vector<int64_t> & ne, const std::vector<int64_t> & values);
    ggml_tensor * input_f16(const std::vector<int64_t> & ne, const std::vector<float> & values);
    // An input filled later by a callback (after allocation, before compute).
    ggml_tensor * input_late(ggml_type type, const std::vector<int64_t> & ne, std::function<void(ggml_tensor *)> fill);
    // Expands `out`, allocates, uploads the inputs and computes; false on failure.
    bool run(ggml_tensor * out);
    // Allocate and upload only (for callers that compute themselves, e.g. the loops).
    bool allocate();
    std::vector<float> read(ggml_tensor * t) const;

private:
    ggml_tensor * add_input(ggml_type type, const std::vector<int64_t> & ne, std::vector<uint8_t> bytes);
    Rig & rig_;
    ggml_context * ctx_ = nullptr;
    ggml_cgraph * gf_ = nullptr;
    std::vector<std::pair<ggml_tensor *, std::vector<uint8_t>>> inputs_;
    std::vector<std::pair<ggml_tensor *, std::function<void(ggml_tensor *)>>> late_;
};

// A graph on a CPU backend of its own, for the tests that check one op against a host sum: build in ctx(),
// then alloc(out) places every tensor of the context in one buffer; compute() as often as needed.
class CpuGraph {
public:
    explicit CpuGraph(size_t n_tensors);
    ~CpuGraph();
    CpuGraph(const CpuGraph &) = delete;
    CpuGraph & operator=(const CpuGraph &) = delete;

    bool ok() const { return backend_ != nullptr && ctx_ != nullptr; }
    ggml_backend_t backend() const { return backend_; }
    ggml_context * ctx() const { return ctx_; }
    ggml_cgraph * gf() const { return gf_; }
    // Expands the graph to `out` and allocates the context's tensors: false when that fails.
    bool alloc(ggml_tensor * out);
    // Computes on `threads` workers: false unless ggml reports success.
    bool compute(int threads);

private:
    ggml_backend_t backend_ = nullptr;
    ggml_context * ctx_ = nullptr;
    ggml_cgraph * gf_ = nullptr;
    ggml_backend_buffer_t buf_ = nullptr;
};

// NMSE bound against a golden. The residual stream dominates every block output, so a plainly wrong
// block (say a RoPE base of 100 instead of 10000) can stay near 1e-2; the bounds sit just above what
// correct F32 / F16 graphs reach.
inline double tolerance(bool f16) { return f16 ? 1e-5 : 1e-9; }

// sum((a - b)^2) / sum(b^2); 1 when sizes differ.
double nmse(const std::vector<float> & got, const std::vector<float> & want);
// Runs `compute` twice, `out` filled with 1e30 before each (a NaN would slip through a max of differences), and
// returns what each left in `out` (empty when it failed): a node that hands out its work must hand all of it out
// again on every compute.
std::vector<std::vector<float>> compute_twice(ggml_tensor * out, const std::function<bool()> & compute);
// Frames [0, len) of item b from a [d, T, B] buffer.
std::vector<float> frames(const std::vector<float> & all, int64_t d, int64_t T, int b, int len);

}  // namespace harkwell::blocks_test
