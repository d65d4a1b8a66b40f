#pragma once
// The stored replacement dictionary and the two records through which rules arrive from outside.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::replace_dict {

inline constexpr std::size_t kMaxKeyChars = 32;
inline constexpr std::size_t kMaxValueChars = 256;

using Rule = std::pair<std::string, std::string>;
class ReplaceDictConfig;
std::expected<ReplaceDictConfig, std::string> parse_config_strict(std::string_view text);

// Rule text → replacement, in first-insertion order; keys unique.
class ReplaceDictConfig {
public:
    // Stores key and value unchanged. Returns the previous value of the key (none when new), or the
    // length-limit text ("键过长(最大32字符): <key>" / "值过长(最大256字符): <value>").
    std::expected<std::optional<std::string>, std::string> insert(std::string key, std::string value);

    const std::vector<Rule> & rules() const { return rules_; }
    std::size_t size() const { return rules_.size(); }
    bool empty() const { return rules_.empty(); }
    bool contains(std::string_view key) const;

    // {"replace_map": {...}} in map order: the file's form.
    nlohmann::ordered_json to_json() const;
    // What the commands answer: the file's form and "replace_rules", the same rules as a list of
    // [key, value] pairs. A page's JSON reader puts integer-like keys ("2", "10") of an object
    // first; a list keeps every rule in its place.
    nlohmann::ordered_json to_answer() const;
    // The written form of the file: two-space indent, LF, no final line break.
    std::string to_pretty() const;
    // Without whitespace, for command results.
    std::string to_compact() const;

    bool operator==(const ReplaceDictConfig & o) const { return rules_ == o.rules_; }

private:
    friend std::expected<ReplaceDictConfig, std::string> parse_config_strict(std::string_view text);
    // Insertion without the length limits: stored files are taken as they are.
    void put(std::string key, std::string value);

    std::vector<Rule> rules_;
    std::unordered_map<std::string, std::size_t> index_;
};

// A rule map whose values may be any JSON value, in its own order.
using JsonRuleList = std::vector<std::pair<std::string, nlohmann::json>>;

// The settings window's save. The page sends `replace_rules`, a list of [key, value] pairs in its
// order; `replace_map` (used when there is no list) arrives as the command argument, whose object
// members are already sorted by the bytes of their keys.
struct SaveReplaceDictPayload {
    JsonRuleList replace_map;
    static std::expected<SaveReplaceDictPayload, std::string> from_json(const nlohmann::json & j);
};

// A file the user imports: `replace_map` required, members kept in the file's order.
struct ReplaceDictImportFile {
    JsonRuleList replace_map;
    static std::expected<ReplaceDictImportFile, std::string> parse(std::string_view text);
};

// A string gives its own text; any other value its compact JSON text (12 → "12", null → "null").
std::string value_text(const nlohmann::json & v);

// Strict reading of a stored file: one object, `replace_map` at most once and an object of strings.
std::expected<ReplaceDictConfig, std::string> parse_config_strict(std::string_view text);
// Recovery reading: salvages what it can; fails only when the text is not JSON at all.
std::expected<ReplaceDictConfig, std::string> parse_config_recovery(std::string_view text);

}  // namespace quorvel::replace_dict
