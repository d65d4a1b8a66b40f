/*
 * Follows the dictionary from the file through the shared store to the replaced text, first by
 * direct calls and then through the commands the page uses. A ReplaceDictRuntimeStore holds the
 * rules that apply_text_replacements applies; refresh, save and import go through a repository and
 * publish their result there. Many checks therefore look at both the file and the replaced text,
 * since a refused or failed save must change neither. The command tests build their specs over a
 * store and a path resolver, and call them by name with JSON arguments.
 */
#include <gtest/gtest.h>

#include "replace_dict/dict_command.h"
#include "replace_dict/replace_dict.h"
#include "test_util.h"
#include "../support/call_row.h"

using namespace quorvel::replace_dict;
using namespace replace_dict_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

PathResolver resolver_in(const fs::path & dir) {
    // The directory is captured by value, so the resolver stays usable after the caller's path is
    // gone.
    return [dir](std::string_view name) -> std::expected<fs::path, std::string> { return dir / name; };
}

JsonRuleList rules(std::initializer_list<std::pair<std::string, json>> list) { return JsonRuleList(list); }

// Loads like a repository without a file and refuses each save, so the store's own handling of a
// failed write can be seen.
class FailingSaveRepo final : public ReplaceDictRepository {
public:
    LoadResult load() override { return std::optional<ReplaceDictConfig>{}; }
    std::expected<void, std::string> save(const ReplaceDictConfig &) override { return std::unexpected("磁盘已满"); }
};

TEST(ReplaceDictRuntime, FirstRefreshWritesTheDefaultsOnce) {
    auto dir = scratch_dir("defaults");
    ReplaceDictRuntimeStore store;
    EXPECT_EQ(apply_text_replacements(store, "回车").text, "回车");  // nothing published yet

    // With no file present, the refresh stores the defaults and returns the number of rules.
    ASSERT_EQ(refresh_runtime(store, resolver_in(dir)).value(), 5u);
    const auto written = slurp(dir / "postprocess.json");
    EXPECT_NE(written.find("\"回车\": \"\\n\""), std::string::npos);
    // The defaults are written in their own order, with 回车 ahead of 翻译提示词.
    EXPECT_LT(written.find("回车"), written.find("翻译提示词"));

    auto r = apply_text_replacements(store, "第一行，回车，第二行");
    // The inserted line break also takes away the full-width commas on both sides.
    EXPECT_EQ(r.text, "第一行\n第二行");
    EXPECT_EQ(r.count, 1u);

    // An unchanged write time shows that a second refresh only reads the file.
    const auto mtime = fs::last_write_time(dir / "postprocess.json");
    ASSERT_EQ(refresh_runtime(store, resolver_in(dir)).value(), 5u);
    EXPECT_EQ(fs::last_write_time(dir / "postprocess.json"), mtime);
}

TEST(ReplaceDictRuntime, EmptyStoredDictionaryStaysEmpty) {
    auto dir = scratch_dir("empty");
    ReplaceDictRuntimeStore store;
    JsonReplaceDictRepository repo(dir / "postprocess.json");
    ASSERT_TRUE(store.save_config(repo, {}).has_value());
    // The file exists with no rules, which differs from no file: the defaults must not come back
    // after a user has emptied the dictionary.
    EXPECT_EQ(store.refresh(repo).value(), 0u);
    EXPECT_EQ(slurp(dir / "postprocess.json"), "{\n  \"replace_map\": {}\n}");
}

TEST(ReplaceDictRuntime, SaveCleansKeysAndValues) {
    auto dir = scratch_dir("save");
    ReplaceDictRuntimeStore store;
    JsonReplaceDictRepository repo(dir / "postprocess.json");
    // Keys are trimmed before they are compared, so "  词 " and "词" are one rule: it keeps the
    // first place and takes the later value "second". The blank key is dropped without an error.
    // Other values become their JSON text, and both CR LF and a lone CR become one line feed.
    auto saved = store.save_config(repo, rules({{"  词 ", "first"}, {"词", "second"}, {" ", "dropped"}, {"n", 12},
                                               {"b", true}, {"z", nullptr}, {"crlf", "a\r\nb\rc"}}));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    EXPECT_EQ(saved->to_compact(),
              R"({"replace_map":{"词":"second","n":"12","b":"true","z":"null","crlf":"a\nb\nc"}})");
    EXPECT_EQ(apply_text_replacements(store, "词").text, "second");
}

TEST(ReplaceDictRuntime, RefusedRulesFailTheWholeSave) {
    auto dir = scratch_dir("refused");
    ReplaceDictRuntimeStore store;
    JsonReplaceDictRepository repo(dir / "postprocess.json");
    ASSERT_TRUE(store.save_config(repo, rules({{"old", "x"}})).has_value());
    const std::string k33(33, 'k'), v257(257, 'v');
    // Both faults are collected and joined with "; " instead of stopping at the first.
    auto r = store.save_config(repo, rules({{k33, "a"}, {"ok", v257}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "键过长(最大32字符): " + k33 + "; 值过长(最大256字符): " + v257);
    // Neither the store nor the file has changed: the old rule still applies and is still the only
    // one saved.
    EXPECT_EQ(apply_text_replacements(store, "old").text, "x");
    EXPECT_EQ(JsonReplaceDictRepository(dir / "postprocess.json").load().value()->size(), 1u);

    FailingSaveRepo failing;
    // The rules are valid here, so the error comes from the write; the new dictionary must not be
    // published before the write has succeeded.
    EXPECT_EQ(store.save_config(failing, rules({{"new", "y"}})).error(), "磁盘已满");
    EXPECT_EQ(apply_text_replacements(store, "old").text, "x");  // previous dictionary still applies
}

TEST(ReplaceDictRuntime, ImportCountsAndNeverOverwrites) {
    auto dir = scratch_dir("import");
    ReplaceDictRuntimeStore store;
    JsonReplaceDictRepository repo(dir / "postprocess.json");
    // stored rules: " 词" and "词" collide after trimming, "" is invalid
    write(dir / "postprocess.json", R"({"replace_map":{" 词":"first","词":"second","":"empty"}})");
    // When stored keys collide, the first one stays, the reverse of a save. The imported 词 is
    // counted as a duplicate and does not replace "first"; 新 is added; the blank key is dropped
    // and appears in neither count.
    auto out = store.import_config(repo, rules({{"词", "imported"}, {"新", "n"}, {"  ", "blank"}}));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->imported_count, 1u);
    EXPECT_EQ(out->skipped_duplicate_count, 1u);
    EXPECT_EQ(out->config.to_compact(), R"({"replace_map":{"词":"first","新":"n"}})");

    const std::string k40(40, 'k');
    // One refused key rejects the whole import, so the valid x and y are not stored either.
    auto bad = store.import_config(repo, rules({{"x", "1"}, {"y", "2"}, {k40, "3"}}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ReplaceDictImportError::Kind::InvalidRule);
    EXPECT_FALSE(repo.load().value()->contains("x"));
}

quorvel::runtime::Runtime & test_runtime() {
    // Built at the first call and kept until the process ends, so the specs and calls of all
    // command tests share one runtime.
    static quorvel::runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    return rt;
}

// The specs work on the caller's store, so it has to outlive them.
std::vector<quorvel::ipc::CommandSpec> specs_for(ReplaceDictRuntimeStore & store, PathResolver resolve) {
    return replace_dict_command_specs(store, std::move(resolve), test_runtime());
}

// The answer as the page receives it: members in the order the command built them.
quorvel::Json call(const std::vector<quorvel::ipc::CommandSpec> & specs, const std::string & name, const json & args,
                   bool * ok = nullptr) {
    // Finds the command by name and runs it. A failure comes back as the JSON the page would get,
    // so the caller needs ok to tell it from a normal answer; an unknown name fails the test and
    // leaves ok as it was.
    for (const auto & s : specs)
        if (s.name == name) {
            auto r = quorvel::testing::call_row(s, args, test_runtime());
            if (ok) *ok = r.has_value();
            return r ? *r : quorvel::ipc::failure_to_json(r.error());
        }
    ADD_FAILURE() << "no command " << name;
    return {};
}

TEST(ReplaceDictCommands, ErrorCodesAndRoundTrip) {
    auto dir = scratch_dir("commands");
    ReplaceDictRuntimeStore store;
    const auto specs = specs_for(store, resolver_in(dir / "data"));
    bool ok = false;

    // a save arrives with sorted members: b then a is stored a, b
    EXPECT_EQ(call(specs, "save_postprocess_config", {{"payload", {{"replace_map", {{"b", "2"}, {"a", "1"}}}}}}, &ok), json(true));
    // The answer carries the rules twice, as an object and as a list of pairs.
    EXPECT_EQ(call(specs, "get_postprocess_config", json::object()).dump(),
              R"({"replace_map":{"a":"1","b":"2"},"replace_rules":[["a","1"],["b","2"]]})");

    const auto v257 = std::string(257, 'v');
    // The value is one character over the limit, so the save fails as a validation error rather
    // than a file error.
    auto e = call(specs, "save_postprocess_config", {{"payload", {{"replace_map", {{"k", v257}}}}}}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(e["code"], 3001);
    EXPECT_EQ(e["errorKey"], "error.validation.failed");
    EXPECT_FALSE(e.contains("details"));

    struct Case {
        const char * name;
        const char * command;
        json args;
        int code;
    };
    write(dir / "no_map.json", R"({"other":{}})");
    write(dir / "bom.json", "\xEF\xBB\xBF{\"replace_map\":{}}");
    write(dir / "long.json", R"({"replace_map":{")" + std::string(33, 'k') + R"(":"v"}})");
    fs::create_directories(dir / "a_dir");
    // The codes separate a path that is blank (5012, for import and export alike), missing (5010)
    // or a directory (5013), a file whose content is refused (5015), and an export that cannot be
    // written (5014). A path of spaces, tabs and full-width spaces counts as blank.
    const Case cases[] = {
        {"blank import path", "import_replace_dict", {{"filePath", " \t\n\u3000"}}, 5012},
        {"missing import file", "import_replace_dict", {{"filePath", (dir / "nope.json").string()}}, 5010},
        {"directory import", "import_replace_dict", {{"filePath", (dir / "a_dir").string()}}, 5013},
        {"no replace_map", "import_replace_dict", {{"filePath", (dir / "no_map.json").string()}}, 5015},
        {"byte-order mark", "import_replace_dict", {{"filePath", (dir / "bom.json").string()}}, 5015},
        {"refused rule", "import_replace_dict", {{"filePath", (dir / "long.json").string()}}, 5015},
        {"blank export path", "export_replace_dict", {{"outputPath", "  "}}, 5012},
        {"export into missing dir", "export_replace_dict", {{"outputPath", (dir / "missing" / "x.json").string()}}, 5014},
    };
    for (const auto & c : cases) {
        auto r = call(specs, c.command, c.args, &ok);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(r["code"], c.code) << c.name << " " << r.dump();
    }

    const auto out = (dir / "export.json").string();
    // A successful export answers with the path it wrote.
    EXPECT_EQ(call(specs, "export_replace_dict", {{"outputPath", out}}, &ok), json(out));
    ASSERT_TRUE(ok);
    // Import the export into a fresh store: every rule is a duplicate there.
    auto imported = call(specs, "import_replace_dict", {{"filePath", out}}, &ok);
    ASSERT_TRUE(ok) << imported.dump();
    EXPECT_EQ(imported.dump(),
              R"({"config":{"replace_map":{"a":"1","b":"2"},"replace_rules":[["a","1"],["b","2"]]},"importedCount":0,"skippedDuplicateCount":2,"totalCount":2})");

    ReplaceDictRuntimeStore other;
    auto fresh = scratch_dir("commands_other");
    // The second store has its own directory, where neither rule is known, so both count as
    // imported.
    auto into_other = call(specs_for(other, resolver_in(fresh)), "import_replace_dict", {{"filePath", out}}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(into_other["importedCount"], 2);
    // The import is published to the store at once; no refresh is needed before the rules apply.
    EXPECT_EQ(apply_text_replacements(other, "ab").text, "12");
}

TEST(ReplaceDictCommands, ImportAndGetKeepTheFilesOrderNotByteOrder) {
    auto dir = scratch_dir("file_order");
    ReplaceDictRuntimeStore store;
    fs::create_directories(dir / "data");
    write(dir / "data" / "postprocess.json", R"({"replace_map":{"旧":"old"}})");
    write(dir / "in.json", R"({"replace_map":{"新":"x"}})");  // 新 sorts before 旧 by its bytes
    const auto specs = specs_for(store, resolver_in(dir / "data"));
    bool ok = false;
    const auto imported = call(specs, "import_replace_dict", {{"filePath", (dir / "in.json").string()}}, &ok);
    ASSERT_TRUE(ok) << imported.dump();
    // totalCount is the size of the resulting dictionary: one rule stored before and one imported
    // make 2. A sorted object would put 新 first.
    EXPECT_EQ(imported.dump(),
              R"({"config":{"replace_map":{"旧":"old","新":"x"},"replace_rules":[["旧","old"],["新","x"]]},"importedCount":1,"skippedDuplicateCount":0,"totalCount":2})");
    EXPECT_EQ(call(specs, "get_postprocess_config", json::object()).dump(),
              R"({"replace_map":{"旧":"old","新":"x"},"replace_rules":[["旧","old"],["新","x"]]})");
}

// The page's save is a list of pairs: every key keeps its place, "__proto__" and integer-like keys
// included, and the file keeps its form (one object in that order).
TEST(ReplaceDictCommands, ASaveOfPairsKeepsEveryRuleInItsPlace) {
    auto dir = scratch_dir("pairs");
    ReplaceDictRuntimeStore store;
    const auto specs = specs_for(store, resolver_in(dir / "data"));
    bool ok = false;
    // The inner arrays are spelled out because nlohmann::json turns a braced list of string pairs
    // into an object, which would sort the keys. The repeated z keeps its first place and takes
    // its last value.
    const json rules = json::array({json::array({"z", "1"}), json::array({"__proto__", "p"}), json::array({"10", "ten"}),
                                    json::array({"2", "two"}), json::array({"z", "last"})});
    EXPECT_EQ(call(specs, "save_postprocess_config", {{"payload", {{"replace_rules", rules}}}}, &ok), json(true));
    ASSERT_TRUE(ok);
    EXPECT_EQ(call(specs, "get_postprocess_config", json::object())["replace_rules"].dump(),
              R"([["z","last"],["__proto__","p"],["10","ten"],["2","two"]])");
    EXPECT_EQ(slurp(dir / "data" / "postprocess.json"),
              "{\n  \"replace_map\": {\n    \"z\": \"last\",\n    \"__proto__\": \"p\",\n    \"10\": \"ten\",\n    \"2\": \"two\"\n  }\n}");

    // The four shapes are: not a list, a pair with one item, a key that is not a string, and an
    // entry that is not a pair.
    for (const json & bad : {json("x"), json::array({json::array({"k"})}), json::array({json::array({1, "v"})}),
                             json::array({json("k")})}) {
        auto e = call(specs, "save_postprocess_config", {{"payload", {{"replace_rules", bad}}}}, &ok);
        EXPECT_FALSE(ok) << bad.dump() << " " << e.dump();
    }
}

TEST(ReplaceDictCommands, ExportWithoutFileWritesEmptyDictionary) {
    auto dir = scratch_dir("export_empty");
    ReplaceDictRuntimeStore store;
    bool ok = false;
    const auto out = (dir / "e.json").string();
    // Nothing has been saved or refreshed, so there is no dictionary file; the export still
    // succeeds and writes an empty dictionary, not the defaults.
    call(specs_for(store, resolver_in(dir / "data")), "export_replace_dict", {{"outputPath", out}}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(slurp(out), "{\n  \"replace_map\": {}\n}");
}

}  // namespace
