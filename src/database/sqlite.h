#pragma once
// A thin owning layer over SQLite: a connection, prepared statements with bound parameters, row
// reads. Values reach SQL only as bound parameters. Errors are SQLite's own message texts.
#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::database {

class Statement {
public:
    Statement() = default;
    Statement(Statement &&) noexcept = default;
    Statement & operator=(Statement &&) noexcept = default;

    // Parameters are numbered from 1.
    Statement & bind(int index, std::string_view text);
    Statement & bind(int index, const std::string & text) { return bind(index, std::string_view(text)); }
    Statement & bind(int index, std::int64_t value);
    Statement & bind(int index, const std::optional<std::string> & text);  // none: NULL
    Statement & bind_null(int index);

    // One step: true while there is a row to read, false when done.
    std::expected<bool, std::string> step();
    // Steps to the end (for statements without rows).
    std::expected<void, std::string> run();
    // Ready to run again with new bindings.
    void reset();

    // Columns are numbered from 0.
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    std::int64_t int64(int column) const;
    bool is_null(int column) const;

private:
    friend class Connection;
    Statement(sqlite3_stmt * stmt, sqlite3 * db) : stmt_(stmt, &sqlite3_finalize), db_(db) {}
    void note_bind(int rc);

    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt_{nullptr, &sqlite3_finalize};
    sqlite3 * db_ = nullptr;
    std::string bind_error_;  // the first failed bind, reported by the next step
};

class Connection {
public:
    // Opens (and with `create`, creates) the file read-write.
    static std::expected<Connection, std::string> open(const std::filesystem::path & path, bool create = true);

    Connection(Connection &&) noexcept = default;
    Connection & operator=(Connection &&) noexcept = default;

    // Runs one or more statements without parameters (schema, pragmas, transactions).
    std::expected<void, std::string> exec(const char * sql);
    std::expected<Statement, std::string> prepare(std::string_view sql);
    // Rows changed by the last INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    std::string last_error() const;

private:
    explicit Connection(sqlite3 * db) : db_(db, &sqlite3_close_v2) {}
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> db_{nullptr, &sqlite3_close_v2};
};

}  // namespace quorvel::database
