// Moonshine streaming on a tiny random model: load and refusals, the window masks and dump selection, whole
// runs, and streams whose final transcript equals the whole run.
#include <gtest/gtest.h>

#include <functional>

#include "family_fixture.h"
#include "family_helpers.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "ggml-backend.h"
#include "models/moonshine_streaming/moonshine_streaming.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::moonshine_streaming_test {
namespace {

namespace mss = harkwell::moonshine_streaming;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "moonshine_streaming";
// Ends in a dot, so the edits below append the rest of a key straight to it, as in kKey +
// "encoder.frame_len".
const std::string kKey = "stt.moonshine_streaming.";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio() { return f32_file(kit_dir(kFamily) + "/audio.f32"); }

// Called with a name and an edit, this gives the path of a changed model; the unedited kit file is
// what the other tests load through tiny_model().
const EditedModels edited{tiny_model, "moonshine_streaming_"};

// The cast is unchecked and dereferences the session, so a test asserts that l.status is OK before
// calling this. It opens up fields that the C interface does not show, such as t_enc, kv and
// t_flushed.
mss::MoonshineStreamingSession & session_of(const Loaded & l) {
    return static_cast<mss::MoonshineStreamingSession &>(*l.session);
}

TEST(MoonshineStreamingLoad, TinyModelPublishesItsCapabilities) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "moonshine_streaming");
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_TRUE(caps.streaming);
    EXPECT_EQ(caps.max_audio_ms, 64 * 250);
    // The extension kind belongs to the stream slot only: the same model has to turn it down for a
    // run.
    EXPECT_TRUE(mss::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_STREAM, HARKWELL_EXT_MSST));
    EXPECT_FALSE(mss::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_RUN, HARKWELL_EXT_MSST));
    // A file without stt.variant still loads and takes a default name. That default is written
    // with hyphens, unlike the architecture string above with its underscores.
    Loaded d(edited("no_variant", [](GgufEdit & e) { e.remove("stt.variant"); }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "moonshine-streaming");
}

// One damaged file. The name serves both the edited file and the test case, so it must be unique
// and hold only letters, digits and underscores, as GoogleTest asks. The message is text that the
// load's log must contain.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class MoonshineStreamingRefusal : public ::testing::TestWithParam<Refusal> {};

// The edited file is written before the log capture starts, so the message looked for comes from
// the load. A refusal must also leave the model pointer null, which is why nothing is freed here.
TEST_P(MoonshineStreamingRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Windows come as left, right pairs per layer: {3, 2, 0, 1} gives layer 1 left 0 and right 1,
// which hides even the frame itself. The two width rules differ. The encoder only needs d_model to
// be at least heads times head_dim, so 4 * 9 = 36 against 32 fails; the decoder needs equality, so
// 4 * 4 = 16 against 32 fails although it would fit.
INSTANTIATE_TEST_SUITE_P(
    Load, MoonshineStreamingRefusal,
    ::testing::Values(
        Refusal{"windows_hide_all", [](GgufEdit & e) { e.u32_array(kKey + "encoder.sliding_windows", {3, 2, 0, 1}); },
                "moonshine_streaming: encoder.sliding_windows of layer 1 (left 0, right 1) hide every key"},
        Refusal{"windows_count", [](GgufEdit & e) { e.u32_array(kKey + "encoder.sliding_windows", {3, 2, 2}); },
                "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        Refusal{"no_proj_unequal",
                [](GgufEdit & e) {
                    e.boolean(kKey + "adapter_has_proj", false);
                    e.u32(kKey + "decoder.d_model", 24);
                    // Four heads of 6 keep the decoder consistent at width 24. Without this the
                    // file would also break the head rule of the "dec_heads" case, and the refusal
                    // could name that instead of the missing projection.
                    e.u32(kKey + "decoder.head_dim", 6);
                },
                "moonshine_streaming: enc_h (32) != dec_h (24) but adapter_has_proj=false"},
        Refusal{"tied", [](GgufEdit & e) { e.boolean(kKey + "decoder.tie_word_embeddings", true); },
                "moonshine_streaming: tie_word_embeddings=true is not supported"},
        Refusal{"narrow_encoder", [](GgufEdit & e) { e.u32(kKey + "encoder.head_dim", 9); },
                "moonshine_streaming: encoder d_model (32) < n_heads (4) * head_dim (9)"},
        Refusal{"dec_heads", [](GgufEdit & e) { e.u32(kKey + "decoder.head_dim", 4); },
                "moonshine_streaming: decoder d_model (32) != n_heads (4) * head_dim (4)"},
        Refusal{"frame_len", [](GgufEdit & e) { e.u32(kKey + "encoder.frame_len", 0); },
                "moonshine_streaming: invalid encoder frame_len=0"},
        Refusal{"hidden_size", [](GgufEdit & e) { e.u32(kKey + "encoder_hidden_size", 16); },
                "moonshine_streaming: encoder_hidden_size (16) disagrees with encoder.d_model (32)"},
        Refusal{"frame_ms_missing", [](GgufEdit & e) { e.remove(kKey + "encoder.frame_ms"); },
                "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.frame_ms\" missing or wrong type"},
        Refusal{"no_lm_head", [](GgufEdit & e) { e.drop("dec.lm_head.weight"); },
                "moonshine_streaming: missing tensor \"dec.lm_head.weight\""}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(MoonshineStreamingGeometry, WindowMasksDumpSelectionAndFrames) {
    // The entry of a hidden key, a large finite negative rather than minus infinity; a visible key
    // has 0.
    constexpr float H = -65504.0f;
    struct Mask {
        int left, right, row;
        std::vector<float> want;
    };
    // Key j is visible from row i when 0 <= i - j < left or 0 < j - i < right, so the frame itself
    // counts towards the left side. With left 2, right 1, row 2 sees keys 1 and 2, and right 1
    // adds nothing. With left 0, right 3, row 1 does not see itself, only keys 2 and 3.
    for (const Mask & c : {Mask{2, 1, 2, {H, 0, 0, H}}, Mask{2, 2, 2, {H, 0, 0, 0}}, Mask{1, 0, 2, {H, H, 0, H}},
                           Mask{1, 0, 0, {0, H, H, H}}, Mask{0, 3, 1, {H, H, 0, 0}}, Mask{4, 4, 3, {0, 0, 0, 0}}}) {
        std::vector<float> m(16);
        // The mask is 4 x 4 with one row per query, so row r starts at entry 4 * r; only the row
        // named in the case is compared.
        mss::build_sliding_window_mask(4, c.left, c.right, m.data());
        EXPECT_EQ(std::vector<float>(m.begin() + 4 * c.row, m.begin() + 4 * c.row + 4), c.want)
            << "L " << c.left << " R " << c.right << " row " << c.row;
    }
    struct Dump {
        int n;
        std::vector<int> picked;
    };
    // Eight blocks are all dumped, while 10 and 12 give five evenly spaced ones with the first and
    // last included. The picks are i * (n - 1) / 4 rounded with halves going to the even number:
    // for 12, 5.5 becomes 6; for 10, 4.5 becomes 4. Plain rounding up would pick block 5 there.
    for (const Dump & c : {Dump{12, {0, 3, 6, 8, 11}}, Dump{8, {0, 1, 2, 3, 4, 5, 6, 7}}, Dump{10, {0, 2, 4, 7, 9}}}) {
        std::vector<int> got;
        for (int b = 0; b < c.n; ++b)
            if (mss::dump_block_index(b, c.n)) got.push_back(b);
        EXPECT_EQ(got, c.picked) << c.n;
    }
    // Two halvings, each rounded up: 5 becomes 3 and then 2, 9 becomes 5 and then 3. No frames
    // give none.
    for (auto [n, t] : {std::pair{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}, {200, 50}, {0, 0}})
        EXPECT_EQ(mss::encoder_frames(n), t) << n;
    // Padding goes up to the next multiple of 8, so 10 samples become 16, and 16 stay 16 with no
    // extra frame added.
    EXPECT_EQ(mss::right_pad_pcm(std::vector<float>(10, 1.0f).data(), 10, 8).size(), 16u);
    EXPECT_EQ(mss::right_pad_pcm(std::vector<float>(16, 1.0f).data(), 16, 8).size(), 16u);
}

// One session runs five times here, with a refused run in the middle. The last run repeats the
// first and must give the same status and text, so nothing of a longer, refused or limit-length
// run may carry over.
TEST(MoonshineStreamingRun, WholeRunPaddingAndPositionLimit) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio();
    const harkwell_status first = run(l, a);
    // Both statuses are accepted because a run may be cut by its output budget and still leave a
    // text. The text is copied into a string, since later runs on this session replace it.
    ASSERT_TRUE(first == HARKWELL_OK || first == HARKWELL_ERR_OUTPUT_TRUNCATED) << first;
    const std::string text = harkwell_full_text(l.session);
    EXPECT_EQ(session_of(l).t_enc, 50);  // 1600 samples: 200 frames -> 100 -> 50
    // A tail of fewer samples than a frame is padded: 1601 samples make 201 frames, 51 encoder frames.
    std::vector<float> longer = a;
    longer.push_back(0.0f);
    EXPECT_NE(run(l, longer), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(session_of(l).t_enc, 51);
    // 65 encoder frames need positions the table does not have.
    std::vector<float> too_long(65 * 32, 0.1f);
    LogCapture log;
    EXPECT_EQ(run(l, too_long), HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("reach past the 64 positions of the model")) << log.dump();
    // 64 * 32 = 2048 samples make exactly 64 encoder frames, the most the position table covers,
    // so the limit itself must still run.
    std::vector<float> at_limit(64 * 32, 0.1f);
    const harkwell_status ok = run(l, at_limit);
    EXPECT_TRUE(ok == HARKWELL_OK || ok == HARKWELL_ERR_OUTPUT_TRUNCATED) << ok;
    ASSERT_EQ(run(l, a), first);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), text);
}

// The stages are checked in the order data passes them: encoder, adapter, greedy ids, then one
// decoder step. A failure early on therefore points at the stage that drifted, not only at a wrong
// transcript.
TEST(MoonshineStreamingGraphs, EncoderAdapterAndGreedyIdsMatchTorch) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = static_cast<const mss::MoonshineStreamingModel &>(*l.model);
    auto & s = session_of(l);
    const std::vector<float> a = audio();
    std::vector<float> rows, adapted;
    int T = 0;
    // T is set by this call and is used again below, for the adapter and for the decoder graph.
    ASSERT_EQ(mss::encode_window_to_host(s, m, a.data(), static_cast<int>(a.size()), false, rows, T), HARKWELL_OK);
    EXPECT_EQ(T, g["t_enc"].get<int>());
    EXPECT_LE(rel_error(rows, f32_file(kit_dir(kFamily) + "/encoder_out.f32")), 1e-4);
    ASSERT_EQ(mss::apply_adapter_window(s, m, rows, T, 0, false, adapted), HARKWELL_OK);
    EXPECT_LE(rel_error(adapted, f32_file(kit_dir(kFamily) + "/adapted.f32")), 1e-4);
    // The two calls above went straight to the model's own functions, so their scratch is released
    // by hand before the public run.
    l.session->release_scratch();

    ASSERT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK);
    std::vector<int32_t> ids;
    for (const TokenEntry & t : l.session->tokens) ids.push_back(t.id);
    std::vector<int32_t> want = g["ids"].get<std::vector<int32_t>>();
    // The reference list ends with one id that the session does not keep among its tokens, so it
    // is dropped before the comparison.
    want.pop_back();
    EXPECT_EQ(ids, want);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>());

    // The first step over the cache the run left, against the reference's log-probabilities.
    ggml_context * ctx = ggml_init({4u << 20, nullptr, true});
    // This reads the cache that harkwell_run filled above, so no other run on this session may
    // come between. The context is created without data memory: it holds only the graph's
    // description, and the scheduler provides the storage.
    const mss::DecoderBuild b = mss::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, 0, T, false, true});
    ASSERT_NE(b.graph, nullptr);
    // A copy, because the scheduler takes a pointer to a mutable array and the model is const
    // here.
    std::vector<ggml_backend *> backends = m.weights.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    // Allocation has to come before the inputs are set: until then token_ids and pos_ids have no
    // memory to write to.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, b.graph));
    const int32_t tok = m.hp.decoder_start_token_id, pos = 0;
    ggml_backend_tensor_set(b.token_ids, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(b.pos_ids, &pos, 0, sizeof pos);
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, b.graph), GGML_STATUS_SUCCESS);
    std::vector<float> first(static_cast<size_t>(ggml_nelements(b.output)));
    ggml_backend_tensor_get(b.output, first.data(), 0, first.size() * sizeof(float));
    EXPECT_LE(rel_error(first, f32_file(kit_dir(kFamily) + "/first_logprobs.f32")), 1e-4);
    // The scheduler owns the memory behind the graph's tensors, so the output is copied to the
    // host before it goes, and the context that describes those tensors goes last.
    ggml_backend_sched_free(sched);
    ggml_free(ctx);

    // F16 matrices and convolutions: within 1e-2 of the same reference.
    Loaded h(edited("f16", [](GgufEdit & e) {
        // Only tensors with more than one row change type; one-dimensional ones keep theirs.
        e.retype_if([](const std::string &, const ggml_tensor * t) { return t->ne[1] > 1; }, GGML_TYPE_F16);
    }));
    ASSERT_EQ(h.status, HARKWELL_OK);
    const auto & hm = static_cast<const mss::MoonshineStreamingModel &>(*h.model);
    ASSERT_EQ(mss::encode_window_to_host(session_of(h), hm, a.data(), static_cast<int>(a.size()), false, rows, T),
              HARKWELL_OK);
    EXPECT_LE(rel_error(rows, f32_file(kit_dir(kFamily) + "/encoder_out.f32")), 1e-2);
    ASSERT_EQ(mss::apply_adapter_window(session_of(h), hm, rows, T, 0, false, adapted), HARKWELL_OK);
    EXPECT_LE(rel_error(adapted, f32_file(kit_dir(kFamily) + "/adapted.f32")), 1e-2);
    h.session->release_scratch();
}

// The same three inputs go through the architecture's run_batch and then through the lock-step
// path, and the results are compared by index. The second clip is 1000 samples, which make 125
// frames, then 63, then 32 encoder frames, so the lock-step batch has to handle rows of unequal
// length.
TEST(MoonshineStreamingBatch, LockStepEqualsSerial) {
    const std::vector<float> a = audio();
    const std::vector<float> b(a.begin() + 200, a.begin() + 1200);
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    // The null entry in the middle must fail alone: the call as a whole answers OK, and the
    // entries on both sides keep their places.
    const std::vector<const float *> pcm{a.data(), nullptr, b.data()};
    const std::vector<int32_t> counts{na, 0, nb};
    ASSERT_EQ(mss::arch.run_batch(l.session, pcm.data(), counts.data(), 3, nullptr), HARKWELL_OK);
    l.session->release_scratch();
    ASSERT_EQ(s.batch_results.size(), 3u);
    // A copy, since the session's list is cleared and filled again below. Clearing it ensures that
    // the later size check counts only the lock-step results.
    const auto serial = s.batch_results;
    EXPECT_EQ(serial[0].full_text, golden(kFamily)["text"].get<std::string>());
    EXPECT_EQ(serial[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    s.batch_results.clear();
    ASSERT_EQ(mss::run_batch_lockstep(l.session, pcm.data(), counts.data(), 3), HARKWELL_OK);
    l.session->release_scratch();
    ASSERT_EQ(s.batch_results.size(), 3u);
    // The cache has a row for the refused entry too, so a row number equals the index in the
    // batch.
    EXPECT_EQ(s.kv.n_batch, 3);
    for (size_t i : {0u, 2u}) {
        if (serial[i].status != HARKWELL_OK) continue;  // the serial budget cut it; the lock-step cap does not
        EXPECT_EQ(s.batch_results[i].status, HARKWELL_OK) << i;
        EXPECT_EQ(s.batch_results[i].full_text, serial[i].full_text) << i;
    }
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
}

// The struct size has to be filled in by the caller. A new zeroed struct for each call keeps an
// earlier update's values from passing a check.
harkwell_stream_update fresh_update() {
    harkwell_stream_update u{};
    u.struct_size = sizeof u;
    return u;
}

// Chunk sizes and decode intervals may change the hypotheses along the way but not the final text.
// The text of one whole run is the reference, and each case streams the same audio through a newly
// loaded model.
TEST(MoonshineStreamingStream, StreamedFinalEqualsTheWholeRun) {
    const std::vector<float> a = audio();
    Loaded whole(tiny_model());
    ASSERT_EQ(whole.status, HARKWELL_OK);
    (void)run(whole, a);
    const std::string want = harkwell_full_text(whole.session);

    struct Case {
        int chunk;
        int32_t interval_ms;     // -1: the default 240 ms
        int32_t interval_frames;  // encoder frames of 32 samples (2 ms)
    };
    // An interval in milliseconds becomes encoder frames of 2 ms: 240 gives 120, 10 gives 5, and 0
    // is raised to 1. A chunk of 37 samples never lines up with the 8-sample frames and leaves 9
    // samples for the last feed.
    for (const Case & c : {Case{160, -1, 120}, Case{1000, 10, 5}, Case{37, 0, 1}}) {
        const int chunk = c.chunk;
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        mss::StreamExt ext{24, HARKWELL_EXT_MSST, 0, c.interval_ms, 0};
        harkwell_stream_params sp{sizeof(harkwell_stream_params), &ext};
        // The default case passes no parameters at all, so it covers the path without an extension
        // as well as the default interval.
        ASSERT_EQ(mss::arch.stream_begin(l.session, nullptr, c.interval_ms == -1 ? nullptr : &sp), HARKWELL_OK);
        auto & s = session_of(l);
        EXPECT_EQ(s.decode_interval_frames, c.interval_frames);
        for (size_t at = 0; at < a.size(); at += static_cast<size_t>(chunk)) {
            const auto n = static_cast<int32_t>(std::min<size_t>(chunk, a.size() - at));
            harkwell_stream_update u = fresh_update();
            ASSERT_EQ(mss::arch.stream_feed(l.session, a.data() + at, n, &u), HARKWELL_OK) << chunk;
            // The session counts in microseconds and the update reports whole milliseconds.
            // Pending is taken from the two reported values, so they add up exactly with no
            // rounding gap.
            EXPECT_EQ(u.committed_ms, s.stream_committed_us / 1000);
            EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
        }
        harkwell_stream_update u = fresh_update();
        ASSERT_EQ(mss::arch.stream_finalize(l.session, &u), HARKWELL_OK);
        EXPECT_EQ(u.pending_ms, 0);
        // The 50 encoder frames of the whole run: finalize must also flush those that were held
        // back for look-ahead.
        EXPECT_EQ(s.t_flushed, 50);
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), want) << "chunk " << chunk;
        // After finalize nothing can be revised any more, so every token counts as stable.
        EXPECT_EQ(s.stream_stable_tokens, static_cast<int64_t>(s.tokens.size()));
    }
}

// Every committed frame is decoded again: the revision counts the text changes and the stable prefix only
// grows, once `depth` hypotheses agree (the newest alone with depth 1).
TEST(MoonshineStreamingStream, RevisionsAndStablePrefix) {
    const std::vector<float> a = audio();
    for (int32_t depth : {0, 1, 2}) {
        Loaded l(tiny_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        // Set directly on the session before the stream begins, as the stream extension is not
        // used to pass it here.
        s.stream_history_depth = depth;
        mss::StreamExt ext{24, HARKWELL_EXT_MSST, 0, 0, 0};
        harkwell_stream_params sp{sizeof(harkwell_stream_params), &ext};
        ASSERT_EQ(mss::arch.stream_begin(l.session, nullptr, &sp), HARKWELL_OK);
        int changes = 0;
        int64_t stable = 0;
        std::string text;
        // Each feed brings 64 samples, two encoder frames. The clip's 1600 samples divide evenly
        // into 25 feeds, which the fixed count of 64 relies on to stay inside the buffer.
        for (size_t at = 0; at < a.size(); at += 64) {
            harkwell_stream_update u = fresh_update();
            ASSERT_EQ(mss::arch.stream_feed(l.session, a.data() + at, 64, &u), HARKWELL_OK);
            const std::string now = harkwell_full_text(l.session);
            // The changed flag must match a real difference from the text after the previous feed,
            // and the revision must count exactly those changes.
            EXPECT_EQ(u.changed != 0, now != text) << at;
            changes += u.changed != 0 ? 1 : 0;
            text = now;
            EXPECT_EQ(u.revision, changes);
            EXPECT_GE(s.stream_stable_tokens, stable) << "the stable prefix never shrinks";
            stable = s.stream_stable_tokens;
            // Depth 1: every hypothesis counts as stable as a whole when it is decoded.
            if (depth == 1) {
                // At least, not equal: the newest hypothesis can be shorter than an earlier one,
                // while the stable count may not go down.
                EXPECT_GE(stable, static_cast<int64_t>(l.session->tokens.size()));
            }
            // Depth 0 is held to the same rule as depth 2: with fewer than two frames decoded
            // there is nothing to agree with, so no token is stable yet.
            if (s.t_decoded < 2 && depth != 1) {
                EXPECT_EQ(stable, 0) << "fewer hypotheses than the depth";
            }
        }
        EXPECT_GT(changes, 0);
        harkwell_stream_update u = fresh_update();
        ASSERT_EQ(mss::arch.stream_finalize(l.session, &u), HARKWELL_OK);
        // Finalize adds one revision of its own, whether or not the text changes with it.
        EXPECT_EQ(u.revision, changes + 1);
        EXPECT_TRUE(s.token_history.empty());
    }
}

TEST(MoonshineStreamingStream, ExtensionFeedGuardsAndEmptyFinalize) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    // -1 asks for the default interval, so -2 is the first value out of range.
    mss::StreamExt ext{24, HARKWELL_EXT_MSST, 0, -2, 0};
    harkwell_stream_params sp{sizeof(harkwell_stream_params), &ext};
    EXPECT_EQ(mss::arch.stream_validate(l.session, nullptr, &sp), HARKWELL_ERR_INVALID_ARGUMENT);
    // The interval is made valid again before the kind is spoiled, and the kind before the size,
    // so each refusal has a single cause. The parameters point at ext, so changing it here is
    // enough.
    ext.kind = HARKWELL_EXT_VRST;
    ext.decode_interval_ms = 0;
    EXPECT_EQ(mss::arch.stream_validate(l.session, nullptr, &sp), HARKWELL_ERR_INVALID_ARGUMENT);
    ext.kind = HARKWELL_EXT_MSST;
    // A struct shorter than 24 bytes has a status of its own, apart from a bad value.
    ext.struct_size = 20;
    EXPECT_EQ(mss::arch.stream_validate(l.session, nullptr, &sp), HARKWELL_ERR_STRUCT_SIZE);
    ext.struct_size = 24;
    ASSERT_EQ(mss::arch.stream_begin(l.session, nullptr, &sp), HARKWELL_OK);
    EXPECT_EQ(s.decode_interval_frames, 1);
    EXPECT_EQ(s.left_context_frames, 3);
    EXPECT_EQ(s.right_lookahead_frames, 1);

    // Bad feeds change nothing.
    const std::vector<float> a = audio();
    EXPECT_EQ(mss::arch.stream_feed(l.session, a.data(), -1, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(mss::arch.stream_feed(l.session, nullptr, 5, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(s.pcm.empty());
    EXPECT_EQ(s.stream_audio_us, 0);

    // Less than one encoder frame plus the look-ahead: nothing committed.
    harkwell_stream_update u = fresh_update();
    // 40 samples are one encoder frame of 32 and 8 more; with one frame of look-ahead the first
    // commit needs 64.
    ASSERT_EQ(mss::arch.stream_feed(l.session, a.data(), 40, &u), HARKWELL_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.committed_ms, 0);
    EXPECT_EQ(u.pending_ms, u.audio_ms);
    EXPECT_EQ(s.t_flushed, 0);

    ASSERT_EQ(mss::arch.stream_reset(l.session), HARKWELL_OK);
    // Read after the reset, so the check below measures finalize alone. With no audio fed the text
    // does not change, yet the revision still goes up by one.
    const int64_t revision = s.stream_revision;
    u = fresh_update();
    ASSERT_EQ(mss::arch.stream_finalize(l.session, &u), HARKWELL_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(u.pending_ms, 0);
    EXPECT_EQ(u.revision, revision + 1);
}

// The C++ wrapper must give the same reference text as the C interface. Each step returns either a
// value or an error, so it is asserted before the value is used.
TEST(MoonshineStreamingBinding, TranscriptThroughHarkwellCpp) {
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "moonshine_streaming");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    auto t = session->run(audio(), options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(t->full_text, golden(kFamily)["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::moonshine_streaming_test
