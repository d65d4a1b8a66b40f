#pragma once
// A scripted AudioHost for logic tests: devices with names, input capability and configurations
// (or failures), and streams whose buffers and errors the test delivers by hand.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"

namespace quorvel::platform::audio {

struct FakeDevice {
    std::string id;
    std::expected<std::string, std::string> name;  // an error makes the name unreadable
    bool input = true;
    std::expected<StreamConfig, std::string> config = StreamConfig{48000, 1, SampleFormat::F32};
    std::optional<std::string> build_error{};  // build_input_stream fails with this
    std::optional<std::string> play_error{};   // play() fails with this
};

class FakeAudioHost final : public AudioHost {
public:
    // A stream the host built. Shared with the test, which may outlive the stream itself.
    struct Stream {
        std::string device_id;
        StreamConfig config;
        DataCallback on_data;
        ErrorCallback on_error;
        bool playing = false;
        bool released = false;
        int pauses = 0;
        int live_when_built = 0;
        // Held while a callback runs and while the stream is released, so that a release waits
        // for a running callback and none runs afterwards, as with a real host.
        std::mutex callback_mu;  // streams of this host not yet released when this one was built
    };

    void add(FakeDevice device);
    void remove(const std::string & id);
    void set_default(std::optional<std::string> id);
    void fail_listing(std::optional<std::string> error);
    // While held, device queries and stream builds wait (a sound server that stopped answering).
    void hold(bool on);
    // Changes a device already added.
    FakeDevice & device(const std::string & id);

    // Every stream built so far, oldest first, released or not.
    std::vector<std::shared_ptr<Stream>> streams() const;
    std::shared_ptr<Stream> last_stream() const;
    int live_streams() const;

    // Deliver a buffer or an error to a stream, as the audio thread would (from any thread).
    // Ignored once released.
    static void deliver(Stream & s, const InputData & data);
    static void fail(Stream & s, const std::string & error);

    std::optional<DeviceHandle> default_input_device() override;
    std::expected<std::vector<DeviceHandle>, std::string> devices() override;
    bool supports_input(const DeviceHandle & device) override;
    std::expected<std::string, std::string> device_name(const DeviceHandle & device) override;
    std::expected<StreamConfig, std::string> default_input_config(const DeviceHandle & device) override;
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceHandle & device,
                                                                                 const StreamConfig & config,
                                                                                 DataCallback on_data,
                                                                                 ErrorCallback on_error) override;

private:
    const FakeDevice * find(const std::string & id) const;
    // Takes the lock once the host is not held.
    std::unique_lock<std::mutex> lock_unheld();

    mutable std::mutex mu_;
    std::condition_variable held_cv_;
    bool held_ = false;
    std::vector<FakeDevice> devices_;
    std::optional<std::string> default_id_;
    std::optional<std::string> list_error_;
    std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace quorvel::platform::audio
