#pragma once
// The shell plug-ins' permission catalogues, the app's capability over them and the access
// authority built from the two: which "plugin:<name>|<command>" call a window may make.
//
// A grant names "<key>:<permission or set>", "default" being the key's default set. Resolution
// expands sets (recursively), turns every allowed command into a grant entry under its call name,
// and hands scope entries of command-less permissions to the key's global scope.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::shell_context {

struct Permission {
    std::string identifier;
    std::vector<std::string> allow, deny;  // commands
    std::vector<nlohmann::json> scope_allow, scope_deny;
    std::vector<std::string> platforms;  // empty: every platform
};

struct Catalogue {
    std::string key;
    std::map<std::string, Permission> permissions;
    std::map<std::string, std::vector<std::string>> sets;
    std::vector<std::string> default_set;
};

struct Capability {
    std::string identifier;
    std::vector<std::string> windows;  // label patterns ("*" matches any run of characters)
    std::vector<std::string> webviews;
    std::vector<std::string> remote_urls;  // none: only the app's own pages
    std::vector<std::string> permissions;  // grants
};

struct GrantEntry {
    bool local = true;  // the app's own pages (else `remote_urls`)
    std::vector<std::string> remote_urls;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<std::string> scope_id;
    bool operator==(const GrantEntry &) const = default;
};

struct Scopes {
    std::vector<nlohmann::json> allow, deny;
    bool operator==(const Scopes &) const = default;
};

struct ResolvedCapability {
    std::map<std::string, std::vector<GrantEntry>> allowed, denied;  // by call name
    std::map<std::string, Scopes> command_scopes;                    // by scope id
    std::map<std::string, Scopes> global_scopes;                     // by plug-in key
};

// Catalogues as shell/permissions.json writes them; keys beginning with "_" are comments.
std::expected<std::map<std::string, Catalogue>, std::string> parse_catalogues(const nlohmann::json & doc);
std::expected<Capability, std::string> parse_capability(const nlohmann::json & doc);

// "plugin:window|title" for (core:window, title); "plugin:fs|exists" for (fs, exists).
std::string call_name(std::string_view key, std::string_view command);

// Fails naming the first grant or set member that names nothing.
std::expected<ResolvedCapability, std::string> resolve(const std::map<std::string, Catalogue> & catalogues,
                                                       const Capability & capability);

nlohmann::json to_json(const ResolvedCapability & r);
std::expected<ResolvedCapability, std::string> resolved_from_json(const nlohmann::json & doc);

// The check the shell makes before a plug-in sees a call. `local`: the caller is one of the app's
// own pages. Calls that are not plug-in calls pass: the app's own commands carry no permission.
class Authority {
public:
    explicit Authority(ResolvedCapability resolved) : resolved_(std::move(resolved)) {}
    bool allows(std::string_view call, std::string_view window_label, bool local = true) const;
    // The refusal text the caller's request fails with.
    static std::string refusal(std::string_view call);
    const ResolvedCapability & resolved() const { return resolved_; }

private:
    ResolvedCapability resolved_;
};

bool label_matches(std::string_view pattern, std::string_view label);

}  // namespace quorvel::shell_context
