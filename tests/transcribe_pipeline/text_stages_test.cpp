// The one text-stage chain on its own: what a whole transcript and a file's segments do differently,
// and that a run keeps one dictionary for all its texts.
#include "transcribe/pipeline/text_stages.h"

#include <atomic>

#include <gtest/gtest.h>

namespace quorvel::transcribe {
namespace {

struct StagesRig {
    runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    settings::AppState state;
    replace_dict::ReplaceDictRuntimeStore replacements;
    std::atomic<int> asked{0};
    TextStages stages{TextStageDeps{
        .runtime = rt,
        .state = state,
        .replacements = replacements,
        .punctuation = [this]() -> std::expected<std::shared_ptr<PunctuationEngine>, std::string> {
            ++asked;
            return std::unexpected(std::string("模型文件未就绪"));
        },
    }};

    StagesRig() { state.convert_chinese_number.set(false); }
    ~StagesRig() { rt.shutdown(); }

    void rule(const char * from, const char * to) {
        replace_dict::ReplaceDictConfig config;
        (void)config.insert(from, to);
        replacements.publish(std::make_shared<const replace_dict::ReplaceDictRuntime>(
            replace_dict::ReplaceDictRuntime::compile(config).value()));
    }
    // Each text through one run's first stages: its text, or "error: ..." .
    std::vector<std::string> shape(TextStageOptions options, std::vector<std::string> texts) {
        auto run = stages.start(options);
        std::vector<std::string> out;
        for (auto & t : texts) {
            auto r = rt.spawn(run.shape(std::move(t))).get();
            out.push_back(r ? *r : "error: " + r.error());
        }
        return out;
    }
};

TEST(TextStages, AWholeTranscriptAndASegmentTreatBlanksTheirOwnWay) {
    const TextStageOptions whole_paraformer{.paraformer = true};
    const TextStageOptions segment_paraformer{.paraformer = true, .merge_letters = false, .per_segment = true};
    const TextStageOptions segments{.merge_letters = false, .per_segment = true};
    struct Case {
        const char * name;
        TextStageOptions options;
        bool fillers;
        std::vector<std::string> in, out;
        int punctuation_asked;
    };
    const Case cases[] = {
        // A dictation whose model will not load says so, even when nothing is left to punctuate.
        {"whole: blank still asks for the model", whole_paraformer, false, {"  "}, {"error: 模型文件未就绪"}, 1},
        // A file's blank segment is dropped without the model; a later one still needs it.
        {"segment: blank needs no model", segment_paraformer, false, {"  ", "好"}, {"", "error: 模型文件未就绪"}, 1},
        // Only the first segment that comes out opens the transcript for the filler filter.
        {"segment: a blank one opens nothing", segments, true, {" ", " 啊，今天天气 ", "啊，今天天气"},
         {"", "今天天气", "啊，今天天气"}, 0},
        {"whole: opens the transcript", TextStageOptions{}, true, {"啊，今天天气"}, {"今天天气"}, 0},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        StagesRig rig;
        rig.state.filter_filler_words.set(c.fillers);
        EXPECT_EQ(rig.shape(c.options, c.in), c.out);
        EXPECT_EQ(rig.asked.load(), c.punctuation_asked);
    }
}

TEST(TextStages, ARunKeepsOneDictionaryForAllItsTexts) {
    StagesRig rig;
    rig.rule("世界", "天下");
    auto run = rig.stages.start({.per_segment = true});
    EXPECT_EQ(run.finish("你好世界").text, "你好天下");
    // A save in the middle of a file's texts: its whole text and its segments still agree.
    rig.rule("世界", "寰宇");
    const auto second = run.finish("世界");
    EXPECT_EQ(second.text, "天下");
    EXPECT_EQ(second.replacements, 1u);
    EXPECT_EQ(rig.stages.start({}).finish("世界").text, "寰宇");
}

}  // namespace
}  // namespace quorvel::transcribe
