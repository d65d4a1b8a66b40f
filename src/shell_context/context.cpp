/*
 * Turns the JSON texts compiled into the program into one DeclaredContext; the first text that
 * fails to parse or convert ends the assembly with an exception.
 */
#include "shell_context/context.h"

#include <stdexcept>

#include "shell_context/generated.h"

namespace quorvel::shell_context {

namespace {
// Turns a parser's error into an exception, so the assembly below needs no checks.
template <class T> T or_throw(std::expected<T, std::string> r) {
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}
}  // namespace

DeclaredContext declared_context() {
    using nlohmann::json;
    DeclaredContext c;
    // Comes first because the package information takes its name and version from c.config.
    c.config = or_throw(parse_configuration(json::parse(declared_configuration_json())));
    c.package = PackageInfo{c.config.product_name, c.config.version, "you",
                            "Local-first dictation: hold a hotkey, speak, the text lands where you type.",
                            c.config.product_name};
    c.default_window_icon = default_window_icon();
    c.catalogues = or_throw(parse_catalogues(json::parse(catalogues_json())));
    c.capability = or_throw(resolved_from_json(json::parse(resolved_capability_json())));
    return c;
}

}  // namespace quorvel::shell_context
