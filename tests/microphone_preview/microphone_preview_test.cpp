/*
 * Runs the microphone preview against an in-memory audio host, a clock set by hand and a sink that
 * records events. Tests push sample buffers into the newest stream themselves, and the preview's
 * time moves only when a test changes it, so exact timestamps and event counts can be compared.
 * The usual course is to start a preview, clear the sink to drop the start events, act, and then
 * read the sink, the snapshot or the stream's state. Two tests near the end reach the same preview
 * through its commands, where work also runs on a runtime with a time limit.
 */
#include <atomic>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "microphone_preview/microphone_preview.h"
#include "platform/audio/fake_audio_host.h"
#include "call_row.h"
#include "eventually.h"

using namespace quorvel;
using namespace quorvel::microphone_preview;
using platform::audio::FakeAudioHost;
using platform::audio::InputData;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;
using nlohmann::json;

namespace {

// State and level events land in the same record list. Filter by these names when only one kind
// matters; a check on all records covers both.
constexpr const char * kState = "microphone-preview-state";
constexpr const char * kLevel = "microphone-preview-level";

class PreviewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs after the members are built, so the preview exists before its device does and
        // finds it only at start. Two channels of F32 match the interleaved float pairs that
        // feed() delivers.
        host.add({.id = "m", .name = std::string("Desk Mic"), .config = StreamConfig{48000, 2, SampleFormat::F32}});
        host.set_default("m");
    }

    // Reads only state events, in the order they were published, so level events in between do not
    // disturb a comparison.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (const auto & p : sink->payloads(kState)) out.push_back(p["status"].get<std::string>());
        return out;
    }

    // A stereo buffer whose left channel is `left` and right channel `right`.
    void feed(float left, float right = 0.0f, std::size_t frames = 64) {
        // Samples are interleaved, left then right: 64 frames make 128 floats.
        std::vector<float> v;
        for (std::size_t i = 0; i < frames; ++i) {
            v.push_back(left);
            v.push_back(right);
        }
        // Needs a stream to exist, so start a preview first. The span points into v, which ends
        // with this function. Tests read the sink straight after feeding, relying on the buffer
        // having been handled by the time this returns.
        FakeAudioHost::deliver(*host.last_stream(), InputData(std::span<const float>(v)));
    }

    FakeAudioHost host;
    // Read through the resolver's callback at resolve time. The fixture's tests leave it empty, so
    // they get the default device "m".
    std::optional<std::string> selected;
    // Milliseconds, the value seen in updatedAtMs. It is atomic because a start issued by a
    // command can run on another thread than the test's.
    std::atomic<std::uint64_t> now{1'700'000'000'000};
    std::shared_ptr<events::RecordingSink> sink = std::make_shared<events::RecordingSink>();
    // Keep this member last. Its callbacks capture the fixture and it uses the host and sink, so
    // it must be built after them and destroyed before them.
    MicrophonePreview preview{microphone::MicrophoneResolver(host, [this] { return selected; }), events::Events(sink),
                              [this] { return now.load(); }};
};

}  // namespace

TEST_F(PreviewFixture, InitialSnapshotIsIdle) {
    // The plain 0 for level matches a float zero because the JSON library compares numbers by
    // value.
    EXPECT_EQ(preview.get_microphone_preview_state().to_json(),
              quorvel::Json::parse(R"({"status":"idle","source":null,"deviceName":null,"signalDetected":false,"level":0,
                              "message":null,"updatedAtMs":1700000000000})"));
}

TEST_F(PreviewFixture, BlankSourceIsRefusedWithoutEvents) {
    // The last entry holds an ideographic space and a no-break space, so blank is not limited to
    // ASCII whitespace.
    for (const char * blank : {"", "  \t", "\u3000\u00a0 "}) {
        EXPECT_EQ(preview.start_microphone_preview({blank, false}).error(), "source 不能为空");
        EXPECT_EQ(preview.stop_microphone_preview({blank}).error(), "source 不能为空");
    }
    // The refusal comes before any event is published and before any stream is opened.
    EXPECT_TRUE(sink->records().empty());
    EXPECT_TRUE(host.streams().empty());
}

TEST_F(PreviewFixture, StartPublishesStartingActiveAndAZeroLevel) {
    // Blanks around the source are trimmed, the ideographic space included; the events and
    // running_source() carry the trimmed "settings".
    auto r = preview.start_microphone_preview({"  settings\u3000", false});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 3u);
    // "starting" goes out with a null device name; the name first appears in the "active" event.
    EXPECT_EQ(records[0].payload, quorvel::Json::parse(R"({"source":"settings","status":"starting","deviceName":null,
        "signalDetected":false,"message":null,"updatedAtMs":1700000000000})"));
    EXPECT_EQ(records[1].payload["status"], "active");
    EXPECT_EQ(records[1].payload["deviceName"], "Desk Mic");
    EXPECT_EQ(records[2].name, kLevel);
    // No buffer has been delivered yet: this zero level comes from the start itself.
    EXPECT_EQ(records[2].payload, quorvel::Json::parse(R"({"source":"settings","deviceName":"Desk Mic","rawLevel":0.0,
        "displayLevel":0.0,"signalDetected":false,"updatedAtMs":1700000000000})"));
    EXPECT_TRUE(host.last_stream()->playing);
    EXPECT_EQ(preview.running_source(), "settings");
    EXPECT_EQ(preview.get_microphone_preview_state().status, MicrophonePreviewStatus::Active);
}

TEST_F(PreviewFixture, SameSourceTwiceKeepsTheStreamSilently) {
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    sink->clear();
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    EXPECT_TRUE(sink->records().empty());
    // One stream, still not released, shows that the second start kept the running session rather
    // than reopening it.
    EXPECT_EQ(host.streams().size(), 1u);
    EXPECT_FALSE(host.last_stream()->released);
}

TEST_F(PreviewFixture, ForcedRestartAndAnotherSourceReplaceWithoutStoppedEvents) {
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    // Hold on to the old stream here, since last_stream() gives the new one after the restart.
    auto first = host.last_stream();
    sink->clear();
    ASSERT_TRUE(preview.start_microphone_preview({"a", true}));
    EXPECT_TRUE(first->released);
    EXPECT_EQ(first->pauses, 1);  // paused, then released
    EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "active"}));

    auto second = host.last_stream();
    sink->clear();
    ASSERT_TRUE(preview.start_microphone_preview({"b", false}));
    EXPECT_TRUE(second->released);
    // If replacing "a" published anything about the old session, a record with source "a" would
    // turn up here.
    for (const auto & r : sink->records()) EXPECT_EQ(r.payload["source"], "b");
    EXPECT_EQ(host.live_streams(), 1);
    EXPECT_EQ(preview.running_source(), "b");
}

TEST_F(PreviewFixture, StopRules) {
    // Nothing runs: "stopped" for the given source, no device.
    ASSERT_TRUE(preview.stop_microphone_preview({" a "}));
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].payload["status"], "stopped");
    EXPECT_EQ(sink->records()[0].payload["source"], "a");
    EXPECT_TRUE(sink->records()[0].payload["deviceName"].is_null());

    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    sink->clear();
    // Not the owner: nothing happens.
    ASSERT_TRUE(preview.stop_microphone_preview({"b"}));
    EXPECT_TRUE(sink->records().empty());
    EXPECT_FALSE(host.last_stream()->released);

    // The owner's stop releases the stream, and its event carries the device name of the session
    // that ended.
    ASSERT_TRUE(preview.stop_microphone_preview({"a"}));
    EXPECT_TRUE(host.last_stream()->released);
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].payload["status"], "stopped");
    EXPECT_EQ(sink->records()[0].payload["deviceName"], "Desk Mic");
    EXPECT_FALSE(preview.running_source());
}

TEST_F(PreviewFixture, StartFailuresPublishError) {
    struct Case {
        const char * what;
        std::function<void(FakeAudioHost &, std::optional<std::string> &)> arrange;
        std::string want;
        bool device_named;
    };
    // The last field follows from where the start fails. A missing microphone fails before a name
    // is known, so the event has none; the other three fail after the device was resolved, so it
    // is named.
    const Case cases[] = {
        {"microphone missing", [](auto &, auto & sel) { sel = "Other"; }, "选择的麦克风不存在或已断开: Other", false},
        {"format", [](auto & h, auto &) { h.device("m").config = StreamConfig{48000, 1, SampleFormat::I24}; },
         "当前平台的采样格式暂不受支持", true},
        {"build", [](auto & h, auto &) { h.device("m").build_error = std::string(platform::audio::kDeviceNotAvailable); },
         "启动麦克风预览失败: The requested device is no longer available. For example, it has been unplugged.", true},
        {"play", [](auto & h, auto &) { h.device("m").play_error = std::string(platform::audio::kPlayDeviceNotAvailable); },
         "启动麦克风预览失败: the device associated with the stream is no longer available", true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Each row builds its own host, sink and preview. The fixture's members play no part, so
        // an earlier failure cannot leave a session behind.
        FakeAudioHost h;
        h.add({.id = "m", .name = std::string("Desk Mic")});
        h.set_default("m");
        std::optional<std::string> sel;
        // Runs before the start, which is soon enough: the resolver's callback reads sel by
        // reference when asked.
        c.arrange(h, sel);
        auto rec = std::make_shared<events::RecordingSink>();
        MicrophonePreview p(microphone::MicrophoneResolver(h, [&] { return sel; }), events::Events(rec), [] { return 5u; });
        auto r = p.start_microphone_preview({"s", false});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        const auto states = rec->payloads(kState);
        ASSERT_EQ(states.size(), 2u);
        EXPECT_EQ(states[0]["status"], "starting");
        EXPECT_EQ(states[1]["status"], "error");
        EXPECT_EQ(states[1]["message"], c.want);
        EXPECT_EQ(states[1]["deviceName"], c.device_named ? json("Desk Mic") : json(nullptr));
        EXPECT_FALSE(p.running_source());
        // This matters most for the "play" row, where the stream had already been built and must
        // be released again.
        EXPECT_EQ(h.live_streams(), 0);
    }
}

TEST_F(PreviewFixture, SilenceGivesOneNoSignalAt1500msAndThrottledLevels) {
    const auto t0 = now.load();
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    sink->clear();
    // A 20 ms buffer of near-silence for two seconds.
    for (std::uint64_t t = 0; t <= 2000; t += 20) {
        // Move the clock first, then feed: the preview takes the buffer's time from the clock.
        now = t0 + t;
        feed(0.001f);
    }
    const auto states = sink->payloads(kState);
    // 0.001 is below the signal threshold of 0.015, so all 101 buffers count as silence. The one
    // at 1500 ms raises the event, and the 25 later ones do not repeat it.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0]["status"], "no_signal");
    EXPECT_EQ(states[0]["updatedAtMs"], t0 + 1500);
    EXPECT_EQ(states[0]["message"], "未检测到明显声音，请尝试选择其他麦克风");

    const auto levels = sink->payloads(kLevel);
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front()["updatedAtMs"], t0);  // the first buffer always reports
    for (std::size_t i = 1; i < levels.size(); ++i)
        EXPECT_GE(levels[i]["updatedAtMs"].get<std::uint64_t>() - levels[i - 1]["updatedAtMs"].get<std::uint64_t>(), 80u);
    // 80 ms is four buffers of 20 ms, so every fourth buffer reports: 2000 / 80 = 25, plus the one
    // at 0.
    EXPECT_EQ(levels.size(), 26u);  // at 0, 80, 160, ... 2000 ms
    EXPECT_FALSE(levels.back()["signalDetected"].get<bool>());
}

TEST_F(PreviewFixture, SignalWinsOverNoSignalAndIsReportedOnce) {
    const auto t0 = now.load();
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    sink->clear();
    // Past the 1500 ms limit, so this first silent buffer raises "no_signal" at once.
    now = t0 + 1600;
    feed(0.0f);
    now = t0 + 1700;
    feed(0.015f);  // exactly the threshold counts
    now = t0 + 1800;
    feed(0.5f);
    // 2100 ms after the last sound, longer than the silence limit, yet "no_signal" does not come
    // back: once a signal was detected, the session keeps that result.
    now = t0 + 3900;
    feed(0.0f);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"no_signal", "signal_detected"}));
    const auto states = sink->payloads(kState);
    EXPECT_EQ(states[1]["message"], "已检测到声音");
    EXPECT_TRUE(states[1]["signalDetected"].get<bool>());
    // The last level comes from a silent buffer and still says detected, because the flag belongs
    // to the session and not to the buffer.
    EXPECT_TRUE(sink->payloads(kLevel).back()["signalDetected"].get<bool>());
}

TEST_F(PreviewFixture, RightChannelAloneReadsAsSilence) {
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    sink->clear();
    now += 100;
    feed(0.0f, 0.9f);
    // Only the left channel is measured, so 0.9 on the right detects nothing. At 100 ms it is also
    // too early for "no_signal".
    EXPECT_TRUE(sink->payloads(kState).empty());
    EXPECT_EQ(sink->payloads(kLevel).back()["rawLevel"], 0.0);
}

TEST_F(PreviewFixture, MeterApproachesFullScaleBy28PercentPerBuffer) {
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    sink->clear();
    // Each buffer closes 28 percent of the gap to the target 1: 0.28, then 0.28 + 0.28 x 0.72 =
    // 0.4816, then 0.4816 + 0.28 x 0.5184 = 0.626752.
    const double want[] = {0.28, 0.4816, 0.626752};
    for (double w : want) {
        // Steps of 100 ms stay above the 80 ms spacing of level events, so each buffer gives a
        // fresh one to read.
        now += 100;
        feed(0.125f);  // 8 x 0.125 = 1: full target
        const auto level = sink->payloads(kLevel).back();
        // 0.125 is a power of two and exact in binary, so it can be compared directly; the
        // smoothed level needs a tolerance.
        EXPECT_EQ(level["rawLevel"], 0.125);
        EXPECT_NEAR(level["displayLevel"].get<double>(), w, 1e-6);
    }
    // The snapshot holds the smoothed level, not the raw 0.125.
    EXPECT_NEAR(preview.get_microphone_preview_state().level, 0.626752f, 1e-6f);
}

TEST_F(PreviewFixture, StreamErrorKeepsTheSessionAndShowsError) {
    ASSERT_TRUE(preview.start_microphone_preview({"a", false}));
    now += 100;
    // Sets the detected flag before the failure, to show that the error event keeps it.
    feed(0.5f);  // signal
    sink->clear();
    FakeAudioHost::fail(*host.last_stream(), "gone");
    const auto states = sink->payloads(kState);
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], quorvel::Json::parse(R"({"source":"a","status":"error","deviceName":"Desk Mic","signalDetected":true,
        "message":"音频输入流错误: gone","updatedAtMs":1700000000100})"));
    auto snap = preview.get_microphone_preview_state();
    EXPECT_EQ(snap.status, MicrophonePreviewStatus::Error);
    // The error drops the meter to zero at once, without waiting for another buffer.
    EXPECT_EQ(snap.level, 0.0f);

    now += 100;
    // The session is still open, so later buffers move the meter again, but they do not turn the
    // status back from Error. Leaving that status takes a new start or a stop.
    feed(0.5f);
    snap = preview.get_microphone_preview_state();
    EXPECT_EQ(snap.status, MicrophonePreviewStatus::Error);
    EXPECT_GT(snap.level, 0.0f);
    EXPECT_EQ(preview.running_source(), "a");
}

TEST_F(PreviewFixture, CommandsReadPayloadAndAnswerOk) {
    runtime::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    runtime::LimitedCalls calls(rt, std::chrono::milliseconds(5000));
    auto cmds = microphone_preview_commands(preview, calls);
    // Returns a reference into cmds, valid as long as that list is not changed. An unknown name
    // throws, which fails the test.
    auto find = [&](std::string_view name) -> ipc::CommandSpec & {
        for (auto & c : cmds)
            if (c.name == name) return c;
        throw std::runtime_error("no command");
    };
    // The stream work waits on the sound server: never on the main thread.
    for (const auto & c : cmds)
        EXPECT_EQ(c.mode, c.name.ends_with("_microphone_preview") ? ipc::Mode::Async : ipc::Mode::Sync) << c.name;
    auto call = [&](std::string_view name, const json & args) { return quorvel::testing::call_row(find(name), args, rt); };

    auto missing = call("start_microphone_preview", json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(ipc::failure_to_json(missing.error()), "command start_microphone_preview missing required key payload");
    // The payload is there but lacks the source, so the error names the inner key this time.
    auto no_source = call("start_microphone_preview", {{"payload", {{"forceRestart", true}}}});
    ASSERT_FALSE(no_source);
    EXPECT_EQ(ipc::failure_to_json(no_source.error()), "command start_microphone_preview missing required key source");
    auto bad_type = call("start_microphone_preview", {{"payload", {{"source", "a"}, {"forceRestart", "yes"}}}});
    ASSERT_FALSE(bad_type);
    // All three calls failed while their arguments were read, so the preview was never reached.
    EXPECT_TRUE(sink->records().empty());

    // Leaving out forceRestart is accepted and an unknown key is ignored.
    auto ok = call("start_microphone_preview", {{"payload", {{"source", "a"}, {"unknown", 1}}}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, json({{"ok", true}}));

    auto state = call("get_microphone_preview_state", json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["status"], "active");
    EXPECT_EQ((*state)["source"], "a");

    // A blank source is a valid string, so it passes argument reading and is refused by the
    // preview, with the same text as a direct call.
    auto blank = call("stop_microphone_preview", {{"payload", {{"source", " "}}}});
    ASSERT_FALSE(blank);
    EXPECT_EQ(ipc::failure_to_json(blank.error()), "source 不能为空");
    auto stop = call("stop_microphone_preview", {{"payload", {{"source", "a"}}}});
    ASSERT_TRUE(stop);
    EXPECT_EQ(*stop, json({{"ok", true}}));
    EXPECT_EQ(host.live_streams(), 0);

    auto windows = call("open_windows_sound_settings", json::object());
    ASSERT_TRUE(windows);
    EXPECT_EQ(*windows, json({{"ok", true}}));
}

// A sound server that stops answering while a preview starts: the command answers at the limit; the
// start that was under way still finishes (and publishes its state) once the server answers.
TEST_F(PreviewFixture, AStartOnAHungServerIsAnsweredAtTheLimit) {
    runtime::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    runtime::LimitedCalls calls(rt, std::chrono::milliseconds(100));
    auto cmds = microphone_preview_commands(preview, calls);
    host.hold(true);
    // Relies on the start command being first in the list.
    auto r = quorvel::testing::call_row(cmds[0], {{"payload", {{"source", "onboarding"}}}}, rt);
    ASSERT_FALSE(r);
    EXPECT_EQ(ipc::failure_to_json(r.error()), "声音服务器在 100 毫秒内没有应答");
    host.hold(false);
    // The failed answer does not cancel the start, so a caller told of a timeout may still end up
    // with a running preview. It completes on another thread, hence the polling.
    EXPECT_TRUE(test::eventually([&] { return preview.running_source() == "onboarding"; }));
}

TEST(PreviewJson, FloatsAsWrittenAndNonFiniteAsNull) {
    // Widening 0.28f to double would print 0.2800000011920929; the expected text has only the
    // digits the float needs.
    EXPECT_EQ(float_json(0.28f).dump(), "0.28");
    EXPECT_EQ(float_json(0.0f).dump(), "0.0");
    // JSON has no notation for NaN or infinity, so both become null.
    EXPECT_TRUE(float_json(std::numeric_limits<float>::quiet_NaN()).is_null());
    EXPECT_TRUE(float_json(std::numeric_limits<float>::infinity()).is_null());
}
