// Throughput of one replacement pass: 10,000 rules over a 2,000-character transcript.
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "replace_dict/dict_matcher.h"
#include "text/utf8.h"

using namespace quorvel::replace_dict;

namespace {

const std::u32string kHan = U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经";

std::string random_words(std::mt19937 & rng, int chars) {
    std::string s;
    // kHan is UTF-32, so an index picks a whole character, which is then appended as UTF-8.
    for (int i = 0; i < chars; ++i) quorvel::text::append_utf8(s, kHan[rng() % kHan.size()]);
    return s;
}

void BM_ReplaceDict(benchmark::State & state) {
    std::mt19937 rng(7);
    // Filled until the size reaches 10000 rather than for a fixed number of inserts, so a draw
    // that adds no rule is simply followed by another.
    ReplaceDictConfig config;
    while (config.size() < 10000) (void)config.insert(random_words(rng, 2 + static_cast<int>(rng() % 3)), "替换");
    std::string text;
    // The limit is in bytes, at 3 per Han character; each round adds 36 + 6 = 42 bytes, so 143
    // rounds give 6006.
    while (text.size() < 2000 * 3) {
        text += random_words(rng, 12);
        text += "，ok ";
    }
    // Built before the timed loop, so only apply() is measured.
    const auto matcher = ReplaceDictMatcher::standard(config).value();
    for (auto _ : state) benchmark::DoNotOptimize(matcher.apply(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["replacements"] = static_cast<double>(matcher.apply(text).count);
}
BENCHMARK(BM_ReplaceDict);

}  // namespace

BENCHMARK_MAIN();
