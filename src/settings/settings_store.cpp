/*
 * Loads and replaces the two settings files, falling back to defaults when a load cannot use what
 * it finds. Saves run under ui_mu_ or ai_mu_, and the functions ending in _locked expect the
 * caller to hold the matching one. UI loads take only ui_cache_mu_, which guards a kept record and
 * a change counter, so a save can load while it holds ui_mu_. The lock order is therefore ui_mu_
 * first, then ui_cache_mu_. AI settings have no kept record and are read from disk at each load.
 */
#include "settings/settings_store.h"

#include "fsutil/dirs.h"
#include "fsutil/text_file.h"
#include "logging/log.h"

namespace quorvel::settings {

namespace fs = std::filesystem;

namespace {

const logging::Logger & store_hotkey_log() {
    static const logging::Logger l{"quorvel_lib::hotkey"};
    return l;
}

// One file's serialised save: directory, serialisation, backup of an unusable old file, write.
template <class Parse>
std::expected<void, std::string> write_settings_file(const fs::path & path, const std::expected<std::string, std::string> & bytes,
                                                     const char * serialize_prefix, const char * log_tag, Parse parse) {
    // Serialisation has already run in the caller, and its failure arrives in `bytes`. Both checks
    // come before the write, so either error leaves the old file in place; if both fail, the
    // directory error is the one reported.
    if (auto r = fsutil::create_dir_all(path.parent_path()); !r) return std::unexpected("创建配置目录失败: " + r.error());
    if (!bytes) return std::unexpected(serialize_prefix + bytes.error());
    const std::string write_prefix = "写入 " + path.filename().string() + " 失败: ";

    // The user's settings are never silently replaced by defaults: an unusable file is kept first.
    auto replaced = fsutil::replace_keeping_unusable(path, *bytes, [&](std::string_view old) { return parse(std::string(old)); });
    // A backup can exist even when the write after it failed, so its path is taken from whichever
    // side is present and logged before the errors are returned.
    const auto & backup = replaced ? replaced->backup : replaced.error().backup;
    if (backup) store_hotkey_log().warn("{} 原配置文件无法解析，已备份到: {}", log_tag, backup->string());
    // A failure in the backup step gets extra wording, giving for example "写入 ui_settings.json 失败:
    // 无法备份无法解析的原文件: " and then the reason.
    if (!replaced && replaced.error().at_backup)
        return std::unexpected(write_prefix + "无法备份无法解析的原文件: " + replaced.error().reason);
    if (!replaced) return std::unexpected(write_prefix + replaced.error().reason);
    return {};
}

}  // namespace

// Works in two short locked sections with the disk read between them, so a slow read does not
// block loads that can use the kept record. Several threads may read the file at once; each
// returns what it read.
UiSettings SettingsStore::load_ui_settings() const {
    std::uint64_t seen = 0;
    std::optional<fs::path> path;
    {
        std::lock_guard lock(ui_cache_mu_);
        if (ui_watch_.changed()) ++ui_changes_;
        if (ui_cache_ && ui_cache_at_ == ui_changes_) return *ui_cache_;
        // Remembers which change number the read belongs to. If `seen` is 4 and another thread
        // raises the counter to 5 during the read, the check afterwards fails: the record is
        // returned but not kept, and the next load reads again.
        seen = ui_changes_;
        // Only a successful lookup is stored, so a failed one is tried again at the next load.
        if (!ui_path_) {
            auto resolved = data_dir_.resolve("ui_settings.json");
            if (!resolved) {
                store_hotkey_log().error("[UI配置] 无法解析路径: {}", resolved.error());
                return UiSettings::defaults();
            }
            ui_path_ = *resolved;
        }
        path = ui_path_;
        // Before the read, so that a change made while reading is seen afterwards.
        if (!ui_watch_.watching()) ui_watch_.watch(path->parent_path());
    }
    auto settings = read_ui_settings(*path);
    std::lock_guard lock(ui_cache_mu_);
    if (ui_watch_.changed()) ++ui_changes_;
    // Without a working watch a later edit would go unnoticed, so nothing is kept in that case.
    if (ui_watch_.watching() && ui_changes_ == seen) {
        ui_cache_ = settings;
        ui_cache_at_ = seen;
    }
    return settings;
}

// Takes no lock and does not touch the kept record. A parse error discards the whole text, so the
// result is never a mix of file values and defaults made here.
UiSettings SettingsStore::read_ui_settings(const fs::path & path) const {
    const auto file = fsutil::read_text_file(path);
    if (file.status == fsutil::ReadStatus::Absent) return UiSettings::defaults();
    if (file.status == fsutil::ReadStatus::Failed) {
        store_hotkey_log().warn("[UI配置] 读取配置文件失败: {}, 使用默认值", file.error);
        return UiSettings::defaults();
    }
    auto parsed = parse_ui_settings(file.text);
    if (!parsed) {
        store_hotkey_log().warn("[UI配置] 解析配置文件失败: {}, 使用默认值", parsed.error());
        return UiSettings::defaults();
    }
    return *parsed;
}

// Requires ui_mu_. The loader's own parser decides whether the old file is usable, so a file that
// loading would refuse is the one that gets backed up.
std::expected<void, std::string> SettingsStore::save_ui_locked(const UiSettings & settings) {
    auto path = data_dir_.resolve("ui_settings.json");
    if (!path) return std::unexpected(path.error());
    return write_settings_file(*path, serialize_ui_settings(settings), "序列化配置失败: ", "[UI配置]",
                               [](const std::string & t) { return parse_ui_settings(t).has_value(); });
}

// A save reads the file back at once, on the saver's thread, so the next load (a key press on the
// main thread) finds the record kept.
std::expected<void, std::string> SettingsStore::save_ui_settings(const UiSettings & settings) {
    std::lock_guard lock(ui_mu_);
    auto r = save_ui_locked(settings);
    if (r) (void)load_ui_settings();
    return r;
}

// `change` runs with ui_mu_ held and must not call a UI save or update on this store, because
// std::mutex is not recursive. The returned record is the one written, not the one read back.
std::expected<UiSettings, std::string> SettingsStore::update_ui_settings(const std::function<void(UiSettings &)> & change) {
    std::lock_guard lock(ui_mu_);
    UiSettings s = load_ui_settings();
    change(s);
    if (auto r = save_ui_locked(s); !r) return std::unexpected(r.error());
    (void)load_ui_settings();
    return s;
}

// Requires ai_mu_. The first load also comes through here to create the file, so the success
// message appears then too.
std::expected<void, std::string> SettingsStore::save_ai_locked(const AiSettings & settings) {
    auto path = data_dir_.resolve("ai_settings.json");
    if (!path) return std::unexpected(path.error());
    auto r = write_settings_file(*path, serialize_ai_settings(settings), "序列化AI配置失败: ", "[AI配置]",
                                 [](const std::string & t) { return parse_ai_settings(t).has_value(); });
    if (r) store_hotkey_log().info("[AI配置] 配置已保存");
    return r;
}

std::expected<void, std::string> SettingsStore::save_ai_settings(const AiSettings & settings) {
    std::lock_guard lock(ai_mu_);
    return save_ai_locked(settings);
}

AiSettings SettingsStore::load_ai_settings() {
    // Locked so that two first loads do not both create the file.
    std::lock_guard lock(ai_mu_);
    auto path = data_dir_.resolve("ai_settings.json");
    if (!path) {
        store_hotkey_log().error("[AI配置] 无法解析路径: {}", path.error());
        return AiSettings::defaults();
    }
    const auto file = fsutil::read_text_file(*path);
    if (file.status == fsutil::ReadStatus::Absent) {
        store_hotkey_log().info("[AI配置] 配置文件不存在，使用默认值并初始化默认模板");
        auto defaults = AiSettings::defaults();
        // The first load already holds ai_mu_, so it must use the _locked variant;
        // save_ai_settings would lock the mutex twice. A failed write is only logged, and the next
        // load finds the file absent and tries again.
        if (auto r = save_ai_locked(defaults); !r) store_hotkey_log().warn("[AI配置] 写入默认配置失败: {}", r.error());
        return defaults;
    }
    // Unlike an absent file, one that cannot be read or parsed is not rewritten by a load, so its
    // contents stay until a save.
    if (file.status == fsutil::ReadStatus::Failed) {
        store_hotkey_log().warn("[AI配置] 读取配置文件失败: {}, 使用默认值", file.error);
        return AiSettings::defaults();
    }
    auto parsed = parse_ai_settings(file.text);
    if (!parsed) {
        store_hotkey_log().warn("[AI配置] 解析配置文件失败: {}, 使用默认值", parsed.error());
        return AiSettings::defaults();
    }
    return *parsed;
}

}  // namespace quorvel::settings
