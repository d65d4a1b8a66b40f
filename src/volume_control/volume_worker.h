#pragma once
// Mutes the system's sound output while a recording runs (when the user asked for it) and unmutes
// it afterwards, unless the user had muted it already. One dedicated thread runs the jobs strictly
// in submission order; submitting never waits. Each call to the sound server runs under a time
// limit: one that does not answer in time is abandoned and logged, and later jobs still run.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio/output_mute.h"
#include "runtime/channel.h"

namespace quorvel::volume_control {

enum class VolumeCommand { Mute, Restore };

class VolumeWorker {
public:
    explicit VolumeWorker(std::shared_ptr<platform::audio::OutputMute> output,
                          std::chrono::milliseconds call_timeout = std::chrono::milliseconds(4000));
    // Lets the queued jobs run (each within its time limit), then ends the thread.
    ~VolumeWorker();
    VolumeWorker(const VolumeWorker &) = delete;
    VolumeWorker & operator=(const VolumeWorker &) = delete;

    // The first submission starts the worker thread. Fails only when the worker has ended.
    std::expected<void, std::string> submit_mute_job();
    std::expected<void, std::string> submit_restore_job();

private:
    std::expected<void, std::string> submit(VolumeCommand command, const char * prefix);
    void loop(runtime::Receiver<VolumeCommand> rx);

    std::shared_ptr<platform::audio::OutputMute> output_;
    std::chrono::milliseconds call_timeout_;
    std::once_flag started_;
    std::optional<runtime::Sender<VolumeCommand>> tx_;
    std::thread thread_;
};

}  // namespace quorvel::volume_control
