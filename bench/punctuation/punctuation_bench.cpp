// Cost of punctuating a 1000-word transcript: how many model calls it takes and how many words are
// fed to the model per word of output (a carried, unfinished sentence is classified again with the
// next batch). The classifier is a stand-in that ends a sentence every `sentence` words, so the
// figures show the batching itself; a real model's cost grows with the words it is fed.
#include <benchmark/benchmark.h>

#include "transcribe/punctuation/punctuation_engine.h"

using namespace quorvel::transcribe;

namespace {

void BM_Punctuate1000Words(benchmark::State & state) {
    const auto sentence = static_cast<std::size_t>(state.range(0));
    // "句" ends a sentence, "字" is any other word
    PunctuationEngine engine({{"字", 0}, {"句", 1}}, {"_", "，", "。"});
    std::size_t calls = 0;
    std::size_t fed = 0;
    engine.set_classifier([&](const std::vector<std::int32_t> & ids) -> std::expected<std::vector<std::uint64_t>, std::string> {
        ++calls;
        fed += ids.size();
        std::vector<std::uint64_t> out;
        out.reserve(ids.size());
        for (auto id : ids) out.push_back(id == 1 ? 2 : 0);
        return out;
    });
    std::string text;
    for (std::size_t i = 0; i < 1000; ++i) text += (i + 1) % sentence == 0 ? "句" : "字";
    for (auto _ : state) {
        calls = fed = 0;
        benchmark::DoNotOptimize(engine.add_punctuation(text));
    }
    state.counters["model_calls"] = static_cast<double>(calls);
    state.counters["words_fed_per_output_word"] = static_cast<double>(fed) / 1000.0;
}
// sentence length in words; 1000 = no sentence end at all
BENCHMARK(BM_Punctuate1000Words)->Arg(12)->Arg(30)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
