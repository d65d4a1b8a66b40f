// Session creation and the run entry: which status wins when several things are wrong, what a refused or
// failed run leaves behind, and containment of a family's exceptions.
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/model.h"
#include "harkwell.h"
#include "support/log_capture.h"
#include "support/test_arch.h"

namespace run_entry_test {

using namespace harkwell::testing;

namespace {

// Lets unique_ptr hand the model back through the public free function instead of calling delete
// on it.
struct ModelFree {
    void operator()(harkwell_model * m) const { harkwell_model_free(m); }
};
using ModelPtr = std::unique_ptr<TestModel, ModelFree>;

// The arguments of one harkwell_run call, which a case's setup may alter. Once with_ext has run,
// params.ext points into this same object, so a copied or moved Call would still refer to the old
// one's ext.
struct Call {
    const float * samples;
    int32_t n;
    harkwell_run_params params;
    harkwell_ext_header ext{};
};

// One row of CheckOrder: setup breaks or adjusts a good call, want is the numeric status, and
// reaches_family tells whether the family's run may have been entered.
struct RunCase {
    const char * name;
    std::function<void(TestModel &, Call &)> setup;
    harkwell_status want;
    bool reaches_family;
};

const float kSamples[8] = {};

// Passes null params, which session creation accepts as defaults. A failure is recorded without
// stopping the test, and the caller must free the session before its model goes.
harkwell_session * new_session(harkwell_model * m) {
    harkwell_session * s = nullptr;
    EXPECT_EQ(harkwell_session_init(m, nullptr, &s), HARKWELL_OK);
    return s;
}

// Attaches an extension that consists of a bare header; size is what the header claims, not the
// memory behind it. The call keeps a pointer to c.ext, so c must stay in place until the run
// returns.
void with_ext(Call & c, uint64_t size, uint32_t kind) {
    c.ext = {size, kind, 0};
    c.params.ext = &c.ext;
}

// Several rows are wrong in two ways at once, and the status shows which check comes first. Null
// samples together with a short params record give 1 and not 14, so the sample pointer is examined
// before the record size. A refusal must also leave the family's run counter at zero.
TEST(RunEntry, CheckOrder) {
    const RunCase cases[] = {
        {"short params", [](TestModel &, Call & c) { c.params.struct_size = 64; }, 14, false},
        {"null samples before short params",
         [](TestModel &, Call & c) { c.params.struct_size = 64; c.samples = nullptr; }, 1, false},
        {"zero samples", [](TestModel &, Call & c) { c.n = 0; }, 1, false},
        {"extension below header size", [](TestModel & m, Call & c) {
             // The kind is accepted here, so the declared 8 bytes are the sole reason for the
             // refusal.
             m.script.accepted_kinds = {HARKWELL_EXT_WHRN};
             with_ext(c, 8, HARKWELL_EXT_WHRN);
         }, 14, false},
        {"extension kind not accepted", [](TestModel & m, Call & c) {
             // The model accepts one kind and the call sends another. The answer is 1, an invalid
             // argument, where a bad size would give 14.
             m.script.accepted_kinds = {HARKWELL_EXT_WHRN};
             with_ext(c, 24, HARKWELL_EXT_SFST);
         }, 1, false},
        {"extension on a family without accepts_ext_kind", [](TestModel & m, Call & c) {
             // The session already exists when setup swaps the table, so the run must read the
             // model's operations at call time. A family that cannot say which kinds it takes is
             // treated as taking none.
             m.ops = &arch_minimal;
             with_ext(c, 80, HARKWELL_EXT_WHRN);
         }, 1, false},
        {"extension accepted but too short for the family", [](TestModel & m, Call & c) {
             // The 40 bytes get past the general header check, and the kind is accepted. The
             // family's own validation then refuses the size with the same 14, and it does so
             // before the family's run is entered.
             m.script.accepted_kinds = {HARKWELL_EXT_WHRN};
             m.script.validate_whrn = true;
             with_ext(c, 40, HARKWELL_EXT_WHRN);
         }, 14, false},
        {"task out of range", [](TestModel &, Call & c) { c.params.task = 2; }, 1, false},
        {"negative pnc", [](TestModel &, Call & c) { c.params.pnc = -1; }, 1, false},
        {"timestamps out of range", [](TestModel &, Call & c) { c.params.timestamps = 5; }, 1, false},
        {"word timestamps on a segment model", [](TestModel &, Call & c) { c.params.timestamps = 3; }, 12, false},
        {"segment timestamps on a segment model", [](TestModel &, Call & c) { c.params.timestamps = 2; }, 0, true},
        {"model default timestamps never refused", [](TestModel & m, Call & c) {
             // Value 1 leaves the choice to the model, so it passes even where the model reports
             // no timestamps at all.
             m.caps.timestamps = 0;
             c.params.timestamps = 1;
         }, 0, true},
        {"no timestamps on a model reporting 1", [](TestModel & m, Call & c) {
             // Asking for no timestamps is refused when the model reports some, here 1 and in the
             // next row 7. With a report of 0 the same request passes.
             m.caps.timestamps = 1;
             c.params.timestamps = 0;
         }, 12, false},
        {"no timestamps on a model reporting 7", [](TestModel & m, Call & c) {
             m.caps.timestamps = 7;
             c.params.timestamps = 0;
         }, 12, false},
        {"no timestamps on a model without any", [](TestModel & m, Call & c) {
             m.caps.timestamps = 0;
             c.params.timestamps = 0;
         }, 0, true},
        {"any language on a model without a list", [](TestModel &, Call & c) { c.params.language = "xx"; }, 0, true},
        {"language outside the list", [](TestModel & m, Call & c) {
             // The language is compared with a list once the model has one. Without a list, as in
             // the row before, even "xx" goes through.
             m.set_languages({"en", "de"});
             c.params.language = "fr";
         }, 10, false},
        {"translation target checked before the translate capability", [](TestModel & m, Call & c) {
             // The test model cannot translate by default, so this call is wrong twice. Status 10
             // instead of 11 shows that the target language is looked at first.
             m.set_translate_target_languages({"de"});
             c.params.task = 1;
             c.params.target_language = "fr";
         }, 10, false},
        {"translate on a model without it", [](TestModel &, Call & c) { c.params.task = 1; }, 11, false},
        {"pair not allowed", [](TestModel & m, Call & c) {
             // Translation is switched on and no target list is set, which leaves the pair list as
             // the thing that refuses en>fr. The next row changes the target to de and passes.
             m.caps.translate = true;
             m.set_translation_pairs({"en>de"});
             c.params.task = 1;
             c.params.language = "en";
             c.params.target_language = "fr";
         }, 10, false},
        {"allowed pair", [](TestModel & m, Call & c) {
             m.caps.translate = true;
             m.set_translation_pairs({"en>de"});
             c.params.task = 1;
             c.params.language = "en";
             c.params.target_language = "de";
         }, 0, true},
        {"family status passes through", [](TestModel & m, Call &) { m.script.status = 17; }, 17, true},
    };
    for (const RunCase & rc : cases) {
        SCOPED_TRACE(rc.name);
        // Setups change the model's capabilities, script and operations, so each case gets a fresh
        // one. It is declared before the session and therefore outlives it.
        ModelPtr m(make_model());
        harkwell_session * s = new_session(m.get());
        Call c{kSamples, 8, {}};
        // The defaults have to be filled in before setup runs, or they would overwrite the field
        // the case is about.
        harkwell_run_params_init(&c.params);
        rc.setup(*m, c);
        // Samples and count come from c because setup may have nulled or zeroed them.
        EXPECT_EQ(harkwell_run(s, c.samples, c.n, &c.params), rc.want);
        EXPECT_EQ(m->runs > 0, rc.reaches_family);
        harkwell_session_free(s);
    }
}

// A missing run operation and a missing model both count as not implemented, while a null session
// is an invalid argument.
TEST(RunEntry, NoRunOperationOrNoModelGives2) {
    ModelPtr m(make_model());
    harkwell_session * s = new_session(m.get());
    // Static because the model keeps the table's address, and m, declared first, is destroyed
    // after the later locals.
    static const harkwell::ArchOps no_run{.name = "no_run"};
    m->ops = &no_run;
    EXPECT_EQ(harkwell_run(s, kSamples, 8, nullptr), HARKWELL_ERR_NOT_IMPLEMENTED);
    s->model = nullptr;
    EXPECT_EQ(harkwell_run(s, kSamples, 8, nullptr), HARKWELL_ERR_NOT_IMPLEMENTED);
    harkwell_session_free(s);
    EXPECT_EQ(harkwell_run(nullptr, kSamples, 8, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
}

// Two kinds of error are told apart. A run refused by the checks leaves the last transcript
// readable, while a run that the family itself fails leaves an empty one.
TEST(RunEntry, RefusedRunKeepsPreviousResultButFailedRunClearsIt) {
    ModelPtr m(make_model());
    harkwell_session * s = new_session(m.get());
    // The later checks need a real transcript to keep or clear, so the test stops here if this run
    // fails.
    ASSERT_EQ(harkwell_run(s, kSamples, 8, nullptr), HARKWELL_OK);
    // A placeholder entry, so that clearing the batch results can be observed.
    s->batch_results.emplace_back();

    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.timestamps = 3;  // refused with 12
    EXPECT_EQ(harkwell_run(s, kSamples, 8, &p), HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS);
    EXPECT_STREQ(harkwell_full_text(s), "hello world");
    EXPECT_TRUE(s->batch_results.empty()) << "batch results go with every run that has usable arguments";

    // The arguments are good again and the error now comes from inside the family, after the old
    // result has been given up.
    m->script.status = HARKWELL_ERR_INPUT_TOO_LONG;
    EXPECT_EQ(harkwell_run(s, kSamples, 8, nullptr), HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_STREQ(harkwell_full_text(s), "");
    EXPECT_EQ(harkwell_n_words(s), 0);
    harkwell_session_free(s);
}

// An exception must not cross the C entry point. Each kind becomes a status and a log line, and
// the clean-up that follows a normal run still has to happen exactly once.
TEST(RunEntry, FamilyExceptionsAreContainedAndScratchReleased) {
    const struct {
        Script::Throw raise;
        harkwell_status want;
        const char * message;
    } rows[] = {
        {Script::Throw::Standard, 8, "harkwell_run: caught backend exception: boom"},
        {Script::Throw::OutOfMemory, 7, "harkwell_run: out of memory"},
        {Script::Throw::Unknown, 8, "harkwell_run: caught unknown backend exception"},
    };
    for (const auto & r : rows) {
        LogCapture logs;
        ModelPtr m(make_model());
        m->script.raise = r.raise;
        // The cast holds because the test model creates TestSession objects; it gives access to
        // the release counter.
        auto * s = static_cast<TestSession *>(new_session(m.get()));
        EXPECT_EQ(harkwell_run(s, kSamples, 8, nullptr), r.want) << r.message;
        EXPECT_EQ(s->scratch_releases, 1) << r.message;
        // A compute context left behind would be carried into the session's next run.
        EXPECT_EQ(s->compute_ctx, nullptr) << r.message;
        EXPECT_TRUE(logs.has(r.message)) << logs.dump();
        harkwell_session_free(s);
    }
}

// Task 1 is refused by the checks, so no scratch was taken and the counter stays at 0. The
// successful run after it brings the counter to 1, which also shows that the refused one was not
// counted late.
TEST(RunEntry, ScratchIsReleasedOnlyWhenTheFamilyWasReached) {
    ModelPtr m(make_model());
    auto * s = static_cast<TestSession *>(new_session(m.get()));
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.task = 1;
    EXPECT_EQ(harkwell_run(s, kSamples, 8, &p), HARKWELL_ERR_UNSUPPORTED_TASK);
    EXPECT_EQ(s->scratch_releases, 0);
    EXPECT_EQ(harkwell_run(s, kSamples, 8, nullptr), HARKWELL_OK);
    EXPECT_EQ(s->scratch_releases, 1);
    harkwell_session_free(s);
}

// A switch the model cannot honour is no error: the run succeeds and the log says that the request
// had no effect. Each unsupported switch gets its own line, pnc before diarize.
TEST(RunEntry, UnsupportedSwitchesWarnAndTheRunProceeds) {
    LogCapture logs;
    ModelPtr m(make_model());
    m->variant = "tiny";
    harkwell_session * s = new_session(m.get());
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.pnc = 2;
    p.diarize = 1;
    EXPECT_EQ(harkwell_run(s, kSamples, 8, &p), HARKWELL_OK);
    // Stops the test on a wrong count, since the next lines index both entries.
    ASSERT_EQ(logs.lines().size(), 2u) << logs.dump();
    EXPECT_EQ(logs.lines()[0].first, HARKWELL_LOG_WARN);
    // The full text is compared because it names the value, the model and the variant, and tells
    // the caller which feature to query. Value 2 is reported as ON; for diarize, value 1 is
    // reported as OFF.
    EXPECT_EQ(logs.lines()[0].second,
              "harkwell_run: caller requested pnc=ON but model 'harkwell_test' (variant 'tiny') does not support pnc "
              "control; output will use the model's default behavior. Use harkwell_model_supports(model, "
              "HARKWELL_FEATURE_PNC) to pre-check.");
    EXPECT_NE(logs.lines()[1].second.find("diarize=OFF"), std::string::npos);
    EXPECT_NE(logs.lines()[1].second.find("does not support diarization control"), std::string::npos);

    // A model with the feature bit hears nothing.
    m->features |= 1u << HARKWELL_FEATURE_PNC;
    m->variant.clear();
    // pnc stays at 2, which the feature bit now covers. diarize goes back to 0, as it would
    // otherwise warn again and hide the result.
    p.diarize = 0;
    EXPECT_EQ(harkwell_run(s, kSamples, 8, &p), HARKWELL_OK);
    // The capture spans both runs, so an unchanged count of 2 means that the second run logged
    // nothing.
    EXPECT_EQ(logs.lines().size(), 2u) << logs.dump();
    harkwell_session_free(s);
}

TEST(RunEntry, AbortCallbackStopsTheRun) {
    ModelPtr m(make_model());
    harkwell_session * s = new_session(m.get());
    // A lambda without captures converts to the plain function pointer that the C field takes.
    s->abort_callback = [](void *) { return true; };
    EXPECT_EQ(harkwell_run(s, kSamples, 8, nullptr), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(s->aborted);
    // The same session is used again, to show that an abort does not stick to it.
    s->abort_callback = nullptr;
    EXPECT_EQ(harkwell_run(s, kSamples, 8, nullptr), HARKWELL_OK);
    EXPECT_FALSE(s->aborted) << "flags are reset by every run";
    harkwell_session_free(s);
}

// The record size decides which fields are read. n_ctx is a 4-byte field that ends at byte 20: a
// 16-byte record leaves its -5 unread and succeeds, a 20-byte record has it checked and fails with
// 1. A 15-byte record is too short to be used at all and gives 14.
TEST(SessionInit, ChecksInOrder) {
    ModelPtr m(make_model());
    static const harkwell::ArchOps no_init{.name = "no_init"};
    auto params = [](uint64_t size, int32_t threads, int32_t kv, int32_t n_ctx) {
        harkwell_session_params p;
        // Init comes first, since it would otherwise overwrite the values set below, struct_size
        // included.
        harkwell_session_params_init(&p);
        p.struct_size = size;
        p.n_threads = threads;
        p.kv_type = kv;
        p.n_ctx = n_ctx;
        return p;
    };
    const struct {
        const char * name;
        harkwell_session_params p;
        harkwell_status want;
    } rows[] = {
        {"defaults", params(24, 0, 0, 0), 0},
        {"short record", params(15, 0, 0, 0), 14},
        {"negative threads", params(24, -1, 0, 0), 1},
        {"kv type 3", params(24, 0, 3, 0), 1},
        {"negative kv type", params(24, 0, -1, 0), 1},
        {"16-byte record does not have n_ctx", params(16, 0, 0, -5), 0},
        {"20-byte record has n_ctx", params(20, 0, 0, -5), 1},
    };
    for (const auto & r : rows) {
        // A deliberately bad, non-null start value. If init failed without clearing the output,
        // the null check below would catch it.
        harkwell_session * s = reinterpret_cast<harkwell_session *>(0x1);
        EXPECT_EQ(harkwell_session_init(m.get(), &r.p, &s), r.want) << r.name;
        EXPECT_EQ(s == nullptr, r.want != 0) << r.name;
        if (r.want == 0) {
            // For the 16-byte record this shows that the default was used and not the -5 that lies
            // past its end.
            EXPECT_EQ(s->n_ctx, 0) << r.name;
        }
        // Refused rows arrive here with a null session, so the free function is exercised on null
        // as well.
        harkwell_session_free(s);
    }
    harkwell_session * s = nullptr;
    // With no place to store the session the call is refused before anything could be created and
    // lost.
    EXPECT_EQ(harkwell_session_init(m.get(), nullptr, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(harkwell_session_init(nullptr, nullptr, &s), HARKWELL_ERR_INVALID_ARGUMENT);
    // A table without the operation and a model without a table give the same status, and neither
    // leaves a session behind.
    m->ops = &no_init;
    EXPECT_EQ(harkwell_session_init(m.get(), nullptr, &s), HARKWELL_ERR_NOT_IMPLEMENTED);
    m->ops = nullptr;
    EXPECT_EQ(harkwell_session_init(m.get(), nullptr, &s), HARKWELL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(s, nullptr);
}

}  // namespace

}  // namespace run_entry_test
