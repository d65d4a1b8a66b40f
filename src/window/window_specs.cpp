/*
 * Computes the options with which the on-demand windows are created, without touching a window
 * itself. The settings size is worked out from the monitor first and then passed into its options.
 * All three windows start hidden, so creating one shows nothing until a separate show.
 */
#include "window/window_specs.h"

#include <algorithm>
#include <cmath>

namespace quorvel::window {

// Two monitors as examples: 1920 x 1080 at scale 1 leaves 1872 x 1032, so the window gets 1080 x
// 780. 1366 x 768 at scale 1.5 is about 911 x 512 and leaves about 863 x 464, which becomes the
// size, with a minimum of 820 x 464.
SettingsSize settings_window_size(const std::optional<platform::shell::Monitor> & primary) {
    const SettingsSize fallback{{1080, 780}, {820, 560}};
    if (!primary) return fallback;
    const double s = primary->scale_factor;
    if (!std::isfinite(s) || s <= 0) return fallback;
    const double w = primary->physical_width / s, h = primary->physical_height / s;
    if (!std::isfinite(w) || !std::isfinite(h)) return fallback;
    // A monitor narrower than the margins would give a negative size: 40 wide is -8, raised to 1.
    const platform::shell::Size available{std::max(w - 48, 1.0), std::max(h - 48, 1.0)};
    // Capped by the room, so the minimum never exceeds the size.
    const platform::shell::Size min{std::min(available.width, 820.0), std::min(available.height, 560.0)};
    return {{std::max(std::min(available.width, 1080.0), min.width), std::max(std::min(available.height, 780.0), min.height)},
            min};
}

platform::shell::WindowOptions settings_window_options(const SettingsSize & size, UiLanguage language) {
    platform::shell::WindowOptions o;
    o.label = kSettings;
    o.url = "index.html";
    o.title = std::string(settings_title(language));
    o.size = size.inner;
    o.min_size = size.min;
    o.center = true;  // the size rule keeps it inside the monitor with its margin
    o.decorations = false;  // the page draws the title bar
    o.transparent = true;
    o.visible = false;
    return o;
}

platform::shell::WindowOptions onboarding_window_options(UiLanguage language) {
    platform::shell::WindowOptions o;
    o.label = kOnboarding;
    o.url = "index.html";
    o.title = std::string(onboarding_title(language));
    o.size = {680, 480};
    o.decorations = false;
    o.transparent = true;
    o.resizable = false;
    o.maximizable = false;
    o.center = true;
    o.visible = false;
    return o;
}

platform::shell::WindowOptions floating_ball_window_options(UiLanguage language) {
    platform::shell::WindowOptions o;
    o.label = kFloatingBall;
    o.url = "floating.html";
    o.title = std::string(floating_ball_title(language));
    o.size = {110, 36};
    o.decorations = false;
    o.transparent = true;
    o.resizable = false;
    o.maximizable = false;
    o.always_on_top = true;
    o.visible_on_all_workspaces = true;  // every workspace, full-screen ones included
    o.skip_taskbar = true;
    o.focusable = false;
    o.focus = false;
    o.visible = false;
    return o;
}

}  // namespace quorvel::window
