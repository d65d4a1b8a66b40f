#pragma once
// The windows the app builds on demand: their pages, titles, sizes and behaviour.
#include <optional>

#include "platform/shell/shell_api.h"
#include "window/labels.h"
#include "window/ui_language.h"

namespace quorvel::window {

struct SettingsSize {
    platform::shell::Size inner, min;
};

// From the primary monitor (none: it could not be read): the room the monitor leaves with a margin
// of 24 logical pixels on each side, at most 1080 x 780 and at least 820 x 560 where it fits.
SettingsSize settings_window_size(const std::optional<platform::shell::Monitor> & primary);

platform::shell::WindowOptions settings_window_options(const SettingsSize & size, UiLanguage language = UiLanguage::Chinese);
platform::shell::WindowOptions onboarding_window_options(UiLanguage language = UiLanguage::Chinese);
platform::shell::WindowOptions floating_ball_window_options(UiLanguage language = UiLanguage::Chinese);

}  // namespace quorvel::window
