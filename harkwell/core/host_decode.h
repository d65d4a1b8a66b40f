#pragma once
// Decoding helpers that run on the host after the encoder graph: the arg-max rule, log-softmax and token
// confidence, an LSTM prediction network step and a transducer joint network (GigaAM, Parakeet), and
// greedy CTC (SenseVoice, MedASR, GigaAM, Parakeet, Granite NAR). Weights are host F32 copies made once at
// load with read_tensor_f32. Matrices are row-major: a [rows x cols] matrix holds row r at r * cols, which is
// how a ggml tensor of ne = [cols, rows] lies in memory.
#include <cstdint>
#include <span>
#include <vector>

struct ggml_tensor;

namespace harkwell::host_decode {

// Index of the first maximum (a later value wins only when strictly greater); 0 for fewer than two values.
int32_t argmax(const float * x, int64_t n);

// Each of n_rows rows of n values becomes its log-softmax (the exponential sum accumulated in double).
void log_softmax_rows(float * x, int64_t n_rows, int64_t n);

// One minus the normalised entropy of softmax(logits[0..n)); 1 for n <= 1. `scratch` grows to n.
float token_confidence(const float * logits, int64_t n, std::vector<float> & scratch);

// The values of a weight tensor of any type with a float conversion, read from its backend. False after a
// line naming `label` and the tensor (null, empty, or no conversion).
bool read_tensor_f32(const ggml_tensor * tensor, const char * label, std::vector<float> & out);

// One LSTM layer: gates = bias + Wx x + Wh h in the order input, forget, cell, output (H rows each).
struct LstmLayer {
    int32_t n_in = 0;
    int32_t hidden = 0;       // H
    std::vector<float> wx;    // [4H x n_in]
    std::vector<float> wh;    // [4H x H]
    std::vector<float> bias;  // [4H], the input and recurrent biases added together
};

// c' = f * c + i * g, h' = o * tanh(c') with sigmoid i, f, o and tanh g. `gates` is scratch of 4H values.
void lstm_step(const LstmLayer & layer, const float * x, const float * h, const float * c, float * h_out,
               float * c_out, std::vector<float> & gates);

// h and c of every layer.
struct LstmState {
    std::vector<std::vector<float>> h;
    std::vector<std::vector<float>> c;
    void reset(int n_layers, int hidden);  // zeros
    bool shaped(int n_layers, int hidden) const;
};

// Runs x through the stack from `in` into `out` (in is not changed); returns the top layer's new h.
const float * lstm_stack_step(std::span<const LstmLayer> layers, const float * x, const LstmState & in,
                              LstmState & out, std::vector<float> & gates);

enum class JointActivation { Relu, Sigmoid, Tanh };

// logits = Wout act(Wenc e + benc + Wpred p + bpred) + bout. Biases may be empty (zero).
struct Joint {
    int32_t d_enc = 0;   // D
    int32_t d_pred = 0;  // H
    int32_t hidden = 0;  // J
    int32_t n_out = 0;   // N
    JointActivation activation = JointActivation::Relu;
    std::vector<float> enc_w;   // [J x D]
    std::vector<float> enc_b;   // [J]
    std::vector<float> pred_w;  // [J x H]
    std::vector<float> pred_b;  // [J]
    std::vector<float> out_w;   // [N x J]
    std::vector<float> out_b;   // [N]
};

// "relu", "sigmoid"; anything else tanh, as the joints of both families read their activation key.
JointActivation joint_activation(const char * name);

// The encoder half for T frames (row t = Wenc enc_t + benc), computed once per utterance: [T x J].
void joint_enc_proj(const Joint & joint, const float * enc, int64_t T, std::vector<float> & out);
// The prediction half: J values Wpred p + bpred.
void joint_pred_proj(const Joint & joint, const float * pred, float * out);
// N logits from one row of each half. `scratch` grows to J.
void joint_logits(const Joint & joint, const float * enc_row, const float * pred_row, std::vector<float> & scratch,
                  float * logits);

struct CtcToken {
    int32_t id = 0;
    int32_t frame = 0;    // the frame where the label first appeared
    float prob = 0.0f;    // softmax probability of the label at that frame (ctc_greedy only)
};

// The greedy path collapsed: a label is emitted where it differs from the previous frame's label and is not
// the blank, so a label repeated across a blank is emitted twice.
std::vector<CtcToken> ctc_collapse(std::span<const int32_t> labels, int32_t blank);
// The same from logits [T x C]: each frame's arg-max, with its probability.
std::vector<CtcToken> ctc_greedy(const float * logits, int64_t T, int64_t C, int32_t blank);

}  // namespace harkwell::host_decode
