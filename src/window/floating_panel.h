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
shell::Result<void> get_or_create_floating_ball(shell::Shell & shell, UiLanguage language = process_ui_language());

// Hands the show to the main thread and returns without waiting for it. A panel that does not
// exist by then is logged ("[窗口] 录音面板不可用: ...") and the caller still sees success.
shell::Result<void> show_floating_ball(shell::Shell & shell);

// What the dictation session needs of the panel. Sizes and positions are logical pixels.
class RecordingPanel {
public:
    virtual ~RecordingPanel() = default;
    virtual shell::Result<void> ensure() = 0;  // build on first use; not shown
    virtual shell::Result<void> set_size(shell::Size size) = 0;
    virtual shell::Result<void> set_position(shell::Position position) = 0;
    virtual shell::Result<void> show() = 0;  // without the focus; does not wait for the show
    virtual shell::Result<void> hide() = 0;
};

class ShellRecordingPanel final : public RecordingPanel {
public:
    explicit ShellRecordingPanel(shell::Shell & shell) : shell_(shell) {}
    shell::Result<void> ensure() override;
    shell::Result<void> set_size(shell::Size size) override;
    shell::Result<void> set_position(shell::Position position) override;
    shell::Result<void> show() override;
    shell::Result<void> hide() override;

private:
    shell::Shell & shell_;
};

// Records what the session asked for.
class FakeRecordingPanel final : public RecordingPanel {
public:
    shell::Result<void> ensure() override { return record([&] { ++builds; }); }
    shell::Result<void> set_size(shell::Size s) override { return record([&] { size = s; }); }
    shell::Result<void> set_position(shell::Position p) override { return record([&] { position = p; }); }
    shell::Result<void> show() override { return record([&] { visible = true, ++shows; }); }
    shell::Result<void> hide() override { return record([&] { visible = false; }); }

    std::mutex mu;
    int builds = 0, shows = 0;
    bool visible = false;
    std::optional<shell::Size> size;
    std::optional<shell::Position> position;
    std::optional<std::string> fail_next;

private:
    template <class F> shell::Result<void> record(F f) {
        std::lock_guard lock(mu);
        if (fail_next) return std::unexpected(*std::exchange(fail_next, std::nullopt));
        f();
        return {};
    }
};

}  // namespace quorvel::window
