// One row per architecture of the exported table. A family that has not landed yet answers "not
// implemented" for a file that names it; when a family lands, its row here gets a real tiny model.
#include <string>

#include <gtest/gtest.h>

#include "core/arch.h"
#include "harkwell.h"
#include "support/gguf_writer.h"

namespace families_test {

using namespace harkwell::testing;

namespace {

struct FamilyRow {
    const char * arch;
    bool built;
};

// Lookup order is part of the contract.
constexpr FamilyRow kRows[] = {
    {"parakeet", true},       {"cohere_asr", true},  {"canary", true},
    {"qwen3_asr", true},       {"voxtral", true},      {"voxtral_realtime", true},
    {"canary_qwen", true},    {"whisper", true},      {"moonshine", true},
    {"moonshine_streaming", true}, {"sensevoice", true}, {"funasr_nano", true},
    {"gigaam", true},         {"granite_speech", true},  {"granite_speech_nar", true},
    {"medasr", true},         {"moss", true},        {"sortformer", true},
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

TEST_P(Families, FileNamingTheFamilyLoadsOrAnswersNotImplemented) {
    const FamilyRow row = GetParam();
    if (row.built) GTEST_SKIP() << "covered by the family's own tiny model";
    const std::string path = scratch_dir(std::string("families_") + row.arch) + "/model.gguf";
    ASSERT_TRUE(GgufWriter().str("general.architecture", row.arch).write(path));
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(m, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Registry, Families, ::testing::ValuesIn(kRows),
                         [](const auto & info) { return std::string(info.param.arch); });

}  // namespace

}  // namespace families_test
