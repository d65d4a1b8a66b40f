/*
 * Decides whether a window may make a plug-in call, from permission data read as JSON.
 * parse_catalogues and parse_capability build the two inputs, resolve flattens them into grant
 * entries keyed by call name, and Authority looks calls up in those maps. The flattened result can
 * also pass through to_json and resolved_from_json, so a check can run without the catalogues. A
 * wrong JSON type throws inside the helpers, and the public parsers turn that into error text with
 * a prefix of their own.
 */
#include "shell_context/capability.h"

#include <algorithm>
#include <functional>
#include <set>

#include <fmt/format.h>

namespace quorvel::shell_context {

using nlohmann::json;

namespace {

// Permission ids use hyphens where commands use underscores: start_dragging gives start-dragging,
// from which allow-start-dragging is built.
std::string hyphenated(std::string_view command) {
    std::string out(command);
    std::replace(out.begin(), out.end(), '_', '-');
    return out;
}

// An absent or null key gives an empty list, and so does a doc that is not an object, since find
// then returns end. A value of another type throws a json exception, so this has to be called
// inside a try block.
std::vector<std::string> strings(const json & doc, const char * key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    return it->get<std::vector<std::string>>();
}

std::vector<json> objects(const json & doc, const char * key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    return it->get<std::vector<json>>();
}

// "core:window:allow-start-dragging" -> ("core:window", "allow-start-dragging").
std::pair<std::string, std::string> split_grant(std::string_view grant) {
    // The last colon separates, because a key may contain colons itself. Without a colon the whole
    // text is the key: "fs" gives ("fs", "default"). "core:window" therefore means the id window
    // of the key core; the default set of core:window has to be written core:window:default.
    const auto colon = grant.rfind(':');
    if (colon == std::string_view::npos) return {std::string(grant), "default"};
    return {std::string(grant.substr(0, colon)), std::string(grant.substr(colon + 1))};
}

}  // namespace

std::expected<std::map<std::string, Catalogue>, std::string> parse_catalogues(const json & doc) {
    if (!doc.is_object()) return std::unexpected(std::string("catalogues: not an object"));
    std::map<std::string, Catalogue> out;
    try {
        for (const auto & [key, c] : doc.items()) {
            if (key.starts_with("_")) continue;
            Catalogue cat;
            cat.key = key;
            // Each command yields an allow- and a deny- permission. Their lists keep the
            // underscore spelling, because call_name uses the command unchanged.
            for (const auto & cmd : strings(c, "commands")) {
                const auto id = hyphenated(cmd);
                cat.permissions["allow-" + id] = Permission{"allow-" + id, {cmd}, {}, {}, {}, {}};
                cat.permissions["deny-" + id] = Permission{"deny-" + id, {}, {cmd}, {}, {}, {}};
            }
            if (auto it = c.find("permissions"); it != c.end())
                for (const auto & [id, p] : it->items()) {
                    Permission perm{id, strings(p, "allow"), strings(p, "deny"), {}, {}, strings(p, "platforms")};
                    if (auto s = p.find("scope"); s != p.end()) {
                        perm.scope_allow = objects(*s, "allow");
                        perm.scope_deny = objects(*s, "deny");
                    }
                    // Assignment lets a permission written out under an id such as allow-exists
                    // replace the generated one, so this loop has to follow the one over the
                    // commands.
                    cat.permissions[id] = std::move(perm);
                }
            if (auto it = c.find("sets"); it != c.end())
                for (const auto & [id, members] : it->items()) cat.sets[id] = members.get<std::vector<std::string>>();
            cat.default_set = strings(c, "default");
            out.emplace(key, std::move(cat));
        }
    } catch (const json::exception & e) {
        return std::unexpected(fmt::format("catalogues: {}", e.what()));
    }
    return out;
}

// Only identifier is required: at throws when it is missing, while absent lists stay empty. Grants
// are kept as plain text here; whether they name anything comes out in resolve.
std::expected<Capability, std::string> parse_capability(const json & doc) {
    try {
        Capability c;
        c.identifier = doc.at("identifier").get<std::string>();
        c.windows = strings(doc, "windows");
        c.webviews = strings(doc, "webviews");
        if (auto it = doc.find("remote"); it != doc.end()) c.remote_urls = strings(*it, "urls");
        c.permissions = strings(doc, "permissions");
        return c;
    } catch (const json::exception & e) {
        return std::unexpected(fmt::format("capability: {}", e.what()));
    }
}

std::string call_name(std::string_view key, std::string_view command) {
    if (key.starts_with("core:")) key.remove_prefix(5);
    return fmt::format("plugin:{}|{}", key, command);
}

std::expected<ResolvedCapability, std::string> resolve(const std::map<std::string, Catalogue> & catalogues,
                                                       const Capability & capability) {
    ResolvedCapability out;
    GrantEntry entry;
    // One entry is built for the whole capability and copied under each command it reaches. A
    // single remote URL makes it an entry for remote callers only, because allows compares this
    // flag for equality.
    entry.local = capability.remote_urls.empty();
    entry.remote_urls = capability.remote_urls;
    entry.windows = capability.windows;
    entry.webviews = capability.webviews;

    // Expands one reference into (key, permission) pairs; `seen` stops a set that names itself.
    std::vector<std::pair<std::string, const Permission *>> permissions;
    std::set<std::string> seen;
    // Held in a std::function because the lambda calls itself through members. An id is tried as
    // the word default, then as a set, then as a permission, so a set hides a permission of the
    // same name.
    std::function<std::expected<void, std::string>(const std::string &, const std::string &)> expand =
        [&](const std::string & key, const std::string & id) -> std::expected<void, std::string> {
        auto cat = catalogues.find(key);
        if (cat == catalogues.end()) return std::unexpected(fmt::format("unknown plug-in key `{}`", key));
        // A repeat counts as success. Besides ending cycles, this records a permission once when
        // two sets of the same grant both contain it.
        if (!seen.insert(key + ":" + id).second) return {};
        auto members = [&](const std::vector<std::string> & list) -> std::expected<void, std::string> {
            // A member without a colon stays in the current key: inside core:window, allow-title
            // means core:window:allow-title. The first member that fails ends the whole expansion.
            for (const auto & m : list) {
                // A member written key:id names a permission of another catalogue.
                auto [mk, mid] = m.find(':') == std::string::npos ? std::pair{key, m} : split_grant(m);
                if (auto r = expand(mk, mid); !r) return r;
            }
            return {};
        };
        if (id == "default") return members(cat->second.default_set);
        if (auto s = cat->second.sets.find(id); s != cat->second.sets.end()) return members(s->second);
        if (auto p = cat->second.permissions.find(id); p != cat->second.permissions.end()) {
            permissions.emplace_back(key, &p->second);
            return {};
        }
        return std::unexpected(fmt::format("`{}:{}` names no permission or set", key, id));
    };
    for (const auto & grant : capability.permissions) {
        auto [key, id] = split_grant(grant);
        // Every grant adds its entries, even one that another grant already reached.
        seen.clear();
        if (auto r = expand(key, id); !r) return std::unexpected(fmt::format("grant `{}`: {}", grant, r.error()));
    }
    // The collected pointers refer into catalogues, which must stay unchanged until this loop is
    // done. out receives copies, so the result does not depend on the catalogues afterwards.
    for (const auto & [key, p] : permissions) {
        for (const auto & cmd : p->allow) out.allowed[call_name(key, cmd)].push_back(entry);
        for (const auto & cmd : p->deny) out.denied[call_name(key, cmd)].push_back(entry);
        // Without commands there is no call name to file the scope under, so it goes to the key.
        // Several such permissions of one key add up in the order in which the grants reached
        // them.
        if (p->allow.empty() && p->deny.empty()) {
            auto & scope = out.global_scopes[key];
            scope.allow.insert(scope.allow.end(), p->scope_allow.begin(), p->scope_allow.end());
            scope.deny.insert(scope.deny.end(), p->scope_deny.begin(), p->scope_deny.end());
        }
    }
    return out;
}

namespace {

// An absent scope id is written as null, not left out, because entries_from fetches it with at,
// which throws on a missing key.
json entries_json(const std::map<std::string, std::vector<GrantEntry>> & m) {
    json out = json::object();
    for (const auto & [call, entries] : m) {
        json list = json::array();
        for (const auto & e : entries)
            list.push_back({{"local", e.local},
                            {"remoteUrls", e.remote_urls},
                            {"windows", e.windows},
                            {"webviews", e.webviews},
                            {"scopeId", e.scope_id ? json(*e.scope_id) : json()}});
        out[call] = std::move(list);
    }
    return out;
}

json scopes_json(const std::map<std::string, Scopes> & m) {
    json out = json::object();
    for (const auto & [k, s] : m) out[k] = {{"allow", s.allow}, {"deny", s.deny}};
    return out;
}

// Reads back what entries_json writes and needs all five keys in each entry. A call with an empty
// list gets no map entry; allows treats both cases alike.
std::map<std::string, std::vector<GrantEntry>> entries_from(const json & doc) {
    std::map<std::string, std::vector<GrantEntry>> out;
    for (const auto & [call, list] : doc.items())
        for (const auto & e : list) {
            GrantEntry g;
            g.local = e.at("local").get<bool>();
            g.remote_urls = e.at("remoteUrls").get<std::vector<std::string>>();
            g.windows = e.at("windows").get<std::vector<std::string>>();
            g.webviews = e.at("webviews").get<std::vector<std::string>>();
            if (!e.at("scopeId").is_null()) g.scope_id = e.at("scopeId").get<std::string>();
            out[call].push_back(std::move(g));
        }
    return out;
}

// A scope with two empty lists is kept, unlike an empty call list in entries_from, because the
// assignment creates the map entry.
std::map<std::string, Scopes> scopes_from(const json & doc) {
    std::map<std::string, Scopes> out;
    for (const auto & [k, s] : doc.items())
        out[k] = Scopes{s.at("allow").get<std::vector<json>>(), s.at("deny").get<std::vector<json>>()};
    return out;
}

}  // namespace

json to_json(const ResolvedCapability & r) {
    return {{"allowed", entries_json(r.allowed)},
            {"denied", entries_json(r.denied)},
            {"commandScopes", scopes_json(r.command_scopes)},
            {"globalScopes", scopes_json(r.global_scopes)}};
}

std::expected<ResolvedCapability, std::string> resolved_from_json(const json & doc) {
    try {
        return ResolvedCapability{entries_from(doc.at("allowed")), entries_from(doc.at("denied")),
                                  scopes_from(doc.at("commandScopes")), scopes_from(doc.at("globalScopes"))};
    } catch (const json::exception & e) {
        return std::unexpected(fmt::format("resolved capability: {}", e.what()));
    }
}

// The pattern has to cover the whole label: main does not match main-2, since label text is left
// when the pattern runs out.
bool label_matches(std::string_view pattern, std::string_view label) {
    // Glob with '*' only: the longest pattern here is a plain label.
    if (pattern.empty()) return label.empty();
    // A star tries each remainder of the label, from all of it down to the empty one at i ==
    // label.size(), so main* matches main as well as main-2.
    if (pattern.front() == '*') {
        for (std::size_t i = 0; i <= label.size(); ++i)
            if (label_matches(pattern.substr(1), label.substr(i))) return true;
        return false;
    }
    return !label.empty() && pattern.front() == label.front() && label_matches(pattern.substr(1), label.substr(1));
}

bool Authority::allows(std::string_view call, std::string_view window_label, bool local) const {
    if (!call.starts_with("plugin:")) return true;
    auto matches = [&](const std::map<std::string, std::vector<GrantEntry>> & m) {
        auto it = m.find(std::string(call));
        if (it == m.end()) return false;
        // Origin and window must fit in the same entry, so an entry with no window patterns
        // matches nothing.
        return std::any_of(it->second.begin(), it->second.end(), [&](const GrantEntry & e) {
            return e.local == local &&
                   std::any_of(e.windows.begin(), e.windows.end(), [&](const std::string & w) { return label_matches(w, window_label); });
        });
    };
    // Denials are looked up first and win over a matching allowance. A plug-in call found in
    // neither map is refused.
    if (matches(resolved_.denied)) return false;
    return matches(resolved_.allowed);
}

std::string Authority::refusal(std::string_view call) { return fmt::format("Command {} not allowed by ACL", call); }

}  // namespace quorvel::shell_context
