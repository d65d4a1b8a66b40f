#pragma once
// What a module needs to offer IPC commands: a handler taking the call's JSON argument object and
// returning a JSON result or a failure (a CommandError object or a plain text), plus its mode.
// Modules build `CommandSpec` rows; the dispatcher owns the table.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "error/command_error.h"

namespace quorvel::ipc {

using Failure = std::variant<error::CommandError, std::string>;
using Result = std::expected<nlohmann::json, Failure>;

// Sync: runs on the main thread inside the dispatch. Async: runs off the main thread (it may wait
// on the blocking pool); its answer arrives later.
enum class Mode { Sync, Async };

using Handler = std::function<Result(const nlohmann::json & args)>;

struct CommandSpec {
    std::string name;
    Mode mode = Mode::Sync;
    Handler handler;
};

nlohmann::json failure_to_json(const Failure & f);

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
