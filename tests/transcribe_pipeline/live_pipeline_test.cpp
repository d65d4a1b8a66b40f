/*
 * Runs whole recordings through the live pipeline with a scripted detector, a scripted recogniser
 * and a table-driven punctuation engine, so that each outcome follows from the test's own data.
 * Rig wires these together: load installs the recogniser, speech sets the ranges the detector will
 * report, and run blocks until the transcript or failure is there. On the way, ranges are grouped
 * under size limits, each group goes to the engine, and the joined text passes through the text
 * stages and, if switched on, into the dataset. The recogniser logs its calls, which lets tests
 * check grouping, retries and cancellation.
 */
#include "transcribe/pipeline/live_pipeline.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "eventually.h"
#include "speech.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recording::TranscriptionFailure;

// One logged engine call. An empty input is logged with first = -1, a value indexed audio never
// contains.
struct Call {
    std::size_t size;
    float first;  // the audio is its own sample index: the first value says where a call starts
    bool native_job_counted;
};

// A recogniser that logs every call and answers by a script.
class FakeAsr final : public AsrModel {
public:
    FakeAsr(asr_model_type::AsrModelType type, std::optional<std::size_t> max, ModelSwitchGate & gate)
        : type_(type), max_(max), gate_(gate) {}
    asr_model_type::AsrModelType model_type() const override { return type_; }
    std::optional<std::size_t> max_audio_samples() const override { return max_; }
    // The order matters: the call is logged first, then the during hook runs, then the stop check
    // is asked, then the answer is made. A hook can therefore start an unload or exit and the stop
    // check sees its effect.
    EngineText transcribe(std::vector<float> samples, std::uint32_t rate, const StopCheck & stop) override {
        EXPECT_EQ(rate, 16000u);
        {
            // The lock covers the log entry only. The hook below may wait for other threads, and a
            // test may read the log meanwhile.
            std::lock_guard l(mu_);
            calls_.push_back({samples.size(), samples.empty() ? -1.0f : samples[0], gate_.task_snapshot().busy});
        }
        if (during) during();
        if (watch_stop) {
            // An empty stop function counts as not asked to stop.
            const bool asked = stop && stop();
            std::lock_guard l(mu_);
            stops_seen_.push_back(asked);
        }
        return answer(samples);
    }
    // Returns a copy made under the lock, so the caller can walk it while further calls are
    // logged.
    std::vector<Call> calls() const {
        std::lock_guard l(mu_);
        return calls_;
    }
    std::vector<bool> stops_seen() const {
        std::lock_guard l(mu_);
        return stops_seen_;
    }
    std::vector<std::size_t> sizes() const {
        std::vector<std::size_t> out;
        // calls() takes the lock itself; holding mu_ here as well would deadlock, since std::mutex
        // is not recursive.
        for (const auto & c : calls()) out.push_back(c.size);
        return out;
    }

    // The default answer names the group's length, so 16000 samples read "t16000" in the
    // transcript.
    std::function<EngineText(const std::vector<float> &)> answer =
        [](const std::vector<float> & s) { return "t" + std::to_string(s.size()); };
    // The hooks and the answer are read without the lock, so a test sets them before it calls run.
    std::function<void()> during;
    // Records what the stop check said after `during`, at every call.
    bool watch_stop = false;

private:
    asr_model_type::AsrModelType type_;
    std::optional<std::size_t> max_;
    ModelSwitchGate & gate_;
    mutable std::mutex mu_;
    std::vector<Call> calls_;
    std::vector<bool> stops_seen_;
};

// A float holds whole numbers exactly up to 16777216, about 1048 s at 16 kHz, so the start
// positions in these tests compare without rounding.
std::vector<float> indexed_audio(double seconds) {
    std::vector<float> v(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i);
    return v;
}

// The kind, not the text, is what makes a GGUF group eligible for halving; the text shows up in
// the result only when the failure ends the recording.
const EngineError kIncomplete{EngineErrorKind::Incomplete, "识别结果不完整"};

// Flattens a result to one string, so that a single comparison covers the outcome, the text and
// the partial mark.
std::string describe(const std::expected<Transcript, TranscriptionFailure> & r) {
    if (r) return "ok: " + r->text + (r->partial ? " (partial)" : "");
    if (std::holds_alternative<recording::NoSpeech>(r.error())) return "NoSpeech";
    if (std::holds_alternative<recording::RecognitionFailed>(r.error())) return "RecognitionFailed";
    return "ProcessingFailed: " + std::get<recording::ProcessingFailed>(r.error()).message;
}

// Punctuation tables without a model: every word gets class "_" unless a test scripts otherwise.
std::shared_ptr<PunctuationEngine> table_punctuation(std::atomic<int> & calls) {
    // The vocabulary holds only the unknown token. The second list gives the marks by class
    // number: 1 is "_", 3 is the full stop.
    auto e = std::make_shared<PunctuationEngine>(std::unordered_map<std::string, std::int32_t>{{"<unk>", 0}},
                                                 std::vector<std::string>{"<unk>", "_", "，", "。", "？", "、"});
    // Returns one class per token id, as the engine expects. The counter lets a test tell whether
    // punctuation ran at all.
    e->set_classifier([&calls](const std::vector<std::int32_t> & ids) {
        ++calls;
        return std::expected<std::vector<std::uint64_t>, std::string>(std::vector<std::uint64_t>(ids.size(), 1));
    });
    return e;
}

// Members are built from top to bottom and destroyed in reverse, and the later ones hold
// references to the earlier ones. The runtime therefore comes first and the pipeline last; keep
// this order when adding a member.
struct Rig {
    runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    std::shared_ptr<FakeAsr> asr;
    // The factory hands out whatever asr points to when the engine is loaded, which is why load()
    // fills asr before it starts the initialisation.
    AsrEngineManager engines{rt, [this](asr_model_type::AsrModelType, const std::string &, const std::string &) -> EngineResult {
                                 return std::shared_ptr<AsrModel>(asr);
                             }};
    ModelSwitchGate gate{[this] { return engines.shutting_down(); }};
    settings::AppState state;
    replace_dict::ReplaceDictRuntimeStore replacements;
    std::atomic<int> punctuation_calls{0};
    std::shared_ptr<PunctuationEngine> punctuation = table_punctuation(punctuation_calls);
    std::optional<std::string> punctuation_error;
    std::vector<VadSegment> segments;
    std::optional<std::string> vad_error;
    // Atomic because the detector runs on a runtime thread while the test thread reads the count.
    std::atomic<int> detections{0};
    // The folder belongs to the process, not to the Rig, so files from an earlier Rig can still be
    // there.
    fs::path data_dir = test::process_dir() / "data";
    std::atomic<int> resolves{0};
    bool resolve_fails = false;
    DatasetWriter dataset;
    LivePipeline pipeline{LivePipelineDeps{
        .runtime = rt,
        .engines = engines,
        .gate = gate,
        .state = state,
        .replacements = replacements,
        .detect = [this](SharedSamples)
            -> asio::awaitable<std::expected<std::vector<VadSegment>, std::string>> {
            // Answers from the script and ignores the audio. The count goes up before the error
            // check, so failed detections are counted too.
            ++detections;
            if (vad_error) co_return std::unexpected(*vad_error);
            co_return segments;
        },
        .punctuation = [this]() -> std::expected<std::shared_ptr<PunctuationEngine>, std::string> {
            if (punctuation_error) return std::unexpected(*punctuation_error);
            return punctuation;
        },
        .resolve = [this](std::string_view name) -> std::expected<fs::path, std::string> {
            // Counted before failing, so a test can tell a refused lookup from one that was never
            // made.
            ++resolves;
            if (resolve_fails) return std::unexpected(std::string("获取应用数据目录失败: no home"));
            return data_dir / name;
        },
        .dataset = dataset,
    }};

    // Numerals stay as recognised unless a test switches the conversion on, as TextStages does for
    // some cases.
    Rig() { state.convert_chinese_number.set(false); }
    // Stops the runtime while all members still exist; a task still running, such as a detached
    // dataset write, uses the members declared after rt.
    ~Rig() { rt.shutdown(); }

    // Needed before run() whenever the detector reports speech. It blocks until the engine is
    // ready, and an error here is a fatal test failure of this helper only.
    void load(asr_model_type::AsrModelType type, std::optional<std::size_t> max = std::nullopt) {
        asr = std::make_shared<FakeAsr>(type, max, gate);
        auto loaded = rt.spawn(engines.init_with_model(type, "", "")).get();
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
    }
    // Milliseconds to segments.
    void speech(std::vector<std::pair<std::uint64_t, std::uint64_t>> ms) {
        // Replaces the earlier script, so one Rig can run several recordings with different
        // speech.
        segments.clear();
        for (auto [a, b] : ms) segments.push_back({a, b});
    }
    // Blocks the test thread on the result. It must not be called from a runtime thread, which
    // would then wait for work that it may have to run itself.
    std::expected<Transcript, TranscriptionFailure> run(std::vector<float> samples, std::uint32_t rate = 16000) {
        return rt.spawn(pipeline.transcribe_samples(std::move(samples), rate)).get();
    }
    void rules(std::vector<replace_dict::Rule> rules) {
        // The rules are compiled into an immutable runtime and published as a whole, replacing
        // earlier ones. If they do not compile, value() throws and the test fails.
        replace_dict::ReplaceDictConfig config;
        for (auto & [k, v] : rules) (void)config.insert(k, v);
        replacements.publish(std::make_shared<const replace_dict::ReplaceDictRuntime>(
            replace_dict::ReplaceDictRuntime::compile(config).value()));
    }
};

TEST(LivePipeline, GroupingLimitsTable) {
    // Stands for no limit: the group may grow to the whole recording.
    constexpr auto kAll = UINT64_MAX;
    struct Case {
        const char * name;
        bool gguf;
        std::optional<std::uint64_t> max;
        double seconds;
        GroupingLimits expected;
    };
    // The first two limits are sample counts at 16 kHz: 400000 is 25 s, 240000 is 15 s, 960000 is
    // 60 s and 800000 is 50 s. An ONNX maximum below 240000 lowers both, so 100000 gives 100000
    // twice. GGUF input of up to and including 60 s is bounded by the engine's maximum alone;
    // beyond that, a maximum of 480000 lowers the pair to 480000 and 400000.
    const Case cases[] = {
        {"onnx without maximum", false, std::nullopt, 90, {400000, 240000, 400}},
        {"sensevoice", false, 400000, 10, {400000, 240000, 400}},
        {"onnx small maximum", false, 100000, 10, {100000, 100000, 400}},
        {"gguf 40 s without maximum", true, std::nullopt, 40, {kAll, kAll, 0}},
        {"gguf exactly 60 s", true, 1440000, 60, {1440000, 1440000, 0}},
        {"gguf 90 s, maximum 1,440,000", true, 1440000, 90, {960000, 800000, 0}},
        {"gguf 90 s without maximum", true, std::nullopt, 90, {960000, 800000, 0}},
        {"gguf 90 s, maximum 480,000", true, 480000, 90, {480000, 400000, 0}},
    };
    for (const auto & c : cases) EXPECT_EQ(grouping_limits(c.gguf, c.max, c.seconds), c.expected) << c.name;
}

// The engine calls a recording makes, by engine kind and length.
TEST(LivePipeline, GroupsReachTheEngineAsTheLimitsSay) {
    // The ranges are in milliseconds and the expected calls are sample counts in call order. One
    // millisecond is 16 samples.
    struct Case {
        const char * name;
        asr_model_type::AsrModelType type;
        std::optional<std::size_t> max;
        double seconds;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> speech_ms;
        std::vector<std::size_t> calls;
    };
    // Three ranges of 10 s, 160000 samples each, with 1 s pauses. In the 90 s GGUF cases below,
    // two ranges of 480000 samples joined by 3200 would make 963200, over the 960000 limit, so the
    // first stays alone; the second and third make 915200 and fit.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> three = {{1000, 11000}, {12000, 22000}, {23000, 33000}};
    const Case cases[] = {
        // 163200 (with pre-roll) + 3200 + 160000 reaches 15 s of speech; the third range starts anew.
        {"paraformer", asr_model_type::AsrModelType::ParaformerChinese, std::nullopt, 35, three, {326400, 160000}},
        {"sensevoice within its maximum", asr_model_type::AsrModelType::SenseVoiceSmall, 400000, 35, three, {326400, 160000}},
        {"onnx engine with a small maximum", asr_model_type::AsrModelType::SenseVoiceSmall, 100000, 21, {{0, 20000}},
         {100000, 100000, 100000, 20000}},
        {"gguf 40 s is one group however long its pauses", asr_model_type::AsrModelType::FunAsrNano, std::nullopt, 40,
         {{0, 5000}, {15000, 20000}, {30000, 39000}}, {80000 + 3200 + 80000 + 3200 + 144000}},
        {"gguf 90 s groups up to 60 s", asr_model_type::AsrModelType::Qwen3Asr1_7B, std::nullopt, 90,
         {{0, 30000}, {31000, 61000}, {62000, 89000}}, {480000, 480000 + 3200 + 432000}},
        {"gguf 90 s with a larger maximum", asr_model_type::AsrModelType::FunAsrNano, 1440000, 90,
         {{0, 30000}, {31000, 61000}, {62000, 89000}}, {480000, 480000 + 3200 + 432000}},
    };
    // A fresh Rig per case keeps the call log and the engine of one case out of the next.
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.load(c.type, c.max);
        rig.speech(c.speech_ms);
        const auto r = rig.run(indexed_audio(c.seconds));
        ASSERT_TRUE(r.has_value()) << describe(r);
        EXPECT_EQ(rig.asr->sizes(), c.calls);
        // Each call must run while the gate counts a job, so that a model switch sees the engine
        // as busy; the check after the loop shows the count is given back.
        for (const auto & call : rig.asr->calls()) EXPECT_TRUE(call.native_job_counted);
        EXPECT_FALSE(rig.gate.task_snapshot().busy);
    }
}

// Covers the retry of groups the engine reports as incomplete: which groups are halved, how deep
// the halving goes, and that the pieces are joined in the order of the audio.
TEST(LivePipeline, IncompleteGgufGroupsAreHalvedLeftFirst) {
    {
        SCOPED_TRACE("two ranges");
        Rig rig;
        rig.load(asr_model_type::AsrModelType::FunAsrNano);
        rig.speech({{0, 2000}, {3000, 5000}});
        rig.asr->answer = [](const std::vector<float> & s) -> EngineText {
            // The group is 32000 + 3200 + 32000 = 67200 samples and fails; each half is one range
            // of 32000 and passes.
            if (s.size() > 32000) return std::unexpected(kIncomplete);
            return s[0] == 0.0f ? "left" : "right";
        };
        const auto r = rig.run(indexed_audio(6));
        EXPECT_EQ(describe(r), "ok: left right");
        const auto calls = rig.asr->calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1].first, 0.0f);
        // The right half starts at 3000 ms, which is sample 48000: the cut falls in the pause and
        // neither range is divided.
        EXPECT_EQ(calls[2].first, 48000.0f);
    }
    {
        SCOPED_TRACE("a half that is incomplete again");
        Rig rig;
        rig.load(asr_model_type::AsrModelType::Qwen3Asr1_7B);
        rig.speech({{0, 2500}});
        const auto audio = indexed_audio(3);
        // The expected cuts come from the splitting function itself, applied once to the
        // 40000-sample range and once to its right half, so the test fixes the order of calls and
        // not the exact cut positions.
        const auto halves = split_speech_group(audio, {{0, 40000}});
        const auto right = split_speech_group(audio, halves->second);
        ASSERT_TRUE(halves && right);
        int n = 0;
        rig.asr->answer = [&n](const std::vector<float> &) -> EngineText {
            ++n;
            // Call 1 is the whole range and call 3 its right half. The left half is answered by
            // call 2, before the right one is tried, and calls 4 and 5 are the two quarters,
            // giving "p2 p4 p5".
            if (n == 1 || n == 3) return std::unexpected(kIncomplete);
            return "p" + std::to_string(n);
        };
        EXPECT_EQ(describe(rig.run(audio)), "ok: p2 p4 p5");
        std::vector<float> firsts;
        for (const auto & c : rig.asr->calls()) firsts.push_back(c.first);
        EXPECT_EQ(firsts, (std::vector<float>{0, 0, static_cast<float>(halves->second[0].start),
                                              static_cast<float>(right->first[0].start),
                                              static_cast<float>(right->second[0].start)}));
    }
    {
        SCOPED_TRACE("one second cannot be halved; other errors are not retried");
        for (const EngineError & error : {kIncomplete, EngineError("设备内存不足")}) {
            Rig rig;
            rig.load(asr_model_type::AsrModelType::FunAsrNano);
            rig.speech({{200, 1000}});  // 800 ms + 200 ms of pre-roll: exactly 16000 samples
            rig.asr->answer = [&](const std::vector<float> &) -> EngineText { return std::unexpected(error); };
            EXPECT_EQ(describe(rig.run(indexed_audio(2))), "ProcessingFailed: " + error.text);
            // One call in the log shows that neither error led to another attempt.
            EXPECT_EQ(rig.asr->sizes(), (std::vector<std::size_t>{16000}));
        }
    }
    {
        SCOPED_TRACE("onnx engines never retry");
        Rig rig;
        rig.load(asr_model_type::AsrModelType::SenseVoiceSmall, 400000);
        rig.speech({{0, 2000}, {3000, 5000}});
        // The two ranges could be divided, and the error is of the kind that halves a GGUF group,
        // but the engine type rules the retry out and the single call's error ends the recording.
        rig.asr->answer = [](const std::vector<float> &) -> EngineText { return std::unexpected(kIncomplete); };
        EXPECT_EQ(describe(rig.run(indexed_audio(6))), "ProcessingFailed: " + kIncomplete.text);
        EXPECT_EQ(rig.asr->calls().size(), 1u);
    }
}

// A piece that still fails after the retry costs that piece only: the rest is delivered, marked partial. Only
// when nothing was recognised does the failure end the recording; a cancelled call always does.
TEST(LivePipeline, APieceThatStillFailsIsLeftOut) {
    // The last two fields are the script for the engine and the outcome in the wording of
    // describe().
    struct Case {
        const char * name;
        asr_model_type::AsrModelType type;
        std::optional<std::size_t> max;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> speech_ms;
        double seconds;
        std::function<EngineText(const std::vector<float> &)> answer;
        std::string result;
    };
    // Whole groups (over 40000 samples) are incomplete; their halves answer by their first sample.
    const auto by_start = [](std::map<float, EngineText> answers) {
        // The answers are captured by value because the returned function outlives this call.
        // Looking up by float is exact here, since the first sample is a whole number.
        return [answers](const std::vector<float> & s) -> EngineText {
            const auto it = answers.find(s[0]);
            // A start missing from the map is incomplete as well, which is how a case makes one
            // half fail for good.
            if (s.size() > 40000 || it == answers.end()) return std::unexpected(kIncomplete);
            return it->second;
        };
    };
    // In the first case the group is 32000 + 3200 + 12800 = 48000 samples, so it is halved; the
    // right half of 12800 is under 16000 and fails for good. When every piece fails, the first
    // error is the one reported. A blank answer does not count as recognised text, so a blank
    // piece beside a failed one ends in that failure.
    const Case cases[] = {
        // The right half is under a second: it cannot be halved again and is left out.
        {"gguf right half", asr_model_type::AsrModelType::FunAsrNano, {}, {{0, 2000}, {3000, 3800}}, 5, by_start({{0.0f, "left"}}),
         "ok: left (partial)"},
        {"gguf left half", asr_model_type::AsrModelType::FunAsrNano, {}, {{0, 800}, {2000, 4000}}, 5, by_start({{32000.0f, "right"}}),
         "ok: right (partial)"},
        {"gguf other failure of a half", asr_model_type::AsrModelType::Qwen3Asr1_7B, {}, {{0, 2000}, {3000, 5000}}, 6,
         by_start({{0.0f, std::unexpected(EngineError("设备内存不足"))}, {48000.0f, "right"}}), "ok: right (partial)"},
        // Groups of their own (326400 and 160000 samples): the failing second one is left out.
        {"onnx second group", asr_model_type::AsrModelType::SenseVoiceSmall, 400000, {{1000, 11000}, {12000, 22000}, {23000, 33000}}, 35,
         [](const std::vector<float> & s) -> EngineText {
             // The first group has 326400 samples and the second 160000, so the size tells them
             // apart.
             if (s.size() > 200000) return "first";
             return std::unexpected(EngineError("ONNX 推理失败: x"));
         },
         "ok: first (partial)"},
        {"every piece fails", asr_model_type::AsrModelType::FunAsrNano, {}, {{0, 2000}, {3000, 5000}}, 6,
         by_start({{0.0f, std::unexpected(EngineError("设备内存不足"))}, {48000.0f, std::unexpected(EngineError("x"))}}),
         "ProcessingFailed: 设备内存不足"},
        {"a cancelled half ends the recording", asr_model_type::AsrModelType::FunAsrNano, {}, {{0, 2000}, {3000, 5000}}, 6,
         by_start({{0.0f, "left"}, {48000.0f, std::unexpected(EngineError(EngineErrorKind::Cancelled, "识别已取消"))}}),
         "ProcessingFailed: 识别已取消"},
        {"a blank piece beside a failed one", asr_model_type::AsrModelType::FunAsrNano, {}, {{0, 2000}, {3000, 3800}}, 5,
         by_start({{0.0f, " "}}), "ProcessingFailed: 识别结果不完整"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.load(c.type, c.max);
        rig.speech(c.speech_ms);
        rig.asr->answer = c.answer;
        EXPECT_EQ(describe(rig.run(indexed_audio(c.seconds))), c.result);
    }
}

// A coroutine keeps its reference parameters as references, so both objects must live until done
// is set. Callers wait for the flag before leaving their scope.
asio::awaitable<void> unload_into(AsrEngineManager & engines, std::atomic<bool> & done) {
    co_await engines.unload();
    done = true;
}

// A model load or unload that waits for the engine asks the running recognition to stop, as the exit does.
TEST(LivePipeline, AWaitingModelChangeAsksTheRunningDecodeToStop) {
    Rig rig;
    rig.load(asr_model_type::AsrModelType::FunAsrNano);
    rig.speech({{0, 1000}});
    rig.asr->watch_stop = true;
    std::atomic<bool> unloaded{false};
    rig.asr->during = [&] {
        // Started from inside the engine call, while the recognition still holds the engine. The
        // loop returns only once the unload is queued, so the stop check asked next has a definite
        // answer.
        rig.rt.spawn_detached(unload_into(rig.engines, unloaded));
        while (rig.engines.lock_waiters() == 0) std::this_thread::sleep_for(1ms);
    };
    rig.asr->answer = [](const std::vector<float> &) -> EngineText {
        return std::unexpected(EngineError(EngineErrorKind::Cancelled, "识别已取消"));
    };
    EXPECT_EQ(describe(rig.run(indexed_audio(2))), "ProcessingFailed: 识别已取消");
    EXPECT_EQ(rig.asr->stops_seen(), std::vector<bool>{true});
    // The unload finishes only after the recognition lets go of the engine. This wait also keeps
    // the flag and the Rig alive for the coroutine.
    EXPECT_TRUE(test::eventually([&] { return unloaded.load(); }));
    EXPECT_FALSE(rig.engines.stop_requested()) << "nothing waits any more";
}

// Covers an exit at three moments: during a recognition, between taking an engine handle and using
// it, and before a recording starts.
TEST(LivePipeline, AnExitDuringRecognitionCancelsIt) {
    Rig rig;
    rig.load(asr_model_type::AsrModelType::ParaformerChinese);
    // Each range is 16 s, or 256000 samples, which is past the 240000 target, so the second starts
    // a group of its own.
    rig.speech({{0, 16000}, {20000, 36000}});  // two groups
    std::thread exiting;
    rig.asr->during = [&] {
        // Shutdown blocks until the handle is released, so it needs a thread of its own; called
        // here directly, it would wait for the very call it runs in. The hook must run only once,
        // because assigning to a thread that is still joinable terminates the program.
        exiting = std::thread([&] { rig.engines.shutdown(); });  // waits for our read handle
        while (!rig.engines.shutting_down()) std::this_thread::sleep_for(1ms);
    };
    // The first group was answered with text, but an exit discards it: a cancelled recording is
    // not delivered as a partial one.
    EXPECT_EQ(describe(rig.run(indexed_audio(40))), "ProcessingFailed: 转录已取消");
    EXPECT_EQ(rig.asr->calls().size(), 1u);  // the second group never reached the engine
    exiting.join();

    // A call that starts after the exit began does not reach the engine at all.
    Rig late;
    late.load(asr_model_type::AsrModelType::ParaformerChinese);
    // Taking the snapshot by hand holds a read handle outside any recording, which keeps the exit
    // pending for as long as the test needs.
    auto snapshot = late.rt.spawn(late.engines.get_engine_snapshot()).get();
    ASSERT_TRUE(snapshot.has_value());
    // Held in an expected so that assigning an error later destroys the handle at a chosen point.
    // The snapshot is cleared next, leaving this as the only holder in the test.
    std::expected<AsrEngineHandle, std::string> handle = std::move(snapshot->handle);
    snapshot.reset();
    std::thread exit_thread([&] { late.engines.shutdown(); });
    while (!late.engines.shutting_down()) std::this_thread::sleep_for(1ms);
    // Calls the engine layer without the pipeline, since the handle was taken before the exit
    // began and a new recording would have to ask for its own.
    EngineCalls calls{late.rt, late.engines, late.gate};
    const auto text = late.rt.spawn(calls.transcribe_blocking(*handle, std::vector<float>(100), {})).get();
    EXPECT_EQ(text.error(), EngineError(EngineErrorKind::Cancelled, kTranscriptionCancelledText));
    // The refusal comes from the check before the call, not from the engine, whose log stays
    // empty.
    EXPECT_TRUE(late.asr->calls().empty());
    handle = std::unexpected(std::string());  // release the read handle: the exit completes
    exit_thread.join();
    // And a recording after the exit finds no engine.
    late.speech({{0, 1000}});
    EXPECT_EQ(describe(late.run(indexed_audio(2))), "ProcessingFailed: ASR 引擎未初始化");
}

TEST(LivePipeline, FailuresBeforeAndAroundRecognition) {
    {
        Rig rig;  // no engine loaded at all
        EXPECT_EQ(describe(rig.run(indexed_audio(1), 0)), "ProcessingFailed: 采样率不能为 0");
        // A rate of zero is refused before the detector is run.
        EXPECT_EQ(rig.detections.load(), 0);
        // Silence needs no engine: the handle is never asked for.
        EXPECT_EQ(describe(rig.run(indexed_audio(3))), "NoSpeech");
        EXPECT_EQ(describe(rig.run({})), "NoSpeech");  // an empty recording still runs the detector
        EXPECT_EQ(rig.detections.load(), 2);
        rig.speech({{0, 1000}});
        EXPECT_EQ(describe(rig.run(indexed_audio(2))), "ProcessingFailed: ASR 引擎未初始化");
        // There is still no engine, yet the detector's error is the one reported: detection comes
        // before the request for a handle.
        rig.vad_error = "VAD ONNX 推理失败: broken";
        EXPECT_EQ(describe(rig.run(indexed_audio(2))), "ProcessingFailed: VAD ONNX 推理失败: broken");
    }
    {
        Rig rig;
        rig.load(asr_model_type::AsrModelType::SenseVoiceSmall, 20000);
        rig.speech({{0, 1000}, {30000, 31000}});  // two groups: together they pass the maximum
        // The ideographic space U+3000 counts as blank like the ordinary one. Speech was detected
        // but gave no text, so the result is RecognitionFailed and not NoSpeech.
        rig.asr->answer = [](const std::vector<float> &) { return std::string(" \u3000 "); };
        EXPECT_EQ(describe(rig.run(indexed_audio(32))), "RecognitionFailed");
        EXPECT_EQ(rig.asr->calls().size(), 2u);
        // One blank group among others is dropped; the rest is joined.
        rig.asr->answer = [](const std::vector<float> & s) { return std::string(s[0] == 0.0f ? "" : "你好"); };
        EXPECT_EQ(describe(rig.run(indexed_audio(32))), "ok: 你好");
    }
    {
        Rig rig;
        rig.load(asr_model_type::AsrModelType::ParaformerChinese);
        rig.speech({{0, 1000}});
        // Recognition itself succeeds here, but this engine type needs punctuation, so a missing
        // punctuation model fails the recording.
        rig.punctuation_error = "模型文件未就绪: punc";
        EXPECT_EQ(describe(rig.run(indexed_audio(2))), "ProcessingFailed: 模型文件未就绪: punc");
    }
}

// The text stages by engine: which letter merge, whether punctuation runs, and their order
// (letters → fillers → punctuation → numerals → replacements).
TEST(LivePipeline, TextStages) {
    // The three switches are the user settings, replacements is the number of rule hits, and
    // punctuated tells whether the punctuation engine must have been called.
    struct Case {
        const char * name;
        asr_model_type::AsrModelType type;
        const char * recognised;
        bool fillers, numbers, traditional;
        const char * final_text;
        std::uint64_t replacements;
        bool punctuated;
    };
    // Paraformer joins the letters to "usb", punctuation drops the space and adds the full stop,
    // the numeral gives "usb123。", and only then does the rule match. SenseVoice ends at "USB
    // 123": without the punctuation stage the space stays and the rule finds nothing. GGUF text
    // keeps even its single letters apart.
    const Case cases[] = {
        // "usb123" exists only once the space is gone (punctuation) and the numeral is converted.
        {"paraformer", asr_model_type::AsrModelType::ParaformerChinese, "u s b 一百二十三", false, true, false, "USB-123。", 1, true},
        {"paraformer, numerals off", asr_model_type::AsrModelType::ParaformerEnglish, "u s b 一百二十三", false, false, false,
         "usb一百二十三。", 0, true},
        {"paraformer, fillers filtered", asr_model_type::AsrModelType::ParaformerChineseContextual, "嗯 u s b", true, false, false,
         "usb。", 0, true},
        {"sensevoice", asr_model_type::AsrModelType::SenseVoiceSmall, "U S B 一百二十三", false, true, false, "USB 123", 0, false},
        {"gguf", asr_model_type::AsrModelType::FunAsrNano, "u s b 一百二十三", false, true, false, "u s b 123", 0, false},
        {"traditional output matches rules written in traditional", asr_model_type::AsrModelType::SenseVoiceSmall, "打开电脑", false,
         false, true, "打开computer", 1, false},
        {"standard matcher otherwise", asr_model_type::AsrModelType::SenseVoiceSmall, "打开电脑", false, false, false, "打开电脑", 0,
         false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.load(c.type, c.type == asr_model_type::AsrModelType::SenseVoiceSmall ? std::optional<std::size_t>(400000) : std::nullopt);
        rig.speech({{0, 1000}});
        rig.state.filter_filler_words.set(c.fillers);
        rig.state.convert_chinese_number.set(c.numbers);
        // The setting changes how rules are matched, not the text: "打开电脑" hits the rule for "電腦",
        // while "打开" stays in simplified characters.
        rig.state.system_settings.with([&](auto & s) { s.output_traditional_chinese = c.traditional; });
        // All cases share these two rules, so a count of 0 means that the text never took the form
        // a rule needs.
        rig.rules({{"usb123", "USB-123"}, {"電腦", "computer"}});
        rig.asr->answer = [&](const std::vector<float> &) { return std::string(c.recognised); };
        const auto r = rig.run(indexed_audio(2));
        ASSERT_TRUE(r.has_value()) << describe(r);
        EXPECT_EQ(r->text, c.final_text);
        EXPECT_EQ(r->replacements, c.replacements);
        EXPECT_EQ(rig.punctuation_calls.load() > 0, c.punctuated);
    }
}

TEST(LivePipeline, APunctuationCountMismatchKeepsEveryWord) {
    Rig rig;
    rig.load(asr_model_type::AsrModelType::ParaformerChinese);
    rig.speech({{0, 1000}});
    rig.punctuation->set_classifier([](const std::vector<std::int32_t> & ids) {
        // Returns one class too few, each of them the full stop. Had these been applied, marks
        // would appear inside the sentence; the expected text has all its words and only the
        // closing mark.
        return std::expected<std::vector<std::uint64_t>, std::string>(std::vector<std::uint64_t>(ids.size() - 1, 3));
    });
    rig.asr->answer = [](const std::vector<float> &) { return std::string("今天天气很好"); };
    const auto r = rig.run(indexed_audio(2));
    ASSERT_TRUE(r.has_value()) << describe(r);
    EXPECT_EQ(r->text, "今天天气很好。");
}

TEST(LivePipeline, DatasetTrigger) {
    {
        SCOPED_TRACE("off: no directory access at all");
        Rig rig;
        rig.load(asr_model_type::AsrModelType::SenseVoiceSmall, 400000);
        rig.speech({{0, 1000}});
        // With no setting touched, saving is off, and the lookup counter proves that the data
        // directory was never asked for.
        ASSERT_TRUE(rig.run(indexed_audio(2)).has_value());
        EXPECT_EQ(rig.resolves.load(), 0);
    }
    {
        SCOPED_TRACE("the data directory unavailable: the result is unchanged");
        Rig rig;
        rig.load(asr_model_type::AsrModelType::SenseVoiceSmall, 400000);
        rig.speech({{0, 1000}});
        rig.state.save_dataset.set(true);
        rig.resolve_fails = true;
        const auto r = rig.run(indexed_audio(2));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->text, "t16000");
        // The lookup was tried once and its failure stayed away from the transcript.
        EXPECT_EQ(rig.resolves.load(), 1);
    }
    {
        SCOPED_TRACE("on: the captured audio at its own rate, the final and the raw text");
        Rig rig;
        rig.load(asr_model_type::AsrModelType::ParaformerChinese);
        rig.speech({{0, 1000}});
        rig.state.save_dataset.set(true);
        // Clears what earlier runs in this process left, because the test reads the first line of
        // the index.
        fs::remove_all(rig.data_dir);
        rig.asr->answer = [](const std::vector<float> &) { return std::string("好"); };
        const auto r = rig.run(std::vector<float>(48000 * 2, 0.25f), 48000);
        ASSERT_TRUE(r.has_value()) << describe(r);
        const auto index = rig.data_dir / "dataset" / "dataset.jsonl";
        // The write goes on after the result is returned, so the test waits up to 500 times 5 ms
        // for the index. The file may exist before its line is complete, which is why the shutdown
        // follows before reading.
        for (int i = 0; i < 500 && !fs::exists(index); ++i) std::this_thread::sleep_for(5ms);
        rig.rt.shutdown();  // waits for the detached write
        std::ifstream in(index);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        const auto j = nlohmann::json::parse(line);
        EXPECT_EQ(j["text"], "好。");
        EXPECT_EQ(j["raw_text"], "好");
        const auto wav = rig.data_dir / "dataset" / j["audio"].get<std::string>();
        ASSERT_TRUE(fs::exists(wav));
        // A 44-byte header plus 2 bytes for each of the 96000 samples makes 192044 bytes; a 16 kHz
        // copy would have only 64044.
        EXPECT_EQ(fs::file_size(wav), 44u + 2u * 96000u);  // 2 s at 48 kHz, not the 16 kHz copy
    }
}

}  // namespace
}  // namespace quorvel::transcribe
