#pragma once
// Helpers for the run-time tests: wait for a condition another thread brings about, without
// sleeping for a guessed time.
#include "eventually.h"

namespace quorvel::runtime::test {

using quorvel::test::eventually;

}  // namespace quorvel::runtime::test
