#pragma once
// Plug-ins that need no toolkit: the opener (xdg-open through an argument vector) and the file
// scope of the text-file writer.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell_api.h"
#include "platform/system/process_launcher.h"

namespace quorvel::platform::shell {

// Starts `program url` (or `program path`) through the process launcher, never a shell; the
// program is injectable so tests can put a recording stub in place of xdg-open.
class SpawnOpener final : public Opener {
public:
    explicit SpawnOpener(std::shared_ptr<platform::system::ProcessLauncher> launcher, std::string program = "xdg-open")
        : launcher_(std::move(launcher)), program_(std::move(program)) {}
    Result<void> open_url(std::string_view url) override;
    Result<void> open_path(const std::filesystem::path & path) override;

private:
    std::shared_ptr<platform::system::ProcessLauncher> launcher_;
    std::string program_;
};

// True for mailto:, tel:, http: and https: URLs without blanks or control characters.
bool opener_allows_url(std::string_view url);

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

}  // namespace quorvel::platform::shell
