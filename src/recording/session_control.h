#pragma once
// Starting and stopping the recording session, as the shortcut handlers and the toggle command see
// it. The desktop layer implements it over the recording runtime, capture and the queue.
#include <expected>
#include <optional>

#include <asio/awaitable.hpp>

#include "error/command_error.h"
#include "recording/recording_types.h"

namespace quorvel::recording {

class RecordingControl {
public:
    virtual ~RecordingControl() = default;

    // A session is in flight, whatever its phase.
    virtual bool is_recording() const = 0;
    // Starts a session bound to the context; success also when one already runs. A refusal or a
    // capture that cannot start is the 4101 "error.microphone.unavailable" error.
    virtual asio::awaitable<std::expected<void, error::CommandError>> start_recording(RecordingContext context) = 0;
    // Stops the session in flight as a user stop, once its finish has completed. A given context
    // replaces the session's own first.
    virtual asio::awaitable<void> stop_recording(std::optional<RecordingContext> context) = 0;
    // Stops when a session is in flight, else starts.
    virtual asio::awaitable<std::expected<void, error::CommandError>> toggle_recording(RecordingContext context) = 0;
};

}  // namespace quorvel::recording
