// Qwen3-ASR on the kit's tiny model: load and every refusal of a damaged file, the encoder timing, position
// table and context limits, the prompt and hint ids, the output parsing, and the front end and encoder against
// torch.
#include <gtest/gtest.h>

#include <functional>

#include "core/session_scratch.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "gguf.h"
#include "models/qwen3_asr/qwen3_asr.h"
#include "models/qwen3_asr/run_steps.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::qwen3_asr_test {
namespace {

namespace qa = harkwell::qwen3_asr;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "qwen3_asr";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny.gguf"; }

// Calling this object with a name and an edit yields the path of an altered copy of the tiny
// model. The tests that need a changed or damaged file start from it, so values an edit does not
// touch are still the tiny model's own.
const EditedModels edited{tiny_model, "qwen3_asr_"};

// Every weight matrix and convolution as F32: the values the kit's reference computes with, exactly.
std::string all_f32() {
    // The static local runs the conversion once per process; later calls return the same path. A
    // caller must therefore not alter the file behind it.
    static const std::string path = edited("all_f32", [](GgufEdit & e) {
        // The predicate picks tensors by their current type, so whatever is already F32 is left as
        // it is and the rest is converted.
        e.retype_if([](const std::string &, const ggml_tensor * t) { return t->type != GGML_TYPE_F32; }, GGML_TYPE_F32);
    });
    return path;
}

// This cast and the one below are unchecked and dereference the handle. Call them only after the
// load status was asserted OK and only for a file of this family. The references borrow from the
// Loaded object and must not outlive it.
const qa::QwenAsrModel & model_of(const Loaded & l) { return static_cast<const qa::QwenAsrModel &>(*l.model); }
qa::QwenAsrSession & session_of(const Loaded & l) { return static_cast<qa::QwenAsrSession &>(*l.session); }

TEST(Qwen3AsrLoad, TinyModelPublishesItsCapabilitiesAndLimits) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "qwen3_asr");
    EXPECT_EQ(l.model->variant, "qwen3-asr-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    EXPECT_FALSE(harkwell_model_supports(l.model, HARKWELL_FEATURE_ITN));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    ASSERT_EQ(caps.n_languages, 30);
    EXPECT_STREQ(caps.languages[2], "yue");
    // (4096 - 48 - 256) positions x 8 mel frames x 10 ms
    EXPECT_EQ(caps.max_audio_ms, 303360);
    const auto & m = model_of(l);
    EXPECT_EQ(m.ms_per_audio_token, 80.0);
    // The same product as in AudioLimitAndContextBlock: two (keys and values) x head_dim x KV
    // heads x layers, here 128.
    EXPECT_EQ(m.kv_values_per_token, 2 * 16 * 2 * 2);
    EXPECT_EQ(m.hp.mel_norm, "slaney");
    EXPECT_EQ(m.hp.chunk_length, 30);
    // 64 mel bands by 201 frequency bins, where 201 = n_fft 400 / 2 + 1. This is the 12864 that
    // the filterbank_size refusal expects.
    EXPECT_EQ(m.frontend->config().stored_filterbank.size(), 64u * 201u);
    // The newline piece is entry 10 of the token list, the entry that the no_newline_piece refusal
    // overwrites.
    EXPECT_EQ(m.chat.newline, 10);

    // Defaults of the optional keys and tables, and a capability the file turns on after the family cleared it.
    const std::string path = edited("defaults", [](GgufEdit & e) {
        // These three keys are optional: the load must still succeed, with the variant falling
        // back to "qwen3-asr", the mel norm to "slaney" and the chunk length to 0. The tiny file
        // stores a different variant and a chunk length of 30, so the checks on those two do see
        // the fallback.
        e.remove("stt.variant").remove("stt.frontend.mel_norm").remove("stt.frontend.chunk_length");
        e.drop("frontend.mel_filterbank").drop("frontend.window");
        e.boolean("stt.capability.translate", true);
    });
    Loaded d(path);
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "qwen3-asr");
    EXPECT_EQ(model_of(d).hp.mel_norm, "slaney");
    EXPECT_EQ(model_of(d).hp.chunk_length, 0);
    // Without the stored table the configuration holds an empty one, and the load does not count
    // that as an error.
    EXPECT_TRUE(model_of(d).frontend->config().stored_filterbank.empty());
    // The struct still holds the first model's answers, where translate was false, so the true
    // below must come from this call.
    ASSERT_EQ(harkwell_model_get_capabilities(d.model, &caps), HARKWELL_OK);
    EXPECT_TRUE(caps.translate);
}

// One way to damage the file. The name doubles as the name of the edited copy and as the gtest
// parameter name, so it must be unique in the list and use only letters, digits and underscores.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;  // a line that must be logged
};

class Qwen3AsrRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(Qwen3AsrRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // Capture starts after the edited copy has been written, so the log examined below comes from
    // the load alone.
    LogCapture log;
    harkwell_model * m = nullptr;
    // A refusal has two parts: the specific load error, and an output handle that is null
    // afterwards, so a caller is not left with a half-built model.
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    // The expected text may be just a fragment of the logged line. The layer-count rows, for
    // example, stop at "1 .. " because the upper bound depends on the file's tensors.
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

constexpr const char * kKey = "stt.qwen3_asr.";
// Valid token ids run from 0 to 324, so this count is itself the smallest id outside the
// vocabulary. The rows use it that way, and kVocab + 1 as a size that disagrees with the
// tokenizer.
constexpr uint32_t kVocab = 325;

// Prepends the family prefix. Keys under stt.frontend and tokenizer.ggml lie outside that prefix
// and are spelled out in full in the rows.
std::string key(const char * suffix) { return std::string(kKey) + suffix; }

// Unedited numbers in the messages come from the tiny model: 4 decoder heads, encoder width 64,
// 325 tokens. Integer keys are written unsigned, and some are reported after conversion to signed:
// num_mels 0x80000000 appears as -2147483648, whereas the audio start id 0xFFFFFFFF is reported
// unsigned as 4294967295. In gate_up_types, "1 vs 0" are the ggml type numbers of F16 and F32,
// because only the up matrix was retyped. The replaced filterbank has 201 x 63 = 12663 elements. A
// new check in the loader needs a row here, and a reworded message needs its row changed.
INSTANTIATE_TEST_SUITE_P(
    Load, Qwen3AsrRefusal,
    ::testing::Values(
        Refusal{"encoder_zero", [](GgufEdit & e) { e.u32(key("encoder.ffn_dim"), 0); },
                "qwen3_asr: encoder hparams must be positive"},
        Refusal{"encoder_heads", [](GgufEdit & e) { e.u32(key("encoder.n_heads"), 3); },
                "qwen3_asr: encoder d_model (64) not divisible by n_heads (3)"},
        Refusal{"decoder_zero", [](GgufEdit & e) { e.u32(key("decoder.intermediate_size"), 0); },
                "qwen3_asr: decoder hparams must be positive"},
        // Counts past the file's tensors are refused before weight tables or caches are sized from them.
        Refusal{"encoder_layers_huge", [](GgufEdit & e) { e.u32(key("encoder.n_layers"), 0x7FFFFFFFu); },
                "qwen3_asr: stt.qwen3_asr.encoder.n_layers = 2147483647 is outside 1 .. "},
        Refusal{"decoder_layers_huge", [](GgufEdit & e) { e.u32(key("decoder.n_layers"), 0x7FFFFFFFu); },
                "qwen3_asr: stt.qwen3_asr.decoder.n_layers = 2147483647 is outside 1 .. "},
        Refusal{"kv_heads", [](GgufEdit & e) { e.u32(key("decoder.n_kv_heads"), 3); },
                "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
        Refusal{"hidden_act", [](GgufEdit & e) { e.str(key("decoder.hidden_act"), "gelu"); },
                "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
        Refusal{"encoder_act", [](GgufEdit & e) { e.str(key("encoder.activation"), "relu"); },
                "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
        Refusal{"frontend_type", [](GgufEdit & e) { e.str("stt.frontend.type", "kaldi_fbank_lfr"); },
                "qwen3_asr: unsupported frontend type \"kaldi_fbank_lfr\""},
        Refusal{"untied", [](GgufEdit & e) { e.boolean(key("decoder.tie_word_embeddings"), false); },
                "decoder.tie_word_embeddings=false is not supported in this port"},
        // head_dim 128 halves to 64; sections 16 + 16 + 16 do not make it.
        Refusal{"sections",
                [](GgufEdit & e) {
                    e.u32(key("decoder.head_dim"), 128).u32(key("decoder.rope_mrope_section_t"), 16);
                    e.u32(key("decoder.rope_mrope_section_h"), 16).u32(key("decoder.rope_mrope_section_w"), 16);
                },
                "qwen3_asr: mrope_section t+h+w (48) != head_dim/2 (64)"},
        Refusal{"not_interleaved", [](GgufEdit & e) { e.boolean(key("decoder.rope_mrope_interleaved"), false); },
                "qwen3_asr: dec_rope_mrope_interleaved=false is not supported"},
        Refusal{"output_dim", [](GgufEdit & e) { e.u32(key("encoder.output_dim"), 32); },
                "qwen3_asr: enc_output_dim (32) != dec_hidden (64); audio injection requires matching dims"},
        // Front-end geometry the frames and tables are sized from.
        Refusal{"hop_zero", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0); },
                "qwen3_asr: frontend geometry invalid (num_mels=64 sample_rate=16000 n_fft=400 win_length=400 "
                "hop_length=0 — all must be positive and win_length <= n_fft)"},
        Refusal{"sample_rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); }, "\"stt.frontend.sample_rate\" = 0"},
        Refusal{"window_wider", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 512); }, "n_fft=400 win_length=512"},
        Refusal{"num_mels_wraps", [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 0x80000000u); },
                "frontend geometry invalid (num_mels=-2147483648"},
        Refusal{"num_mels_mismatch", [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 80); },
                "qwen3_asr: stt.frontend.num_mels (80) != stt.qwen3_asr.encoder.num_mel_bins (64)"},
        Refusal{"n_window_huge", [](GgufEdit & e) { e.u32(key("encoder.n_window"), 0x40000000u); },
                "qwen3_asr: stt.qwen3_asr.encoder.n_window (1073741824) does not fit"},
        // Prompt ids that would index past the embedding table.
        Refusal{"audio_id", [](GgufEdit & e) { e.u32(key("audio_token_id"), kVocab); },
                "qwen3_asr: stt.qwen3_asr.audio_token_id (325) is not a row of the 325-token vocabulary"},
        Refusal{"audio_start_id", [](GgufEdit & e) { e.u32(key("audio_start_token_id"), 0xFFFFFFFFu); },
                "qwen3_asr: stt.qwen3_asr.audio_start_token_id (4294967295) is not a row"},
        Refusal{"audio_end_id", [](GgufEdit & e) { e.u32(key("audio_end_token_id"), kVocab + 7); },
                "qwen3_asr: stt.qwen3_asr.audio_end_token_id (332) is not a row"},
        Refusal{"eos_outside", [](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", kVocab); },
                "qwen3_asr: eos token id 325 is not a row of the 325-token vocabulary"},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "qwen3_asr: GGUF tokenizer has no eos_token_id"},
        Refusal{"vocab_size", [](GgufEdit & e) { e.u32(key("decoder.vocab_size"), kVocab + 1); },
                "qwen3_asr: tokenizer vocab (325) != decoder vocab_size (326)"},
        Refusal{"no_newline_piece", [](GgufEdit & e) { e.str_array_entry("tokenizer.ggml.tokens", 10, "<|x|>"); },
                "qwen3_asr: chat-template piece \"\xC4\x8A\" not in tokenizer"},
        Refusal{"no_assistant", [](GgufEdit & e) { e.str_array_entry("tokenizer.ggml.tokens", 271, "<|y|>"); },
                "qwen3_asr: chat-template piece \"assistant\" not in tokenizer"},
        Refusal{"gate_up_types", [](GgufEdit & e) { e.retype("dec.blocks.1.ffn.up.weight", GGML_TYPE_F32); },
                "qwen3_asr: ffn gate/up dtype mismatch at layer 1 (1 vs 0)"},
        Refusal{"embd_rows", [](GgufEdit & e) { e.replace("dec.token_embd.weight", GGML_TYPE_F32, {64, kVocab + 1}); },
                "qwen3_asr: dec.token_embd.weight ne[1]=326, expected 325"},
        Refusal{"embd_width", [](GgufEdit & e) { e.replace("dec.token_embd.weight", GGML_TYPE_F32, {32, kVocab}); },
                "qwen3_asr: dec.token_embd.weight ne[0]=32, expected 64"},
        Refusal{"conv_type", [](GgufEdit & e) { e.retype("enc.conv.1.weight", GGML_TYPE_BF16); },
                "enc.conv.1.weight"},
        Refusal{"missing_key", [](GgufEdit & e) { e.remove(key("encoder.n_window_infer")); },
                "qwen3_asr: required KV \"stt.qwen3_asr.encoder.n_window_infer\" missing or wrong type"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("enc.blocks.1.ffn.fc2.bias"); }, "enc.blocks.1.ffn.fc2.bias"},
        Refusal{"center_type", [](GgufEdit & e) { e.str("stt.frontend.center", "yes"); },
                "qwen3_asr: optional KV \"stt.frontend.center\" has wrong type"},
        Refusal{"chunk_length_type", [](GgufEdit & e) { e.str("stt.frontend.chunk_length", "30"); },
                "qwen3_asr: \"stt.frontend.chunk_length\" has wrong type"},
        Refusal{"filterbank_size",
                [](GgufEdit & e) { e.replace("frontend.mel_filterbank", GGML_TYPE_F32, {201, 63}); },
                "qwen3_asr: tensor \"frontend.mel_filterbank\" has 12663 elements, expected 12864"}),
    [](const auto & info) { return std::string(info.param.name); });

// The section check compares with head_dim / 2 in integer division, and a matching sum passes it.
TEST(Qwen3AsrLoad, SectionCheckUsesIntegerHalfOfTheHeadWidth) {
    // The sections are unsigned because one row needs values above the signed 32-bit range.
    struct Row {
        uint32_t head_dim, t, h, w;
        bool ok;
    };
    // 24 + 20 + 20 = 64 matches 128 / 2 and also 129 / 2, which truncates to 64, while 16 + 16 +
    // 16 = 48 does not. In the last row 0x80000000 + 0x80000000 + 8 wraps to 8 in 32 bits, exactly
    // 16 / 2, yet it must be refused, so the sum has to be taken or bounded without wrapping.
    for (const Row & r : {Row{128, 24, 20, 20, true}, Row{129, 24, 20, 20, true}, Row{128, 16, 16, 16, false},
                          Row{16, 3, 3, 2, true}, Row{16, 0x80000000u, 0x80000000u, 8, false}}) {
        // Head width and first section together tell the rows apart, so each gets its own file
        // name. Two rows share width 128 and two share width 16.
        const std::string path = edited("sections_" + std::to_string(r.head_dim) + "_" + std::to_string(r.t), [&](GgufEdit & e) {
            e.u32(key("decoder.head_dim"), r.head_dim).u32(key("decoder.rope_mrope_section_t"), r.t);
            e.u32(key("decoder.rope_mrope_section_h"), r.h).u32(key("decoder.rope_mrope_section_w"), r.w);
        });
        // Only the metadata is opened, with no tensor data. Calling the hyperparameter reader
        // directly lets the section check decide the result, without the weight shapes, which were
        // not changed to fit the new head width.
        gguf_context * g = gguf_init_from_file(path.c_str(), {.no_alloc = true, .ctx = nullptr});
        ASSERT_NE(g, nullptr);
        qa::QwenAsrHParams hp;
        LogCapture log;
        EXPECT_EQ(qa::read_qwen3_asr_hparams(g, hp) == HARKWELL_OK, r.ok) << r.head_dim << " " << r.t << "\n" << log.dump();
        // The context returned by gguf_init_from_file belongs to the caller, so each pass frees
        // its own.
        gguf_free(g);
    }
}

TEST(Qwen3AsrRules, EncoderTimingTable) {
    qa::QwenAsrHParams hp;
    // A window setting of 50 gives chunks of 100 mel frames, twice the setting.
    hp.enc_n_window = 50;
    struct Row {
        int frames, chunks, last_frames, tpc, last_tokens, padded, total, full;
    };
    // Each token count in the table is frames / 8 rounded up. For 250 frames: chunks of 100, 100
    // and 50 give 13, 13 and 7 tokens. That is 33 in total, 39 when the last chunk is padded to
    // 13, and 32 when all 250 frames are counted in one piece. Total and full length differ
    // because rounding up happens once per chunk, so they must not be swapped: 1000 frames give
    // 130 against 125.
    for (const Row & r : {Row{1, 1, 1, 13, 1, 13, 1, 1}, Row{100, 1, 100, 13, 13, 13, 13, 13},
                          Row{101, 2, 1, 13, 1, 26, 14, 13}, Row{250, 3, 50, 13, 7, 39, 33, 32},
                          Row{1000, 10, 100, 13, 13, 130, 130, 125}}) {
        const qa::EncoderTiming t = qa::compute_encoder_timing(r.frames, hp);
        EXPECT_EQ(t.n_mel_frames, r.frames);
        EXPECT_EQ(t.chunk_frames, 100);
        EXPECT_EQ(t.n_chunks, r.chunks) << r.frames;
        EXPECT_EQ(t.last_chunk_frames, r.last_frames) << r.frames;
        EXPECT_EQ(t.tokens_per_chunk, r.tpc) << r.frames;
        EXPECT_EQ(t.last_chunk_tokens, r.last_tokens) << r.frames;
        EXPECT_EQ(t.padded_tokens, r.padded) << r.frames;
        EXPECT_EQ(t.total_tokens, r.total) << r.frames;
        EXPECT_EQ(t.full_length_tokens, r.full) << r.frames;
    }
    // No frames or no window: only the frame count and the window length are filled.
    for (const auto & [frames, window] : {std::pair{0, 50}, std::pair{250, 0}}) {
        // With a window of 0 the chunk length is 0 too, and the frame count could not be divided
        // by it, so the function has to stop before that step.
        hp.enc_n_window = window;
        const qa::EncoderTiming t = qa::compute_encoder_timing(frames, hp);
        EXPECT_EQ(t.n_mel_frames, frames);
        EXPECT_EQ(t.chunk_frames, 2 * window);
        // The seven remaining fields are counts, so one sum checks that they were all left at
        // zero.
        EXPECT_EQ(t.n_chunks + t.last_chunk_frames + t.tokens_per_chunk + t.last_chunk_tokens + t.padded_tokens +
                      t.total_tokens + t.full_length_tokens,
                  0);
    }
}

TEST(Qwen3AsrRules, PackedWindowsKeepFramesFastestAndPadOnlyTheLastWindow) {
    qa::QwenAsrHParams hp;
    hp.enc_n_window = 2;  // windows of 4 frames
    const int mels = 2, frames = 6;
    std::vector<float> mel(mels * frames);
    // Each value encodes its place: band 0 holds 1 to 6 and band 1 holds 11 to 16. None is zero,
    // so a zero in the output can only be padding.
    for (int m = 0; m < mels; ++m)
        for (int f = 0; f < frames; ++f) mel[static_cast<size_t>(m * frames + f)] = static_cast<float>(10 * m + f + 1);
    std::vector<float> out;
    qa::pack_mel_chunks(mel.data(), mels, frames, qa::compute_encoder_timing(frames, hp), out);
    // The input holds all frames of one band, then the next band. The output is grouped by window
    // first: frames 1 to 4 of band 0, then of band 1, then the second window. That window has only
    // two real frames, so each of its band rows ends in two zeros.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 11, 12, 13, 14, 5, 6, 0, 0, 15, 16, 0, 0}));
}

TEST(Qwen3AsrRules, SinusoidTable) {
    // Width 4, two positions. Each row holds its sines first and then its cosines. The two rates
    // are 1 and 1/10000, so position 0 gives 0, 0, 1, 1 and position 1 gives the sines and cosines
    // of 1 and 0.0001.
    const std::vector<float> pe = qa::build_sinusoid_pe(4, 2, 10000.0);
    ASSERT_EQ(pe.size(), 8u);
    const float want[8] = {0, 0, 1, 1, std::sin(1.0f), static_cast<float>(std::sin(1e-4)), std::cos(1.0f),
                           static_cast<float>(std::cos(1e-4))};
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(pe[static_cast<size_t>(i)], want[i]) << i;
    // An odd width cannot be split into equal sine and cosine halves. The table then keeps its
    // full size, 5 x 3 = 15, and is all zeros.
    for (float v : qa::build_sinusoid_pe(5, 3, 10000.0)) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(qa::build_sinusoid_pe(5, 3, 10000.0).size(), 15u);
    // Width 2 leaves a single rate. The rates are spaced over (half the width - 1) steps, which is
    // 0 here, so an unguarded division would put NaN or infinity in the table.
    for (float v : qa::build_sinusoid_pe(2, 3, 10000.0)) EXPECT_TRUE(std::isfinite(v));
}

TEST(Qwen3AsrRules, AudioLimitAndContextBlock) {
    struct Row {
        int32_t positions, hop, rate;
        int64_t want_ms;
        bool block;
    };
    // The limit is (positions - 48 - 256) x 8 x hop x 1000 / rate. 65536 positions leave 65232
    // audio tokens of 80 ms, or 5218560 ms; 304 leave none and 305 leave one. A limit of 0 does
    // not by itself mean the block is absent: with 304 positions the block is still filled, while
    // a zero hop or a position count of zero or below leaves it out. The last row's product
    // exceeds 64 bits and must saturate at INT64_MAX instead of wrapping.
    for (const Row & r : {Row{65536, 160, 16000, 5218560, true}, Row{304, 160, 16000, 0, true},
                          Row{305, 160, 16000, 80, true}, Row{65536, 0, 16000, 0, false}, Row{0, 160, 16000, 0, false},
                          Row{-1, 0x7FFFFFFF, 1, 0, false}, Row{0x7FFFFFFF, 0x7FFFFFFF, 1, INT64_MAX, true}}) {
        // A fresh model per row, so a row that should leave the limits unset cannot pass or fail
        // on values from the row before.
        qa::QwenAsrModel m;
        m.hp.dec.max_position_embeddings = r.positions;
        m.hp.hop_length = r.hop;
        m.hp.sample_rate = r.rate;
        m.hp.dec.n_kv_heads = 8;
        m.hp.dec.head_dim = 128;
        m.hp.dec.n_layers = 28;
        qa::set_context_limits(m);
        EXPECT_EQ(m.caps.max_audio_ms, r.want_ms) << r.positions << " " << r.hop;
        EXPECT_EQ(m.has_ctx_limits, r.block) << r.positions << " " << r.hop;
        // The overflow row also has the block but a different hop and rate, so 80 ms per token
        // does not apply to it. 57344 is 2 x 8 KV heads x 128 x 28 layers.
        if (r.block && r.rate == 16000) {
            EXPECT_EQ(m.ms_per_audio_token, 80.0);
            EXPECT_EQ(m.kv_values_per_token, 57344);
            EXPECT_EQ(m.prompt_reserve, 48);
            EXPECT_EQ(m.output_reserve, 256);
        }
    }
}

TEST(Qwen3AsrPrompt, IdsAndHintEqualTheReferenceTokenizer) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    const auto g = golden(kFamily);
    std::vector<int32_t> ids;
    std::vector<int64_t> audio;
    // A null hint builds the prompt in which the model names the language itself. The call also
    // returns the positions of the audio placeholders, which form one unbroken run starting at
    // index 9.
    qa::build_prompt_tokens(m.hp, m.chat, g["n_audio"], nullptr, ids, audio);
    EXPECT_EQ(ids, g["prompt"].get<std::vector<int32_t>>());
    ASSERT_EQ(audio.size(), g["n_audio"].get<size_t>());
    EXPECT_EQ(audio.front(), 9);
    EXPECT_EQ(audio.back(), 9 + g["n_audio"].get<int64_t>() - 1);

    std::vector<int32_t> hint;
    ASSERT_EQ(qa::encode_language_prefix(m.tok, "en", hint), HARKWELL_OK);
    // The hint ends with the tag that separates language from text, so generation continues
    // directly with the transcript.
    EXPECT_EQ(hint.back(), m.tok.find("<asr_text>"));
    // The id and position vectors are reused from the call above and compared whole, so the
    // builder must replace their contents, not append to them.
    qa::build_prompt_tokens(m.hp, m.chat, g["n_audio"], &hint, ids, audio);
    EXPECT_EQ(ids, g["prompt_en"].get<std::vector<int32_t>>());

    // Three placeholders: 18 ids, 9 before the audio and 6 after it.
    qa::build_prompt_tokens(m.hp, m.chat, 3, nullptr, ids, audio);
    // 9 + 3 + 6 = 18. Index 8, the last before the audio, is the start marker; the placeholders
    // take 9 to 11, the end marker 12, and the assistant piece is the last but one, at 16.
    ASSERT_EQ(ids.size(), 18u);
    EXPECT_EQ(audio, (std::vector<int64_t>{9, 10, 11}));
    EXPECT_EQ(ids[8], m.hp.audio_start_token_id);
    EXPECT_EQ(ids[12], m.hp.audio_end_token_id);
    EXPECT_EQ(ids[16], m.chat.assistant);

    LogCapture log;
    EXPECT_EQ(qa::encode_language_prefix(m.tok, "xx", hint), HARKWELL_ERR_UNSUPPORTED_LANGUAGE);
    // The vector still held the ids for "en" before the call, so this shows that a failed lookup
    // clears it and a stale hint cannot slip into a prompt.
    EXPECT_TRUE(hint.empty());
    EXPECT_TRUE(log.has("qwen3_asr: no canonical publisher name for language=\"xx\"")) << log.dump();
    EXPECT_EQ(qa::encode_language_prefix(m.tok, "EN", hint), HARKWELL_ERR_UNSUPPORTED_LANGUAGE) << "codes are exact";
    EXPECT_EQ(qa::encode_language_prefix(m.tok, "", hint), HARKWELL_ERR_INVALID_ARGUMENT);
    // Works on a copy, so the loaded model's tokenizer keeps its merges. Without merge ranks text
    // cannot be split into tokens, and even the known code "en" must fail, with a load error and
    // not a language error.
    Tokenizer no_merges = m.tok;
    no_merges.merge_ranks.clear();
    EXPECT_EQ(qa::encode_language_prefix(no_merges, "en", hint), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint"));
}

TEST(Qwen3AsrPrompt, OutputParsing) {
    struct Row {
        const char * raw;
        bool hinted;
        const char * text;
        const char * language;
    };
    // The raw text is cut at the first <asr_text>; a later tag stays in the transcript. Only the
    // part before the tag is searched for a language, so "language German" after it is plain text.
    // Trailing spaces, tabs and newlines after the name are dropped, but a carriage return or an
    // extra leading space stays and makes the name unknown. An unknown name leaves the language
    // empty and keeps the text. Without a tag the whole raw string is the text. With a hint the
    // language is not reported.
    for (const Row & r : {
             Row{"language English<asr_text>Hello.", false, "Hello.", "en"},
             Row{"language Klingon<asr_text>Hi", false, "Hi", ""},
             Row{"language English \n<asr_text>Hi", false, "Hi", "en"},
             Row{"language English\r<asr_text>Hi", false, "Hi", ""},
             Row{"language  Cantonese<asr_text>x", false, "x", ""},  // leading characters stay
             Row{"language Chinese\t<asr_text>", false, "", "zh"},
             Row{"language English hello", false, "language English hello", ""},
             Row{"<asr_text>text language German", false, "text language German", ""},
             Row{"language English<asr_text>Hi", true, "Hi", ""},
             Row{"a<asr_text>b<asr_text>c", false, "b<asr_text>c", ""},
         }) {
        const qa::ParsedOutput p = qa::parse_output(r.raw, r.hinted);
        EXPECT_EQ(p.text, r.text) << r.raw;
        EXPECT_EQ(p.language, r.language) << r.raw;
    }
}

// The tolerance is a bound on the relative error of the encoder output. It is 1e-2 for the file
// with mixed matrix types and 1e-4 when everything is F32, where quantized arithmetic adds no
// error of its own.
struct GraphCase {
    const char * name;
    bool as_f32;
    double tolerance;
};

class Qwen3AsrEncoder : public ::testing::TestWithParam<GraphCase> {};

// The front end on the kit's speech against the reference mel, and the encoder on it against torch (float64)
// on the same weights: the committed model with F16, Q5_K and Q6_K matrices, and the same values as F32.
TEST_P(Qwen3AsrEncoder, FrontEndAndEncoderMatchTorch) {
    const GraphCase c = GetParam();
    Loaded l(c.as_f32 ? all_f32() : tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const auto g = golden(kFamily);
    const std::vector<float> audio = wav_file(kit_dir(kFamily) + "/speech_a.wav");
    // 40000 samples are 2.5 s at the model's 16 kHz. A different clip would make the stored mel
    // and encoder references useless, so the length is checked first.
    ASSERT_EQ(audio.size(), 40000u);
    int n_mels = 0, n_frames = 0;
    // The mel goes straight into the session because encode_utterance takes no mel argument and
    // works from what the session holds. The front end must therefore run before the encoder.
    ASSERT_EQ(m.frontend->compute(audio.data(), static_cast<int>(audio.size()), s.mel, n_mels, n_frames, 2), 0);
    ASSERT_EQ(n_frames, g["n_mel_frames"].get<int>());
    EXPECT_LE(rel_error(s.mel, f32_file(kit_dir(kFamily) + "/mel_a.f32")), 1e-5);
    const qa::EncoderTiming t = qa::compute_encoder_timing(n_frames, m.hp);
    // The encoder's token count must equal the number of audio placeholders that the reference
    // prompt was built with, since each placeholder is filled by one encoder row.
    ASSERT_EQ(t.total_tokens, g["n_audio"].get<int>());
    // Both attention paths are held to the same reference and the same tolerance, on the mel
    // computed once above.
    for (bool flash : {false, true}) {
        s.enc_use_flash = flash;
        int64_t us = 0;
        ASSERT_EQ(qa::encode_utterance(s, m, t, us), HARKWELL_OK);
        EXPECT_LE(rel_error(s.enc_out, f32_file(kit_dir(kFamily) + "/encoder_out.f32")), c.tolerance)
            << c.name << " flash " << flash;
    }
    s.release_scratch();
}

INSTANTIATE_TEST_SUITE_P(Types, Qwen3AsrEncoder,
                         ::testing::Values(GraphCase{"mixed", false, 1e-2}, GraphCase{"f32", true, 1e-4}),
                         [](const auto & info) { return std::string(info.param.name); });

// The parameterised suite is registered as Types/Qwen3AsrEncoder, so this plain test can share its
// name.
TEST(Qwen3AsrEncoder, BuildersRefuseBadArgumentsWithTheirMessages) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // The builders create their tensors in the session's compute context, so it has to be set up
    // before the first call.
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 16), HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(qa::build_encoder_graph(s.compute_ctx, m.w, m.hp, qa::compute_encoder_timing(0, m.hp), false).graph, nullptr);
    EXPECT_EQ(qa::build_encoder_graph_batched(s.compute_ctx, m.w, m.hp, 2, 0, false).graph, nullptr);
    // The first four fields are prompt length, audio tokens, prefix and suffix: 9 + 3 + 9 = 21,
    // not 20.
    EXPECT_EQ(qa::build_prefill_graph(s.compute_ctx, m, s.kv, {20, 3, 9, 9, true, true}).graph, nullptr);
    // Here the lengths do add up, 5 + 0 + 5 = 10, so the missing audio is the only thing wrong.
    EXPECT_EQ(qa::build_prefill_graph(s.compute_ctx, m, s.kv, {10, 0, 5, 5, true, true}).graph, nullptr);
    // 9 + 3 + 3988 = 4000 is consistent as well, which leaves the cache size of 2048 as the reason
    // for refusal.
    EXPECT_EQ(qa::build_prefill_graph(s.compute_ctx, m, s.kv, {4000, 3, 9, 3988, true, true}).graph, nullptr);
    EXPECT_EQ(qa::build_step_graph(s.compute_ctx, m, s.kv, 4096, true).graph, nullptr);
    // The cache was made for a single sequence, so a step for two must be refused even though 16
    // positions fit.
    EXPECT_EQ(qa::build_step_graph_batched(s.compute_ctx, m, s.kv, 16, 2, true).graph, nullptr);
    EXPECT_EQ(qa::build_prefill_graph_batched(s.compute_ctx, m, s.kv, 16, 4, 1, false).graph, nullptr);
    for (const char * line : {"qwen3_asr encoder: invalid arg (ctx=", "qwen3_asr encoder(batched): invalid arg (n_chunks_max=2, n_batch=0)",
                              "qwen3_asr decoder: prefix_len(9) + T_enc(3) + suffix_len(9) != T_prompt(20)",
                              "qwen3_asr decoder: invalid arg (T_prompt=10, T_enc=0)",
                              "qwen3_asr decoder: T_prompt=4000 exceeds kv_cache.n_ctx=2048",
                              "qwen3_asr step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048",
                              "qwen3_asr step(batched): kv_cache.n_batch=1 != 2",
                              "qwen3_asr prefill(batched): requires use_flash"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();

    // Named like the reference's stages, so dumps line up.
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 16), HARKWELL_OK);
    const qa::EncoderGraph eg = qa::build_encoder_graph(s.compute_ctx, m.w, m.hp, qa::compute_encoder_timing(250, m.hp), true);
    ASSERT_NE(eg.graph, nullptr);
    EXPECT_STREQ(ggml_get_name(eg.mel_in), "enc.mel_in");
    // 250 frames make three windows of 100 frames; the window index is the fourth dimension.
    EXPECT_EQ(eg.mel_in->ne[0], 100);
    EXPECT_EQ(eg.mel_in->ne[3], 3);
    EXPECT_EQ(eg.mask->type, GGML_TYPE_F16);
    EXPECT_STREQ(ggml_get_name(eg.block_last), "enc.block.1.out");
    EXPECT_STREQ(ggml_get_name(eg.pos_add), "enc.pos_add.out");
    // 13 + 13 + 7 = 33 real rows remain of the 39 that three full windows would give.
    EXPECT_EQ(eg.pos_add->ne[1], 33) << "the last window's padding rows are dropped";
    EXPECT_STREQ(ggml_get_name(eg.out), "enc.proj.out");
    s.release_scratch();
}

// A one-token step meets the graph's barrier three times: the embedding row, one node for all its layers, one for
// the final norm and head, the argmax.
TEST(Qwen3AsrDecoder, AStepIsFourNodes) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 16), HARKWELL_OK);
    const auto sg = qa::build_step_graph(s.compute_ctx, m, s.kv, s.kv.n_ctx, true);
    ASSERT_NE(sg.graph, nullptr);
    std::vector<ggml_op> ops;
    for (int i = 0; i < ggml_graph_n_nodes(sg.graph); ++i) {
        const ggml_op op = ggml_graph_node(sg.graph, i)->op;
        // Views and reshapes only describe existing data and compute nothing, so they are left out
        // of the count.
        if (op != GGML_OP_VIEW && op != GGML_OP_RESHAPE) ops.push_back(op);
    }
    // Both the order and the number of operations are fixed here. Splitting the layers or the
    // final head into separate graph nodes would add barriers to each generated token and fail
    // this check.
    EXPECT_EQ(ops, (std::vector<ggml_op>{GGML_OP_GET_ROWS, GGML_OP_CUSTOM, GGML_OP_CUSTOM, GGML_OP_ARGMAX}));
    EXPECT_STREQ(ggml_get_name(sg.logits), "step.logits");
    s.release_scratch();
}

}  // namespace
}  // namespace harkwell::family_test::qwen3_asr_test
