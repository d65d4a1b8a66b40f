#pragma once
// Process environment switches of the library (names begin with HARKWELL_).
namespace harkwell::env {
// The value, or null when unset or empty.
const char * str(const char * name);
// Set, non-empty and not starting with '0'.
bool flag(const char * name);
}  // namespace harkwell::env

namespace harkwell::flash {
// HARKWELL_NO_FLASH turns both flags off; HARKWELL_FORCE_FLASH, checked after it, turns both on.
void apply_env_overrides(bool & flag_a, bool & flag_b);
}  // namespace harkwell::flash

namespace harkwell::fault {
// Fault-injection switches for tests of the contained paths.
// True when HARKWELL_TEST_DEV_INIT_THROW selects this device ("*" = all, else a name substring).
bool dev_init_should_throw(const char * device_name);
bool teardown_should_throw();
// True when HARKWELL_TEST_METAL_NO_SIMDGROUP_MM is set; `hit` tells whether it names this device.
bool metal_no_simdgroup_override(const char * device_name, bool & hit);
}  // namespace harkwell::fault
