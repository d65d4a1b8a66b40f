// Parakeet on the kit's tiny models (one per head: tdt with regular attention, rnnt with chunked attention and
// causal subsampling, ctc with limited context): load and its refusals, the folded batch norms, the encoder
// and the greedy ids against torch, the host decoders on crafted logits, transcript assembly, batched runs
// against one-shot runs and the road through harkwell_cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/parakeet/parakeet.h"
#include "models/sortformer/sortformer.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::parakeet_test {
namespace {

namespace pk = harkwell::parakeet;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "parakeet";
const char * const kHeads[] = {"tdt", "rnnt", "ctc"};

std::string tiny_model(const std::string & head) { return kit_dir(kFamily) + "/tiny_" + head + ".gguf"; }
std::vector<float> kit_f32(const std::string & name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// The edit's label joins head and edit name, so the one edit "all_f16" applied to three heads asks
// for three differently named copies, "parakeet_tdt_all_f16" and so on. The kit's own model is the
// source and is named by its head alone.
std::string edited(const std::string & head, const std::string & name, const ModelEdit & edit) {
    return edited_copy(tiny_model(head), "parakeet_" + head + "_" + name, edit);
}

// Both casts are unchecked. They hold only after a load of a parakeet file has succeeded: a
// refused load leaves the model null, as the refusal test expects, and dereferencing it here would
// be undefined. That is why the tests assert on l.status before they call either helper.
const pk::ParakeetModel & model_of(const Loaded & l) { return static_cast<const pk::ParakeetModel &>(*l.model); }
pk::ParakeetSession & session_of(const Loaded & l) { return static_cast<pk::ParakeetSession &>(*l.session); }

// Sets an environment variable for the lifetime of a scope, so that a test which stops early at a
// failed ASSERT still removes it. The destructor unsets the variable instead of putting an earlier
// value back. Copying is deleted because the first copy to die would unset the variable while the
// other still counts on it.
class EnvVar {
public:
    EnvVar(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    ~EnvVar() { unsetenv(name_); }
    EnvVar(const EnvVar &) = delete;
    EnvVar & operator=(const EnvVar &) = delete;

private:
    // Only the pointer is kept, and the destructor reads it again, so the name must outlive the
    // object. The string literals used in this document do.
    const char * name_;
};

// Reads the decoder's own output, before locale tags and control tokens are stripped for the
// transcript. The lists can therefore be longer than those taken from s.tokens, and the two kinds
// must not be compared with each other.
std::vector<int32_t> ids_of(const pk::ParakeetSession & s) {
    std::vector<int32_t> ids;
    for (const pk::TdtToken & t : s.raw_tokens) ids.push_back(t.token);
    return ids;
}

// ---------------------------------------------------------------- load

TEST(ParakeetLoad, TinyModelsLoadWithTheirCapabilities) {
    for (const char * head : kHeads) {
        Loaded l(tiny_model(head));
        ASSERT_EQ(l.status, HARKWELL_OK) << head;
        EXPECT_STREQ(harkwell_model_arch_string(l.model), "parakeet");
        EXPECT_EQ(l.model->variant, std::string(head) + "-test");
        EXPECT_TRUE(harkwell_model_supports(l.model, 3));
        EXPECT_FALSE(harkwell_model_supports(l.model, HARKWELL_FEATURE_DIARIZATION));
        harkwell_capabilities caps;
        harkwell_capabilities_init(&caps);
        ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
        EXPECT_EQ(caps.sample_rate, 16000u);
        EXPECT_EQ(caps.timestamps, 4);
        EXPECT_FALSE(caps.translate);
        // Only the chunked model with both context sides set streams.
        EXPECT_EQ(caps.streaming, std::string(head) == "rnnt") << head;
        const auto & m = model_of(l);
        // The numeric values are pinned here: tdt is 0, rnnt is 1 and ctc is 2. The blank id below
        // is the same 19 for all three heads.
        EXPECT_EQ(m.host_decoder.head_kind, std::string(head) == "tdt" ? 0 : std::string(head) == "rnnt" ? 1 : 2);
        EXPECT_EQ(m.host_decoder.blank_id, 19);
        // The stream extensions follow the attention layout.
        const bool chunked = m.hp.att_context_style == pk::kChunkedLimited;
        // The two numbers are the default kinds of PkstExt and PkbsExt further down. The
        // cache-aware kind is accepted in the stream slot of the chunked model alone, the buffered
        // kind by none of these three, and the run slot turns down even the kind that the stream
        // slot takes: slot and kind are judged together.
        EXPECT_EQ(pk::accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_STREAM, 0x54534B50), chunked);
        EXPECT_FALSE(pk::accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_STREAM, 0x53424B50));
        EXPECT_FALSE(pk::accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_RUN, 0x54534B50));
    }
}

TEST(ParakeetLoad, KeyDefaultsAndAcceptedVariations) {
    {  // no head kind: tdt, max_symbols 10 without its key
        Loaded l(edited("tdt", "defaults", [](GgufEdit & e) {
            e.remove("stt.parakeet.head_kind").remove("stt.parakeet.tdt.max_symbols").remove("stt.variant");
        }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        // Removing the key gives the same head as the file had before, so this shows that a
        // missing head kind is not an error. An unknown one is, as the "head_kind" refusal below
        // shows, and missing durations are refused for tdt as well.
        EXPECT_EQ(model_of(l).hp.head_kind, pk::kTdt);
        EXPECT_EQ(model_of(l).hp.max_symbols, 10);
        EXPECT_EQ(l.model->variant, "tdt-0.6b-v2");
    }
    {  // zero prompts: the other prompt keys are not read
        Loaded l(edited("ctc", "no_prompt", [](GgufEdit & e) {
            e.u32("stt.parakeet.prompt.num_prompts", 0).u32("stt.parakeet.prompt.hidden", 0);
        }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_FALSE(model_of(l).hp.has_prompt);
    }
    {  // a causal convolution context (left + right = kernel - 1) runs
        Loaded l(edited("ctc", "causal_conv", [](GgufEdit & e) {
            // The kernel is 5, so left and right must add up to 4; here that is 4 + 0. The table
            // below has the counterpart 3 + 3 = 6, which is refused.
            e.i32("stt.parakeet.encoder.conv_context_left", 4).i32("stt.parakeet.encoder.conv_context_right", 0);
        }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        const std::vector<float> a = kit_f32("audio_a.f32");
        // Loading checks the context values but does not show that the encoder works with a
        // one-sided convolution, so the model also has to get through a run.
        EXPECT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
    }
    {  // a disabled embedded diariser is no diariser
        // The same key set to true makes this file a refusal ("diarizer_missing" below), because
        // the model then has to bring its diariser along. With false the load goes through and the
        // pointer stays null.
        Loaded l(edited("ctc", "diar_off", [](GgufEdit & e) { e.boolean("stt.parakeet.diarizer.embedded", false); }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(model_of(l).diarizer, nullptr);
    }
}

// One damaged file and what the loader must say about it. The name serves twice, as the label of
// the edited copy and as the googletest parameter name, so it has to be unique in the table and
// made of letters, digits and underscores. The head picks the kit model that is edited, and the
// message is the text looked for in the captured log.
struct Refusal {
    const char * name;
    const char * head;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class ParakeetRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(ParakeetRefusal, DamagedFileIsRefusedWithFourAndNamed) {
    const Refusal & r = GetParam();
    // The capture has to exist before the load, since the refusal is logged while Loaded is being
    // constructed. The status alone would not do: all the rows expect the same code, and only the
    // message tells whether the intended check fired.
    LogCapture logs;
    Loaded l(edited(r.head, r.name, r.edit));
    EXPECT_EQ(l.status, HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(l.model, nullptr);
    EXPECT_TRUE(logs.has(r.message)) << r.name << "\n" << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParakeetRefusal,
    ::testing::Values(
        Refusal{"n_heads_zero", "tdt", [](GgufEdit & e) { e.u32("stt.parakeet.encoder.n_heads", 0); },
                "encoder hparams must be positive"},
        Refusal{"n_heads_odd", "tdt", [](GgufEdit & e) { e.u32("stt.parakeet.encoder.n_heads", 3); },
                "encoder d_model (16) not divisible by n_heads (3)"},
        Refusal{"d_model_wrong_type", "tdt", [](GgufEdit & e) { e.str("stt.parakeet.encoder.d_model", "16"); },
                "required KV \"stt.parakeet.encoder.d_model\" missing or wrong type"},
        Refusal{"subsampling_4", "tdt", [](GgufEdit & e) { e.u32("stt.parakeet.encoder.subsampling_factor", 4); },
                "unsupported subsampling_factor=4"},
        Refusal{"head_kind", "tdt", [](GgufEdit & e) { e.str("stt.parakeet.head_kind", "las"); },
                "unsupported head_kind \"las\""},
        Refusal{"durations_missing", "tdt", [](GgufEdit & e) { e.remove("stt.parakeet.tdt.durations"); },
                "\"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        Refusal{"durations_negative", "tdt",
                [](GgufEdit & e) { e.i32_array("stt.parakeet.tdt.durations", {0, 1, -2, 3, 4}); },
                "durations contains negative value -2"},
        Refusal{"durations_length", "tdt", [](GgufEdit & e) { e.i32_array("stt.parakeet.tdt.durations", {0, 1}); },
                "durations length (2) must equal joint.num_extra_outputs (5)"},
        Refusal{"max_symbols_huge", "tdt", [](GgufEdit & e) { e.u32("stt.parakeet.tdt.max_symbols", 0x80000000u); },
                "max_symbols must be >= 0"},
        Refusal{"joint_activation", "tdt", [](GgufEdit & e) { e.str("stt.parakeet.joint.activation", "gelu"); },
                "unsupported joint activation \"gelu\""},
        Refusal{"rnnt_extra_outputs", "rnnt", [](GgufEdit & e) { e.u32("stt.parakeet.joint.num_extra_outputs", 2); },
                "head_kind=rnnt requires joint.num_extra_outputs=0 (got 2)"},
        Refusal{"pred_vocab_one", "tdt", [](GgufEdit & e) { e.u32("stt.parakeet.predictor.vocab", 1); },
                "predictor hparams must be positive"},
        Refusal{"sample_rate_zero", "ctc", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); },
                "parakeet: KV \"stt.frontend.sample_rate\" = 0"},
        Refusal{"win_beyond_fft", "ctc", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 600); },
                "frontend win_length (600) > n_fft (512)"},
        Refusal{"n_fft_not_pow2", "ctc", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 500).u32("stt.frontend.win_length", 400); },
                "must be a power of 2"},
        Refusal{"mel_band", "ctc", [](GgufEdit & e) { e.f32("stt.frontend.f_min", 9000.0f); }, "mel band invalid"},
        Refusal{"dither", "ctc", [](GgufEdit & e) { e.f32("stt.frontend.dither", -1.0f); }, "dither must be >= 0"},
        Refusal{"frontend_type", "ctc", [](GgufEdit & e) { e.str("stt.frontend.type", "fbank"); },
                "unsupported frontend type \"fbank\""},
        Refusal{"window", "ctc", [](GgufEdit & e) { e.str("stt.frontend.window", "hamming"); },
                "unsupported frontend window \"hamming\""},
        Refusal{"normalize", "ctc", [](GgufEdit & e) { e.str("stt.frontend.normalize", "global"); },
                "unsupported frontend normalize \"global\""},
        Refusal{"conv_norm", "ctc", [](GgufEdit & e) { e.str("stt.parakeet.encoder.conv_norm_type", "group_norm"); },
                "unsupported conv_norm_type \"group_norm\""},
        Refusal{"style", "ctc", [](GgufEdit & e) { e.str("stt.parakeet.encoder.att_context_style", "causal"); },
                "unsupported att_context_style \"causal\""},
        Refusal{"rc_without_lists", "ctc",
                [](GgufEdit & e) { e.str("stt.parakeet.encoder.att_context_style", "chunked_limited_with_rc"); },
                "got 0/0/0 entries"},
        Refusal{"choices_empty", "ctc",
                [](GgufEdit & e) { e.i32_array("stt.parakeet.encoder.att_context_size_choices", {}); },
                "att_context_size_choices has odd length 0"},
        Refusal{"choices_inconsistent", "ctc",
                [](GgufEdit & e) { e.i32_array("stt.parakeet.encoder.att_context_size_choices", {4, 3}); },
                "att_context_size_choices[0] = (4, 3) but att_context_left/right = (4, 2)"},
        Refusal{"menu_right_huge", "rnnt",
                [](GgufEdit & e) { e.i32_array("stt.parakeet.encoder.att_context_size_choices", {8, 1, 8, 1 << 30}); },
                "att_context_size_choices entry 1073741824 out of range"},
        Refusal{"rc_menu_huge", "rnnt_rc",
                [](GgufEdit & e) { e.i32_array("stt.parakeet.encoder.att_chunk_chunk_choices", {2, 1 << 30}); },
                "att_chunk_chunk_choices entry 1073741824 out of range"},
        Refusal{"att_left_huge", "ctc", [](GgufEdit & e) { e.i32("stt.parakeet.encoder.att_context_left", 1 << 30); },
                "stt.parakeet.encoder.att_context_left = 1073741824 out of range"},
        Refusal{"conv_context", "ctc",
                [](GgufEdit & e) {
                    // The sum would not fit the kernel either, but the message looked for is the
                    // one about the range of the left value. The next row keeps both values small,
                    // so that the sum is what gets refused.
                    e.i32("stt.parakeet.encoder.conv_context_left", 100000).i32("stt.parakeet.encoder.conv_context_right", 0);
                },
                "conv_context_left = 100000 out of range"},
        Refusal{"conv_context_sum", "ctc",
                [](GgufEdit & e) {
                    // 3 + 3 = 6, while a kernel of 5 needs 5 - 1 = 4.
                    e.i32("stt.parakeet.encoder.conv_context_left", 3).i32("stt.parakeet.encoder.conv_context_right", 3);
                },
                "conv_context (3, 3) does not match conv_kernel 5"},
        // A chunked model without a right context would leave attention rows with nothing to attend to.
        Refusal{"chunked_no_right", "rnnt", [](GgufEdit & e) { e.i32("stt.parakeet.encoder.att_context_right", -1); },
                "chunked_limited needs att_context_right >= 0"},
        Refusal{"prompt_activation", "ctc",
                [](GgufEdit & e) {
                    // Prompts are switched on with a count of two and a list of indices, but
                    // without the list of locales the indices belong to. The refusal looked for is
                    // the one about the missing locales.
                    e.u32("stt.parakeet.prompt.num_prompts", 2).u32("stt.parakeet.prompt.hidden", 4);
                    e.str("stt.parakeet.prompt.field", "lang").str("stt.parakeet.prompt.activation", "tanh");
                    e.i32_array("stt.parakeet.prompt.dictionary.indices", {0});
                },
                "dictionary.locales is required when prompt.num_prompts > 0"},
        Refusal{"spk_kernel_layer", "ctc",
                [](GgufEdit & e) {
                    // The value 1 itself is turned down here. The following row lists nothing but
                    // layer 0, and there the repetition is what is refused.
                    e.i32_array("stt.parakeet.encoder.spk_kernel_layers", {1});
                    e.str("stt.parakeet.encoder.spk_kernel_type", "ff");
                },
                "spk_kernel_layers entry 1 unsupported"},
        // One kernel per listed layer: a list that names layer 0 a thousand times would overflow the graph.
        Refusal{"spk_kernel_twice", "ctc",
                [](GgufEdit & e) {
                    // The round brackets matter: they build 1001 entries of value 0. With braces
                    // the vector would hold the two entries 1001 and 0, and the message about 1001
                    // repeats could not come up.
                    e.i32_array("stt.parakeet.encoder.spk_kernel_layers", std::vector<int32_t>(1001, 0));
                    e.str("stt.parakeet.encoder.spk_kernel_type", "ff");
                },
                "spk_kernel_layers lists layer 0 1001 times"},
        // The diariser switch and its prefix are type-checked instead of read through a mistyped getter.
        Refusal{"diarizer_flag_type", "ctc", [](GgufEdit & e) { e.u32("stt.parakeet.diarizer.embedded", 1); },
                "\"stt.parakeet.diarizer.embedded\" has wrong type"},
        Refusal{"diarizer_prefix_type", "ctc",
                [](GgufEdit & e) {
                    // The switch is a proper boolean set to true, so that the prefix is needed at
                    // all. The prefix is then an integer where a string is expected.
                    e.boolean("stt.parakeet.diarizer.embedded", true).u32("stt.parakeet.diarizer.tensor_prefix", 7);
                },
                "stt.parakeet.diarizer.tensor_prefix"},
        Refusal{"diarizer_missing", "ctc", [](GgufEdit & e) { e.boolean("stt.parakeet.diarizer.embedded", true); },
                "sortformer"},
        Refusal{"missing_lstm", "tdt", [](GgufEdit & e) { e.drop("pred.lstm.0.Wx"); }, "pred.lstm.0.Wx"},
        Refusal{"joint_out_shape", "rnnt", [](GgufEdit & e) { e.replace("joint.out.weight", GGML_TYPE_F32, {12, 7}); },
                "joint.out.weight"},
        Refusal{"ctc_one_class", "ctc", [](GgufEdit & e) { e.replace("head.ctc.weight", GGML_TYPE_F32, {1, 16, 1}); },
                "head.ctc.weight vocab+1 (=1) must be > 1"},
        Refusal{"bn_var_type", "tdt", [](GgufEdit & e) { e.retype("enc.blocks.1.conv.bn.running_var", GGML_TYPE_F16); },
                "enc.blocks.1.conv.bn.running_var"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(ParakeetLoad, BatchNormsAreFoldedAndF16PointwiseWeightsPromoted) {
    Loaded l(edited("tdt", "f16", [](GgufEdit & e) {
        // Retypes the point-wise kernels alone. Their biases lack the ".weight" ending and stay as
        // they are, and so do the batch-norm statistics, whose F16 form the loader refuses (see
        // "bn_var_type" above).
        e.retype_if([](const std::string & n, const ggml_tensor *) { return n.find(".conv.pointwise") != std::string::npos &&
                                                                           n.ends_with(".weight"); },
                    GGML_TYPE_F16);
    }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    ASSERT_EQ(m.w.blocks.size(), 2u);
    for (const auto & b : m.w.blocks) {
        // On the CPU the F16 point-wise kernels run as F32 copies.
        EXPECT_EQ(b.view.pointwise1_w->type, GGML_TYPE_F32);
        EXPECT_EQ(b.view.pointwise2_w->type, GGML_TYPE_F32);
        const int64_t D = m.hp.d_model;
        std::vector<float> w(D), bias(D), mean(D), var(D), scale(D), shift(D);
        // Tensor data may live in a backend buffer, so it is copied out to host vectors instead of
        // being read through a pointer. The byte count takes the tensors to be F32 with one value
        // per channel; another type would make these reads meaningless.
        ggml_backend_tensor_get(b.bn_weight, w.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.bn_bias, bias.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.bn_mean, mean.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.bn_var, var.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.view.bn_scale, scale.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.view.bn_shift, shift.data(), 0, D * sizeof(float));
        for (int64_t i = 0; i < D; ++i) {
            // Batch norm at inference is w * (x - mean) / sqrt(var + 1e-5) + bias, which is a
            // plain x * scale + shift with scale = w / sqrt(var + 1e-5) and shift = bias - mean *
            // scale. With w = 2, var = 4, mean = 3 and bias = 0.5, scale comes to about 1 and
            // shift to about -2.5. The sum under the root is taken in double so that the reference
            // adds little rounding of its own.
            const double s = w[i] / std::sqrt(static_cast<double>(var[i]) + 1e-5);
            // The tolerance grows with the value and has a small fixed part, so that a channel
            // with a scale of 0 or close to it can still pass.
            EXPECT_NEAR(scale[i], s, 1e-6 * std::fabs(s) + 1e-7);
            EXPECT_NEAR(shift[i], bias[i] - mean[i] * s, 1e-6);
        }
    }
    // A layer-norm model keeps no folded statistics.
    Loaded ln(tiny_model("rnnt"));
    ASSERT_EQ(ln.status, HARKWELL_OK);
    // The null pointer marks the other branch: this model's convolution module has a layer norm
    // weight in its place, checked on the next line.
    EXPECT_EQ(model_of(ln).w.blocks[0].view.bn_scale, nullptr);
    EXPECT_NE(model_of(ln).w.blocks[0].view.conv_ln_w, nullptr);
}

// ---------------------------------------------------------------- encoder and greedy ids against torch

TEST(ParakeetRun, EncoderAndGreedyIdsMatchTorchForEveryHead) {
    const auto g = golden(kFamily);
    const std::vector<float> a = kit_f32("audio_a.f32"), b = kit_f32("audio_b.f32");
    for (const char * head : kHeads) {
        const auto & gh = g[head];
        Loaded l(tiny_model(head));
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run(l, a), HARKWELL_OK) << head;
        const auto & s = session_of(l);
        EXPECT_LE(rel_error(s.enc_out_host, kit_f32(std::string("enc_") + head + "_a.f32")), 1e-4) << head;
        // A copy is needed, not a reference: s is the live session, and the runs that follow
        // overwrite enc_out_host. The comparison at the end of the loop would otherwise hold the
        // output against itself.
        const std::vector<float> flash = s.enc_out_host;
        // Clip "a" is decoded a second time and "b" follows on the same session, so anything that
        // one run left behind for the next would show up as wrong ids, frames or durations.
        for (const auto & [clip, pcm] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
            ASSERT_EQ(run(l, *pcm), HARKWELL_OK);
            const auto & want = gh["runs"][clip];
            EXPECT_EQ(ids_of(s), want["ids"].get<std::vector<int32_t>>()) << head << " " << clip;
            std::vector<int32_t> frames, durations;
            for (const auto & t : s.raw_tokens) {
                frames.push_back(t.frame);
                durations.push_back(t.duration);
            }
            EXPECT_EQ(frames, want["frames"].get<std::vector<int32_t>>()) << head << " " << clip;
            EXPECT_EQ(durations, want["durations"].get<std::vector<int32_t>>()) << head << " " << clip;
            const auto conf = want["confidence"].get<std::vector<float>>();
            // The loop stops at the shorter of the two lists, because the id check above is an
            // EXPECT and lets the test go on after a length mismatch. Without the second bound,
            // such a failure would turn into a read past the end.
            for (size_t i = 0; i < conf.size() && i < s.raw_tokens.size(); ++i)
                EXPECT_NEAR(s.raw_tokens[i].confidence, conf[i], 1e-3) << head;
        }
        // The plain attention path gives the fused one's output.
        EnvVar no_flash("HARKWELL_NO_FLASH", "1");
        // The variable is set in the scope of the loop body, so it is gone again when this head is
        // done and the next head starts on the default path.
        ASSERT_EQ(run(l, a), HARKWELL_OK);
        EXPECT_LE(rel_error(s.enc_out_host, flash), 1e-4) << head;
    }
}

// Speaker kernels and the prompt network: the plain run with a language, and one supervised pass that keeps
// some frames and weights them by speaker activity.
TEST(ParakeetRun, SpeakerKernelsAndPromptMatchTorch) {
    const auto g = golden(kFamily)["ctc_mt"];
    const std::vector<float> a = kit_f32("audio_a.f32");
    Loaded l(tiny_model("ctc_mt"));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.language = "de-DE";
    // This language is in the model's dictionary, so its prompt goes into the encoder, and the
    // output is compared with the reference made for the plain run. Then a language outside the
    // dictionary has to be refused with a status of its own and named in the log, not replaced by
    // some default.
    ASSERT_EQ(run(l, a, &p), HARKWELL_OK);
    EXPECT_LE(rel_error(s.enc_out_host, kit_f32("enc_ctc_mt_plain.f32")), 1e-4);
    {
        LogCapture logs;
        p.language = "fr";
        EXPECT_EQ(run(l, a, &p), HARKWELL_ERR_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(logs.has("language \"fr\" not in prompt dictionary"));
    }
    // Mode 1 weights the frames through the model's speaker kernels; the mode 0 passes further
    // down mask the features instead. The pass carries the speaker's own activity, the activity of
    // the others and the encoder frames to keep.
    pk::MultitalkerPass pass;
    pass.mode = 1;
    pass.spk_probs = g["spk"].get<std::vector<float>>();
    pass.bg_probs = g["bg"].get<std::vector<float>>();
    pass.frames = g["keep"].get<std::vector<int32_t>>();
    pass.frames.push_back(99);  // beyond the encoder: dropped
    // The parameters still hold the refused "fr" from above. A null language falls back to the
    // dictionary's first entry, as resolve_prompt_id does in the inputs test.
    p.language = nullptr;       // the first dictionary entry
    s.clear_result();
    // The inner function is called directly because a pass cannot be handed over through the
    // ordinary run. That is also why the result is cleared by hand one line earlier.
    ASSERT_EQ(pk::run_one_shot_inner(s, m, a.data(), static_cast<int32_t>(a.size()), p, &pass), HARKWELL_OK);
    EXPECT_LE(rel_error(s.enc_out_host, kit_f32("enc_ctc_mt_pass.f32")), 1e-4);
}

TEST(ParakeetRun, HalfPrecisionWeightsGiveTheSameIds) {
    const auto g = golden(kFamily);
    const std::vector<float> a = kit_f32("audio_a.f32");
    for (const char * head : kHeads) {
        Loaded l(edited(head, "all_f16", [](GgufEdit & e) {
            // The second dimension tells matrices from vectors: a norm weight has ne[1] equal to 1
            // and stays F32, which matters because the loader insists on the type of its
            // batch-norm tensors. Wider weights become half precision.
            e.retype_if([](const std::string & n, const ggml_tensor * t) { return n.ends_with(".weight") && t->ne[1] > 1; },
                        GGML_TYPE_F16);
        }));
        ASSERT_EQ(l.status, HARKWELL_OK) << head;
        ASSERT_EQ(run(l, a), HARKWELL_OK);
        // Half precision keeps 11 significant bits, so a single weight can be off by about 5e-4 of
        // its value, which is already more than the 1e-4 asked of the F32 models. The limit is
        // therefore 1e-2 here, while the greedy ids must still agree exactly.
        EXPECT_LE(rel_error(session_of(l).enc_out_host, kit_f32(std::string("enc_") + head + "_a.f32")), 1e-2);
        EXPECT_EQ(ids_of(session_of(l)), g[head]["runs"]["a"]["ids"].get<std::vector<int32_t>>()) << head;
    }
}

// ---------------------------------------------------------------- batched runs

// A batch appends its results: the caller empties the list first, as the run entry does.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    // Calls the architecture's batch function directly, which skips whatever the public entry does
    // beforehand. Without this line the results of an earlier batch would stay in front, and the
    // size checks as well as the indices in the test would be off. The two vectors must have the
    // same length, as the item count is taken from pcm alone.
    session_of(l).batch_results.clear();
    return pk::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
}

std::vector<float> tiled(const std::vector<float> & pcm, size_t n) {
    std::vector<float> out(n);
    // Repeats the clip until n samples are filled: 3 samples stretched to 5 give 0, 1, 2, 0, 1.
    // The clip must not be empty, since the remainder by zero is undefined.
    for (size_t i = 0; i < n; ++i) out[i] = pcm[i % pcm.size()];
    return out;
}

TEST(ParakeetBatch, PaddedAndEqualBatchesGiveTheOneShotTokens) {
    const std::vector<float> a = kit_f32("audio_a.f32"), b = kit_f32("audio_b.f32");
    // 1000 and 600 mel frames.
    const std::vector<float> longer = tiled(a, 159840), shorter = tiled(b, 95840);
    for (const char * head : kHeads) {
        Loaded l(tiny_model(head));
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        std::vector<std::string> serial;
        std::vector<std::vector<int32_t>> serial_ids;
        // The expected values come from one-shot runs on the same session, in the order longer,
        // shorter, plain clip. Text and ids are copied out at once, as the next run replaces them.
        // Index 2 is the one used for the equal-length batches below.
        for (const auto * pcm : {&longer, &shorter, &a}) {
            ASSERT_EQ(run(l, *pcm), HARKWELL_OK);
            serial.push_back(harkwell_full_text(l.session));
            std::vector<int32_t> ids;
            for (int32_t i = 0; i < harkwell_n_tokens(l.session); ++i) ids.push_back(s.tokens[static_cast<size_t>(i)].id);
            serial_ids.push_back(ids);
        }
        if (std::string(head) == "tdt") {
            // Subsampling is by 8: 1000 / 8 = 125 and 600 / 8 = 75. In the batch the shorter item
            // thus has 50 encoder frames of padding behind it, which must reach neither its
            // attention nor its tokens.
            EXPECT_EQ(pk::encoder_frames(model_of(l).hp, 1000), 125);
            EXPECT_EQ(pk::encoder_frames(model_of(l).hp, 600), 75);
        }
        ASSERT_EQ(run_batch(l, {longer.data(), shorter.data()}, {159840, 95840}), HARKWELL_OK) << head;
        ASSERT_EQ(s.batch_results.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(s.batch_results[i].status, HARKWELL_OK);
            // Results come back in the order of the inputs. Text and ids have to be identical to
            // the one-shot run, not merely close, so a frame of padding that leaks into the
            // decoder is enough to fail.
            EXPECT_EQ(s.batch_results[i].full_text, serial[i]) << head << " item " << i;
            std::vector<int32_t> ids;
            for (const auto & t : s.batch_results[i].tokens) ids.push_back(t.id);
            EXPECT_EQ(ids, serial_ids[i]) << head << " item " << i;
        }
        // Equal lengths need no masks; an item without audio sends the batch through one-shot runs.
        const int32_t na = static_cast<int32_t>(a.size());
        ASSERT_EQ(run_batch(l, {a.data(), a.data()}, {na, na}), HARKWELL_OK);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[1].full_text, serial[2]);
        ASSERT_EQ(run_batch(l, {a.data(), nullptr}, {na, 0}), HARKWELL_OK);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].full_text, serial[2]);
        // One unusable item does not fail the call: the batch returns OK, the good item keeps its
        // transcript, and the error is found only in the status of the item concerned. Callers
        // have to look at both.
        EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    }
}

// ---------------------------------------------------------------- host decoders on crafted logits

// A head whose joint passes each encoder row through as its logits (identity projections, a silent
// predictor): a frame's row is exactly the logits the decoder sees.
pk::HostDecoderWeights crafted(int kind, int V, std::vector<int32_t> durations, int max_symbols) {
    pk::HostDecoderWeights dw;
    dw.head_kind = kind;
    // A joint row has the V token logits first and one logit per duration after them. For ctc and
    // rnnt the duration list is empty in these tests and N equals V.
    const int N = V + static_cast<int>(durations.size());
    dw.d_enc = N;
    dw.durations = std::move(durations);
    dw.max_symbols = max_symbols;
    if (kind == pk::kCtc) {
        dw.n_classes = V;
        dw.blank_id = V - 1;
        dw.ctc_weight.assign(static_cast<size_t>(V * N), 0.0f);
        // An identity matrix: class i reads column i of the encoder row and nothing else, and the
        // bias is zero. The blank is the last class, as in the transducer heads below.
        for (int i = 0; i < V; ++i) dw.ctc_weight[static_cast<size_t>(i * N + i)] = 1.0f;
        dw.ctc_bias.assign(static_cast<size_t>(V), 0.0f);
        return dw;
    }
    dw.pred_hidden = 2;
    dw.pred_vocab = V;
    dw.blank_id = V - 1;
    // The embedding and the LSTM weights are not zero, so the predictor state really moves when a
    // token is emitted. It just has no way into the logits, because pred_w further down is zero.
    dw.embed.assign(static_cast<size_t>(V * 2), 0.5f);
    host_decode::LstmLayer layer;
    layer.n_in = layer.hidden = 2;
    // An LSTM has four gates' worth of weights: 4 * 2 hidden * 2 inputs = 16 for either matrix and
    // 4 * 2 = 8 for the bias. The sizes follow n_in and hidden set one line above and have to
    // change with them.
    layer.wx.assign(16, 0.1f);
    layer.wh.assign(16, 0.1f);
    layer.bias.assign(8, 0.0f);
    dw.layers = {layer};
    auto & j = dw.joint;
    j.d_enc = N;
    j.d_pred = 2;
    j.hidden = N;
    j.n_out = N;
    // ReLU leaves the zeros and ones of the crafted rows untouched, which keeps the joint an
    // identity. A negative logit would be cut to 0, so rows written for this head should not
    // contain any.
    j.activation = host_decode::JointActivation::Relu;
    j.enc_w.assign(static_cast<size_t>(N * N), 0.0f);
    j.out_w.assign(static_cast<size_t>(N * N), 0.0f);
    for (int i = 0; i < N; ++i) j.enc_w[static_cast<size_t>(i * N + i)] = j.out_w[static_cast<size_t>(i * N + i)] = 1.0f;
    j.enc_b.assign(static_cast<size_t>(N), 0.0f);
    j.pred_w.assign(static_cast<size_t>(N * 2), 0.0f);
    j.pred_b.assign(static_cast<size_t>(N), 0.0f);
    j.out_b.assign(static_cast<size_t>(N), 0.0f);
    return dw;
}

// Rows of N logits: token `k` (V tokens, the last the blank) and duration index `d` win with 1 against 0.
std::vector<float> rows(int V, int n_dur, const std::vector<std::pair<int, int>> & picks) {
    const int N = V + n_dur;
    std::vector<float> enc(picks.size() * static_cast<size_t>(N), 0.0f);
    for (size_t t = 0; t < picks.size(); ++t) {
        // The second number of a pick is an index into the duration list, not a duration. With V =
        // 4 and three durations, the pick (0, 2) sets columns 0 and 6 to 1. Without durations it
        // is ignored, so ctc and rnnt cases write 0 there.
        enc[t * N + static_cast<size_t>(picks[t].first)] = 1.0f;
        if (n_dur > 0) enc[t * N + static_cast<size_t>(V + picks[t].second)] = 1.0f;
    }
    return enc;
}

// A decoded token without its confidence, which lets the expected sequences be written as plain
// integers and compared exactly.
struct Frame {
    int32_t token, frame, duration;
    bool operator==(const Frame &) const = default;
};

std::vector<Frame> frames_of(const std::vector<pk::TdtToken> & toks) {
    std::vector<Frame> out;
    for (const auto & t : toks) out.push_back({t.token, t.frame, t.duration});
    return out;
}

TEST(ParakeetDecode, CraftedTdtRnntAndCtcSequences) {
    constexpr int V = 4, B = V - 1;  // tokens 0..2, blank 3
    struct Case {
        const char * name;
        int kind;
        std::vector<int32_t> durations;
        int max_symbols;
        std::vector<std::pair<int, int>> picks;  // (token, duration index) per frame
        harkwell_status status;
        std::vector<Frame> want;
    };
    const std::vector<int32_t> durs{0, 1, 2};
    // Example for the fifth case: frame 0 gives token 0 with duration index 2, which is 2 frames,
    // so frame 1 is skipped and its blank is not looked at. Frame 2 gives token 1 with duration 1,
    // and the input ends. The last two cases share their frames: with a limit of 10 symbols the
    // decoder gets past the blank of duration 0, with no limit it stays there until the iteration
    // cap turns the loop into an error.
    const Case cases[] = {
        {"ctc repeats across a blank", pk::kCtc, {}, 0, {{0, 0}, {0, 0}, {B, 0}, {0, 0}}, HARKWELL_OK, {{0, 0, 1}, {0, 3, 1}}},
        {"ctc one run", pk::kCtc, {}, 0, {{1, 0}, {1, 0}, {1, 0}}, HARKWELL_OK, {{1, 0, 1}}},
        {"rnnt all blank", pk::kRnnt, {}, 10, {{B, 0}, {B, 0}, {B, 0}}, HARKWELL_OK, {}},
        {"rnnt never blank: ten per frame", pk::kRnnt, {}, 10, {{2, 0}, {B, 0}}, HARKWELL_OK,
         std::vector<Frame>(10, Frame{2, 0, 1})},
        {"tdt durations move frames", pk::kTdt, durs, 10, {{0, 2}, {B, 1}, {1, 1}}, HARKWELL_OK, {{0, 0, 2}, {1, 2, 1}}},
        {"tdt token of duration 0 stays; the tenth moves on", pk::kTdt, durs, 10, {{1, 0}, {B, 1}}, HARKWELL_OK,
         std::vector<Frame>(10, Frame{1, 0, 0})},
        {"tdt blank of duration 0 moves one frame", pk::kTdt, durs, 10, {{B, 0}, {2, 1}}, HARKWELL_OK, {{2, 1, 1}}},
        {"tdt without a symbol limit loops into the cap", pk::kTdt, durs, 0, {{B, 0}, {2, 1}}, HARKWELL_ERR_BACKEND, {}},
    };
    for (const Case & c : cases) {
        const pk::HostDecoderWeights dw = crafted(c.kind, V, c.durations, c.max_symbols);
        // The number of durations here has to be the one crafted() was given, or the rows would
        // not be d_enc wide and the decoder would read shifted logits.
        const std::vector<float> enc = rows(V, static_cast<int>(c.durations.size()), c.picks);
        std::vector<pk::TdtToken> out;
        const int T = static_cast<int>(c.picks.size());
        LogCapture logs;
        const harkwell_status s = c.kind == pk::kCtc    ? pk::decode_ctc_greedy(dw, enc.data(), T, dw.d_enc, out)
                                  : c.kind == pk::kRnnt ? pk::decode_rnnt_greedy(dw, enc.data(), T, dw.d_enc, out)
                                                        : pk::decode_tdt_greedy(dw, enc.data(), T, dw.d_enc, out);
        EXPECT_EQ(s, c.status) << c.name;
        // Tokens are compared only after a success. For a failing case the log has to name the
        // iteration cap, which tells this error from other backend errors.
        if (s == HARKWELL_OK) {
            EXPECT_EQ(frames_of(out), c.want) << c.name;
        } else {
            EXPECT_TRUE(logs.has("hit iteration cap (1056)")) << c.name;
        }
    }
}

TEST(ParakeetDecode, TiesArgumentsAndStreamingState) {
    constexpr int V = 4;
    // Equal maxima go to the lower id, for tokens, durations and CTC classes.
    {
        const auto dw = crafted(pk::kTdt, V, {1, 2}, 10);
        // Four token logits and two duration logits. Tokens 0 and 1 tie, and so do both durations;
        // the winners are token 0 and index 0, which stands for a duration of 1 frame. That
        // duration also ends the one-frame input.
        std::vector<float> enc{1, 1, 0, 0, 1, 1};
        std::vector<pk::TdtToken> out;
        ASSERT_EQ(pk::decode_tdt_greedy(dw, enc.data(), 1, dw.d_enc, out), HARKWELL_OK);
        EXPECT_EQ(frames_of(out), (std::vector<Frame>{{0, 0, 1}}));
        const auto ctc = crafted(pk::kCtc, V, {}, 0);
        std::vector<float> e2{0, 1, 1, 0};
        out.clear();
        ASSERT_EQ(pk::decode_ctc_greedy(ctc, e2.data(), 1, ctc.d_enc, out), HARKWELL_OK);
        EXPECT_EQ(frames_of(out), (std::vector<Frame>{{1, 0, 1}}));
    }
    const auto rnnt = crafted(pk::kRnnt, V, {}, 10);
    const std::vector<float> enc = rows(V, 0, {{1, 0}, {3, 0}, {2, 0}});
    std::vector<pk::TdtToken> out;
    // Three refusals with one thing wrong in each: no encoder data, no frames, and a row width
    // that differs from the weights by one. Reading on with the wrong width would run past the end
    // of enc.
    EXPECT_EQ(pk::decode_rnnt_greedy(rnnt, nullptr, 3, rnnt.d_enc, out), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::decode_rnnt_greedy(rnnt, enc.data(), 0, rnnt.d_enc, out), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::decode_rnnt_greedy(rnnt, enc.data(), 3, rnnt.d_enc + 1, out), HARKWELL_ERR_INVALID_ARGUMENT);

    // A stream: a wrongly shaped state starts afresh; frames carry the chunk's offset; the state carries over.
    host_decode::LstmState st;
    // The state is shaped for 3 layers of 7 while the head has 1 layer of 2, and the last token 42
    // lies outside the vocabulary of four. The call has to succeed all the same and leave a state
    // of the right shape.
    st.reset(3, 7);
    int32_t last = 42;
    ASSERT_EQ(pk::decode_rnnt_greedy_streaming(rnnt, enc.data(), 3, rnnt.d_enc, st, last, 100, out), HARKWELL_OK);
    EXPECT_TRUE(st.shaped(1, 2));
    // No crafted frame but the middle one is a blank, so frames 0 and 2 each give ten tokens, the
    // symbol limit. With the offset of 100 they are reported at 100 and 102. The last emitted
    // token, 2, comes back in `last` for the next chunk.
    std::vector<Frame> want = std::vector<Frame>(10, Frame{1, 100, 1});
    want.insert(want.end(), 10, Frame{2, 102, 1});
    EXPECT_EQ(frames_of(out), want);
    EXPECT_EQ(last, 2);
    // A TDT head cannot stream and leaves the state alone.
    const auto tdt = crafted(pk::kTdt, V, {1}, 10);
    // A copy of the state from the stream above, taken before the refused call, so that the
    // comparison shows the refusal came before anything was written.
    const auto before = st.h;
    EXPECT_EQ(pk::decode_rnnt_greedy_streaming(tdt, enc.data(), 1, tdt.d_enc, st, last, 0, out),
              HARKWELL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(st.h, before);
    EXPECT_EQ(last, 2);
}

// ---------------------------------------------------------------- transcript assembly

TEST(ParakeetTranscript, LocaleTagsAndWhitespace) {
    Tokenizer tok;
    tok.pieces = {"<en-US>", "<zho-Hant>", "<e-US>", "<engl-US>", "<en_US>", "<en-USAAA>", "<en-U2>", "<en-U>",
                  "<ab-CD", "\u2581word", "<ctl>"};
    tok.token_types.assign(tok.pieces.size(), 1);
    tok.token_types.back() = 3;
    // The examples mark the edges of the locale pattern. Before the hyphen 2 and 3 letters pass, 1
    // and 4 do not; after it 2 and 4 pass, 1 and 5 do not. An underscore, a digit or a missing
    // closing bracket also fails. The last piece has no locale shape at all and is strippable
    // because of its token type 3.
    const bool want[] = {true, true, false, false, false, false, false, false, false, false, true};
    for (size_t i = 0; i < tok.pieces.size(); ++i)
        EXPECT_EQ(pk::is_strippable_special(tok, static_cast<int32_t>(i)), want[i]) << tok.pieces[i];

    // Only spaces are trimmed and collapsed; the two tabs come through unchanged. A string of
    // nothing but spaces becomes empty.
    const std::pair<const char *, const char *> ws[] = {
        {"  a   b  ", "a b"}, {"     ", ""}, {"a\t\tb", "a\t\tb"}, {"", ""}, {" x", "x"}};
    for (const auto & [in, out] : ws) {
        std::string s = in;
        pk::normalize_transcript_whitespace(s);
        EXPECT_EQ(s, out) << '"' << in << '"';
    }
}

TEST(ParakeetTranscript, TimesWordsStrippingAndGranularity) {
    Loaded l(tiny_model("tdt"));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // Pieces of the kit: 1 "<en-US>", 2 "▁hello", 4 "▁se", 5 "ven", 16 "<|nospeech|>" (control).
    const std::vector<pk::TdtToken> raw{{1, 0.5f, 0, 1}, {5, 0.9f, 3, 1}, {2, 0.8f, 12, 2}, {16, 0.2f, 14, 1},
                                        {4, 0.7f, 15, 1}, {5, 0.6f, 16, 0}};
    struct Case {
        int32_t timestamps;
        bool keep;
        size_t n_tokens, n_words;
        int32_t returned;
    };
    // Requests 4 and 1 both give tokens and words and report 4. Request 3 gives words without
    // tokens, 2 gives the segment alone, and 0 keeps the segment but without times. Keeping
    // special tokens raises the token count from 4 to 6 but not the word count, since neither
    // special piece carries the word marker.
    const Case cases[] = {{4, false, 4, 3, 4}, {1, false, 4, 3, 4}, {3, false, 0, 3, 3}, {2, false, 0, 0, 2},
                          {0, false, 0, 0, 0}, {4, true, 6, 3, 4}};
    for (const Case & c : cases) {
        harkwell_run_params p;
        harkwell_run_params_init(&p);
        p.timestamps = c.timestamps;
        p.keep_special_tokens = c.keep;
        s.clear_result();
        // Each case gets the same raw tokens after a clear, so the counts cannot come from the
        // case before.
        s.raw_tokens = raw;
        ASSERT_EQ(pk::build_result_from_raw_tokens(s, m, p), 0);
        EXPECT_TRUE(s.has_result);
        EXPECT_EQ(s.tokens.size(), c.n_tokens) << c.timestamps;
        EXPECT_EQ(s.words.size(), c.n_words) << c.timestamps;
        EXPECT_EQ(s.returned_timestamps, c.returned);
        ASSERT_EQ(s.segments.size(), 1u);
        // The raw text holds the special pieces in all cases, whether or not they are kept in the
        // final one.
        EXPECT_EQ(s.raw_text, "<en-US>ven hello<|nospeech|> seven");
        if (c.keep) {
            EXPECT_EQ(s.full_text, "<en-US>ven hello<|nospeech|> seven");
            continue;
        }
        EXPECT_EQ(s.full_text, "ven hello seven");
        const auto & seg = s.segments[0];
        EXPECT_EQ(seg.text, s.full_text);
        // The locale tag at frame 0 is stripped and does not count for the start: the first
        // remaining token sits at frame 3, and 3 * 80 = 240 ms. The last token is at frame 16 with
        // duration 0, so the end is 16 * 80 = 1280 ms.
        EXPECT_EQ(seg.t0_ms, c.timestamps == 0 ? 0 : 240);
        EXPECT_EQ(seg.t1_ms, c.timestamps == 0 ? 0 : 1280);
        if (c.returned == 4) {
            // 80 ms frames: frame 12 with duration 2 spans 960..1120.
            EXPECT_EQ(s.tokens[1].t0_ms, 960);
            EXPECT_EQ(s.tokens[1].t1_ms, 1120);
            EXPECT_EQ(s.tokens[3].t1_ms, s.tokens[3].t0_ms);  // duration 0
            // Token 5, "ven", occurs twice and plays two parts: first it opens word 0, because
            // nothing comes before it, then it continues the word begun by "▁se". Indices refer to
            // the list after stripping, which is why "seven" begins at token 2 and not at 4.
            const std::vector<int32_t> word_index{0, 1, 2, 2};
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(s.tokens[i].word_index, word_index[i]);
            EXPECT_EQ(s.words[0].text, "ven");  // a first token without the marker still opens a word
            EXPECT_EQ(s.words[1].text, "hello");
            EXPECT_EQ(s.words[2].text, "seven");
            EXPECT_EQ(s.words[2].token_begin, 2);
            EXPECT_EQ(s.words[2].n_tokens, 2);
            EXPECT_EQ(s.words[1].t1_ms, 1120);
            EXPECT_EQ(seg.n_tokens, 4);
        }
        if (c.returned == 3) {
            // Words exist at this level but the token list is empty, so a word must not claim
            // tokens that are not there.
            EXPECT_EQ(s.words[2].n_tokens, 0);
        }
    }
    // Nothing left after stripping: no result, not even the raw text.
    s.clear_result();
    s.raw_tokens = {{1, 1.0f, 0, 1}, {16, 1.0f, 1, 1}};
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    // The function reports success here as well. Whether there is a transcript is told by
    // has_result alone.
    ASSERT_EQ(pk::build_result_from_raw_tokens(s, m, p), 0);
    EXPECT_FALSE(s.has_result);
    EXPECT_EQ(s.raw_text, "");
    EXPECT_TRUE(s.segments.empty());
}

// ---------------------------------------------------------------- host inputs

TEST(ParakeetInputs, PositionsChunkMasksAndPrompts) {
    pk::ParakeetHParams hp;
    hp.d_model = 4;
    hp.att_context_left = 70;
    hp.att_context_right = 13;
    std::vector<float> table;
    // The table runs from +70 to -13, which is 70 + 13 + 1 = 84 rows. Row 0 is position 70 and row
    // 83 is 70 - 83 = -13. The first column is the sine of the position itself, which makes the
    // ends easy to check.
    pk::fill_pos_emb(hp, 84, table);  // limited regular attention: +70 down to -13
    ASSERT_EQ(table.size(), 84u * 4);
    EXPECT_FLOAT_EQ(table[0], std::sin(70.0f));
    EXPECT_FLOAT_EQ(table[83 * 4], std::sin(-13.0f));
    hp.att_context_style = pk::kChunkedLimited;
    // Chunked attention uses the full range instead: 9 rows are 2 * 5 - 1, so T is 5, and row 4 in
    // the middle is position 0 with sine 0.
    pk::fill_pos_emb(hp, 9, table);  // 2T - 1 rows centred
    EXPECT_FLOAT_EQ(table[4 * 4], 0.0f);
    std::vector<float> mask;
    pk::fill_chunked_mask(hp, 50, mask);  // chunk 14, five chunks back
    // A chunk is the right context plus the frame itself, 13 + 1 = 14. Frame 30 lies in the chunk
    // of frames 28 to 41 and sees all of it, but nothing from 42 on. The left context of 70 is
    // five chunks, which reaches past the start, so all the columns from 0 are open.
    for (int j = 0; j < 50; ++j) EXPECT_EQ(mask[30 * 50 + j] == 0.0f, j <= 41) << j;
    // Blocked entries are a finite number and not minus infinity.
    for (float v : mask) EXPECT_TRUE(std::isfinite(v));

    hp.has_prompt = true;
    hp.num_prompts = 4;
    hp.dictionary_locales = {"en-US", "de-DE"};
    hp.dictionary_indices = {2, 3};
    EXPECT_EQ(pk::resolve_prompt_id(hp, "de-DE"), 3);
    // The lookup wants the whole locale: "de" does not match "de-DE". Without a language the first
    // dictionary index is taken, until an auto id is set, which then wins. With neither left the
    // answer is -1.
    EXPECT_EQ(pk::resolve_prompt_id(hp, "de"), -1);
    EXPECT_EQ(pk::resolve_prompt_id(hp, nullptr), 2);
    hp.auto_id = 1;
    EXPECT_EQ(pk::resolve_prompt_id(hp, ""), 1);
    hp.dictionary_indices.clear();
    hp.auto_id = -1;
    EXPECT_EQ(pk::resolve_prompt_id(hp, nullptr), -1);

    std::vector<float> oh;
    // Four prompts, two frames and three batch items, with a single id that is spread over the
    // whole batch. The flat index is (item * frames + frame) * prompts + prompt, so the prompt
    // runs fastest. An empty id list and the id 4, one past the last prompt, are refused.
    ASSERT_TRUE(pk::fill_prompt_one_hot(oh, 4, 2, 3, {1}));
    for (int b = 0; b < 3; ++b)
        for (int t = 0; t < 2; ++t)
            for (int p = 0; p < 4; ++p) EXPECT_EQ(oh[static_cast<size_t>((b * 2 + t) * 4 + p)], p == 1 ? 1.0f : 0.0f);
    EXPECT_FALSE(pk::fill_prompt_one_hot(oh, 4, 2, 1, {}));
    EXPECT_FALSE(pk::fill_prompt_one_hot(oh, 4, 2, 1, {4}));
}

// ---------------------------------------------------------------- buffered streaming

struct PkbsExt {
    // The layout is spelled out with explicit padding: 8 + 4 + 4 + 3 * 4 + 4 = 32 bytes, which is
    // the size announced here. A test that changes this field imitates a caller with a shorter
    // struct.
    uint64_t struct_size = 32;
    uint32_t kind = 0x53424B50;
    uint32_t pad0 = 0;
    // -1 leaves a value to the model. Other negative values are errors, as the -2 in the cases
    // below shows.
    int32_t left_ms = -1, chunk_ms = -1, right_ms = -1;
    uint32_t pad1 = 0;
};

TEST(ParakeetStream, GeometryAndRefusals) {
    Loaded rc(tiny_model("rnnt_rc")), tdt(tiny_model("tdt")), chunked(tiny_model("rnnt"));
    ASSERT_EQ(rc.status, HARKWELL_OK);
    EXPECT_TRUE(pk::accepts_ext_kind(rc.model, HARKWELL_EXT_SLOT_STREAM, 0x53424B50));
    EXPECT_FALSE(pk::accepts_ext_kind(rc.model, HARKWELL_EXT_SLOT_STREAM, 0x54534B50));
    harkwell_stream_params sp{};
    sp.struct_size = sizeof sp;
    EXPECT_EQ(pk::stream_validate(tdt.session, nullptr, nullptr), HARKWELL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(pk::stream_begin(tdt.session, nullptr, nullptr), HARKWELL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(pk::stream_validate(chunked.session, nullptr, nullptr), HARKWELL_OK);
    struct Case {
        PkbsExt ext;
        harkwell_status status;
        const char * message;
    };
    // Times are turned into encoder frames of 80 ms and looked up in the model's menu. 320, 160
    // and 80 ms are 4, 2 and 1 frames, all listed. 100 ms is no whole number of frames, and 240 ms
    // is 3 frames, which is a multiple but not among the chunk sizes 2 and 4.
    const Case cases[] = {
        {{}, HARKWELL_OK, ""},
        {{.left_ms = 320, .chunk_ms = 160, .right_ms = 80}, HARKWELL_OK, ""},
        {{.chunk_ms = 100}, HARKWELL_ERR_INVALID_ARGUMENT, "multiple of the 80 ms encoder frame"},
        {{.left_ms = -2}, HARKWELL_ERR_INVALID_ARGUMENT, "is invalid"},
        {{.chunk_ms = 240}, HARKWELL_ERR_INVALID_ARGUMENT, "not in model menu. Allowed L=4,8, C=2,4, R=1,2,"},
        {{.struct_size = 24}, HARKWELL_ERR_STRUCT_SIZE, ""},
    };
    for (const Case & c : cases) {
        LogCapture logs;
        sp.ext = &c.ext;
        EXPECT_EQ(pk::stream_validate(rc.session, nullptr, &sp), c.status) << c.message;
        if (*c.message != '\0') {
            EXPECT_TRUE(logs.has(c.message)) << logs.dump();
        }
    }
}

TEST(ParakeetStream, BufferedWindowsIn100msFeeds) {
    const std::vector<float> a = kit_f32("audio_a.f32");
    Loaded l(tiny_model("rnnt_rc"));
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(pk::stream_begin(l.session, nullptr, nullptr), HARKWELL_OK);  // L 8, C 4, R 2 frames
    // Nothing changes for a negative count or missing samples.
    EXPECT_EQ(pk::stream_feed(l.session, a.data(), -1, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::stream_feed(l.session, nullptr, 5, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(s.pcm.empty());
    int64_t last_committed = 0;
    // Feeds of 1600 samples are 100 ms at 16 kHz and line up neither with the 80 ms frames nor
    // with the windows. The buffering inside the stream has to sort that out, and the last feed
    // may be shorter.
    for (size_t at = 0; at < a.size(); at += 1600) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(1600, a.size() - at));
        harkwell_stream_update u{};
        u.struct_size = sizeof u;
        ASSERT_EQ(pk::stream_feed(l.session, a.data() + at, n, &u), HARKWELL_OK);
        EXPECT_EQ(u.audio_ms, static_cast<int64_t>(at + n) / 16);
        // The first window needs its chunk and right context: 6 frames of 1280 samples.
        if (at + n < 7680) {
            EXPECT_EQ(s.window_index, 0);
        } else if (at + n < 7680 + 1600) {
            // The window decodes 4 chunk frames and 2 frames of right context, but commits the
            // chunk alone: 4 * 80 = 320 ms. The check is limited to the feed that first crosses
            // 7680 samples.
            EXPECT_EQ(u.committed_ms, 320);
        }
        EXPECT_GE(u.committed_ms, last_committed);
        last_committed = u.committed_ms;
    }
    harkwell_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(pk::stream_finalize(l.session, &u), HARKWELL_OK);
    // 1300 is not a multiple of 80: 16 frames end at 1280 and 17 at 1360. The final commit goes to
    // the end of the audio, and nothing is left pending.
    EXPECT_EQ(u.committed_ms, 1300);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_GE(s.window_index, 3);
    const int64_t audio_ms = static_cast<int64_t>(a.size()) / 16;
    for (const auto & t : s.tokens) {
        // The last encoder frame can reach past the end of the audio, so token times have to be
        // cut to it.
        EXPECT_LE(t.t1_ms, audio_ms);
        EXPECT_LE(t.t0_ms, t.t1_ms);
    }
    EXPECT_FALSE(s.tokens.empty());
    EXPECT_TRUE(s.has_result);
    EXPECT_EQ(u.revision, s.stream_revision);
    // Ending exactly where the last window ended decodes nothing more and still counts a revision.
    const int64_t rev = s.stream_revision;
    // The update struct is optional, and finalizing a second time is allowed.
    ASSERT_EQ(pk::stream_finalize(l.session, nullptr), HARKWELL_OK);
    EXPECT_EQ(s.stream_revision, rev + 1);
}

// ---------------------------------------------------------------- cache-aware streaming

struct PkstExt {
    // 8 + 4 + 4 + 4 + 4 = 24 bytes, again with the padding written out. The field after it tells
    // this extension from the buffered one.
    uint64_t struct_size = 24;
    uint32_t kind = 0x54534B50;
    uint32_t pad0 = 0;
    int32_t att_context_right = -1;
    uint32_t pad1 = 0;
};

// The chunked RNN-T model made streamable end to end: features that do not depend on the rest of the
// utterance, a causal convolution, a first chunk of one mel frame plus the right context, and a second
// right context in the menu.
std::string cache_aware_model() {
    return edited("rnnt", "cache_aware", [](GgufEdit & e) {
        // Normalizing over the utterance would make early features depend on audio not yet heard,
        // and dither would add noise to them, so both are off. The first menu pair has to repeat
        // the model's own context, or the load is refused (see "choices_inconsistent"); the list
        // is flat and reads (8, 1), (8, 3).
        e.str("stt.frontend.normalize", "none")
            .f32("stt.frontend.dither", 0.0f)
            .i32("stt.parakeet.encoder.conv_context_left", 4)
            .i32("stt.parakeet.encoder.conv_context_right", 0)
            .i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1)
            .i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 9)
            .i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2)
            .i32_array("stt.parakeet.encoder.att_context_size_choices", {8, 1, 8, 3});
    });
}

struct TokenAt {
    int32_t id, frame;
    bool operator==(const TokenAt &) const = default;
    // Lets googletest print a mismatch as "5@12" instead of raw bytes.
    friend std::ostream & operator<<(std::ostream & os, const TokenAt & t) { return os << t.id << "@" << t.frame; }
};

// Result entries by id and encoder frame (80 ms each).
std::vector<TokenAt> entries_at(const std::vector<TokenEntry> & tokens) {
    std::vector<TokenAt> out;
    // The division rounds down, so a start time that was cut to the end of the audio can land on
    // an earlier frame than the decoder gave: 1300 ms becomes frame 16, although 17 * 80 = 1360.
    // Special tokens are already stripped from these entries, unlike in tokens_at below.
    for (const TokenEntry & t : tokens) out.push_back({t.id, static_cast<int32_t>(t.t0_ms / 80)});
    return out;
}

std::vector<TokenAt> tokens_at(const pk::ParakeetSession & s) {
    std::vector<TokenAt> out;
    for (const pk::TdtToken & t : s.raw_tokens) out.push_back({t.token, t.frame});
    return out;
}

TEST(ParakeetStream, CacheAwareGeometryAndRefusals) {
    Loaded l(cache_aware_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    harkwell_stream_params sp{};
    sp.struct_size = sizeof sp;
    struct Case {
        PkstExt ext;
        harkwell_status status;
        int left, right;
        const char * message;
    };
    const Case cases[] = {
        {{}, HARKWELL_OK, 8, 1, ""},
        {{.att_context_right = 3}, HARKWELL_OK, 8, 3, ""},
        {{.att_context_right = 2}, HARKWELL_ERR_INVALID_ARGUMENT, 0, 0,
         "requested att_context_right=2 not in model's training menu; available: 1 3 "},
        {{.att_context_right = -2}, HARKWELL_ERR_INVALID_ARGUMENT, 0, 0, "att_context_right=-2 is invalid"},
        {{.struct_size = 16}, HARKWELL_ERR_STRUCT_SIZE, 0, 0, ""},
    };
    for (const Case & c : cases) {
        LogCapture logs;
        sp.ext = &c.ext;
        EXPECT_EQ(pk::stream_validate(l.session, nullptr, &sp), c.status) << c.message;
        // The session is begun anew for each case without a finalize in between, and a refused
        // begin must not stop the following cases. Validation and begin have to agree on the
        // status.
        ASSERT_EQ(pk::stream_begin(l.session, nullptr, &sp), c.status) << c.message;
        if (*c.message != '\0') {
            EXPECT_TRUE(logs.has(c.message)) << logs.dump();
        }
        if (c.status != HARKWELL_OK) continue;
        // chunks of right + 1 encoder frames; later ones re-read 9 mel frames and drop 2 encoder frames
        EXPECT_EQ(s.caches.att_left, c.left);
        EXPECT_EQ(s.caches.att_right, c.right);
        // With a right context of 1, the first chunk takes 1 + 8 = 9 mel frames, later ones
        // advance by 16 and read 16 + 9 = 25. With 3 the numbers are 25, 32 and 41. The overlap is
        // what the subsampling needs in front of a chunk, and the encoder frames it produces again
        // are dropped.
        EXPECT_EQ(s.caches.chunk_shift[0], 1 + 8 * c.right);
        EXPECT_EQ(s.caches.chunk_shift[1], 8 * (c.right + 1));
        EXPECT_EQ(s.caches.chunk_mel_frames[1], 8 * (c.right + 1) + 9);
        EXPECT_EQ(s.caches.chunk_drop[1], 2);
    }
    // Defaults without the streaming keys: one subsampling step first, sf + 1 cache frames, 2 dropped.
    Loaded plain(tiny_model("rnnt"));
    ASSERT_EQ(pk::stream_begin(plain.session, nullptr, nullptr), HARKWELL_OK);
    const auto & c = session_of(plain).caches;
    // The right context is 1 here too: 8 + 8 * 1 = 16 for the first chunk, then 16 + 9 = 25 to
    // read.
    EXPECT_EQ(c.chunk_shift[0], 16);
    EXPECT_EQ(c.chunk_mel_frames[1], 25);
    EXPECT_EQ(c.chunk_drop[1], 2);
}

// Feeding 100 ms at a time gives the encoder frames and the tokens of the whole utterance in one pass.
// (Also with speaker kernels, which a plain run applies without activity masks.)
class CacheAwareFeeds : public ::testing::TestWithParam<const char *> {};

TEST_P(CacheAwareFeeds, MatchTheOneShotRun) {
    const std::vector<float> a = kit_f32("audio_a.f32");
    Loaded l(std::string(GetParam()) == "edited" ? cache_aware_model() : tiny_model(GetParam()));
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    // Both references are copied before the stream starts, because it writes into the same session
    // fields.
    const std::vector<float> want_enc = s.enc_out_host;
    const std::vector<TokenAt> want = tokens_at(s);
    const size_t D = static_cast<size_t>(model_of(l).hp.d_model);

    ASSERT_EQ(pk::stream_begin(l.session, nullptr, nullptr), HARKWELL_OK);
    EXPECT_EQ(pk::stream_feed(l.session, a.data(), -1, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(pk::stream_feed(l.session, nullptr, 5, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(s.pcm.empty());
    EXPECT_EQ(s.total_samples, 0);
    {  // too little audio for a mel frame: nothing changes yet
        harkwell_stream_update u{};
        u.struct_size = sizeof u;
        // These 100 samples also shift all later feeds, so that none of them starts on a multiple
        // of the 160-sample hop.
        ASSERT_EQ(pk::stream_feed(l.session, a.data(), 100, &u), HARKWELL_OK);
        EXPECT_FALSE(u.changed);
        EXPECT_EQ(u.committed_ms, 0);
    }
    std::vector<float> got_enc;
    int64_t committed = 0;
    for (size_t at = 100; at < a.size(); at += 1600) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(1600, a.size() - at));
        const int64_t frames_before = s.decoder.frame_offset;
        harkwell_stream_update u{};
        u.struct_size = sizeof u;
        ASSERT_EQ(pk::stream_feed(l.session, a.data() + at, n, &u), HARKWELL_OK);
        // The decoder's frame offset counts the encoder frames consumed so far, so the difference
        // is what this feed has added. A chunk is 2 encoder frames or 160 ms, longer than one
        // feed, so a feed completes one chunk at most.
        const int64_t fresh = s.decoder.frame_offset - frames_before;
        ASSERT_LE(fresh, 2) << "at most one chunk per 100 ms";
        // Takes the last `fresh` rows and not the whole buffer: a feed that completes no chunk may
        // find the output of an earlier one still there, and with 0 fresh rows the range is empty.
        got_enc.insert(got_enc.end(), s.enc_out_host.end() - fresh * static_cast<int64_t>(D), s.enc_out_host.end());
        EXPECT_EQ(u.audio_ms, static_cast<int64_t>(at + n) / 16);
        EXPECT_GE(u.committed_ms, committed);
        EXPECT_LE(u.committed_ms, u.audio_ms);
        EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
        committed = u.committed_ms;
        // The buffer keeps only what the next chunk can still need.
        EXPECT_LE(s.pcm.size(), 16 * 160u + 9 * 160u + 512u + 2 * 160u + 1600u);
    }
    const int64_t frames_before = s.decoder.frame_offset;
    harkwell_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(pk::stream_finalize(l.session, &u), HARKWELL_OK);
    const int64_t fresh = s.decoder.frame_offset - frames_before;
    // The finalize call decodes what was too short for a full chunk. Its rows complete the
    // collected output, which must then have exactly the size of the one-shot run before the
    // values are compared.
    got_enc.insert(got_enc.end(), s.enc_out_host.end() - fresh * static_cast<int64_t>(D), s.enc_out_host.end());
    ASSERT_EQ(got_enc.size(), want_enc.size());
    EXPECT_LE(rel_error(got_enc, want_enc), 1e-4);
    EXPECT_EQ(tokens_at(s), want);
    EXPECT_TRUE(u.changed);
    EXPECT_EQ(u.committed_ms, static_cast<int64_t>(a.size()) / 16);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_EQ(u.revision, s.stream_revision);
    EXPECT_EQ(s.returned_timestamps, 4);
    // The result list is the raw list without the strippable pieces, so its length follows from
    // the raw tokens.
    EXPECT_EQ(s.tokens.size(), s.raw_tokens.size() - std::count_if(s.raw_tokens.begin(), s.raw_tokens.end(), [&](auto & t) {
                                   return pk::is_strippable_special(model_of(l).tok, t.token);
                               }));

    // A second stream on the same session starts from cleared caches and gives the same again.
    ASSERT_EQ(pk::stream_begin(l.session, nullptr, nullptr), HARKWELL_OK);
    // All the audio goes in with a single feed this time, so the same tokens also show that the
    // result does not depend on how the caller cuts the audio.
    ASSERT_EQ(pk::stream_feed(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
    ASSERT_EQ(pk::stream_finalize(l.session, nullptr), HARKWELL_OK);
    EXPECT_EQ(tokens_at(s), want);
}

INSTANTIATE_TEST_SUITE_P(ParakeetStream, CacheAwareFeeds, ::testing::Values("edited", "rnnt_stream_mt"),
                         [](const auto & info) { return std::string(info.param); });

// ---------------------------------------------------------------- multi-talker with fixed diariser output

TEST(ParakeetMultitalker, FixedProbabilitiesGiveTheMergedSpeakerResult) {
    const std::vector<float> a = kit_f32("audio_a.f32");
    Loaded l(tiny_model("tdt"));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const int32_t E = 17, S = 3;
    // Speaker 0 talks in frames 0..8, speaker 1 in 6..16; speaker 2 never rises above 0.5.
    std::vector<float> probs(static_cast<size_t>(E * S), 0.1f);
    for (int t = 0; t < E; ++t) {
        // One row of S probabilities per frame, with the speaker running fastest.
        if (t <= 8) probs[static_cast<size_t>(t * S)] = 0.9f;
        if (t >= 6) probs[static_cast<size_t>(t * S + 1)] = 0.8f;
        // Exactly 0.5 does not count as talking: the comparison is strictly greater. Speaker 2
        // must therefore leave no trace in the result.
        probs[static_cast<size_t>(t * S + 2)] = 0.5f;
    }
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    // Each speaker's own masked pass, for the expected merge.
    std::vector<pk::SpeakerDecode> want;
    for (int spk : {0, 1}) {
        pk::MultitalkerPass pass;
        pass.mode = 0;
        for (int t = 0; t < E; ++t) {
            pass.spk_probs.push_back(probs[static_cast<size_t>(t * S + spk)]);
            // For the speakers 0 and 1 the index 1 - spk is the other one. The background is a
            // hard 1 or 0 by the same threshold, while the speaker's own probability is passed on
            // as it is. Speaker 2 can be left out because it does not exceed the threshold.
            pass.bg_probs.push_back(probs[static_cast<size_t>(t * S + 1 - spk)] > 0.5f ? 1.0f : 0.0f);
        }
        s.clear_result();
        ASSERT_EQ(pk::run_one_shot_inner(s, m, a.data(), static_cast<int32_t>(a.size()), p, &pass), HARKWELL_OK);
        // The results are stored by value, since the next pass clears the session.
        want.push_back({spk, s.tokens, s.words, s.segments, s.full_text, s.raw_text});
    }
    ASSERT_EQ(pk::multitalker_from_probs(s, m, a.data(), static_cast<int32_t>(a.size()), p, probs, E, S, 80.0, 0),
              HARKWELL_OK);
    EXPECT_TRUE(s.has_result);
    EXPECT_EQ(s.returned_timestamps, 4);
    std::vector<const pk::SpeakerDecode *> order;
    for (const auto & d : want)
        if (!d.segments.empty()) order.push_back(&d);
    // Segments are ordered by start time. The sort is stable and the input is in speaker order, so
    // speakers who start together keep the lower number first.
    std::stable_sort(order.begin(), order.end(),
                     [](auto * x, auto * y) { return x->segments[0].t0_ms < y->segments[0].t0_ms; });
    ASSERT_EQ(s.segments.size(), order.size());
    std::string full;
    for (size_t i = 0; i < order.size(); ++i) {
        // Speakers are counted from 0 in the probabilities and from 1 in the result.
        EXPECT_EQ(s.segments[i].speaker, order[i]->speaker + 1);
        EXPECT_EQ(s.segments[i].text, order[i]->text);
        if (!order[i]->text.empty()) full += (full.empty() ? "" : " ") + order[i]->text;
    }
    EXPECT_EQ(s.full_text, full);
    for (const auto & t : s.tokens) {
        const auto & seg = s.segments[static_cast<size_t>(t.segment_index)];
        // The position in the merged list comes from the address, which works only because t is a
        // reference into s.tokens. It has to fall into the range that the token's segment claims,
        // so the ranges must have been moved when the lists were joined.
        const auto at = static_cast<int32_t>(&t - s.tokens.data());
        EXPECT_GE(at, seg.token_begin);
        EXPECT_LT(at, seg.token_begin + seg.n_tokens);
    }
    ASSERT_EQ(s.speaker_segments.size(), 2u);
    EXPECT_EQ(s.speaker_segments[0].t0_ms, 0);
    // Frames 0 to 8 are nine frames, and the end is exclusive: 9 * 80 = 720 ms. The other speaker
    // starts at 6 * 80 = 480 ms, so the overlap of frames 6 to 8 belongs to both.
    EXPECT_EQ(s.speaker_segments[0].t1_ms, 720);
    EXPECT_EQ(s.speaker_segments[1].speaker, 2);
    EXPECT_EQ(s.speaker_segments[1].t0_ms, 480);

    // Nobody above 0.5: an empty result that still counts as one.
    std::vector<float> quiet(probs.size(), 0.5f);
    ASSERT_EQ(pk::multitalker_from_probs(s, m, a.data(), static_cast<int32_t>(a.size()), p, quiet, E, S, 80.0, 0),
              HARKWELL_OK);
    // This differs from a single-speaker run that strips down to nothing, where has_result stays
    // false.
    EXPECT_TRUE(s.has_result);
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.returned_timestamps, 0);
    // Frames shorter than a millisecond cannot be remapped; supervision needs speaker kernels.
    EXPECT_EQ(pk::multitalker_from_probs(s, m, a.data(), static_cast<int32_t>(a.size()), p, probs, E, S, 0.5, 0),
              HARKWELL_ERR_INVALID_ARGUMENT);
    LogCapture logs;
    EXPECT_EQ(pk::multitalker_from_probs(s, m, a.data(), static_cast<int32_t>(a.size()), p, probs, E, S, 80.0, 1),
              HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(logs.has("speaker supervision requested but model has no spk kernel"));
}

// The whole road: the embedded diariser's streaming pass, then the per-speaker passes and the merge.
TEST(ParakeetMultitalker, EmbeddedDiariserDrivesTheRun) {
    const std::vector<float> audio = f32_file(kit_dir("sortformer") + "/audio.f32");
    Loaded l(tiny_model("ctc_diar"));
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_TRUE(harkwell_model_supports(l.model, HARKWELL_FEATURE_DIARIZATION));
    const auto & m = model_of(l);
    ASSERT_NE(m.diarizer, nullptr);
    auto & s = session_of(l);
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.diarize = 2;
    {  // the default streaming passes need a cache-aware encoder, which this model's attention is not
        LogCapture logs;
        EXPECT_EQ(run(l, audio, &p), HARKWELL_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.has("requires att_context_style=ChunkedLimited"));
    }
    EnvVar offline("HARKWELL_MULTITALKER_OFFLINE", "");
    {  // speaker kernels are the default pass mode, and this model has none
        LogCapture logs;
        EXPECT_EQ(run(l, audio, &p), HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(logs.has("speaker supervision requested but model has no spk kernel"));
    }
    // Takes effect together with the offline variable above; both stay set until the test ends.
    // Masked features need no speaker kernels, so this model can run.
    EnvVar masked("HARKWELL_MULTITALKER_MODE", "masked");
    ASSERT_EQ(run(l, audio, &p), HARKWELL_OK);
    ASSERT_FALSE(s.speaker_segments.empty());
    const auto & st = s.diar_scratch->state;
    const int32_t S = m.diarizer->hp.max_speakers;
    // Mel frames are samples / 160, and adding 7 before dividing by 8 rounds up: 20800 samples
    // give 130 mel frames and (130 + 7) / 8 = 17 encoder frames. The diariser may have produced
    // fewer rows, and the minimum keeps the copy below inside its output.
    const int32_t E = std::min<int32_t>((static_cast<int32_t>(audio.size()) / 160 + 7) / 8, st.out_frames);
    const std::vector<float> probs(st.out_preds.begin(), st.out_preds.begin() + static_cast<ptrdiff_t>(E) * S);
    // Segments, text and count are copied because the direct call below writes its own result into
    // the same session.
    const auto segments = s.segments;
    const std::string text = s.full_text;
    const size_t n_speaker_segments = s.speaker_segments.size();
    EXPECT_FALSE(segments.empty());
    for (const auto & seg : segments) EXPECT_GE(seg.speaker, 1);
    // The same probabilities handed over directly give the same merged result.
    ASSERT_EQ(pk::multitalker_from_probs(s, m, audio.data(), static_cast<int32_t>(audio.size()), p, probs, E, S, 80.0, 0),
              HARKWELL_OK);
    EXPECT_EQ(s.full_text, text);
    ASSERT_EQ(s.segments.size(), segments.size());
    for (size_t i = 0; i < segments.size(); ++i) EXPECT_EQ(s.segments[i].speaker, segments[i].speaker);
    EXPECT_EQ(s.speaker_segments.size(), n_speaker_segments);
}

// The streaming passes with fixed diariser output: a speaker heard throughout decodes exactly what the plain
// run decodes, one heard only late starts from fresh caches at its first chunk, one never heard gives nothing.
TEST(ParakeetMultitalker, StreamingPassesFollowEachSpeaker) {
    const std::vector<float> a = kit_f32("audio_a.f32");
    Loaded l(cache_aware_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    ASSERT_EQ(run(l, a, &p), HARKWELL_OK);
    const std::vector<TokenAt> plain = entries_at(s.tokens);
    const std::string plain_text = s.full_text;
    // The number of encoder frames is taken from the run itself, so the probabilities have one row
    // per frame whatever the clip's length.
    const int32_t E = static_cast<int32_t>(s.enc_out_host.size() / static_cast<size_t>(m.hp.d_model)), S = 3;
    const int32_t late = 10;
    std::vector<float> probs(static_cast<size_t>(E * S), 0.1f);
    for (int t = 0; t < E; ++t) {
        probs[static_cast<size_t>(t * S)] = 0.9f;
        if (t >= late) probs[static_cast<size_t>(t * S + 1)] = 0.8f;
        probs[static_cast<size_t>(t * S + 2)] = 0.5f;  // never above the threshold
    }
    const int32_t n = static_cast<int32_t>(a.size());
    std::vector<pk::SpeakerDecode> decodes;
    int64_t front = 0, enc = 0, dec = 0;
    s.raw_tokens.clear();
    ASSERT_EQ(pk::run_streaming_passes(s, m, a.data(), n, p, probs, E, S, {0, 1, 2}, true, decodes, front, enc, dec),
              HARKWELL_OK);
    // Three speakers are asked for and two come back: the one that is not heard gets no entry, not
    // an empty one. Callers must go by the speaker field and not by the position in the list.
    ASSERT_EQ(decodes.size(), 2u);
    EXPECT_EQ(decodes[0].speaker, 0);
    EXPECT_EQ(decodes[0].text, plain_text);
    // The exported run ends every time with the audio; the passes' own tokens may run past it.
    std::vector<TokenEntry> within = decodes[0].tokens;
    // The audio length in milliseconds, rounded up: 20800 samples give 1300, and one sample more
    // would give 1301. Start times are cut to it the way the exported run does, as otherwise a
    // token in the last frame would compare as different.
    for (TokenEntry & t : within) t.t0_ms = std::min<int64_t>(t.t0_ms, (static_cast<int64_t>(a.size()) * 1000 + 15999) / 16000);
    EXPECT_EQ(entries_at(within), plain);
    EXPECT_EQ(decodes[1].speaker, 1);
    ASSERT_FALSE(decodes[1].tokens.empty());
    // Speaker 1 is first heard near chunk 5 (frames 10 and 11): nothing of theirs lies before it.
    EXPECT_GE(decodes[1].tokens.front().t0_ms, late * 80);
    EXPECT_GT(front, 0);
    // The session's own stream state is set aside while the speakers run.
    EXPECT_FALSE(s.caches.initialized);

    // Through the merge: speaker numbers, the speaker segments, and the same two transcripts.
    ASSERT_EQ(pk::multitalker_from_probs(s, m, a.data(), n, p, probs, E, S, 80.0, 1, false), HARKWELL_OK);
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0].speaker, 1);
    EXPECT_EQ(s.segments[0].text, decodes[0].text);
    EXPECT_EQ(s.segments[1].speaker, 2);
    EXPECT_EQ(s.segments[1].text, decodes[1].text);
    EXPECT_EQ(s.full_text, decodes[0].text + " " + decodes[1].text);
    ASSERT_EQ(s.speaker_segments.size(), 2u);
    EXPECT_EQ(s.speaker_segments[1].t0_ms, late * 80);
    EXPECT_EQ(s.tokens.size(), decodes[0].tokens.size() + decodes[1].tokens.size());
    {  // more pre-encode frames than the first chunk has: the second window starts before the input, in silence
        Loaded wide(edited("rnnt", "wide_pre_encode", [](GgufEdit & e) {
            e.i32("stt.parakeet.encoder.streaming.sampling_frames_first", 1)
                .i32("stt.parakeet.encoder.streaming.pre_encode_cache_size", 20)
                .i32("stt.parakeet.encoder.streaming.drop_extra_pre_encoded", 2);
        }));
        // The first chunk is 1 + 8 = 9 mel frames and the next window wants 20 frames in front of
        // its own, so it would start at 9 - 20 = -11. The run has to get through this; its output
        // is not compared.
        ASSERT_EQ(wide.status, HARKWELL_OK);
        std::vector<pk::SpeakerDecode> wide_decodes;
        ASSERT_EQ(pk::run_streaming_passes(session_of(wide), model_of(wide), a.data(), n, p, probs, E, S, {0}, true,
                                           wide_decodes, front, enc, dec),
                  HARKWELL_OK);
    }
    // Masked features run the same chunk walk.
    ASSERT_EQ(pk::multitalker_from_probs(s, m, a.data(), n, p, probs, E, S, 80.0, 0, false), HARKWELL_OK);
    EXPECT_TRUE(s.has_result);
    for (const auto & seg : s.segments) EXPECT_GE(seg.speaker, 1);
}

// With speaker kernels, a speaker heard throughout gets from the streaming passes what the whole-utterance
// supervised pass gives: the activity masks reach each chunk's frames.
TEST(ParakeetMultitalker, StreamingKernelPassEqualsTheWholeUtterancePass) {
    const std::vector<float> a = kit_f32("audio_a.f32");
    Loaded l(tiny_model("rnnt_stream_mt"));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    ASSERT_TRUE(m.hp.has_spk_kernel);
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    ASSERT_EQ(run(l, a, &p), HARKWELL_OK);
    const int32_t E = static_cast<int32_t>(s.enc_out_host.size() / static_cast<size_t>(m.hp.d_model)), S = 2;
    std::vector<float> probs(static_cast<size_t>(E * S), 0.1f);
    pk::MultitalkerPass pass;
    for (int t = 0; t < E; ++t) {
        // Cycles through 0.55, 0.65, 0.75, 0.85 and 0.95. All are above 0.5, so the speaker counts
        // as heard throughout, yet neighbouring frames differ, and a mask that is shifted by a
        // frame between chunks would change the output.
        const float heard = 0.55f + 0.4f * static_cast<float>(t % 5) / 4.0f;
        probs[static_cast<size_t>(t * S)] = heard;
        if (t >= 6 && t < 12) probs[static_cast<size_t>(t * S + 1)] = 0.9f;
        pass.spk_probs.push_back(heard);
        pass.bg_probs.push_back(t >= 6 && t < 12 ? 1.0f : 0.0f);
    }
    // The chunk length is the right context plus one, the same as in the streaming passes. As the
    // speaker is heard in all frames, no chunk is dropped.
    pass.frames = pk::kept_frames(pass.spk_probs, E, m.hp.att_context_right + 1);
    harkwell_run_params copy = p;
    // Set on a copy, so that the streaming passes below get the unchanged parameters. Request 1
    // yields token times, as the granularity table above shows, and the comparison needs them.
    copy.timestamps = 1;
    s.clear_result();
    ASSERT_EQ(pk::run_one_shot_inner(s, m, a.data(), static_cast<int32_t>(a.size()), copy, &pass), HARKWELL_OK);
    const std::vector<TokenAt> want = entries_at(s.tokens);
    ASSERT_FALSE(want.empty());
    std::vector<pk::SpeakerDecode> decodes;
    int64_t front = 0, enc = 0, dec = 0;
    ASSERT_EQ(pk::run_streaming_passes(s, m, a.data(), static_cast<int32_t>(a.size()), p, probs, E, S, {0, 1}, true,
                                       decodes, front, enc, dec),
              HARKWELL_OK);
    ASSERT_FALSE(decodes.empty());
    ASSERT_EQ(decodes[0].speaker, 0);
    EXPECT_EQ(entries_at(decodes[0].tokens), want);
}

TEST(ParakeetMultitalker, KeptFramesAndMergeOrder) {
    std::vector<float> heard(10, 0.0f);
    heard[9] = 0.9f;
    // Whole chunks are kept, not single frames: frame 9 lies in the chunk that starts at 8, so
    // frame 8 comes along. The list ends at 10, one past the last probability; an index beyond the
    // encoder is dropped by the pass, as the 99 in the kernel test shows.
    EXPECT_EQ(pk::kept_frames(heard, 10, 4), (std::vector<int32_t>{8, 9, 10}));
    heard[9] = 0.5f;
    EXPECT_TRUE(pk::kept_frames(heard, 10, 4).empty());

    // Equal start times: the lower speaker first; indices rebased onto the merged lists.
    const auto decode = [](int32_t spk, int64_t t0, const char * text) {
        pk::SpeakerDecode d;
        d.speaker = spk;
        TokenEntry tok;
        tok.word_index = 0;
        d.tokens = {tok};
        d.words = {WordEntry{text, t0, t0 + 80, 0, 0, 1}};
        d.segments = {SegmentEntry{text, t0, t0 + 80, 0, 1, 0, 1, 0}};
        d.text = d.raw_text = text;
        return d;
    };
    pk::ParakeetSession s;
    // The merge works on a bare session without a model. The decodes are given in speaker order
    // but "late" starts at 160 ms, so the result is "one", "two", "late" with the speakers 2, 3
    // and 1.
    pk::merge_speaker_decodes(s, {decode(0, 160, "late"), decode(1, 0, "one"), decode(2, 0, "two")});
    ASSERT_EQ(s.segments.size(), 3u);
    EXPECT_EQ(s.full_text, "one two late");
    EXPECT_EQ(s.raw_text, "one two late");
    EXPECT_EQ(s.segments[0].speaker, 2);
    EXPECT_EQ(s.segments[2].speaker, 1);
    // In its own decode the token, word and segment of "late" all had index 0. Two entries of each
    // kind now stand before it, so all the references have to move to 2.
    EXPECT_EQ(s.segments[2].token_begin, 2);
    EXPECT_EQ(s.tokens[2].word_index, 2);
    EXPECT_EQ(s.words[2].segment_index, 2);
}

// ---------------------------------------------------------------- the roads the app takes

TEST(ParakeetBinding, TranscriptThroughHarkwellCpp) {
    const std::vector<float> a = kit_f32("audio_a.f32");
    Loaded l(tiny_model("tdt"));
    ASSERT_EQ(l.status, HARKWELL_OK);
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    // Copied into a string, because the second run on this session replaces the text it is
    // compared with.
    const std::string text = harkwell_full_text(l.session);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), 4);
    // Without an embedded diariser a diarised request is an ordinary single-speaker run.
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.diarize = 2;
    ASSERT_EQ(run(l, a, &p), HARKWELL_OK);
    EXPECT_EQ(harkwell_full_text(l.session), text);
    EXPECT_EQ(harkwell_n_speaker_segments(l.session), 0);

    // The C++ wrapper loads the model again on its own, and its transcript has to match what the C
    // interface gave above.
    auto model = harkwell_cpp::model::Model::load(tiny_model("tdt"), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "parakeet");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto t = session->run(a);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, text);
    EXPECT_EQ(t->tokens.size(), static_cast<size_t>(harkwell_n_tokens(l.session)));
    ASSERT_EQ(t->segments.size(), 1u);
    // 0 stands for no speaker; diarised results count from 1.
    EXPECT_EQ(t->segments[0].speaker, 0);
}

}  // namespace
}  // namespace harkwell::family_test::parakeet_test
