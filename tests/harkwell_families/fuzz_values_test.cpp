// A seeded fuzz smoke over every family's kit model: each mutant changes one key (edge values, another type,
// gone), one tensor (another type, shape or values, or gone), cuts the file or flips bytes, or gives a count
// key a large value that a loader may allow; then the file is loaded and, when it loads, taken through a run,
// a batch and a stream. Every mutant must end in statuses: no abort, no hang, no sanitizer report. A few
// mutants per family run here, and two more on four sessions at once, which must answer alike;
// HARKWELL_FUZZ_COUNT=<n> asks for n per family, and the mutant runner (harkwell_mutants) runs thousands, one
// process each, under memory and time ceilings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "family_fixture.h"
#include "mutant_run.h"
#include "support/gguf_writer.h"
#include "support/model_mutator.h"

namespace harkwell::family_test::fuzz_values_test {
namespace {

using harkwell::testing::ModelMutator;

constexpr int kDefaultCount = 6;

int mutants_per_family() {
    const char * v = std::getenv("HARKWELL_FUZZ_COUNT");
    const int n = v != nullptr ? std::atoi(v) : 0;
    return n > 0 ? n : kDefaultCount;
}

class FuzzValues : public ::testing::TestWithParam<KitModel> {};

TEST_P(FuzzValues, MutantsEndInAStatus) {
    const KitModel & k = GetParam();
    const ModelMutator mutator(kit_model_path(k));
    ASSERT_TRUE(mutator.ok()) << kit_model_path(k);
    const std::string dir = harkwell::testing::scratch_dir(std::string("fuzz_values_") + k.dir);
    const std::vector<float> clip = test_clip(0.3);
    harkwell_log_set(nullptr, nullptr);

    const uint64_t seed = 0x5eed0000u + (std::hash<std::string>{}(k.dir) & 0xffffu);
    const int count = mutants_per_family();
    int loaded = 0;
    for (int i = 0; i < count; ++i) {
        // Every third mutant a large count: those must be refused or run within the clip's budget.
        const auto mode = i % 3 == 2 ? ModelMutator::Mode::Large : ModelMutator::Mode::Hostile;
        const std::string mutant = dir + "/mutant-" + std::to_string(i) + ".gguf";
        const std::string what = mutator.write(seed, static_cast<uint64_t>(i), mutant, mode);
        if (what.empty()) continue;  // nothing to change in this mode
        SCOPED_TRACE(std::string(k.dir) + " seed " + std::to_string(seed) + " mutant " + std::to_string(i) + ": " + what);
        const RoadStatuses r = take_every_road(mutant, clip, 2);
        EXPECT_TRUE(known_status(r.load)) << r.load;
        if (r.load == HARKWELL_OK) {
            ++loaded;
            EXPECT_TRUE(known_status(r.run)) << r.run;
            EXPECT_TRUE(r.batch == -1 || known_status(r.batch)) << r.batch;
            EXPECT_TRUE(r.stream == -1 || known_status(r.stream)) << r.stream;
        }
        std::filesystem::remove(mutant);
    }
    RecordProperty("loaded", std::to_string(loaded));
}

TEST_P(FuzzValues, MutantsOnConcurrentSessionsAnswerAlike) {
    const KitModel & k = GetParam();
    const ModelMutator mutator(kit_model_path(k));
    ASSERT_TRUE(mutator.ok()) << kit_model_path(k);
    const std::string dir = harkwell::testing::scratch_dir(std::string("fuzz_concurrent_") + k.dir);
    const std::vector<float> clip = test_clip(0.3);
    harkwell_log_set(nullptr, nullptr);
    const uint64_t seed = 0xc0c0000u + (std::hash<std::string>{}(k.dir) & 0xffffu);
    for (int i = 0; i < 2; ++i) {
        const auto mode = i == 1 ? ModelMutator::Mode::Large : ModelMutator::Mode::Hostile;
        const std::string mutant = dir + "/mutant-" + std::to_string(i) + ".gguf";
        const std::string what = mutator.write(seed, static_cast<uint64_t>(i), mutant, mode);
        if (what.empty()) continue;
        SCOPED_TRACE(std::string(k.dir) + " seed " + std::to_string(seed) + " mutant " + std::to_string(i) + ": " + what);
        const ConcurrentStatuses r = take_concurrent_road(mutant, clip);
        EXPECT_TRUE(known_status(r.load)) << r.load;
        for (const SessionOutcome & o : r.sessions) {
            EXPECT_TRUE(known_status(o.run)) << o.run;
            EXPECT_TRUE(o.stream == -1 || known_status(o.stream)) << o.stream;
        }
        EXPECT_TRUE(r.agree());
        std::filesystem::remove(mutant);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, FuzzValues, ::testing::ValuesIn(kKitModels),
                         [](const auto & info) { return std::string(info.param.dir); });

}  // namespace
}  // namespace harkwell::family_test::fuzz_values_test
