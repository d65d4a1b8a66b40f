#pragma once
// A tray icon with the two entries every build needs (open the settings, quit). The menu module
// replaces it with the full tray and application menu.
#include <expected>
#include <string>

#include "app/services.h"

namespace quorvel::app {

inline constexpr const char * kTrayShowSettings = "show_settings";
inline constexpr const char * kTrayQuit = "quit";

shell::RgbaImage tray_icon(std::uint32_t size = 32);

std::expected<void, std::string> setup_basic_tray(AppServices & services);

}  // namespace quorvel::app
