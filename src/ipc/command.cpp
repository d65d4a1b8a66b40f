/*
 * Looks up command arguments, words the errors about them and turns a handler's failure into JSON
 * for the answer.
 */
#include "ipc/command.h"

#include <fmt/format.h>

namespace quorvel::ipc {

Json failure_to_json(const Failure & f) {
    if (const auto * e = std::get_if<error::CommandError>(&f)) return e->to_json();
    return Json(std::get<std::string>(f));
}

// Arguments that are not an object, such as null, count as having no keys, so `required` reports a
// missing key. The pointer leads into the caller's JSON and lasts no longer than that.
const nlohmann::json * Args::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

std::string Args::missing(std::string_view key) const {
    return fmt::format("command {} missing required key {}", command_, key);
}

std::string Args::invalid(std::string_view key, std::string_view why) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why);
}

std::expected<std::optional<std::string>, std::string> Args::optional_string(std::string_view key) const {
    const auto * v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    // A 5 under `id` ends in "invalid type: number, expected a string", after the prefix naming
    // key and command.
    if (!v->is_string()) return std::unexpected(invalid(key, fmt::format("invalid type: {}, expected a string", v->type_name())));
    return std::optional<std::string>(v->get<std::string>());
}

}  // namespace quorvel::ipc
