#include "platform/shell/linux_plugins.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "logging/log.h"

extern char ** environ;

namespace quorvel::shell {

namespace fs = std::filesystem;

namespace {
const logging::Logger & log() {
    // Never destroyed: detached threads (child reapers, listeners) may log during exit.
    static const logging::Logger & l = *new logging::Logger{"quorvel_lib::platform::shell"};
    return l;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto & c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Result<void> write_file_atomically(const fs::path & path, std::string_view contents) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("创建目录失败: {}: {}", path.parent_path().string(), ec.message()));
    const auto tmp = fs::path(path.string() + ".tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.flush();
        if (!out) return std::unexpected(fmt::format("写入文件失败: {}", tmp.string()));
    }
    fs::rename(tmp, path, ec);
    if (ec) return std::unexpected(fmt::format("重命名文件失败: {}: {}", path.string(), ec.message()));
    return {};
}
}  // namespace

bool opener_allows_url(std::string_view url) {
    if (std::any_of(url.begin(), url.end(), [](char c) {
            auto u = static_cast<unsigned char>(c);
            return u <= 0x20 || u == 0x7f;
        }))
        return false;
    const auto l = lower(url.substr(0, 8));
    return l.starts_with("mailto:") || l.starts_with("tel:") || l.starts_with("http://") || l.starts_with("https://");
}

Result<void> spawn_detached(const std::vector<std::string> & argv) {
    if (argv.empty()) return std::unexpected(std::string("没有要启动的程序"));
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
    if (rc != 0) return std::unexpected(fmt::format("启动 {} 失败: {}", argv[0], std::strerror(rc)));
    // xdg-open may run as long as the program it starts; reap it whenever it ends.
    std::thread([pid, prog = argv[0]] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            log().warn("[打开] {} 异常结束 status={}", prog, status);
    }).detach();
    return {};
}

Result<void> SpawnOpener::open_url(std::string_view url) {
    if (!opener_allows_url(url)) return std::unexpected(fmt::format("不允许打开该地址: {}", url));
    return spawn_detached({program_, std::string(url)});
}

Result<void> SpawnOpener::open_path(const fs::path & path) {
    std::error_code ec;
    // An absolute path never begins with "-", so the program cannot take it for an option.
    const auto abs = fs::absolute(path, ec);
    if (ec || !fs::exists(abs, ec)) return std::unexpected(fmt::format("路径不存在: {}", path.string()));
    return spawn_detached({program_, abs.string()});
}

std::string desktop_exec_quote(std::string_view arg) {
    // Inside double quotes the Exec key escapes " ` $ \ with a backslash; as a string value every
    // backslash is then written twice, and a literal % is written %%.
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
        if (c == '\\') quoted += "\\\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

XdgAutostart::XdgAutostart(std::string app_id, std::string app_name, fs::path executable, fs::path dir)
    : app_name_(std::move(app_name)), executable_(std::move(executable)) {
    if (dir.empty()) {
        const char * xdg = std::getenv("XDG_CONFIG_HOME");
        const char * home = std::getenv("HOME");
        if (xdg && *xdg == '/') dir = fs::path(xdg) / "autostart";
        else dir = fs::path(home ? home : "/") / ".config" / "autostart";
    }
    file_ = dir / (app_id + ".desktop");
}

Result<void> XdgAutostart::enable() {
    const auto text = fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName={}\nExec={}\nTerminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        app_name_, desktop_exec_quote(executable_.string()));
    return write_file_atomically(file_, text);
}

Result<void> XdgAutostart::disable() {
    std::error_code ec;
    fs::remove(file_, ec);
    if (ec) return std::unexpected(fmt::format("删除自启动项失败: {}", ec.message()));
    return {};
}

Result<bool> XdgAutostart::is_enabled() {
    std::error_code ec;
    const bool present = fs::exists(file_, ec);
    if (ec) return std::unexpected(ec.message());
    if (!present) return false;
    std::ifstream in(file_);
    std::string line;
    while (std::getline(in, line))
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    return true;
}

void FileScope::allow(const fs::path & path, bool recursive) {
    std::error_code ec;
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
        auto [a, b] = std::mismatch(e.path.begin(), e.path.end(), p.begin(), p.end());
        if (a == e.path.end()) return true;
    }
    return false;
}

Result<void> FileScope::write_text_file(const fs::path & path, std::string_view contents) const {
    if (!allows(path)) return std::unexpected(fmt::format("forbidden path: {}", path.string()));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.flush();
    if (!out) return std::unexpected(fmt::format("写入文件失败: {}", path.string()));
    return {};
}

}  // namespace quorvel::shell
