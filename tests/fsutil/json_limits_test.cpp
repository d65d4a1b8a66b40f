/*
 * Tests the nesting limit on JSON text. One test calls the bracket scan directly and checks the
 * position it reports; the other goes through parse_json_limited, where text at the limit parses
 * as usual, deeper text gives the limit's message and malformed text still gives the parser's own.
 */
#include "text/json_limits.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvel::text {
namespace {

// Matching brackets: nested(2) is [[]], and opening bracket n sits at column n.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonLimits, DepthIsCountedOutsideStringsOnly) {
    // Columns count from 1. In the last row the closers leave the depth at 0, so column 5 makes it
    // 1 and column 6 makes it 2, past the cap of 1; a count gone to -4 would miss it.
    const struct {
        const char * what;
        std::string text;
        std::size_t max;
        std::optional<std::size_t> column;  // of the first bracket past `max`; none: within
    } cases[] = {
        {"at the cap", nested(4), 4, std::nullopt},
        {"one past", nested(5), 4, 5},
        {"objects count", R"({"a":{"b":{"c":[1]}}})", 3, 16},
        {"siblings do not add up", "[[1],[2],[3],[4],[5]]", 2, std::nullopt},
        {"brackets in strings", R"(["[[[[[", "{{{{"])", 1, std::nullopt},
        {"escaped quote stays in the string", R"(["\"[[[["])", 1, std::nullopt},
        {"escaped backslash ends it", R"(["\\", [[]]])", 2, 9},
        {"unbalanced closers never go below zero", "]]]][[", 1, 6},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto e = find_json_depth_error(c.text, c.max);
        ASSERT_EQ(e.has_value(), c.column.has_value());
        if (e) {
            EXPECT_EQ(e->column, *c.column);
        }
    }
    const auto line = find_json_depth_error("{\n  \"k\": [[\n[]]]}", 3);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->line, 3u);
    EXPECT_EQ(line->column, 1u);
}

TEST(JsonLimits, ParseRefusesDeepDocumentsAndKeepsTheParsersOwnErrors) {
    EXPECT_EQ(parse_json_limited<nlohmann::json>(nested(kMaxJsonDepth)).value(),
              nlohmann::json::parse(nested(kMaxJsonDepth)));
    auto deep = parse_json_limited<nlohmann::ordered_json>(nested(400'000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error(), "nesting deeper than 128 levels at line 1, column 129");
    auto broken = parse_json_limited<nlohmann::json>("{\"a\": }");
    ASSERT_FALSE(broken);
    EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
    // The callback still sees every event.
    int keys = 0;
    auto counted = parse_json_limited<nlohmann::json>(R"({"a":1,"b":{"c":2}})", [&](int, nlohmann::json::parse_event_t ev,
                                                                                       nlohmann::json &) {
        // Adds 1 for each of a, b and c; returning true keeps the value.
        keys += ev == nlohmann::json::parse_event_t::key;
        return true;
    });
    ASSERT_TRUE(counted);
    EXPECT_EQ(keys, 3);
}

}  // namespace
}  // namespace quorvel::text
