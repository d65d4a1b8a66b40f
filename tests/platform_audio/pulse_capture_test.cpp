// Real sound server, real library: a private PulseAudio daemon with a pipe source we feed.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "events/events.h"
#include "microphone/microphone.h"
#include "microphone_preview/microphone_preview.h"
#include "platform/audio/pulse_audio_host.h"
#include "pulse_daemon.h"
#include "transcribe/capture/capture_service.h"
#include "eventually.h"

using namespace quorvel;
using namespace std::chrono_literals;
namespace audio = platform::audio;
namespace capture = transcribe::capture;

using quorvel::test::eventually;

namespace {

// Equals the default rate in PipeSourceSpec, so kRate frames fed into the source last one second,
// and the captured rate can be compared with the same constant.
constexpr unsigned kRate = 48000;

// One second of stereo s16: 440 Hz on the left, 1000 Hz on the right (which must be ignored).
std::vector<std::int16_t> two_tone_second() {
    std::vector<std::int16_t> v;
    // Two interleaved samples per frame: 48000 * 2 = 96000 values in all.
    v.reserve(kRate * 2);
    for (unsigned i = 0; i < kRate; ++i) {
        const double t = static_cast<double>(i) / kRate;
        // An amplitude of 16000 is just under half of the 16-bit range (32767), so nothing clips
        // and the tone stays far above the silence thresholds used below.
        v.push_back(static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 440 * t)));
        v.push_back(static_cast<std::int16_t>(16000 * std::sin(2 * std::numbers::pi * 1000 * t)));
    }
    return v;
}

// Power at one frequency (Goertzel).
double power_at(const std::vector<float> & x, double hz, double rate) {
    // The recurrence keeps only its last two terms, so one pass over the samples is enough. The
    // result is a squared magnitude that grows with the length of the input: compare it only
    // between frequencies of the same samples.
    const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

double peak_hz(const std::vector<float> & x, double rate) {
    double best = 0, best_hz = 0;
    // The grid runs from 50 in steps of 2 and hits both test tones exactly: 50 + 195 * 2 = 440 and
    // 50 + 475 * 2 = 1000. A capture that took the right channel would therefore peak at 1000.
    // Empty or all-zero input never beats the initial 0, and the result is 0.
    for (double hz = 50; hz <= 2000; hz += 2) {
        const double p = power_at(x, hz, rate);
        if (p > best) best = p, best_hz = hz;
    }
    return best_hz;
}

// Waits until what was fed has come through: buffers stop arriving (PulseAudio's pipe source sends nothing
// while its pipe is empty) or arrive silent for a while after the signal (PipeWire's sends silence).
void wait_until_quiet(const capture::CaptureTelemetry & t) {
    // Running into this deadline is not reported; the function just returns and the caller's own
    // checks decide.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::optional<std::chrono::steady_clock::time_point> silent_since;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto s = t.snapshot();
        const auto now = std::chrono::steady_clock::now();
        // Needs at least one callback to have happened, so a stream that has not delivered
        // anything yet does not count as finished.
        if (s.last_callback_at && now - *s.last_callback_at > 300ms) return;
        // Silence is timed only after a signal was seen, otherwise the silence a server sends
        // before the tone would end the wait. Any louder buffer starts the 300 ms again.
        if (!s.signal_detected || s.level > 1e-4f) silent_since.reset();
        else if (!silent_since) silent_since = now;
        else if (now - *silent_since > 300ms) return;
        std::this_thread::sleep_for(20ms);
    }
}

// The samples from the first to the last one that is not silent: the fed audio, without the silence a
// server may send around it.
std::size_t sounding_span(const std::vector<float> & x) {
    const auto sounding = [](float v) { return std::abs(v) > 1e-3f; };
    const auto first = std::find_if(x.begin(), x.end(), sounding);
    // Empty or wholly silent input ends here, so the backward search below is sure to find a
    // sample.
    if (first == x.end()) return 0;
    const auto last = std::find_if(x.rbegin(), x.rend(), sounding);
    // base() of a reverse iterator points one past the element it found, so both ends are counted:
    // in {0, 0.5, 0, 0.5, 0} first is at 1, last.base() at 4, and the span is 3. Zero crossings
    // inside the tone do not shorten it.
    return static_cast<std::size_t>(last.base() - first);
}

// Gives each test a fresh server and a host connected to it. A failed ASSERT in SetUp keeps the
// test body from running, so the tests use pa and host without checking them.
class PulseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = test_support::PulseDaemon::start({});
        ASSERT_TRUE(d) << d.error();
        pa = std::move(*d);
        host = audio::make_pulse_audio_host({.server = pa->server(), .app_name = "quorvel-test"});
    }
    void TearDown() override {
        // The host goes while its server is still up. Services and previews are locals of the test
        // bodies and are already destroyed by now, so none is left using the host. Either pointer
        // may be null here, which reset() accepts.
        host.reset();
        pa.reset();
    }
    std::unique_ptr<test_support::PulseDaemon> pa;
    std::unique_ptr<audio::AudioHost> host;
};

}  // namespace

TEST_F(PulseFixture, ListsInputsOnlyWithTheDefaultFirst) {
    auto list = microphone::list_available_microphones(*host);
    ASSERT_TRUE(list) << list.error();
    // The sink and its monitor are not microphones.
    const std::vector<microphone::AvailableMicrophoneInfo> want = {{"Test Mic", true}};
    // Comparing the whole list also proves that nothing else, such as the null sink's monitor, was
    // reported.
    EXPECT_EQ(*list, want);

    // An empty optional means no microphone was chosen, and the resolver must then fall back to
    // the server's default source.
    auto mic = microphone::MicrophoneResolver(*host, [] { return std::optional<std::string>(); }).resolve();
    ASSERT_TRUE(mic) << mic.error();
    EXPECT_EQ(mic->name, "Test Mic");
    EXPECT_EQ(mic->config.sample_rate, kRate);
    EXPECT_EQ(mic->config.channels, 2);
    EXPECT_EQ(mic->config.sample_format, audio::SampleFormat::I16);

    // "Speakers" does exist on the server, but as a sink, so asking for it by name must fail like
    // an unknown device.
    auto speakers = microphone::MicrophoneResolver(*host, [] { return std::optional<std::string>("Speakers"); }).resolve();
    ASSERT_FALSE(speakers);
    EXPECT_EQ(speakers.error(), "选择的麦克风不存在或已断开: Speakers");
}

TEST_F(PulseFixture, OneSecondOfSineComesBackWhole) {
    auto mic = microphone::MicrophoneResolver(*host, [] { return std::optional<std::string>("Test Mic"); }).resolve();
    ASSERT_TRUE(mic) << mic.error();
    capture::CaptureService svc(*host);
    // The number identifies the session: stop_capture below has to be given the same 1.
    auto telemetry = svc.start_capture(*mic, 1);
    ASSERT_TRUE(telemetry) << telemetry.error();

    // feed returns once the last bytes are in the pipe, not once they were captured. Stopping
    // without the wait would cut off the end of the tone.
    ASSERT_TRUE(pa->feed(two_tone_second()));
    wait_until_quiet(**telemetry);
    auto got = svc.stop_capture(1);
    ASSERT_TRUE(got) << got.error();

    EXPECT_EQ(got->sample_rate, kRate);
    // One channel of one second is 48000 samples, and the tolerance of 480 is 1 %, or 10 ms.
    // Keeping both interleaved channels would give about 96000.
    EXPECT_NEAR(static_cast<double>(sounding_span(got->samples)), 48000.0, 480.0);
    EXPECT_NEAR(peak_hz(got->samples, kRate), 440.0, 2.0);
    const auto s = (*telemetry)->snapshot();
    EXPECT_TRUE(s.signal_detected);
    EXPECT_FALSE(s.last_error);
    EXPECT_FALSE(s.active_session);
}

TEST_F(PulseFixture, UnpluggedMicrophoneIsADeviceError) {
    auto mic = microphone::MicrophoneResolver(*host, [] { return std::optional<std::string>(); }).resolve();
    ASSERT_TRUE(mic) << mic.error();
    capture::CaptureService svc(*host);
    auto session = svc.start_capture(*mic, 1);
    ASSERT_TRUE(session) << session.error();
    // Opens the persistent stream that session 2 then collects from, so the same device feeds two
    // streams when it disappears.
    ASSERT_TRUE(svc.ensure_persistent_stream(*mic));
    auto persistent = svc.start_persistent_collecting(2, "Test Mic");
    ASSERT_TRUE(persistent) << persistent.error();

    // Only the source goes away while the server keeps running. That has to be told apart from a
    // lost server, which ServerGoingAwayIsABackendError covers.
    ASSERT_TRUE(pa->pactl({"unload-module", "module-pipe-source"}));
    const std::string want(audio::kDeviceNotAvailable);
    EXPECT_TRUE(eventually([&] { return (*session)->snapshot().last_error == want; }))
        << (*session)->snapshot().last_error.value_or("(none)");
    EXPECT_TRUE(eventually([&] { return !(*persistent)->is_healthy(); }));
    EXPECT_EQ((*persistent)->snapshot().last_error, want);

    // Gone from the list and from resolution; the held persistent stream must be replaced.
    auto list = microphone::list_available_microphones(*host);
    // Listing still succeeds and is merely empty, because the server itself answers.
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
    auto again = microphone::MicrophoneResolver(*host, [] { return std::optional<std::string>("Test Mic"); }).resolve();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "选择的麦克风不存在或已断开: Test Mic");
    // Sessions whose device failed can still be stopped without an error.
    EXPECT_TRUE(svc.stop_capture(1));
    EXPECT_TRUE(svc.stop_persistent_collecting(2));
    // Session 3 is refused because the failed persistent stream is still the one held, and
    // reopening it fails as well since the device is gone.
    EXPECT_EQ(svc.start_persistent_collecting(3, "Test Mic").error(), "常驻音频流已进入错误状态");
    EXPECT_FALSE(svc.ensure_persistent_stream(*mic));
}

TEST_F(PulseFixture, PreviewHearsTheSignal) {
    auto sink = std::make_shared<events::RecordingSink>();
    microphone_preview::MicrophonePreview preview(
        microphone::MicrophoneResolver(*host, [] { return std::optional<std::string>(); }), events::Events(sink));
    ASSERT_TRUE(preview.start_microphone_preview({"settings", false}));
    ASSERT_TRUE(pa->feed(two_tone_second()));
    // The signal arrives asynchronously, so the state is polled instead of read once after feed.
    EXPECT_TRUE(eventually([&] { return preview.get_microphone_preview_state().signal_detected; }));
    EXPECT_EQ(preview.get_microphone_preview_state().status, microphone_preview::MicrophonePreviewStatus::SignalDetected);
    ASSERT_TRUE(preview.stop_microphone_preview({"settings"}));
    EXPECT_EQ(preview.get_microphone_preview_state().status, microphone_preview::MicrophonePreviewStatus::Stopped);
}

TEST_F(PulseFixture, ServerGoingAwayIsABackendError) {
    auto mic = microphone::MicrophoneResolver(*host, [] { return std::optional<std::string>(); }).resolve();
    ASSERT_TRUE(mic) << mic.error();
    capture::CaptureService svc(*host);
    auto t = svc.start_capture(*mic, 1);
    ASSERT_TRUE(t) << t.error();
    pa.reset();  // the daemon ends
    EXPECT_TRUE(eventually([&] { return (*t)->snapshot().last_error.has_value(); }));
    // Only the prefix is fixed; the text after it describes the particular failure.
    EXPECT_TRUE((*t)->snapshot().last_error.value_or("").starts_with("A backend-specific error has occurred: "))
        << (*t)->snapshot().last_error.value_or("(none)");
    EXPECT_TRUE(svc.stop_capture(1));

    auto list = microphone::list_available_microphones(*host);
    // Without a server the listing is an error, not an empty list as after unplugging the
    // microphone.
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().starts_with("枚举麦克风失败: A backend-specific error has occurred: ")) << list.error();
    EXPECT_FALSE(host->default_input_device());
}
