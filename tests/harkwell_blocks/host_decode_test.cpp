// Host decoders against torch: an LSTM stack stepped three times, the joint network under its three
// activations (weights read from F32 and F16 tensors), greedy CTC with probabilities, and the arg-max,
// confidence and collapse rules.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blocks_harness.h"
#include "core/host_decode.h"
#include "support/log_capture.h"

namespace harkwell::blocks_test::host_decode_test {
namespace {

namespace hd = harkwell::host_decode;

// The check is an EXPECT because gtest's fatal assertions cannot be used in a function that
// returns a value. After a failed read the test goes on with whatever v holds.
std::vector<float> host(const Rig & rig, const std::string & name) {
    std::vector<float> v;
    EXPECT_TRUE(hd::read_tensor_f32(rig.w(name), "test", v)) << name;
    return v;
}

// Reads the data pointer directly without conversion, so the tensor must be I32, contiguous and in
// host memory.
std::vector<int32_t> ints(const Golden & g, const char * name) {
    const ggml_tensor * t = g.tensor(name);
    const auto * p = static_cast<const int32_t *>(t->data);
    return {p, p + ggml_nelements(t)};
}

class HostDecode : public ::testing::TestWithParam<bool> {};

TEST_P(HostDecode, LstmStackAndJointMatchTorch) {
    const bool f16 = GetParam();
    Golden g("host_decode");
    ASSERT_TRUE(g.ok());
    Rig rig(g, f16);
    const int H = g.param("hidden"), L = g.param("n_layers"), D = g.param("d_enc"), J = g.param("joint"),
              N = g.param("n_out"), T = g.param("T"), steps = g.param("steps");
    const double tol = f16 ? 1e-5 : 1e-11;

    std::vector<hd::LstmLayer> layers(L);
    for (int l = 0; l < L; ++l) {
        const std::string p = "lstm." + std::to_string(l) + ".";
        // Input and hidden size are both H, which lets each layer take the output of the layer
        // below it without a projection.
        layers[l] = {H, H, host(rig, p + "wx"), host(rig, p + "wh"), host(rig, p + "bias")};
    }
    const std::vector<float> x = g.floats("in.x");
    hd::LstmState state, next;
    state.reset(L, H);
    std::vector<float> gates, got_h, got_c, tops;
    for (int t = 0; t < steps; ++t) {
        // The step reads state and writes next, so the old state survives until the swap commits
        // the new one. The top layer's output is copied out at once, before a later step can
        // overwrite it.
        const float * top = hd::lstm_stack_step(layers, x.data() + t * H, state, next, gates);
        tops.insert(tops.end(), top, top + H);
        std::swap(state, next);  // commit
        // Values are gathered step by step and, within a step, layer by layer; the golden's out.h
        // and out.c have to be in that same order.
        for (int l = 0; l < L; ++l) {
            got_h.insert(got_h.end(), state.h[l].begin(), state.h[l].end());
            got_c.insert(got_c.end(), state.c[l].begin(), state.c[l].end());
        }
    }
    EXPECT_LE(nmse(got_h, g.floats("out.h")), tol);
    EXPECT_LE(nmse(got_c, g.floats("out.c")), tol);

    hd::Joint joint{D, H, J, N, hd::JointActivation::Relu, host(rig, "joint.enc_w"), host(rig, "joint.enc_b"),
                    host(rig, "joint.pred_w"), host(rig, "joint.pred_b"), host(rig, "joint.out_w"),
                    host(rig, "joint.out_b")};
    std::vector<float> enc_proj;
    // The encoder projection is computed once for all T frames and reused for the three
    // activations, which works only because the activation is applied later, in joint_logits.
    hd::joint_enc_proj(joint, g.floats("in.enc").data(), T, enc_proj);
    ASSERT_EQ(enc_proj.size(), static_cast<size_t>(T * J));
    for (const char * act : {"relu", "sigmoid", "tanh"}) {
        joint.activation = hd::joint_activation(act);
        std::vector<float> logits(static_cast<size_t>(T * N)), pred(J), scratch;
        for (int t = 0; t < T; ++t) {
            // There are only as many predictor outputs as LSTM steps, so later frames reuse the
            // last one: with 3 steps, frame 4 is paired with output 2.
            hd::joint_pred_proj(joint, tops.data() + std::min(t, steps - 1) * H, pred.data());
            hd::joint_logits(joint, enc_proj.data() + t * J, pred.data(), scratch, logits.data() + t * N);
        }
        EXPECT_LE(nmse(logits, g.floats(std::string("out.joint_") + act)), tol) << act;
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostDecode, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> & i) { return i.param ? "F16" : "F32"; });

TEST(HostDecodeCtc, GreedyPathCollapsesWithProbabilities) {
    Golden g("host_decode");
    const std::vector<float> logits = g.floats("in.ctc_logits");
    const auto tokens = hd::ctc_greedy(logits.data(), 9, 5, g.param("blank"));
    const auto ids = ints(g, "out.ctc_ids"), frames = ints(g, "out.ctc_frames");
    const auto probs = g.floats("out.ctc_probs");
    // The loop indexes the three golden arrays by token, so a difference in count must end the
    // test here.
    ASSERT_EQ(tokens.size(), ids.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        EXPECT_EQ(tokens[i].id, ids[i]) << i;
        EXPECT_EQ(tokens[i].frame, frames[i]) << i;
        EXPECT_NEAR(tokens[i].prob, probs[i], 1e-6) << i;
    }

    struct Row {
        std::vector<int32_t> labels;
        std::vector<std::pair<int32_t, int32_t>> want;  // (id, frame)
    };
    const int32_t blank = 9;
    // A repeat is merged into its first frame, but a blank between equal labels starts a new
    // token: 5 5 blank 5 gives 5 at frame 0 and 5 at frame 3. In 1 2 1 the equal labels are not
    // adjacent, so all three stay.
    for (const Row & r : {Row{{5, 5, blank, 5}, {{5, 0}, {5, 3}}}, Row{{5, 5, 5}, {{5, 0}}},
                          Row{{blank, blank}, {}}, Row{{}, {}}, Row{{1, 2, 1}, {{1, 0}, {2, 1}, {1, 2}}}}) {
        const auto out = hd::ctc_collapse(r.labels, blank);
        std::vector<std::pair<int32_t, int32_t>> got;
        for (const auto & t : out) got.emplace_back(t.id, t.frame);
        EXPECT_EQ(got, r.want) << ::testing::PrintToString(r.labels);
    }
}

TEST(HostDecodeRules, ArgmaxConfidenceAndLogSoftmax) {
    const float tie[] = {1.0f, 3.0f, 3.0f, 0.0f};
    // The first of equal maxima wins, so index 1 and not 2. A count of zero gives 0 as well, so
    // callers cannot tell it from a real hit on class 0.
    EXPECT_EQ(hd::argmax(tie, 4), 1);
    EXPECT_EQ(hd::argmax(tie, 1), 0);
    EXPECT_EQ(hd::argmax(tie, 0), 0);

    std::vector<float> scratch;
    // Confidence is 1 - entropy / log(n). For a single class log(1) is 0 and the quotient would be
    // undefined, so the result is exactly 1.
    EXPECT_EQ(hd::token_confidence(tie, 1, scratch), 1.0f);
    const float flat[] = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_NEAR(hd::token_confidence(flat, 4, scratch), 0.0f, 1e-6);
    const float two[] = {std::log(3.0f), 0.0f};  // p = 3/4, 1/4
    // The entropy is about 0.562 and log(2) about 0.693, which makes the confidence about 0.189. A
    // flat distribution reaches the maximum entropy and so gives 0.
    const double h = -(0.75 * std::log(0.75) + 0.25 * std::log(0.25));
    EXPECT_NEAR(hd::token_confidence(two, 2, scratch), 1.0 - h / std::log(2.0), 1e-6);

    // exp(1000) overflows, so the second row works only if the row's maximum is subtracted first:
    // 0, 0, -2000 sums to 2, and the first entry becomes -log(2).
    std::vector<float> rows = {1.0f, 2.0f, 3.0f, 1000.0f, 1000.0f, -1000.0f};
    hd::log_softmax_rows(rows.data(), 2, 3);
    for (int r = 0; r < 2; ++r) {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) sum += std::exp(static_cast<double>(rows[r * 3 + i]));
        EXPECT_NEAR(sum, 1.0, 1e-6) << r;
    }
    EXPECT_NEAR(rows[3], -std::log(2.0f), 1e-6);  // large logits stay finite

    testing::LogCapture log;
    std::vector<float> out;
    EXPECT_FALSE(hd::read_tensor_f32(nullptr, "parakeet", out));
    EXPECT_TRUE(log.has("parakeet decoder: read_tensor_to_f32: null tensor")) << log.dump();

    hd::LstmState s;
    // reset takes the layer count and then the hidden size; shaped is true only when both match,
    // so a state made for another model is recognised.
    s.reset(2, 3);
    EXPECT_TRUE(s.shaped(2, 3));
    EXPECT_FALSE(s.shaped(2, 4));
    EXPECT_FALSE(s.shaped(1, 3));
}

}  // namespace
}  // namespace harkwell::blocks_test::host_decode_test
