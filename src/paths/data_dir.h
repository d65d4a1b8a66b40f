#pragma once
// Where the application keeps its files, and the account API's base URL.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::paths {

// Names the per-user application directories (the configuration's identifier: a plain name).
inline constexpr std::string_view kAppIdentifier = "Quorvel";
// The product name; the log file is named after it.
inline constexpr std::string_view kProductName = "Quorvel";
inline constexpr std::string_view kLogFileName = "Quorvel.log";

// The per-user application data directory: $XDG_DATA_HOME/<identifier>, else
// $HOME/.local/share/<identifier>. Created on first use (0700; missing parents 0777 before umask);
// one of the user's own found open to others is narrowed to 0700.
class DataDir {
public:
    // Derives the directory from the environment; when neither XDG_DATA_HOME (absolute) nor HOME is
    // usable, every resolve fails with "获取应用数据目录失败: ...".
    static DataDir from_environment(std::string_view identifier = kAppIdentifier);
    // A fixed directory (tests, or a shell that knows better).
    explicit DataDir(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // The path of `file_name` in the data directory; creates the directory when it is missing.
    // The file itself is neither created nor checked.
    std::expected<std::filesystem::path, std::string> resolve(std::string_view file_name) const;
    // The data directory itself, created when missing.
    std::expected<std::filesystem::path, std::string> ensure() const;

    // The log directory: <data dir>/logs, created when missing.
    std::expected<std::filesystem::path, std::string> log_dir() const;
    // The folder the dataset writer fills: <data dir>/dataset (not created here).
    std::expected<std::filesystem::path, std::string> dataset_dir() const { return resolve("dataset"); }

private:
    DataDir(std::filesystem::path dir, std::string unavailable) : dir_(std::move(dir)), unavailable_(std::move(unavailable)) {}

    std::filesystem::path dir_;
    std::string unavailable_;  // non-empty: the reason no directory could be named
};

// Base URL of the account web API: QUOR_API_BASE_URL trimmed when non-empty, else the built-in
// default. Read anew on every call.
std::string api_base_url();
inline constexpr std::string_view kDefaultApiBaseUrl = "https://api.quorvel.app/api/v1";

}  // namespace quorvel::paths
