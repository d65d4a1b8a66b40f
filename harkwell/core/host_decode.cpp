// Host decoding: arg-max, log-softmax, confidence, LSTM step, joint network and greedy CTC.
#include "core/host_decode.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/blas_buffers.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace harkwell::host_decode {

namespace {

// A very negative z overflows the exponential to infinity and the result is 0: sigmoid(-100) gives
// 0, not NaN.
float sigmoid(float z) { return 1.0f / (1.0f + std::exp(-z)); }

// y = b + W x for W [rows x cols]; an empty b starts from zero.
void affine(const std::vector<float> & w, const std::vector<float> & b, const float * x, int rows, int cols, float * y) {
    // y has to be set first because the product below is called with a beta of 1, which adds W x
    // to what y already holds.
    if (b.empty()) {
        std::fill_n(y, rows, 0.0f);
    } else {
        std::copy_n(b.data(), rows, y);
    }
    const core::BlasSlot slot;
    core::require(slot);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, rows, cols, 1.0f, w.data(), cols, x, 1, 1.0f, y, 1);
}

}  // namespace

// The strict comparison keeps the lowest index on a tie: [2, 5, 5] gives 1. With n of 0 the result
// is 0 and x is not read.
int32_t argmax(const float * x, int64_t n) {
    int64_t best = 0;
    for (int64_t i = 1; i < n; ++i) {
        if (x[i] > x[best]) best = i;
    }
    return static_cast<int32_t>(best);
}

void log_softmax_rows(float * x, int64_t n_rows, int64_t n) {
    for (int64_t r = 0; r < n_rows; ++r) {
        float * row = x + r * n;
        // Subtracting the maximum keeps the largest exponent at 0, so large logits cannot overflow
        // the sum. n must be at least 1, as the maximum of an empty row cannot be read. A row [0,
        // 0] becomes about [-0.693, -0.693].
        const float m = *std::max_element(row, row + n);
        double sum = 0.0;
        for (int64_t i = 0; i < n; ++i) sum += std::exp(static_cast<double>(row[i] - m));
        // x - m first: adding the small log term to a large m would lose it to rounding.
        const float log_sum = static_cast<float>(std::log(sum));
        for (int64_t i = 0; i < n; ++i) row[i] = (row[i] - m) - log_sum;
    }
}

// One minus the entropy of the softmax, divided by its largest possible value, log n. Two equal
// logits give p = 0.5 each, entropy log 2 and confidence about 0; one dominant logit gives about
// 1. A single class returns early because log 1 would make the divisor 0.
float token_confidence(const float * logits, int64_t n, std::vector<float> & scratch) {
    if (n <= 1) return 1.0f;
    if (static_cast<int64_t>(scratch.size()) < n) scratch.resize(static_cast<size_t>(n));
    const float m = *std::max_element(logits, logits + n);
    double sum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        scratch[i] = std::exp(logits[i] - m);
        sum += scratch[i];
    }
    const float r = static_cast<float>(1.0 / sum);
    double entropy = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(scratch[i] * r);
        // The small term keeps the logarithm finite when p has underflowed to 0, where 0 times
        // minus infinity would be NaN.
        entropy -= p * std::log(p + 1e-10);
    }
    return static_cast<float>(1.0 - entropy / std::log(static_cast<double>(n)));
}

bool read_tensor_f32(const ggml_tensor * t, const char * label, std::vector<float> & out) {
    if (t == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder: read_tensor_to_f32: null tensor", label);
        return false;
    }
    const size_t bytes = ggml_nbytes(t);
    const int64_t n = ggml_nelements(t);
    if (bytes == 0 || n <= 0) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder: tensor \"%s\" has 0 bytes", label, ggml_get_name(t));
        return false;
    }
    // Sized in elements, not bytes: a quantized tensor takes fewer bytes than its values do as
    // floats, so it is fetched raw and converted below.
    out.resize(static_cast<size_t>(n));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, out.data(), 0, bytes);
        return true;
    }
    const ggml_type_traits * traits = ggml_get_type_traits(t->type);
    if (traits == nullptr || traits->to_float == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s decoder: tensor \"%s\" type %s has no to_float", label, ggml_get_name(t),
                ggml_type_name(t->type));
        out.clear();
        return false;
    }
    std::vector<uint8_t> raw(bytes, 0);
    ggml_backend_tensor_get(t, raw.data(), 0, bytes);
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

void lstm_step(const LstmLayer & layer, const float * x, const float * h, const float * c, float * h_out,
               float * c_out, std::vector<float> & gates) {
    const int H = layer.hidden;
    if (static_cast<int>(gates.size()) < 4 * H) gates.resize(static_cast<size_t>(4 * H));
    // The input product carries the only bias; the recurrent product below is added onto the same
    // 4 * H sums.
    affine(layer.wx, layer.bias, x, 4 * H, layer.n_in, gates.data());
    // The slot inside affine() ended with its scope, so the second product takes one of its own.
    const core::BlasSlot slot;
    core::require(slot);
    cblas_sgemv(CblasRowMajor, CblasNoTrans, 4 * H, H, 1.0f, layer.wh.data(), H, h, 1, 1.0f, gates.data(), 1);
    // gates holds four runs of H values: input gate, forget gate, candidate, output gate. With H =
    // 2, the forget gate is at 2 and 3. h_out may be h and c_out may be c, because both products
    // are finished before this loop and c[j] is read before c_out[j] is written.
    for (int j = 0; j < H; ++j) {
        const float i = sigmoid(gates[j]);
        const float f = sigmoid(gates[H + j]);
        const float g = std::tanh(gates[2 * H + j]);
        const float o = sigmoid(gates[3 * H + j]);
        c_out[j] = f * c[j] + i * g;
        h_out[j] = o * std::tanh(c_out[j]);
    }
}

void LstmState::reset(int n_layers, int hidden) {
    h.assign(static_cast<size_t>(n_layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
    c = h;
}

bool LstmState::shaped(int n_layers, int hidden) const {
    if (static_cast<int>(h.size()) != n_layers || static_cast<int>(c.size()) != n_layers) return false;
    for (int l = 0; l < n_layers; ++l) {
        if (static_cast<int>(h[l].size()) != hidden || static_cast<int>(c[l].size()) != hidden) return false;
    }
    return true;
}

const float * lstm_stack_step(std::span<const LstmLayer> layers, const float * x, const LstmState & in,
                              LstmState & out, std::vector<float> & gates) {
    // Reshaping only on a mismatch lets a caller reuse `out` from step to step without new
    // allocations. The first layer's hidden size is used for the whole stack, so the layers must
    // share it.
    if (!out.shaped(static_cast<int>(layers.size()), layers.empty() ? 0 : layers[0].hidden)) {
        out.reset(static_cast<int>(layers.size()), layers.empty() ? 0 : layers[0].hidden);
    }
    const float * u = x;
    for (size_t l = 0; l < layers.size(); ++l) {
        lstm_step(layers[l], u, in.h[l].data(), in.c[l].data(), out.h[l].data(), out.c[l].data(), gates);
        // Each layer's new hidden state is the next layer's input. The pointer finally returned
        // lies inside `out` and lasts only as long as its buffers; with no layers it is x itself.
        u = out.h[l].data();
    }
    return u;
}

// Any other name, and null, selects tanh.
JointActivation joint_activation(const char * name) {
    if (name != nullptr && std::strcmp(name, "relu") == 0) return JointActivation::Relu;
    if (name != nullptr && std::strcmp(name, "sigmoid") == 0) return JointActivation::Sigmoid;
    return JointActivation::Tanh;
}

void joint_enc_proj(const Joint & joint, const float * enc, int64_t T, std::vector<float> & out) {
    const int J = joint.hidden, D = joint.d_enc;
    out.assign(static_cast<size_t>(T * J), 0.0f);
    if (T <= 0) return;
    const core::BlasSlot slot;
    core::require(slot);
    // Projects all T frames in one product: enc [T x D] times the transpose of enc_w [J x D] gives
    // [T x J]. Row t of the result is the enc_row that joint_logits() takes, so this need run only
    // once per encoder output.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(T), J, D, 1.0f, enc, D, joint.enc_w.data(), D,
                0.0f, out.data(), J);
    if (!joint.enc_b.empty()) {
        for (int64_t t = 0; t < T; ++t) {
            for (int j = 0; j < J; ++j) out[static_cast<size_t>(t * J + j)] += joint.enc_b[j];
        }
    }
}

void joint_pred_proj(const Joint & joint, const float * pred, float * out) {
    affine(joint.pred_w, joint.pred_b, pred, joint.hidden, joint.d_pred, out);
}

void joint_logits(const Joint & joint, const float * enc_row, const float * pred_row, std::vector<float> & scratch,
                  float * logits) {
    const int J = joint.hidden;
    if (static_cast<int>(scratch.size()) < J) scratch.resize(static_cast<size_t>(J));
    // Both rows must already be projected to J values, by joint_enc_proj() and joint_pred_proj().
    // The result is n_out raw logits, without a softmax.
    for (int j = 0; j < J; ++j) {
        const float s = enc_row[j] + pred_row[j];
        switch (joint.activation) {
            case JointActivation::Relu: scratch[j] = std::max(s, 0.0f); break;
            case JointActivation::Sigmoid: scratch[j] = sigmoid(s); break;
            case JointActivation::Tanh: scratch[j] = std::tanh(s); break;
        }
    }
    affine(joint.out_w, joint.out_b, scratch.data(), joint.n_out, J, logits);
}

std::vector<CtcToken> ctc_collapse(std::span<const int32_t> labels, int32_t blank) {
    std::vector<CtcToken> out;
    int32_t prev = -1;
    for (size_t t = 0; t < labels.size(); ++t) {
        const int32_t k = labels[t];
        if (k != prev && k != blank) out.push_back({k, static_cast<int32_t>(t), 0.0f});
        // Updated on blanks too, so a blank between two equal labels yields two tokens. With blank
        // 0, labels [5, 5, 0, 5, 7] give 5 at frame 0, 5 at frame 3 and 7 at frame 4. The
        // probability stays 0 here and is filled in by ctc_greedy().
        prev = k;
    }
    return out;
}

std::vector<CtcToken> ctc_greedy(const float * logits, int64_t T, int64_t C, int32_t blank) {
    std::vector<int32_t> labels(static_cast<size_t>(std::max<int64_t>(T, 0)));
    for (int64_t t = 0; t < T; ++t) labels[t] = argmax(logits + t * C, C);
    std::vector<CtcToken> out = ctc_collapse(labels, blank);
    std::vector<float> row(static_cast<size_t>(C));
    for (CtcToken & tok : out) {
        // The softmax runs only for frames that start a token, on a copy, so the caller's logits
        // stay unchanged. A token's probability is that of its first frame, not an average over
        // the repeats.
        std::copy_n(logits + static_cast<int64_t>(tok.frame) * C, C, row.data());
        log_softmax_rows(row.data(), 1, C);
        tok.prob = std::exp(row[tok.id]);
    }
    return out;
}

}  // namespace harkwell::host_decode
