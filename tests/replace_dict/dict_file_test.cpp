/*
 * Checks what a JsonReplaceDictRepository writes, how it reads sound and damaged files, and what
 * it leaves on disk when a save fails, using real files in scratch directories. A save fills
 * postprocess.json.tmp and then renames it over the live name, so a failure at any tested step
 * must leave the old bytes in place. Two tests swap entries of fsutil::Syscalls to make a call
 * fail or to record the order of calls. A load has three outcomes that callers must tell apart: an
 * error, success without a value when the file is absent, and success with a configuration.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replace_dict/dict_repository.h"
#include "test_util.h"

using namespace quorvel::replace_dict;
using namespace replace_dict_test;
namespace fs = std::filesystem;

namespace {

// A refused rule marks the test as failed but does not stop it, so the configuration comes back
// without that rule.
ReplaceDictConfig config_of(std::initializer_list<Rule> rules) {
    ReplaceDictConfig c;
    for (const auto & [k, v] : rules) EXPECT_TRUE(c.insert(k, v).has_value());
    return c;
}

// Joins the rules in stored order, so comparing the text checks order as well as content.
std::string rules_text(const ReplaceDictConfig & c) {
    std::string s;
    for (const auto & [k, v] : c.rules()) s += k + "=" + v + ";";
    return s;
}

TEST(ReplaceDictConfig, InsertLimitsCountCharactersAndTestTheKeyFirst) {
    ReplaceDictConfig c;
    std::string cjk32, cjk33;
    // Each 字 takes three bytes in UTF-8, so the 32-character key is 96 bytes long and passes only
    // if the limit counts characters.
    for (int i = 0; i < 32; ++i) cjk32 += "字";
    cjk33 = cjk32 + "字";
    EXPECT_TRUE(c.insert(cjk32, "v").has_value());
    EXPECT_EQ(c.insert(cjk33, "v").error(), "键过长(最大32字符): " + cjk33);
    const std::string v256(256, 'a'), v257(257, 'a');
    EXPECT_TRUE(c.insert("k", v256).has_value());
    EXPECT_EQ(c.insert("k2", v257).error(), "值过长(最大256字符): " + v257);
    // Key and value are both too long here; the key's message shows which check comes first.
    EXPECT_EQ(c.insert(cjk33, v257).error().rfind("键过长", 0), 0u);
    // replace in place, returning the previous value
    auto prev = c.insert(cjk32, "w");
    // The result holds an optional: the old value "v" here, as the key was already present.
    EXPECT_EQ(prev.value(), std::optional<std::string>("v"));
    EXPECT_EQ(c.rules().front().second, "w");
}

TEST(ReplaceDictFile, WrittenFormIsByteExact) {
    auto dir = scratch_dir("golden");
    const auto path = dir / "sub" / "postprocess.json";  // missing parent is created
    JsonReplaceDictRepository repo(path);
    ASSERT_TRUE(repo.save(ReplaceDictConfig{}).has_value());
    EXPECT_EQ(slurp(path), "{\n  \"replace_map\": {}\n}");

    const auto c = config_of({{"回车", "\n"}, {"q\"\\", "\t\x01\x1f\x7f"}, {"b", "x"}, {"a", "中文"}});
    ASSERT_TRUE(repo.save(c).has_value());
    EXPECT_EQ(slurp(path),
              "{\n  \"replace_map\": {\n    \"回车\": \"\\n\",\n    \"q\\\"\\\\\": \"\\t\\u0001\\u001f\x7f\",\n"
              "    \"b\": \"x\",\n    \"a\": \"中文\"\n  }\n}");
    // The temporary file was renamed, not copied, so nothing of it remains after a good save.
    EXPECT_FALSE(fs::exists(dir / "sub" / "postprocess.json.tmp"));
}

TEST(ReplaceDictFile, MatchesPythonJsonDumps) {
    auto dir = scratch_dir("python");
    const auto c = config_of({{"回车", "\n"}, {"f二", "F2"}, {"e\x08\x0c\r", "\"x\"\\ \x02"}, {"😀", "é"}, {"z", ""}});
    JsonReplaceDictRepository repo(dir / "postprocess.json");
    ASSERT_TRUE(repo.save(c).has_value());
    // Python reads our file back and writes it again with its own encoder; the bytes must agree.
    const auto script = dir / "dump.py";
    // OrderedDict keeps the members in file order, and newline='' stops Python from translating
    // line ends; either would otherwise make the bytes differ for reasons unrelated to the
    // encoder.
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
    // Strict reading takes string values only and keeps file order. A value of another kind, or a
    // second replace_map, sends the file through recovery, which sorts the keys, turns values into
    // their JSON text and applies the key limit. So the 40-character key survives beside "v" but
    // is dropped once its value is the number 1. Text that is not valid JSON is an error in both.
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
    auto dir = scratch_dir("read");
    for (const auto & c : cases) {
        write(dir / "postprocess.json", c.text);
        auto r = JsonReplaceDictRepository(dir / "postprocess.json").load();
        // The outer result tells whether the read worked, the inner optional whether there was a
        // file; an existing file must fill both, even when it holds no rules.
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
    // An absent file is a success without a value, not an error and not an empty dictionary.
    auto absent = JsonReplaceDictRepository(dir / "postprocess.json").load();
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
}

TEST(ReplaceDictFile, FailedSaveLeavesTheOldFileIntact) {
    auto dir = scratch_dir("failed_save");
    const auto path = dir / "postprocess.json";
    const auto old = config_of({{"old", "rule"}});
    ASSERT_TRUE(JsonReplaceDictRepository(path).save(old).has_value());
    const auto before = slurp(path);

    // The rename fails: the live file must not have been deleted or touched.
    quorvel::fsutil::Syscalls busy;
    // Only rename is replaced, so the temporary file is really written before the save fails.
    // errno must be set, as a failing system call would set it.
    busy.rename = [](const char *, const char *) {
        errno = EBUSY;
        return -1;
    };
    JsonReplaceDictRepository failing(path, busy);
    auto r = failing.save(config_of({{"new", "rule"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("替换配置文件失败: ", 0), 0u) << r.error();
    EXPECT_EQ(slurp(path), before);

    // The temporary file cannot be created (a directory stands in its place).
    fs::remove(dir / "postprocess.json.tmp");
    // The child "x" keeps the directory from being removed as an empty one, so the temporary name
    // stays blocked.
    fs::create_directories(dir / "postprocess.json.tmp" / "x");
    r = JsonReplaceDictRepository(path).save(config_of({{"new", "rule"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("创建临时文件失败: ", 0), 0u) << r.error();
    EXPECT_EQ(slurp(path), before);
}

// A power loss after the rename must not leave an empty dictionary: the temporary file reaches the
// device before it takes the live name, and a failed flush is a failed save.
TEST(ReplaceDictFile, SaveFlushesTheTemporaryFileBeforeTheRename) {
    auto dir = scratch_dir("flush");
    const auto path = dir / "postprocess.json";
    std::vector<std::string> calls;
    int tmp_fd = -1;
    bool fail_flush = false;
    quorvel::fsutil::Syscalls sys;
    // The capture copies the real function before the assignment replaces it, so the hook can pass
    // the call on. The descriptor is remembered because the later calls receive no path.
    sys.open = [&, real = sys.open](const char * p, int flags, mode_t mode) {
        const int fd = real(p, flags, mode);
        if (std::string(p).ends_with("postprocess.json.tmp")) {
            tmp_fd = fd;
            calls.push_back("open tmp");
        }
        return fd;
    };
    sys.write = [&, real = sys.write](int fd, const void * b, size_t n) {
        // Consecutive writes count as one entry, so the expected list does not depend on how many
        // pieces the data is written in.
        if (fd == tmp_fd && (calls.empty() || calls.back() != "write tmp")) calls.push_back("write tmp");
        return real(fd, b, n);
    };
    sys.fsync = [&, real = sys.fsync](int fd) {
        // Flushes of other descriptors go through unrecorded; the list follows the temporary file
        // and the rename only.
        if (fd != tmp_fd) return real(fd);
        calls.push_back("fsync tmp");
        if (!fail_flush) return real(fd);
        errno = EIO;
        return -1;
    };
    sys.close = [&, real = sys.close](int fd) {
        if (fd == tmp_fd) {
            calls.push_back("close tmp");
            // The system may hand out the same number again after the close, so the old one must
            // not go on matching.
            tmp_fd = -1;
        }
        return real(fd);
    };
    sys.rename = [&, real = sys.rename](const char * from, const char * to) {
        calls.push_back("rename");
        return real(from, to);
    };
    JsonReplaceDictRepository repo(path, sys);
    ASSERT_TRUE(repo.save(config_of({{"a", "b"}})).has_value());
    // The flush has to come after the last write and before the rename, or the live name could
    // point to data that is not yet on the device.
    EXPECT_EQ(calls, (std::vector<std::string>{"open tmp", "write tmp", "fsync tmp", "close tmp", "rename"}));
    const auto before = slurp(path);

    calls.clear();
    fail_flush = true;
    auto r = repo.save(config_of({{"c", "d"}}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "写入临时文件失败: Input/output error (os error 5)");
    // After the failed flush the descriptor is still closed, but no rename follows, and the
    // temporary file is removed.
    EXPECT_EQ(calls, (std::vector<std::string>{"open tmp", "write tmp", "fsync tmp", "close tmp"}));
    EXPECT_EQ(slurp(path), before);
    EXPECT_FALSE(fs::exists(dir / "postprocess.json.tmp"));
}

// 200,000 nested "[" (400 KB) once overflowed the stack while the reader named the document's type.
// Deeper than the nesting cap, a file is unreadable: an error for the dictionary and for an import,
// never a crash; a shallower one still reads.
TEST(ReplaceDictFile, DeeplyNestedFilesAreUnreadableWithoutACrash) {
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    const std::string deep_value = R"({"replace_map":{"a":)" + deep + "}}";
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto dir = scratch_dir("deep");
    const auto path = dir / "postprocess.json";
    // The first text fails at the root itself, the second inside a rule's value, so both positions
    // meet the cap.
    for (const std::string & text : {deep, deep_value}) {
        write(path, text);
        auto r = JsonReplaceDictRepository(path).load();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with("配置 JSON 解析失败: nesting deeper than 128 levels at line 1, column "))
            << r.error();
        auto imported = ReplaceDictImportFile::parse(text);
        ASSERT_FALSE(imported.has_value());
        EXPECT_TRUE(imported.error().starts_with("nesting deeper than 128 levels")) << imported.error();
    }
    // 128 levels in all (the root object, replace_map and 126 arrays) are within the cap.
    write(path, R"({"replace_map":{"a":)" + nested(126) + "}}");
    auto ok = JsonReplaceDictRepository(path).load();
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // An array is not a string, so this value comes through recovery as its own JSON text, with
    // all 126 levels intact.
    EXPECT_EQ((*ok)->rules().front().second, nested(126));
    // One array more makes 129 levels, the first depth that is refused.
    write(path, R"({"replace_map":{"a":)" + nested(127) + "}}");
    EXPECT_FALSE(JsonReplaceDictRepository(path).load().has_value());
}

TEST(ReplaceDictFile, ReadOnlyDirectoryKeepsTheOldFile) {
    // Root could write into the directory despite its mode, and the save would succeed.
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    auto dir = scratch_dir("readonly");
    const auto path = dir / "postprocess.json";
    ASSERT_TRUE(JsonReplaceDictRepository(path).save(config_of({{"old", "x"}})).has_value());
    const auto before = slurp(path);
    // Read and execute still allow the old file to be opened, but no new name can be created, so
    // the temporary file fails.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = JsonReplaceDictRepository(path).save(config_of({{"new", "y"}}));
    // Write permission comes back before the checks, so a failure does not leave a locked
    // directory behind.
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(slurp(path), before);
}

}  // namespace
