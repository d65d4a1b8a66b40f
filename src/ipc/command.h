#pragma once
// What a module needs to offer IPC commands: a handler taking the call's JSON argument object and
// returning a JSON result or a failure (a CommandError object or a plain text), plus its mode.
// Modules build `CommandSpec` rows with `sync_command` / `async_command`; the dispatcher owns the
// table. Results are `quorvel::Json`: the members reach the page in the order the handler built them.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "error/command_error.h"
#include "json/json.h"

namespace quorvel::ipc {

using Failure = std::variant<error::CommandError, std::string>;
using Result = std::expected<Json, Failure>;

// A failure answered as plain text.
inline Result text_failure(std::string text) { return std::unexpected(Failure(std::move(text))); }

// Sync: runs on the main thread inside the dispatch. Async: a coroutine on the run time's io pool;
// its answer arrives later.
enum class Mode { Sync, Async };

// A synchronous command runs to completion on the main thread (small file and device work only).
using Handler = std::function<Result(const nlohmann::json & args)>;

// An asynchronous command is a coroutine on the io pool. Anything that waits (a lock, a load, an
// HTTP answer, a child process, a timer) is awaited, never blocked on, and work that computes or
// does I/O of size goes to the blocking pool:
//
//     ipc::async_command("delete_thing", [&svc, &rt](nlohmann::json args) -> ipc::AsyncResult {
//         auto id = ipc::Args("delete_thing", args).required<std::string>("id");
//         if (!id) co_return std::unexpected(ipc::Failure(id.error()));
//         auto guard = co_await svc.lock.async_lock();             // suspends, holds no thread
//         auto work = [&svc, id = *id] { return svc.remove(id); }; // name it before co_await
//         auto r = co_await rt.run_blocking(std::move(work));
//         co_return r ? ipc::Result(Json::object()) : std::unexpected(r.error());
//     });
//
// The handler object lives in the command table for the life of the process, so its captures stay
// valid for the whole coroutine; take the arguments by value (they are copied into the frame). Any
// number of calls, also of the same command, may be in flight at once.
//
// g++ 12 destroys some temporaries of a co_await expression twice: a capturing lambda, and a
// braced-init-list argument (`co_await f({...})`). Build such values in a named local first and
// pass that (moved) instead.
using AsyncResult = asio::awaitable<Result>;
using AsyncHandler = std::function<AsyncResult(nlohmann::json args)>;

// One row of the command table: exactly one of the two handlers is set, as `mode` says.
struct CommandSpec {
    std::string name;
    Mode mode = Mode::Sync;
    Handler handler = {};             // Sync rows
    AsyncHandler async_handler = {};  // Async rows
};

inline CommandSpec sync_command(std::string name, Handler h) {
    return CommandSpec{std::move(name), Mode::Sync, std::move(h), {}};
}
inline CommandSpec async_command(std::string name, AsyncHandler h) {
    return CommandSpec{std::move(name), Mode::Async, {}, std::move(h)};
}

Json failure_to_json(const Failure & f);

// Reads JSON arguments the way every command does: camelCase keys, missing or ill-typed keys give a
// text naming the command and the key, unknown keys are ignored.
class Args {
public:
    Args(std::string_view command, const nlohmann::json & args) : command_(command), args_(args) {}

    template <class T> std::expected<T, std::string> required(std::string_view key) const {
        const auto * v = find(key);
        if (!v) return std::unexpected(missing(key));
        try {
            return v->get<T>();
        } catch (const nlohmann::json::exception & e) {
            return std::unexpected(invalid(key, e.what()));
        }
    }

    // "or null" text arguments: absent or null give none, a string gives the text, anything else fails.
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;

    // Optional of any type: absent or null give none.
    template <class T> std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
        const auto * v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        try {
            return std::optional<T>(v->get<T>());
        } catch (const nlohmann::json::exception & e) {
            return std::unexpected(invalid(key, e.what()));
        }
    }

    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, std::string_view why) const;

private:
    const nlohmann::json * find(std::string_view key) const;

    std::string_view command_;
    const nlohmann::json & args_;
};

}  // namespace quorvel::ipc
