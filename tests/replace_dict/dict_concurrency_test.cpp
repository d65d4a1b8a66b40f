/*
 * Runs four reader threads against two writer threads on one shared store and counts the reads
 * that mix two saves. Each writer goes through its own repository object on the same path. The
 * writers are joined before stop is set, so the readers keep going until the last save is done.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "replace_dict/replace_dict.h"
#include "test_util.h"

using namespace quorvel::replace_dict;
using nlohmann::json;

// Readers take snapshots while writers save: every reader sees one whole dictionary.
TEST(ReplaceDictConcurrency, ReadersDuringSaves) {
    auto dir = replace_dict_test::scratch_dir("concurrency");
    ReplaceDictRuntimeStore store;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                // One N gives two equal halves, "99" or "1010"; a mix of "9" and "10" would give
                // three characters.
                auto r = apply_text_replacements(store, "xy");
                // the two rules are always saved together: "x"→"N", "y"→"N" for one N
                if (r.count == 2 && r.text.size() % 2 != 0) ++bad;
                // Zero matches is a read before the first save is published; one match would be
                // half a dictionary.
                if (r.count != 0 && r.count != 2) ++bad;
            }
        });
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            JsonReplaceDictRepository repo(dir / "postprocess.json");
            for (int i = 0; i < 40; ++i) {
                const auto v = std::to_string(w * 1000 + i);
                ASSERT_TRUE(store.save_config(repo, JsonRuleList{{"x", v}, {"y", v}}).has_value());
            }
        });
    for (auto & t : writers) t.join();
    stop = true;
    for (auto & t : readers) t.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(JsonReplaceDictRepository(dir / "postprocess.json").load().value()->size(), 2u);
}
