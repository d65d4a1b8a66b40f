/*
 * Wraps one SQLite connection and its prepared statements in owning handles and turns result codes
 * into std::expected values. A Connection prepares a Statement; the caller binds parameters, steps
 * through the rows and reads columns between steps. Bind calls chain and report nothing
 * themselves: a failure is kept in the statement and comes out of the next step. A Statement also
 * holds a plain pointer to its connection for error texts, so it must not be used after that
 * connection is closed.
 */
#include "database/sqlite.h"

#include <fmt/format.h>

namespace quorvel::database {

void Statement::note_bind(int rc) {
    // The text is taken at once because a later SQLite call on the connection replaces it, and the
    // first failure wins over those that follow in the chain.
    if (rc != SQLITE_OK && bind_error_.empty()) bind_error_ = sqlite3_errmsg(db_);
}

Statement & Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go
    // away before the statement is stepped.
    note_bind(sqlite3_bind_text(stmt_.get(), index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
    return *this;
}

Statement & Statement::bind(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_.get(), index, value));
    return *this;
}

Statement & Statement::bind(int index, const std::optional<std::string> & text) {
    if (!text) return bind_null(index);
    return bind(index, std::string_view(*text));
}

Statement & Statement::bind_null(int index) {
    note_bind(sqlite3_bind_null(stmt_.get(), index));
    return *this;
}

std::expected<bool, std::string> Statement::step() {
    // A statement with a failed bind is not executed, since it would run with that parameter
    // missing. The error stays until reset clears it.
    if (!bind_error_.empty()) return std::unexpected(bind_error_);
    const int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(std::string(sqlite3_errmsg(db_)));
}

std::expected<void, std::string> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

void Statement::reset() {
    // sqlite3_reset rewinds the statement but keeps its parameters, so the bindings are cleared
    // separately; a parameter not bound again is then NULL.
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    bind_error_.clear();
}

std::string Statement::text(int column) const {
    const auto * p = sqlite3_column_text(stmt_.get(), column);
    // The length is asked for after the text, because sqlite3_column_text may convert the value
    // and the byte count must describe the converted form. Text with embedded zero bytes keeps its
    // full length.
    const int n = sqlite3_column_bytes(stmt_.get(), column);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

std::int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_.get(), column); }

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL; }

std::expected<Connection, std::string> Connection::open(const std::filesystem::path & path, bool create) {
    sqlite3 * db = nullptr;
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so callers must keep it
    // to one thread at a time, as AppDatabase does with its mutex.
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed; without one, the text comes from the code alone.
        std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return std::unexpected(fmt::format("{}: {}", why, path.string()));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

std::expected<void, std::string> Connection::exec(const char * sql) {
    char * err = nullptr;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
    std::string why = err ? err : sqlite3_errmsg(db_.get());
    sqlite3_free(err);
    return std::unexpected(why);
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
    sqlite3_stmt * stmt = nullptr;
    if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
        return std::unexpected(std::string(sqlite3_errmsg(db_.get())));
    return Statement(stmt, db_.get());
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_.get()); }

std::string Connection::last_error() const { return sqlite3_errmsg(db_.get()); }

}  // namespace quorvel::database
