#include "database/app_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvel::database {

namespace {

const logging::Logger log{"quorvel_lib::database"};

struct Migration {
    // Must rise from entry to entry: the last one counts as the latest, and the entries run in
    // array order.
    int version;
    const char * sql;
};

// Append only: a released migration never changes, later ones build on it.
constexpr Migration kMigrations[] = {
    {1,
     "CREATE TABLE prompt_templates ("
     " id TEXT PRIMARY KEY NOT NULL,"
     " name TEXT NOT NULL,"
     " content TEXT NOT NULL,"
     " shortcut TEXT,"
     " provider_id TEXT,"
     " model_id TEXT,"
     " timeout_ms INTEGER NOT NULL DEFAULT 5000,"
     " is_builtin INTEGER NOT NULL DEFAULT 0,"
     " sort_order INTEGER NOT NULL DEFAULT 0,"
     " created_at INTEGER NOT NULL,"
     " updated_at INTEGER NOT NULL"
     ");"
     "CREATE INDEX idx_prompt_templates_order ON prompt_templates(sort_order, created_at);"},
};

}  // namespace

int latest_schema_version() { return kMigrations[std::size(kMigrations) - 1].version; }

// Creates the bookkeeping table if needed, so a new database reads as version 0. MAX over an empty
// table is NULL, which COALESCE turns into 0, and an aggregate without GROUP BY yields one row
// even then.
std::expected<int, std::string> schema_version(Connection & db) {
    if (auto r = db.exec("CREATE TABLE IF NOT EXISTS schema_version ("
                         " version INTEGER PRIMARY KEY NOT NULL,"
                         " applied_at INTEGER NOT NULL)");
        !r)
        return std::unexpected(r.error());
    auto stmt = db.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    return static_cast<int>(stmt->int64(0));
}

std::expected<void, std::string> run_migrations(Connection & db) {
    auto current = schema_version(db);
    if (!current) return std::unexpected(current.error());
    // Not an error: every migration is at or below the stored version, so the loop skips them all
    // and the database opens as it is.
    if (*current > latest_schema_version())
        log.warn("[数据库] 数据库版本 {} 高于当前程序支持的 {}，按现有结构使用", *current, latest_schema_version());
    for (const auto & m : kMigrations) {
        if (m.version <= *current) continue;
        // IMMEDIATE takes the write lock at once, so a wait for another writer happens here and
        // not halfway through the schema change.
        if (auto r = db.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
        auto applied = db.exec(m.sql);
        if (applied) {
            // Recorded in the same transaction as the schema change, so that both are kept or
            // neither is.
            auto stmt = db.prepare("INSERT INTO schema_version (version, applied_at) VALUES (?1, ?2)");
            if (!stmt) applied = std::unexpected(stmt.error());
            else applied = stmt->bind(1, std::int64_t{m.version}).bind(2, std::int64_t(std::time(nullptr))).run();
        }
        if (applied) applied = db.exec("COMMIT");
        // A failed COMMIT comes here too, as it can leave the transaction open. The rollback's own
        // result is dropped in favour of the first error. Migrations committed earlier in the loop
        // stay, and the next run continues after them.
        if (!applied) {
            (void)db.exec("ROLLBACK");
            return std::unexpected(fmt::format("迁移到版本 {} 失败: {}", m.version, applied.error()));
        }
        log.info("[数据库] 已迁移到版本 {}", m.version);
    }
    return {};
}

std::expected<void, std::string> AppDatabase::init_database(const std::filesystem::path & file) {
    std::lock_guard lock(mu_);
    // A repeated call succeeds without looking at `file`, even if it names another database.
    if (conn_) return {};
    std::error_code ec;
    if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
        std::filesystem::create_directories(file.parent_path(), ec);
        // Only a directory created here is narrowed to its owner; one that already exists keeps
        // its mode.
        if (!ec) std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
    }
    if (ec) return std::unexpected(fmt::format("创建数据目录失败: {}", ec.message()));
    // Created the user's alone before the library opens it (it would make it 0644); its journal
    // files take the same mode.
    if (const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
    auto db = Connection::open(file);
    if (!db) return std::unexpected(db.error());
    // Another process of ours may hold a write for a moment (a second launch hands over).
    if (auto r = db->exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;"); !r) return std::unexpected(r.error());
    if (auto r = run_migrations(*db); !r) return std::unexpected(r.error());
    conn_.emplace(std::move(*db));
    log.info("[数据库] 数据库已打开: {}", file.string());
    return {};
}

bool AppDatabase::is_open() const {
    // Waits while init_database is running on another thread, so the answer reflects a finished
    // attempt.
    std::lock_guard lock(mu_);
    return conn_.has_value();
}

}  // namespace quorvel::database
