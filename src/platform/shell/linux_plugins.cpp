/*
 * Checks what may be opened or written before acting on it. A URL must pass a character and scheme
 * test, and a path must exist, before the launcher starts the program with it as a single
 * argument. Text is written only to paths covered by the scope's entries, which allow() adds and
 * allows() searches under one mutex. Refusals and failures come back as texts.
 */
#include "platform/shell/linux_plugins.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "text/ascii.h"

namespace quorvel::platform::shell {

namespace fs = std::filesystem;

bool opener_allows_url(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        }))
        return false;
    const auto l = text::ascii_lower(url.substr(0, 8));
    return l.starts_with("mailto:") || l.starts_with("tel:") || l.starts_with("http://") || l.starts_with("https://");
}

Result<void> SpawnOpener::open_url(std::string_view url) {
    if (!opener_allows_url(url)) return std::unexpected(fmt::format("不允许打开该地址: {}", url));
    if (auto r = launcher_->spawn_detached(program_, {std::string(url)}); !r)
        return std::unexpected(fmt::format("启动 {} 失败: {}", program_, r.error()));
    return {};
}

Result<void> SpawnOpener::open_path(const fs::path & path) {
    std::error_code ec;
    // An absolute path never begins with "-", so the program cannot take it for an option.
    const auto abs = fs::absolute(path, ec);
    if (ec || !fs::exists(abs, ec)) return std::unexpected(fmt::format("路径不存在: {}", path.string()));
    if (auto r = launcher_->spawn_detached(program_, {abs.string()}); !r)
        return std::unexpected(fmt::format("启动 {} 失败: {}", program_, r.error()));
    return {};
}

void FileScope::allow(const fs::path & path, bool recursive) {
    std::error_code ec;
    // Resolves links and ".." in the part that exists, so a file yet to be created can be allowed.
    // allows() does the same, which makes the two forms comparable.
    auto p = fs::weakly_canonical(path, ec);
    if (ec) return;
    std::lock_guard lock(mu_);
    entries_.push_back({std::move(p), recursive});
}

bool FileScope::allows(const fs::path & path) const {
    std::error_code ec;
    const auto p = fs::weakly_canonical(path, ec);
    if (ec || !path.is_absolute()) return false;
    std::lock_guard lock(mu_);
    for (const auto & e : entries_) {
        if (p == e.path) return true;
        if (!e.recursive) continue;
        // Compares whole path components: an entry /a/b covers /a/b/c but not /a/bc, which a text
        // prefix would let in.
        auto [a, b] = std::mismatch(e.path.begin(), e.path.end(), p.begin(), p.end());
        if (a == e.path.end()) return true;
    }
    return false;
}

Result<void> FileScope::write_text_file(const fs::path & path, std::string_view contents) const {
    if (!allows(path)) return std::unexpected(fmt::format("forbidden path: {}", path.string()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    // Pushes buffered bytes out now, so that a full disk, for example, shows in the stream's state
    // below.
    out.flush();
    if (!out) return std::unexpected(fmt::format("写入文件失败: {}", path.string()));
    return {};
}

}  // namespace quorvel::platform::shell
