#pragma once
// The file transcription rig of file_rig.h for tests: a failed engine load fails the test.
#include <gtest/gtest.h>

#include "file_rig.h"

namespace quorvel::transcribe::testing {

struct Rig : FileRig {
    using FileRig::FileRig;
    void load(std::shared_ptr<ToneAsr> engine) { ASSERT_TRUE(start(std::move(engine))); }
};

}  // namespace quorvel::transcribe::testing
