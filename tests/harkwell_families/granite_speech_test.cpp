// Granite Speech on the kit's tiny model: load and every refusal of a damaged file, the host tables, the
// prompts, result finishing, and the encoder, projector and prefill against torch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "core/audio_llm/audio_llm.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "models/granite/granite.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::granite_speech_test {
namespace {

namespace gr = harkwell::granite;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "granite_speech";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }

// Called with a name and an edit, this yields the path of an edited copy of the tiny model. The
// name has to stand for one particular edit, so give a new edit a new name.
const EditedModels edited{tiny_model, "granite_"};

// Weight matrices in another type; vectors, the front end's tables and the convolutions' F32 stay.
std::string converted(ggml_type type) {
    // The type name becomes part of the copy's name, which keeps the F16 and Q8_0 models apart.
    return edited(std::string("as_") + ggml_type_name(type), [&](GgufEdit & e) {
        e.retype_if([&](const std::string & name, const ggml_tensor * t) {
            // rfind with position 0 tests for a prefix, so tensors starting with "frontend." are
            // left out, while "conv." excludes a tensor wherever it appears in the name. A second
            // dimension of 1 marks a vector.
            const bool matrix = t->ne[1] > 1 && name.rfind("frontend.", 0) != 0 && name.find("conv.") == std::string::npos;
            // Q8_0 stores rows in blocks of 32 values, so a row length that is no multiple of 32
            // cannot be converted. A matrix with rows of 24 stays F32 while one with rows of 32
            // changes; F16 has no such limit.
            return matrix && (type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0);
        }, type);
    });
}

// Both casts are unchecked and dereference their pointer, so the load status has to be asserted
// first.
const gr::GraniteModel & model_of(const Loaded & l) { return static_cast<const gr::GraniteModel &>(*l.model); }
gr::GraniteSession & session_of(const Loaded & l) { return static_cast<gr::GraniteSession &>(*l.session); }

TEST(GraniteTables, DistancesMaskAndSizes) {
    // Entry (row i, column j) is i - j + 10, the relative distance shifted so that it can index a
    // table. Row 0 therefore reads 10, 9, 8, 7, and row 3 starts at 3 - 0 + 10 = 13.
    const std::vector<int32_t> d = gr::precompute_attention_dists(4, 10);
    EXPECT_EQ(d, (std::vector<int32_t>{10, 9, 8, 7, 11, 10, 9, 8, 12, 11, 10, 9, 13, 12, 11, 10}));
    EXPECT_TRUE(gr::precompute_attention_dists(0, 10).empty());
    // Distances beyond the block are clamped to its length.
    EXPECT_EQ(gr::precompute_attention_dists(3, 3)[2], 1);

    // S is the block length and v the number of real frames in the last block.
    struct MaskCase {
        int S, v;
        int open_keys;  // keys 0..open_keys-1 open in every row
    };
    // With v = 1 or 3 just that many keys are open. Both v = 0 and v = 4 open the whole block: a
    // remainder of 0 means that the last block is full, not that it is empty.
    for (const MaskCase & c : {MaskCase{4, 1, 1}, MaskCase{4, 3, 3}, MaskCase{4, 0, 4}, MaskCase{4, 4, 4}}) {
        const std::vector<float> m = gr::precompute_last_block_mask(c.S, c.v);
        ASSERT_EQ(m.size(), 16u);
        for (int i = 0; i < c.S; ++i)
            for (int j = 0; j < c.S; ++j) {
                const float x = m[static_cast<size_t>(i) * c.S + j];
                // Closed keys hold a very large negative but finite number, which softmax turns
                // into a weight of practically zero. The padding rows are open to the real keys as
                // well, so no row is closed completely.
                EXPECT_TRUE(std::isfinite(x));
                if (j < c.open_keys) {
                    EXPECT_EQ(x, 0.0f) << c.v << " " << i << " " << j;
                } else {
                    EXPECT_LT(x, -1e20f) << c.v << " " << i << " " << j;
                }
            }
    }

    // Just the fields that the limit depends on are set: a window of 15 encoder frames yields 15 /
    // 5 = 3 tokens, and each encoder frame covers two hops of 10 ms, so a window is 300 ms.
    gr::GraniteHParams hp;
    hp.window_size = 15;
    hp.downsample_rate = 5;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    struct Limit {
        int positions;
        int64_t want;
    };
    // The numbers follow from taking 320 positions off and counting whole windows of 3 tokens.
    // 4096 leaves 3776, which is 1258 windows or 377400 ms; 326 leaves 6, which is 2 windows or
    // 600 ms; 321 leaves 1, too little for a window, so 0.
    for (const Limit & r : {Limit{4096, 377400}, Limit{320, 0}, Limit{321, 0}, Limit{326, 600}}) {
        hp.dec.max_position_embeddings = r.positions;
        EXPECT_EQ(gr::granite_max_audio_ms(hp), r.want) << r.positions;
    }
    // The size is the prompt plus 256 output positions, rounded up to a multiple of 256: 1 + 256 =
    // 257 becomes 512, 257 + 256 = 513 becomes 768, and 256 + 256 is already 512.
    EXPECT_EQ(gr::kv_positions(1), 512);
    EXPECT_EQ(gr::kv_positions(257), 768);
    EXPECT_EQ(gr::kv_positions(256), 512);
    // Here the argument already includes the output room. 1056 is raised to 2048, unless the
    // second argument, the upper limit, cuts it to 1500; 300 is raised to 1024. Coarse sizes let
    // batches of similar length share one cache.
    EXPECT_EQ(gr::batched_lane_positions(800 + 256, 4096), 2048);
    EXPECT_EQ(gr::batched_lane_positions(800 + 256, 1500), 1500);
    EXPECT_EQ(gr::batched_lane_positions(300, 4096), 1024);
}

TEST(GraniteLoad, TinyModelPublishesItsCapabilitiesAndLimits) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "granite_speech");
    EXPECT_EQ(l.model->variant, "granite-speech-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, HARKWELL_FEATURE_DIARIZATION));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_WORD);
    EXPECT_TRUE(caps.translate);
    EXPECT_EQ(caps.max_audio_ms, 377400);
    // A projector window of 300 ms gives 3 tokens, hence 100 ms for each.
    EXPECT_EQ(model_of(l).ms_per_audio_token, 100.0);
    // The product is 64 values for each cached token. The first three factors are the ones the
    // graph tests pass to kv_init, and the last 2 counts the keys and the values.
    EXPECT_EQ(model_of(l).kv_values_per_token, 2 * 8 * 2 * 2);

    // These three keys are optional. A missing variant falls back to the generic name, and a
    // missing capability key reads as not supported instead of refusing the file.
    Loaded plain(edited("plain", [](GgufEdit & e) {
        e.remove("stt.variant");
        e.remove("stt.capability.word_timestamps");
        e.remove("stt.capability.speaker_diarization");
    }));
    ASSERT_EQ(plain.status, HARKWELL_OK);
    EXPECT_EQ(plain.model->variant, "granite-speech");
    EXPECT_FALSE(harkwell_model_supports(plain.model, HARKWELL_FEATURE_DIARIZATION));
    ASSERT_EQ(harkwell_model_get_capabilities(plain.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);

    // A tied head needs no output matrix; a tokenizer without role pieces still loads.
    Loaded tied(edited("tied", [](GgufEdit & e) {
        // The flag and the dropped matrix belong together: the missing_head case below drops the
        // same tensor without the flag and is refused.
        e.boolean("stt.granite.decoder.tie_word_embeddings", true);
        e.drop("dec.output.weight");
        e.str_array_entry("tokenizer.ggml.tokens", 318, "<|x|>");  // <|start_of_role|>
    }));
    ASSERT_EQ(tied.status, HARKWELL_OK);
    EXPECT_EQ(model_of(tied).w.output, nullptr);
    // A negative id marks a piece that the vocabulary lacks. Code that builds the role form of the
    // prompt has to check for it before using the id.
    EXPECT_LT(model_of(tied).chat.start_of_role, 0);
}

// The name serves as the edited file's name and as the test's name, so it must be unique and made
// of letters, digits and underscores. The message may be just a fragment of the logged line.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class GraniteRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(GraniteRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // The capture starts after the edited file is written and before the load, so the log it holds
    // is that of the load.
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    // A failed load must leave the output pointer null, so a caller has nothing to free.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Shared by the cat_ cases, which give this key a wrong length, a wrong entry or a wrong type.
const char * const kEncCat = "stt.granite.encoder.cat_hidden_layers";

// The edits are kept small so that a file passes the other checks and reaches the one under test.
// Some numbers: a rate of 3 gives 15 / 3 = 5 queries, no multiple of the 3 stored ones; a hop of
// 0x80000000 reads as -2147483648 once it is a signed 32-bit value; one captured layer makes the
// width 32 * 2 = 64, while the projector expects 96, the width for two.
INSTANTIATE_TEST_SUITE_P(
    Load, GraniteRefusal,
    ::testing::Values(
        Refusal{"sample_rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); },
                "granite: KV \"stt.frontend.sample_rate\" = 0"},
        Refusal{"fft_huge",
                [](GgufEdit & e) {
                    // 1 << 30 is far beyond the accepted 65536, so the range check has to act
                    // before anything is sized by this value.
                    e.u32("stt.frontend.n_fft", 1u << 30);
                    // With the filterbank gone, its shape cannot be what causes the refusal; the
                    // expected message is still the one about the range.
                    e.drop("frontend.mel_filterbank");
                },
                "win_length <= n_fft <= 65536"},
        Refusal{"hop_wraps", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0x80000000u); },
                "hop_length=-2147483648"},
        Refusal{"window_zero", [](GgufEdit & e) { e.u32("stt.granite.window_size", 0); },
                "granite: window_size (0) and downsample_rate (5) must be positive"},
        Refusal{"rate_zero", [](GgufEdit & e) { e.u32("stt.granite.downsample_rate", 0); },
                "granite: window_size (15) and downsample_rate (0) must be positive"},
        Refusal{"rate_above_window", [](GgufEdit & e) { e.u32("stt.granite.downsample_rate", 16); },
                "downsample_rate (16) must be positive with downsample_rate <= window_size"},
        Refusal{"queries_not_tiled", [](GgufEdit & e) { e.u32("stt.granite.downsample_rate", 3); },
                "granite: window_size / downsample_rate (5) must be a multiple of the 3 stored queries"},
        Refusal{"enc_zero", [](GgufEdit & e) { e.u32("stt.granite.encoder.n_heads", 0); },
                "granite: encoder hparams must be positive"},
        Refusal{"enc_heads", [](GgufEdit & e) { e.u32("stt.granite.encoder.head_dim", 4); },
                "granite: encoder n_heads * head_dim (4 * 4) != hidden (32)"},
        Refusal{"context_above_range", [](GgufEdit & e) { e.u32("stt.granite.encoder.context_size", 11); },
                "granite: context_size (11) > max_pos_emb (10)"},
        Refusal{"cat_width", [](GgufEdit & e) { e.i32_array(kEncCat, {3}); },
                "granite: prj.encoder_hidden_size (96) does not match hidden*(1+|cat_hidden_layers|) = 32 * (1 + 1) = 64"},
        Refusal{"cat_negative", [](GgufEdit & e) { e.i32_array(kEncCat, {-1, 2}); },
                "granite: cat_hidden_layers entry -1 out of range [0, 4)"},
        Refusal{"cat_zero", [](GgufEdit & e) { e.i32_array(kEncCat, {0, 2}); }, "cat_hidden_layers entry 0 names no block"},
        Refusal{"cat_type", [](GgufEdit & e) { e.str(kEncCat, "3,2"); },
                "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
        Refusal{"kernel_even", [](GgufEdit & e) { e.u32("stt.granite.encoder.conv_kernel_size", 4); },
                "granite: encoder conv_kernel_size (4) must be odd"},
        Refusal{"input_width", [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 9); },
                "granite: encoder input_dim (16) must be 2 x num_mels (9)"},
        Refusal{"prj_heads", [](GgufEdit & e) { e.u32("stt.granite.projector.n_heads", 5); },
                "granite: projector hidden (24) not divisible by n_heads (5)"},
        Refusal{"prj_act", [](GgufEdit & e) { e.str("stt.granite.projector.hidden_act", "relu"); },
                "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
        Refusal{"dec_kv_heads", [](GgufEdit & e) { e.u32("stt.granite.decoder.n_kv_heads", 3); },
                "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
        Refusal{"multiplier", [](GgufEdit & e) { e.f32("stt.granite.decoder.logits_scaling", 0.0f); },
                "granite: decoder multipliers must be > 0 (emb=12, logits=0, attn=0.0078125, residual=0.22)"},
        Refusal{"normalize", [](GgufEdit & e) { e.str("stt.frontend.normalize", "per_feature"); },
                "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        Refusal{"mel_norm", [](GgufEdit & e) { e.str("stt.frontend.mel_norm", "slaney"); },
                "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        Refusal{"no_audio_piece", [](GgufEdit & e) { e.str_array_entry("tokenizer.ggml.tokens", 320, "<|x|>"); },
                "granite: tokenizer missing required piece \"<|audio|>\""},
        Refusal{"vocab_size", [](GgufEdit & e) { e.u32("stt.granite.decoder.vocab_size", 400); },
                "granite: tokenizer vocab ("},
        Refusal{"eos_outside", [](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", 100000); },
                "granite: eos token id 100000 is not a row"},
        Refusal{"missing_key", [](GgufEdit & e) { e.remove("stt.frontend.dither"); }, "stt.frontend.dither"},
        Refusal{"missing_head", [](GgufEdit & e) { e.drop("dec.output.weight"); }, "dec.output.weight"},
        Refusal{"bad_filterbank", [](GgufEdit & e) { e.replace("frontend.mel_filterbank", GGML_TYPE_F32, {10, 8}); },
                "frontend.mel_filterbank"},
        Refusal{"gate_up_types",
                [](GgufEdit & e) {
                    // Gate and up get two different types in layer 1 alone. Layer 0 keeps its
                    // matching pair, so the message has to name the right layer.
                    e.retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0);
                    e.retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16);
                },
                "granite: ffn gate/up dtype mismatch at dec layer 1"}),
    [](const auto & info) { return std::string(info.param.name); });

harkwell_run_params params_with(int task, int timestamps, int diarize, const char * target = nullptr) {
    // The init call gives every field a defined value first; the four fields set afterwards are
    // the ones these tests vary.
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.task = task;
    p.timestamps = timestamps;
    p.diarize = diarize;
    // The target is assigned as given, and the callers pass string literals, which live as long as
    // the program.
    p.target_language = target;
    return p;
}

std::vector<int> joined(const std::vector<int> & a, const std::vector<int> & b) {
    std::vector<int> out(a);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(GranitePrompt, AffixesEqualTheReferenceTokenizer) {
    const auto g = golden(kFamily);
    // The expected prompt is the golden prefix followed by the golden suffix, without the audio
    // positions that lie between the two in a real prompt.
    const auto want = [&](const char * name) {
        return joined(g["prompts"][name]["prefix"].get<std::vector<int>>(), g["prompts"][name]["suffix"].get<std::vector<int>>());
    };
    // The golden field picks the expected prompt and also names the edited file. When with_params
    // is false, a null pointer is passed, which must give the default transcription prompt.
    struct Case {
        const char * golden;
        std::function<void(GgufEdit &)> edit;
        harkwell_run_params params;
        bool with_params;
    };
    const auto none = [](GgufEdit &) {};
    const auto plus = [](GgufEdit & e) { e.str("stt.variant", "granite-speech-4.1-2b-plus"); };
    const harkwell_run_params plain = params_with(HARKWELL_TASK_TRANSCRIBE, HARKWELL_TIMESTAMPS_NONE, 0);
    // The role form needs both the marker in the chat template and the role pieces in the
    // vocabulary; losing either one leads to the plain form. "FR" and "french" give the same
    // prompt, so codes match in any case and language names work too. The second French case also
    // asks for word timestamps, which a translation prompt ignores.
    for (const Case & c : std::vector<Case>{
             {"role", none, plain, false},
             {"role_plus", plus, plain, true},
             // Without the role marker in the template the plain form is used, even for the plus variant.
             {"plain_plus", [&](GgufEdit & e) { plus(e), e.str("tokenizer.chat_template", "{{ m }}"); }, plain, true},
             {"plain_2b",
              [](GgufEdit & e) {
                  e.str("stt.variant", "granite-speech-4.1-2b");
                  // The template stays as it is here, so the missing piece alone forces the plain
                  // form.
                  e.str_array_entry("tokenizer.ggml.tokens", 319, "<|x|>");  // <|end_of_role|>
              },
              plain, false},
             {"role_french", none, params_with(HARKWELL_TASK_TRANSLATE, HARKWELL_TIMESTAMPS_NONE, 0, "FR"), true},
             {"role_french", none, params_with(HARKWELL_TASK_TRANSLATE, HARKWELL_TIMESTAMPS_WORD, 0, "french"), true},
             {"role_words", none, params_with(HARKWELL_TASK_TRANSCRIBE, HARKWELL_TIMESTAMPS_WORD, 0), true},
             {"role_speakers", none, params_with(HARKWELL_TASK_TRANSCRIBE, HARKWELL_TIMESTAMPS_NONE, HARKWELL_SWITCH_ON),
              true},
         }) {
        // The two French cases share a file name, which works because both leave the model
        // unedited.
        Loaded l(edited(std::string("prompt_") + c.golden, c.edit));
        ASSERT_EQ(l.status, HARKWELL_OK) << c.golden;
        std::vector<int> prefix, suffix;
        ASSERT_EQ(gr::build_granite_affixes(&model_of(l), c.with_params ? &c.params : nullptr, prefix, suffix),
                  HARKWELL_OK)
            << c.golden;
        EXPECT_EQ(joined(prefix, suffix), want(c.golden)) << c.golden;
    }
}

// Two functions share the refusals. build_granite_affixes rejects a translation target it cannot
// name, while run_validate rejects combinations of options. Neither covers the other: "fr-fr"
// passes validation and fails in the affixes, and segments with speakers does the reverse.
TEST(GranitePrompt, RefusedTasks) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    struct Case {
        const char * name;
        harkwell_run_params params;
        // Expected from build_granite_affixes, which looks at the language table and at words
        // combined with speakers.
        harkwell_status affixes;
        // Expected from run_validate, which does not look at the target language and so returns OK
        // for the first three cases.
        harkwell_status validate;
    };
    const int on = HARKWELL_SWITCH_ON;
    for (const Case & c : std::vector<Case>{
             {"fr-fr", params_with(HARKWELL_TASK_TRANSLATE, 0, 0, "fr-fr"), HARKWELL_ERR_INVALID_ARGUMENT, HARKWELL_OK},
             {"zh-tw", params_with(HARKWELL_TASK_TRANSLATE, 0, 0, "zh-tw"), HARKWELL_ERR_INVALID_ARGUMENT, HARKWELL_OK},
             {"no target", params_with(HARKWELL_TASK_TRANSLATE, 0, 0, ""), HARKWELL_ERR_INVALID_ARGUMENT, HARKWELL_OK},
             {"zh-CN", params_with(HARKWELL_TASK_TRANSLATE, 0, 0, "zh-CN"), HARKWELL_OK, HARKWELL_OK},
             {"words+speakers", params_with(0, HARKWELL_TIMESTAMPS_WORD, on), HARKWELL_ERR_INVALID_ARGUMENT,
              HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS},
             {"segments+speakers", params_with(0, HARKWELL_TIMESTAMPS_SEGMENT, on), HARKWELL_OK,
              HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS},
             {"translate+speakers", params_with(HARKWELL_TASK_TRANSLATE, 0, on, "de"), HARKWELL_OK,
              HARKWELL_ERR_INVALID_ARGUMENT},
             {"speakers", params_with(0, HARKWELL_TIMESTAMPS_NONE, on), HARKWELL_OK, HARKWELL_OK},
         }) {
        // Fresh vectors for each case, so tokens from an accepted prompt do not carry over into
        // the next one.
        std::vector<int> prefix, suffix;
        EXPECT_EQ(gr::build_granite_affixes(&model_of(l), &c.params, prefix, suffix), c.affixes) << c.name;
        EXPECT_EQ(gr::run_validate(l.session, &c.params), c.validate) << c.name;
    }
    // The lookup ignores case but does not fall back from a regional code to its base language.
    // "zh-CN" is found as an entry of its own; "pt-br" gives null, just as "fr-fr" is refused
    // above although "FR" works.
    EXPECT_STREQ(gr::translation_target_name("ZH-cn"), "Mandarin");
    EXPECT_EQ(gr::translation_target_name("pt-br"), nullptr);
}

// Each expected word is its text, start and end in milliseconds. The cleaned text is the
// function's return value and is empty when no tag was found.
struct WordCase {
    const char * text;
    int64_t duration_ms;
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
    const char * cleaned;
};

TEST(GraniteResult, WordTimeTags) {
    using W = std::tuple<std::string, int64_t, int64_t>;
    // A tag closes the word before it and counts hundredths of a second, so 45 is 450 ms, and the
    // next word starts there. A tag smaller than its predecessor means the count wrapped at 1000:
    // after 990, 20 becomes 1020, or 10200 ms. The word "_" is dropped but still moves the time
    // on, so "next" starts at 300. Text after the last tag ends at the audio's duration, but never
    // before its start: "tail" gets 500 to 500 although the audio lasts 100 ms.
    for (const WordCase & c : std::vector<WordCase>{
             {"hello [T:45] world [T:82]", 2000, {W{"hello", 0, 450}, W{"world", 450, 820}}, "hello world"},
             {"a [T:990] b [T:20]", 0, {W{"a", 0, 9900}, W{"b", 9900, 10200}}, "a b"},
             {"a [T: 12 ] b", 1000, {W{"a", 0, 120}, W{"b", 120, 1000}}, "a b"},
             // A malformed tag stays text of the word around it.
             {"a [T:10] b [T:x] c", 1000, {W{"a", 0, 100}, W{"b [T:x] c", 100, 1000}}, "a b [T:x] c"},
             {"a [T:10] b [T:12", 1000, {W{"a", 0, 100}, W{"b [T:12", 100, 1000}}, "a b [T:12"},
             {"a [T:10] b [T:12 ", 1000, {W{"a", 0, 100}, W{"b [T:12", 100, 1000}}, "a b [T:12"},
             {"_ [T:30] next [T:60]", 100, {W{"next", 300, 600}}, "next"},
             {"x [T:50] tail", 100, {W{"x", 0, 500}, W{"tail", 500, 500}}, "x tail"},
             // More digits than 64 bits hold, or a time whose milliseconds would overflow, is no tag.
             {"a [T:10] b [T:99999999999999999999] c", 700,
              {W{"a", 0, 100}, W{"b [T:99999999999999999999] c", 100, 700}}, "a b [T:99999999999999999999] c"},
             {"a [T:10] b [T:9223372036854775807] c", 700,
              {W{"a", 0, 100}, W{"b [T:9223372036854775807] c", 100, 700}}, "a b [T:9223372036854775807] c"},
             {"no tags", 500, {}, ""},
         }) {
        std::vector<WordEntry> words;
        std::vector<SegmentEntry> segments;
        EXPECT_EQ(gr::parse_granite_word_timestamps(c.text, c.duration_ms, words, segments), c.cleaned) << c.text;
        ASSERT_EQ(words.size(), c.words.size()) << c.text;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, std::get<0>(c.words[i])) << c.text;
            EXPECT_EQ(words[i].t0_ms, std::get<1>(c.words[i])) << c.text;
            EXPECT_EQ(words[i].t1_ms, std::get<2>(c.words[i])) << c.text;
        }
        // Without any tag both lists stay empty, and the empty return value tells the caller to
        // treat the text as a plain transcript.
        if (words.empty()) {
            EXPECT_TRUE(segments.empty()) << c.text;
            continue;
        }
        // All words share one segment, which runs from the start of the first word to the end of
        // the last.
        ASSERT_EQ(segments.size(), 1u) << c.text;
        EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(words.size()));
        EXPECT_EQ(segments[0].t0_ms, words.front().t0_ms);
        EXPECT_EQ(segments[0].t1_ms, words.back().t1_ms);
    }
}

TEST(GraniteResult, SpeakerTurns) {
    struct Case {
        const char * text;
        bool marked;
        std::vector<std::pair<int, std::string>> turns;  // speaker, text
        const char * full;
    };
    // Text before the first marker becomes a turn with speaker 0, which is why a written "[Speaker
    // 0]" is no marker; a non-numeric or too large number is none either. The colon after a marker
    // is optional and is not kept. The full text joins the turns with one space and skips empty
    // ones, so "a [Speaker 2]" gives two turns but just "a".
    for (const Case & c : std::vector<Case>{
             {"[Speaker 1]: Hi. [Speaker 2]: Hello.", true, {{1, "Hi."}, {2, "Hello."}}, "Hi. Hello."},
             {"intro [Speaker 3]:x", true, {{0, "intro"}, {3, "x"}}, "intro x"},
             {"[Speaker 0] a [Speaker x] b", false, {}, ""},
             {"a [Speaker 2]", true, {{0, "a"}, {2, ""}}, "a"},
             {"a [Speaker 99999999999] b", false, {}, ""},
         }) {
        std::vector<SegmentEntry> segs;
        std::vector<SpeakerSegmentEntry> speakers;
        // A sentinel: when no marker is found, the function must return false without writing to
        // the output, so the caller's text survives.
        std::string full = "untouched";
        ASSERT_EQ(gr::split_speaker_turns(c.text, segs, speakers, full), c.marked) << c.text;
        if (!c.marked) {
            EXPECT_EQ(full, "untouched");
            continue;
        }
        EXPECT_EQ(full, c.full) << c.text;
        ASSERT_EQ(segs.size(), c.turns.size()) << c.text;
        // Speaker 0 means unknown and gets no entry in the speaker list, so "intro [Speaker 3]:x"
        // has two segments but one speaker entry.
        size_t n_speakers = 0;
        for (size_t i = 0; i < segs.size(); ++i) {
            EXPECT_EQ(segs[i].speaker, c.turns[i].first) << c.text;
            EXPECT_EQ(segs[i].text, c.turns[i].second) << c.text;
            if (c.turns[i].first > 0) ++n_speakers;
        }
        ASSERT_EQ(speakers.size(), n_speakers) << c.text;
        for (const SpeakerSegmentEntry & s : speakers) {
            // The markers carry neither a confidence nor a time. NaN stands for no score, and the
            // end time stays 0.
            EXPECT_TRUE(std::isnan(s.score));
            EXPECT_EQ(s.t1_ms, 0);
        }
    }
}

TEST(GraniteResult, FinishingChoosesWordsSpeakersOrOneSegment) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    // Each call below gets its own result set, so the sizes checked count just what that call
    // added.
    harkwell_session::ResultSet r;
    const harkwell_run_params words = params_with(0, HARKWELL_TIMESTAMPS_WORD, 0);
    // The tags leave the full text but remain in the raw text, which keeps the model's output
    // exactly as generated.
    gr::finalize_granite_result(&m, &words, "hello [T:45] world [T:82]", 2000, r);
    EXPECT_EQ(r.returned_timestamps, HARKWELL_TIMESTAMPS_WORD);
    EXPECT_EQ(r.full_text, "hello world");
    EXPECT_EQ(r.raw_text, "hello [T:45] world [T:82]");
    EXPECT_EQ(r.words.size(), 2u);

    harkwell_session::ResultSet none;  // no tags under word timestamps: one whole-text segment
    gr::finalize_granite_result(&m, &words, "plain text", 2000, none);
    EXPECT_EQ(none.returned_timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_EQ(none.full_text, "plain text");
    ASSERT_EQ(none.segments.size(), 1u);
    // With no times in the text, the segment falls back to the whole audio, the 2000 ms passed in.
    EXPECT_EQ(none.segments[0].t1_ms, 2000);

    harkwell_session::ResultSet turns;
    const harkwell_run_params speakers = params_with(0, HARKWELL_TIMESTAMPS_NONE, HARKWELL_SWITCH_ON);
    gr::finalize_granite_result(&m, &speakers, "[Speaker 1]: Hi. [Speaker 2]: Hello.", 2000, turns);
    EXPECT_EQ(turns.full_text, "Hi. Hello.");
    EXPECT_EQ(turns.speaker_segments.size(), 2u);

    harkwell_session::ResultSet ignored;  // markers stay text unless speakers were asked for
    // Null parameters mean that nothing special was requested, so the same kind of marker that was
    // split above is now ordinary text.
    gr::finalize_granite_result(&m, nullptr, "[Speaker 1]: Hi.", 1500, ignored);
    EXPECT_EQ(ignored.full_text, "[Speaker 1]: Hi.");
    EXPECT_TRUE(ignored.speaker_segments.empty());
}

struct GraphCase {
    const char * name;
    ggml_type type;
    const char * goldens;  // suffix of the reference run on the converted weights
    // The limit on the relative error. The reference runs on the converted weights, so the wider
    // 1e-2 for F16 and Q8_0 allows for the lower precision of the arithmetic, not for the rounding
    // of the weights.
    double tolerance;
};

class GraniteGraphs : public ::testing::TestWithParam<GraphCase> {};

// Features, encoder, projector and the prefill's logits against torch (float64) on the same weights (for a
// converted model, the reference ran on the converted values).
TEST_P(GraniteGraphs, MatchTorch) {
    const GraphCase c = GetParam();
    // F32 is the type the tiny model already has, so it is used without a conversion.
    Loaded l(c.type == GGML_TYPE_F32 ? tiny_model() : converted(c.type));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const auto g = golden(kFamily);
    const std::vector<float> audio = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    int T = 0;
    // T returns the number of encoder frames, each a stacked pair of mel frames, and the features
    // go into the session's own buffer, where encode_and_project reads them.
    ASSERT_EQ(gr::compute_mel_encoder_input(*m.mel, audio.data(), static_cast<int>(audio.size()), 2, s.mel_buf, T),
              HARKWELL_OK);
    ASSERT_EQ(T, g["n_frames"].get<int>());
    // The bound is 1e-4 for every weight type, because the conversion leaves the front end's
    // tables alone.
    EXPECT_LE(rel_error(s.mel_buf, f32_file(kit_dir(kFamily) + "/features_a.f32")), 1e-4);
    // The rest runs on the reference's own features, so each stage is measured alone.
    s.mel_buf = f32_file(kit_dir(kFamily) + "/features_a.f32");
    std::vector<float> enc;
    int64_t us = 0;
    // The last argument also hands out the encoder's output, so that it can be measured apart from
    // the projector rows, which end up in s.audio_embeds.
    ASSERT_EQ(gr::encode_and_project(s, m, T, "test", us, &enc), HARKWELL_OK);
    // The golden's file name is the stage plus the case's suffix, for example encoder_out_f16.f32;
    // the F32 case has an empty suffix.
    const auto want = [&](const std::string & stage) {
        return f32_file(kit_dir(kFamily) + "/" + stage + c.goldens + ".f32");
    };
    EXPECT_LE(rel_error(enc, want("encoder_out")), c.tolerance) << c.name;
    ASSERT_EQ(s.n_audio_tokens, g["n_audio"].get<int>());
    EXPECT_LE(rel_error(s.audio_embeds, want("projector_out")), c.tolerance) << c.name;

    const std::vector<int> ids = g["prompt"].get<std::vector<int>>();
    const int T_prompt = static_cast<int>(ids.size()), n_audio = s.n_audio_tokens, prefix = g["prefix_len"].get<int>();
    // The cache must exist before the graph is built, because the builder checks the prompt length
    // against it and the graph writes into its tensors. It is F32 for every weight type, so
    // rounding in the cache adds no error.
    ASSERT_TRUE(causal_lm::kv_init(s.kv, m.backend, gr::kv_positions(T_prompt), 2, 8, 2, GGML_TYPE_F32));
    // The encoder and projector graphs used this context before, so it is reset to make room for
    // the prefill graph.
    ASSERT_EQ(gr::reset_ctx_g(&s, 64), HARKWELL_OK);
    // Prefix, audio and suffix must add up to T_prompt. The suffix is computed as the remainder,
    // so the sum holds by construction.
    const audio_llm::PrefillSpec spec{T_prompt, n_audio, prefix, T_prompt - prefix - n_audio, s.dec_use_flash};
    const audio_llm::PrefillGraph pg = gr::build_prefill_graph(s.compute_ctx, m, s.kv, spec);
    ASSERT_NE(pg.graph, nullptr);
    // The order matters: the scheduler is reset to drop the previous graph, then allocates this
    // one. The input tensors have no memory before that, so they can be filled only afterwards.
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, pg.graph));
    // The reference's projector rows are fed in rather than the session's own, so an error of the
    // encoder or projector does not count against the decoder.
    const std::vector<float> audio_rows = want("projector_out");
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_in, audio_rows.data(), 0, audio_rows.size() * sizeof(float));
    std::vector<int32_t> pos(ids.size());
    // The prompt starts at an empty cache, so the positions simply run from 0 to T_prompt - 1.
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // The mask is built in half precision, and the byte count passed below has to use that element
    // size.
    std::vector<ggml_fp16_t> mask;
    audio_llm::fill_causal_mask(mask, T_prompt);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    std::vector<float> logits(static_cast<size_t>(ggml_nelements(pg.logits)));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    EXPECT_LE(rel_error(logits, want("prefill_logits")), c.tolerance) << c.name;
    // The index of the largest logit is compared with a token id directly, so the graph returns
    // the logits of a single position, the one that predicts the first output token.
    EXPECT_EQ(audio_llm::argmax(logits.data(), static_cast<int>(logits.size())), g["ids"][0].get<int>()) << c.name;
    s.release_scratch();
}

INSTANTIATE_TEST_SUITE_P(Types, GraniteGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, "", 1e-4},
                                           GraphCase{"f16", GGML_TYPE_F16, "_f16", 1e-2},
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, "_q8_0", 1e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(GraniteGraphs, ShapesPaddingAndRefusals) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // T is the number of input frames; blocks and last are the expected block count and the number
    // of real frames in the last block.
    struct EncCase {
        int T;
        bool pad;
        int blocks, last;
    };
    // Blocks hold 8 frames. 16 frames fill 2 blocks without padding; 17 need 3 blocks with 1 real
    // frame in the last and 3 * 8 - 17 = 7 padding frames; a single frame still makes one block
    // with 7.
    for (const EncCase & c : {EncCase{16, false, 2, 8}, EncCase{17, true, 3, 1}, EncCase{1, true, 1, 1}}) {
        // Each graph starts in a freshly reset context, so the tensors of the previous case do not
        // use up its space.
        ASSERT_EQ(gr::reset_ctx_g(&s, 32), HARKWELL_OK);
        const gr::GraniteEncoderIO io = gr::build_encoder_graph(s.compute_ctx, m.w, m.hp, c.T, false);
        ASSERT_NE(io.graph, nullptr) << c.T;
        EXPECT_EQ(io.zero_pad != nullptr, c.pad) << c.T;
        if (c.pad) {
            EXPECT_EQ(io.zero_pad->ne[1], c.blocks * 8 - c.T);
        }
        EXPECT_EQ(io.n_blocks, c.blocks);
        EXPECT_EQ(io.last_block_len, c.last);
        // 96 is three times the hidden size of 32, the width that the projector expects as its
        // input.
        EXPECT_EQ(io.out->ne[0], 96);  // blocks 2 and 3 captured, then the final output
        EXPECT_STREQ(ggml_get_name(io.dbg_mid), "enc.block.2.out");
        EXPECT_STREQ(ggml_get_name(io.dbg_last), "enc.block.3.out");
    }
    struct ProjCase {
        int T, windows, pad, tokens;
    };
    // Each window takes 15 frames and gives 3 tokens. 100 frames need 7 windows, which is 105
    // frames, so 5 of padding and 21 tokens. 30 frames fit exactly and must create no padding
    // tensor, while 31 open a third window with 14 of padding.
    for (const ProjCase & c : {ProjCase{100, 7, 5, 21}, ProjCase{30, 2, 0, 6}, ProjCase{31, 3, 14, 9}}) {
        ASSERT_EQ(gr::reset_ctx_g(&s, 16), HARKWELL_OK);
        const gr::GraniteProjectorIO io = gr::build_projector_graph(s.compute_ctx, m.w, m.hp, c.T);
        ASSERT_NE(io.graph, nullptr);
        EXPECT_EQ(io.n_windows, c.windows);
        EXPECT_EQ(io.n_pad, c.pad);
        EXPECT_EQ(io.n_audio, c.tokens);
        EXPECT_EQ(io.enc_pad != nullptr, c.pad > 0);
        EXPECT_EQ(io.out->ne[1], c.tokens);
    }
    // A cache of 512 positions sets the bound that the prompt of 600 and the step of 1024 below
    // must exceed.
    ASSERT_TRUE(causal_lm::kv_init(s.kv, m.backend, 512, 2, 8, 2, GGML_TYPE_F16));
    ASSERT_EQ(gr::reset_ctx_g(&s, 16), HARKWELL_OK);
    // One capture spans all the refused calls, and their messages are looked up together at the
    // end.
    LogCapture log;
    // The fields are prompt, audio, prefix and suffix: 4 + 3 + 4 = 11 does not match 10. The next
    // two specs do add up, so they are refused for having no audio and for exceeding the cache,
    // not for their sum.
    EXPECT_EQ(gr::build_prefill_graph(s.compute_ctx, m, s.kv, {10, 3, 4, 4, true}).graph, nullptr);
    EXPECT_EQ(gr::build_prefill_graph(s.compute_ctx, m, s.kv, {10, 0, 5, 5, true}).graph, nullptr);
    EXPECT_EQ(gr::build_prefill_graph(s.compute_ctx, m, s.kv, {600, 1, 299, 300, true}).graph, nullptr);
    // The builders report a refusal through a null graph plus a log line, so callers have to test
    // the graph before they allocate it.
    EXPECT_EQ(gr::build_step_graph(s.compute_ctx, m, s.kv, 1024, true).graph, nullptr);
    EXPECT_EQ(gr::build_step_graph_batched(s.compute_ctx, m, s.kv, 16, 2, true).graph, nullptr);
    EXPECT_EQ(gr::build_prefill_graph_batched(s.compute_ctx, m, s.kv, 16, 2, 1, false).graph, nullptr);
    for (const char * line : {"granite decoder: prefix(4)+n_audio(3)+suffix(4) != T_prompt(10)",
                              "granite decoder: invalid arg (T_prompt=10, n_audio=0)",
                              "granite decoder: T_prompt=600 exceeds kv_cache.n_ctx=512",
                              "granite step: max_n_kv=1024 exceeds kv_cache.n_ctx=512", "granite step(batched): invalid arg",
                              "granite prefill(batched): invalid arg"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
    s.release_scratch();
}

TEST(GraniteFrames, StackingPairsAndDropsAnOddFrame) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    const std::vector<float> audio = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    // T is the expected number of encoder frames, and 0 stands for an expected refusal.
    struct Case {
        int samples, T;
    };
    // per-utterance frames = samples / 160: 481 -> 3 frames -> T 1; 320 -> 2 -> 1; 800 -> 5 -> 2; 160 -> 1 -> refused.
    for (const Case & c : {Case{481, 1}, Case{320, 1}, Case{800, 2}, Case{160, 0}}) {
        std::vector<float> out;
        int T = 0;
        const harkwell_status st = gr::compute_mel_encoder_input(*m.mel, audio.data(), c.samples, 1, out, T);
        if (c.T == 0) {
            // One mel frame has no partner to stack with, so nothing would reach the encoder; this
            // is an error, not an empty success.
            EXPECT_EQ(st, HARKWELL_ERR_INVALID_ARGUMENT) << c.samples;
            continue;
        }
        ASSERT_EQ(st, HARKWELL_OK) << c.samples;
        EXPECT_EQ(T, c.T) << c.samples;
        // Each encoder frame has 16 values, two mel frames of 8 bins.
        EXPECT_EQ(out.size(), static_cast<size_t>(T) * 16);
        // Frame t = mel frames 2t and 2t + 1, bin-major inside each half.
        std::vector<float> bins;
        int n_mels = 0, F = 0;
        // Computes the plain mel frames from the same samples as the reference for the stacking.
        // They are stored bin by bin, so bin k of frame t lies at k * F + t, and F counts mel
        // frames, not pairs.
        ASSERT_EQ(m.mel->compute(audio.data(), c.samples, bins, n_mels, F, 1), 0);
        // Position 8 + 3 is bin 3 in the second half of the first encoder frame, so it comes from
        // mel frame 1. The line after it checks bin 2 of the first half, which comes from mel
        // frame 0.
        EXPECT_EQ(out[8 + 3], bins[static_cast<size_t>(3) * F + 1]);
        EXPECT_EQ(out[2], bins[static_cast<size_t>(2) * F]);
    }
}

}  // namespace
}  // namespace harkwell::family_test::granite_speech_test
