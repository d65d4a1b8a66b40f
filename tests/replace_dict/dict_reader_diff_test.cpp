// The one-pass readers of a rule file against the readers as first written over the JSON library's
// ordered objects (slow: each member is found by scanning the earlier ones, but plainly right).
// Rules, their order and every error text must be the same, for hand-made corner cases and for
// seeded mutations of files that hold them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mutator.h"
#include "replace_dict/dict_model.h"
#include "text/json_limits.h"

using namespace quorvel::replace_dict;
using ordered = nlohmann::ordered_json;

namespace {

// Both readers share this wording, and expect_same compares it letter by letter.
std::string type_error(const ordered & v, std::string_view expected) {
    return "invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected);
}

// Parses the whole text and counts the replace_map members of the root. The count is taken during
// parsing because the finished object holds one entry per name and no longer shows a repeat.
std::expected<ordered, std::string> reference_parse(std::string_view text, int & replace_map_count) {
    // The mark is refused here, with a text of its own, before the JSON library sees the bytes.
    if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected("expected value at line 1 column 1 (byte-order mark)");
    replace_map_count = 0;
    auto cb = [&](int depth, ordered::parse_event_t ev, ordered & parsed) {
        // Depth 1 is a key of the root object, so a replace_map nested in "other" is not counted.
        if (ev == ordered::parse_event_t::key && depth == 1 && parsed == "replace_map") ++replace_map_count;
        // Returning true keeps the value; the callback only counts and drops nothing.
        return true;
    };
    return quorvel::text::parse_json_limited<ordered>(text, cb);
}

// The order of the checks decides which error is reported when several apply: syntax, root type,
// repeated replace_map, then its type. A file with two replace_map members, the second being 3,
// therefore reports the duplicate, not the wrong type.
std::expected<std::vector<Rule>, std::string> reference_strict(std::string_view text) {
    int count = 0;
    auto root = reference_parse(text, count);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected(type_error(*root, "struct ReplaceDictConfig"));
    if (count > 1) return std::unexpected("duplicate field `replace_map`");
    std::vector<Rule> rules;
    auto it = root->find("replace_map");
    // A missing replace_map gives an empty list here, unlike in reference_import.
    if (it == root->end()) return rules;
    if (!it->is_object()) return std::unexpected(type_error(*it, "a map"));
    // A repeated key keeps its first place with its last value, and only that final value is
    // checked: a=1, b="2", a="3" passes as a=3, b=2. The first value in this order that is not a
    // string names the error.
    for (auto m = it->begin(); m != it->end(); ++m) {
        if (!m.value().is_string()) return std::unexpected(type_error(m.value(), "a string"));
        rules.emplace_back(m.key(), m.value().get<std::string>());
    }
    return rules;
}

// Follows the same order of checks as the strict reader, but replace_map must be present, and rule
// values may be of any JSON kind.
std::expected<JsonRuleList, std::string> reference_import(std::string_view text) {
    int count = 0;
    auto root = reference_parse(text, count);
    if (!root) return std::unexpected(root.error());
    if (!root->is_object()) return std::unexpected(type_error(*root, "struct ReplaceDictImportFile"));
    if (count > 1) return std::unexpected("duplicate field `replace_map`");
    auto it = root->find("replace_map");
    if (it == root->end()) return std::unexpected("missing field `replace_map`");
    if (!it->is_object()) return std::unexpected(type_error(*it, "a map"));
    JsonRuleList rules;
    // The change to nlohmann::json sorts the members of nested objects; the rules themselves stay
    // in file order.
    for (auto m = it->begin(); m != it->end(); ++m) rules.emplace_back(m.key(), nlohmann::json(m.value()));
    return rules;
}

// Compares both readers with their references on one text. The failure message is built only when
// the two sides disagree, so exactly one of them holds an error to print. An ASSERT here leaves
// this function, not the calling test.
void expect_same(const std::string & text) {
    const auto want_strict = reference_strict(text);
    const auto got_strict = parse_config_strict(text);
    ASSERT_EQ(got_strict.has_value(), want_strict.has_value()) << (got_strict ? want_strict.error() : got_strict.error());
    if (got_strict) EXPECT_EQ(got_strict->rules(), *want_strict);
    else EXPECT_EQ(got_strict.error(), want_strict.error());

    const auto want_import = reference_import(text);
    const auto got_import = ReplaceDictImportFile::parse(text);
    ASSERT_EQ(got_import.has_value(), want_import.has_value()) << (got_import ? want_import.error() : got_import.error());
    if (got_import) EXPECT_EQ(got_import->replace_map, *want_import);
    else EXPECT_EQ(got_import.error(), want_import.error());
}

// Beside plain files, the list holds repeated keys on each level, replace_map at other depths and
// of other types, numbers at the edge (the largest unsigned 64-bit integer, and 1e999, which no
// double can hold), and texts that are blank, cut short or followed by extra characters.
const char * const kCases[] = {
    R"({"replace_map":{"b":"x","a":"y"}})",
    R"({"replace_map":{"a":"1","b":"2","a":"3"}})",
    R"({"replace_map":{"a":1,"b":"2","a":"3"}})",          // a later string mends an earlier number
    R"({"replace_map":{"a":"1","b":"2","a":[3]}})",        // and a later array spoils a string
    R"({"replace_map":{"n":null,"t":true,"f":1.5e3,"u":18446744073709551615,"i":-4,"o":{"k":[1,{"z":0,"z":2}],"a":{}}}})",
    R"({"replace_map":{"o":{"x":{"y":[[],[{}]]}},"p":"q"}})",
    R"({"other":{"replace_map":{"a":"b"}},"replace_map":{"c":"d"}})",
    R"({"other":[{"replace_map":1}],"replace_map":{"c":"d"},"tail":{"x":[1,2]}})",
    R"({"replace_map":{"a":"1"},"replace_map":{"b":"2"}})",
    R"({"replace_map":{"a":"1"},"x":1,"replace_map":3})",
    R"({"replace_map":null})",
    R"({"replace_map":[1,{"replace_map":{}}]})",
    R"({"replace_map":"text"})",
    R"({"replace_map":{}})",
    R"({"other":1})",
    R"({})",
    "[1]",
    "\"s\"",
    "12",
    "null",
    "",
    "   ",
    "\xEF\xBB\xBF{\"replace_map\":{}}",
    R"({"replace_map":{}} x)",
    R"({"replace_map":{"a":"b",}})",
    R"({"replace_map":{"a":1e999}})",
    R"({"replace_map":{"\u00e9\ud83d\ude00":"\n\t\"\\"}})",
    R"({"replace_map":{"a":)",
};

TEST(ReplaceDictReaders, AgreeWithTheOrderedObjectReaders) {
    for (const char * text : kCases) {
        SCOPED_TRACE(text);
        expect_same(text);
    }
    // Past the nesting cap, and just within it.
    expect_same(R"({"replace_map":{"a":)" + std::string(127, '[') + std::string(127, ']') + "}}");
    // Two objects and 126 arrays make 128 levels; the call above has 129.
    expect_same(R"({"replace_map":{"a":)" + std::string(126, '[') + std::string(126, ']') + "}}");
}

TEST(ReplaceDictReaders, AgreeOnMutatedFiles) {
    // Small changes to these seeds reach the rare paths: losing the last character of
    // "replace_map2" makes a second replace_map, and both seeds already hold repeated rule keys
    // and nested replace_map members.
    const char * const seeds[] = {
        R"({
  "replace_map": {
    "回车": "\n",
    "q\"\\": "\t\u0001",
    "gpt": "GPT-4o",
    "数字": [1, {"a": null, "a": 2}],
    "gpt": "again",
    "长": "中文替换"
  },
  "other": {"replace_map": [true, false]},
  "replace_map2": 1
})",
        R"({"a":{"b":[1,2,{"replace_map":{}}]},"replace_map":{"x":"1","y":{"z":[]},"x":"2"}})",
    };
    // One mutator serves both seeds in turn, so the texts made from the second depend on the 2000
    // rounds before it.
    test::Mutator mutator(4107);
    for (const char * seed : seeds) {
        for (int i = 0; i < 2000; ++i) {
            const std::string text = mutator.mutate(seed);
            SCOPED_TRACE(testing::Message() << "iteration " << i << ": " << text);
            expect_same(text);
            // A fatal failure in expect_same only returns from that function, so the loop has to
            // stop itself to avoid thousands of repeated reports.
            if (testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
