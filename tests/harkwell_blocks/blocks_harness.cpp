/*
 * Loads reference tensors from a GGUF file into host memory, copies the weights among them to a
 * CPU backend, and builds and runs ggml graphs against them. A Golden is read once by a Rig, whose
 * scheduler is then shared by the Graphs made on it, so the Rig has to outlive each Graph.
 * Contexts for device tensors hold headers only: tensors are declared first, then memory is
 * allocated, then data is uploaded, then the graph computes. CpuGraph follows the same order
 * without a scheduler, and the free functions at the end compare or slice the results.
 */
#include "blocks_harness.h"

#include <cstring>
#include <stdexcept>

#include "core/graph_util.h"
#include "ggml-cpu.h"

namespace harkwell::blocks_test {

Golden::Golden(const std::string & name) {
    const std::string path = std::string(QUORVEL_SOURCE_DIR) + "/tests/harkwell_blocks/goldens/" + name + ".gguf";
    // With no_alloc false, ggml loads the tensor data into host_ as well, which is why floats()
    // can read t->data directly. If the file can't be opened, gguf_ stays null and ok() returns
    // false.
    gguf_init_params ip{false, &host_};
    gguf_ = gguf_init_from_file(path.c_str(), ip);
}

Golden::~Golden() {
    if (gguf_ != nullptr) {
        gguf_free(gguf_);
    }
    if (host_ != nullptr) {
        ggml_free(host_);
    }
}

int Golden::param(const std::string & key) const {
    const int64_t id = gguf_find_key(gguf_, ("p." + key).c_str());
    if (id < 0) {
        throw std::runtime_error("golden has no key p." + key);
    }
    return gguf_get_val_i32(gguf_, id);
}

ggml_tensor * Golden::tensor(const std::string & name) const { return ggml_get_tensor(host_, name.c_str()); }

// The data is read as F32 without looking at the tensor's type, so ask only for F32 tensors.
std::vector<float> Golden::floats(const std::string & name) const {
    ggml_tensor * t = tensor(name);
    if (t == nullptr) {
        throw std::runtime_error("golden has no tensor " + name);
    }
    const auto * p = static_cast<const float *>(t->data);
    return {p, p + ggml_nelements(t)};
}

// Works in two passes, since the context has no data memory: declare a device tensor for each
// weight, allocate them all in one buffer, then upload from the remembered host pairs.
Rig::Rig(const Golden & golden, bool f16, int n_threads, bool real_names) {
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, n_threads);
    // Room for 256 tensor headers, which caps the number of weights a golden can bring.
    ggml_init_params ip{256 * ggml_tensor_overhead(), nullptr, true};
    ctx_ = ggml_init(ip);
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> pairs;  // (device, host)
    const ggml_context * host = golden.host();
    for (ggml_tensor * t = ggml_get_first_tensor(host); t != nullptr; t = ggml_get_next_tensor(host, t)) {
        const std::string name = ggml_get_name(t);
        const bool matrix = name.rfind("w.", 0) == 0;
        // Tensors with neither prefix, such as a test's inputs and expected outputs, stay on the
        // host.
        if (!matrix && name.rfind("f.", 0) != 0) {
            continue;
        }
        const ggml_type type = matrix && f16 ? GGML_TYPE_F16 : t->type;
        ggml_tensor * d = ggml_new_tensor(ctx_, type, ggml_n_dims(t), t->ne);
        ggml_set_name(d, real_names ? name.substr(2).c_str() : name.c_str());
        // The key drops the prefix whatever real_names says, so "w.a" and "f.a" would share one
        // entry and the later one would win.
        weights_[name.substr(2)] = d;
        pairs.emplace_back(d, t);
    }
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    for (auto [d, h] : pairs) {
        if (d->type == GGML_TYPE_F16) {
            // tensor_set copies bytes and converts nothing, so the half-precision values are
            // prepared on the host first.
            std::vector<ggml_fp16_t> half(ggml_nelements(h));
            ggml_fp32_to_fp16_row(static_cast<const float *>(h->data), half.data(), ggml_nelements(h));
            ggml_backend_tensor_set(d, half.data(), 0, ggml_nbytes(d));
        } else {
            ggml_backend_tensor_set(d, h->data, 0, ggml_nbytes(d));
        }
    }
    ggml_backend_t backends[] = {backend_};
    sched_ = ggml_backend_sched_new(backends, nullptr, 1, 8192, false, false);
}

Rig::~Rig() {
    // The scheduler and the buffer both depend on the backend, so the backend is freed last.
    ggml_backend_sched_free(sched_);
    ggml_backend_buffer_free(buf_);
    ggml_free(ctx_);
    ggml_backend_free(backend_);
}

ggml_tensor * Rig::w(const std::string & name) const {
    auto it = weights_.find(name);
    return it == weights_.end() ? nullptr : it->second;
}

Graph::Graph(Rig & rig, size_t max_nodes) : rig_(rig) {
    // Sized for max_nodes tensor headers plus the graph itself. Inputs and views take headers too,
    // so they count towards the limit.
    ggml_init_params ip{max_nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(max_nodes, false), nullptr, true};
    ctx_ = ggml_init(ip);
    gf_ = harkwell::graph::new_graph(ctx_, static_cast<int>(max_nodes));
}

Graph::~Graph() {
    // The scheduler still refers to this graph's tensors, so it is reset before their context is
    // freed.
    ggml_backend_sched_reset(rig_.sched());
    ggml_free(ctx_);
}

ggml_tensor * Graph::add_input(ggml_type type, const std::vector<int64_t> & ne, std::vector<uint8_t> bytes) {
    ggml_tensor * t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    // Catches a shape that disagrees with its data while the graph is being built: an F32 input of
    // {4, 3} needs exactly 48 bytes. The bytes are kept until allocate(), as the tensor has no
    // memory yet.
    if (bytes.size() != ggml_nbytes(t)) {
        throw std::runtime_error("input size mismatch: " + std::to_string(bytes.size()) + " bytes for " +
                                 std::to_string(ggml_nbytes(t)));
    }
    inputs_.emplace_back(t, std::move(bytes));
    return t;
}

template <typename T>
static std::vector<uint8_t> bytes_of(const std::vector<T> & v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

ggml_tensor * Graph::input_f32(const std::vector<int64_t> & ne, const std::vector<float> & v) {
    return add_input(GGML_TYPE_F32, ne, bytes_of(v));
}
ggml_tensor * Graph::input_i32(const std::vector<int64_t> & ne, const std::vector<int32_t> & v) {
    return add_input(GGML_TYPE_I32, ne, bytes_of(v));
}
ggml_tensor * Graph::input_i64(const std::vector<int64_t> & ne, const std::vector<int64_t> & v) {
    return add_input(GGML_TYPE_I64, ne, bytes_of(v));
}
ggml_tensor * Graph::input_f16(const std::vector<int64_t> & ne, const std::vector<float> & v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    return add_input(GGML_TYPE_F16, ne, bytes_of(h));
}

ggml_tensor * Graph::input_late(ggml_type type, const std::vector<int64_t> & ne, std::function<void(ggml_tensor *)> fill) {
    ggml_tensor * t = ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    late_.emplace_back(t, std::move(fill));
    return t;
}

// Dropping the previous allocation first lets a graph be allocated again, and each call repeats
// all uploads and late callbacks. Callers that skip run() must have expanded gf() themselves
// beforehand.
bool Graph::allocate() {
    ggml_backend_sched_reset(rig_.sched());
    if (!ggml_backend_sched_alloc_graph(rig_.sched(), gf_)) {
        return false;
    }
    for (auto & [t, b] : inputs_) {
        ggml_backend_tensor_set(t, b.data(), 0, b.size());
    }
    for (auto & [t, fill] : late_) {
        fill(t);
    }
    return true;
}

bool Graph::run(ggml_tensor * out) {
    // Marking the output keeps its memory from being reused by other nodes, so read() still finds
    // the result after the compute.
    ggml_set_output(out);
    ggml_build_forward_expand(gf_, out);
    return allocate() && ggml_backend_sched_graph_compute(rig_.sched(), gf_) == GGML_STATUS_SUCCESS;
}

std::vector<float> Graph::read(ggml_tensor * t) const {
    std::vector<float> v(ggml_nelements(t));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// For got {1, 3} and want {1, 2} this gives 1 / 5 = 0.2. Empty data counts as a mismatch and
// returns 1; if want is all zeros, the plain squared error is returned instead of dividing by
// zero.
double nmse(const std::vector<float> & got, const std::vector<float> & want) {
    if (got.size() != want.size() || want.empty()) {
        return 1.0;
    }
    double num = 0, den = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double e = static_cast<double>(got[i]) - want[i];
        num += e * e;
        den += static_cast<double>(want[i]) * want[i];
    }
    return den > 0 ? num / den : num;
}

// `out` must be an F32 tensor that is already allocated, since it is written before the first
// compute. The refill before the second run means values left by the first can't pass for fresh
// results.
std::vector<std::vector<float>> compute_twice(ggml_tensor * out, const std::function<bool()> & compute) {
    std::vector<std::vector<float>> runs;
    for (int run = 0; run < 2; ++run) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(out)), 1e30f);
        ggml_backend_tensor_set(out, v.data(), 0, ggml_nbytes(out));
        if (!compute()) v.clear();
        else ggml_backend_tensor_get(out, v.data(), 0, ggml_nbytes(out));
        runs.push_back(std::move(v));
    }
    return runs;
}

// With d 4, T 10, b 1 and len 3 this copies floats 40 to 51: items are T frames apart even when
// only len of them are wanted.
std::vector<float> frames(const std::vector<float> & all, int64_t d, int64_t T, int b, int len) {
    const auto begin = all.begin() + static_cast<int64_t>(b) * T * d;
    return {begin, begin + static_cast<int64_t>(len) * d};
}

CpuGraph::CpuGraph(size_t n_tensors) : backend_(ggml_backend_cpu_init()) {
    ctx_ = ggml_init({n_tensors * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true});
    if (ctx_ != nullptr) gf_ = ggml_new_graph(ctx_);
}

CpuGraph::~CpuGraph() {
    if (buf_ != nullptr) ggml_backend_buffer_free(buf_);
    if (ctx_ != nullptr) ggml_free(ctx_);
    if (backend_ != nullptr) ggml_backend_free(backend_);
}

bool CpuGraph::alloc(ggml_tensor * out) {
    // Works once per object: a second call is refused because the buffer already exists.
    if (!ok() || gf_ == nullptr || out == nullptr || buf_ != nullptr) return false;
    ggml_build_forward_expand(gf_, out);
    // Each tensor gets its own place in the buffer, intermediates included, so inputs survive a
    // compute and the graph can run again without new uploads.
    buf_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
    return buf_ != nullptr;
}

bool CpuGraph::compute(int threads) {
    if (!ok()) return false;
    // Set on every call, so one allocated graph can be run with different thread counts.
    ggml_backend_cpu_set_n_threads(backend_, threads);
    return ggml_backend_graph_compute(backend_, gf_) == GGML_STATUS_SUCCESS;
}

}  // namespace harkwell::blocks_test
