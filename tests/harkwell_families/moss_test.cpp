// Moss on the kit's tiny model: load, every refusal of a damaged file, the audio-token and prompt rules, and
// the diarised-transcript parser with its result policy.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "family_fixture.h"
#include "family_helpers.h"
#include "models/moss/moss.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::moss_test {
namespace {

namespace ms = harkwell::moss;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "moss";
// Number of rows in the tiny model's embedding table. Valid ids are 0 to 289, so kVocab itself is
// the first id outside.
constexpr int kVocab = 290;

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }

const EditedModels edited{tiny_model, "moss_"};

const ms::MossModel & model_of(const Loaded & l) { return static_cast<const ms::MossModel &>(*l.model); }

TEST(MossLoad, TinyModelPublishesItsCapabilitiesAndLimits) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "moss");
    EXPECT_EQ(l.model->variant, "moss-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, HARKWELL_FEATURE_DIARIZATION));
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_SEGMENT);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.n_languages, 0);
    // 0 although the length is bounded in practice: what fits depends on the session's context
    // size and follows from the reserves checked below.
    EXPECT_EQ(caps.max_audio_ms, 0);
    const auto & m = model_of(l);
    EXPECT_TRUE(m.has_ctx_limits);
    EXPECT_EQ(m.ctx_tokens, 2048);
    // The fixed prompt tokens, 3 in the prefix and 5 in the suffix. They are taken off the context
    // before audio is counted.
    EXPECT_EQ(m.prompt_reserve, 3 + 5);
    // The smallest value generation_cap() returns. Longer audio raises the cap above this reserve.
    EXPECT_EQ(m.output_reserve, 256);
    EXPECT_EQ(m.ms_per_audio_token, 80.0);  // 4 tokens' merge x 2 hops of 10 ms
    EXPECT_EQ(m.kv_values_per_token, 2 * 2 * 8 * 2);
    EXPECT_TRUE(m.frontend->config().stored_filterbank.empty()) << "no stored bank: the front end builds its own";

    // Without the variant key the load still succeeds and falls back to a built-in name.
    Loaded d(edited("no_variant", [](GgufEdit & e) { e.remove("stt.variant"); }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "moss-transcribe-diarize");
}

TEST(MossLoad, SessionCacheFollowsTheKvType) {
    // The default entry pins the choice of F16; the two explicit types show that a request is
    // passed through.
    for (const auto & [kv_type, want] : {std::pair{HARKWELL_KV_F32, GGML_TYPE_F32}, std::pair{HARKWELL_KV_F16, GGML_TYPE_F16},
                                         std::pair{HARKWELL_KV_DEFAULT, GGML_TYPE_F16}}) {
        Loaded l(tiny_model(), 0, kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        const auto & s = static_cast<const ms::MossSession &>(*l.session);
        ASSERT_NE(s.kv.k, nullptr);
        EXPECT_EQ(s.kv.k->type, want) << kv_type;
        // The cache type does not change the number of positions.
        EXPECT_EQ(s.kv.n_ctx, 2048);
    }
}

// One way to damage the tiny model. The name serves both as the edited file's name and as the
// test's, so it has to be unique and free of spaces.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    // Searched for as a substring of the log, so a case may give just the part that identifies its
    // check.
    const char * message;
};

class MossRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(MossRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    // Loads through the exported entry instead of Loaded, so that the status and the out-pointer
    // can be checked directly: after a refusal the pointer is still null.
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    // Many faults return the same status. The message is what shows that the intended check
    // refused the file and not another one further on.
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Some of the numbers: the adaptor must take 32 x 4 = 128 inputs, not 100. 13120 samples / 160 =
// 82 mel frames, which need 41 positions where the model has 40. A hop of 0x80000000 read as a
// signed 32-bit value is -2147483648, hence the negative number in the message.
INSTANTIATE_TEST_SUITE_P(
    Load, MossRefusal,
    ::testing::Values(
        // Checked as soon as read: a missing front-end key after it is not reached.
        Refusal{"nine_digits",
                [](GgufEdit & e) {
                    // Nine entries where a marker needs one token for each digit from 0 to 9.
                    e.i32_array("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56});
                    e.remove("stt.frontend.type");
                },
                "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
        Refusal{"suffix_u32", [](GgufEdit & e) { e.u32_array("stt.moss.prompt_suffix_tokens", {288, 10}); },
                "moss: KV stt.moss.prompt_suffix_tokens has wrong type (want i32 array)"},
        Refusal{"suffix_empty", [](GgufEdit & e) { e.i32_array("stt.moss.prompt_suffix_tokens", {}); },
                "moss: KV stt.moss.prompt_suffix_tokens is an empty array"},
        Refusal{"prefix_missing", [](GgufEdit & e) { e.remove("stt.moss.prompt_prefix_tokens"); },
                "moss: missing required KV stt.moss.prompt_prefix_tokens"},
        Refusal{"n_samples_i32", [](GgufEdit & e) { e.i32("stt.frontend.n_samples", 12800); },
                "moss: \"stt.frontend.n_samples\" has wrong type"},
        Refusal{"d_model_wrong_type", [](GgufEdit & e) { e.str("stt.moss.encoder.d_model", "32"); },
                "moss: required KV \"stt.moss.encoder.d_model\" missing or wrong type"},
        Refusal{"no_encoder_layers", [](GgufEdit & e) { e.u32("stt.moss.encoder.n_layers", 0); },
                "moss: encoder hparams must be positive"},
        Refusal{"heads_do_not_divide", [](GgufEdit & e) { e.u32("stt.moss.encoder.n_heads", 5); },
                "moss: encoder d_model (32) not divisible by n_heads (5)"},
        Refusal{"relu", [](GgufEdit & e) { e.str("stt.moss.encoder.activation", "relu"); },
                "moss: unsupported encoder activation \"relu\" (only gelu)"},
        Refusal{"adaptor_width", [](GgufEdit & e) { e.u32("stt.moss.adaptor.input_dim", 100); },
                "moss: adaptor_input_dim (100) != dec_hidden (32) * merge (4)"},
        Refusal{"kv_heads", [](GgufEdit & e) { e.u32("stt.moss.decoder.n_kv_heads", 3); },
                "moss: n_heads (4) not divisible by n_kv_heads (3)"},
        Refusal{"hidden_act", [](GgufEdit & e) { e.str("stt.moss.decoder.hidden_act", "gelu"); },
                "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        Refusal{"frontend_type", [](GgufEdit & e) { e.str("stt.frontend.type", "fbank"); },
                "moss: unsupported frontend type \"fbank\""},
        Refusal{"untied", [](GgufEdit & e) { e.boolean("stt.moss.decoder.tie_word_embeddings", false); },
                "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
        // Widths the adaptor graph needs equal, though the adaptor's own check passes.
        Refusal{"encoder_wider",
                [](GgufEdit & e) {
                    // 64 is a multiple of 32 and so still divisible by the head count, and the
                    // adaptor's check compares its input with the decoder width alone. The
                    // mismatch therefore reaches the comparison of the two widths.
                    e.u32("stt.moss.encoder.d_model", 64);
                },
                "moss: encoder d_model (64) != decoder hidden_size (32)"},
        Refusal{"mel_bins", [](GgufEdit & e) { e.u32("stt.moss.encoder.num_mel_bins", 9); },
                "moss: encoder num_mel_bins (9) != frontend num_mels (8)"},
        Refusal{"sample_rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); },
                "moss: KV \"stt.frontend.sample_rate\" = 0"},
        Refusal{"hop_wraps", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0x80000000u); }, "hop_length=-2147483648"},
        Refusal{"n_fft_zero", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 0); }, "n_fft=0 win_length=400"},
        Refusal{"window_wider_than_fft", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 600); },
                "n_fft=400 win_length=600"},
        Refusal{"fft_beyond_bound", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 65537); }, "n_fft=65537"},
        Refusal{"chunk_beyond_positions", [](GgufEdit & e) { e.u32("stt.frontend.n_samples", 13120); },
                "moss: a chunk of 13120 samples makes 82 mel frames, more than the 40 encoder positions take"},
        // Ids that become embedding rows.
        Refusal{"prefix_id_outside", [](GgufEdit & e) { e.i32_array("stt.moss.prompt_prefix_tokens", {287, kVocab}); },
                "moss: stt.moss.prompt_prefix_tokens[1] = 290 is not a row of the 290-token embedding table"},
        Refusal{"suffix_id_negative", [](GgufEdit & e) { e.i32_array("stt.moss.prompt_suffix_tokens", {-1}); },
                "moss: stt.moss.prompt_suffix_tokens[0] = -1 is not a row"},
        Refusal{"digit_outside",
                [](GgufEdit & e) { e.i32_array("stt.moss.digit_tokens", {48, 49, 50, 51, 52, 53, 54, 55, 56, 1000}); },
                "moss: stt.moss.digit_tokens[9] = 1000 is not a row"},
        Refusal{"audio_id_outside", [](GgufEdit & e) { e.u32("stt.moss.audio_token_id", kVocab); },
                "moss: stt.moss.audio_token_id = 290 is not a row of the 290-token embedding table"},
        Refusal{"vocab_size", [](GgufEdit & e) { e.u32("stt.moss.decoder.vocab_size", kVocab + 1); },
                "moss: tokenizer vocab (290) != decoder vocab_size (291)"},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "moss: GGUF tokenizer has no eos_token_id"},
        Refusal{"embd_rows", [](GgufEdit & e) { e.replace("dec.token_embd.weight", GGML_TYPE_F32, {32, kVocab + 1}); },
                "moss: dec.token_embd.weight shape [32,291], expected [32,290]"},
        Refusal{"embd_missing", [](GgufEdit & e) { e.drop("dec.token_embd.weight"); },
                "moss: missing tensor \"dec.token_embd.weight\""},
        Refusal{"gate_up_types",
                [](GgufEdit & e) {
                    // Gate and up get different types in layer 1 alone, so the message also has to
                    // name the right layer.
                    e.retype("dec.blocks.1.ffn.gate.weight", GGML_TYPE_Q8_0);
                    e.retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F16);
                },
                "moss: ffn gate/up dtype mismatch at layer 1"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("enc.blocks.1.attn.v.bias"); }, "enc.blocks.1.attn.v.bias"},
        Refusal{"pos_table_rows", [](GgufEdit & e) { e.u32("stt.moss.encoder.max_source_positions", 41); },
                "enc.pos_emb.weight"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(MossLoad, AcceptedVariations) {
    // The counterpart of the refusals: "swish" is accepted as another name for silu, and the
    // embedding table may be quantised, its rows of 32 values filling one Q8_0 block each.
    for (const auto & [name, edit] : std::vector<std::pair<std::string, std::function<void(GgufEdit &)>>>{
             {"swish", [](GgufEdit & e) { e.str("stt.moss.decoder.hidden_act", "swish"); }},
             {"embd_q8", [](GgufEdit & e) { e.retype("dec.token_embd.weight", GGML_TYPE_Q8_0); }},
         }) {
        Loaded l(edited(name, edit));
        EXPECT_EQ(l.status, HARKWELL_OK) << name;
    }
    // Without a chunk length: 30 s, which needs the 1500 positions of a Whisper encoder.
    Loaded l(edited("no_chunk_key", [](GgufEdit & e) {
        // Removing the key alone would fail the check that a chunk fits the positions, since the
        // default chunk is far longer than the tiny model's. The position count and the table are
        // therefore raised together.
        e.remove("stt.frontend.n_samples");
        e.u32("stt.moss.encoder.max_source_positions", 1500);
        e.replace("enc.pos_emb.weight", GGML_TYPE_F32, {32, 1500});
    }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    // 30 s x 16000 samples per second.
    EXPECT_EQ(ms::chunk_samples(model_of(l).hp), 480000);
}

// Every integer key set to an edge value: the load refuses with 4 or the model runs to a status; never a
// crash, an abort of ggml, a division by zero or an unbounded allocation.
TEST(MossLoad, EdgeValuesOfEveryIntegerKeyEndInAStatus) {
    // The shorter of the two clips, which keeps the many runs quick.
    const std::vector<float> pcm = f32_file(kit_dir(kFamily) + "/audio_b.f32");
    const char * const keys[] = {
        "stt.moss.encoder.n_layers", "stt.moss.encoder.d_model", "stt.moss.encoder.n_heads",
        "stt.moss.encoder.ffn_dim", "stt.moss.encoder.num_mel_bins", "stt.moss.encoder.max_source_positions",
        "stt.moss.adaptor.input_dim", "stt.moss.audio_merge_size", "stt.moss.decoder.n_layers",
        "stt.moss.decoder.hidden_size", "stt.moss.decoder.intermediate_size", "stt.moss.decoder.n_heads",
        "stt.moss.decoder.n_kv_heads", "stt.moss.decoder.head_dim", "stt.moss.decoder.max_position_embeddings",
        "stt.moss.decoder.vocab_size", "stt.moss.audio_token_id", "stt.moss.time_marker_every_seconds",
        "stt.frontend.num_mels", "stt.frontend.sample_rate", "stt.frontend.n_fft", "stt.frontend.win_length",
        "stt.frontend.hop_length", "stt.frontend.n_samples"};
    // The statuses a loaded model may end in. Aborted is among them because the callback below
    // stops the run on purpose; any other status fails the test.
    const std::set<int> after_load = {HARKWELL_OK, HARKWELL_ERR_INVALID_ARGUMENT, HARKWELL_ERR_GGUF_LOAD,
                                      HARKWELL_ERR_ABORTED, HARKWELL_ERR_INPUT_TOO_LONG};
    // Captures the messages of the many refused loads, which are not checked here.
    LogCapture quiet;
    for (const char * key : keys) {
        // Read as signed 32-bit values the last two are the smallest integer and -1, so the five
        // values cover zero, one, both extremes and a small negative number. With 24 keys that
        // makes 120 files.
        for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
            // One case name serves all the files. Each model goes out of scope at the end of its
            // round, before the next edit is written.
            const std::string path = edited("edge", [&](GgufEdit & e) { e.u32(key, v); });
            Loaded l(path);
            if (l.status != HARKWELL_OK) {
                // A refusal is a valid outcome, but it has to carry the load error and not some
                // other status.
                EXPECT_EQ(l.status, HARKWELL_ERR_GGUF_LOAD) << key << "=" << v;
                continue;
            }
            // The whole road up to the first step, then stop: a run to the token cap adds nothing here.
            int polls = 0;
            // The first poll lets the run continue and the second one stops it, so the encoder and
            // the prompt still run with the edge value.
            l.session->abort_callback = [](void * n) { return ++*static_cast<int *>(n) > 1; };
            // Points at a counter local to this round. That is enough, because the callback is
            // polled during the run below.
            l.session->abort_user_data = &polls;
            const harkwell_status s = harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
            EXPECT_TRUE(after_load.contains(s)) << key << "=" << v << " status " << s;
        }
    }
}

// Sets the fields audio_token_length() is tested with. With the encoder's halving they give 160 x
// 2 x 4 = 1280 samples, or 80 ms, per audio token.
ms::MossHParams whisper_geometry() {
    ms::MossHParams hp;
    hp.hop_length = 160;
    hp.audio_merge_size = 4;
    hp.sample_rate = 16000;
    return hp;
}

TEST(MossRules, AudioTokensAndGenerationCap) {
    const ms::MossHParams hp = whisper_geometry();
    // The count is rounded up, so a started token counts: 1280 samples make 1 token, 1281 make 2,
    // and 8000 / 1280 = 6.25 makes 7. Zero and negative lengths give 0.
    for (const auto & [n, want] : {std::pair{1, 1}, {1280, 1}, {1281, 2}, {0, 0}, {-5, 0}, {480000, 375}, {8000, 7}})
        EXPECT_EQ(ms::audio_token_length(n, hp), want) << n;
    ms::MossHParams none = hp;
    // A hop of 0 would make the divisor 0; the function returns 0 tokens instead.
    none.hop_length = 0;
    EXPECT_EQ(ms::audio_token_length(1000, none), 0);
    // The values follow max(256, 2T + 128). At T = 64 both sides are 256, at T = 65 the second
    // gives 258, and T = 382 gives 892.
    for (const auto & [T, want] : {std::pair{0, 256}, {64, 256}, {65, 258}, {382, 892}})
        EXPECT_EQ(ms::generation_cap(T), want) << T;
}

// The span written as text: 'a' an audio placeholder, a digit its marker token.
std::string span_text(const ms::MossHParams & hp, int T, std::vector<int32_t> * positions = nullptr) {
    // span and pos are filled together: the token ids, and the indices in them that hold audio.
    std::vector<int32_t> span, pos;
    ms::build_audio_span(hp, T, span, pos);
    std::string out;
    for (int32_t id : span) {
        if (id == hp.audio_token_id) {
            out += 'a';
            continue;
        }
        // The index of an id in digit_tokens is the digit it stands for. Any other id becomes '?',
        // which appears in no expected string and so fails the comparison.
        const auto it = std::find(hp.digit_tokens.begin(), hp.digit_tokens.end(), id);
        out += it != hp.digit_tokens.end() ? static_cast<char>('0' + (it - hp.digit_tokens.begin())) : '?';
    }
    int n_audio = 0;
    for (size_t i = 0; i < pos.size(); ++i) {
        // With the increasing order and the count below, this shows that the positions are exactly
        // the placeholders: each one points at an audio token, none repeats, and none is left out.
        // at() throws if a position lies outside the span.
        EXPECT_EQ(span.at(static_cast<size_t>(pos[i])), hp.audio_token_id);
        if (i > 0) {
            EXPECT_GT(pos[i], pos[i - 1]);
        }
        ++n_audio;
    }
    EXPECT_EQ(n_audio, static_cast<int>(std::count(out.begin(), out.end(), 'a')));
    // Optional output, for callers that need the indices as well as the text.
    if (positions != nullptr) *positions = pos;
    return out;
}

std::string as(int n) { return std::string(static_cast<size_t>(n), 'a'); }

TEST(MossPrompt, AudioSpanMarkers) {
    struct Case {
        const char * name;
        int T;
        float rate;
        int every;
        bool on;
        std::string want;
    };
    std::string every_second;
    // 12.5 tokens per second are cut to 12 between markers. A hundred tokens therefore hold eight
    // groups of 12, each followed by its second, and 4 tokens remain.
    for (int s = 1; s <= 8; ++s) every_second += as(12) + std::to_string(s);
    every_second += as(4);
    const float nan = std::nanf("");
    for (const Case & c : {
             // Tokens between markers are rate x spacing, cut to an integer: 12.5 x 10 = 125
             // exceeds 100 tokens, so no marker is reached, and 0.05 x 10 = 0.5 becomes 0, which
             // turns markers off. A marker due right after the last token is still written, and
             // second 10 takes two digit tokens.
             Case{"every second", 100, 12.5f, 1, true, every_second},
             Case{"every 10 s, 8 s of audio", 100, 12.5f, 10, true, as(100)},
             Case{"two-digit markers", 25, 1.0f, 10, true, as(10) + "10" + as(10) + "20" + as(5)},
             Case{"marker on the last token", 24, 12.0f, 1, true, as(12) + "1" + as(12) + "2"},
             Case{"fewer than one token per marker", 100, 0.05f, 10, true, as(100)},
             Case{"markers off", 30, 12.5f, 1, false, as(30)},
             Case{"no spacing", 30, 12.5f, 0, true, as(30)},
             Case{"no audio", 0, 12.5f, 1, true, ""},
             // Rates no file should hold: no markers rather than an undefined conversion.
             Case{"zero rate", 30, 0.0f, 1, true, as(30)},
             Case{"nan rate", 30, nan, 1, true, as(30)},
             Case{"huge rate", 30, 3e38f, 1, true, as(30)},
         }) {
        // Built by hand, without a model file, so a rate or spacing that a file might not hold can
        // be tried directly.
        ms::MossHParams hp;
        // Must differ from the ten digit ids, because span_text() tells audio from markers by id.
        hp.audio_token_id = 289;
        hp.digit_tokens = {48, 49, 50, 51, 52, 53, 54, 55, 56, 57};
        hp.audio_tokens_per_second = c.rate;
        hp.time_marker_every_seconds = c.every;
        hp.enable_time_marker = c.on;
        EXPECT_EQ(span_text(hp, c.T), c.want) << c.name;
    }
}

TEST(MossPrompt, PromptIdsEqualTheReference) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & hp = model_of(l).hp;
    const auto g = golden(kFamily);
    std::vector<int32_t> tokens, positions;
    // The prompt depends just on the number of audio tokens, not on the audio itself, so no
    // encoder run is needed.
    ms::build_prompt_tokens(hp, g["T_audio"].get<int>(), tokens, positions);
    EXPECT_EQ(tokens, g["prompt"].get<std::vector<int32_t>>());
    EXPECT_EQ(positions, g["audio_positions"].get<std::vector<int32_t>>());
    // Reuses the filled vectors, so the comparison also shows that the builder replaces their
    // contents instead of appending.
    ms::build_prompt_tokens(hp, g["T_audio_b"].get<int>(), tokens, positions);
    EXPECT_EQ(tokens, g["prompt_b"].get<std::vector<int32_t>>());
}

TEST(MossPrompt, InjectionPutsAudioRowsAtTheirPositions) {
    const std::vector<float> emb = {1, 2, 3, 4, 5, 6};  // three rows of H = 2; the third has no position
    std::vector<float> dense, keep;
    // Row i of emb goes to prompt position i of the list: (1, 2) lands in row 1 at offset 1 x 2,
    // and (3, 4) in row 3 at offset 3 x 2. keep is 0 at those rows, where the audio replaces the
    // token's embedding.
    ms::build_injection(2, 5, emb, {1, 3}, dense, keep);
    EXPECT_EQ(dense, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4, 0, 0}));
    EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0, 1}));
    // More positions than rows, or a position outside the prompt: skipped, never read or written out of range.
    ms::build_injection(2, 3, {7, 8}, {0, 1, 9}, dense, keep);
    // Position 0 takes the one row there is. Position 1 finds no row left, so its keep stays 1 and
    // the token embedding is used. Position 9 lies outside the three rows. The vectors also shrink
    // from the earlier call.
    EXPECT_EQ(dense, (std::vector<float>{7, 8, 0, 0, 0, 0}));
    EXPECT_EQ(keep, (std::vector<float>{0, 1, 1}));
}

TEST(MossTranscript, TimeTags) {
    struct Case {
        const char * text;
        bool ok;
        int64_t ms;
        // Index just behind the closing bracket, where the parser carries on: 4 for "[12]", and 5
        // for "[1.5]x", which points at the x.
        size_t after;
    };
    // Seconds become milliseconds, rounded to the nearest: 0.1234 s gives 123, 0.1235 s gives 124,
    // and 2.99951 s carries over to 3000. The largest second accepted is 9223372036854775, because
    // one more times 1000 no longer fits in 64 signed bits. A point needs digits on both sides,
    // and the bracket must close.
    for (const Case & c : {Case{"[12]", true, 12000, 4}, Case{"[1.5]x", true, 1500, 5}, Case{"[0.1234]", true, 123, 8},
                           Case{"[0.1235]", true, 124, 8}, Case{"[2.99951]", true, 3000, 9}, Case{"[007]", true, 7000, 5},
                           Case{"[9223372036854775]", true, 9223372036854775000, 18},
                           Case{"[9223372036854776]", false, 0, 0}, Case{"[99999999999999999999]", false, 0, 0},
                           Case{"[1.]", false, 0, 0}, Case{"[.5]", false, 0, 0}, Case{"[1,5]", false, 0, 0},
                           Case{"[1.5", false, 0, 0}, Case{"[7", false, 0, 0}, Case{"[1.55", false, 0, 0},
                           Case{"[]", false, 0, 0}, Case{"12]", false, 0, 0}}) {
        int64_t got = -1;
        size_t after = 0;
        EXPECT_EQ(ms::try_time(c.text, 0, got, after), c.ok) << c.text;
        // The outputs are compared after a success alone; nothing is expected of them when the tag
        // is refused.
        if (c.ok) {
            EXPECT_EQ(got, c.ms) << c.text;
            EXPECT_EQ(after, c.after) << c.text;
        }
    }
    // Whitespace goes from both ends, while the space inside the text stays.
    EXPECT_EQ(ms::trimmed(" \t\r\nab c\n "), "ab c");
    EXPECT_EQ(ms::trimmed(" \n"), "");
}

// Expected times and speaker of one segment, also used for a speaker span. Speaker 0 marks text
// before the first turn.
struct Seg {
    std::string text;
    int64_t t0, t1;
    int32_t speaker;
};

struct ParseCase {
    const char * name;
    std::string text;
    // Length of the audio in milliseconds. It closes a last turn that has no end time of its own.
    int64_t duration;
    // The trimmed segment texts joined by one space. A turn without text adds neither text nor a
    // space.
    std::string full;
    std::vector<Seg> segments;
    std::vector<Seg> speakers;  // text unused
};

TEST(MossTranscript, ParserTable) {
    // A time directly before a speaker tag starts that turn, and one at the very end of the text
    // closes the last. In the first case [0.00] and [2.80] are starts, while [2.50] and [4.1] are
    // ends. A turn without an end time takes the next turn's start: a would end at 2000, before
    // its own start of 5000, so its end is raised to 5000. Any other time tag stays in the text,
    // as in "[1.0] [S1]a", where the space separates the two.
    const std::vector<ParseCase> cases = {
        {"two turns with times", "[0.00][S1]Hello there.[2.50][2.80][S2]Hi![4.1]", 6000, "Hello there. Hi!",
         {{"Hello there.", 0, 2500, 1}, {"Hi!", 2800, 4100, 2}}, {{"", 0, 2500, 1}, {"", 2800, 4100, 2}}},
        {"preamble before a timed turn", "Intro [1.0][S1]Hi", 5000, "Intro Hi",
         {{"Intro", 0, 1000, 0}, {"Hi", 1000, 5000, 1}}, {{"", 1000, 5000, 1}}},
        {"untimed turns", "[S1]a[S2]b", 5000, "a b", {{"a", 0, 0, 1}, {"b", 0, 5000, 2}},
         {{"", 0, 0, 1}, {"", 0, 5000, 2}}},
        {"two times before the first turn", "[1.0][2.0][S1]x", 7000, "[1.0] x",
         {{"[1.0]", 0, 2000, 0}, {"x", 2000, 7000, 1}}, {{"", 2000, 7000, 1}}},
        {"time tag not at the end", "[S1]x[3.0] ", 5000, "x[3.0]", {{"x[3.0]", 0, 5000, 1}}, {{"", 0, 5000, 1}}},
        {"time tag inside a turn", "[S1]a [2.0] b", 5000, "a [2.0] b", {{"a [2.0] b", 0, 5000, 1}}, {{"", 0, 5000, 1}}},
        {"empty turn", "[S1]   [S2]b", 5000, "b", {{"", 0, 0, 1}, {"b", 0, 5000, 2}}, {{"", 0, 0, 1}, {"", 0, 5000, 2}}},
        {"leading zeros, large id", "[S0002147483647]x", 100, "x", {{"x", 0, 100, 2147483647}},
         {{"", 0, 100, 2147483647}}},
        {"end before start is raised to the start", "[5.0][S1]a[2.0][S2]b", 9000, "a b",
         {{"a", 5000, 5000, 1}, {"b", 2000, 9000, 2}}, {{"", 5000, 5000, 1}, {"", 2000, 9000, 2}}},
        {"tags apart are not combined", "[1.0] [S1]a", 3000, "[1.0] a", {{"[1.0]", 0, 0, 0}, {"a", 0, 3000, 1}},
         {{"", 0, 3000, 1}}},
        {"multibyte text kept", "[S3]你好[1.5]", 4000, "你好", {{"你好", 0, 1500, 3}}, {{"", 0, 1500, 3}}},
    };
    for (const ParseCase & c : cases) {
        std::vector<SegmentEntry> segments;
        std::vector<SpeakerSegmentEntry> speakers;
        std::string full;
        ASSERT_TRUE(ms::parse_diarized_transcript(c.text, c.duration, segments, speakers, full)) << c.name;
        EXPECT_EQ(full, c.full) << c.name;
        // The sizes are asserted first because the loop indexes both lists with the same i.
        ASSERT_EQ(segments.size(), c.segments.size()) << c.name;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].text, c.segments[i].text) << c.name << " #" << i;
            EXPECT_EQ(segments[i].t0_ms, c.segments[i].t0) << c.name << " #" << i;
            EXPECT_EQ(segments[i].t1_ms, c.segments[i].t1) << c.name << " #" << i;
            EXPECT_EQ(segments[i].speaker, c.segments[i].speaker) << c.name << " #" << i;
        }
        // Can be shorter than the segment list: text before the first turn becomes a segment, but
        // it has no speaker and so no span.
        ASSERT_EQ(speakers.size(), c.speakers.size()) << c.name;
        for (size_t i = 0; i < speakers.size(); ++i) {
            EXPECT_EQ(speakers[i].t0_ms, c.speakers[i].t0) << c.name << " #" << i;
            EXPECT_EQ(speakers[i].t1_ms, c.speakers[i].t1) << c.name << " #" << i;
            EXPECT_EQ(speakers[i].speaker, c.speakers[i].speaker) << c.name << " #" << i;
            // The transcript carries no confidence, and the score says so with NaN. NaN is unequal
            // even to itself, so it takes isnan() and not a comparison.
            EXPECT_TRUE(std::isnan(speakers[i].score)) << c.name;
        }
    }
    // No turn: nothing is touched.
    for (const char * text : {"[S0]hi", "[S1hi", "[S2147483648]x", "plain", "", "[S1"}) {
        // The outputs start with contents of their own, so a parser that clears or fills them
        // before it gives up is caught. Refused are speaker 0, tags that never close, and
        // 2147483648, one more than the largest 32-bit signed id.
        std::vector<SegmentEntry> segments(1);
        std::vector<SpeakerSegmentEntry> speakers(2);
        std::string full = "kept";
        EXPECT_FALSE(ms::parse_diarized_transcript(text, 1000, segments, speakers, full)) << text;
        EXPECT_EQ(full, "kept");
        EXPECT_EQ(segments.size(), 1u);
        EXPECT_EQ(speakers.size(), 2u);
    }
}

TEST(MossTranscript, ResultPolicyOverTheInstalledResult) {
    const std::string text = "[0.00][S1]Hello there.[2.50][2.80][S2]Hi![4.1]";
    struct Case {
        const char * name;
        // False passes a null pointer instead of the parameters, which behaves like a request for
        // neither speakers nor times.
        bool has_params;
        int32_t diarize;
        int32_t timestamps;
        // Expected number of speaker spans; it also decides whether the segments carry speaker
        // ids.
        size_t spans;
        bool times;
        int32_t kind;
    };
    // Speakers appear just when diarization is switched on; the default counts as off. Any
    // timestamp request in the table gives back kind 2, whether 1 or 2 was asked, and without one
    // the parsed times are set to 0. The two choices are independent, as the row with two spans
    // and no times shows.
    for (const Case & c : {Case{"diarize on, timestamps on", true, HARKWELL_SWITCH_ON, 1, 2, true, 2},
                           Case{"diarize default", true, HARKWELL_SWITCH_DEFAULT, 1, 0, true, 2},
                           Case{"diarize off", true, HARKWELL_SWITCH_OFF, 2, 0, true, 2},
                           Case{"no timestamps", true, HARKWELL_SWITCH_ON, 0, 2, false, 0},
                           Case{"no params", false, 0, 0, 0, false, 0}}) {
        harkwell_run_params p;
        harkwell_run_params_init(&p);
        p.diarize = c.diarize;
        p.timestamps = c.timestamps;
        // A bare session without a model is enough here, because the transcript is installed from
        // the text and the duration alone.
        ms::MossSession s;
        ms::install_transcript(s, c.has_params ? &p : nullptr, text, 6000);
        // The raw text keeps its tags, while the full text below has lost them. Both are the same
        // for each row, whatever was asked for.
        EXPECT_EQ(s.raw_text, text) << c.name;
        EXPECT_EQ(s.full_text, "Hello there. Hi!") << c.name;
        EXPECT_EQ(s.returned_timestamps, c.kind) << c.name;
        ASSERT_EQ(s.segments.size(), 2u) << c.name;
        EXPECT_EQ(s.speaker_segments.size(), c.spans) << c.name;
        // The second turn belongs to speaker 2. With speakers off the id is cleared to 0, though
        // the text is still split into its two turns.
        EXPECT_EQ(s.segments[1].speaker, c.spans > 0 ? 2 : 0) << c.name;
        EXPECT_EQ(s.segments[1].t0_ms, c.times ? 2800 : 0) << c.name;
        EXPECT_EQ(s.segments[1].t1_ms, c.times ? 4100 : 0) << c.name;
        if (c.spans > 0) {
            // The spans follow the timestamp choice like the segments do, so a caller that asked
            // for no times gets none through them either.
            EXPECT_EQ(s.speaker_segments[1].t1_ms, c.times ? 4100 : 0) << c.name;
        }
    }
    // Without a turn the text is one segment over the audio, times kept whatever was asked.
    for (const char * t : {"[S0]hi", " plain text ", ""}) {
        ms::MossSession s;
        ms::install_transcript(s, nullptr, t, 3000);
        // Without a turn the text is taken over unchanged: the spaces around "plain text" stay,
        // and the malformed tag is ordinary text.
        EXPECT_EQ(s.full_text, t);
        EXPECT_EQ(s.returned_timestamps, 0);
        // Even an empty transcript gives one segment, so callers can count on finding one.
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].text, t);
        EXPECT_EQ(s.segments[0].t0_ms, 0);
        EXPECT_EQ(s.segments[0].t1_ms, 3000);
        EXPECT_TRUE(s.speaker_segments.empty());
    }
}

}  // namespace
}  // namespace harkwell::family_test::moss_test
