#pragma once
// The floating recording panel as the dictation session sees it: where it goes and whether it is
// shown. The desktop layer implements it with its non-activating panel window; tests use a fake.
// The session calls it from the run time's threads, which must never wait for the main loop: the
// window work is handed to the main thread and the call returns at once.
#include <expected>
#include <optional>
#include <string>

#include "platform/shell/shell_api.h"
#include "recording/recording_types.h"

namespace quorvel::recording {

inline constexpr double kPanelHeight = 36.0;
inline constexpr double kPanelWidth = 110.0;         // a normal recording
inline constexpr double kPanelNoticeWidth = 260.0;   // a notice or a bad health
inline constexpr double kPanelBottomMargin = 100.0;  // top edge 136 above the monitor's bottom

// Logical pixels; no position when the primary monitor is unknown.
struct PanelPlacement {
    platform::shell::Size size;
    std::optional<platform::shell::Position> position;
    bool operator==(const PanelPlacement & o) const {
        auto same_pos = [](const std::optional<platform::shell::Position> & a, const std::optional<platform::shell::Position> & b) {
            return a.has_value() == b.has_value() && (!a || (a->x == b->x && a->y == b->y));
        };
        return size.width == o.size.width && size.height == o.size.height && same_pos(position, o.position);
    }
};

// Centred horizontally on the monitor, 136 above its bottom edge; the monitor's logical size is its
// physical size over its scale factor.
PanelPlacement panel_placement(double width, const std::optional<platform::shell::Monitor> & monitor);

// 260 while the snapshot carries a notice or its health is no_signal or device_error, else 110.
double panel_width(const RecordingSessionSnapshot & snapshot);

class PanelWindows {
public:
    virtual ~PanelWindows() = default;
    // Gets or creates the panel window, gives it `width` and its place on the primary monitor
    // (panel_placement; their failures are ignored) and shows it without activating the
    // application. Does not wait: a panel that cannot be shown is logged at Error
    // ("[窗口] 显示录音悬浮球失败: ...") when the main thread gets to it.
    virtual void show_floating_ball(double width) = 0;
    // Hides the panel window when it exists, after every show asked for before; failures are
    // ignored. Does not wait.
    virtual void hide_floating_ball() = 0;
    // Without waiting for the main thread.
    virtual bool widget_exists() = 0;
};

}  // namespace quorvel::recording
