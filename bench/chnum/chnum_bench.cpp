// Throughput of the shared default normaliser (target: at least 10 MB/s on dictation-like text).
// bytes_per_second in the output is the figure to read.
#include "transcribe/chinese_number_converter/normalizer.h"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <string_view>

namespace {

namespace conv = quorvel::transcribe::chinese_number_converter;

// Sentences as a dictation transcript has them: mostly plain speech, numerals of every kind the
// rules read, and some English.
constexpr std::string_view kSentences[] = {
    "今天下午三点半我们在三楼会议室开会，请大家准时参加。",
    "这个项目的预算是一百二十三万，比去年增长了百分之十五。",
    "我的电话号码是幺三八零零一二三四五六，有事随时联系。",
    "二零二四年三月五日，公司发布了第三季度的财务报告。",
    "从这里到机场大概三十公里，开车需要四十分钟左右。",
    "他身高一米八，体重七十五公斤，每天跑步五公里。",
    "服务器的地址是一九二点一六八点一点一，端口是八零八零。",
    "这件衣服三块五，那双鞋子两百九十九元。",
    "会议纪要已经发到大家的邮箱里了，请查收并及时反馈意见。",
    "Please send the report to the team before Friday, thanks.",
    "我们需要在周一之前完成这个任务，时间比较紧张。",
    "三分之一的同学选择了方案A，剩下的人选择了方案B二。",
    "今天的气温是三十八度五，大家注意防暑降温。",
    "晚上八点钟我们一起去吃饭吧，我已经订好了位子。",
    "这次考试他得了九十五点五分，在全班排名第二。",
    "我觉得这个想法很好，但是还需要再讨论一下细节。",
};

std::string dictation_text(std::size_t bytes) {
    std::mt19937 rng(7);
    std::string text;
    text.reserve(bytes + 256);
    while (text.size() < bytes) text += kSentences[rng() % std::size(kSentences)];
    return text;
}

// One call over 1 MB: the rules scan every position of a long text.
void BM_NormalizeOneMegabyte(benchmark::State & state) {
    const std::string text = dictation_text(1 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(conv::normalize(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeOneMegabyte)->Unit(benchmark::kMillisecond);

// The same 1 MB as the pipeline sees it: one transcript (a few sentences) per call.
void BM_NormalizeTranscripts(benchmark::State & state) {
    const std::string text = dictation_text(1 << 20);
    std::vector<std::string> transcripts;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t len = 0;
        // Cut after a full-width full stop, every few sentences.
        for (int k = 0; k < 3 && at + len < text.size(); ++k) {
            const std::size_t stop = text.find("。", at + len);
            len = (stop == std::string::npos ? text.size() : stop + 3) - at;
        }
        transcripts.push_back(text.substr(at, len));
        at += len;
    }
    for (auto _ : state)
        for (const auto & t : transcripts) benchmark::DoNotOptimize(conv::normalize(t));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NormalizeTranscripts)->Unit(benchmark::kMillisecond);

}  // namespace
