// Loading and freeing a kit model again and again holds no more heap at the end than after the first few
// rounds: every context, buffer and packed weight a load makes is freed with the model. Heap bytes in use
// (arena and mapped blocks) are counted instead of resident memory, which the allocator keeps and reuses.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <string>

#include "family_fixture.h"

namespace harkwell::family_test::load_loop_test {
namespace {

int64_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

void load_and_free(const std::string & path) {
    harkwell_model * m = nullptr;
    ASSERT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_OK) << path;
    harkwell_model_free(m);
}

class LoadLoop : public ::testing::TestWithParam<KitModel> {};

TEST_P(LoadLoop, HeapDoesNotGrowOverRepeatedLoads) {
    const KitModel & k = GetParam();
    const std::string path = kit_model_path(k);
    harkwell_log_set(nullptr, nullptr);  // kept log lines would count as growth
    constexpr int kWarmUp = 5;
    constexpr int kRounds = 100;
    for (int i = 0; i < kWarmUp; ++i) load_and_free(path);
    const int64_t before = heap_in_use();
    for (int i = 0; i < kRounds; ++i) load_and_free(path);
    const int64_t growth = heap_in_use() - before;
    RecordProperty("heap_growth_bytes", std::to_string(growth));
    // A leak of even a few hundred bytes per load shows as tens of kilobytes here; the slack covers the
    // allocator's own bookkeeping.
    EXPECT_LT(growth, 32 * 1024) << k.dir << ": " << growth << " bytes more in use after " << kRounds << " loads";
}

INSTANTIATE_TEST_SUITE_P(Families, LoadLoop, ::testing::ValuesIn(kKitModels),
                         [](const auto & info) { return std::string(info.param.dir); });

}  // namespace
}  // namespace harkwell::family_test::load_loop_test
