#pragma once
// Launch at login. On Linux this is an XDG autostart entry: <config dir>/autostart/<id>.desktop
// that starts the program without extra arguments.
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

namespace quorvel::platform::system {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual std::expected<bool, std::string> is_enabled() = 0;
    virtual std::expected<void, std::string> enable() = 0;
    virtual std::expected<void, std::string> disable() = 0;
};

class XdgAutostart final : public Autostart {
public:
    // `entry_file`: the .desktop file to manage; `exec_path`: the program it starts.
    XdgAutostart(std::filesystem::path entry_file, std::string app_name, std::filesystem::path exec_path);
    // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart)/<identifier>.desktop, starting this
    // process's own executable.
    static std::expected<XdgAutostart, std::string> for_current_user(const std::string & identifier,
                                                                     const std::string & app_name);

    std::expected<bool, std::string> is_enabled() override;
    std::expected<void, std::string> enable() override;
    std::expected<void, std::string> disable() override;

    const std::filesystem::path & entry_file() const { return entry_file_; }

private:
    std::filesystem::path entry_file_;
    std::string app_name_;
    std::filesystem::path exec_path_;
};

// The Exec= value for one program path, quoted and escaped as desktop entries require; an error
// for a path that a desktop entry cannot carry (a line break).
std::expected<std::string, std::string> desktop_exec_value(const std::string & program);

class FakeAutostart final : public Autostart {
public:
    std::expected<bool, std::string> is_enabled() override {
        std::lock_guard lock(mu_);
        if (!failure.empty()) return std::unexpected(failure);
        return enabled;
    }
    std::expected<void, std::string> enable() override { return set(true); }
    std::expected<void, std::string> disable() override { return set(false); }

    bool enabled = false;
    std::string failure;

private:
    std::expected<void, std::string> set(bool on) {
        std::lock_guard lock(mu_);
        if (!failure.empty()) return std::unexpected(failure);
        enabled = on;
        return {};
    }
    std::mutex mu_;
};

}  // namespace quorvel::platform::system
