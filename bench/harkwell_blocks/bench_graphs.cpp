/*
 * Builds ggml graphs of single model blocks, a Whisper encoder and a stack of decoder layers over
 * random weights, and runs them on the CPU backend for timing. GraphStage owns the backend, the
 * weights, the graph and its scheduler; a derived constructor makes its weights and inputs, passes
 * them to a block builder and ends with finish(), which allocates the graph and fills the float
 * inputs. After that compute() or profile() can run the same graph repeatedly. DecodeStage also
 * holds a key/value cache and uploads its inputs again on every step().
 */
#include "bench_graphs.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <cstring>
#include <random>

#include "core/blocks/causal_lm.h"
#include "core/blocks/conformer.h"
#include "core/blocks/sanm.h"
#include "core/blocks/transformer.h"
#include "core/graph_util.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace harkwell_bench {
namespace {

// One capacity for the graph context, the graph and the scheduler; raising it in only one of those
// places would leave the others too small.
constexpr int kGraphNodes = 16384;

// The seed fixes the values, so two runs with the same sequence of calls work on the same numbers.
std::vector<float> normal(std::size_t n, float base, float scale, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(base, scale);
    std::vector<float> v(n);
    for (float & x : v) x = dist(rng);
    return v;
}

}  // namespace

// Both contexts are created with no_alloc set: they hold tensor headers only, while the data lives
// in the weight buffers and in the scheduler's allocation. The first therefore limits a stage to
// 1024 weights, whatever their size.
GraphStage::GraphStage(int threads) {
    backend_ = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend_, threads);
    ggml_init_params wp{1024 * ggml_tensor_overhead(), nullptr, true};
    wctx_ = ggml_init(wp);
    ggml_init_params gp{kGraphNodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(kGraphNodes, false), nullptr, true};
    gctx_ = ggml_init(gp);
    gf_ = harkwell::graph::new_graph(gctx_, kGraphNodes);
    sched_ = ggml_backend_sched_new(&backend_, nullptr, 1, kGraphNodes, false, false);
}

// What depends on something goes before it: the scheduler and the buffers both belong to the
// backend, so the backend is freed last.
GraphStage::~GraphStage() {
    ggml_backend_sched_free(sched_);
    ggml_free(gctx_);
    for (ggml_backend_buffer_t b : wbufs_) ggml_backend_buffer_free(b);
    ggml_free(wctx_);
    ggml_backend_free(backend_);
}

// Makes a tensor of the given shape, ne[0] being the row length, and fills it with normal values
// converted to the wanted type. For a quantized type ne[0] must be a multiple of that type's block
// size. seed_ moves on with each call, so weights differ from one another but come out the same
// when the stage is built again.
ggml_tensor * GraphStage::weight(std::vector<int64_t> ne, ggml_type type, float base, float scale) {
    // Each weight gets its buffer at once, before the graph that uses it is built, as a family's
    // weights are loaded before its graphs: the builders choose some kernels by where a weight lives.
    ggml_tensor * t = ggml_new_tensor(wctx_, type, static_cast<int>(ne.size()), ne.data());
    const std::size_t align = ggml_backend_get_alignment(backend_);
    // The tensor allocator rounds the size up to the alignment, so a buffer of exactly ggml_nbytes
    // could be too small; the extra align bytes cover the rounding.
    ggml_backend_buffer_t buf = ggml_backend_alloc_buffer(backend_, ggml_nbytes(t) + align);
    wbufs_.push_back(buf);
    ggml_tallocr alloc = ggml_tallocr_new(buf);
    ggml_tallocr_alloc(&alloc, t);
    // Random rows for a block of at most 64 rows, repeated over the tensor: the bytes a product
    // reads are what count here, not their variety.
    const int64_t rows = ggml_nrows(t);
    const int64_t block = std::min<int64_t>(rows, 64);
    const std::vector<float> v = normal(static_cast<std::size_t>(block * t->ne[0]), base, scale, seed_++);
    const std::size_t row_bytes = ggml_row_size(t->type, t->ne[0]);
    std::vector<uint8_t> bytes(static_cast<std::size_t>(block) * row_bytes);
    // No importance matrix is passed, so types that require one cannot be used here.
    ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, block, t->ne[0], nullptr);
    // With 150 rows the block is 64: copies land at rows 0, 64 and 128, and the last writes only
    // the 22 rows left.
    for (int64_t r = 0; r < rows; r += block) {
        const int64_t n = std::min(block, rows - r);
        ggml_backend_tensor_set(t, bytes.data(), static_cast<std::size_t>(r) * row_bytes,
                                static_cast<std::size_t>(n) * row_bytes);
    }
    return t;
}

// Only the header exists after this call. The tensor has no memory until finish() allocates the
// graph, so data can be uploaded only from then on.
ggml_tensor * GraphStage::input(ggml_type type, std::vector<int64_t> ne) {
    ggml_tensor * t = ggml_new_tensor(gctx_, type, static_cast<int>(ne.size()), ne.data());
    ggml_set_input(t);
    ggml_set_output(t);  // uploaded once: keep the allocator from reusing them between runs
    inputs_.push_back(t);
    return t;
}

// Call once, after the last weight() and input(). The allocation has to precede the uploads, as it
// is what gives the inputs their memory.
void GraphStage::finish(ggml_tensor * out) {
    ggml_build_forward_expand(gf_, out);
    ggml_backend_sched_alloc_graph(sched_, gf_);
    for (ggml_tensor * t : inputs_) {
        if (t->type != GGML_TYPE_F32) continue;  // integer and mask inputs are set by their stage
        const std::vector<float> v = normal(static_cast<std::size_t>(ggml_nelements(t)), 0.0f, 1.0f, seed_++);
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
}

// Runs on the allocation finish() made, so inputs uploaded once keep their values from run to run.
void GraphStage::compute() { ggml_backend_sched_graph_compute(sched_, gf_); }

void GraphStage::set_threads(int threads) { ggml_backend_cpu_set_n_threads(backend_, threads); }

// Counts the nodes that do work. Views, reshapes, permutes and transposes only change how existing
// data is addressed and are left out; a node that copies into contiguous memory still counts.
int GraphStage::compute_nodes() const {
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf_); ++i) {
        const ggml_op op = ggml_graph_node(gf_, i)->op;
        const bool view = op == GGML_OP_NONE || op == GGML_OP_VIEW || op == GGML_OP_RESHAPE ||
                          op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
        n += view ? 0 : 1;
    }
    return n;
}

int GraphStage::splits() const { return ggml_backend_sched_get_n_splits(sched_); }

// Runs the graph once and returns the milliseconds summed by kind of node, largest first. The
// callback makes the scheduler stop after each node, so the sum includes that overhead and can
// exceed the time of a plain compute().
std::vector<std::pair<std::string, double>> GraphStage::profile() {
    struct Timing {
        std::map<std::string, double> ms;
        std::chrono::steady_clock::time_point last;
    } timing;
    const auto cb = [](ggml_tensor * t, bool ask, void * user) {
        auto * tm = static_cast<Timing *>(user);
        const auto now = std::chrono::steady_clock::now();
        // The scheduler calls twice for a node: before it, with ask set, and after it. Answering
        // true to the first requests the second, which is what keeps nodes from being run in
        // batches; the time between the two is the node's.
        if (ask) {
            tm->last = now;
            return true;
        }
        std::string key = ggml_op_desc(t);
        if (t->op == GGML_OP_CUSTOM) {
            // Our own nodes by name, the layer's number left out.
            std::string name;
            // Every digit goes, not just a layer number: names such as blk.3.fc1 and blk.7.fc2
            // would both become blk..fc and share one total.
            for (const char * c = t->name; *c != '\0'; ++c)
                if (*c < '0' || *c > '9') name += *c;
            key += " " + (name.empty() ? std::string("(unnamed)") : name);
        }
        // Products are split further by weight type and shape, so that matrices of different sizes
        // get their own lines. A second operand that is not contiguous is marked, as its rows
        // cannot be read straight through.
        if (t->op == GGML_OP_MUL_MAT || (t->op == GGML_OP_CUSTOM && std::strcmp(t->name, "sgemm") == 0))
            key += std::string(" ") + ggml_type_name(t->src[0]->type) + " " + std::to_string(t->src[0]->ne[0]) + "x" +
                   std::to_string(t->src[0]->ne[1]) + "x" + std::to_string(t->src[0]->ne[2]) + " * " +
                   std::to_string(t->src[1]->ne[1]) + (ggml_is_contiguous(t->src[1]) ? "" : " strided");
        tm->ms[key] += std::chrono::duration<double, std::milli>(now - tm->last).count();
        // Returning false here would end the run at this node.
        return true;
    };
    ggml_backend_sched_set_eval_callback(sched_, cb, &timing);
    ggml_backend_sched_graph_compute(sched_, gf_);
    // timing is a local, so the callback must be removed before returning; a later compute() would
    // otherwise write through a dangling pointer.
    ggml_backend_sched_set_eval_callback(sched_, nullptr, nullptr);
    std::vector<std::pair<std::string, double>> out(timing.ms.begin(), timing.ms.end());
    std::sort(out.begin(), out.end(), [](const auto & a, const auto & b) { return a.second > b.second; });
    return out;
}

ConformerBlockStage::ConformerBlockStage(int threads) : GraphStage(threads) {
    namespace cf = harkwell::conformer;
    cf::BlockView v;
    v.norm_ff1_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    v.ff1_linear1_w = weight({D, DFF});
    v.ff1_linear2_w = weight({DFF, D});
    v.norm_attn_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    v.linear_q_w = weight({D, D});
    v.linear_k_w = weight({D, D});
    v.linear_v_w = weight({D, D});
    v.linear_out_w = weight({D, D});
    v.linear_pos_w = weight({D, D});
    // One bias row per head, so D has to be divisible by H.
    v.pos_bias_u = weight({D / H, H});
    v.pos_bias_v = weight({D / H, H});
    v.norm_conv_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    // Twice D channels come out here while pointwise2 takes D: the gated linear unit between them
    // uses one half to gate the other.
    v.pointwise1_w = weight({1, D, 2 * D});
    v.depthwise_w = weight({K, 1, D});
    v.pointwise2_w = weight({1, D, D});
    v.bn_scale = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    v.bn_shift = weight({D});
    v.norm_ff2_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    v.ff2_linear1_w = weight({D, DFF});
    v.ff2_linear2_w = weight({DFF, D});
    v.norm_out_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    cf::BlockParams p;
    p.d_model = D;
    p.n_heads = H;
    p.conv_kernel = K;
    p.use_flash = true;
    p.flash_kv_type = GGML_TYPE_F16;
    p.set_policy(cf::default_conv_policy("CPU", false));
    ggml_tensor * x = input(GGML_TYPE_F32, {D, T, 1});
    // Relative positions run from -(T - 1) to T - 1, hence 2 * T - 1 rows: for T = 4, seven.
    ggml_tensor * pe = input(GGML_TYPE_F32, {D, 2 * T - 1});
    finish(cf::build_conformer_block(ctx(), x, pe, v, p, nullptr));
}

SanmBlockStage::SanmBlockStage(int threads) : GraphStage(threads) {
    namespace sn = harkwell::sanm;
    sn::SanmBlockView v;
    v.norm_attn_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    // Query, key and value share one matrix with 3 * D outputs, so a single product yields the
    // three.
    v.qkv_w = weight({D, 3 * D});
    v.qkv_b = weight({3 * D});
    v.out_w = weight({D, D});
    v.out_b = weight({D});
    // One kernel of K taps for each of the D channels, as in a depthwise convolution.
    v.fsmn_w = weight({K, 1, D});
    v.norm_ffn_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
    v.fc1_w = weight({D, DFF});
    v.fc1_b = weight({DFF});
    v.fc2_w = weight({DFF, D});
    v.fc2_b = weight({D});
    sn::SanmBlockParams p;
    p.n_heads = H;
    p.d_model = D;
    p.kernel_size = K;
    p.use_flash = true;
    ggml_tensor * x = input(GGML_TYPE_F32, {D, T, 1});
    finish(sn::sanm_block_residual(ctx(), x, v, p));
}

WhisperEncoderStage::WhisperEncoderStage(int threads) : GraphStage(threads) {
    namespace tf = harkwell::transformer;
    tf::ConvStemView stem;
    stem.conv0_w = weight({3, MELS, D});
    stem.conv0_b = weight({D});
    stem.conv1_w = weight({3, D, D});
    stem.conv1_b = weight({D});
    // Stored with time as the fastest axis, so set_mel() can copy a band in one piece; the
    // transpose below gives the stem its channels-first order. Until set_mel() is called it holds
    // the random values from finish().
    mel_ = input(GGML_TYPE_F32, {T_MEL, MELS, 1});
    ggml_tensor * x = tf::build_conv_stem(ctx(), ggml_transpose(ctx(), mel_), stem);  // [D, 1500, 1]
    x = ggml_add(ctx(), x, input(GGML_TYPE_F32, {D, T_MEL / 2}));                      // positions
    tf::EncoderBlockParams p;
    p.n_heads = H;
    p.attn.use_flash = true;
    for (int l = 0; l < LAYERS; ++l) {
        tf::EncoderBlockView b;
        b.norm_attn_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
        b.norm_attn_b = weight({D});
        b.q_w = weight({D, D});
        b.q_b = weight({D});
        // The key projection gets no bias, unlike query, value and output.
        b.k_w = weight({D, D});
        b.v_w = weight({D, D});
        b.v_b = weight({D});
        b.out_w = weight({D, D});
        b.out_b = weight({D});
        b.norm_ffn_w = weight({D}, GGML_TYPE_F32, 1.0f, 0.0f);
        b.norm_ffn_b = weight({D});
        b.fc1_w = weight({D, DFF});
        b.fc1_b = weight({DFF});
        b.fc2_w = weight({DFF, D});
        b.fc2_b = weight({D});
        x = tf::build_encoder_block(ctx(), x, b, p);
    }
    finish(x);
}

// Expects MELS bands of `frames` values each, one band after another, and replaces the whole
// input.
void WhisperEncoderStage::set_mel(const std::vector<float> & mel_major, int frames) {
    // The front end drops the last frame of 3001; the encoder takes 3000.
    const int n = std::min(frames, T_MEL);
    // Starting from zeros pads a recording shorter than T_MEL at the end of each band.
    std::vector<float> m(static_cast<std::size_t>(T_MEL) * MELS, 0.0f);
    // Bands are copied one by one because the strides differ: with 3001 frames, band 2 starts at
    // 6002 in the source but at 6000 in the tensor.
    for (int b = 0; b < MELS; ++b)
        std::memcpy(m.data() + static_cast<std::size_t>(b) * T_MEL, mel_major.data() + static_cast<std::size_t>(b) * frames,
                    static_cast<std::size_t>(n) * sizeof(float));
    ggml_backend_tensor_set(mel_, m.data(), 0, ggml_nbytes(mel_));
}

struct DecodeStage::Impl {
    harkwell::causal_lm::KvCache cache;
    ggml_tensor * x = nullptr;
    ggml_tensor * mask = nullptr;
    ggml_tensor * pos = nullptr;
    ggml_tensor * idx = nullptr;
    std::vector<float> x_host;
    std::vector<ggml_fp16_t> mask_host;
    size_t weight_bytes = 0;
    size_t cache_bytes = 0;
    // Settled once in the constructor; it decides whether set_threads() steers the worker pool or
    // the backend.
    bool pooled = false;
};

DecodeStage::DecodeStage(int threads, int hidden, ggml_type type, bool one_node_layers, bool own_workers)
    : GraphStage(threads), impl_(std::make_unique<Impl>()) {
    namespace clm = harkwell::causal_lm;
    // Qwen3-0.6B and -1.7B sized layers.
    constexpr int NH = 16, NKV = 8, HD = 128;
    // The gate and up projections are one matrix of 2 * inter rows: for hidden = 1024, inter is
    // 3072 and ffn_gate_up has 6144.
    const int inter = 3 * hidden;
    clm::BlockParams p;
    p.n_heads = NH;
    p.n_kv_heads = NKV;
    p.head_dim = HD;
    p.n_ctx_orig = 40960;
    p.rope_theta = 1000000.0f;
    // The cache and its settings come before the layers, since block_step() builds its nodes from
    // them.
    clm::kv_init(impl_->cache, backend(), N_KV, NKV, HD, LAYERS, GGML_TYPE_F16);
    impl_->cache.one_node_layers = one_node_layers;
    if (one_node_layers && own_workers) clm::use_step_pool(impl_->cache, threads);
    impl_->x = input(GGML_TYPE_F32, {hidden, 1});
    impl_->mask = input(GGML_TYPE_F16, {N_KV, 1});
    impl_->pos = input(GGML_TYPE_I32, {1});
    impl_->idx = input(GGML_TYPE_I64, {1});
    ggml_tensor * h = impl_->x;
    for (int l = 0; l < LAYERS; ++l) {
        clm::BlockView v;
        v.attn_norm = weight({hidden}, GGML_TYPE_F32, 1.0f, 0.0f);
        v.ffn_norm = weight({hidden}, GGML_TYPE_F32, 1.0f, 0.0f);
        v.wq = weight({hidden, NH * HD}, type);
        v.wk = weight({hidden, NKV * HD}, type);
        v.wv = weight({hidden, NKV * HD}, type);
        v.wo = weight({NH * HD, hidden}, type);
        v.q_norm = weight({HD}, GGML_TYPE_F32, 1.0f, 0.0f);
        v.k_norm = weight({HD}, GGML_TYPE_F32, 1.0f, 0.0f);
        v.ffn_gate_up = weight({hidden, 2 * inter}, type);
        v.ffn_down = weight({inter, hidden}, type);
        for (ggml_tensor * t : {v.attn_norm, v.ffn_norm, v.wq, v.wk, v.wv, v.wo, v.q_norm, v.k_norm, v.ffn_gate_up, v.ffn_down})
            impl_->weight_bytes += ggml_nbytes(t);
        h = clm::block_step(ctx(), graph(), h, v, p, impl_->cache,
                            {.il = l, .n_kv = N_KV, .mask = impl_->mask, .positions = impl_->pos, .kv_idx = impl_->idx});
    }
    // Keys and values over the full N_KV rows: 2 * 8 * 128 * 2 bytes = 4096 bytes per row and
    // layer.
    impl_->cache_bytes = static_cast<size_t>(LAYERS) * 2 * N_KV * NKV * HD * sizeof(ggml_fp16_t);
    finish(h);
    // With a pool, the parallel work is done by its workers inside the layer nodes, so the graph
    // itself is run by one thread. This is checked on the finished graph, as it depends on the
    // nodes that were built.
    impl_->pooled = impl_->cache.pool != nullptr && harkwell::step_pool::one_thread_suffices(graph());
    if (impl_->pooled) GraphStage::set_threads(1);
    impl_->x_host = normal(static_cast<std::size_t>(hidden), 0.0f, 1.0f, 3);
    // The mask is added to the attention scores, so zeros hide nothing: a step attends to all N_KV
    // rows, which is what cache_bytes counts.
    impl_->mask_host.assign(N_KV, ggml_fp32_to_fp16(0.0f));
}

DecodeStage::~DecodeStage() = default;

void DecodeStage::set_threads(int threads) {
    if (!impl_->pooled) return GraphStage::set_threads(threads);
    // One thread: the layers on the graph's own, the workers kept (asleep) for the next N-thread steps rather than
    // made anew.
    harkwell::causal_lm::KvCache & c = impl_->cache;
    // Comes before the loop, which hands out the raw pointer of the pool; the cache remains its
    // owner.
    if (threads > 1) harkwell::causal_lm::use_step_pool(c, threads);
    for (int l = 0; l < LAYERS; ++l) c.step_states[l].pool = threads > 1 ? c.pool.get() : nullptr;
}

// Replays the last position of a full cache, writing the same row every time, so repeated steps do
// equal work. The mask, position and row index get their values only here, as finish() skips
// inputs that are not F32; compute() should not be called before a first step().
void DecodeStage::step() {
    const int32_t position = N_KV - 1;
    const int64_t row = N_KV - 1;
    ggml_backend_tensor_set(impl_->x, impl_->x_host.data(), 0, ggml_nbytes(impl_->x));
    ggml_backend_tensor_set(impl_->mask, impl_->mask_host.data(), 0, ggml_nbytes(impl_->mask));
    ggml_backend_tensor_set(impl_->pos, &position, 0, sizeof position);
    ggml_backend_tensor_set(impl_->idx, &row, 0, sizeof row);
    compute();
}

// Weights and cache rows only; the small inputs and intermediate results are not counted.
size_t DecodeStage::bytes_per_step() const { return impl_->weight_bytes + impl_->cache_bytes; }

// Logs the first layer alone. Only the pointer is stored, so the log must outlive the steps that
// follow.
void DecodeStage::record(harkwell::step_layer::PhaseLog * log) { impl_->cache.step_states[0].log = log; }

}  // namespace harkwell_bench
