// Canary-Qwen on the kit's tiny model: load and the refusal of damaged files, the prompt and limits, the encoder,
// prefill and step graphs against torch, single runs with their statuses and cache reuse, the batched run
// against serial runs, and the road through harkwell_cpp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/audio_llm/audio_llm.h"
#include "core/session_scratch.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/canary_qwen/canary_qwen.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "u32_sweep.h"

namespace harkwell::family_test::canary_qwen_test {
namespace {

namespace cq = harkwell::canary_qwen;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Runs the Canary-Qwen family from file loading to transcript on a tiny model and on edited copies
// of it. Loaded holds the model and session of one test, while golden() and the kit's f32 files
// supply the expected ids, text and arrays. Graph tests drive the stages by hand, in an order that
// matters: the encoder fills s.audio, prefill reads it and fills s.kv, and the step continues from
// that cache. The run and batch tests take the ordinary entries and look at statuses, results and
// cache pointers. A LogCapture has to exist before the call whose message is checked.
const std::string kFamily = "canary_qwen";
constexpr uint32_t kVocab = 311;

std::string tiny_model() { return kit_dir(kFamily) + "/tiny.gguf"; }
// key("encoder.n_heads") gives "stt.canary_qwen.encoder.n_heads". Keys of the front end and the
// tokenizer lie outside this prefix and are written out in full.
std::string key(const char * suffix) { return std::string("stt.canary_qwen.") + suffix; }

// Calling edited(name, edit) applies the edit to a copy of the tiny model and returns the path of
// that copy, which the tests then load.
const EditedModels edited{tiny_model, "canary_qwen_"};

// An end token the model never writes: every run stops at the output budget.
std::string endless_model() {
    // The static makes the copy on the first call; later calls return the same path.
    static const std::string path = edited("endless", [](GgufEdit & e) {
        e.u32("tokenizer.ggml.eos_token_id", golden(kFamily)["endoftext_id"].get<uint32_t>());
    });
    return path;
}

std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }
int32_t len(const std::vector<float> & v) { return static_cast<int32_t>(v.size()); }
// The cast is unchecked and the pointer is dereferenced, so the caller must first assert that the
// load succeeded and that the file is of this family. The same holds for session_of.
const cq::CanaryQwenModel & model_of(const Loaded & l) { return static_cast<const cq::CanaryQwenModel &>(*l.model); }
cq::CanaryQwenSession & session_of(const Loaded & l) { return static_cast<cq::CanaryQwenSession &>(*l.session); }

// Calls the family's batch slot directly, so it does itself what surrounds such a call: the old
// results are cleared first because the slot appends, and scratch memory is released afterwards.
// The results stay in the session for the test to read. pcm and n must have the same length, since
// the count is taken from pcm alone.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    const harkwell_status s = cq::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), &p);
    l.session->release_scratch();
    return s;
}

TEST(CanaryQwenLoad, TinyModelPublishesPromptCapabilitiesAndLimits) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "canary_qwen");
    EXPECT_EQ(l.model->variant, "canary-qwen-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    EXPECT_FALSE(harkwell_model_supports(l.model, HARKWELL_FEATURE_ITN));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.max_audio_ms, 304640) << "(4096 - 288) audio tokens of 80 ms";
    const auto & m = model_of(l);
    EXPECT_EQ(m.ms_per_audio_token, 80.0);
    EXPECT_EQ(m.kv_values_per_token, 2 * 8 * 2 * 2);
    // The prompt depends on the number of audio rows, so it is built for the golden's n_audio. The
    // prefix length is compared separately because it decides where the audio rows begin.
    std::vector<int32_t> prompt;
    cq::build_prompt(m, g["n_audio"].get<int>(), prompt);
    EXPECT_EQ(prompt, g["prompt"].get<std::vector<int32_t>>());
    EXPECT_EQ(static_cast<int>(m.prefix_ids.size()), g["prefix_len"].get<int>());

    // Optional and fallback keys: no variant, no projection width, an untied flag, a context too short for audio.
    LogCapture log;
    // The changes are independent of each other, so one copy can carry them together. With a
    // context of 288 the limit becomes (288 - 288) * 80 = 0 ms of audio, and the load still has to
    // succeed.
    Loaded d(edited("defaults", [](GgufEdit & e) {
        e.remove("stt.variant").remove(key("perception.output_dim"));
        e.boolean(key("decoder.tie_word_embeddings"), false).u32(key("decoder.max_position_embeddings"), 288);
        e.boolean("stt.capability.translate", true);
    }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "canary-qwen-2.5b");
    // Without its key the projection width falls back to the decoder's hidden size, 32. The
    // missing key is still logged, although the load goes through.
    EXPECT_EQ(model_of(d).hp.proj_output_dim, 32);
    EXPECT_TRUE(log.has("canary_qwen: required KV \"stt.canary_qwen.perception.output_dim\" missing or wrong type"));
    ASSERT_EQ(harkwell_model_get_capabilities(d.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_TRUE(caps.translate) << "the file may declare it although every run transcribes";
}

// One damaged copy and the text its refusal must log. The name serves three times, as the copy's
// name, the gtest case name and the failure note, so it must be unique and made of letters, digits
// and underscores. The message may be a fragment: for tensor faults it is just the tensor's name.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class CanaryQwenRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CanaryQwenRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // Capturing starts after the copy is written, so the log holds what the load says.
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    // The output pointer has to stay null on refusal, leaving the caller nothing to free.
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Where a case breaks a relation between two values, the number is chosen to miss it: 4 heads over
// 3 leave 1, 4 * 4 = 16 is not 32, and a width of 16 over 3 heads leaves 1. Id 311 is the first
// one past a table of 311, whose last id is 310. A hop of 0x80000000 turns into -2147483648 as a
// signed 32-bit number, so the check for a positive value has to come after the conversion. The
// filterbank keeps its 257 bins, but has 127 bands where 128 are needed.
INSTANTIATE_TEST_SUITE_P(
    Load, CanaryQwenRefusal,
    ::testing::Values(
        // Zeros that would divide or size a tensor, and ids past the embedding table.
        Refusal{"kv_heads_zero", [](GgufEdit & e) { e.u32(key("decoder.n_kv_heads"), 0); },
                "canary_qwen: \"stt.canary_qwen.decoder.n_kv_heads\" must be positive (got 0)"},
        Refusal{"enc_heads_zero", [](GgufEdit & e) { e.u32(key("encoder.n_heads"), 0); },
                "canary_qwen: \"stt.canary_qwen.encoder.n_heads\" must be positive (got 0)"},
        Refusal{"sample_rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); },
                "canary_qwen: KV \"stt.frontend.sample_rate\" = 0, but the front end computes features of 16000 Hz audio"},
        Refusal{"hop_wraps", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0x80000000u); },
                "\"stt.frontend.hop_length\" must be positive (got -2147483648)"},
        Refusal{"locator_outside", [](GgufEdit & e) { e.u32(key("perception.audio_locator_id"), kVocab); },
                "canary_qwen: audio_locator_id (311) must be below vocab_size (311)"},
        Refusal{"locator_negative", [](GgufEdit & e) { e.i32(key("perception.audio_locator_id"), -1); },
                "canary_qwen: audio_locator_id must be >= 0"},
        Refusal{"locator_type", [](GgufEdit & e) { e.str(key("perception.audio_locator_id"), "5"); },
                "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
        Refusal{"kv_heads_divide", [](GgufEdit & e) { e.u32(key("decoder.n_kv_heads"), 3); },
                "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
        Refusal{"head_dim", [](GgufEdit & e) { e.u32(key("decoder.head_dim"), 4); },
                "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
        Refusal{"output_dim", [](GgufEdit & e) { e.u32(key("perception.output_dim"), 16); },
                "canary_qwen: perception.output_dim(16) must equal dec.hidden(32)"},
        Refusal{"num_mels", [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 80); },
                "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
        Refusal{"enc_heads_divide", [](GgufEdit & e) { e.u32(key("encoder.n_heads"), 3); },
                "canary_qwen: encoder d_model (16) not divisible by n_heads (3)"},
        Refusal{"window_wider", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 1024); },
                "canary_qwen: frontend win_length (1024) exceeds n_fft (512)"},
        Refusal{"vocab_size", [](GgufEdit & e) { e.u32(key("decoder.vocab_size"), kVocab + 1); },
                "canary_qwen: tokenizer vocab (311) != decoder vocab_size (312)"},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "canary_qwen: GGUF tokenizer has no eos_token_id"},
        Refusal{"no_assistant", [](GgufEdit & e) { e.str_array_entry("tokenizer.ggml.tokens", 266, "<|y|>"); },
                "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
        Refusal{"missing_key", [](GgufEdit & e) { e.remove(key("encoder.pos_emb_max_len")); },
                "canary_qwen: required KV \"stt.canary_qwen.encoder.pos_emb_max_len\" missing or wrong type"},
        Refusal{"tie_type", [](GgufEdit & e) { e.u32(key("decoder.tie_word_embeddings"), 1); },
                "canary_qwen: optional KV \"stt.canary_qwen.decoder.tie_word_embeddings\" has wrong type"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("dec.blocks.1.ffn.up.weight"); }, "dec.blocks.1.ffn.up.weight"},
        Refusal{"proj_shape", [](GgufEdit & e) { e.replace("enc.proj.weight", GGML_TYPE_F32, {16, 16}); },
                "enc.proj.weight"},
        Refusal{"filterbank_size", [](GgufEdit & e) { e.replace("frontend.mel_filterbank", GGML_TYPE_F32, {257, 127}); },
                "frontend.mel_filterbank"}),
    [](const auto & info) { return std::string(info.param.name); });

// The three graphs on the reference mel with F32 products and cache, against torch.
TEST(CanaryQwenGraphs, EncoderPrefillAndStepMatchTorch) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // Unfused attention and the F32 cache avoid half-precision rounding, which is what allows a
    // bound of 1e-4 further down.
    s.dec_use_flash = false;
    // The mel goes straight into the session, where encode_mel reads it. An error in the front end
    // therefore cannot show up here as an encoder error.
    s.mel = audio("mel_a.f32");
    int T_audio = 0;
    int64_t us = 0;
    ASSERT_EQ(cq::encode_mel(s, m, g["n_mel_frames"].get<int>(), T_audio, us, false), HARKWELL_OK);
    ASSERT_EQ(T_audio, g["n_audio"].get<int>());
    EXPECT_LE(rel_error(s.audio, audio("encoder_out.f32")), 1e-4);

    std::vector<int32_t> ids;
    cq::build_prompt(m, T_audio, ids);
    const int T = static_cast<int>(ids.size()), prefix = static_cast<int>(m.prefix_ids.size());
    // The graph's tensors are created in s.compute_ctx, so the context is reset before the build.
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 32), HARKWELL_OK);
    // The prompt is laid out as prefix, audio rows, suffix, and the suffix length is what remains.
    // For this clip T is 26 with 13 audio rows, so prefix and suffix share the other 13. The three
    // parts must add up to T.
    const auto pg = cq::build_prefill_graph(s.compute_ctx, m, s.kv, {T, T_audio, prefix, T - prefix - T_audio, false, true});
    ASSERT_NE(pg.graph, nullptr);
    // The scheduler still holds the encoder graph's allocation and must let go of it before it
    // takes another graph. The input tensors have memory to write to only after the allocation, so
    // the uploads follow it.
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, pg.graph));
    ggml_backend_tensor_set(pg.input_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio_in, s.audio.data(), 0, s.audio.size() * sizeof(float));
    // Prompt positions run from 0 to T - 1, which leaves T for the first generated token.
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int i = 0; i < T; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    std::vector<ggml_fp16_t> mask;
    // The mask lets a position attend to itself and to earlier ones. The buffer is filled in F16
    // and its size in bytes is computed from that type, so the two have to change together.
    audio_llm::fill_causal_mask(mask, T);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.sched, pg.graph), GGML_STATUS_SUCCESS);
    // Room for one row of 311 values, the scores for the token that follows the prompt.
    std::vector<float> logits(kVocab);
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    EXPECT_LE(rel_error(logits, audio("prefill_logits.f32")), 1e-4);
    const int32_t first = audio_llm::argmax(logits.data(), static_cast<int>(kVocab));
    EXPECT_EQ(first, g["ids"][0].get<int32_t>());

    // The prefill graph was built in the context reset here, so its logits are read out before
    // this point. What the step needs from it lives on in s.kv, which this test does not reset.
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 16), HARKWELL_OK);
    // The step graph looks at a window of 1024 cache positions, well above the 26 the prompt has
    // filled.
    const auto sg = cq::build_step_graph(s.compute_ctx, m, s.kv, 1024, false);
    ASSERT_NE(sg.graph, nullptr);
    ggml_backend_sched_reset(s.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.sched, sg.graph));
    audio_llm::StepRunner step(s.sched, sg);
    int32_t next = -1;
    // Feeds the token chosen by prefill at position T, directly behind the prompt's last entry at
    // T - 1. With T = 26 that is position 26. A position one off would overwrite a prompt entry or
    // leave a gap.
    ASSERT_EQ(step(first, T, next), HARKWELL_OK);
    ggml_backend_tensor_get(sg.logits, logits.data(), 0, logits.size() * sizeof(float));
    EXPECT_LE(rel_error(logits, audio("step_logits.f32")), 1e-4);
    EXPECT_EQ(next, audio_llm::argmax(logits.data(), static_cast<int>(kVocab))) << "the step's arg-max is its logits'";
    EXPECT_EQ(next, g["ids"][1].get<int32_t>());
}

// The front end against the kit's mel, and the converted model: matrices and convolutions in F16 (the
// convolutions promoted back to F32 at load) stay within 1e-2 of torch and keep the greedy text.
TEST(CanaryQwenGraphs, FrontEndAndF16Model) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio("audio_a.f32");
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    ASSERT_EQ(model_of(l).frontend->compute(a.data(), len(a), mel, n_mels, n_frames, 1), 0);
    EXPECT_EQ(n_frames, g["n_mel_frames"].get<int>());
    EXPECT_LE(rel_error(mel, audio("mel_a.f32")), 1e-4);

    const std::string f16 = edited("f16", [](GgufEdit & e) {
        // Takes F32 tensors of two or more dimensions. Vectors such as biases stay as they are,
        // and so do names that begin with "frontend." or contain "pos_bias".
        e.retype_if([](const std::string & name, const ggml_tensor * t) {
            return t->type == GGML_TYPE_F32 && ggml_n_dims(t) >= 2 && name.rfind("frontend.", 0) != 0 &&
                   name.find("pos_bias") == std::string::npos;
        }, GGML_TYPE_F16);
    });
    LogCapture log;
    Loaded h(f16, 0, HARKWELL_KV_F32);
    ASSERT_EQ(h.status, HARKWELL_OK);
    EXPECT_TRUE(log.has("canary_qwen: promoted 6 F16 conv weights to F32")) << log.dump();
    // Looks at the tensors the block's view really points to: a promotion that made new tensors
    // but left the view on the old ones would still log the right count.
    EXPECT_EQ(model_of(h).w.enc_blocks[1].view.depthwise_w->type, GGML_TYPE_F32);
    EXPECT_EQ(model_of(h).w.enc_blocks[1].view.pointwise2_w->type, GGML_TYPE_F32);
    auto & s = session_of(h);
    // The kit's mel is used again, so the error measured below comes from the F16 weights and not
    // from the front end. The run after it starts from the samples and covers the whole path.
    s.mel = audio("mel_a.f32");
    int T_audio = 0;
    int64_t us = 0;
    ASSERT_EQ(cq::encode_mel(s, model_of(h), n_frames, T_audio, us, false), HARKWELL_OK);
    EXPECT_LE(rel_error(s.audio, audio("encoder_out.f32")), 1e-2);
    ASSERT_EQ(run(h, a), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(h.session)), g["text"].get<std::string>());
}

// BF16 linear weights are promoted to F32 on the CPU backend (the decoder's gate and up then packed in F32).
TEST(CanaryQwenGraphs, Bf16LinearsArePromoted) {
    const auto g = golden(kFamily);
    const std::string bf16 = edited("bf16", [](GgufEdit & e) {
        // Five names from the projection, the embedding, the decoder's feed-forward and the
        // encoder's position layer; the log line below must count the same five.
        for (const char * name : {"enc.proj.weight", "dec.token_embd.weight", "dec.blocks.0.ffn.gate.weight",
                                  "dec.blocks.0.ffn.up.weight", "enc.blocks.1.attn.linear_pos.weight"})
            e.retype(name, GGML_TYPE_BF16);
    });
    LogCapture log;
    Loaded l(bf16);
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_TRUE(log.has("canary_qwen: promoted 5 BF16 linear weights to F32 for CPU backend")) << log.dump();
    const auto & m = model_of(l);
    EXPECT_EQ(m.w.token_embd->type, GGML_TYPE_F32);
    // Gate and up are two tensors in the file but one packed tensor in the view, so this single
    // check covers both.
    EXPECT_EQ(m.dec_views[0].ffn_gate_up->type, GGML_TYPE_F32);
    ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
    // BF16 keeps fewer mantissa bits than F32 and promotion does not bring them back, so the text
    // may differ from torch's. What is asked is that there is one.
    EXPECT_FALSE(std::string(harkwell_full_text(l.session)).empty());
}

// Every stt. count set to extremes: a copy loads and runs to a status, or is refused with 4.
TEST(CanaryQwenHostile, ExtremeSizeKeysLoadAndRunOrAreRefused) {
    const std::vector<float> a = audio("audio_b.f32");
    // 3200 samples are 200 ms at 16 kHz, which keeps a sweep of five values per key short.
    const std::vector<float> pcm(a.begin(), a.begin() + 3200);
    const std::vector<std::string> keys = stt_u32_keys(tiny_model());
    // Guards the sweep itself: a key list that came back empty would let the loops pass without
    // testing anything.
    ASSERT_GT(keys.size(), 20u);
    LogCapture quiet;
    for (const std::string & k : keys) {
        // Zero divides, 1 is the smallest size, 3 fails to divide the powers of two used as
        // widths, 0x7FFFFFFF is the largest signed 32-bit number and makes products overflow, and
        // 0xFFFFFFFF becomes -1 when read as signed.
        for (const uint32_t v : {0u, 1u, 3u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
            const std::string path = edited("sweep", [&](GgufEdit & e) { e.u32(k, v); });
            // The load lives for one pass of the inner loop, so a model is freed before the next
            // copy is opened.
            Loaded l(path);
            if (l.status != HARKWELL_OK) {
                EXPECT_EQ(l.status, HARKWELL_ERR_GGUF_LOAD) << k << "=" << v;
                continue;
            }
            // A file that loads may still be unusable for this clip. The run then has to end in
            // one of the four listed statuses; a crash or a compute failure counts as an error.
            const harkwell_status st = harkwell_run(l.session, pcm.data(), len(pcm), nullptr);
            EXPECT_TRUE(st == HARKWELL_OK || st == HARKWELL_ERR_INVALID_ARGUMENT || st == HARKWELL_ERR_INPUT_TOO_LONG ||
                        st == HARKWELL_ERR_OUTPUT_TRUNCATED)
                << k << "=" << v << " status " << st;
        }
    }
}

TEST(CanaryQwenGraphs, BuilderArgumentsAndPositionTable) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    ASSERT_EQ(harkwell::scratch::reset_ctx(s, 16), HARKWELL_OK);
    LogCapture log;
    // An encoder graph over 0 mel frames is refused with a null graph. The builders report a bad
    // argument this way and through the log, so callers must look at graph before using the rest.
    EXPECT_EQ(cq::build_encoder_graph(s.compute_ctx, model_of(l), 0, false).graph, nullptr);
    EXPECT_TRUE(log.has("canary_qwen encoder: invalid arg"));
    // A new session's cache has 2048 positions. The builder does not enlarge it but refuses, so a
    // caller with a longer prompt has to grow the cache first.
    EXPECT_EQ(cq::build_prefill_graph(s.compute_ctx, model_of(l), s.kv, {4096, 0, 4096, 0, true, true}).graph, nullptr);
    EXPECT_TRUE(log.has("canary_qwen decoder: T_prompt=4096 exceeds kv_cache.n_ctx=2048"));
    EXPECT_EQ(cq::build_prefill_graph_batched(s.compute_ctx, model_of(l), s.kv, 8, 1, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has("canary_qwen prefill(batched): invalid arg"));
    // A prompt without audio uses the embeddings alone.
    const auto pg = cq::build_prefill_graph(s.compute_ctx, model_of(l), s.kv, {5, 0, 5, 0, true, true});
    // Without audio rows there is no audio_in tensor, and a caller must not upload to it.
    EXPECT_NE(pg.graph, nullptr);
    EXPECT_EQ(pg.audio_in, nullptr);

    std::vector<float> table, inv;
    // A length of 1 gives 2 * 1 - 1 = 1 row, for distance 0. Sine and cosine columns alternate, so
    // the four values are sin 0, cos 0, sin 0, cos 0.
    cq::build_relpos_emb_host(table, inv, 4, 1);
    EXPECT_EQ(table, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
    cq::build_relpos_emb_host(table, inv, 5, 2);  // 3 rows for +1, 0, -1; the odd last column stays 0
    ASSERT_EQ(table.size(), 15u);
    // Rows are 5 wide: index 0 opens the row for +1, index 4 is that row's unpaired last column,
    // and index 10 = 2 * 5 opens the row for -1. The first frequency is 1, so the first column is
    // the sine of the distance itself.
    EXPECT_FLOAT_EQ(table[0], std::sin(1.0f));
    EXPECT_FLOAT_EQ(table[4], 0.0f);
    EXPECT_FLOAT_EQ(table[10], std::sin(-1.0f));
}

TEST(CanaryQwenRun, TranscribesToTheTorchGreedyTextAndReusesTheCache) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    for (int kv_type : {HARKWELL_KV_DEFAULT, HARKWELL_KV_F32}) {
        Loaded l(tiny_model(), 0, kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        // Taken before the first run, so the comparison at the end shows that neither run replaced
        // the cache.
        ggml_tensor * cache = session_of(l).kv.k;
        // The second round begins with a cache full of the first one's entries. Leftovers that
        // reached the attention would change its text.
        for (int round = 0; round < 2; ++round) {
            ASSERT_EQ(run(l, a), HARKWELL_OK) << kv_type;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << kv_type;
            EXPECT_EQ(std::string(harkwell_raw_text(l.session)), g["text"].get<std::string>());
            ASSERT_EQ(harkwell_n_segments(l.session), 1);
            harkwell_segment seg;
            harkwell_segment_init(&seg);
            ASSERT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
            // The segment ends with the clip, not with its last audio row: 13 rows of 80 ms would
            // make 1040 ms.
            EXPECT_EQ(seg.t1_ms, 1000);
            EXPECT_EQ(harkwell_n_tokens(l.session), 0);
        }
        EXPECT_EQ(session_of(l).kv.k, cache) << "the first cache serves both runs";
    }
}

// A long run grows the cache past its first 2048 positions; a short run after it keeps the larger cache, cleared.
TEST(CanaryQwenRun, CacheOnlyGrows) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    std::vector<float> long_audio;
    // The cache must hold prompt and output budget together. 1813 rows plus 13 prompt tokens make
    // 1826 and would fit in 2048, but the 256 output tokens bring the need to 2082, so the cache
    // moves up to 4096.
    for (int i = 0; i < 145; ++i) long_audio.insert(long_audio.end(), a.begin(), a.end());  // 1813 audio rows
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const harkwell_status st = run(l, long_audio);
    // No reference text exists for the repeated clip, so ending by itself and running into the
    // budget are both accepted. The cache size is what matters here.
    EXPECT_TRUE(st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED) << st;
    EXPECT_EQ(session_of(l).kv.n_ctx, 4096);
    // This is the grown cache. The short run has to keep this very tensor and still give the short
    // clip's text, which it would not if old entries stayed visible.
    ggml_tensor * cache = session_of(l).kv.k;
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    EXPECT_EQ(session_of(l).kv.k, cache);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>());
}

// Unfused decoder attention, fused encoder attention, and the profile lines: the same transcript.
TEST(CanaryQwenRun, AttentionSwitchesAndProfilingKeepTheTranscript) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    for (const char * var : {"HARKWELL_NO_FLASH", "HARKWELL_FORCE_FLASH", "HARKWELL_PERF_DEBUG"}) {
        // Set before the load, because the session's two attention switches are already fixed when
        // it returns. It stays set until after the run, so the profile lines appear whether their
        // switch is read at load or during the run.
        setenv(var, "1", 1);
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        // The defaults differ: the encoder is fused when that is forced, the decoder is fused
        // unless that is forbidden. The profiling pass therefore sees the encoder unfused and the
        // decoder fused.
        EXPECT_EQ(session_of(l).enc_use_flash, std::string(var) == "HARKWELL_FORCE_FLASH") << var;
        EXPECT_EQ(session_of(l).dec_use_flash, std::string(var) != "HARKWELL_NO_FLASH") << var;
        LogCapture log;
        ASSERT_EQ(run(l, a), HARKWELL_OK) << var;
        unsetenv(var);
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << var;
        if (std::string(var) == "HARKWELL_PERF_DEBUG") {
            EXPECT_TRUE(log.has("[profile_decode] step graph: n_nodes=")) << log.dump();
            // The numbers belong to this clip: 13 audio rows and 13 prompt tokens make 26.
            EXPECT_TRUE(log.has("[profile_decode] T_prompt=26 max_n_kv=1024 steps=14 use_flash=1")) << log.dump();
            EXPECT_TRUE(log.has("[profile_decode] per-step compute ms: mean=")) << log.dump();
        }
    }
}

// Statuses 17 and 18 at their boundaries: 26 prompt ids need 282 positions.
TEST(CanaryQwenRun, ContextAndOutputLimits) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    {
        // One position short: 13 audio + 13 prompt + 256 output tokens need 282.
        Loaded l(tiny_model(), 281);
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        EXPECT_EQ(run(l, a), HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_TRUE(log.has("canary_qwen run: input too long — 13 audio + 13 prompt tokens leave no room for output "
                            "within the 281-token context (need 282)."))
            << log.dump();
        // The length is checked before a result is made, so the session must not look as if it had
        // one.
        EXPECT_FALSE(l.session->has_result);
    }
    Loaded l(tiny_model(), 282);
    ASSERT_EQ(l.status, HARKWELL_OK);
    // At exactly 282 the run must pass. The clip ends by itself before the budget is used up,
    // hence OK and not the truncation status.
    EXPECT_EQ(run(l, a), HARKWELL_OK);

    Loaded e(endless_model());
    ASSERT_EQ(e.status, HARKWELL_OK);
    LogCapture log;
    // Truncation is reported as an error status, yet the session keeps the text written so far.
    // Callers must not throw the result away on this status.
    EXPECT_EQ(run(e, a), HARKWELL_ERR_OUTPUT_TRUNCATED);
    EXPECT_TRUE(e.session->truncated);
    EXPECT_TRUE(log.has("canary_qwen run: output truncated at 256 tokens")) << log.dump();
    const std::string text = harkwell_full_text(e.session);
    EXPECT_EQ(text.rfind(g["text"].get<std::string>().substr(0, 4), 0), 0u) << "the cut transcript is kept";

    // A first token that ends the transcript: an empty text over the whole audio.
    Loaded f(edited("eos_first", [&](GgufEdit & ed) { ed.u32("tokenizer.ggml.eos_token_id", g["ids"][0].get<uint32_t>()); }));
    ASSERT_EQ(f.status, HARKWELL_OK);
    ASSERT_EQ(run(f, a), HARKWELL_OK);
    EXPECT_STREQ(harkwell_full_text(f.session), "");
    EXPECT_EQ(harkwell_n_segments(f.session), 1);
}

TEST(CanaryQwenBatch, BatchedTextsEqualSerialTextsWithPerUtteranceStatuses) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // b runs into the output budget: its cut text and status 18 must match too.
    const harkwell_status sb = run(l, b);
    ASSERT_EQ(sb, HARKWELL_ERR_OUTPUT_TRUNCATED);
    const std::string tb = harkwell_full_text(l.session);
    // The call succeeds although utterance 1 has no samples and utterance 2 is cut: such outcomes
    // are recorded per utterance. The unusable one sits in the middle, so results that slipped by
    // one place would show.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr, b.data()}, {len(a), 0, len(b)}), HARKWELL_OK);
    auto & s = session_of(l);
    // The refused utterance still takes a place: three sequences for two that can be decoded.
    // Indices in the cache thus match indices in the results.
    EXPECT_EQ(s.kv_batched.n_seq, 3) << "the batched path ran";
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
    EXPECT_EQ(s.batch_results[0].full_text, g["text"].get<std::string>());
    EXPECT_EQ(s.batch_results[0].segments.at(0).t1_ms, 1000);
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s.batch_results[1].has_result);
    EXPECT_EQ(s.batch_results[2].status, sb);
    EXPECT_EQ(s.batch_results[2].full_text, tb);
    EXPECT_EQ(s.batch_results[2].segments.at(0).t1_ms, 700);

    // Same count and context: the batched cache is reused; one more utterance makes it anew.
    ggml_tensor * cache = s.kv_batched.k;
    // Three sequences again, now in another order and with the middle place in real use. An entry
    // left from the previous call would disturb the texts.
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data()}, {len(b), len(a), len(b)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, cache);
    EXPECT_EQ(s.batch_results[1].full_text, g["text"].get<std::string>());
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data(), a.data()}, {len(b), len(a), len(b), len(a)}), HARKWELL_OK);
    // The batched cache is sized by the number of sequences, so a fourth utterance cannot share
    // the one made for three.
    EXPECT_EQ(s.kv_batched.n_seq, 4);
    ASSERT_EQ(s.batch_results.size(), 4u);
    EXPECT_EQ(s.batch_results[3].full_text, g["text"].get<std::string>());
    EXPECT_EQ(s.batch_results[0].full_text, tb);
}

TEST(CanaryQwenBatch, TooLongAndTruncatedUtterances) {
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");
    {
        // 281 positions: b (9 audio rows, 278 needed) fits, a (13 rows, 282) does not.
        Loaded l(tiny_model(), 281);
        ASSERT_EQ(l.status, HARKWELL_OK);
        // The serial run under the same 281 positions shows that b fits on its own, and gives the
        // text it must have beside a refused neighbour.
        ASSERT_EQ(run(l, b), HARKWELL_ERR_OUTPUT_TRUNCATED);
        const std::string tb = harkwell_full_text(l.session);
        LogCapture log;
        // The utterance that is too long is left out while the other is decoded, and the call as a
        // whole returns OK. Its log line names the index, which a single run's line does not.
        ASSERT_EQ(run_batch(l, {a.data(), b.data()}, {len(a), len(b)}), HARKWELL_OK);
        auto & s = session_of(l);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_EQ(s.batch_results[1].full_text, tb);
        EXPECT_TRUE(log.has("canary_qwen run_batch: utterance 0 input too long — 13 audio + 13 prompt tokens leave "
                            "no room for output within the 281-token context (need 282)."))
            << log.dump();
    }
    // Truncated utterances keep their text and status 18 on the batched and on the serial path alike.
    for (bool serial : {false, true}) {
        // Without fused attention the family decodes a batch one utterance after another. The
        // variable is needed just for the load, so it is removed right after it and does not reach
        // the next pass.
        if (serial) setenv("HARKWELL_NO_FLASH", "1", 1);
        Loaded e(endless_model());
        unsetenv("HARKWELL_NO_FLASH");
        ASSERT_EQ(e.status, HARKWELL_OK);
        ASSERT_EQ(run(e, a), HARKWELL_ERR_OUTPUT_TRUNCATED);
        const std::string ta = harkwell_full_text(e.session);
        ASSERT_EQ(run_batch(e, {a.data(), a.data()}, {len(a), len(a)}), HARKWELL_OK);
        auto & s = session_of(e);
        ASSERT_EQ(s.batch_results.size(), 2u);
        // The two inputs are the same clip, so both results must equal the single run's text.
        for (const auto & r : s.batch_results) {
            EXPECT_EQ(r.status, HARKWELL_ERR_OUTPUT_TRUNCATED) << serial;
            EXPECT_EQ(r.full_text, ta) << serial;
        }
        // Shows which path ran: the batched cache is created on the batched path and stays null on
        // the serial one.
        EXPECT_EQ(s.kv_batched.k == nullptr, serial);
    }
}

TEST(CanaryQwenBatch, AbortEndsTheCallWithoutResults) {
    const std::vector<float> a = audio("audio_a.f32");
    for (bool serial : {false, true}) {
        if (serial) setenv("HARKWELL_NO_FLASH", "1", 1);
        Loaded l(tiny_model());
        unsetenv("HARKWELL_NO_FLASH");
        ASSERT_EQ(l.status, HARKWELL_OK);
        // The callback asks for the stop the first time it is consulted. It has no captures, so it
        // converts to the plain function pointer the session stores.
        l.session->abort_callback = [](void *) { return true; };
        EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {len(a), len(a)}), HARKWELL_ERR_ABORTED) << serial;
        EXPECT_TRUE(l.session->aborted);
        // An aborted batch leaves no partial list, unlike utterances that fail alone, which keep
        // their place with a status.
        EXPECT_TRUE(l.session->batch_results.empty());
        // The callback is still installed, so a single run on the same session ends the same way.
        EXPECT_EQ(run(l, a), HARKWELL_ERR_ABORTED);
    }
}

TEST(CanaryQwenBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    // The binding hands back a value or an error instead of a status, so has_value must be checked
    // before the arrow is used; the error's text goes into the failure note.
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "canary_qwen");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto limits = session->limits();
    ASSERT_TRUE(limits.has_value());
    // The session reports the limit the C interface gives for this model: (4096 - 288) * 80 =
    // 304640 ms.
    EXPECT_EQ(limits->max_audio_ms, 304640);
    harkwell_cpp::session::RunOptions options;
    // The model declares no timestamps, so the options ask for none.
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    auto t = session->run(audio("audio_a.f32"), options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, g["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::canary_qwen_test
