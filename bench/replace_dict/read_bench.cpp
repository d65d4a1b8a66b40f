// Reading a stored dictionary of many rules: the strict reader against the recovery reader over the
// same text, each the best of a few runs. The strict reader is the one every start-up uses; it should
// stay within twice the time of the recovery reader. The import reader goes the same one-pass way.
// Usage: replace_dict_read_bench [rules] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "replace_dict/dict_model.h"
#include "text/utf8.h"

using namespace quorvel::replace_dict;

namespace {

using Clock = std::chrono::steady_clock;

const std::u32string kHan = U"的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后多定行学法所民得经";

// The saved form of `rules` distinct rules: a key of a few characters and a numbered suffix, so
// keys never repeat, and a short value.
std::string dictionary_text(std::size_t rules) {
    std::mt19937 rng(4107);
    ReplaceDictConfig config;
    while (config.size() < rules) {
        std::string key, value;
        for (int i = 0, n = 2 + static_cast<int>(rng() % 4); i < n; ++i) quorvel::text::append_utf8(key, kHan[rng() % kHan.size()]);
        key += std::to_string(config.size());
        for (int i = 0, n = 1 + static_cast<int>(rng() % 6); i < n; ++i) quorvel::text::append_utf8(value, kHan[rng() % kHan.size()]);
        (void)config.insert(std::move(key), std::move(value));
    }
    return config.to_pretty();
}

// Best wall time of `runs` reads, in milliseconds; exits when a read fails or loses rules.
double best_ms(const char * name, int runs, std::size_t rules, const std::function<std::size_t()> & read) {
    double best = 0;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        const auto n = read();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (n != rules) {
            std::fprintf(stderr, "%s reader gave %zu rules instead of %zu\n", name, n, rules);
            std::exit(1);
        }
        best = i == 0 ? ms : std::min(best, ms);
    }
    return best;
}

}  // namespace

int main(int argc, char ** argv) {
    const std::size_t rules = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    const std::string text = dictionary_text(rules);
    auto count = [](const std::expected<ReplaceDictConfig, std::string> & r) { return r ? r->size() : 0; };
    const double recovery = best_ms("recovery", runs, rules, [&] { return count(parse_config_recovery(text)); });
    const double strict = best_ms("strict", runs, rules, [&] { return count(parse_config_strict(text)); });
    const double import = best_ms("import", runs, rules, [&] {
        auto r = ReplaceDictImportFile::parse(text);
        return r ? r->replace_map.size() : 0;
    });
    std::printf("rules=%zu bytes=%zu\n", rules, text.size());
    std::printf("recovery reader: %10.1f ms\n", recovery);
    std::printf("strict reader:   %10.1f ms\n", strict);
    std::printf("import reader:   %10.1f ms\n", import);
    std::printf("strict/recovery: %10.2f (target <= 2.00)\n", strict / recovery);
    return 0;
}
