// Moonshine runs on the kit's tiny model: the torch greedy transcript through the exported entry and
// harkwell_cpp, both decoding loops, the end token and the position cap, cache reuse, and batches.
#include <gtest/gtest.h>

#include "family_fixture.h"
#include "family_helpers.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/moonshine/moonshine.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::moonshine_run_test {
namespace {

namespace ms = harkwell::moonshine;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Recordings go through the encoder and a greedy decoder whose key/value cache lives in the
// session, and the tests check both the text and the state left behind. A loop is chosen with
// force_step_graph, and a batch path by calling either the architecture's entry or
// run_batch_lockstep. Changing the end token in a copy of the model moves the point where decoding
// stops without touching the weights. The cache outlives a run, so buffer addresses are compared
// to see whether it was reused, and serial runs supply the texts that batches must equal.
const std::string kFamily = "moonshine";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// EXPECT is used because gtest's ASSERT macros need a function that returns void. After a failed
// write the path is still returned, and the load in the calling test reports the problem.
std::string with_eos(const std::string & name, uint32_t eos) {
    GgufEdit e(tiny_model());
    e.u32("stt.moonshine.eos_token_id", eos);
    const std::string p = harkwell::testing::scratch_dir("moonshine_" + name) + "/model.gguf";
    EXPECT_TRUE(e.write(p));
    return p;
}

// An end token the tiny model never writes within its 64 positions (the start token).
std::string endless_model() {
    // Static, so the edited file is written on the first call and shared by the later ones.
    static const std::string path = with_eos("endless", golden(kFamily)["start_id"].get<uint32_t>());
    return path;
}

// An unchecked cast through the session pointer, so the load must have been asserted first.
ms::MoonshineSession & session_of(const Loaded & l) { return static_cast<ms::MoonshineSession &>(*l.session); }

std::vector<int32_t> golden_ids() {
    std::vector<int32_t> ids = golden(kFamily)["ids"].get<std::vector<int32_t>>();
    ids.pop_back();  // the end token
    return ids;
}

TEST(MoonshineRun, BothLoopsGiveTheTorchGreedyIds) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    struct Case {
        const char * name;
        int kv_type;
        bool step_graph;
    };
    // Both loops run with both cache types and must give identical ids. The first row also pins
    // the default cache type to F32, which the check on k_self at the end reads back.
    for (const Case & c : {Case{"per-step f32", HARKWELL_KV_DEFAULT, false}, Case{"per-step f16", HARKWELL_KV_F16, false},
                           Case{"step graph f32", HARKWELL_KV_F32, true}, Case{"step graph f16", HARKWELL_KV_F16, true}}) {
        Loaded l(tiny_model(), 0, c.kv_type);
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        // Has to be set before the run, which picks its loop from it.
        s.force_step_graph = c.step_graph;
        ASSERT_EQ(run(l, a), HARKWELL_OK) << c.name;
        EXPECT_EQ(s.ids, golden_ids()) << c.name;
        EXPECT_EQ(std::string(harkwell_full_text(l.session)), g["text"].get<std::string>()) << c.name;
        ASSERT_EQ(harkwell_n_segments(l.session), 1);
        EXPECT_EQ(harkwell_n_tokens(l.session), 0);
        EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_NONE);
        EXPECT_EQ(s.kv.k_self->type, c.kv_type == HARKWELL_KV_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    }
}

TEST(MoonshineRun, CacheIsKeptForTheSameLengthAndRemadeForAnother) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    auto & s = session_of(l);
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    const std::vector<int32_t> ids_a = s.ids;
    // Just the address is kept, to compare with the buffer after the next run: an equal address
    // means the cache was not made again.
    ggml_backend_buffer_t first = s.kv.buffer;
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    EXPECT_EQ(s.kv.buffer, first);
    EXPECT_EQ(s.ids, ids_a);
    ASSERT_GE(run(l, b), HARKWELL_OK);
    EXPECT_EQ(s.kv.n_enc, s.t_enc);
    // Guards the test itself: if both recordings had the same encoder length, the run on b would
    // not need a new cache.
    EXPECT_NE(s.t_enc, golden(kFamily)["t_enc"].get<int>());
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    EXPECT_EQ(s.ids, ids_a);
}

// The end token is set to the first id the model writes, so decoding stops before a single id is
// kept. That is a success without a result: no segment, and an empty string rather than a null
// text.
TEST(MoonshineRun, EndTokenFirstGivesNoResult) {
    Loaded l(with_eos("eos_first", static_cast<uint32_t>(golden_ids().at(0))));
    ASSERT_EQ(l.status, HARKWELL_OK);
    ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
    EXPECT_EQ(harkwell_n_segments(l.session), 0);
    EXPECT_FALSE(l.session->has_result);
    EXPECT_STREQ(harkwell_full_text(l.session), "");
}

TEST(MoonshineRun, PositionCapIs18WithTheTextOfEveryPosition) {
    for (bool step_graph : {false, true}) {
        Loaded l(endless_model());
        ASSERT_EQ(l.status, HARKWELL_OK);
        session_of(l).force_step_graph = step_graph;
        LogCapture log;
        EXPECT_EQ(run(l, audio("audio_a.f32")), HARKWELL_ERR_OUTPUT_TRUNCATED) << step_graph;
        EXPECT_TRUE(log.has("moonshine run: output truncated at 64 tokens — decode reached the position cap (64)"))
            << log.dump();
        // The 64 positions take the start token and the first 63 ids. The last position still
        // yields an id, so 64 ids are kept with n_past at 64.
        EXPECT_EQ(session_of(l).ids.size(), 64u);
        EXPECT_EQ(session_of(l).kv.n_past, 64);
        EXPECT_TRUE(l.session->truncated);
        EXPECT_NE(std::string(harkwell_full_text(l.session)), "");
    }
}

TEST(MoonshineRun, BadInputsAndAbort) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio("audio_a.f32");
    EXPECT_EQ(ms::run(l.session, a.data(), 0, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ms::run(l.session, nullptr, 100, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ms::run(nullptr, a.data(), 100, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    LogCapture log;
    // 30 samples pass the argument checks but are too few for one encoder frame, so the encoder
    // refuses them with a different status.
    EXPECT_EQ(ms::run(l.session, a.data(), 30, nullptr), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("moonshine encoder: input too short (n_samples=30 produces T_enc<=0)")) << log.dump();
    l.session->release_scratch();
    l.session->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run(l, a), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
}

// Runs one batch on the chosen path with fresh results. Scratch memory is released before
// returning, so callers may look at the results and at the cache, which survives the release, but
// not at the graph.
harkwell_status batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n, bool lockstep) {
    l.session->batch_results.clear();
    const auto count = static_cast<int32_t>(pcm.size());
    const harkwell_status s = lockstep ? ms::run_batch_lockstep(l.session, pcm.data(), n.data(), count)
                                       : ms::arch.run_batch(l.session, pcm.data(), n.data(), count, nullptr);
    l.session->release_scratch();
    return s;
}

TEST(MoonshineBatch, LockStepAndSerialPathsEqualSingleRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    const std::string ta = harkwell_full_text(l.session);
    const harkwell_status sb = run(l, b);
    // The second recording may end at its end token or at the position cap. Both are accepted, and
    // the batch must then report the same status for that item.
    ASSERT_TRUE(sb == HARKWELL_OK || sb == HARKWELL_ERR_OUTPUT_TRUNCATED);
    const std::string tb = harkwell_full_text(l.session);
    auto & s = session_of(l);
    for (bool lockstep : {false, true}) {
        // The bad item sits in the middle to show that it keeps its slot and does not shift or
        // disturb the results on either side.
        ASSERT_EQ(batch(l, {a.data(), nullptr, b.data()}, {na, 0, nb}, lockstep), HARKWELL_OK) << lockstep;
        ASSERT_EQ(s.batch_results.size(), 3u);
        EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
        EXPECT_EQ(s.batch_results[0].full_text, ta) << lockstep;
        EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_FALSE(s.batch_results[1].has_result);
        EXPECT_EQ(s.batch_results[2].status, sb) << lockstep;
        EXPECT_EQ(s.batch_results[2].full_text, tb) << lockstep;
        // The lock-step cache has a lane for each of the three items, the refused one included;
        // the serial path leaves a cache of one lane.
        EXPECT_EQ(s.kv.n_batch, lockstep ? 3 : 1);
    }
    // The same batch shape again reuses the lock-step cache.
    ggml_backend_buffer_t cache = s.kv.buffer;
    // Again three items, but in another order and with the middle lane now in use. The buffer must
    // be the same one and must carry nothing over from the batch before.
    ASSERT_EQ(batch(l, {b.data(), a.data(), b.data()}, {nb, na, nb}, true), HARKWELL_OK);
    EXPECT_EQ(s.kv.buffer, cache);
    EXPECT_EQ(s.batch_results[1].full_text, ta);
    EXPECT_EQ(s.batch_results[2].full_text, tb);
    // A single run after a batch builds its own one-lane cache.
    ASSERT_EQ(run(l, a), HARKWELL_OK);
    EXPECT_EQ(std::string(harkwell_full_text(l.session)), ta);

    for (bool lockstep : {false, true}) {
        // A null pointer with a positive count, then a good pointer with a count of zero. With no
        // usable item left the call still succeeds, and the errors are found in the items.
        ASSERT_EQ(batch(l, {nullptr, a.data()}, {na, 0}, lockstep), HARKWELL_OK);
        ASSERT_EQ(s.batch_results.size(), 2u);
        EXPECT_EQ(s.batch_results[0].status, HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    }
}

// A cut transcript keeps its text and its 18 on both paths.
TEST(MoonshineBatch, TruncatedUtterancesKeepTheirText) {
    Loaded l(endless_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio("audio_a.f32");
    const auto na = static_cast<int32_t>(a.size());
    auto & s = session_of(l);
    for (bool lockstep : {false, true}) {
        LogCapture log;
        // Truncation is reported for each item, so the call itself returns OK even though both
        // transcripts were cut.
        ASSERT_EQ(batch(l, {a.data(), a.data()}, {na, na}, lockstep), HARKWELL_OK);
        ASSERT_EQ(s.batch_results.size(), 2u);
        for (const auto & r : s.batch_results) {
            EXPECT_EQ(r.status, HARKWELL_ERR_OUTPUT_TRUNCATED) << lockstep;
            EXPECT_TRUE(r.has_result);
            EXPECT_NE(r.full_text, "");
        }
        EXPECT_EQ(s.batch_results[0].full_text, s.batch_results[1].full_text);
        // The summary line is expected from the lock-step path; the serial path is judged by its
        // statuses alone.
        if (lockstep) {
            EXPECT_TRUE(log.has("moonshine run_batch: 2 of 2 utterances truncated")) << log.dump();
        }
    }
}

TEST(MoonshineBatch, AbortStopsTheBatch) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    l.session->abort_callback = [](void *) { return true; };
    const std::vector<float> a = audio("audio_a.f32");
    const auto na = static_cast<int32_t>(a.size());
    for (bool lockstep : {false, true}) {
        EXPECT_EQ(batch(l, {a.data(), a.data()}, {na, na}, lockstep), HARKWELL_ERR_ABORTED);
        // An abort leaves no partial results on either path, so a caller can't mistake an
        // unfinished batch for a finished one.
        EXPECT_TRUE(l.session->batch_results.empty());
    }
}

TEST(MoonshineBinding, TranscriptThroughHarkwellCpp) {
    const auto g = golden(kFamily);
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "moonshine");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_NONE;
    auto t = session->run(audio("audio_a.f32"), options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    // Compared as it is, with no leading space to put back.
    EXPECT_EQ(t->full_text, g["text"].get<std::string>());
}

}  // namespace
}  // namespace harkwell::family_test::moonshine_run_test
