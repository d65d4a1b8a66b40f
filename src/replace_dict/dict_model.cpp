#include "replace_dict/dict_model.h"

#include <fmt/format.h>

#include "text/json_limits.h"
#include "text/utf8.h"

namespace quorvel::replace_dict {
namespace {

using ordered = nlohmann::ordered_json;

bool starts_with_bom(std::string_view t) { return t.starts_with("\xEF\xBB\xBF"); }

// The JSON reader skips a byte-order mark on its own; our files must not start with one.
std::string bom_error() { return "expected value at line 1 column 1 (byte-order mark)"; }

// Takes either JSON flavour as it is: converting one into the other copies the whole document.
template <class Json> std::string type_error(const Json & v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}

// Parses one JSON value with nothing but whitespace around it, keeping object members in the
// text's order (a repeated member keeps its first place and takes the later value), and counts
// how often `replace_map` occurs in the root object.
std::expected<ordered, std::string> parse_ordered(std::string_view text, int & replace_map_count) {
    if (starts_with_bom(text)) return std::unexpected(bom_error());
    replace_map_count = 0;
    auto cb = [&](int depth, ordered::parse_event_t ev, ordered & parsed) {
        if (ev == ordered::parse_event_t::key && depth == 1 && parsed == "replace_map") ++replace_map_count;
        return true;
    };
    return quorvel::text::parse_json_limited<ordered>(text, cb);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> ReplaceDictConfig::insert(std::string key, std::string value) {
    if (text::char_count(key) > kMaxKeyChars) return std::unexpected(fmt::format("键过长(最大{}字符): {}", kMaxKeyChars, key));
    if (text::char_count(value) > kMaxValueChars)
        return std::unexpected(fmt::format("值过长(最大{}字符): {}", kMaxValueChars, value));
    if (auto it = index_.find(key); it != index_.end()) {
        auto previous = std::exchange(rules_[it->second].second, std::move(value));
        return std::optional<std::string>(std::move(previous));
    }
    put(std::move(key), std::move(value));
    return std::optional<std::string>{};
}

void ReplaceDictConfig::put(std::string key, std::string value) {
    if (auto it = index_.find(key); it != index_.end()) {
        rules_[it->second].second = std::move(value);
        return;
    }
    index_.emplace(key, rules_.size());
    rules_.emplace_back(std::move(key), std::move(value));
}

bool ReplaceDictConfig::contains(std::string_view key) const { return index_.contains(std::string(key)); }

nlohmann::ordered_json ReplaceDictConfig::to_json() const {
    ordered map = ordered::object();
    for (const auto & [k, v] : rules_) map[k] = v;
    ordered root = ordered::object();
    root["replace_map"] = std::move(map);
    return root;
}

nlohmann::ordered_json ReplaceDictConfig::to_answer() const {
    auto root = to_json();
    ordered list = ordered::array();
    for (const auto & [k, v] : rules_) list.push_back(ordered::array({k, v}));
    root["replace_rules"] = std::move(list);
    return root;
}

std::string ReplaceDictConfig::to_pretty() const { return to_json().dump(2); }
std::string ReplaceDictConfig::to_compact() const { return to_json().dump(); }

std::string value_text(const nlohmann::json & v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::expected<SaveReplaceDictPayload, std::string> SaveReplaceDictPayload::from_json(const nlohmann::json & j) {
    if (!j.is_object()) return std::unexpected(type_error(j, "struct SaveReplaceDictPayload"));
    SaveReplaceDictPayload p;
    if (auto rules = j.find("replace_rules"); rules != j.end()) {
        if (!rules->is_array()) return std::unexpected(type_error(*rules, "a list of [key, value] pairs"));
        for (const auto & pair : *rules) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string())
                return std::unexpected(type_error(pair, "a [key, value] pair with a string key"));
            p.replace_map.emplace_back(pair[0].get<std::string>(), pair[1]);
        }
        return p;
    }
    auto it = j.find("replace_map");
    if (it == j.end()) return p;
    if (!it->is_object()) return std::unexpected(type_error(*it, "a map"));
    for (auto m = it->begin(); m != it->end(); ++m) p.replace_map.emplace_back(m.key(), m.value());
    return p;
}

std::expected<ReplaceDictImportFile, std::string> ReplaceDictImportFile::parse(std::string_view text) {
    int count = 0;
    auto root = parse_ordered(text, count);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected(type_error(*root, "struct ReplaceDictImportFile"));
    if (count > 1) return std::unexpected("duplicate field `replace_map`");
    auto it = root->find("replace_map");
    if (it == root->end()) return std::unexpected("missing field `replace_map`");
    if (!it->is_object()) return std::unexpected(type_error(*it, "a map"));
    ReplaceDictImportFile f;
    for (auto m = it->begin(); m != it->end(); ++m) f.replace_map.emplace_back(m.key(), nlohmann::json(m.value()));
    return f;
}

std::expected<ReplaceDictConfig, std::string> parse_config_strict(std::string_view text) {
    int count = 0;
    auto root = parse_ordered(text, count);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected(type_error(*root, "struct ReplaceDictConfig"));
    if (count > 1) return std::unexpected("duplicate field `replace_map`");
    ReplaceDictConfig config;
    auto it = root->find("replace_map");
    if (it == root->end()) return config;
    if (!it->is_object()) return std::unexpected(type_error(*it, "a map"));
    for (auto m = it->begin(); m != it->end(); ++m) {
        if (!m.value().is_string()) return std::unexpected(type_error(m.value(), "a string"));
        config.put(m.key(), m.value().get<std::string>());  // no length test on stored files
    }
    return config;
}

std::expected<ReplaceDictConfig, std::string> parse_config_recovery(std::string_view text) {
    if (starts_with_bom(text)) return std::unexpected(bom_error());
    // Sorted members: the recovery walk goes in byte order of the names.
    auto parsed = quorvel::text::parse_json_limited<nlohmann::json>(text);
    if (!parsed) return std::unexpected(parsed.error());
    const nlohmann::json & root = *parsed;
    ReplaceDictConfig config;
    if (!root.is_object()) return config;
    auto it = root.find("replace_map");
    if (it == root.end() || !it->is_object()) return config;
    for (auto m = it->begin(); m != it->end(); ++m) (void)config.insert(m.key(), value_text(m.value()));  // refused rules drop
    return config;
}

}  // namespace quorvel::replace_dict
