#pragma once
// Plug-ins that need no toolkit: the opener (xdg-open through an argument vector), launch at login
// (an XDG autostart entry) and the file scope of the text-file writer.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell_api.h"

namespace quorvel::shell {

// Starts `program url` (or `program path`) without a shell; the program is injectable so tests can
// put a recording stub in place of xdg-open.
class SpawnOpener final : public Opener {
public:
    explicit SpawnOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Result<void> open_url(std::string_view url) override;
    Result<void> open_path(const std::filesystem::path & path) override;

private:
    std::string program_;
};

// True for mailto:, tel:, http: and https: URLs without blanks or control characters.
bool opener_allows_url(std::string_view url);

// Runs argv[0] (looked up in PATH) with the argument vector; the child is reaped in the background.
Result<void> spawn_detached(const std::vector<std::string> & argv);

// `<dir>/<app_id>.desktop`; dir defaults to $XDG_CONFIG_HOME/autostart (~/.config/autostart).
class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::string app_id, std::string app_name, std::filesystem::path executable,
                 std::filesystem::path dir = {});
    Result<void> enable() override;
    Result<void> disable() override;
    Result<bool> is_enabled() override;
    const std::filesystem::path & file() const { return file_; }

private:
    std::string app_name_;
    std::filesystem::path executable_;
    std::filesystem::path file_;
};

// One argument quoted for an Exec line of a desktop entry.
std::string desktop_exec_quote(std::string_view arg);

// Paths the page may write with the text-file writer: only what the user picked in a dialog (a
// picked directory covers what lies below it).
class FileScope {
public:
    void allow(const std::filesystem::path & path, bool recursive);
    bool allows(const std::filesystem::path & path) const;
    Result<void> write_text_file(const std::filesystem::path & path, std::string_view contents) const;

private:
    struct Entry {
        std::filesystem::path path;
        bool recursive;
    };
    mutable std::mutex mu_;
    std::vector<Entry> entries_;
};

}  // namespace quorvel::shell
