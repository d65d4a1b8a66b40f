#pragma once
// A test-only architecture, so the load and run entries can be exercised before real families exist. It is
// not in the exported table: tests load through harkwell::load_model_file with table() or build models
// directly with make_model().
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/arch.h"
#include "core/backend.h"
#include "core/model.h"
#include "core/model_weights.h"

namespace harkwell::testing {

// What the test family's run does.
struct Script {
    enum class Throw { None, Standard, OutOfMemory, Unknown };
    harkwell_status status = HARKWELL_OK;
    Throw raise = Throw::None;
    std::string text = "hello world";
    bool truncate = false;  // install the partial result, set truncated, return 18
    bool honour_abort = true;
    std::vector<uint32_t> accepted_kinds;  // extension kinds accepted in slot 0
    bool validate_whrn = false;            // run_validate = harkwell_ext_check(ext, "WHRN", 80)
};

struct TestModel : harkwell_model {
    Script script;
    int runs = 0;  // how often the family's run was reached
    core::ModelWeights weights;  // when the file has any
    float weight_sum = 0.0f;
};

struct TestSession : harkwell_session {
    void on_scratch_released() override { ++scratch_releases; }
    int scratch_releases = 0;
};

inline constexpr const char * kArchName = "harkwell_test";
// Every slot the core calls.
extern const ArchOps arch;
// Only init_context and run: no accepts_ext_kind, no run_validate.
extern const ArchOps arch_minimal;

// The exported table plus the test architectures.
std::span<const ArchOps * const> table();

// A model of the test family built in memory: caps timestamps 2, sample rate 16000, feature bit 3.
TestModel * make_model(const ArchOps * ops = &arch);

}  // namespace harkwell::testing
