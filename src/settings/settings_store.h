#pragma once
// The two settings files of the data directory. Every save replaces the whole file atomically;
// each file has one lock that serialises its saves and its load-change-save updates, so changes
// made at the same moment by different commands are all kept. A file that exists but cannot be
// read or parsed is copied to "<name>.bad-<time>" before a save replaces it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "fsutil/file_watch.h"
#include "settings/ai_settings.h"
#include "settings/ui_settings.h"
#include "paths/data_dir.h"

namespace quorvel::settings {

class SettingsStore {
public:
    explicit SettingsStore(paths::DataDir data_dir) : data_dir_(std::move(data_dir)) {}

    const paths::DataDir & data_dir() const { return data_dir_; }

    // Never fails and never writes: any failure gives UiSettings::defaults() (logged unless the
    // file is simply absent). The record read last is kept and given again until the file changes
    // (a save, or an edit by hand), so a load at every key press costs no disk access; where the
    // system cannot watch the directory, every load reads the file.
    UiSettings load_ui_settings() const;
    // Errors: the resolver's text, "创建配置目录失败: ...", "序列化配置失败: ...",
    // "写入 ui_settings.json 失败: ...".
    std::expected<void, std::string> save_ui_settings(const UiSettings & settings);
    // Load, change, save under the file's lock; the saved record, or the save's error text.
    std::expected<UiSettings, std::string> update_ui_settings(const std::function<void(UiSettings &)> & change);

    // Never fails; an absent file is created with the defaults.
    AiSettings load_ai_settings();
    // Errors: the resolver's text, "创建配置目录失败: ...", "序列化AI配置失败: ...",
    // "写入 ai_settings.json 失败: ...". Logs "[AI配置] 配置已保存" on success.
    std::expected<void, std::string> save_ai_settings(const AiSettings & settings);

private:
    UiSettings read_ui_settings(const std::filesystem::path & path) const;
    std::expected<void, std::string> save_ui_locked(const UiSettings & settings);
    std::expected<void, std::string> save_ai_locked(const AiSettings & settings);

    paths::DataDir data_dir_;
    std::mutex ui_mu_;
    std::mutex ai_mu_;

    // The kept record of ui_settings.json: held only to look and to store, never while reading.
    mutable std::mutex ui_cache_mu_;
    mutable fsutil::FileChangeWatch ui_watch_{"ui_settings.json"};
    mutable std::optional<std::filesystem::path> ui_path_;
    mutable std::optional<UiSettings> ui_cache_;
    mutable std::uint64_t ui_changes_ = 0;  // changes seen; the kept record is of `ui_cache_at_`
    mutable std::uint64_t ui_cache_at_ = 0;
};

}  // namespace quorvel::settings
