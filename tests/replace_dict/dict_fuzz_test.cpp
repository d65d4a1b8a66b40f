// A bounded fuzz smoke over the dictionary readers: seeded mutations of a sound postprocess.json and
// of an import file. Each load ends in a dictionary or one of the load's error texts, never a crash,
// and whatever loads is saved and read back unchanged.
#include <string>

#include <gtest/gtest.h>

#include "mutator.h"
#include "replace_dict/dict_repository.h"
#include "test_util.h"

using namespace quorvel::replace_dict;
using namespace replace_dict_test;

namespace {

constexpr std::uint64_t kSeed = 4107;

const std::string kSound = R"({
  "replace_map": {
    "回车": "\n",
    "q\"\\": "\t\u0001",
    "gpt": "GPT-4o",
    "数字": [1, {"a": null}],
    "长": "中文替换"
  },
  "other": {"x": [true, false]}
})";

TEST(DictFuzzSmoke, MutatedFilesLoadOrFailWithTheirTextAndRoundTrip) {
    const auto dir = scratch_dir("fuzz");
    const auto copy = dir / "copy.json";
    test::Mutator mutator(kSeed);
    quorvel::fsutil::Syscalls no_flush;  // thousands of saves: the device need not see them
    no_flush.fsync = [](int) { return 0; };
    int loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::string text = mutator.mutate(kSound);
        // A fresh name each time: truncating a file on ext4 flushes it on close, thousands of times.
        const auto path = dir / ("mutant-" + std::to_string(i) + ".json");
        write(path, text);
        SCOPED_TRACE(testing::Message() << "seed " << kSeed << " iteration " << i);
        auto r = JsonReplaceDictRepository(path).load();
        std::filesystem::remove(path);
        (void)ReplaceDictImportFile::parse(text);  // the import reader takes the same bytes
        if (!r) {
            ASSERT_TRUE(r.error().starts_with("配置 JSON 解析失败: ") || r.error().starts_with("读取配置失败: "))
                << r.error();
            continue;
        }
        ASSERT_TRUE(r->has_value());
        ++loaded;
        ASSERT_TRUE(JsonReplaceDictRepository(copy, no_flush).save(**r).has_value());
        auto back = JsonReplaceDictRepository(copy).load();
        ASSERT_TRUE(back && back->has_value());
        ASSERT_EQ((*back)->rules(), (*r)->rules());
    }
    EXPECT_GT(loaded, 0);
}

}  // namespace
