#pragma once
// Reading settings files strictly: one JSON value with nothing but white space after it, keys that
// occur twice reported, and typed field reads that fail the whole record on the first wrong type.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel {

struct StrictJson {
    nlohmann::json value;
    // JSON pointers ("/global/timeout_ms", tokens escaped as ~0 and ~1) of keys given more than once
    // in their object. Only a repeated field that a reader asks for fails the record.
    std::vector<std::string> duplicate_keys;
};

// The parser's message on a syntax error.
std::expected<StrictJson, std::string> parse_strict(std::string_view text);

// Reads the fields of one record (a JSON object at `pointer`). Keys not asked for are ignored;
// absent keys leave the target untouched. The first failure sticks and later reads do nothing.
class FieldReader {
public:
    // Fails at once unless `value` is an object. `pointer` is the record's JSON pointer (escaped).
    FieldReader(const nlohmann::json & value, std::string_view struct_name, std::string pointer,
                const std::vector<std::string> & duplicates);

    void boolean(std::string_view key, bool & out);
    void optional_boolean(std::string_view key, std::optional<bool> & out);
    void string(std::string_view key, std::string & out);
    void optional_string(std::string_view key, std::optional<std::string> & out);
    void unsigned64(std::string_view key, std::uint64_t & out);
    void string_map(std::string_view key, std::map<std::string, std::string> & out);
    // Present keys must also exist ("missing field `x`").
    void require(std::string_view key);

    // The value of `key` (nullptr when absent or after a failure) for nested records.
    const nlohmann::json * field(std::string_view key);
    void fail(std::string message);

    bool ok() const { return error_.empty(); }
    const std::string & error() const { return error_; }
    const std::string & pointer() const { return pointer_; }

private:
    const nlohmann::json * find(std::string_view key);

    const nlohmann::json & obj_;
    std::string pointer_;
    const std::vector<std::string> & duplicates_;
    std::string error_;
};

// "string \"x\"", "integer `-1`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_json(const nlohmann::json & v);

}  // namespace quorvel
