/*
 * Parses JSON while noting repeated keys, then reads typed fields out of the result.
 * `parse_strict` feeds each parser event to a tracker that records the pointer of every repeated
 * key. `FieldReader` builds the pointer of the key it is asked for and looks it up in that list,
 * so both sides must escape keys through `pointer_token`. A reader's state is its error text: once
 * that is set, further reads return without touching their targets.
 */
#include "json/strict_json.h"

#include <set>

#include <fmt/format.h>

#include "text/json_limits.h"

namespace quorvel {

using nlohmann::json;

namespace {

// A key as one JSON pointer token: "~" and "/" escaped, so an unknown key "global/enabled" at the
// top level never names the field `enabled` inside `global`.
std::string pointer_token(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (char c : key) {
        // One pass over the original characters, so the "~" of an inserted "~1" is not escaped
        // again: "a/b~" becomes "a~1b~0".
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

// The DOM keeps only the last of two equal keys; this remembers that there were two.
struct DuplicateTracker {
    // One open container. Objects use `keys` and `pending_key`, both in escaped form; arrays use
    // `index`, the position of their next element.
    struct Frame {
        bool is_object = false;
        std::string token;  // this container's name inside its parent
        std::set<std::string> keys;
        std::string pending_key;
        std::size_t index = 0;
    };
    std::vector<Frame> stack;
    std::vector<std::string> duplicates;

    std::string pointer() const {
        std::string p;
        // Starts at 1 because frame 0 is the root, whose pointer is the empty text.
        for (std::size_t i = 1; i < stack.size(); ++i) p += "/" + stack[i].token;
        return p;
    }
    // Advances the index when the parent is an array, so it may run only once for each container
    // that starts.
    std::string child_token() {
        if (stack.empty()) return {};
        auto & top = stack.back();
        return top.is_object ? top.pending_key : std::to_string(top.index++);
    }
    // In {"a":[1,{"b":1,"b":2}]} the array gets the token "a", the 1 moves its index to 1, the
    // inner object gets the token "1", and the second "b" is recorded as "/a/1/b".
    bool on(json::parse_event_t event, const json & parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start: {
            Frame f;
            f.is_object = event == json::parse_event_t::object_start;
            // Taken before the push, while the parent is still on top of the stack.
            f.token = child_token();
            stack.push_back(std::move(f));
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!stack.empty()) stack.pop_back();
            break;
        case json::parse_event_t::key: {
            auto & top = stack.back();
            top.pending_key = pointer_token(parsed.get<std::string>());
            // Each repeat adds an entry, so a key given three times is listed twice.
            if (!top.keys.insert(top.pending_key).second) duplicates.push_back(pointer() + "/" + top.pending_key);
            break;
        }
        case json::parse_event_t::value:
            // Containers advance the index in `child_token`; plain values have to do it here, or
            // later elements would get wrong pointers.
            if (!stack.empty() && !stack.back().is_object) ++stack.back().index;
            break;
        }
        // Returning false would make the parser drop the value from the result.
        return true;
    }
};

}  // namespace

std::expected<StrictJson, std::string> parse_strict(std::string_view text) {
    DuplicateTracker tracker;
    // Captured by reference, so the duplicates land in the tracker that is read after the parse.
    auto value = quorvel::text::parse_json_limited<json>(
        text, [&](int, json::parse_event_t ev, json & parsed) { return tracker.on(ev, parsed); });
    if (!value) return std::unexpected(std::move(value.error()));
    return StrictJson{std::move(*value), std::move(tracker.duplicates)};
}

std::string describe_json(const json & v) {
    switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // `dump` adds the quotes and escapes the content, which keeps a text with line breaks on one
    // line.
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return v.type_name();
    }
}

// Keeps references to the value and the duplicate list; both must outlive the reader.
FieldReader::FieldReader(const json & value, std::string_view struct_name, std::string pointer,
                         const std::vector<std::string> & duplicates)
    : obj_(value), pointer_(std::move(pointer)), duplicates_(duplicates) {
    if (!obj_.is_object()) fail(fmt::format("invalid type: {}, expected struct {}", describe_json(obj_), struct_name));
}

void FieldReader::fail(std::string message) {
    // `ok()` goes by this text being empty, so a failure needs a non-empty message to count.
    if (error_.empty()) error_ = std::move(message);
}

const json * FieldReader::find(std::string_view key) {
    if (!ok()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end()) return nullptr;
    // For a record at "/global" the key "timeout_ms" gives "/global/timeout_ms"; for the root
    // record it gives "/timeout_ms".
    const std::string ptr = pointer_ + "/" + pointer_token(key);
    for (const auto & d : duplicates_)
        if (d == ptr) {
            fail(fmt::format("duplicate field `{}`", key));
            return nullptr;
        }
    return &*it;
}

const json * FieldReader::field(std::string_view key) { return find(key); }

void FieldReader::require(std::string_view key) {
    // Tests presence only. A null passes here and is left to the typed read to accept or refuse.
    if (ok() && obj_.find(key) == obj_.end()) fail(fmt::format("missing field `{}`", key));
}

void FieldReader::boolean(std::string_view key, bool & out) {
    const auto * v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean (field `{}`)", describe_json(*v), key));
    out = v->get<bool>();
}

void FieldReader::optional_boolean(std::string_view key, std::optional<bool> & out) {
    const auto * v = find(key);
    if (!v) return;
    if (v->is_null()) {
        // An explicit null clears the target, whereas an absent key leaves its earlier value.
        out.reset();
        return;
    }
    bool b = false;
    boolean(key, b);
    // Without this check a value of the wrong type would store the placeholder false.
    if (ok()) out = b;
}

void FieldReader::string(std::string_view key, std::string & out) {
    const auto * v = find(key);
    if (!v) return;
    if (!v->is_string()) return fail(fmt::format("invalid type: {}, expected a string (field `{}`)", describe_json(*v), key));
    out = v->get<std::string>();
}

void FieldReader::optional_string(std::string_view key, std::optional<std::string> & out) {
    const auto * v = find(key);
    if (!v) return;
    if (v->is_null()) {
        out.reset();
        return;
    }
    std::string s;
    string(key, s);
    if (ok()) out = std::move(s);
}

void FieldReader::unsigned64(std::string_view key, std::uint64_t & out) {
    const auto * v = find(key);
    if (!v) return;
    // Asked first because `is_number_integer` is true for both kinds: 18446744073709551615 read as
    // signed would turn into -1.
    if (v->is_number_unsigned()) {
        out = v->get<std::uint64_t>();
    } else if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        if (i < 0) return fail(fmt::format("invalid value: integer `{}`, expected u64 (field `{}`)", i, key));
        out = static_cast<std::uint64_t>(i);
    } else {
        fail(fmt::format("invalid type: {}, expected u64 (field `{}`)", describe_json(*v), key));
    }
}

void FieldReader::string_map(std::string_view key, std::map<std::string, std::string> & out) {
    const auto * v = find(key);
    if (!v) return;
    if (!v->is_object()) return fail(fmt::format("invalid type: {}, expected a map (field `{}`)", describe_json(*v), key));
    // Filled aside and moved over at the end, so a member that is not a string leaves `out` as it
    // was. On success the old entries are replaced, not merged.
    std::map<std::string, std::string> m;
    for (const auto & [k, val] : v->items()) {
        if (!val.is_string())
            return fail(fmt::format("invalid type: {}, expected a string (field `{}`.`{}`)", describe_json(val), key, k));
        m[k] = val.get<std::string>();
    }
    out = std::move(m);
}

}  // namespace quorvel
