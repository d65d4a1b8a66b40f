#pragma once
// Mutes the system's sound output while a recording runs (when the user asked for it) and unmutes
// it afterwards, unless the user had muted it already. One dedicated thread runs the jobs strictly
// in submission order; submitting never waits. Each call to the sound server runs under a time
// limit: one that does not answer in time is abandoned and logged, and later jobs still run.
//
// The worker unmutes exactly the output it muted, by name, also when the default output changed
// during the recording (headphones plugged in). Before muting it notes that output in a small state
// file, removed once the output is audible again: a process that ends without its restore (killed,
// or its X server gone) leaves the note, and the next start's recover job unmutes that output. The
// end of the worker (quit, SIGTERM) unmutes what it still holds muted.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/audio/output_mute.h"
#include "runtime/channel.h"

namespace quorvel::volume_control {

enum class VolumeCommand { Mute, Restore, Recover };

class VolumeWorker {
public:
    // `state_file`: where the muted output is noted; none keeps no note (nothing to recover).
    explicit VolumeWorker(std::shared_ptr<platform::audio::OutputMute> output,
                          std::chrono::milliseconds call_timeout = std::chrono::milliseconds(4000),
                          std::optional<std::filesystem::path> state_file = std::nullopt);
    // Lets the queued jobs run (each within its time limit), unmutes an output it still holds
    // muted, then ends the thread.
    ~VolumeWorker();
    VolumeWorker(const VolumeWorker &) = delete;
    VolumeWorker & operator=(const VolumeWorker &) = delete;

    // The first submission starts the worker thread. Fails only when the worker has ended.
    std::expected<void, std::string> submit_mute_job();
    std::expected<void, std::string> submit_restore_job();
    // Unmutes an output an earlier process noted and never restored (at start).
    std::expected<void, std::string> submit_recover_job();

private:
    std::expected<void, std::string> submit(VolumeCommand command, const char * prefix);
    void loop(runtime::Receiver<VolumeCommand> rx);

    std::shared_ptr<platform::audio::OutputMute> output_;
    std::chrono::milliseconds call_timeout_;
    std::optional<std::filesystem::path> state_file_;
    std::once_flag started_;
    std::optional<runtime::Sender<VolumeCommand>> tx_;
    std::thread thread_;
};

// The output name noted in a state file; none when there is no (readable) note.
std::optional<std::string> read_muted_output_note(const std::filesystem::path & file);

}  // namespace quorvel::volume_control
