#pragma once
// Weight binding and tensor data streaming: the checked lookup of a weight by name, the reader that fills
// a whole weight context from the file, the reader of one small F32 table, and the F16 -> F32 promotion
// of pointwise-convolution weights on the CPU backend.
#include <cstdint>
#include <string>
#include <vector>

#include "harkwell.h"
#include "ggml.h"

struct gguf_context;
struct ggml_backend_buffer;

namespace harkwell {
struct BackendPlan;
}

namespace harkwell::weights {

// The tensor, or null after one log line naming the tensor and what was expected against what was found.
// `expected_ne` lists ne0, ne1, ... (1 to 4 entries); dimensions after them must be 1.
ggml_tensor * find_tensor(ggml_context * ctx, const char * name, const std::vector<ggml_type> & allowed,
                          const std::vector<int64_t> & expected_ne, const char * label);

// True when `t` has one of `allowed`, else false after find_tensor's type-mismatch line.
bool type_allowed(const ggml_tensor * t, const char * name, const std::vector<ggml_type> & allowed, const char * label);

}  // namespace harkwell::weights

namespace harkwell::load_common {

// Reads every tensor of `ctx` from the file's data section into its backend buffer: 0 or 4.
harkwell_status stream_tensor_data(const char * path, const gguf_context * gguf, ggml_context * ctx,
                                   const char * label);

// 0 read, 1 absent, 2 not F32, 3 bad size or count, 4 file error. `out` is empty unless 0.
int read_f32_tensor_checked(const gguf_context * gguf, const char * path, const char * name,
                            size_t expected_count, const char * label, std::vector<float> & out);

struct F32Slot {
    ggml_tensor ** target;  // the model's field; overwritten with the F32 copy
    ggml_tensor * source;   // the weight it holds now
};

// A promotion's lines, printf formats: (label) when its buffer cannot be made, (label) when ggml has no
// conversion of the source type (nothing is done), (label, count) when done.
struct PromotionTexts {
    const char * alloc_failed;
    const char * no_conversion;
    const char * promoted;
};

// On a CPU primary, replaces each slot's weight of type `source` by an F32 copy held in a new context and
// buffer that the caller keeps for the life of the model. 0 (also when nothing was done) or 8.
harkwell_status promote_to_f32_on_cpu(const BackendPlan & plan, const std::vector<F32Slot> & slots, ggml_type source,
                                      const PromotionTexts & texts, const char * label, ggml_context *& out_ctx,
                                      ggml_backend_buffer *& out_buffer);

// promote_to_f32_on_cpu of F16 pointwise-convolution weights.
harkwell_status promote_conv_pw_f16_to_f32_on_cpu(const BackendPlan & plan, const std::vector<F32Slot> & slots,
                                                  const char * label, ggml_context *& out_ctx,
                                                  ggml_backend_buffer *& out_buffer);

}  // namespace harkwell::load_common

namespace harkwell::core {

// Binds a family's weights by name and remembers the first failure, so a family's bind reads as a list:
//   core::Binder b(ctx, "sensevoice");
//   w.proj = b.req("enc.proj.weight", core::matrix_types(), {d_model, d_in});
//   w.bias = b.opt("enc.proj.bias", core::f32_types(), {d_model});
//   if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
class Binder {
public:
    Binder(ggml_context * ctx, const char * label) : ctx_(ctx), label_(label) {}
    // Stops at the first failure: later tensors are not looked up, so the first message is the only one.
    Binder(ggml_context * ctx, const char * label, bool stop_at_first)
        : ctx_(ctx), label_(label), stop_at_first_(stop_at_first) {}

    // A required tensor; a missing or mismatching one fails the bind (logged by find_tensor).
    ggml_tensor * req(const std::string & name, const std::vector<ggml_type> & allowed,
                      const std::vector<int64_t> & ne);
    // An optional tensor: absent gives null without failing; present but wrong still fails.
    ggml_tensor * opt(const std::string & name, const std::vector<ggml_type> & allowed,
                      const std::vector<int64_t> & ne);
    // Per-layer names from a format such as "enc.blocks.%d.attn.q.weight".
    static std::string name(const char * format, int layer);
    // req, for a bind written as a list of calls: b(name, ...) and b(format, layer, ...).
    ggml_tensor * operator()(const std::string & tensor, const std::vector<ggml_type> & allowed,
                             const std::vector<int64_t> & ne) {
        return req(tensor, allowed, ne);
    }
    ggml_tensor * operator()(const char * format, int layer, const std::vector<ggml_type> & allowed,
                             const std::vector<int64_t> & ne) {
        return req(name(format, layer), allowed, ne);
    }

    bool ok() const { return ok_; }
    int bound() const { return bound_; }  // tensors claimed so far
    const std::string & first_error() const { return first_error_; }  // name of the first failing tensor
    // Tensors of the context no req/opt claimed (a file for another variant, or a binding slip).
    std::vector<std::string> unclaimed() const;

private:
    ggml_context * ctx_;
    const char * label_;
    bool stop_at_first_ = false;
    bool ok_ = true;
    int bound_ = 0;
    std::string first_error_;
    std::vector<std::string> claimed_;
};

// Weight element types every family accepts for matrices, unless it says otherwise.
const std::vector<ggml_type> & matrix_types();
// For tensors the graphs and hosts read only as F32: norms, biases, position and front-end tables.
const std::vector<ggml_type> & f32_types();
// For convolution kernels and depthwise filters: F32 or F16.
const std::vector<ggml_type> & conv_types();

// The decoder's "dec.token_embd.weight" table of `rows` rows of `width`, of a matrix type (the row lookup and
// the tied head take no integer table); null after "<family>: missing tensor ...", "... ne[0]=A, expected B",
// "... ne[1]=...", "... must be 2-D, got [...]" or the type-mismatch line.
ggml_tensor * bind_token_table(ggml_context * ctx, const char * family, int64_t width, int64_t rows);

}  // namespace harkwell::core
