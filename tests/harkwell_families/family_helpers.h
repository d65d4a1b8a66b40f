#pragma once
// The helpers the family tests share: copies of a kit model with an edit applied, and a run of a loaded session
// through the exported entry.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "family_fixture.h"
#include "harkwell.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"

namespace harkwell::family_test {

using ModelEdit = std::function<void(harkwell::testing::GgufEdit &)>;

// The model at `base` with `edit` applied, written as model.gguf in the scratch folder `folder`.
inline std::string edited_copy(const std::string & base, const std::string & folder, const ModelEdit & edit) {
    harkwell::testing::GgufEdit e(base);
    EXPECT_TRUE(e.ok()) << base;
    edit(e);
    const std::string path = harkwell::testing::scratch_dir(folder) + "/model.gguf";
    EXPECT_TRUE(e.write(path)) << path;
    return path;
}

// Edited copies of one test's model, each in the scratch folder prefix + its name. The model's path is asked
// for at each copy, so a model written on first use is written inside a test.
struct EditedModels {
    std::string (*base)();
    const char * prefix;
    std::string operator()(const std::string & name, const ModelEdit & edit) const {
        return edited_copy(base(), prefix + name, edit);
    }
};

// The session's run of pcm under `params` (null: the defaults).
inline harkwell_status run(Loaded & l, const std::vector<float> & pcm, const harkwell_run_params * params = nullptr) {
    return harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), params);
}

}  // namespace harkwell::family_test
