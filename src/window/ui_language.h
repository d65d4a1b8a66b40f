#pragma once
// The language the pages speak, as far as the native side draws texts of its own (the tray, the
// onboarding window's title, the file chooser's buttons). The pages say which it is; until they
// do, it is the language the web view reports as the browser's.
#include <optional>
#include <string_view>

namespace quorvel::window {

enum class UiLanguage { Chinese, English };

// "zh" / "en"; anything else is none.
std::optional<UiLanguage> parse_ui_language(std::string_view code);
std::string_view ui_language_code(UiLanguage language);

// A locale name as setlocale reports it ("zh_CN.UTF-8", "C"): Chinese for a Chinese one, else
// English, as the web view decides navigator.language.
UiLanguage language_of_locale(std::string_view locale_name);
// The process's character-type locale taken that way.
UiLanguage process_ui_language();

// The titles the taskbar and the window switcher show.
std::string_view onboarding_title(UiLanguage language);
std::string_view settings_title(UiLanguage language);
std::string_view floating_ball_title(UiLanguage language);

}  // namespace quorvel::window
