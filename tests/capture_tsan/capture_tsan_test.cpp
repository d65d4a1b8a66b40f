// Audio callbacks on their own thread against start/stop on another: what the locks promise.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "microphone_preview/microphone_preview.h"
#include "platform/audio/fake_audio_host.h"
#include "transcribe/capture/capture_service.h"

using namespace quorvel;
using namespace quorvel::transcribe::capture;
using platform::audio::FakeAudioHost;
using platform::audio::InputData;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

namespace {

// Plays an audio thread: stereo buffers of 32 frames whose left channel counts up.
class Feeder {
public:
    explicit Feeder(FakeAudioHost & host) : host_(host), thread_([this] { run(); }) {}
    ~Feeder() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        float next = 1.0f;
        std::vector<float> buf(64);
        while (!stop_) {
            auto s = host_.last_stream();
            if (!s) continue;
            for (std::size_t i = 0; i < buf.size(); i += 2) {
                buf[i] = next;
                buf[i + 1] = -1.0f;
                next += 1.0f;
            }
            FakeAudioHost::deliver(*s, InputData(std::span<const float>(buf)));
            // A real device paces its buffers; it also keeps the count exact in a float.
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    FakeAudioHost & host_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool strictly_increasing(const std::vector<float> & v) {
    for (std::size_t i = 1; i < v.size(); ++i)
        if (!(v[i] > v[i - 1])) return false;
    return true;
}

const StreamConfig kStereo{48000, 2, SampleFormat::F32};

}  // namespace

TEST(CaptureThreads, PersistentCollectionsStayOrderedWhileBuffersArrive) {
    FakeAudioHost host;
    host.add({.id = "m", .name = std::string("Mic"), .config = kStereo});
    CaptureService capture(host);
    ASSERT_TRUE(capture.ensure_persistent_stream({"Mic", {"m", false}, kStereo}));
    Feeder feeder(host);
    for (std::uint64_t id = 1; id <= 200; ++id) {
        auto t = capture.start_persistent_collecting(id, "Mic");
        ASSERT_TRUE(t);
        // Wait for two observed buffers: the first may be a late one of the previous collection,
        // whose append can land after our stop; the second means a whole buffer was appended here.
        for (;;) {
            const auto s = (*t)->snapshot();
            if (s.first_callback_at && s.last_callback_at > s.first_callback_at) break;
            std::this_thread::yield();
        }
        auto got = capture.stop_persistent_collecting(id);
        ASSERT_TRUE(got);
        EXPECT_TRUE(strictly_increasing(got->samples)) << "session " << id;
        EXPECT_FALSE(got->samples.empty());
    }
}

TEST(CaptureThreads, SessionStopTakesAStableCopy) {
    FakeAudioHost host;
    host.add({.id = "m", .name = std::string("Mic"), .config = kStereo});
    CaptureService capture(host);
    Feeder feeder(host);
    for (std::uint64_t id = 1; id <= 100; ++id) {
        auto t = capture.start_capture({"Mic", {"m", false}, kStereo}, id);
        ASSERT_TRUE(t);
        std::this_thread::yield();
        auto got = capture.stop_capture(id);
        ASSERT_TRUE(got);
        EXPECT_TRUE(strictly_increasing(got->samples));
        EXPECT_EQ(got->samples.size() % 32, 0u);  // whole buffers only: nothing lands during the copy
    }
}

TEST(CaptureThreads, PreviewEventsWhileStartingAndStopping) {
    FakeAudioHost host;
    host.add({.id = "m", .name = std::string("Mic"), .config = kStereo});
    host.set_default("m");
    auto sink = std::make_shared<events::RecordingSink>();
    microphone_preview::MicrophonePreview preview(
        microphone::MicrophoneResolver(host, [] { return std::optional<std::string>(); }), events::Events(sink));
    Feeder feeder(host);
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(preview.start_microphone_preview({i % 2 ? "a" : "b", i % 3 == 0}));
        (void)preview.get_microphone_preview_state();
        ASSERT_TRUE(preview.stop_microphone_preview({i % 2 ? "a" : "b"}));
    }
    EXPECT_EQ(host.live_streams(), 0);
}
