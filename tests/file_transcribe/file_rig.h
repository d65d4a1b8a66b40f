#pragma once
// The file transcription rig of file_rig_core.h for tests: a failed engine load fails the test.
#include <gtest/gtest.h>

#include "file_rig_core.h"

namespace quorvel::transcribe::testing {

struct Rig : FileRig {
    using FileRig::FileRig;
    void load(std::shared_ptr<ToneAsr> engine) { ASSERT_TRUE(start(std::move(engine))); }
};

}  // namespace quorvel::transcribe::testing
