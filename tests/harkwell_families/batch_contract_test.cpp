// What every family's batch and stream slots promise their callers. A batch appends one result per utterance
// to the session's list and never empties it (that is the caller's business, as the run entry does before a
// run); Voxtral Realtime's stream feed takes a call without samples as "no new audio" (status 0, nothing
// kept), while the other streaming families refuse it with 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/arch.h"
#include "core/model.h"
#include "family_fixture.h"
#include "mutant_run.h"

namespace harkwell::family_test::batch_contract_test {
namespace {

// The families with a batch slot (Granite NAR and Sortformer have none).
std::vector<KitModel> batching_families() {
    std::vector<KitModel> out;
    for (const KitModel & k : kKitModels)
        if (std::string(k.dir) != "granite_speech_nar" && std::string(k.dir) != "sortformer") out.push_back(k);
    return out;
}

class BatchResults : public ::testing::TestWithParam<KitModel> {};

TEST_P(BatchResults, AppendUntilTheRunEntryEmptiesThem) {
    Loaded l(kit_model_path(GetParam()));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const ArchOps * ops = find_arch(harkwell_model_arch_string(l.model));
    ASSERT_NE(ops, nullptr);
    ASSERT_NE(ops->run_batch, nullptr);
    const std::vector<float> clip = test_clip(0.5);
    const float * pcm[] = {clip.data(), nullptr};
    const int32_t counts[] = {static_cast<int32_t>(clip.size()), 0};
    ASSERT_EQ(ops->run_batch(l.session, pcm, counts, 2, nullptr), HARKWELL_OK);
    ASSERT_EQ(l.session->batch_results.size(), 2u);
    EXPECT_EQ(l.session->batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);  // no samples
    const std::string first = l.session->batch_results[0].full_text;
    ASSERT_EQ(ops->run_batch(l.session, pcm, counts, 1, nullptr), HARKWELL_OK);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    EXPECT_EQ(l.session->batch_results[0].full_text, first);  // the earlier results stay as they were
    EXPECT_EQ(l.session->batch_results[2].full_text, first);
    harkwell_run(l.session, clip.data(), static_cast<int32_t>(clip.size()), nullptr);
    EXPECT_TRUE(l.session->batch_results.empty());
}

INSTANTIATE_TEST_SUITE_P(Families, BatchResults, ::testing::ValuesIn(batching_families()),
                         [](const auto & info) { return std::string(info.param.dir); });

struct FeedCase {
    KitModel kit;
    harkwell_status empty_feed;  // a null pointer with a count, or a negative count
};

class StreamFeed : public ::testing::TestWithParam<FeedCase> {};

TEST_P(StreamFeed, WithoutSamples) {
    const FeedCase & c = GetParam();
    Loaded l(kit_model_path(c.kit));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const ArchOps * ops = find_arch(harkwell_model_arch_string(l.model));
    ASSERT_NE(ops, nullptr);
    ASSERT_NE(ops->stream_feed, nullptr);
    ASSERT_EQ(ops->stream_begin(l.session, nullptr, nullptr), HARKWELL_OK);
    // Short enough for the tiny Moonshine model's 64 positions.
    const std::vector<float> clip = test_clip(0.0625);
    harkwell_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(ops->stream_feed(l.session, clip.data(), static_cast<int32_t>(clip.size()), &u), HARKWELL_OK);
    const int64_t heard = u.audio_ms;
    EXPECT_EQ(heard, 62);
    EXPECT_EQ(ops->stream_feed(l.session, nullptr, 4000, &u), c.empty_feed);
    EXPECT_EQ(ops->stream_feed(l.session, clip.data(), -4000, &u), c.empty_feed);
    // Either way no audio was taken: the next feed counts on from there.
    ASSERT_EQ(ops->stream_feed(l.session, clip.data(), 320, &u), HARKWELL_OK);
    EXPECT_EQ(u.audio_ms, heard + 20);
}

INSTANTIATE_TEST_SUITE_P(Families, StreamFeed,
                         ::testing::Values(FeedCase{{"voxtral_realtime", "tiny_f32.gguf"}, HARKWELL_OK},
                                           FeedCase{{"moonshine_streaming", "tiny_f32.gguf"}, HARKWELL_ERR_INVALID_ARGUMENT},
                                           FeedCase{{"parakeet", "tiny_rnnt_rc.gguf"}, HARKWELL_ERR_INVALID_ARGUMENT}),
                         [](const auto & info) { return std::string(info.param.kit.dir); });

}  // namespace
}  // namespace harkwell::family_test::batch_contract_test
