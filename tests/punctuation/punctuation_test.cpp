#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "transcribe/punctuation/punctuation_engine.h"
#include "test_scratch.h"

using namespace quorvel::transcribe;
namespace fs = std::filesystem;

namespace {

// token id → class: <unk> ok 好 甲 are "_", 逗 "，", 句 "。", 问 "？", 顿 "、"
const char * kTokens = R"(["<unk>","ok","好","甲","逗","句","问","顿"])";
const char * kClasses = "1,1,1,1,2,3,4,5";

fs::path model_dir() {
    static const fs::path dir = [] {
        // ctest runs every case in its own process, in parallel: each process writes its own copy
        auto d = quorvel::test::scratch_dir(kPunctuationModelDir);
        std::ofstream(d / "tokens.json") << kTokens;
        std::ofstream(d / "config.yaml") << "model_conf:\n  punc_list: ['<unk>', '_', '，', '。', '？', '、']\n  other: 1\nextra: x\n";
        const auto cmd = std::string(QUORVEL_PYTHON) + " " + QUORVEL_SOURCE_DIR + "/tools/fixtures/make_punc_model.py " +
                         d.string() + " " + kClasses;
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "fixture generator failed";
        return d;
    }();
    return dir;
}

std::shared_ptr<PunctuationEngine> engine() {
    auto e = PunctuationEngine::create({.find_model_dir = [] { return std::optional(model_dir()); }});
    EXPECT_TRUE(e.has_value()) << e.error();
    return *e;
}

std::string words(const char * w, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += w;
    return s;
}

// Counts classifier calls and their sizes while passing through to the real model.
struct Recorder {
    std::vector<std::size_t> sizes;
    void attach(PunctuationEngine & e) {
        e.set_classifier([this, &e](const std::vector<std::int32_t> & ids) {
            sizes.push_back(ids.size());
            return e.run_inference(ids);
        });
    }
};

TEST(Punctuation, WholeTexts) {
    auto e = engine();
    struct Case {
        const char * in;
        const char * out;
    };
    const Case cases[] = {
        {"好甲", "好甲。"},
        {"ok 好", "ok好。"},
        {"hello world", "hello world。"},
        {"helloworld 好", "helloworld好。"},
        {"好逗", "好逗。"},
        {"好问", "好问？"},
        {"好顿", "好顿。"},
        {"好句甲甲", "好句。甲甲。"},
    };
    for (const auto & c : cases) EXPECT_EQ(e->add_punctuation(c.in).value(), c.out) << c.in;
}

TEST(Punctuation, BatchesAndCarry) {
    auto e = engine();
    Recorder rec;
    rec.attach(*e);

    // 20 words: one batch, no boundary search
    EXPECT_EQ(e->add_punctuation(words("甲", 20)).value(), words("甲", 20) + "。");
    EXPECT_EQ(rec.sizes, (std::vector<std::size_t>{20}));

    // 21 words, a sentence end at position 5: 6 words out, 14 carried into the last batch
    rec.sizes.clear();
    auto text = words("甲", 5) + "句" + words("甲", 15);
    EXPECT_EQ(e->add_punctuation(text).value(), words("甲", 5) + "句。" + words("甲", 15) + "。");
    EXPECT_EQ(rec.sizes, (std::vector<std::size_t>{20, 15}));

    // a sentence end on the last word of a batch or on the first two is no boundary
    for (int pos : {0, 1, 19}) {
        rec.sizes.clear();
        auto t = words("甲", pos) + "句" + words("甲", 20 - pos);
        e->add_punctuation(t).value();
        EXPECT_EQ(rec.sizes, (std::vector<std::size_t>{20, 21})) << pos;
    }

    // more than 200 words without a sentence end: cut after the right-most comma
    rec.sizes.clear();
    auto long_text = words("甲", 100) + "逗" + words("甲", 100) + "逗" + words("甲", 29);  // 231 words
    auto out = e->add_punctuation(long_text).value();
    EXPECT_EQ(rec.sizes, (std::vector<std::size_t>{20, 40, 60, 80, 100, 120, 140, 160, 180, 200, 220, 18 + 11}));
    EXPECT_EQ(out, words("甲", 100) + "逗，" + words("甲", 100) + "逗，" + words("甲", 29) + "。");
}

TEST(Punctuation, CountMismatchKeepsTheWords) {
    auto e = engine();
    int calls = 0;
    e->set_classifier([&](const std::vector<std::int32_t> & ids) -> std::expected<std::vector<std::uint64_t>, std::string> {
        if (calls++ == 0) return std::vector<std::uint64_t>(ids.size() - 1, 3);  // one short
        return e->run_inference(ids);
    });
    auto text = words("句", 20) + "好";
    // the first batch comes out unpunctuated; the second is classified normally
    EXPECT_EQ(e->add_punctuation(text).value(), words("句", 20) + "好。");
}

TEST(Punctuation, InstanceRetriesUntilTheModelExists) {
    bool present = false;
    PunctuationEngineHolder holder({.find_model_dir = [&]() -> std::optional<fs::path> {
        if (present) return model_dir();
        return std::nullopt;
    }});
    EXPECT_EQ(holder.add_punctuation("   ").value(), "   ");  // blank text creates nothing
    EXPECT_EQ(holder.get_instance().error(), std::string("模型文件未就绪: ") + kPunctuationModelDir);
    present = true;
    ASSERT_TRUE(holder.get_instance().has_value());
    EXPECT_EQ(holder.add_punctuation("好甲").value(), "好甲。");
}

TEST(Punctuation, ConstructionErrors) {
    auto dir = quorvel::test::scratch_dir("broken");
    auto create = [&] { return PunctuationEngine::create({.find_model_dir = [&] { return std::optional(dir); }}); };
    EXPECT_EQ(create().error().rfind("读取 tokens.json 失败: ", 0), 0u);
    std::ofstream(dir / "tokens.json") << kTokens;
    EXPECT_EQ(create().error().rfind("读取 config.yaml 失败: ", 0), 0u);
    std::ofstream(dir / "config.yaml") << "model_conf: 3\n";
    EXPECT_EQ(create().error().rfind("解析 config.yaml 失败: ", 0), 0u);
    std::ofstream(dir / "config.yaml") << "model_conf:\n  punc_list: ['_', '。']\n";
    EXPECT_EQ(create().error(), "标点模型文件不存在: \"" + (dir / "model.onnx").string() + "\"");
    std::ofstream(dir / "model.onnx") << "not a model";
    EXPECT_EQ(create().error().rfind("加载标点模型失败: ", 0), 0u);
}

TEST(Punctuation, TablesWithoutAModel) {
    PunctuationEngine e({{"a", 0}}, {"_", "，"});
    EXPECT_EQ(e.period_id(), 3u);                       // no "。" label: class 3
    EXPECT_EQ(e.ensure_ending_period("好，", 3), "好。");  // and class 3 has no label either
    EXPECT_EQ(e.words_to_ids(e.split_words("a b")), (std::vector<std::int32_t>{0, 0}));
    auto w = e.split_words("hello世界 ok");
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0], (PuncWord{"hello", false}));
    EXPECT_EQ(w[1], (PuncWord{"世", false}));
    EXPECT_EQ(w[3], (PuncWord{"ok", true}));
    EXPECT_EQ(PunctuationEngine::split_words_to_batches({}, 20).size(), 1u);
}

}  // namespace
