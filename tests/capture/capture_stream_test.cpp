/*
 * Tests CaptureService on a FakeAudioHost, which delivers buffers and errors by hand at chosen
 * moments. Two ways of recording are covered: a stream opened for one session by start_capture and
 * closed by stop_capture, and a persistent stream that stays open while
 * start_persistent_collecting and stop_persistent_collecting mark off what is kept. In both, the
 * session number given at the start has to be given again at the stop, and the samples come back
 * as one float channel with the device's rate. Error texts are compared in full, so a changed
 * message fails here.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "platform/audio/fake_audio_host.h"
#include "transcribe/capture/capture_service.h"
#include "test_scratch.h"

using namespace quorvel;
using namespace quorvel::transcribe::capture;
using platform::audio::FakeAudioHost;
using platform::audio::InputData;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

namespace {

// Builds the result of a resolution without a resolver. The id picks the device to open, while the
// name is what a persistent stream is matched by, so a test can set the two against each other.
microphone::ResolvedMicrophone mic(std::string id, std::string name, StreamConfig config) {
    return {std::move(name), {std::move(id), false}, config};
}

// The span only borrows v, so the samples are valid just until deliver returns. On a device with
// two channels the values are interleaved, first channel first.
void feed(FakeAudioHost::Stream & s, std::vector<float> v) {
    FakeAudioHost::deliver(s, InputData(std::span<const float>(v)));
}

class CaptureFixture : public ::testing::Test {
protected:
    // The devices differ in rate and in channel count, so a result shows which of them was
    // recorded.
    void SetUp() override {
        host.add({.id = "a", .name = std::string("Mic A"), .config = StreamConfig{48000, 2, SampleFormat::F32}});
        host.add({.id = "b", .name = std::string("Mic B"), .config = StreamConfig{44100, 1, SampleFormat::F32}});
    }
    FakeAudioHost host;
    // Declared after the host it is built on, so it is destroyed first.
    CaptureService capture{host};
    const microphone::ResolvedMicrophone a = mic("a", "Mic A", {48000, 2, SampleFormat::F32});
    const microphone::ResolvedMicrophone b = mic("b", "Mic B", {44100, 1, SampleFormat::F32});
};

}  // namespace

TEST_F(CaptureFixture, SessionStreamReturnsFirstChannelAtDeviceRate) {
    auto t = capture.start_capture(a, 1);
    ASSERT_TRUE(t) << t.error();
    auto s = host.last_stream();
    EXPECT_TRUE(s->playing);
    EXPECT_EQ(s->config.sample_rate, 48000u);
    EXPECT_EQ((*t)->snapshot().active_session, 1u);

    // The 9s mark the second channel and must not come out. The second buffer ends in the middle
    // of a frame, and its 0.4 still counts as a first-channel sample: seven values in, four
    // samples out.
    feed(*s, {0.1f, 9, 0.2f, 9});
    feed(*s, {0.3f, 9, 0.4f});
    auto got = capture.stop_capture(1);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->samples, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(got->sample_rate, 48000u);
    EXPECT_TRUE(s->released);
    // The handle stays usable after the stop. The session is gone from it, but the record that a
    // signal was heard remains.
    EXPECT_FALSE((*t)->snapshot().active_session);
    EXPECT_TRUE((*t)->snapshot().signal_detected);
}

TEST_F(CaptureFixture, StopOnlyForTheOwningSession) {
    auto none = capture.stop_capture(1);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "没有正在进行的录音");

    ASSERT_TRUE(capture.start_capture(b, 7));
    feed(*host.last_stream(), {0.5f, 0.5f});
    auto foreign = capture.stop_capture(8);
    ASSERT_FALSE(foreign);
    // Here "expected" is the session the caller named and "actual" the one that is recording.
    EXPECT_EQ(foreign.error(), "录音会话不匹配: expected=8, actual=7");
    EXPECT_FALSE(host.last_stream()->released);

    // The refused stop changed nothing: the stream goes on, and the two samples fed before it come
    // out together with this one.
    feed(*host.last_stream(), {0.25f});
    auto own = capture.stop_capture(7);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->samples, (std::vector<float>{0.5f, 0.5f, 0.25f}));
    EXPECT_EQ(own->sample_rate, 44100u);
}

TEST_F(CaptureFixture, StopBeforeAnyBufferGivesEmptyListAndDeviceRate) {
    ASSERT_TRUE(capture.start_capture(b, 2));
    auto got = capture.stop_capture(2);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->samples.empty());
    // No buffer arrived that could carry a rate, so it has to come from the configuration of the
    // stream.
    EXPECT_EQ(got->sample_rate, 44100u);
}

TEST_F(CaptureFixture, SecondStartReplacesAndDropsTheFirst) {
    ASSERT_TRUE(capture.start_capture(a, 1));
    auto first = host.last_stream();
    // These samples are lost with their stream. Session 2 must not receive them, and session 1 can
    // no longer be stopped to fetch them.
    feed(*first, {0.9f, 0.9f});
    ASSERT_TRUE(capture.start_capture(b, 2));
    EXPECT_TRUE(first->released);
    auto gone = capture.stop_capture(1);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "录音会话不匹配: expected=1, actual=2");
    auto got = capture.stop_capture(2);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->samples.empty());
}

TEST_F(CaptureFixture, OpeningFailures) {
    // streams_built tells how far the opening got: 0 when the format is refused or the build
    // fails, 1 when the stream was built but would not play. In each case no stream may stay
    // alive.
    struct Case {
        const char * what;
        StreamConfig config;
        std::optional<std::string> build_error, play_error;
        std::string want;
        int streams_built;
    };
    const Case cases[] = {
        {"unsupported format", {48000, 1, SampleFormat::I24}, {}, {}, "当前平台的采样格式暂不受支持: I24", 0},
        {"build fails", {48000, 1, SampleFormat::F32}, std::string(platform::audio::kStreamConfigNotSupported), {},
         "启动音频输入失败: The requested stream configuration is not supported by the device.", 0},
        {"play fails", {48000, 1, SampleFormat::F32}, {}, std::string(platform::audio::kPlayDeviceNotAvailable),
         "播放音频输入流失败: the device associated with the stream is no longer available", 1},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // A host of its own for each case keeps the stream count from including earlier cases.
        FakeAudioHost h;
        h.add({.id = "x", .name = std::string("X"), .config = c.config, .build_error = c.build_error, .play_error = c.play_error});
        CaptureService svc(h);
        auto r = svc.start_capture(mic("x", "X", c.config), 1);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_EQ(static_cast<int>(h.streams().size()), c.streams_built);
        EXPECT_EQ(h.live_streams(), 0);
        // A failed start leaves no session behind, so a stop finds nothing to end.
        EXPECT_EQ(svc.stop_capture(1).error(), "没有正在进行的录音");
    }
}

TEST_F(CaptureFixture, IntegerFormatsAreConvertedInTheStream) {
    const auto u = mic("a", "Mic A", {16000, 2, SampleFormat::U16});
    ASSERT_TRUE(capture.start_capture(u, 4));
    // With two channels, 0, 65535 and 32768 belong to the first one and the 1s are dropped. The
    // expected results fit v / 32767.5 - 1: 0 gives -1, 65535 gives 1, and 32768 gives about
    // 0.0000153. The last value is compared with a tolerance because of float rounding.
    const std::uint16_t buf[] = {0, 1, 65535, 1, 32768};
    FakeAudioHost::deliver(*host.last_stream(), InputData(std::span<const std::uint16_t>(buf)));
    auto got = capture.stop_capture(4);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->samples.size(), 3u);
    EXPECT_EQ(got->samples[0], -1.0f);
    EXPECT_EQ(got->samples[1], 1.0f);
    EXPECT_NEAR(got->samples[2], 0.0000153f, 1e-7f);
}

TEST_F(CaptureFixture, StreamErrorIsRecordedAndCaptureGoesOn) {
    auto t = capture.start_capture(b, 3);
    ASSERT_TRUE(t);
    auto s = host.last_stream();
    // An error during a session stream is only noted: later buffers are still collected and the
    // stop succeeds. A persistent stream is stricter and refuses new collections after an error.
    FakeAudioHost::fail(*s, std::string(platform::audio::kDeviceNotAvailable));
    EXPECT_EQ((*t)->snapshot().last_error, std::string(platform::audio::kDeviceNotAvailable));
    feed(*s, {0.1f});
    auto got = capture.stop_capture(3);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->samples.size(), 1u);
}

// The persistent stream: slot and stream states.

TEST_F(CaptureFixture, EnsureKeepsAHealthyStreamOfTheSameName) {
    ASSERT_TRUE(capture.ensure_persistent_stream(a));
    ASSERT_TRUE(capture.ensure_persistent_stream(a));
    EXPECT_EQ(host.streams().size(), 1u);
    // Another device bearing the same name is taken for the same microphone.
    ASSERT_TRUE(capture.ensure_persistent_stream(mic("b", "Mic A", b.config)));
    // Device b has another id and another rate, yet nothing is opened, because the name alone is
    // compared.
    EXPECT_EQ(host.streams().size(), 1u);
    // Any byte of difference replaces it.
    ASSERT_TRUE(capture.ensure_persistent_stream(mic("a", "Mic A ", a.config)));
    // One trailing space is enough to make the names differ.
    EXPECT_EQ(host.streams().size(), 2u);
    EXPECT_TRUE(host.streams()[0]->released);
}

TEST_F(CaptureFixture, FailedStreamIsRefusedUntilReplaced) {
    ASSERT_TRUE(capture.ensure_persistent_stream(a));
    // The error counts although nothing is being collected, and it stays with the stream until
    // that stream is replaced.
    FakeAudioHost::fail(*host.last_stream(), "boom");  // while idle
    auto refused = capture.start_persistent_collecting(1, "Mic A");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "常驻音频流已进入错误状态");

    // The name is the same as before, but the stream is no longer healthy, so this opens a second
    // one instead of keeping the first.
    ASSERT_TRUE(capture.ensure_persistent_stream(a));
    ASSERT_EQ(host.streams().size(), 2u);
    EXPECT_TRUE(host.streams()[0]->released);
    auto t = capture.start_persistent_collecting(1, "Mic A");
    ASSERT_TRUE(t) << t.error();
    EXPECT_TRUE((*t)->is_healthy());
}

TEST_F(CaptureFixture, ReplacementClosesTheOldStreamFirstAndMayLeaveTheSlotEmpty) {
    ASSERT_TRUE(capture.ensure_persistent_stream(a));
    ASSERT_TRUE(capture.ensure_persistent_stream(b));
    EXPECT_EQ(host.last_stream()->live_when_built, 0);  // the old one was already gone

    // The stream of Mic B is closed before device a is opened, so when that fails the old one is
    // not restored. The slot is then empty, and both start and stop report it as not initialised,
    // which differs from the answer for an open stream without a recording.
    host.device("a").build_error = std::string(platform::audio::kDeviceNotAvailable);
    auto r = capture.ensure_persistent_stream(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "启动常驻音频流失败: The requested device is no longer available. For example, it has been unplugged.");
    EXPECT_EQ(host.live_streams(), 0);
    EXPECT_FALSE(capture.persistent_device_name());
    EXPECT_EQ(capture.start_persistent_collecting(1, "Mic A").error(), "常驻音频流未初始化");
    EXPECT_EQ(capture.stop_persistent_collecting(1).error(), "常驻音频流未初始化");
}

TEST_F(CaptureFixture, PersistentOpeningFailures) {
    host.add({.id = "i24", .name = std::string("Odd"), .config = StreamConfig{48000, 1, SampleFormat::I24}});
    EXPECT_EQ(capture.ensure_persistent_stream(mic("i24", "Odd", {48000, 1, SampleFormat::I24})).error(),
              "当前平台的采样格式暂不受支持: I24");
    // The stream is built before playing fails, so it has to be closed again; the count of live
    // streams below checks that.
    host.device("b").play_error = std::string(platform::audio::kPlayDeviceNotAvailable);
    EXPECT_EQ(capture.ensure_persistent_stream(b).error(),
              "播放常驻音频流失败: the device associated with the stream is no longer available");
    EXPECT_EQ(host.live_streams(), 0);
}

TEST_F(CaptureFixture, CollectionKeepsOnlyBuffersBetweenStartAndStop) {
    ASSERT_TRUE(capture.ensure_persistent_stream(a));
    auto s = host.last_stream();
    feed(*s, {0.7f, 0.7f});  // idle: dropped, not even observed

    // The device name is checked before collecting begins: "expected" is the name asked for and
    // "actual" that of the open stream. The refusal leaves the stream free for the right name.
    auto mismatch = capture.start_persistent_collecting(1, "Mic B");
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "常驻音频流设备不匹配: expected=Mic B, actual=Mic A");

    auto t = capture.start_persistent_collecting(1, "Mic A");
    ASSERT_TRUE(t);
    // Still empty although a buffer was delivered earlier, so idle buffers leave no trace in the
    // collection's state.
    EXPECT_FALSE((*t)->snapshot().first_callback_at);
    feed(*s, {0.1f, 9, 0.2f, 9});
    auto got = capture.stop_persistent_collecting(1);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->samples, (std::vector<float>{0.1f, 0.2f}));
    EXPECT_EQ(got->sample_rate, 48000u);
    EXPECT_FALSE((*t)->snapshot().active_session);

    feed(*s, {0.3f, 0.3f});  // idle again
    // Session 2 takes in nothing of the 0.3 samples fed between the recordings, and the rate is
    // known without a buffer.
    ASSERT_TRUE(capture.start_persistent_collecting(2, "Mic A"));
    auto empty = capture.stop_persistent_collecting(2);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->samples.empty());
    EXPECT_EQ(empty->sample_rate, 48000u);
    EXPECT_FALSE(s->released);  // the stream stays open between recordings
}

TEST_F(CaptureFixture, RestartingACollectionEmptiesIt) {
    ASSERT_TRUE(capture.ensure_persistent_stream(b));
    auto s = host.last_stream();
    ASSERT_TRUE(capture.start_persistent_collecting(1, "Mic B"));
    feed(*s, {0.1f});
    // No stop is needed in between: the new session takes over the open stream, and the 0.1
    // collected for session 1 is thrown away.
    ASSERT_TRUE(capture.start_persistent_collecting(2, "Mic B"));
    feed(*s, {0.2f});
    auto got = capture.stop_persistent_collecting(2);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->samples, std::vector<float>{0.2f});
}

TEST_F(CaptureFixture, PersistentStopChecksTheSessionLikeASessionStream) {
    ASSERT_TRUE(capture.ensure_persistent_stream(b));
    auto s = host.last_stream();
    // The stream is open but not collecting, so the answer is that no recording runs, not that the
    // stream is missing.
    EXPECT_EQ(capture.stop_persistent_collecting(1).error(), "没有正在进行的录音");

    auto t = capture.start_persistent_collecting(5, "Mic B");
    ASSERT_TRUE(t);
    feed(*s, {0.1f});
    auto foreign = capture.stop_persistent_collecting(4);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "录音会话不匹配: expected=4, actual=5");
    // The owner's collection goes on untouched.
    EXPECT_EQ((*t)->snapshot().active_session, 5u);
    feed(*s, {0.2f});
    auto own = capture.stop_persistent_collecting(5);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->samples, (std::vector<float>{0.1f, 0.2f}));
    // The stop before this ended the collection while the stream stayed open, so a repeated stop
    // is refused instead of returning the samples twice.
    EXPECT_EQ(capture.stop_persistent_collecting(5).error(), "没有正在进行的录音");
}

TEST_F(CaptureFixture, InitResolvesThenEnsures) {
    host.set_default("b");
    // The callback supplies the configured microphone name. None means the host's default, here
    // device b; a name that no device bears is an error and does not fall back to the default.
    microphone::MicrophoneResolver by_default(host, [] { return std::optional<std::string>(); });
    ASSERT_TRUE(capture.init_persistent_stream(by_default));
    EXPECT_EQ(capture.persistent_device_name(), "Mic B");

    microphone::MicrophoneResolver missing(host, [] { return std::optional<std::string>("Gone"); });
    auto r = capture.init_persistent_stream(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "选择的麦克风不存在或已断开: Gone");
    EXPECT_EQ(capture.persistent_device_name(), "Mic B");  // resolution failed before the slot was touched
}

TEST_F(CaptureFixture, ShutdownClosesAndLogsOnlyWhenSomethingWasHeld) {
    const auto dir = quorvel::test::scratch_dir("shutdown");
    logging::init({.dir = dir, .to_stdout = false});
    // The slot is still empty, so this call must log nothing. The second shutdown closes a real
    // stream, which is why the message is searched for again behind its first hit: it has to
    // appear exactly once.
    capture.shutdown_persistent_stream();
    ASSERT_TRUE(capture.ensure_persistent_stream(a));
    capture.shutdown_persistent_stream();
    // Logging ends before the file is read, as a line still pending could otherwise be missed.
    logging::shutdown();

    EXPECT_TRUE(host.last_stream()->released);
    std::ifstream in(dir / "quorvel.log");
    std::stringstream text;
    text << in.rdbuf();
    const auto log = text.str();
    const auto first = log.find("常驻音频流已关闭");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("常驻音频流已关闭", first + 1), std::string::npos) << log;
}
