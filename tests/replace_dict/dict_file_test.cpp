#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "replace_dict/dict_repository.h"
#include "test_util.h"

using namespace quorvel::replace_dict;
using namespace replace_dict_test;
namespace fs = std::filesystem;

namespace {

ReplaceDictConfig config_of(std::initializer_list<Rule> rules) {
    ReplaceDictConfig c;
    for (const auto & [k, v] : rules) EXPECT_TRUE(c.insert(k, v).has_value());
    return c;
}

std::string rules_text(const ReplaceDictConfig & c) {
    std::string s;
    for (const auto & [k, v] : c.rules()) s += k + "=" + v + ";";
    return s;
}

TEST(ReplaceDictConfig, InsertLimitsCountCharactersAndTestTheKeyFirst) {
    ReplaceDictConfig c;
    std::string cjk32, cjk33;
    for (int i = 0; i < 32; ++i) cjk32 += "字";
    cjk33 = cjk32 + "字";
    EXPECT_TRUE(c.insert(cjk32, "v").has_value());
    EXPECT_EQ(c.insert(cjk33, "v").error(), "键过长(最大32字符): " + cjk33);
    const std::string v256(256, 'a'), v257(257, 'a');
    EXPECT_TRUE(c.insert("k", v256).has_value());
    EXPECT_EQ(c.insert("k2", v257).error(), "值过长(最大256字符): " + v257);
    EXPECT_EQ(c.insert(cjk33, v257).error().rfind("键过长", 0), 0u);
    // replace in place, returning the previous value
    auto prev = c.insert(cjk32, "w");
    EXPECT_EQ(prev.value(), std::optional<std::string>("v"));
    EXPECT_EQ(c.rules().front().second, "w");
}

TEST(ReplaceDictFile, WrittenFormIsByteExact) {
    auto dir = fresh_dir("golden");
    const auto path = dir / "sub" / "postprocess.json";  // missing parent is created
    JsonReplaceDictRepository repo(path);
    ASSERT_TRUE(repo.save(ReplaceDictConfig{}).has_value());
    EXPECT_EQ(slurp(path), "{\n  \"replace_map\": {}\n}");

    const auto c = config_of({{"回车", "\n"}, {"q\"\\", "\t\x01\x1f\x7f"}, {"b", "x"}, {"a", "中文"}});
    ASSERT_TRUE(repo.save(c).has_value());
    EXPECT_EQ(slurp(path),
              "{\n  \"replace_map\": {\n    \"回车\": \"\\n\",\n    \"q\\\"\\\\\": \"\\t\\u0001\\u001f\x7f\",\n"
              "    \"b\": \"x\",\n    \"a\": \"中文\"\n  }\n}");
    EXPECT_FALSE(fs::exists(dir / "sub" / "postprocess.json.tmp"));
}

TEST(ReplaceDictFile, MatchesPythonJsonDumps) {
    auto dir = fresh_dir("python");
    const auto c = config_of({{"回车", "\n"}, {"f二", "F2"}, {"e\x08\x0c\r", "\"x\"\\ \x02"}, {"😀", "é"}, {"z", ""}});
    JsonReplaceDictRepository repo(dir / "postprocess.json");
    ASSERT_TRUE(repo.save(c).has_value());
    // Python reads our file back and writes it again with its own encoder; the bytes must agree.
    const auto script = dir / "dump.py";
    write(script,
          "import json,sys,collections\n"
          "d=json.load(open(sys.argv[1],encoding='utf-8'),object_pairs_hook=collections.OrderedDict)\n"
          "open(sys.argv[2],'w',encoding='utf-8',newline='').write(json.dumps(d,indent=2,ensure_ascii=False))\n");
    const auto cmd = std::string(QUORVEL_PYTHON) + " " + script.string() + " " + (dir / "postprocess.json").string() + " " +
                     (dir / "py.json").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(slurp(dir / "postprocess.json"), slurp(dir / "py.json"));
}

TEST(ReplaceDictFile, StrictAndRecoveryReading) {
    struct Case {
        const char * name;
        std::string text;
        std::optional<std::string> rules;  // none: load error expected
        const char * error_prefix = "";
    };
    const std::string long_key(40, 'k');
    const Case cases[] = {
        {"file order kept", R"({"replace_map":{"b":"x","a":"y"}})", "b=x;a=y;"},
        {"number value goes through recovery, sorted", R"({"replace_map":{"b":1,"a":"y"}})", "a=y;b=1;"},
        {"all value kinds", R"({"replace_map":{"n":null,"t":true,"o":{"k":[1]}}})", "n=null;o={\"k\":[1]};t=true;"},
        {"missing replace_map is empty", R"({"other":1})", ""},
        {"null replace_map is empty", R"({"replace_map":null})", ""},
        {"array replace_map is empty", R"({"replace_map":[1,2]})", ""},
        {"root not an object", "[1]", ""},
        {"duplicate rule keeps first place, later value", R"({"replace_map":{"a":"1","b":"2","a":"3"}})", "a=3;b=2;"},
        {"long key kept by strict reading", R"({"replace_map":{")" + long_key + R"(":"v"}})", long_key + "=v;"},
        {"long key dropped by recovery", R"({"replace_map":{")" + long_key + R"(":1,"a":2}})", "a=2;"},
        {"duplicate replace_map recovers the last", R"({"replace_map":{"a":"1"},"replace_map":{"b":"2"}})", "b=2;"},
        {"empty file", "", std::nullopt, "配置 JSON 解析失败: "},
        {"byte-order mark", "\xEF\xBB\xBF{\"replace_map\":{}}", std::nullopt, "配置 JSON 解析失败: "},
        {"trailing text", R"({"replace_map":{}} x)", std::nullopt, "配置 JSON 解析失败: "},
        {"invalid UTF-8", "{\"replace_map\":{\"\xff\":\"x\"}}", std::nullopt, "读取配置失败: "},
    };
    auto dir = fresh_dir("read");
    for (const auto & c : cases) {
        write(dir / "postprocess.json", c.text);
        auto r = JsonReplaceDictRepository(dir / "postprocess.json").load();
        if (c.rules) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
            ASSERT_TRUE(r->has_value()) << c.name;
            EXPECT_EQ(rules_text(**r), *c.rules) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
        }
    }
    fs::remove(dir / "postprocess.json");
    auto absent = JsonReplaceDictRepository(dir / "postprocess.json").load();
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
}

TEST(ReplaceDictFile, FailedSaveLeavesTheOldFileIntact) {
    auto dir = fresh_dir("failed_save");
    const auto path = dir / "postprocess.json";
    const auto old = config_of({{"old", "rule"}});
    ASSERT_TRUE(JsonReplaceDictRepository(path).save(old).has_value());
    const auto before = slurp(path);

    // The rename fails: the live file must not have been deleted or touched.
    JsonReplaceDictRepository failing(path, [](const fs::path &, const fs::path &) {
        return std::make_error_code(std::errc::device_or_resource_busy);
    });
    auto r = failing.save(config_of({{"new", "rule"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("替换配置文件失败: ", 0), 0u) << r.error();
    EXPECT_EQ(slurp(path), before);

    // The temporary file cannot be created (a directory stands in its place).
    fs::remove(dir / "postprocess.json.tmp");
    fs::create_directories(dir / "postprocess.json.tmp" / "x");
    r = JsonReplaceDictRepository(path).save(config_of({{"new", "rule"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("创建临时文件失败: ", 0), 0u) << r.error();
    EXPECT_EQ(slurp(path), before);
}

TEST(ReplaceDictFile, ReadOnlyDirectoryKeepsTheOldFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    auto dir = fresh_dir("readonly");
    const auto path = dir / "postprocess.json";
    ASSERT_TRUE(JsonReplaceDictRepository(path).save(config_of({{"old", "x"}})).has_value());
    const auto before = slurp(path);
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = JsonReplaceDictRepository(path).save(config_of({{"new", "y"}}));
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(slurp(path), before);
}

}  // namespace
