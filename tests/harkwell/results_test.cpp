// Model queries, the result getters with short records, session limits and the translation pair table.
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "core/model.h"
#include "harkwell.h"
#include "support/test_arch.h"

using namespace harkwell::testing;

namespace {

struct ModelFree {
    void operator()(harkwell_model * m) const { harkwell_model_free(m); }
};
struct SessionFree {
    void operator()(harkwell_session * s) const { harkwell_session_free(s); }
};
using ModelPtr = std::unique_ptr<harkwell_model, ModelFree>;
using SessionPtr = std::unique_ptr<harkwell_session, SessionFree>;

SessionPtr make_session(harkwell_model * m, int32_t n_ctx = 0, int32_t kv_type = 0) {
    harkwell_session_params p;
    harkwell_session_params_init(&p);
    p.n_ctx = n_ctx;
    p.kv_type = kv_type;
    harkwell_session * s = nullptr;
    EXPECT_EQ(harkwell_session_init(m, &p, &s), HARKWELL_OK);
    return SessionPtr(s);
}

void run_ok(harkwell_session * s) {
    const float samples[4] = {0, 0, 0, 0};
    ASSERT_EQ(harkwell_run(s, samples, 4, nullptr), HARKWELL_OK);
}

TEST(Getters, WithoutResultEverythingIsEmpty) {
    ModelPtr m(make_model());
    auto s = make_session(m.get());
    EXPECT_STREQ(harkwell_full_text(s.get()), "");
    EXPECT_STREQ(harkwell_detected_language(nullptr), "");
    EXPECT_EQ(harkwell_n_segments(s.get()), 0);
    EXPECT_EQ(harkwell_returned_timestamp_kind(s.get()), 0);
    harkwell_token t;
    harkwell_token_init(&t);
    t.id = 99;
    EXPECT_EQ(harkwell_get_token(s.get(), 0, &t), HARKWELL_OK);
    EXPECT_EQ(t.id, 0);
    EXPECT_EQ(t.struct_size, 48u);
}

TEST(Getters, CopyEntriesAndTreatOutOfRangeAsEmpty) {
    ModelPtr m(make_model());
    auto s = make_session(m.get());
    run_ok(s.get());
    EXPECT_STREQ(harkwell_full_text(s.get()), "hello world");
    EXPECT_EQ(harkwell_n_words(s.get()), 2);
    harkwell_word w;
    harkwell_word_init(&w);
    ASSERT_EQ(harkwell_get_word(s.get(), 1, &w), HARKWELL_OK);
    EXPECT_STREQ(w.text, "world");
    EXPECT_EQ(w.t0_ms, 500);
    EXPECT_EQ(w.reserved, 0);
    for (int32_t index : {-1, 2}) {
        harkwell_word_init(&w);
        w.t0_ms = 123;
        EXPECT_EQ(harkwell_get_word(s.get(), index, &w), HARKWELL_OK) << index;
        EXPECT_EQ(w.t0_ms, 0) << index;
        EXPECT_EQ(w.text, nullptr) << index;
    }
    harkwell_timings t;
    harkwell_timings_init(&t);
    ASSERT_EQ(harkwell_get_timings(s.get(), &t), HARKWELL_OK);
    EXPECT_FLOAT_EQ(t.frontend_ms, 1.5f);
    EXPECT_FLOAT_EQ(t.decode_ms, 3.5f);
}

TEST(Getters, ShortRecordsAreRefusedAndLeftUntouched) {
    ModelPtr m(make_model());
    auto s = make_session(m.get());
    run_ok(s.get());
    unsigned char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    uint64_t size = 40;
    std::memcpy(buf, &size, 8);
    EXPECT_EQ(harkwell_get_token(s.get(), 0, reinterpret_cast<harkwell_token *>(buf)), HARKWELL_ERR_STRUCT_SIZE);
    EXPECT_EQ(harkwell_get_word(s.get(), 0, reinterpret_cast<harkwell_word *>(buf)), HARKWELL_ERR_STRUCT_SIZE);
    EXPECT_EQ(harkwell_get_segment(s.get(), 0, reinterpret_cast<harkwell_segment *>(buf)), HARKWELL_ERR_STRUCT_SIZE);
    for (std::size_t i = 8; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5A) << "byte " << i;
    EXPECT_EQ(harkwell_get_token(s.get(), 0, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    harkwell_speaker_segment sp{};
    sp.struct_size = 24;
    EXPECT_EQ(harkwell_get_speaker_segment(s.get(), 0, &sp), HARKWELL_ERR_STRUCT_SIZE);
}

TEST(Getters, OlderSegmentRecordOmitsSpeakerAndKeepsFollowingBytes) {
    ModelPtr m(make_model());
    auto s = make_session(m.get());
    run_ok(s.get());
    unsigned char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    uint64_t size = 48;
    std::memcpy(buf, &size, 8);
    ASSERT_EQ(harkwell_get_segment(s.get(), 0, reinterpret_cast<harkwell_segment *>(buf)), HARKWELL_OK);
    const auto * seg = reinterpret_cast<const harkwell_segment *>(buf);
    EXPECT_EQ(seg->t1_ms, 1000);
    EXPECT_STREQ(seg->text, "hello world");
    for (std::size_t i = 48; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5A) << "byte " << i;

    harkwell_segment full;
    harkwell_segment_init(&full);
    ASSERT_EQ(harkwell_get_segment(s.get(), 0, &full), HARKWELL_OK);
    EXPECT_EQ(full.speaker, 1);
}

TEST(ModelQueries, CapabilitiesSupportsAndNames) {
    ModelPtr m(make_model());
    m->set_languages({"en", "de"});
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(m.get(), &caps), HARKWELL_OK);
    EXPECT_EQ(caps.struct_size, 56u);
    EXPECT_EQ(caps.sample_rate, 16000u);
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[1], "de");
    EXPECT_EQ(caps.translate_targets, nullptr);
    caps.struct_size = 30;
    EXPECT_EQ(harkwell_model_get_capabilities(m.get(), &caps), HARKWELL_ERR_STRUCT_SIZE);
    caps.struct_size = 31;  // through `streaming`
    EXPECT_EQ(harkwell_model_get_capabilities(m.get(), &caps), HARKWELL_OK);

    EXPECT_TRUE(harkwell_model_supports(m.get(), 3));
    EXPECT_FALSE(harkwell_model_supports(m.get(), 4));
    EXPECT_FALSE(harkwell_model_supports(m.get(), 64));
    EXPECT_FALSE(harkwell_model_supports(nullptr, 3));
    EXPECT_STREQ(harkwell_model_arch_string(m.get()), "harkwell_test");
    EXPECT_STREQ(harkwell_model_arch_string(nullptr), "");
    EXPECT_STREQ(harkwell_model_backend(nullptr), "");
}

TEST(Limits, ContextAndAudioFromTheModelsBudget) {
    ModelPtr m(make_model());
    m->has_ctx_limits = true;
    m->ctx_tokens = 2048;
    m->prompt_reserve = 48;
    m->output_reserve = 256;
    m->ms_per_audio_token = 40;
    m->kv_values_per_token = 1000;
    const struct {
        int32_t session_n_ctx;
        int32_t n_ctx;
        int64_t max_audio_ms;
    } rows[] = {{0, 2048, 69760}, {304, 304, 0}, {4096, 2048, 69760}};
    for (const auto & r : rows) {
        auto s = make_session(m.get(), r.session_n_ctx);
        harkwell_session_limits lim;
        harkwell_session_limits_init(&lim);
        ASSERT_EQ(harkwell_session_get_limits(s.get(), &lim), HARKWELL_OK);
        EXPECT_EQ(lim.n_ctx, r.n_ctx) << "session n_ctx " << r.session_n_ctx;
        EXPECT_EQ(lim.max_audio_ms, r.max_audio_ms) << "session n_ctx " << r.session_n_ctx;
        EXPECT_EQ(lim.reserved, 0);
    }
    harkwell_session_limits f16, f32;
    harkwell_session_limits_init(&f16);
    harkwell_session_limits_init(&f32);
    harkwell_session_get_limits(make_session(m.get(), 0, 0).get(), &f16);
    harkwell_session_get_limits(make_session(m.get(), 0, HARKWELL_KV_F32).get(), &f32);
    EXPECT_EQ(f16.kv_cache_bytes, 2048 * 1000 * 2);
    EXPECT_EQ(f32.kv_cache_bytes, 2 * f16.kv_cache_bytes);
}

TEST(Limits, WithoutTokenContextTheCapabilityLimitApplies) {
    ModelPtr m(make_model());
    m->caps.max_audio_ms = 30000;
    auto s = make_session(m.get());
    harkwell_session_limits lim;
    harkwell_session_limits_init(&lim);
    ASSERT_EQ(harkwell_session_get_limits(s.get(), &lim), HARKWELL_OK);
    EXPECT_EQ(lim.n_ctx, 0);
    EXPECT_EQ(lim.max_audio_ms, 30000);
    EXPECT_EQ(lim.kv_cache_bytes, 0);
    lim.struct_size = 16;
    EXPECT_EQ(harkwell_session_get_limits(s.get(), &lim), HARKWELL_ERR_STRUCT_SIZE);
}

TEST(TranslationPairs, ExactPairsOnlyWhenAListExists) {
    ModelPtr m(make_model());
    EXPECT_TRUE(m->allows_translation_pair("en", "fr"));  // empty list allows everything
    m->set_translation_pairs({"en>de"});
    const struct {
        const char * source;
        const char * target;
        bool allowed;
    } rows[] = {{"en", "de", true}, {"en", "fr", false}, {"", "de", false}, {nullptr, "de", false}, {"e", "n>de", false}};
    for (const auto & r : rows)
        EXPECT_EQ(m->allows_translation_pair(r.source, r.target), r.allowed)
            << (r.source ? r.source : "(null)") << " -> " << r.target;
}

}  // namespace
