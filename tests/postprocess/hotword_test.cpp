/*
 * Follows hotwords from the text file to the engine. The list tests fix how words are trimmed,
 * counted and stored; the processor tests turn words into fixed-width id rows; the runtime tests
 * push a changed list to a fake engine; the command tests cover saving, import and export with
 * their error codes. The tests share small file helpers and a resolver that places names under a
 * scratch folder, so the same hotwords.txt can be written by hand and read by the code under test.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "transcribe/postprocess/hotword_command.h"
#include "transcribe/postprocess/hotword_list.h"
#include "transcribe/postprocess/hotword_processor.h"
#include "transcribe/postprocess/hotword_runtime.h"
#include "test_scratch.h"

using namespace quorvel::transcribe;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using quorvel::test::scratch_dir;
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
void write(const fs::path & p, const std::string & s) { std::ofstream(p, std::ios::binary) << s; }
// Captures the folder by value, so the resolver may outlive the argument; it joins paths and
// creates nothing.
quorvel::paths::PathResolver in(const fs::path & dir) {
    return [dir](std::string_view n) -> std::expected<fs::path, std::string> { return dir / n; };
}
// Each ideograph takes three bytes in UTF-8, so 20 of them are 60 bytes: the length limit tested
// with these counts characters, not bytes.
std::string ideographs(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "字";
    return s;
}

TEST(HotwordList, FileRules) {
    auto dir = scratch_dir("file");
    // Only the second 北京 counts as a duplicate. Blank entries, the ideographic spaces included,
    // vanish uncounted, and words differing in case are both kept.
    auto n = normalize_hotwords_with_duplicate_count({"  北京  ", "北京", "", "上海", "OpenAI", "openai", "\u3000\u3000"});
    EXPECT_EQ(n.words, (std::vector<std::string>{"北京", "上海", "OpenAI", "openai"}));
    EXPECT_EQ(n.duplicates, 1u);

    ASSERT_TRUE(write_hotwords_to_path(dir / "hotwords.txt", {"北京", "上海"}).has_value());
    EXPECT_EQ(slurp(dir / "hotwords.txt"), "北京\n上海");
    ASSERT_TRUE(write_hotwords_to_path(dir / "empty.txt", {}).has_value());
    EXPECT_EQ(slurp(dir / "empty.txt"), "");
    // A missing file reads as an empty list, while an unreadable path, such as the folder below,
    // is an error.
    EXPECT_TRUE(read_hotwords_from_path(dir / "missing.txt")->empty());

    write(dir / "crlf.txt", "\xEF\xBB\xBF" "甲\r\n乙\r丙\r\n#注释\r\n");
    // Only the line ending is stripped: a byte order mark stays in the first word, a lone carriage
    // return does not split a line, and # starts no comment.
    EXPECT_EQ(*read_hotwords_from_path(dir / "crlf.txt"), (std::vector<std::string>{"\xEF\xBB\xBF" "甲", "乙\r丙", "#注释"}));

    write(dir / "hotwords.txt", ideographs(20) + "\n" + ideographs(21) + "\nok");
    // The plain read keeps the 21-character word; the effective list drops it, as 20 is the
    // longest length allowed.
    EXPECT_EQ(read_hotwords_from_path(dir / "hotwords.txt")->size(), 3u);
    EXPECT_EQ(*read_effective_hotwords(in(dir)), (std::vector<std::string>{ideographs(20), "ok"}));

    fs::create_directories(dir / "adir");
    EXPECT_EQ(read_hotwords_from_path(dir / "adir").error().rfind("读取热词文件失败: ", 0), 0u);
}

HotwordProcessor processor() {
    std::unordered_map<std::string, std::int32_t> vocab = {{"北", 10}, {"京", 11}, {"s", 20}, {"u", 21}, {"gp@@", 30}, {"to", 31}};
    std::unordered_map<std::string, std::string> seg = {{"gpto", "gp@@ to"}};
    return HotwordProcessor(vocab, seg);
}

// The ids lie in one flat array, ten per row, so row 1 is elements 10 to 19. r must be below
// t.rows, as nothing here checks it.
std::vector<std::int32_t> row(const HotwordTensors & t, std::size_t r) {
    return {t.ids.begin() + static_cast<long>(r * 10), t.ids.begin() + static_cast<long>((r + 1) * 10)};
}

TEST(HotwordProcessor, Rows) {
    const auto p = processor();
    auto t = p.process({"北京"});
    // One word gives two rows: its own and a closing row that starts with 1. A length is the index
    // of the last id, so two ids give 1.
    EXPECT_EQ(t.rows, 2u);
    EXPECT_EQ(row(t, 0), (std::vector<std::int32_t>{10, 11, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(row(t, 1), (std::vector<std::int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(t.lengths, (std::vector<std::int32_t>{1, 0}));

    // Characters outside the vocabulary become 8403. The row is cut to ten ids, but the length
    // still comes from all twelve: 12 - 1 = 11.
    t = p.process({ideographs(12)});
    EXPECT_EQ(row(t, 0), std::vector<std::int32_t>(10, 8403));
    EXPECT_EQ(t.lengths[0], 11);

    EXPECT_EQ(p.process({"123,.!"}).rows, 1u);                           // no row
    EXPECT_EQ(row(p.process({"GPT-4o"}), 0)[0], 30);                      // key gpto from the seg dict
    EXPECT_EQ(row(p.process({"GPT-4o"}), 0)[1], 31);
    // The letters fall back to single lower-case tokens, and the digit 7 adds no id.
    EXPECT_EQ(row(p.process({"北京SU7"}), 0), (std::vector<std::int32_t>{10, 11, 20, 21, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(p.english_word_to_ids("Su"), (std::vector<std::int32_t>{20, 21}));  // by letters, lower case

    std::vector<std::string> many;
    for (int i = 0; i < 600; ++i) many.push_back("w" + std::to_string(i));
    auto big = p.process(many);
    // 600 words are capped at 500 rows, plus the closing row.
    EXPECT_EQ(big.rows, 501u);
    EXPECT_EQ(big.lengths.size(), 501u);
    auto none = p.process({});
    EXPECT_EQ(none.rows, 1u);
    EXPECT_EQ(none.lengths, (std::vector<std::int32_t>{0}));
}

TEST(HotwordProcessor, ReadsModelFiles) {
    auto dir = scratch_dir("model");
    // The files are added one at a time, so each call gets one stage further before it fails. An
    // empty object is valid JSON but still counts as a parse error.
    EXPECT_EQ(HotwordProcessor::create(dir).error().rfind("读取 tokens.json 失败: ", 0), 0u);
    write(dir / "tokens.json", "{}");
    EXPECT_EQ(HotwordProcessor::create(dir).error().rfind("解析 tokens.json 失败: ", 0), 0u);
    write(dir / "tokens.json", R"(["a","北","a"])");
    EXPECT_EQ(HotwordProcessor::create(dir).error().rfind("读取 seg_dict 失败: ", 0), 0u);
    // Three lines leave one entry: the middle one has no tab, and the other two keys differ only
    // in case.
    write(dir / "seg_dict", "Hello\the@@ llo\textra\r\nnofield\nhello\tlast\n");
    auto p = HotwordProcessor::create(dir);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->vocabulary_size(), 2u);
    EXPECT_EQ(p->seg_dict_size(), 1u);
    EXPECT_EQ(row(p->process({"a"}), 0)[0], 2);  // "a" listed twice keeps its last index
}

// Stands in for the engine owner: an empty generation means no engine is loaded. The view's
// callback captures this object, so the fake must outlive every view it hands out.
class FakeEngines final : public HotwordEngineSource {
public:
    std::optional<std::uint64_t> generation;
    bool contextual = true;
    int applies = 0;
    bool fail_next = false;
    std::vector<std::string> last;
    asio::awaitable<std::optional<HotwordEngineView>> snapshot() override {
        if (!generation) co_return std::nullopt;
        HotwordEngineView v;
        v.generation = *generation;
        v.contextual = contextual;
        v.apply_hotwords = [this](std::vector<std::string> w) -> std::expected<void, std::string> {
            // Counted before the failure check, so failed attempts show up in the total too; last
            // keeps the previous list when an attempt fails.
            ++applies;
            if (fail_next) {
                fail_next = false;
                return std::unexpected("编码失败");
            }
            last = std::move(w);
            return {};
        };
        co_return v;
    }
    asio::awaitable<void> unload() override {
        generation.reset();
        co_return;
    }
};

// Blocks the calling thread until the task ends. Call it from outside the runtime: with a single
// io thread, a coroutine waiting here would hold the thread its task needs.
template <class T> T await_on(quorvel::runtime::Runtime & rt, asio::awaitable<T> task) { return rt.spawn(std::move(task)).get(); }

TEST(HotwordRuntime, AppliesOnlyWhatChanged) {
    auto dir = scratch_dir("runtime");
    FakeEngines engines;
    quorvel::runtime::Runtime runtime{{.io_threads = 1, .blocking_threads = 1}};
    // Declared after the engines and the runtime it is given, so it is destroyed before them.
    HotwordRuntimeManager rt(engines, in(dir), runtime);
    auto reconcile = [&] { return await_on(runtime, rt.reconcile_now()); };
    write(dir / "hotwords.txt", "北京");

    EXPECT_TRUE(reconcile().has_value());  // no engine: nothing
    EXPECT_EQ(engines.applies, 0);

    engines.generation = 1;
    engines.contextual = false;
    EXPECT_TRUE(reconcile().has_value());  // another model type: nothing
    EXPECT_EQ(engines.applies, 0);

    engines.contextual = true;
    EXPECT_TRUE(reconcile().has_value());
    EXPECT_TRUE(reconcile().has_value());  // same list, same generation: skipped
    EXPECT_EQ(engines.applies, 1);

    engines.generation = 2;  // a switch away and back gives a new generation
    EXPECT_TRUE(reconcile().has_value());
    EXPECT_EQ(engines.applies, 2);

    write(dir / "hotwords.txt", "上海");
    engines.fail_next = true;
    EXPECT_EQ(reconcile().error(), "编码失败");
    // A failed apply leaves the record at the last list that worked; the difference from the file
    // is what makes the next call try again.
    EXPECT_EQ(rt.record()->hotwords, std::vector<std::string>{"北京"});
    EXPECT_TRUE(reconcile().has_value());  // retried after the failure
    EXPECT_EQ(engines.last, std::vector<std::string>{"上海"});
    // One first apply, one for the new generation, one failure and one retry make four.
    EXPECT_EQ(engines.applies, 4);

    write(dir / "hotwords.txt", "");
    EXPECT_TRUE(reconcile().has_value());  // an empty list is applied and recorded too
    EXPECT_TRUE(engines.last.empty());

    await_on(runtime, rt.release_engine_for_switch());
    EXPECT_FALSE(engines.generation.has_value());
}

TEST(HotwordCommands, CodesAndResults) {
    auto dir = scratch_dir("commands");
    std::vector<std::string> scheduled;
    HotwordCommands cmds(in(dir / "data"), [&](std::string r) { scheduled.push_back(std::move(r)); });
    fs::create_directories(dir / "data");

    EXPECT_TRUE(cmds.get_hotwords()->empty());
    ASSERT_TRUE(cmds.save_hotwords({"  北京  ", "北京", "", "上海"}).has_value());
    EXPECT_EQ(slurp(dir / "data" / "hotwords.txt"), "北京\n上海");
    EXPECT_EQ(*cmds.get_hotwords(), (std::vector<std::string>{"北京", "上海"}));
    EXPECT_EQ(scheduled, std::vector<std::string>{"hotword_saved"});

    // Trimming comes before the length check: 22 characters with the spaces, 20 without.
    ASSERT_TRUE(cmds.save_hotwords({" " + ideographs(20) + " "}).has_value());
    auto too_long = cmds.save_hotwords({ideographs(21)});
    EXPECT_EQ(too_long.error().to_json().dump(), R"({"code":3001,"errorKey":"error.hotword.too_long","message":"存在超过长度限制的专有名词"})");
    // A list with one word too long is refused whole, and the file keeps the previous save.
    EXPECT_EQ(slurp(dir / "data" / "hotwords.txt"), ideographs(20));

    ASSERT_TRUE(cmds.save_hotwords({"B"}).has_value());
    write(dir / "in.txt", "A\r\nA\r\nB\r\n");
    auto imported = cmds.import_hotwords((dir / "in.txt").string());
    ASSERT_TRUE(imported.has_value());
    // Starting from B, the first A is new, while the second A and the B are duplicates: one
    // imported, two skipped, two in total. Existing words stay in front.
    EXPECT_EQ(imported->dump(), R"({"hotwords":["B","A"],"importedCount":1,"skippedDuplicateCount":2,"totalCount":2})");
    EXPECT_EQ(scheduled.back(), "hotword_imported");

    write(dir / "bad.txt", "ok\n" + ideographs(21));
    EXPECT_EQ(cmds.import_hotwords((dir / "bad.txt").string()).error().code, 3001);
    EXPECT_EQ(slurp(dir / "data" / "hotwords.txt"), "B\nA");

    const auto out = (dir / "out.txt").string();
    EXPECT_EQ(*cmds.export_hotwords(out), out);
    // The export ends with a line break, unlike the stored file.
    EXPECT_EQ(slurp(out), "B\nA\n");

    fs::create_directories(dir / "adir");
    // Success maps to -1, so an unexpected success cannot match an expected code. It is generic
    // because import and export return different result types.
    auto code_of = [](const auto & r) { return r ? -1 : r.error().code; };
    EXPECT_EQ(code_of(cmds.import_hotwords("   ")), 5012);
    EXPECT_EQ(code_of(cmds.import_hotwords((dir / "missing.txt").string())), 5010);
    EXPECT_EQ(code_of(cmds.import_hotwords((dir / "adir").string())), 5013);
    EXPECT_EQ(code_of(cmds.export_hotwords("\u3000")), 5012);
    // The parent folder is not created on export, so this is a write error.
    EXPECT_EQ(code_of(cmds.export_hotwords((dir / "nodir" / "x.txt").string())), 5014);

    // When the data folder cannot be resolved, saving wraps the failure in a code, while reading
    // passes the resolver's text through unchanged.
    HotwordCommands broken([](std::string_view) -> std::expected<fs::path, std::string> { return std::unexpected("获取应用数据目录失败: x"); },
                           [](std::string) {});
    EXPECT_EQ(broken.save_hotwords({"a"}).error().code, 6001);
    EXPECT_EQ(broken.get_hotwords().error(), "获取应用数据目录失败: x");
}

}  // namespace
