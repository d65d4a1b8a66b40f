#pragma once
// The audio input interface: input devices, the default device, a device's default configuration
// and input streams with a data and an error callback. The Linux implementation talks to a
// PulseAudio server (or PipeWire's PulseAudio server); tests use FakeAudioHost.
//
// Failure descriptions are fixed texts (below) so callers can show and compare them.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::platform::audio {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...: the names used in messages.
std::string_view sample_format_name(SampleFormat f);

struct StreamConfig {
    std::uint32_t sample_rate = 0;  // Hz
    std::uint16_t channels = 0;     // interleaved
    SampleFormat sample_format = SampleFormat::F32;
};

// A device as the host knows it. `id` is the host's identifier; `is_default` says whether the
// handle came from the default-device query.
struct DeviceHandle {
    std::string id;
    bool is_default = false;
    bool operator==(const DeviceHandle &) const = default;
};

// Descriptions of failures, exactly as callers show them.
inline constexpr std::string_view kDeviceNotAvailable =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kStreamTypeNotSupported = "The requested stream type is not supported by the device.";
inline constexpr std::string_view kStreamConfigNotSupported =
    "The requested stream configuration is not supported by the device.";
inline constexpr std::string_view kInvalidArgument =
    "The requested device does not support this capability (invalid argument)";
inline constexpr std::string_view kStreamIdOverflow = "Adding a new stream ID would cause an overflow";
inline constexpr std::string_view kPlayDeviceNotAvailable = "the device associated with the stream is no longer available";
// Any other failure of the system: this prefix followed by the system's own description.
std::string backend_error(std::string_view system_description);

// One interleaved buffer in the stream's sample format. Valid only during the callback.
using InputData = std::variant<std::span<const std::int16_t>, std::span<const std::uint16_t>, std::span<const float>>;

// Called on the host's audio thread: keep it short, no I/O, no long-held locks.
using DataCallback = std::function<void(const InputData &)>;
// Called with a stream error's description, on the audio thread or a host thread.
using ErrorCallback = std::function<void(const std::string &)>;

class InputStream {
public:
    // Releasing a stream stops it; once the destructor returns no callback runs or will run.
    virtual ~InputStream() = default;
    virtual std::expected<void, std::string> play() = 0;
    virtual std::expected<void, std::string> pause() = 0;
};

// Every query asks the system again; nothing is cached. Calls block their thread for the
// duration of the system round trip. Thread-safe.
class AudioHost {
public:
    virtual ~AudioHost() = default;

    virtual std::optional<DeviceHandle> default_input_device() = 0;
    // All devices, input or not, in the system's order.
    virtual std::expected<std::vector<DeviceHandle>, std::string> devices() = 0;
    virtual bool supports_input(const DeviceHandle & device) = 0;
    virtual std::expected<std::string, std::string> device_name(const DeviceHandle & device) = 0;
    virtual std::expected<StreamConfig, std::string> default_input_config(const DeviceHandle & device) = 0;
    // Builds a paused stream delivering buffers in config.sample_format; the platform picks the
    // buffer size. There is no time-out.
    virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const DeviceHandle & device,
                                                                                         const StreamConfig & config,
                                                                                         DataCallback on_data,
                                                                                         ErrorCallback on_error) = 0;
};

}  // namespace quorvel::platform::audio
