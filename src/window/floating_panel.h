#pragma once
// The recording panel `floating_ball`: a small window above every other, on every workspace, that
// never takes the keyboard focus, not even when it is shown or clicked. Built on first use, then
// hidden and shown again; never destroyed.
#include <mutex>
#include <optional>

#include "platform/shell/shell_api.h"
#include "window/ui_language.h"

namespace quorvel::window {

// Returns the panel's window, building it first: the panel hints are given when it is made and
// applied once more right after; a window whose hints cannot be applied is destroyed, so the next
// call builds a fresh one. Any thread (the shell moves the work to the main thread).
// Its title is in `language`.
platform::shell::Result<void> get_or_create_floating_ball(platform::shell::Shell & shell, UiLanguage language = process_ui_language());

// Hands the show to the main thread and returns without waiting for it. A panel that does not
// exist by then is logged ("[窗口] 录音面板不可用: ...") and the caller still sees success.
platform::shell::Result<void> show_floating_ball(platform::shell::Shell & shell);

// What the dictation session needs of the panel. Sizes and positions are logical pixels.
class RecordingPanel {
public:
    virtual ~RecordingPanel() = default;
    virtual platform::shell::Result<void> ensure() = 0;  // build on first use; not shown
    virtual platform::shell::Result<void> set_size(platform::shell::Size size) = 0;
    virtual platform::shell::Result<void> set_position(platform::shell::Position position) = 0;
    virtual platform::shell::Result<void> show() = 0;  // without the focus; does not wait for the show
    virtual platform::shell::Result<void> hide() = 0;
};

class ShellRecordingPanel final : public RecordingPanel {
public:
    explicit ShellRecordingPanel(platform::shell::Shell & shell) : shell_(shell) {}
    platform::shell::Result<void> ensure() override;
    platform::shell::Result<void> set_size(platform::shell::Size size) override;
    platform::shell::Result<void> set_position(platform::shell::Position position) override;
    platform::shell::Result<void> show() override;
    platform::shell::Result<void> hide() override;

private:
    platform::shell::Shell & shell_;
};

// Records what the session asked for.
class FakeRecordingPanel final : public RecordingPanel {
public:
    platform::shell::Result<void> ensure() override { return record([&] { ++builds; }); }
    platform::shell::Result<void> set_size(platform::shell::Size s) override { return record([&] { size = s; }); }
    platform::shell::Result<void> set_position(platform::shell::Position p) override { return record([&] { position = p; }); }
    platform::shell::Result<void> show() override { return record([&] { visible = true, ++shows; }); }
    platform::shell::Result<void> hide() override { return record([&] { visible = false; }); }

    std::mutex mu;
    int builds = 0, shows = 0;
    bool visible = false;
    std::optional<platform::shell::Size> size;
    std::optional<platform::shell::Position> position;
    std::optional<std::string> fail_next;

private:
    template <class F> platform::shell::Result<void> record(F f) {
        std::lock_guard lock(mu);
        if (fail_next) return std::unexpected(*std::exchange(fail_next, std::nullopt));
        f();
        return {};
    }
};

}  // namespace quorvel::window
