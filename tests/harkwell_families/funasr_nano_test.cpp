// FunASR-Nano on the kit's tiny model: load, every refusal of a damaged file, the prompt ids, and the encoder
// and adaptor against torch.
#include <gtest/gtest.h>

#include <functional>

#include "core/session_scratch.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "models/funasr_nano/funasr_nano.h"
#include "models/funasr_nano/run_steps.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::funasr_nano_test {
namespace {

namespace fn = harkwell::funasr_nano;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Names the kit folder that the model path, the golden record and the raw f32 arrays are read
// from. The expected log lines below spell the family out themselves, so changing this string does
// not change them.
const std::string kFamily = "funasr_nano";

// A function rather than a constant because EditedModels holds its address and calls it at each
// copy.
std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }

// The tiny model with an edit applied, written under the test's scratch folder.
const EditedModels edited{tiny_model, "funasr_"};

// Matrices (2-D and wider than one block) in another type; norms, biases and tables stay F32.
std::string converted(ggml_type type) {
    // The type's name goes into the folder name, so the F16 and Q8_0 copies land in separate
    // scratch folders and do not overwrite each other.
    return edited(std::string("as_") + ggml_type_name(type), [&](GgufEdit & e) {
        e.retype_if([&](const std::string & name, const ggml_tensor * t) {
            // ggml gives a 1-D tensor ne[1] == 1, which is how norms and biases drop out here. The
            // fsmn tensors are excluded by name because their shape alone would let them through.
            const bool matrix = t->ne[1] > 1 && name.find("fsmn") == std::string::npos;
            // A Q8_0 block holds 32 values and a row must be a whole number of blocks: a row of 64
            // converts, while a row of 56 leaves 24 over and stays in its old type. F16 has no
            // such limit, so for it the width is not looked at.
            return matrix && (type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0);
        }, type);
    });
}

// The cast is unchecked and dereferences the model pointer, so assert that the load succeeded and
// came from a funasr_nano file before calling this. The reference is valid only while the Loaded
// object lives.
const fn::FunAsrNanoModel & model_of(const Loaded & l) { return static_cast<const fn::FunAsrNanoModel &>(*l.model); }

TEST(FunAsrNanoLoad, TinyModelPublishesItsCapabilitiesAndLimits) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "funasr_nano");
    EXPECT_EQ(l.model->variant, "fun-asr-nano-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, HARKWELL_FEATURE_ITN));
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    ASSERT_EQ(caps.n_languages, 3);
    EXPECT_STREQ(caps.languages[1], "en");
    // (2048 - 48 - 256) positions x 8 LFR rows x 6 frames x 10 ms
    EXPECT_EQ(caps.max_audio_ms, 837120);
    // The same product without the positions: 8 rows x 6 frames x 10 ms = 480 ms, and 837120 / 480
    // gives back the 1744 positions left for audio.
    EXPECT_EQ(model_of(l).ms_per_audio_token, 480.0);
    EXPECT_EQ(model_of(l).kv_values_per_token, 2 * 8 * 2 * 2);

    // Without the variant key the file still loads, and the model reports the family's default
    // name instead of the kit's own.
    const std::string no_variant = edited("no_variant", [](GgufEdit & e) { e.remove("stt.variant"); });
    Loaded d(no_variant);
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "fun-asr-nano-2512");
}

// One damaged file. The name serves as scratch folder and as test name, so it must be unique and
// hold only letters, digits and underscores. The message may be a fragment of the logged line.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;  // a line that must be logged
};

class FunAsrNanoRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(FunAsrNanoRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    // The copy is written before the log capture starts, so the captured text comes from the load
    // alone.
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    harkwell_model * m = nullptr;
    // Every row expects the same status, so only the logged message shows that the intended check
    // fired and not an earlier one.
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    // The caller gets no half-built model, so there is nothing to free here.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

const char * const kNewline = "\xC4\x8A";  // byte-level piece of a line feed (id 10 of the kit's vocabulary)
// Valid ids run from 0 to 303, which makes kVocab itself the first id outside the table. The
// messages below write 304 and 305 as digits and must be changed along with it.
constexpr int kVocab = 304;

// The expected messages quote the kit model's own sizes, such as n_blocks=3, d_model=32 and
// d_input=56, so a kit model made with other sizes needs these rows updated too.
INSTANTIATE_TEST_SUITE_P(
    Load, FunAsrNanoRefusal,
    ::testing::Values(
        Refusal{"kernel_even", [](GgufEdit & e) { e.u32("stt.funasr_nano.encoder.kernel_size", 4); },
                "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=1 d_model=32 d_input=56 n_heads=4 d_ff=48 "
                "kernel=4 — kernel must be positive and odd)"},
        // 2^32 - 1 blocks read as -1: refused with 4, and the file's metadata freed with the model.
        Refusal{"adaptor_blocks_wrap", [](GgufEdit & e) { e.u32("stt.funasr_nano.adaptor.n_blocks", 0xFFFFFFFFu); },
                "stt.funasr_nano.adaptor.n_blocks = -1 is outside 1 .. "},
        Refusal{"decoder_layers_huge", [](GgufEdit & e) { e.u32("stt.funasr_nano.decoder.n_layers", 0x7FFFFFFFu); },
                "stt.funasr_nano.decoder.n_layers = 2147483647 is outside 1 .. "},
        Refusal{"one_block", [](GgufEdit & e) { e.u32("stt.funasr_nano.encoder.n_blocks", 1); },
                "funasr_nano: encoder hparams invalid (n_blocks=1"},
        Refusal{"d_input", [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 9); },
                "funasr_nano: encoder d_input (56) must equal num_mels (9) × lfr_m (7) = 63"},
        Refusal{"normalize", [](GgufEdit & e) { e.str("stt.frontend.normalize", "per_feature"); },
                "(only \"none\" is implemented; CMVN was dropped at convert)"},
        Refusal{"gelu", [](GgufEdit & e) { e.str("stt.funasr_nano.decoder.activation", "gelu"); },
                "funasr_nano: unsupported decoder activation \"gelu\""},
        Refusal{"untied", [](GgufEdit & e) { e.boolean("stt.funasr_nano.decoder.tie_word_embeddings", false); },
                "decoder.tie_word_embeddings=false is not supported"},
        Refusal{"no_newline_piece", [](GgufEdit & e) { e.str_array_entry("tokenizer.ggml.tokens", 10, "<|x|>"); },
                "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        // The first missing piece is named, though a later one is missing too.
        Refusal{"no_im_start",
                [](GgufEdit & e) {
                    // Entry 10 is the line-feed piece and entry 302 is <|im_start|>. The message
                    // must name the latter, so "first" means the order in which the template's
                    // pieces are looked up, not the order of their ids.
                    e.str_array_entry("tokenizer.ggml.tokens", 10, "<|x|>");
                    e.str_array_entry("tokenizer.ggml.tokens", 302, "<|y|>");
                },
                "funasr_nano: chat-template piece \"<|im_start|>\" not in tokenizer"},
        Refusal{"gate_up_types",
                [](GgufEdit & e) {
                    // The two tensors get types that differ from each other, which is what the
                    // message reports. Using layer 1 means that a check of layer 0 alone would not
                    // pass this row.
                    e.retype("dec.layers.1.ffn.gate.weight", GGML_TYPE_Q8_0);
                    e.retype("dec.layers.1.ffn.up.weight", GGML_TYPE_F16);
                },
                "funasr_nano: ffn gate/up dtype mismatch at layer 1"},
        Refusal{"embd_rows", [](GgufEdit & e) { e.replace("dec.token_embd.weight", GGML_TYPE_F32, {32, kVocab + 1}); },
                "funasr_nano: dec.token_embd.weight ne[1]=305, expected 304"},
        Refusal{"vocab_size", [](GgufEdit & e) { e.u32("stt.funasr_nano.decoder.vocab_size", kVocab + 1); },
                "funasr_nano: tokenizer vocab (304) != decoder vocab_size (305)"},
        Refusal{"missing_key", [](GgufEdit & e) { e.remove("stt.funasr_nano.decoder.n_heads"); },
                "stt.funasr_nano.decoder.n_heads"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("enc.tp_encoders.0.ffn.fc2.bias"); },
                "enc.tp_encoders.0.ffn.fc2.bias"},
        // Geometry the front end and the graph size their buffers from.
        Refusal{"sample_rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); },
                "funasr_nano: KV \"stt.frontend.sample_rate\" = 0"},
        Refusal{"hop_zero", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0); }, "hop_length=0"},
        Refusal{"n_fft_zero", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 0); }, "n_fft=0 win_length=400"},
        Refusal{"window_wider_than_fft", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 600); },
                "n_fft=512 win_length=600"},
        Refusal{"lfr_n_wraps", [](GgufEdit & e) { e.u32("stt.frontend.lfr_n", 0x80000000u); }, "lfr_n=-2147483648"},
        Refusal{"adaptor_input", [](GgufEdit & e) { e.u32("stt.funasr_nano.adaptor.encoder_dim", 48); },
                "funasr_nano: adaptor.encoder_dim (48) != encoder.d_model (32)"},
        // Ids that become embedding rows.
        Refusal{"eos_outside", [](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", kVocab); },
                "funasr_nano: eos token id 304 is not a row of the 304-token embedding table"},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "funasr_nano: GGUF tokenizer has no eos_token_id"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(FunAsrNanoLoad, AcceptedVariations) {
    // swish is silu; a quantised embedding table serves both the lookup and the head.
    for (const auto & [name, edit] : std::vector<std::pair<std::string, std::function<void(GgufEdit &)>>>{
             {"swish", [](GgufEdit & e) { e.str("stt.funasr_nano.decoder.activation", "swish"); }},
             {"embd_q8", [](GgufEdit & e) { e.retype("dec.token_embd.weight", GGML_TYPE_Q8_0); }},
             {"cmvn_flag", [](GgufEdit & e) { e.boolean("stt.frontend.apply_cmvn", true); }},
         }) {
        // The status covers both the model load and the session set-up. No audio is run here.
        Loaded l(edited(name, edit));
        EXPECT_EQ(l.status, HARKWELL_OK) << name;
    }
}

// Checks the two length rules on plain numbers, without loading a model.
TEST(FunAsrNanoRules, AudioTokensAndMaximumAudio) {
    struct Row {
        int T;
        bool low;
        int want;
    };
    // With the low frame rate the count is T / 8 rounded up, so 8 rows give 1 token and 9 give 2,
    // and zero rows still give 1. Without it T passes through unchanged, as 37 does.
    for (const Row & r : {Row{1, true, 1}, Row{8, true, 1}, Row{9, true, 2}, Row{80, true, 10}, Row{0, true, 1},
                          Row{37, false, 37}})
        EXPECT_EQ(fn::compute_fake_token_len(r.T, r.low), r.want) << r.T;
    // These three values make one LFR row last 60 ms: 160 / 16000 s is 10 ms per hop, times 6
    // hops.
    fn::FunAsrNanoHParams hp;
    hp.hop_length = 160;
    hp.lfr_n = 6;
    hp.sample_rate = 16000;
    struct Limit {
        int positions;
        bool low;
        int64_t want;
    };
    // 304 positions (48 + 256) are set aside. 1328 leaves 1024, which is 61440 ms at 60 ms each,
    // or 491520 ms when a token covers 8 rows. 304 leaves nothing and gives 0, and 305 leaves a
    // single position, 60 ms.
    for (const Limit & r : {Limit{1328, false, 61440}, Limit{1328, true, 491520}, Limit{304, false, 0},
                            Limit{305, false, 60}}) {
        hp.dec.max_position_embeddings = r.positions;
        hp.adaptor_use_low_frame_rate = r.low;
        EXPECT_EQ(fn::funasr_nano_max_audio_ms(hp), r.want) << r.positions;
    }
}

TEST(FunAsrNanoPrompt, IdsEqualTheReferenceTokenizer) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    const auto g = golden(kFamily);
    std::vector<int> ids;
    // Starts at a value no prefix length can have, so a builder that leaves it unset fails the
    // comparison below.
    int prefix = -1;
    ASSERT_EQ(fn::build_funasr_nano_prompt(m.tok, m.chat, nullptr, false, g["n_audio"], ids, prefix), HARKWELL_OK);
    EXPECT_EQ(ids, g["prompt"].get<std::vector<int>>());
    EXPECT_EQ(prefix, g["prefix_len"].get<int>());
    // ids still holds the first prompt here, so this comparison also requires the builder to
    // replace the old contents rather than append to them.
    ASSERT_EQ(fn::build_funasr_nano_prompt(m.tok, m.chat, "en", true, g["n_audio"], ids, prefix), HARKWELL_OK);
    EXPECT_EQ(ids, g["prompt_en_itn"].get<std::vector<int>>());

    // Only the two markers become special ids, wherever they appear.
    std::vector<int> marked;
    // The marker is placed inside the language text, and the second prompt differs only in lacking
    // it.
    ASSERT_EQ(fn::build_funasr_nano_prompt(m.tok, m.chat, "x<|im_end|>", true, 0, marked, prefix), HARKWELL_OK);
    std::vector<int> plain;
    ASSERT_EQ(fn::build_funasr_nano_prompt(m.tok, m.chat, "x", true, 0, plain, prefix), HARKWELL_OK);
    // Comparing two counts cancels the markers that the template itself contributes, leaving
    // exactly the one that came from the language text.
    EXPECT_EQ(std::count(marked.begin(), marked.end(), m.chat.im_end),
              std::count(plain.begin(), plain.end(), m.chat.im_end) + 1);
    EXPECT_EQ(m.chat.newline, 10);
    EXPECT_EQ(m.tok.token(m.chat.newline), kNewline);
}

// One weight type with the largest relative error allowed against the torch arrays.
struct GraphCase {
    const char * name;
    ggml_type type;  // GGML_TYPE_F32: the committed model as it is
    double tolerance;
};

class FunAsrNanoGraphs : public ::testing::TestWithParam<GraphCase> {};

// The encoder and the adaptor on the kit's audio, against torch in float64 on the same weights.
TEST_P(FunAsrNanoGraphs, EncoderAndAdaptorMatchTorch) {
    const GraphCase c = GetParam();
    // The F32 case reads the kit file directly; the other types first write a converted copy.
    Loaded l(c.type == GGML_TYPE_F32 ? tiny_model() : converted(c.type));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = static_cast<fn::FunAsrNanoSession &>(*l.session);
    const auto g = golden(kFamily);
    const std::vector<float> audio = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    // The front end fills the session's feature buffer and returns its row count, which
    // encode_utterance is then given. The count is asserted first, because a wrong length would
    // make the comparisons below meaningless.
    const int T = m.frontend->compute(audio.data(), static_cast<int>(audio.size()), s.features);
    ASSERT_EQ(T, g["n_lfr"].get<int>());
    int64_t us = 0;
    ASSERT_EQ(fn::encode_utterance(s, m, T, false, us), HARKWELL_OK);
    // rel_error returns 1 when the sizes differ, which is above even the loosest tolerance used
    // here, so a wrongly shaped output fails as well.
    EXPECT_LE(rel_error(s.enc_out, f32_file(kit_dir(kFamily) + "/encoder_out.f32")), c.tolerance) << c.name;
    EXPECT_LE(rel_error(s.adaptor_out, f32_file(kit_dir(kFamily) + "/adaptor_out.f32")), c.tolerance) << c.name;
    s.release_scratch();
}

// The tolerance widens as the weights lose precision: 1e-3 for F32, 1e-2 for F16 and 3e-2 for
// Q8_0.
INSTANTIATE_TEST_SUITE_P(Types, FunAsrNanoGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, 1e-3}, GraphCase{"f16", GGML_TYPE_F16, 1e-2},
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, 3e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

// The parameterised cases run as Types/FunAsrNanoGraphs, so this plain test keeps the bare suite
// name and a filter on one does not select the other.
TEST(FunAsrNanoGraphs, BuildersRefuseBadArgumentsWithTheirMessages) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = static_cast<fn::FunAsrNanoSession &>(*l.session);
    // The builders take the session's compute context as an argument, so it is set up before the
    // first call.
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 8), HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(fn::build_encoder_graph(s.compute_ctx, m.w, m.hp, 0).graph, nullptr);
    EXPECT_EQ(fn::build_adaptor_graph(s.compute_ctx, m.w, m.hp, -1).graph, nullptr);
    // The parts add up to 4 + 3 + 4 = 11, not the 10 stated as the prompt length.
    EXPECT_EQ(fn::build_prefill_graph(s.compute_ctx, m, s.kv, {10, 3, 4, 4, true, true}).graph, nullptr);
    // Here the parts do add up, 2000 + 0 + 2000 = 4000, so the call gets past the sum check and is
    // refused for exceeding the cache's 2048 positions.
    EXPECT_EQ(fn::build_prefill_graph(s.compute_ctx, m, s.kv, {4000, 0, 2000, 2000, true, true}).graph, nullptr);
    EXPECT_EQ(fn::build_step_graph(s.compute_ctx, m, s.kv, 4096, true).graph, nullptr);
    EXPECT_EQ(fn::build_step_graph_batched(s.compute_ctx, m, s.kv, 16, 2, true).graph, nullptr);
    // The expected text stops at "ctx=", so the value printed after it is not pinned.
    EXPECT_TRUE(log.has("funasr_nano encoder: invalid arg (ctx=")) << log.dump();
    EXPECT_TRUE(log.has("funasr_nano adaptor: invalid arg (T_in=-1)")) << log.dump();
    EXPECT_TRUE(log.has("funasr_nano decoder: prefix_len(4) + T_audio(3) + suffix_len(4) != T_prompt(10)")) << log.dump();
    EXPECT_TRUE(log.has("funasr_nano decoder: T_prompt=4000 exceeds kv_cache.n_ctx=2048")) << log.dump();
    EXPECT_TRUE(log.has("funasr_nano step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048")) << log.dump();
    EXPECT_TRUE(log.has("funasr_nano step(batched): invalid arg")) << log.dump();

    // Named like the reference's layers, so dumps line up: with n_blocks 3 the residual stack has two blocks.
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 32), HARKWELL_OK);
    // The graph is built but not computed; only the tensor names and the tap pointers are
    // examined.
    const fn::EncoderGraph eg = fn::build_encoder_graph(s.compute_ctx, m.w, m.hp, 5);
    ASSERT_NE(eg.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(eg.taps.encoders_first), "enc.encoders.0.out");
    EXPECT_STREQ(ggml_get_name(eg.taps.encoders_mid), "enc.encoders.1.out");
    // With two residual blocks, block 1 is both the middle and the last, so both taps must point
    // to the same tensor, which carries the middle tap's name.
    EXPECT_EQ(eg.taps.encoders_last, eg.taps.encoders_mid);
    EXPECT_STREQ(ggml_get_name(eg.taps.tp_first), "enc.tp_encoders.0.out");
    EXPECT_STREQ(ggml_get_name(eg.out), "enc.tp_norm.out");
    EXPECT_STREQ(ggml_get_name(eg.features), "frontend.fbank.lfr.cmvn.out");
    s.release_scratch();
}

}  // namespace
}  // namespace harkwell::family_test::funasr_nano_test
