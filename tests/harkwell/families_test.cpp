// One row per architecture of the exported table, in lookup order, and what each family answers for a file
// that names it but holds none of its keys: its own refusal, a load error, never "not implemented".
#include <string>

#include <gtest/gtest.h>

#include "core/arch.h"
#include "harkwell.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace families_test {

using namespace harkwell::testing;

namespace {

struct FamilyRow {
    const char * arch;
};

// Lookup order is part of the contract.
constexpr FamilyRow kRows[] = {
    {"parakeet"},    {"cohere_asr"}, {"canary"},      {"qwen3_asr"},      {"voxtral"},   {"voxtral_realtime"},
    {"canary_qwen"}, {"whisper"},    {"moonshine"},   {"moonshine_streaming"}, {"sensevoice"}, {"funasr_nano"},
    {"gigaam"},      {"granite_speech"}, {"granite_speech_nar"}, {"medasr"}, {"moss"},      {"sortformer"},
};

class Families : public ::testing::TestWithParam<FamilyRow> {};

TEST(FamilyTable, NamesInLookupOrder) {
    const auto table = harkwell::arch_table();
    ASSERT_EQ(table.size(), std::size(kRows));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_STREQ(table[i]->name, kRows[i].arch) << "row " << i;
        EXPECT_EQ(harkwell::find_arch(kRows[i].arch), table[i]);
    }
    EXPECT_EQ(harkwell::find_arch("harkwell_test"), nullptr) << "the test architecture is not exported";
    EXPECT_EQ(harkwell::find_arch(nullptr), nullptr);
}

TEST_P(Families, FileNamingTheFamilyWithoutItsKeysIsRefusedAsALoadError) {
    const FamilyRow row = GetParam();
    ASSERT_NE(harkwell::find_arch(row.arch)->load, nullptr) << "every family of the table loads";
    const std::string path = scratch_dir(std::string("families_") + row.arch) + "/model.gguf";
    ASSERT_TRUE(GgufWriter().str("general.architecture", row.arch).write(path));
    LogCapture quiet;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_EQ(m, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Registry, Families, ::testing::ValuesIn(kRows),
                         [](const auto & info) { return std::string(info.param.arch); });

}  // namespace

}  // namespace families_test
