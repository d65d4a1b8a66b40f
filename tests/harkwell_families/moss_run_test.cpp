// Moss runs on the kit's tiny model: the audio path against torch, the greedy transcript through the exported
// entry and harkwell_cpp, chunked against single-shot prefill, the context and token caps, the profiler, and
// the batched run against serial runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/audio_llm/audio_llm.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/moss/moss.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::moss_run_test {
namespace {

namespace ms = harkwell::moss;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "moss";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Called with a case name and an edit, this returns the path of an edited copy of the tiny model.
// The prefix differs from the one moss_test.cpp passes, so the two files can use the same case
// names.
const EditedModels edited{tiny_model, "moss_run_"};

// The tiny model with an end token it never writes: every run stops at a cap.
const std::string & endless_model() {
    // The function-local static makes the edit on the first call and returns the same path on
    // later ones. It also puts off reading golden() until a test runs, instead of doing so during
    // static initialisation.
    static const std::string path = edited("endless", [](GgufEdit & e) {
        e.u32("tokenizer.ggml.eos_token_id", golden(kFamily)["endoftext_id"].get<uint32_t>());
    });
    return path;
}

// The kit's converted models: matrices and the embedding table in F16, or in Q8_0 where ne0 splits into
// blocks (F16 otherwise); norms, biases and the position table stay F32, the convolutions become F16.
std::string converted(ggml_type type) {
    // The type name becomes part of the case name, so each target type gets an edited copy of its
    // own.
    return edited(std::string("as_") + ggml_type_name(type), [&](GgufEdit & e) {
        // ggml sets unused dimensions to 1, so ne[1] > 1 drops the one-dimensional norms and
        // biases. The position table is a matrix too and has to be excluded by name.
        const auto weight = [](const std::string & name, const ggml_tensor * t) {
            return t->ne[1] > 1 && name != "enc.pos_emb.weight";
        };
        // Q8_0 stores 32 values per block, so a row must be a multiple of 32: ne0 = 32 gives one
        // block, ne0 = 8 cannot be stored. This pass runs first so that it quantises from the F32
        // values and not from ones already rounded to F16.
        if (type == GGML_TYPE_Q8_0)
            e.retype_if([&](const std::string & n, const ggml_tensor * t) { return weight(n, t) && t->ne[0] % 32 == 0; },
                        GGML_TYPE_Q8_0);
        // The F32 condition leaves alone what the Q8_0 pass has converted and picks up the
        // matrices it passed over. For F16 this is the one pass that runs.
        e.retype_if([&](const std::string & n, const ggml_tensor * t) { return weight(n, t) && t->type == GGML_TYPE_F32; },
                    GGML_TYPE_F16);
    });
}

// Holds an environment variable for one scope. Declared before a Loaded in the same scope, it is
// destroyed after it, so the variable covers load, run and release; a narrower block limits it to
// the load.
class Env {
public:
    Env(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    ~Env() { unsetenv(name_); }

private:
    // Just the pointer is kept, so the string must outlive the object; the callers here pass
    // literals.
    const char * name_;
};

const ms::MossModel & model_of(const Loaded & l) { return static_cast<const ms::MossModel &>(*l.model); }
ms::MossSession & session_of(const Loaded & l) { return static_cast<ms::MossSession &>(*l.session); }

struct GraphCase {
    const char * name;
    ggml_type type;
    const char * golden;  // the reference on the values the converted model holds
    // Upper bound for rel_error() against the golden file. It covers differences in arithmetic,
    // since the golden values were already computed on the converted weights.
    double tolerance;
};

class MossGraphs : public ::testing::TestWithParam<GraphCase> {};

// Front end, chunked encoder and adaptor on the kit's audio (two chunks), against torch in float64.
TEST_P(MossGraphs, AudioEmbeddingsMatchTorch) {
    const GraphCase c = GetParam();
    // The F32 case reads the kit's file as it is; the other types go through converted(), whose
    // values the matching golden file assumes.
    Loaded l(c.type == GGML_TYPE_F32 ? tiny_model() : converted(c.type));
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    const std::vector<float> a = audio("audio_a.f32");
    std::vector<float> emb;
    int32_t T_audio = 0;
    int64_t mel_us = 0, enc_us = 0;
    // Calls the encoder path directly, without prompt or decoder, so a failure here lies in the
    // audio half of the model.
    ASSERT_EQ(ms::encode_one(s, model_of(l), a.data(), static_cast<int32_t>(a.size()), false, emb, T_audio, mel_us, enc_us),
              HARKWELL_OK);
    EXPECT_EQ(T_audio, golden(kFamily)["T_audio"].get<int>());
    EXPECT_LE(rel_error(emb, f32_file(kit_dir(kFamily) + "/" + c.golden)), c.tolerance) << c.name;
    // The session's run entry is bypassed, so the test releases the scratch itself.
    s.release_scratch();
}

// The bound widens as the weights get coarser, from 1e-4 to 2e-2. The last argument uses
// GraphCase::name in the test name, and gtest accepts just letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Types, MossGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, "adaptor_out.f32", 1e-4},
                                           GraphCase{"f16", GGML_TYPE_F16, "adaptor_out_f16.f32", 1e-2},
                                           // ggml's Q8_0 products also round the activations to 8 bits,
                                           // which the reference on dequantised weights does not model.
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, "adaptor_out_q8_0.f32", 2e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

// 30.5 s with 30 s chunks: 375 tokens from the full chunk (1500 frames kept) and 7 from the 8000-sample tail.
TEST(MossEncode, ThirtySecondChunksOfLongAudio) {
    // The three edits belong together. 480000 samples at a hop of 160 make 3000 mel frames, which
    // the encoder halves to 1500 positions; with the key or the table left at the tiny model's
    // size the load would be refused.
    Loaded l(edited("thirty_seconds", [](GgufEdit & e) {
        e.u32("stt.frontend.n_samples", 480000);
        e.u32("stt.moss.encoder.max_source_positions", 1500);
        e.replace("enc.pos_emb.weight", GGML_TYPE_F32, {32, 1500});
    }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    // 480000 samples for the full chunk plus 8000 for the tail. One audio token takes 160 x 2 x 4
    // = 1280 samples, so the chunks give 480000 / 1280 = 375 and 8000 / 1280 = 6.25, rounded up to
    // 7.
    std::vector<float> pcm(488000);
    // The fixed seed makes the noise repeat from run to run. There is no reference output for it,
    // so the test checks the token count, the size and that the values are finite.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    for (float & x : pcm) x = u(rng);
    std::vector<float> emb;
    int32_t T_audio = 0;
    int64_t mel_us = 0, enc_us = 0;
    auto & s = session_of(l);
    ASSERT_EQ(ms::encode_one(s, model_of(l), pcm.data(), static_cast<int32_t>(pcm.size()), false, emb, T_audio, mel_us,
                             enc_us),
              HARKWELL_OK);
    EXPECT_EQ(T_audio, 382);
    // One row of 32 floats, the decoder's width, per audio token.
    EXPECT_EQ(emb.size(), 382u * 32);
    // ASSERT stops at the first bad value, where EXPECT could print up to 12224 failures.
    for (float v : emb) ASSERT_TRUE(std::isfinite(v));
    s.release_scratch();
}

TEST(MossRun, TranscribesToTheTorchGreedyText) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    // The default cache type is F16, as moss_test.cpp checks, so the loop shows that the greedy
    // text does not depend on the cache's precision.
    for (int kv_type : {HARKWELL_KV_DEFAULT, HARKWELL_KV_F32}) {
        Loaded l(tiny_model(), 0, kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        for (int round = 0; round < 2; ++round) {  // the second run reuses the cleared cache
            ASSERT_EQ(run(l, a), HARKWELL_OK) << kv_type;
            EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << kv_type;
            // A parsed speaker turn would have its tag removed from the full text. Equal texts
            // therefore mean that no turn was found, which is why one segment spans the whole
            // audio below.
            EXPECT_STREQ(harkwell_raw_text(l.session), harkwell_full_text(l.session));
            ASSERT_EQ(harkwell_n_segments(l.session), 1);
            harkwell_segment seg;
            harkwell_segment_init(&seg);
            ASSERT_EQ(harkwell_get_segment(l.session, 0, &seg), HARKWELL_OK);
            // Multiplying before dividing keeps the milliseconds: 8000 samples give 500, where
            // dividing first would give 0. The 64-bit cast leaves room for the product.
            EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(a.size()) * 1000 / 16000);
            EXPECT_EQ(harkwell_n_tokens(l.session), 0);
        }
        // Loaded was given 0 for the context size, which leaves the model's own 2048 positions.
        EXPECT_EQ(session_of(l).kv.n_ctx, 2048);
        EXPECT_EQ(session_of(l).audio_embeds.size(), static_cast<size_t>(g["T_audio"].get<int>()) * 32);
    }
}

// Every prompt row through chunks of 8 (26 tokens: 8, 8, 8, 2) writes the transcript of the single-shot prefill.
TEST(MossRun, ChunkedPrefillGivesTheSameTranscript) {
    const auto g = golden(kFamily);
    // Stands before the load and stays set through the run, so it holds wherever the chunk size is
    // read.
    Env chunk("HARKWELL_PREFILL_CHUNK", "8");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>());
    // The transcript would be the same on either path, so the log line is the proof that the
    // prompt was split.
    EXPECT_TRUE(log.has("moss prefill: 26 tokens in 4 chunks of 8")) << log.dump();
}

// The decoder on the reference prompt with the reference audio rows: the last row's logits against torch, in one
// graph and in chunks of 8.
TEST(MossRun, PrefillLogitsMatchTorch) {
    const auto g = golden(kFamily);
    // An F32 cache keeps rounding of the stored keys and values out of a comparison held to 1e-4.
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    const auto tokens = g["prompt"].get<std::vector<int32_t>>();
    std::vector<float> dense, keep;
    // Takes the audio rows from torch instead of encoding the audio, so an encoder error cannot
    // show up here. dense gets the rows at their prompt positions, and keep is 0 there and 1 at
    // text tokens.
    ms::build_injection(32, static_cast<int32_t>(tokens.size()), f32_file(kit_dir(kFamily) + "/adaptor_out.f32"),
                        g["audio_positions"].get<std::vector<int32_t>>(), dense, keep);
    const std::vector<float> want = f32_file(kit_dir(kFamily) + "/prefill_logits.f32");
    std::vector<float> once, chunked;
    ASSERT_EQ(ms::prefill_once(s, m, tokens, dense, keep, false, once), HARKWELL_OK);
    // Runs on the same session as the single graph, so it must also be unaffected by what that
    // prefill left in the cache.
    ASSERT_EQ(ms::prefill_chunked(s, m, tokens, dense, keep, 8, chunked), HARKWELL_OK);
    EXPECT_LE(rel_error(once, want), 1e-4);
    EXPECT_LE(rel_error(chunked, want), 1e-4);
    // Ties the logits to the transcript: the largest one has to be the first id of the reference
    // greedy run.
    EXPECT_EQ(audio_llm::argmax(once.data(), static_cast<int>(once.size())), g["ids"][0].get<int>());
    s.release_scratch();
}

// 1100 tokens with audio rows spread among them: chunks of 512, 512 and 76 against one graph.
TEST(MossRun, ChunkedPrefillOfALongPromptMatchesOneGraph) {
    Loaded l(tiny_model(), 0, HARKWELL_KV_F32);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    constexpr int T = 1100, H = 32;
    std::mt19937 rng(3);
    // Both ends of the distribution are included. The highest id, 285, is still a row of the
    // 290-token embedding table.
    std::uniform_int_distribution<int> id(0, 285);
    std::uniform_real_distribution<float> val(-1.0f, 1.0f);
    std::vector<int32_t> tokens(T);
    std::vector<float> dense(static_cast<size_t>(T) * H, 0.0f), keep(T, 1.0f);
    for (int t = 0; t < T; ++t) {
        tokens[t] = id(rng);
        // Rows 1, 4, 7 and so on become audio. That puts audio on row 511, the last of the first
        // chunk, and on row 1024, the first of the third, so a chunk that cut dense or keep at the
        // wrong offset would change the logits.
        if (t % 3 == 1) {
            keep[t] = 0.0f;
            for (int h = 0; h < H; ++h) dense[static_cast<size_t>(t) * H + h] = val(rng);
        }
    }
    std::vector<float> once, chunked;
    ASSERT_EQ(ms::prefill_once(s, m, tokens, dense, keep, false, once), HARKWELL_OK);
    // Created after the single-graph prefill, so the captured log belongs to the chunked one.
    LogCapture log;
    ASSERT_EQ(ms::prefill_chunked(s, m, tokens, dense, keep, 512, chunked), HARKWELL_OK);
    EXPECT_TRUE(log.has("moss prefill: 1100 tokens in 3 chunks of 512")) << log.dump();
    // The random prompt has no torch reference; the single graph serves as one.
    EXPECT_EQ(audio_llm::argmax(once.data(), static_cast<int>(once.size())),
              audio_llm::argmax(chunked.data(), static_cast<int>(chunked.size())));
    EXPECT_LE(rel_error(chunked, once), 1e-4);
    s.release_scratch();
}

TEST(MossRun, PromptAtTheContextEdgeAndBeyond) {
    const std::vector<float> a = audio("audio_a.f32");
    const int T_prompt = static_cast<int>(golden(kFamily)["prompt"].size());  // 26
    {
        // The run reserves the whole generation cap in advance. The clip's 17 audio tokens are few
        // enough for the minimum cap of 256, so 26 + 256 = 282 positions are exactly enough, and
        // 281 below are one short.
        Loaded l(tiny_model(), T_prompt + 256);
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run(l, a), HARKWELL_OK);
    }
    Loaded l(tiny_model(), T_prompt + 255);
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(run(l, a), HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("moss run: input too long — 26 prompt + 256 generation exceed the 281-token context."))
        << log.dump();
    // The refusal comes before a transcript is installed, so no result is visible.
    EXPECT_FALSE(l.session->has_result);
}

TEST(MossRun, EndsAtTheTokenCapOrAtAnImmediateEndToken) {
    const std::vector<float> a = audio("audio_a.f32");
    {
        Loaded l(endless_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        // Truncation is reported as an error status, yet the text written up to the cap stays
        // readable, as the last check of this block shows.
        EXPECT_EQ(run(l, a), HARKWELL_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(log.has("moss run: output truncated at 256 tokens")) << log.dump();
        EXPECT_TRUE(l.session->truncated);
        EXPECT_NE(std::string(harkwell_full_text(l.session)), "");
    }
    {
        // The first greedy id made the end token: nothing is written.
        const int first = golden(kFamily)["ids"][0].get<int>();
        // With the end token as the first id, the run stops before writing anything. That counts
        // as a normal end, so the status is OK and there is still one segment, with empty text.
        Loaded l(edited("eos_first", [&](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", first); }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(run(l, a), HARKWELL_OK);
        EXPECT_FALSE(l.session->truncated);
        EXPECT_STREQ(harkwell_full_text(l.session), "");
        ASSERT_EQ(harkwell_n_segments(l.session), 1);
    }
}

TEST(MossRun, ProfilerReportsEveryStage) {
    // Profiling runs the graphs node by node, so the test compares the transcript as well:
    // measuring must not change the result.
    Env perf("HARKWELL_PERF_DEBUG", "1");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), golden(kFamily)["text"].get<std::string>());
    // Just the fixed start of each line is matched, because the timings vary. Of the 26 prompt
    // tokens 17 are audio and 8 are the fixed prefix and suffix; the one left over is a time
    // marker digit.
    for (const char * line : {"[profile] === MOSS run: mel=", "[profile] decode: prefill=", "T_prompt=26  T_enc=17",
                              "[profile] step compute total=", "[profile] step overhead: input_set total=",
                              "[profile] ENCODE per-op wall (node-by-node) total=",
                              "[profile] DECODE per-op wall (node-by-node) total=", "[profile]   MUL_MAT"})
        EXPECT_TRUE(log.has(line)) << line << "\n" << log.dump();
}

// Calls the architecture's batch entry directly. The helper therefore clears the previous batch's
// results first and releases the scratch afterwards, also when the call fails. The count comes
// from pcm, so n must have as many entries.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    const harkwell_status s = ms::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
    l.session->release_scratch();
    return s;
}

// The text is a copy, because the session's own text is replaced by the next run and two results
// are compared later.
struct Serial {
    harkwell_status status;
    std::string text;
};

Serial serial(Loaded & l, const std::vector<float> & pcm) {
    const harkwell_status st = run(l, pcm);
    return {st, harkwell_full_text(l.session)};
}

int32_t size_of(const std::vector<float> & v) { return static_cast<int32_t>(v.size()); }

TEST(MossBatch, UtterancesWithAMissingOneEqualSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // The declarators are evaluated left to right, so b runs last and its text is the session's
    // own result when the batch starts. A check further down relies on that.
    const Serial sa = serial(l, a), sb = serial(l, b);
    EXPECT_EQ(sa.status, HARKWELL_OK);
    EXPECT_EQ(sa.text, golden(kFamily)["text"].get<std::string>());
    // A null pointer with length 0 stands for a missing utterance. It gets an error status in its
    // own slot while the call as a whole returns OK.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr, b.data()}, {size_of(a), 0, size_of(b)}), HARKWELL_OK);
    auto & s = session_of(l);
    // The missing utterance still takes a sequence in the cache, so the slots match the caller's
    // indices.
    EXPECT_EQ(s.kv_batched.n_seq, 3) << "the batched path ran";
    ASSERT_EQ(s.batch_results.size(), 3u);
    EXPECT_EQ(s.batch_results[0].status, sa.status);
    EXPECT_EQ(s.batch_results[0].full_text, sa.text);
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(s.batch_results[1].has_result);
    EXPECT_EQ(s.batch_results[2].status, sb.status);
    EXPECT_EQ(s.batch_results[2].full_text, sb.text);
    // Each segment ends with its own clip, not with the longest one in the batch.
    EXPECT_EQ(s.batch_results[2].segments.at(0).t1_ms, static_cast<int64_t>(b.size()) * 1000 / 16000);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), sb.text) << "the session's own result is untouched";

    ggml_tensor * cache = s.kv_batched.k;
    // Three sequences again, but in another order, so a result that leaked from the previous batch
    // or from a neighbouring slot would show up in the texts.
    ASSERT_EQ(run_batch(l, {b.data(), a.data(), b.data()}, {size_of(b), size_of(a), size_of(b)}), HARKWELL_OK);
    EXPECT_EQ(s.kv_batched.k, cache) << "same shape: the cache is reused";
    EXPECT_EQ(s.batch_results[0].full_text, sb.text);
    EXPECT_EQ(s.batch_results[1].full_text, sa.text);
    EXPECT_EQ(s.batch_results[1].status, sa.status);
}

// Paths that must run serially: one utterance, no fused attention, a prompt longer than the prefill chunk.
TEST(MossBatch, SerialPathsGiveTheSameResults) {
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");
    const std::string ta = golden(kFamily)["text"].get<std::string>();
    {
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run_batch(l, {a.data()}, {size_of(a)}), HARKWELL_OK);
        // A null cache tensor means the batched cache was never allocated, which is how these
        // blocks recognise the serial path.
        EXPECT_EQ(session_of(l).kv_batched.k, nullptr);
        ASSERT_EQ(l.session->batch_results.size(), 1u);
        EXPECT_EQ(l.session->batch_results[0].full_text, ta);
    }
    {
        Env chunk("HARKWELL_PREFILL_CHUNK", "8");
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        // The missing utterance comes first on purpose: the log must name utterance 1, the index
        // in the caller's batch, not the position among those present.
        ASSERT_EQ(run_batch(l, {nullptr, a.data()}, {0, size_of(a)}), HARKWELL_OK);
        EXPECT_TRUE(log.has("moss run_batch: utterance 1 needs 26 prompt tokens (> 8) — running the batch serially"))
            << log.dump();
        EXPECT_EQ(session_of(l).kv_batched.k, nullptr);
        ASSERT_EQ(l.session->batch_results.size(), 2u);
        EXPECT_EQ(l.session->batch_results[0].status, HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(l.session->batch_results[1].full_text, ta);
    }
    {
        // Held by pointer so that the model outlives the block that sets the variable. The choice
        // is made at load and kept in dec_use_flash, so the variable is no longer needed for the
        // run.
        std::unique_ptr<Loaded> l;
        {
            Env no_flash("HARKWELL_NO_FLASH", "1");
            l = std::make_unique<Loaded>(endless_model());
        }
        ASSERT_EQ(l->status, HARKWELL_OK);
        ASSERT_FALSE(session_of(*l).dec_use_flash);
        // The batch returns OK although both utterances were cut; truncation is reported per
        // utterance and in the session's flag.
        ASSERT_EQ(run_batch(*l, {a.data(), b.data()}, {size_of(a), size_of(b)}), HARKWELL_OK);
        EXPECT_EQ(session_of(*l).kv_batched.k, nullptr);
        ASSERT_EQ(l->session->batch_results.size(), 2u);
        for (const auto & r : l->session->batch_results) {
            EXPECT_EQ(r.status, HARKWELL_ERR_OUTPUT_TRUNCATED);
            EXPECT_TRUE(r.has_result);
            EXPECT_NE(r.full_text, "");
        }
        EXPECT_TRUE(l->session->truncated);
    }
}

TEST(MossBatch, TruncationAndContextPerUtterance) {
    const std::vector<float> a = audio("audio_a.f32");
    const std::vector<float> b = audio("audio_b.f32");
    {
        Loaded l(endless_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run_batch(l, {a.data(), b.data()}, {size_of(a), size_of(b)}), HARKWELL_OK);
        EXPECT_EQ(session_of(l).kv_batched.n_seq, 2);
        for (const auto & r : l.session->batch_results) {
            EXPECT_EQ(r.status, HARKWELL_ERR_OUTPUT_TRUNCATED);
            EXPECT_NE(r.full_text, "");
        }
        EXPECT_TRUE(l.session->truncated);
    }
    {
        // Both prompts (26 and 20 tokens) need more than a 270-token context can give: no decoder graph.
        Loaded l(tiny_model(), 270);
        // The prompts need 26 + 256 = 282 and 20 + 256 = 276 positions, both above 270. The
        // refusals are stored per utterance and the batch itself still returns OK.
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run_batch(l, {a.data(), b.data()}, {size_of(a), size_of(b)}), HARKWELL_OK);
        EXPECT_EQ(session_of(l).kv_batched.k, nullptr);
        ASSERT_EQ(l.session->batch_results.size(), 2u);
        for (const auto & r : l.session->batch_results) {
            EXPECT_EQ(r.status, HARKWELL_ERR_INPUT_TOO_LONG);
            EXPECT_FALSE(r.has_result);
        }
    }
    {
        // 278 positions: the shorter prompt fits, the longer does not.
        Loaded l(tiny_model(), 278);
        // 276 <= 278 < 282, so the utterances of one batch get different outcomes.
        ASSERT_EQ(l.status, HARKWELL_OK);
        ASSERT_EQ(run_batch(l, {a.data(), b.data()}, {size_of(a), size_of(b)}), HARKWELL_OK);
        ASSERT_EQ(l.session->batch_results.size(), 2u);
        EXPECT_EQ(l.session->batch_results[0].status, HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_TRUE(l.session->batch_results[1].has_result);
    }
    {
        // Serially: a cut transcript keeps its text, a prompt that does not fit fails alone, and the session
        // counts as truncated though the last utterance was not cut.
        std::unique_ptr<Loaded> l;
        {
            // The variable is set for the load alone, which turns fused attention off and sends
            // the batch down the serial path.
            Env no_flash("HARKWELL_NO_FLASH", "1");
            l = std::make_unique<Loaded>(endless_model(), 278);
        }
        ASSERT_EQ(l->status, HARKWELL_OK);
        // The shorter prompt goes first: it has 278 - 20 = 258 positions left and is cut at the
        // cap of 256. The longer one is refused after it, which must not clear the truncated flag.
        ASSERT_EQ(run_batch(*l, {b.data(), a.data()}, {size_of(b), size_of(a)}), HARKWELL_OK);
        EXPECT_EQ(session_of(*l).kv_batched.k, nullptr) << "serial path";
        const auto & r = l->session->batch_results;
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0].status, HARKWELL_ERR_OUTPUT_TRUNCATED);
        EXPECT_TRUE(r[0].has_result);
        EXPECT_NE(r[0].full_text, "");
        EXPECT_EQ(r[1].status, HARKWELL_ERR_INPUT_TOO_LONG);
        EXPECT_FALSE(r[1].has_result);
        EXPECT_EQ(r[1].full_text, "");
        EXPECT_TRUE(l->session->truncated);
    }
}

TEST(MossBatch, AbortStopsTheBatch) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // Asks to stop at the first poll. The lambda captures nothing, so it converts to a plain
    // function pointer.
    l.session->abort_callback = [](void *) { return true; };
    const std::vector<float> a = audio("audio_a.f32");
    EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {size_of(a), size_of(a)}), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    // An abort fails the whole batch and leaves no partial results, unlike an error that concerns
    // one utterance.
    EXPECT_TRUE(l.session->batch_results.empty());
}

// The road the app takes: the owning binding over the exported entries.
TEST(MossBinding, TranscriptThroughHarkwellCpp) {
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "moss");
    EXPECT_TRUE(model->supports(HARKWELL_FEATURE_DIARIZATION));
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto limits = session->limits();
    ASSERT_TRUE(limits.has_value());
    EXPECT_EQ(limits->n_ctx, 2048);
    // That is 1784 audio tokens x 80 ms = 142720 ms.
    EXPECT_EQ(limits->max_audio_ms, (2048 - 8 - 256) * 80) << "context less prompt and output, 80 ms per audio token";
    harkwell_cpp::session::RunOptions options;
    // Speakers and segment times are requested, but this transcript holds no turn, so the text
    // equals that of the plain run.
    options.diarize = HARKWELL_SWITCH_ON;
    options.timestamps = HARKWELL_TIMESTAMPS_SEGMENT;
    auto t = session->run(audio("audio_a.f32"), options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, golden(kFamily)["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::moss_run_test
