#pragma once
// The application database: one process-wide connection behind a mutex, opened once at start-up in
// the data directory, foreign keys on, schema brought up to date by numbered migrations recorded in
// `schema_version`.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "database/sqlite.h"

namespace quorvel::database {

inline constexpr std::string_view kDatabaseFileName = "quorvel.db";
inline constexpr std::string_view kNotInitialisedMessage = "数据库未初始化，请先调用 init_database";

// Brings the schema to the newest version; each migration runs in a transaction of its own.
std::expected<void, std::string> run_migrations(Connection & db);
// The highest version recorded, 0 for a new file.
std::expected<int, std::string> schema_version(Connection & db);
// The number of the newest migration this build knows.
int latest_schema_version();

class AppDatabase {
public:
    // Opens `file` (creating it and its directory), switches foreign keys on and migrates. A second
    // call after success changes nothing.
    std::expected<void, std::string> init_database(const std::filesystem::path & file);

    bool is_open() const;

    // Runs `fn(Connection &)` with the connection locked; `fn` returns a std::expected<T,
    // std::string>. Before init_database: the not-initialised message.
    template <class F> auto with_connection(F && fn) -> std::invoke_result_t<F, Connection &> {
        std::lock_guard lock(mu_);
        if (!conn_) return std::unexpected(std::string(kNotInitialisedMessage));
        return fn(*conn_);
    }

private:
    mutable std::mutex mu_;
    std::optional<Connection> conn_;
};

}  // namespace quorvel::database
