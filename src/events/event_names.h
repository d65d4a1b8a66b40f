#pragma once
// The name of every event the native side sends to the pages: the one table. Each event type takes
// its `kName` from here, `Events` refuses (at compile time) a type whose name is not in the list,
// and the front end's test reads this file to check the names the pages listen to; keep one
// `kX = "name";` per line.
#include <array>
#include <string_view>

namespace quorvel::events::names {

// Dictation session and its results.
inline constexpr const char * kTranscribeState = "transcribe-state";
inline constexpr const char * kRecordingSessionSnapshot = "recording-session-snapshot";
inline constexpr const char * kRecordingLevel = "recording-level";
inline constexpr const char * kRecordingHealth = "recording-health";
inline constexpr const char * kRecordingDeviceChanged = "recording-device-changed";
inline constexpr const char * kRecordingNotificationRequest = "recording-notification-request";
inline constexpr const char * kTranscribeResult = "transcribe-result";
inline constexpr const char * kTranscribeOutcome = "transcribe-outcome";
// Hotkeys.
inline constexpr const char * kGlobalShortcutPressed = "global-shortcut-pressed";
inline constexpr const char * kRecordingHotkeyUpdated = "recording-hotkey-updated";
// Microphone preview.
inline constexpr const char * kMicrophonePreviewLevel = "microphone-preview-level";
inline constexpr const char * kMicrophonePreviewState = "microphone-preview-state";
// Models and the engine.
inline constexpr const char * kModelDownloadProgress = "model-download-progress";
inline constexpr const char * kAsrEngineStatus = "asr-engine-status";
inline constexpr const char * kAsrTaskBusy = "asr-task-busy";
// Settings, menus, files and statistics.
inline constexpr const char * kSettingsStateUpdated = "settings-state-updated";
inline constexpr const char * kSwitchSettingsTab = "switch-settings-tab";
inline constexpr const char * kTranscribeProgress = "transcribe_progress";
inline constexpr const char * kStatsUpdated = "stats-updated";
inline constexpr const char * kUiLanguageChanged = "ui-language-changed";
inline constexpr const char * kTrayAvailabilityChanged = "tray-availability-changed";

}  // namespace quorvel::events::names

namespace quorvel::events {

inline constexpr std::array<std::string_view, 21> kEventNames{
    names::kTranscribeState,        names::kRecordingSessionSnapshot, names::kRecordingLevel,
    names::kRecordingHealth,        names::kRecordingDeviceChanged,   names::kRecordingNotificationRequest,
    names::kTranscribeResult,       names::kTranscribeOutcome,        names::kGlobalShortcutPressed,
    names::kRecordingHotkeyUpdated, names::kMicrophonePreviewLevel,   names::kMicrophonePreviewState,
    names::kModelDownloadProgress,  names::kAsrEngineStatus,          names::kAsrTaskBusy,
    names::kSettingsStateUpdated,   names::kSwitchSettingsTab,        names::kTranscribeProgress,
    names::kStatsUpdated,           names::kUiLanguageChanged,        names::kTrayAvailabilityChanged,
};

constexpr bool is_event_name(std::string_view name) {
    for (auto n : kEventNames)
        if (n == name) return true;
    return false;
}

}  // namespace quorvel::events
