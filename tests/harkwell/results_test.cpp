// Model queries, the result getters with short records, session limits, the translation pair table and the
// stream records.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "core/model.h"
#include "core/stream.h"
#include "harkwell.h"
#include "support/test_arch.h"

namespace results_test {

using namespace harkwell::testing;

namespace {

// A handle made by the C interface must go back through its own free function, not `delete`.
// unique_ptr skips the deleter when it holds null.
struct ModelFree {
    void operator()(harkwell_model * m) const { harkwell_model_free(m); }
};
struct SessionFree {
    void operator()(harkwell_session * s) const { harkwell_session_free(s); }
};
using ModelPtr = std::unique_ptr<harkwell_model, ModelFree>;
using SessionPtr = std::unique_ptr<harkwell_session, SessionFree>;

// The session does not own `m`. Tests declare the model's pointer before the session's, so on
// leaving the scope the session is freed first; keep that order. A fatal ASSERT cannot stand in a
// function that returns a value, hence EXPECT here: after a failed init the test goes on with
// whatever `s` holds.
SessionPtr make_session(harkwell_model * m, int32_t n_ctx = 0, int32_t kv_type = 0) {
    harkwell_session_params p;
    harkwell_session_params_init(&p);
    p.n_ctx = n_ctx;
    p.kv_type = kv_type;
    harkwell_session * s = nullptr;
    EXPECT_EQ(harkwell_session_init(m, &p, &s), HARKWELL_OK);
    return SessionPtr(s);
}

// A second of audio: the test architecture's result spans it.
void run_ok(harkwell_session * s, int32_t n_samples = 16000) {
    // Silence is enough, since the tests expect the test architecture's scripted result and not
    // one drawn from the samples.
    const std::vector<float> samples(static_cast<size_t>(n_samples), 0.0f);
    // A fatal failure leaves only this helper; the calling test still carries on with its own
    // checks.
    ASSERT_EQ(harkwell_run(s, samples.data(), n_samples, nullptr), HARKWELL_OK);
}

TEST(Getters, WithoutResultEverythingIsEmpty) {
    ModelPtr m(make_model());
    auto s = make_session(m.get());
    EXPECT_STREQ(harkwell_full_text(s.get()), "");
    // This getter is asked with a null session as well, which must read as empty text and not
    // crash.
    EXPECT_STREQ(harkwell_detected_language(nullptr), "");
    EXPECT_EQ(harkwell_n_segments(s.get()), 0);
    EXPECT_EQ(harkwell_returned_timestamp_kind(s.get()), 0);
    harkwell_token t;
    harkwell_token_init(&t);
    // The stale id shows that the getter really clears the record: OK with `id` still 99 would
    // mean that nothing was written. The size set by the init function has to survive the
    // clearing.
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
    // With two words, -1 and 2 are the nearest indexes outside the valid 0..1. An index out of
    // range is not an error: the status stays OK and the record comes back zeroed.
    for (int32_t index : {-1, 2}) {
        // The record still holds the word from the previous call, so it is set up anew and then
        // marked with 123, to tell a cleared field from one never touched.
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

// A text the model produced with zero bytes in it reaches a C caller whole: each zero byte as U+FFFD.
TEST(Getters, ZeroBytesInTextsComeOutAsReplacementCharacters) {
    // The explicit lengths keep the zero bytes: built from the bare literal, the first string
    // would end after "ab". The expected literal is split before "cd" because a hex escape would
    // take the c and d as further digits. Each replaced byte grows to three, so the row of 100 + 1
    // + 153 = 254 bytes comes out as 256.
    const struct {
        std::string produced;
        std::string handed_out;
    } rows[] = {
        {std::string("ab\0cd", 5), "ab\xEF\xBF\xBD" "cd"},
        {std::string(1, '\0'), "\xEF\xBF\xBD"},
        {std::string(100, 'x') + std::string(1, '\0') + std::string(153, 'y'),
         std::string(100, 'x') + "\xEF\xBF\xBD" + std::string(153, 'y')},
        {std::string(256, '\0'), [] {
             // 256 zero bytes become 256 * 3 = 768 bytes.
             std::string r;
             for (int i = 0; i < 256; ++i) r += "\xEF\xBF\xBD";
             return r;
         }()},
        {"no zero byte", "no zero byte"},
    };
    for (const auto & row : rows) {
        ModelPtr m(make_model());
        // The script belongs to the test model, not to the base type that `make_model` hands out.
        // It has to be set before the run that produces the text.
        static_cast<TestModel &>(*m).script.text = row.produced;
        auto s = make_session(m.get());
        run_ok(s.get());
        // The std::string is built from a C pointer and so stops at the first zero byte: one left
        // in the text would cut it short and fail the comparison.
        EXPECT_EQ(std::string(harkwell_full_text(s.get())), row.handed_out);
        EXPECT_EQ(std::string(harkwell_raw_text(s.get())), row.handed_out);
        harkwell_segment seg;
        harkwell_segment_init(&seg);
        ASSERT_EQ(harkwell_get_segment(s.get(), 0, &seg), HARKWELL_OK);
        EXPECT_EQ(std::string(seg.text), row.handed_out);
    }
}

// The architecture reports 0 .. 1000 ms whatever it is given: the run hands out times within the audio.
TEST(Getters, TimesStayWithinTheAudio) {
    ModelPtr m(make_model());
    auto s = make_session(m.get());
    // At 16000 Hz a millisecond is 16 samples: 8000 give 500 ms, 4 give 0.25 and round up to 1,
    // 12345 give 771.56 and round up to 772. The last row is 2000 ms long, yet its end stays at
    // the 1000 ms the architecture reports, because times are cut down to the audio and not
    // stretched to it.
    struct Row {
        int32_t samples;
        int64_t end_ms;  // the audio's length, rounded up
    };
    // One session serves all rows, so each run must also replace the times of the run before it.
    for (const Row & row : {Row{8000, 500}, Row{4, 1}, Row{12345, 772}, Row{32000, 1000}}) {
        run_ok(s.get(), row.samples);
        harkwell_word w;
        harkwell_word_init(&w);
        ASSERT_EQ(harkwell_get_word(s.get(), 1, &w), HARKWELL_OK);
        // The second word is reported from 500 ms. For 4 samples both its ends are cut to 1, which
        // leaves an empty span but never a start after the end.
        EXPECT_EQ(w.t0_ms, std::min<int64_t>(500, row.end_ms)) << row.samples;
        EXPECT_EQ(w.t1_ms, row.end_ms) << row.samples;
        harkwell_token t;
        harkwell_token_init(&t);
        ASSERT_EQ(harkwell_get_token(s.get(), 1, &t), HARKWELL_OK);
        EXPECT_EQ(t.t1_ms, row.end_ms) << row.samples;
        harkwell_segment seg;
        harkwell_segment_init(&seg);
        ASSERT_EQ(harkwell_get_segment(s.get(), 0, &seg), HARKWELL_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, row.end_ms) << row.samples;
        harkwell_speaker_segment sp;
        harkwell_speaker_segment_init(&sp);
        ASSERT_EQ(harkwell_get_speaker_segment(s.get(), 0, &sp), HARKWELL_OK);
        EXPECT_EQ(sp.t1_ms, row.end_ms) << row.samples;
    }
}

TEST(Getters, ShortRecordsAreRefusedAndLeftUntouched) {
    ModelPtr m(make_model());
    auto s = make_session(m.get());
    run_ok(s.get());
    unsigned char buf[64];
    std::memset(buf, 0x5A, sizeof buf);
    // The caller's size sits in the first 8 bytes of every record. 40 is less than the 48 a token
    // needs, and too short for a word or a segment too.
    uint64_t size = 40;
    std::memcpy(buf, &size, 8);
    EXPECT_EQ(harkwell_get_token(s.get(), 0, reinterpret_cast<harkwell_token *>(buf)), HARKWELL_ERR_STRUCT_SIZE);
    EXPECT_EQ(harkwell_get_word(s.get(), 0, reinterpret_cast<harkwell_word *>(buf)), HARKWELL_ERR_STRUCT_SIZE);
    EXPECT_EQ(harkwell_get_segment(s.get(), 0, reinterpret_cast<harkwell_segment *>(buf)), HARKWELL_ERR_STRUCT_SIZE);
    // The check starts at byte 8, since the bytes before it hold the size written above.
    for (std::size_t i = 8; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5A) << "byte " << i;
    // A null record has a status of its own, distinct from that of a short one.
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
    // 48 bytes reach through `text` but end before `speaker`, so this size is accepted where 40 is
    // refused. The getter must fill what fits and stop there.
    uint64_t size = 48;
    std::memcpy(buf, &size, 8);
    ASSERT_EQ(harkwell_get_segment(s.get(), 0, reinterpret_cast<harkwell_segment *>(buf)), HARKWELL_OK);
    const auto * seg = reinterpret_cast<const harkwell_segment *>(buf);
    EXPECT_EQ(seg->t1_ms, 1000);
    EXPECT_STREQ(seg->text, "hello world");
    // Writing the speaker regardless of the stated size would change a byte from 48 on, which in a
    // real caller may belong to something else.
    for (std::size_t i = 48; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x5A) << "byte " << i;

    harkwell_segment full;
    harkwell_segment_init(&full);
    ASSERT_EQ(harkwell_get_segment(s.get(), 0, &full), HARKWELL_OK);
    // The same segment does have a speaker, so the short record above left out a real value and
    // not an empty one.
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
    // The smallest accepted size is 31, so 30 falls one byte short and pins the limit from below.
    caps.struct_size = 30;
    EXPECT_EQ(harkwell_model_get_capabilities(m.get(), &caps), HARKWELL_ERR_STRUCT_SIZE);
    caps.struct_size = 31;  // through `streaming`
    EXPECT_EQ(harkwell_model_get_capabilities(m.get(), &caps), HARKWELL_OK);

    EXPECT_TRUE(harkwell_model_supports(m.get(), 3));
    EXPECT_FALSE(harkwell_model_supports(m.get(), 4));
    EXPECT_FALSE(harkwell_model_supports(m.get(), 64));
    // A null model supports nothing and has empty names, so these queries need no check by the
    // caller.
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
    // The audio limit is what the context leaves after both reserves, times the length of an audio
    // token: (2048 - 48 - 256) * 40 = 69760 ms. A session context of 304 is used up by the
    // reserves, 304 - 48 - 256 = 0. Zero means the model's own context, and 4096 is cut to the
    // model's 2048.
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
    // The temporary session lives until the end of the full expression, so it is still there while
    // the getter reads it. Cache type 0 counts 2 bytes a value, 2048 * 1000 * 2 = 4096000, and F32
    // twice that.
    harkwell_session_get_limits(make_session(m.get(), 0, 0).get(), &f16);
    harkwell_session_get_limits(make_session(m.get(), 0, HARKWELL_KV_F32).get(), &f32);
    EXPECT_EQ(f16.kv_cache_bytes, 2048 * 1000 * 2);
    EXPECT_EQ(f32.kv_cache_bytes, 2 * f16.kv_cache_bytes);
}

TEST(Limits, WithoutTokenContextTheCapabilityLimitApplies) {
    ModelPtr m(make_model());
    // No token context is set up on this model, so there is no budget to derive a length from: the
    // capability's limit is passed on as it is, and context and cache size read 0.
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
    // The two halves of the last row run together spell "en>de", so it is refused only if the
    // separator has to stand exactly between source and target. An empty or null source matches no
    // pair and does not act as a wildcard.
    const struct {
        const char * source;
        const char * target;
        bool allowed;
    } rows[] = {{"en", "de", true}, {"en", "fr", false}, {"", "de", false}, {nullptr, "de", false}, {"e", "n>de", false}};
    for (const auto & r : rows)
        EXPECT_EQ(m->allows_translation_pair(r.source, r.target), r.allowed)
            << (r.source ? r.source : "(null)") << " -> " << r.target;
}

TEST(StreamRecords, UpdateFollowsTheSessionAndRespectsTheCallersSize) {
    harkwell_session s;
    s.stream_revision = 7;
    // The values are chosen to make the order of rounding visible: 12345678 - 2000999 = 10344679
    // us gives 10344 ms, while subtracting the truncated 12345 - 2000 would give 10345.
    s.stream_audio_us = 12'345'678;
    s.stream_committed_us = 2'000'999;
    const harkwell_stream_update u = harkwell::stream_update_of(s, true);
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(u.revision, 7);
    EXPECT_EQ(u.audio_ms, 12345);
    EXPECT_EQ(u.committed_ms, 2000);
    EXPECT_EQ(u.pending_ms, 10344);  // the difference in microseconds, then truncated

    harkwell_stream_update whole;
    // The pattern marks bytes that are never written. It also covers `struct_size`, which
    // therefore has to be set after it and before the call, as the report reads it to learn how
    // much it may write.
    std::memset(&whole, 0xAB, sizeof whole);
    whole.struct_size = sizeof whole;
    harkwell::report_stream_update(s, false, &whole);
    EXPECT_EQ(whole.struct_size, sizeof whole);
    EXPECT_EQ(whole.changed, 0);
    EXPECT_EQ(whole.pending_ms, 10344);

    // An older caller whose record ends after `audio_ms`: nothing at or past its end is written.
    alignas(harkwell_stream_update) unsigned char older[40];
    // The stated size of 24 ends right after `audio_ms`, which fills bytes 16 to 23. The 16 bytes
    // behind it play the part of the caller's other data.
    std::memset(older, 0xAB, sizeof older);
    const uint64_t older_size = 24;
    std::memcpy(older, &older_size, sizeof older_size);
    harkwell::report_stream_update(s, true, reinterpret_cast<harkwell_stream_update *>(older));
    int64_t audio = 0;
    std::memcpy(&audio, older + 16, sizeof audio);
    EXPECT_EQ(audio, 12345);
    for (int i = 24; i < 40; ++i) EXPECT_EQ(older[i], 0xAB) << i;

    harkwell_stream_update tiny;
    std::memset(&tiny, 0xAB, sizeof tiny);
    // A size of 4 does not even cover the size field itself, so no field may be written. The
    // report returns no status, and the untouched `changed` is the only sign.
    tiny.struct_size = 4;
    harkwell::report_stream_update(s, true, &tiny);
    EXPECT_EQ(tiny.changed, 0xAB);
    // A null record is ignored; getting past this call is the whole check.
    harkwell::report_stream_update(s, true, nullptr);
}

TEST(StreamRecords, ParamsExtensionAndClearResult) {
    // Pointing `ext` at itself gives it a value that is not null, so the null found afterwards
    // must have been written by the call.
    const void * ext = &ext;
    EXPECT_EQ(harkwell::stream_params_ext(nullptr, &ext), HARKWELL_OK);
    EXPECT_EQ(ext, nullptr);
    int tag = 0;
    harkwell_stream_params p{sizeof(harkwell_stream_params), &tag};
    EXPECT_EQ(harkwell::stream_params_ext(&p, &ext), HARKWELL_OK);
    EXPECT_EQ(ext, &tag);
    // 8 bytes hold the size alone and not the extension pointer. `ext` still has &tag from the
    // call before, so the null below shows that a refusal clears it too and leaves no stale
    // pointer.
    p.struct_size = 8;
    EXPECT_EQ(harkwell::stream_params_ext(&p, &ext), HARKWELL_ERR_STRUCT_SIZE);
    EXPECT_EQ(ext, nullptr);
    EXPECT_EQ(harkwell::stream_params_ext(&p, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);

    // A new result forgets the stream counters and per-result texts, not the texts that outlive a result.
    harkwell_session s;
    // Every field starts from a value that is not its cleared one, so a field that `clear_result`
    // forgets shows up in the sums and checks below.
    s.stream_revision = s.stream_stable_segments = s.stream_stable_words = s.stream_stable_tokens = 3;
    s.stream_audio_us = s.stream_committed_us = 5;
    s.stream_history_depth = 2;
    s.stream_committed_text = "a";
    s.stream_partial_text = "b";
    s.stream_prompt_text = "c";
    s.stream_context_text = "d";
    s.stream_pending.push_back("e");
    s.clear_result();
    EXPECT_EQ(s.stream_revision + s.stream_stable_segments + s.stream_stable_words + s.stream_stable_tokens, 0);
    EXPECT_EQ(s.stream_audio_us + s.stream_committed_us, 0);
    EXPECT_EQ(s.stream_history_depth, 0);
    EXPECT_TRUE(s.stream_committed_text.empty() && s.stream_partial_text.empty() && s.stream_pending.empty());
    // The prompt and context texts are kept: clearing them here would lose them each time a new
    // result begins.
    EXPECT_EQ(s.stream_prompt_text, "c");
    EXPECT_EQ(s.stream_context_text, "d");
}

}  // namespace

}  // namespace results_test
