#include "paths/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "fsutil/dirs.h"
#include "text/utf8.h"

namespace quorvel::paths {

namespace fs = std::filesystem;

DataDir DataDir::from_environment(std::string_view identifier) {
    // XDG base directories must be absolute; a relative value is ignored.
    if (const char * xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        return DataDir(fs::path(xdg) / identifier);
    if (const char * home = std::getenv("HOME"); home && *home == '/')
        return DataDir(fs::path(home) / ".local" / "share" / identifier);
    return DataDir(fs::path(), "neither XDG_DATA_HOME nor HOME is set");
}

std::expected<fs::path, std::string> DataDir::ensure() const {
    if (!unavailable_.empty()) return std::unexpected("获取应用数据目录失败: " + unavailable_);
    struct stat st {};
    if (::stat(dir_.c_str(), &st) != 0) {
        // Keys, tokens, the database and the log live here: the user's alone.
        if (auto r = fsutil::create_dir_all(dir_, 0700); !r) return std::unexpected("创建应用数据目录失败: " + r.error());
    } else if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        // One an older version or the user made open to others is closed once it is found: what
        // is in it is as private as in a new one. Somebody else's folder is left as it is.
        (void)::chmod(dir_.c_str(), 0700);
    }
    return dir_;
}

std::expected<fs::path, std::string> DataDir::resolve(std::string_view file_name) const {
    auto dir = ensure();
    if (!dir) return dir;
    return *dir / file_name;
}

std::expected<fs::path, std::string> DataDir::log_dir() const {
    auto dir = resolve("logs");
    if (!dir) return dir;
    if (auto r = fsutil::create_dir_all(*dir, 0700); !r) return std::unexpected("创建日志目录失败: " + r.error());
    return dir;
}

std::string api_base_url() {
    if (const char * v = std::getenv("QUOR_API_BASE_URL")) {
        // A value that is not valid text counts as unset.
        const auto t = text::is_valid_utf8(v) ? text::trim(v) : std::string_view{};
        if (!t.empty()) return std::string(t);
    }
    return std::string(kDefaultApiBaseUrl);
}

}  // namespace quorvel::paths
