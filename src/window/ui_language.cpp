/*
 * Maps language codes and locale names to the two languages the native texts exist in, and picks
 * the window titles from that. An unknown code stays unknown, but an unknown locale becomes
 * English.
 */
#include "window/ui_language.h"

#include <clocale>

namespace quorvel::window {

std::optional<UiLanguage> parse_ui_language(std::string_view code) {
    if (code == "zh") return UiLanguage::Chinese;
    if (code == "en") return UiLanguage::English;
    return std::nullopt;
}

std::string_view ui_language_code(UiLanguage language) { return language == UiLanguage::Chinese ? "zh" : "en"; }

UiLanguage language_of_locale(std::string_view name) {
    // The length test comes first because the indexing depends on it. A third character must be a
    // separator: "zh_CN.UTF-8" and "ZH-tw" are Chinese, "zho" is not.
    const bool chinese = name.size() >= 2 && (name[0] == 'z' || name[0] == 'Z') && (name[1] == 'h' || name[1] == 'H') &&
                         (name.size() == 2 || name[2] == '_' || name[2] == '-' || name[2] == '.' || name[2] == '@');
    return chinese ? UiLanguage::Chinese : UiLanguage::English;
}

UiLanguage process_ui_language() {
    // A null locale only queries. Until the process sets a locale of its own this is "C", hence
    // English.
    const char * name = std::setlocale(LC_CTYPE, nullptr);
    return language_of_locale(name ? name : "C");
}

std::string_view onboarding_title(UiLanguage language) {
    return language == UiLanguage::Chinese ? "欢迎使用 Quorvel" : "Welcome to Quorvel";
}

std::string_view settings_title(UiLanguage language) {
    return language == UiLanguage::Chinese ? "Quorvel 设置" : "Quorvel Settings";
}

std::string_view floating_ball_title(UiLanguage language) {
    return language == UiLanguage::Chinese ? "Quorvel 录音中" : "Quorvel Recording";
}

}  // namespace quorvel::window
