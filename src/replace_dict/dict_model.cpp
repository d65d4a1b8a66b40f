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

std::string type_error(const nlohmann::json & v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", v.type_name(), expected);
}
std::string type_error(nlohmann::json::value_t t, std::string_view expected) { return type_error(nlohmann::json(t), expected); }

// What both readers of a rule file need of it, taken in one pass over the text: the root's type,
// how often the root object names `replace_map`, the type of the first `replace_map` and, when it
// is an object, its members. A repeated member keeps its first place and takes the later value, as
// the JSON library's ordered objects do; those find a member by scanning every earlier one, which
// made a file of 100,000 rules take seconds, so the members are found through a hash here.
struct RuleMapDocument {
    nlohmann::json::value_t root = nlohmann::json::value_t::discarded;
    int replace_map_count = 0;
    nlohmann::json::value_t map = nlohmann::json::value_t::discarded;
    JsonRuleList members;
};

// SAX handler building a RuleMapDocument. Values outside `replace_map` are skipped, not built.
class RuleMapReader {
public:
    using Json = nlohmann::json;
    RuleMapDocument doc;

    bool null() { return scalar(Json(nullptr)); }
    bool boolean(bool v) { return scalar(Json(v)); }
    bool number_integer(Json::number_integer_t v) { return scalar(Json(v)); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(Json(v)); }
    bool number_float(Json::number_float_t v, const std::string &) { return scalar(Json(v)); }
    bool string(std::string & v) { return scalar(Json(std::move(v))); }
    bool binary(Json::binary_t & v) { return scalar(Json(std::move(v))); }
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string & k) {
        if (!building_.empty()) {
            key_ = std::move(k);
        } else if (depth_ == 1) {
            map_value_next_ = k == "replace_map" && ++doc.replace_map_count == 1;
        } else if (in_map_ && depth_ == 2) {
            member_key_ = std::move(k);
        }
        return true;
    }
    [[noreturn]] bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception & e) { throw e; }

private:
    // Where a value that begins now belongs.
    enum class Slot { Root, Map, Member, Nested, Skipped };
    Slot slot() const {
        if (!building_.empty()) return Slot::Nested;
        if (depth_ == 0) return Slot::Root;
        if (depth_ == 1 && map_value_next_) return Slot::Map;
        if (in_map_ && depth_ == 2) return Slot::Member;
        return Slot::Skipped;
    }

    bool scalar(Json v) {
        switch (slot()) {
        case Slot::Root: doc.root = v.type(); break;
        case Slot::Map:
            doc.map = v.type();
            map_value_next_ = false;
            break;
        case Slot::Member: put_member(std::move(v)); break;
        case Slot::Nested: place(std::move(v)); break;
        case Slot::Skipped: break;
        }
        return true;
    }

    bool open(Json container) {
        switch (slot()) {
        case Slot::Root: doc.root = container.type(); break;
        case Slot::Map:
            doc.map = container.type();
            map_value_next_ = false;
            in_map_ = container.is_object();
            break;
        case Slot::Member:
            tree_ = std::move(container);
            building_.push_back(&tree_);
            break;
        case Slot::Nested: building_.push_back(&place(std::move(container))); break;
        case Slot::Skipped: break;
        }
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        if (!building_.empty()) {
            building_.pop_back();
            if (building_.empty()) put_member(std::move(tree_));
        } else if (in_map_ && depth_ == 1) {
            in_map_ = false;
        }
        return true;
    }

    // Into the innermost container being built; a repeated name in an object takes the later value.
    Json & place(Json v) {
        Json & parent = *building_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return parent.back();
        }
        return parent[key_] = std::move(v);
    }

    void put_member(Json v) {
        auto [it, fresh] = index_.try_emplace(member_key_, doc.members.size());
        if (fresh) doc.members.emplace_back(std::move(member_key_), std::move(v));
        else doc.members[it->second].second = std::move(v);
    }

    std::size_t depth_ = 0;  // containers open around the next event
    bool map_value_next_ = false;
    bool in_map_ = false;
    std::string member_key_;        // of the member being read
    std::string key_;               // of the next value inside it
    Json tree_;                     // a member value with containers, while it is read
    std::vector<Json *> building_;  // its open containers, innermost last
    std::unordered_map<std::string, std::size_t> index_;
};

// Nothing but whitespace may surround the one JSON value; no byte-order mark.
std::expected<RuleMapDocument, std::string> read_rule_map(std::string_view text) {
    if (starts_with_bom(text)) return std::unexpected(bom_error());
    RuleMapReader reader;
    if (auto r = quorvel::text::sax_parse_limited(text, reader); !r) return std::unexpected(r.error());
    return std::move(reader.doc);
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
    // Keys are unique already: append, instead of the ordered object's insert, which scans every
    // earlier member (100,000 rules took seconds to save).
    auto & members = static_cast<ordered::object_t::Container &>(map.get_ref<ordered::object_t &>());
    members.reserve(rules_.size());
    for (const auto & [k, v] : rules_) members.emplace_back(k, v);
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
    auto doc = read_rule_map(text);
    if (!doc) return std::unexpected(doc.error());
    if (doc->root != nlohmann::json::value_t::object) return std::unexpected(type_error(doc->root, "struct ReplaceDictImportFile"));
    if (doc->replace_map_count > 1) return std::unexpected("duplicate field `replace_map`");
    if (doc->replace_map_count == 0) return std::unexpected("missing field `replace_map`");
    if (doc->map != nlohmann::json::value_t::object) return std::unexpected(type_error(doc->map, "a map"));
    return ReplaceDictImportFile{std::move(doc->members)};
}

std::expected<ReplaceDictConfig, std::string> parse_config_strict(std::string_view text) {
    auto doc = read_rule_map(text);
    if (!doc) return std::unexpected(doc.error());
    if (doc->root != nlohmann::json::value_t::object) return std::unexpected(type_error(doc->root, "struct ReplaceDictConfig"));
    if (doc->replace_map_count > 1) return std::unexpected("duplicate field `replace_map`");
    ReplaceDictConfig config;
    if (doc->replace_map_count == 0) return config;
    if (doc->map != nlohmann::json::value_t::object) return std::unexpected(type_error(doc->map, "a map"));
    for (auto & [key, value] : doc->members) {
        if (!value.is_string()) return std::unexpected(type_error(value, "a string"));
        config.put(std::move(key), std::move(value.get_ref<std::string &>()));  // no length test on stored files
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
