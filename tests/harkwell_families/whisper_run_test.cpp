// Whisper runs on the kit's tiny model: the 10-second run against the torch reference (greedy ids, segments,
// language detection), long form, temperature fallback, silent windows, prompts, aborts and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include "core/arch.h"
#include "models/whisper/run_window.h"
#include "support/log_capture.h"
#include "whisper_fixture.h"

namespace harkwell::family_test::whisper_run_test {

using namespace whisper_fixture;
namespace {

using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// The random model can produce bytes that are not valid UTF-8, which JSON strings cannot hold, so
// texts are compared as hex. Reading each char as unsigned keeps the index within 0 to 15: byte
// 0xC3 gives "c3".
std::string hex(const std::string & s) {
    static const char * d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// One greedy attempt per window, never judged silent: the reference's decoding.
harkwell_whisper_run_ext greedy_ext() {
    harkwell_whisper_run_ext e;
    harkwell_whisper_run_ext_init(&e);
    // A zero step reduces the temperature schedule to its start, so no attempt can fall back. A
    // probability cannot exceed the no-speech threshold of 1.0, so no window is skipped as silent.
    e.temperature_inc = 0.0f;
    e.no_speech_threshold = 1.0f;
    e.seed = 1;
    return e;
}

// Keeps the pointers it is given, so the extension and the language string must outlive the run. A
// null language asks for detection.
harkwell_run_params params_with(const harkwell_whisper_run_ext * ext, const char * language = nullptr,
                                int32_t timestamps = HARKWELL_TIMESTAMPS_DEFAULT) {
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.ext = ext;
    p.language = language;
    p.timestamps = timestamps;
    return p;
}

// A copy of what the session holds after a run, so that two runs on one session can be compared
// after the second has replaced the first's results.
struct Outcome {
    harkwell_status status;
    std::string text, raw, language;
    std::vector<harkwell::SegmentEntry> segments;
    std::vector<harkwell_whisper_chunk_trace> traces;
    int64_t end_ms = 0;  // the audio's length: the run hands out no time past it
};

// Reads the session whatever the status, because an aborted run still leaves the windows it
// finished. Tests check `status` themselves.
Outcome run(Loaded & l, const std::vector<float> & audio, const harkwell_run_params & p) {
    Outcome o;
    o.status = harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p);
    auto & s = session_of(l);
    o.text = s.full_text;
    o.raw = s.raw_text;
    o.language = s.detected_language;
    o.segments = s.segments;
    o.traces = s.chunk_traces;
    // Rounds up to whole milliseconds: 160000 samples give 10000 and 160001 give 10001.
    o.end_ms = (static_cast<int64_t>(audio.size()) * 1000 + 15999) / 16000;
    return o;
}

// The reference's windows as the run's segments and traces.
void expect_windows(const Outcome & o, const nlohmann::json & windows, const std::string & label) {
    std::vector<std::tuple<int64_t, int64_t, std::string>> want;
    ASSERT_EQ(o.traces.size(), windows.size()) << label;
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto & w = windows[i];
        // The reference counts `seek` and `frames` in 10 ms frames, so a seek of 3000 is 30000 ms.
        EXPECT_EQ(o.traces[i].start_ms, w["seek"].get<int64_t>() * 10) << label;
        EXPECT_EQ(o.traces[i].end_ms, (w["seek"].get<int64_t>() + w["frames"].get<int64_t>()) * 10) << label;
        EXPECT_EQ(o.traces[i].fallback_index, 0) << label;
        // The reference lists segments by window and the run in one flat list, so they are joined
        // in window order. The third field is the text in hex.
        for (const auto & seg : w["segments"]) want.emplace_back(seg[0], seg[1], seg[2]);
    }
    ASSERT_EQ(o.segments.size(), want.size()) << label;
    for (size_t i = 0; i < want.size(); ++i) {
        // The random model's timestamp tokens reach past the clip, where the run stops them.
        const int64_t t1 = std::min(std::get<1>(want[i]), o.end_ms);
        // Both ends are held to the audio's length. For 10 s of audio, a segment of 9000 to 12000
        // ms is expected as 9000 to 10000, and one of 12000 to 14000 as an empty one at 10000.
        EXPECT_EQ(o.segments[i].t0_ms, std::min(std::get<0>(want[i]), t1)) << label << " segment " << i;
        EXPECT_EQ(o.segments[i].t1_ms, t1) << label << " segment " << i;
        EXPECT_EQ(hex(o.segments[i].text), std::get<2>(want[i])) << label << " segment " << i;
    }
}

// Runs one session three times: with detection, again unchanged, and with the detected language
// given. Equal raw text shows that neither the state left by an earlier run nor the way the
// language was chosen changes the decoding.
TEST(WhisperRun, TenSecondsMatchTheReferenceAndRepeat) {
    Loaded l(whisper_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto g = golden(kWhisper);
    const auto ext = greedy_ext();
    const auto p = params_with(&ext);
    const Outcome a = run(l, repeated(10.0), p);
    ASSERT_EQ(a.status, HARKWELL_OK);
    EXPECT_EQ(a.language, g["detected"].get<std::string>()) << "detected on the first window";
    expect_windows(a, g["windows"], "detected language");
    EXPECT_EQ(hex(a.text), g["text_hex"].get<std::string>());
    EXPECT_EQ(hex(a.raw), g["raw_hex"].get<std::string>());
    EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_SEGMENT);
    // The second run starts with the cache, traces and text of the first still in the session, and
    // must give the same result.
    const Outcome b = run(l, repeated(10.0), p);
    EXPECT_EQ(b.raw, a.raw);
    EXPECT_EQ(b.segments.size(), a.segments.size());

    // The same language given: the same prompts, nothing reported as detected.
    const std::string detected = g["detected"].get<std::string>();
    const auto given = params_with(&ext, detected.c_str());
    const Outcome c = run(l, repeated(10.0), given);
    ASSERT_EQ(c.status, HARKWELL_OK);
    EXPECT_EQ(c.language, "");
    expect_windows(c, g["windows"], "language given");
    EXPECT_EQ(c.raw, a.raw);
}

// The greedy ids of the first window, read from the window decoder itself.
TEST(WhisperRun, GreedyIdsOfTheFirstWindowEqualTheReference) {
    Loaded l(whisper_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = whisper_of(l);
    auto & s = session_of(l);
    const auto g = golden(kWhisper);
    const std::vector<float> mel = mel_10s(m);
    int T_enc = 0;
    // The encoder sets T_enc and leaves its output in the session; decode_window below needs both,
    // so the order is fixed.
    ASSERT_EQ(wh::run_whisper_encoder_on_window(s, m, mel.data(), 80, 3000, false, T_enc), HARKWELL_OK);
    const auto shape = wh::run_shape(m);
    harkwell_whisper_run_ext ext = greedy_ext();
    std::mt19937 rng(1);
    wh::WindowRun win(s, m, shape, ext, rng);
    // The window decoder takes its settings from these fields, so all three are filled before
    // decode_window is called.
    win.want_ts = true;
    win.rules = wh::token_rules(m, shape, true, wh::max_initial_index(ext));
    win.temperatures = wh::temperature_schedule(ext);
    const std::string lang = "<|" + g["detected"].get<std::string>() + "|>";
    // The prompt is start, language, task. It has no no-timestamps id, in line with want_ts and
    // the rules built with timestamps on.
    const std::vector<int32_t> prompt = {g["ids"]["sot"].get<int>(), m.tok.find(lang), g["ids"]["transcribe"].get<int>()};
    wh::WindowResult kept;
    ASSERT_EQ(win.decode_window(prompt, 0, T_enc, false, kept), HARKWELL_OK);
    EXPECT_EQ(kept.all_tokens, g["windows"][0]["ids"].get<std::vector<int32_t>>());
    s.release_scratch();
}

// An end token the suppression list always removes is never sampled: the attempt keeps 256 tokens, and the
// 257th sampled one counts in the average only.
TEST(WhisperRun, AnAttemptWithoutEndKeeps256Tokens) {
    const int sot = golden(kWhisper)["ids"]["sot"].get<int>();
    // Giving the end token the id of the start token means that the suppressed id is also the one
    // that would end an attempt.
    Loaded l(whisper_edited("endless", [sot](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", sot); }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = whisper_of(l);
    auto & s = session_of(l);
    const std::vector<float> mel = mel_10s(m);
    int T_enc = 0;
    ASSERT_EQ(wh::run_whisper_encoder_on_window(s, m, mel.data(), 80, 3000, false, T_enc), HARKWELL_OK);
    const auto shape = wh::run_shape(m);
    // Confirms that the edit reached the run's shape; otherwise the attempt could end early for an
    // ordinary reason and the counts below would mean nothing.
    ASSERT_EQ(shape.eot, sot);
    harkwell_whisper_run_ext ext = greedy_ext();
    std::mt19937 rng(1);
    wh::WindowRun win(s, m, shape, ext, rng);
    win.want_ts = true;
    win.rules = wh::token_rules(m, shape, true, wh::max_initial_index(ext));
    win.temperatures = wh::temperature_schedule(ext);
    const std::vector<int32_t> prompt = {sot, m.tok.find("<|en|>"), golden(kWhisper)["ids"]["transcribe"].get<int>()};
    wh::WindowResult kept;
    // Cleared so that the sample counts below cover this one decode only.
    s.perf = {};
    ASSERT_EQ(win.decode_window(prompt, 0, T_enc, false, kept), HARKWELL_OK);
    EXPECT_EQ(kept.all_tokens.size(), 256u);
    // Tokens sampled from the prompt and from the steps are counted apart, so the two are added:
    // 257 sampled against 256 kept.
    EXPECT_EQ(s.perf[wh::kPerfPromptSample].count + s.perf[wh::kPerfStepSample].count, 257) << "sampled tokens";
    s.release_scratch();
}

// With timestamps off, the single segment carries the whole text and both its times are 0, so they
// must not be read as a real range.
TEST(WhisperRun, WithoutTimestampsOneSegmentHoldsTheText) {
    Loaded l(whisper_model());
    const auto ext = greedy_ext();
    const Outcome o = run(l, repeated(10.0), params_with(&ext, "en", HARKWELL_TIMESTAMPS_NONE));
    ASSERT_EQ(o.status, HARKWELL_OK);
    ASSERT_EQ(o.segments.size(), 1u);
    EXPECT_EQ(o.segments[0].text, o.text);
    EXPECT_EQ(o.segments[0].t0_ms, 0);
    EXPECT_EQ(o.segments[0].t1_ms, 0);
    EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_NONE);
}

// 45 s is longer than one 30 s window, so the run has to move on at least once. How far it moves
// depends on the timestamps decoded, so the test checks relations between windows and not exact
// starts, apart from the first.
TEST(WhisperRun, LongFormWalksWindowsToTheEnd) {
    Loaded l(whisper_model());
    const auto ext = greedy_ext();
    const Outcome o = run(l, repeated(45.0), params_with(&ext, "en"));
    ASSERT_EQ(o.status, HARKWELL_OK);
    ASSERT_GE(o.traces.size(), 2u);
    EXPECT_EQ(o.traces[0].start_ms, 0);
    EXPECT_EQ(o.traces[0].end_ms, 30000);
    for (size_t i = 1; i < o.traces.size(); ++i) {
        EXPECT_GT(o.traces[i].start_ms, o.traces[i - 1].start_ms);
        // A window may start before the previous one's end, when that one closed on an earlier
        // timestamp pair, but a later start would leave a gap.
        EXPECT_LE(o.traces[i].start_ms, o.traces[i - 1].end_ms) << "no audio skipped";
    }
    // The last trace stops at the audio's end, not at the end of the padded window.
    EXPECT_EQ(o.traces.back().end_ms, 45000);
    EXPECT_LT(o.traces[1].end_ms - o.traces[1].start_ms, 30000 + 1);
    // Equal starts are allowed, since times past the audio's end are all held to the same value.
    for (size_t i = 1; i < o.segments.size(); ++i) EXPECT_GE(o.segments[i].t0_ms, o.segments[i - 1].t0_ms);
    EXPECT_EQ(session_of(l).n_chunks, static_cast<int>(o.traces.size()));
}

TEST(WhisperRun, TemperatureFallbackAndSilentWindows) {
    Loaded l(whisper_model());
    const auto audio = repeated(10.0);
    {
        // Every attempt below an unreachable average: the schedule runs out and the 1.0 attempt is kept.
        harkwell_whisper_run_ext e;
        harkwell_whisper_run_ext_init(&e);
        // An average of log-probabilities is at most 0, so a threshold of 0 turns down the
        // attempts. The no-speech threshold of 1.0 keeps those windows from being skipped as
        // silent instead.
        e.logprob_threshold = 0.0f;
        e.no_speech_threshold = 1.0f;
        e.seed = 42;
        const Outcome a = run(l, audio, params_with(&e, "en"));
        ASSERT_EQ(a.status, HARKWELL_OK);
        for (const auto & t : a.traces) {
            // The default schedule is 0, 0.2, 0.4, 0.6, 0.8, 1.0, so index 5 is the sixth and last
            // attempt.
            EXPECT_EQ(t.fallback_index, 5);
            EXPECT_FLOAT_EQ(t.temperature, 1.0f);
            EXPECT_EQ(t.skipped, 0);
        }
        // The seed makes the sampled attempts repeatable.
        const Outcome b = run(l, audio, params_with(&e, "en"));
        EXPECT_EQ(b.raw, a.raw);
        // One temperature: the first attempt is kept whatever its scores.
        e.temperature_inc = 0.0f;
        const Outcome c = run(l, audio, params_with(&e, "en"));
        // The thresholds still turn the attempt down, but with no temperature left to try it is
        // kept at index 0.
        for (const auto & t : c.traces) EXPECT_EQ(t.fallback_index, 0);
        // A compression ratio always too high falls back too.
        harkwell_whisper_run_ext_init(&e);
        // The init call above restored the default step, so there are six temperatures again; it
        // also cleared the other settings, which is why the seed is set once more.
        e.compression_ratio_threshold = 0.0f;
        e.no_speech_threshold = 1.0f;
        e.seed = 42;
        const Outcome d = run(l, audio, params_with(&e, "en"));
        EXPECT_EQ(d.traces[0].fallback_index, 5);
        EXPECT_GT(d.traces[0].compression_ratio, 0.0f);
    }
    {
        // Every window silent: no segment, no text, and each window moves on by its whole length.
        harkwell_whisper_run_ext e;
        harkwell_whisper_run_ext_init(&e);
        // Both thresholds are needed: any probability is above -1, and any average is below 1e30,
        // so a confident average cannot rescue the window from being called silent.
        e.no_speech_threshold = -1.0f;
        e.logprob_threshold = 1e30f;
        const Outcome o = run(l, repeated(45.0), params_with(&e, "en"));
        ASSERT_EQ(o.status, HARKWELL_OK);
        // Silent windows have no timestamps to restart from, so 45 s takes exactly two: one at 0
        // and one at 30000 ms.
        ASSERT_EQ(o.traces.size(), 2u);
        EXPECT_EQ(o.traces[1].start_ms, 30000);
        for (const auto & t : o.traces) {
            EXPECT_EQ(t.skipped, 1);
            // The average is under its threshold as well, yet no hotter attempt is made: silence
            // settles the window first.
            EXPECT_EQ(t.fallback_index, 0);
            EXPECT_GE(t.no_speech_prob, 0.0f);
        }
        EXPECT_TRUE(o.segments.empty());
        EXPECT_EQ(o.text, "");
    }
}

// The text of earlier windows reaches the next window only after an attempt kept below temperature 0.5: at 0.6
// a conditioned run draws exactly what an unconditioned one does; at 0.4 the second window sees the first.
TEST(WhisperRun, OnlyCoolAttemptsCarryTheirHistory) {
    Loaded l(whisper_model());
    const auto audio = repeated(45.0);
    for (const float T : {0.6f, 0.4f}) {
        Outcome o[2];
        for (const bool condition : {false, true}) {
            // greedy_ext has a zero step, so T is the only temperature and the one each window is
            // kept at.
            harkwell_whisper_run_ext e = greedy_ext();
            e.temperature = T;
            // The same seed gives both runs the same draws, so a difference in raw text can only
            // come from the prompt.
            e.seed = 3;
            e.condition_on_prev_tokens = condition;
            o[condition ? 1 : 0] = run(l, audio, params_with(&e, "en"));
            ASSERT_EQ(o[condition ? 1 : 0].status, HARKWELL_OK) << T;
            // With a single window there would be no later prompt to carry history into, and the
            // comparison below would prove nothing.
            ASSERT_GE(o[condition ? 1 : 0].traces.size(), 2u) << T;
        }
        if (T > 0.5f) {
            EXPECT_EQ(o[1].raw, o[0].raw);
        } else {
            EXPECT_NE(o[1].raw, o[0].raw);
        }
    }
}

// Window 2 asks to stop: the first window's text and segments stay in the result.
// Each temperature is one more decode of a window: the schedule's step has a floor and the schedule a length.
TEST(WhisperRun, TheTemperatureScheduleIsBounded) {
    // Each row gives a start and a step with the expected number of temperatures and the last one.
    // A negative or infinite step leaves the start alone; a positive step under 0.1 is raised to
    // 0.1, and no schedule here has more than 11 entries.
    const struct {
        float start, inc;
        size_t size;
        float last;
    } cases[] = {
        {0.0f, 0.2f, 6, 1.0f},    // the default
        {0.0f, 0.0f, 1, 0.0f},    // one temperature
        {0.5f, -1.0f, 1, 0.5f},
        {0.0f, 0.01f, 11, 1.0f},  // raised to the floor: 0, 0.1, ..., 1.0
        {0.0f, 1e-30f, 11, 1.0f},
        {-1e30f, 0.5f, 11, -1e30f},  // a step that cannot move the start still ends
        {0.0f, std::numeric_limits<float>::infinity(), 1, 0.0f},
    };
    for (const auto & c : cases) {
        harkwell_whisper_run_ext ext = greedy_ext();
        ext.temperature = c.start;
        ext.temperature_inc = c.inc;
        const std::vector<float> t = wh::temperature_schedule(ext);
        // Has to stop the test on a mismatch, because back() on an empty schedule is undefined.
        ASSERT_EQ(t.size(), c.size) << c.start << " + " << c.inc;
        // Compared with a tolerance, since adding 0.1 or 0.2 repeatedly in float may not land
        // exactly on 1.0.
        EXPECT_NEAR(t.back(), c.last, 1e-5f) << c.start << " + " << c.inc;
    }
}

// Aborts a second run after its first window and compares it with a complete run of the same
// audio. The aborted run reports an error status but must still hold a usable result.
TEST(WhisperRun, AbortKeepsTheCommittedWindows) {
    Loaded l(whisper_model());
    const auto ext = greedy_ext();
    const auto p = params_with(&ext, "en");
    const Outcome full = run(l, repeated(45.0), p);
    ASSERT_EQ(full.status, HARKWELL_OK);
    ASSERT_GE(full.traces.size(), 2u);
    auto & s = session_of(l);
    // The run polls once before its front end (when the last run's traces are still there), then before
    // every window and step: stop once the first window is committed.
    struct Poll {
        wh::WhisperSession * session;
        int calls = 0;
    } poll{&s};
    // A lambda without captures converts to a plain function pointer, so its state comes in
    // through abort_user_data.
    s.abort_callback = [](void * user) {
        auto * q = static_cast<Poll *>(user);
        // The count is raised before the test so that the first poll is counted too; it sees the
        // traces of the full run and must not stop on them.
        return ++q->calls > 1 && !q->session->chunk_traces.empty();
    };
    s.abort_user_data = &poll;
    const Outcome cut = run(l, repeated(45.0), p);
    EXPECT_EQ(cut.status, HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(s.has_result);
    ASSERT_EQ(cut.traces.size(), 1u);
    // Counts the full run's segments that start before its second window. These belong to the
    // first window and are what the aborted run should have kept.
    size_t first = 0;
    while (first < full.segments.size() && full.segments[first].t0_ms < full.traces[1].start_ms) ++first;
    ASSERT_EQ(cut.segments.size(), first);
    for (size_t i = 0; i < first; ++i) EXPECT_EQ(cut.segments[i].text, full.segments[i].text);
    // Cleared because the session outlives `poll`, which abort_user_data still points to.
    s.abort_callback = nullptr;
}

// One prompt setup and its expected outcome. `set` also receives a vector owned by the test loop,
// because prompt_tokens is a bare pointer and its ids must stay alive until the run ends.
struct PromptCase {
    const char * name;
    std::function<void(harkwell_whisper_run_ext &, std::vector<int32_t> &)> set;
    harkwell_status want;
    const char * message;  // nullptr: none expected
};

TEST(WhisperRun, PromptsAndTheirRefusals) {
    Loaded l(whisper_model());
    const auto g = golden(kWhisper);
    const auto & m = whisper_of(l);
    const int eot = g["ids"]["eot"].get<int>(), prev = g["ids"]["prev_sot"].get<int>();
    const auto shape = wh::run_shape(m);

    // Text prompts are trimmed and encoded after one space, as the reference tokenizer does.
    harkwell_whisper_run_ext e;
    harkwell_whisper_run_ext_init(&e);
    e.initial_prompt = "  hello  ";
    std::vector<int32_t> ids;
    ASSERT_EQ(wh::build_user_prompt(m, e, prev, shape.eot, false, ids), HARKWELL_OK);
    EXPECT_EQ(ids, g["prompt_hello"].get<std::vector<int32_t>>());
    // Ids keep the last `cap` of them.
    std::vector<int32_t> many(300);
    // The remainder keeps all values below 200, within the text ids, which end before 300 in this
    // model.
    for (int i = 0; i < 300; ++i) many[static_cast<size_t>(i)] = i % 200;
    harkwell_whisper_run_ext_init(&e);
    e.prompt_tokens = many.data();
    e.n_prompt_tokens = many.size();
    ASSERT_EQ(wh::build_user_prompt(m, e, prev, shape.eot, false, ids), HARKWELL_OK);
    // 223 of the 300 ids fit, so the first 77 are dropped and the prompt runs from many[77] to
    // many[299].
    EXPECT_EQ(ids, std::vector<int32_t>(many.end() - 223, many.end()));

    // A message may be given in part: some rows leave out the "whisper run: " prefix.
    const PromptCase cases[] = {
        {"special text", [](auto & x, auto &) { x.initial_prompt = "<|en|> hello"; }, HARKWELL_ERR_INVALID_ARGUMENT,
         "whisper run: initial_prompt contains disallowed special token \"<|en|>\" (id 302)"},
        {"spaces only", [](auto & x, auto &) { x.initial_prompt = "   "; }, HARKWELL_OK, nullptr},
        {"starts with prev", [prev](auto & x, auto & v) { v = {prev, 5}; x.prompt_tokens = v.data(); x.n_prompt_tokens = 2; },
         HARKWELL_ERR_INVALID_ARGUMENT, "prompt_tokens must not include <|startofprev|> (id 308) at index 0"},
        {"special id", [eot](auto & x, auto & v) { v = {5, eot}; x.prompt_tokens = v.data(); x.n_prompt_tokens = 2; },
         HARKWELL_ERR_INVALID_ARGUMENT, "whisper run: prompt_tokens[1]=300 is not a text token (expected 0 <= id < 300)"},
        {"negative id", [](auto & x, auto & v) { v = {-1}; x.prompt_tokens = v.data(); x.n_prompt_tokens = 1; },
         HARKWELL_ERR_INVALID_ARGUMENT, "prompt_tokens[0]=-1 is not a text token"},
        {"all segments alone", [](auto & x, auto &) { x.prompt_condition = HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS; },
         HARKWELL_ERR_INVALID_ARGUMENT, "prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true"},
        {"too long",
         [](auto & x, auto & v) {
             // 460 ids plus the previous-text token, start, language and task make 464, more than
             // the context of 448. The raised max_prompt_tokens keeps the ids from being cut to
             // the usual cap, which would hide the refusal.
             v.assign(460, 7);
             x.prompt_tokens = v.data();
             x.n_prompt_tokens = v.size();
             x.max_prompt_tokens = 1000;
         },
         HARKWELL_ERR_INVALID_ARGUMENT, "whisper run: prefix length 464 exceeds decoder context 448"},
        {"conditioned",
         [](auto & x, auto &) {
             x.initial_prompt = "hello";
             x.condition_on_prev_tokens = true;
             x.prompt_condition = HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS;
         },
         HARKWELL_OK, nullptr},
    };
    const auto audio = repeated(3.0);
    for (const PromptCase & c : cases) {
        harkwell_whisper_run_ext x = greedy_ext();
        std::vector<int32_t> storage;
        c.set(x, storage);
        // A new capture for each case, so a message logged by an earlier one cannot satisfy this
        // check.
        LogCapture log;
        const Outcome o = run(l, audio, params_with(&x, "en"));
        EXPECT_EQ(o.status, c.want) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message)) << c.name << "\n" << log.dump();
        }
        if (c.want != HARKWELL_OK && std::string(c.name) != "too long") {
            // A count of 0 shows that the encoder did not run. Accepted cases come before some
            // refused ones, so this also needs a refused run to clear the counters of the last
            // one. "too long" is left out because its prefix may be measured after encoding.
            EXPECT_EQ(session_of(l).perf[wh::kPerfEncCompute].count, 0) << c.name << ": refused before any window";
        }
    }

    // Without "<|startofprev|>" a prompt cannot be placed, even one of spaces.
    Loaded bare(whisper_edited("no_prev", [prev](GgufEdit & e) {
        // Both the stored id and the token's text are changed, so that the model offers neither
        // way to find the token.
        e.remove("stt.whisper.prev_sot_token_id");
        e.str_array_entry("tokenizer.ggml.tokens", static_cast<size_t>(prev), "<|previous|>");
    }));
    ASSERT_EQ(bare.status, HARKWELL_OK);
    harkwell_whisper_run_ext x = greedy_ext();
    x.initial_prompt = "   ";
    LogCapture log;
    EXPECT_EQ(run(bare, audio, params_with(&x, "en")).status, HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("whisper run: model has no <|startofprev|> token")) << log.dump();
}

TEST(WhisperRun, RefusedRequests) {
    const std::vector<float> audio = repeated(2.0);
    {
        // An English-only model: translation and other languages are the family's to refuse.
        Loaded l(whisper_edited("english", [](GgufEdit & e) { e.boolean("stt.capability.lang_detect", false); }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        LogCapture log;
        harkwell_run_params p = params_with(nullptr, nullptr);
        p.task = HARKWELL_TASK_TRANSLATE;
        EXPECT_EQ(harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p),
                  HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has("whisper run: this model does not support translate (non-multilingual variant)"));
        // Rebuilding the parameters also puts the task back to its default, leaving the language
        // as the only reason for refusal.
        p = params_with(nullptr, "de");
        EXPECT_EQ(harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p),
                  HARKWELL_ERR_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has("whisper run: language 'de' is not supported by this non-multilingual model (only 'en')"));
        // The same session accepts "en" after two refusals, so a refused request does not spoil
        // it.
        p = params_with(nullptr, "en");
        EXPECT_EQ(harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p), HARKWELL_OK);
    }
    Loaded l(whisper_model());
    LogCapture log;
    harkwell_run_params p = params_with(nullptr, "fr");
    // Calls the family's own entry point directly, so the refusal and its message come from the
    // Whisper code and not from a check in harkwell_run.
    EXPECT_EQ(wh::whisper_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p),
              HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("whisper run: language 'fr' not in model's language table")) << log.dump();
    p = params_with(nullptr, nullptr, HARKWELL_TIMESTAMPS_WORD);
    EXPECT_EQ(harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p),
              HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS);
    // Word timestamps are refused with the same status through both entry points.
    EXPECT_EQ(wh::whisper_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p),
              HARKWELL_ERR_UNSUPPORTED_TIMESTAMPS);
    // A window one frame longer than the model's window size.
    Loaded odd(whisper_edited("odd_window", [](GgufEdit & e) { e.u32("stt.frontend.n_samples", 480160); }));
    ASSERT_EQ(odd.status, HARKWELL_OK);
    EXPECT_EQ(harkwell_run(odd.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr),
              HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("whisper run: short-form mel has 3001 frames, expected 3000")) << log.dump();
}

}  // namespace
}  // namespace harkwell::family_test::whisper_run_test
