/*
 * Turns environment variables into switches for attention flags and test faults. The readers go
 * through env::str, which makes an empty variable equal to an unset one, and the environment is
 * read again on each call.
 */
#include "core/env.h"

#include <cstdlib>
#include <cstring>

namespace harkwell::env {

const char * str(const char * name) {
    const char * v = name != nullptr ? std::getenv(name) : nullptr;
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Just the first character counts: "0" and "01" are off, "false" is on.
bool flag(const char * name) {
    const char * v = str(name);
    return v != nullptr && v[0] != '0';
}

}  // namespace harkwell::env

namespace harkwell::flash {

void apply_env_overrides(bool & flag_a, bool & flag_b) {
    if (env::flag("HARKWELL_NO_FLASH")) flag_a = flag_b = false;
    if (env::flag("HARKWELL_FORCE_FLASH")) flag_a = flag_b = true;
}

}  // namespace harkwell::flash

namespace harkwell::fault {
namespace {

// The variable's value is searched for inside the name, not the reverse. A null name matches "*"
// alone.
bool selects(const char * value, const char * name) {
    if (std::strcmp(value, "*") == 0) return true;
    return name != nullptr && std::strstr(name, value) != nullptr;
}

}  // namespace

bool dev_init_should_throw(const char * device_name) {
    const char * v = env::str("HARKWELL_TEST_DEV_INIT_THROW");
    return v != nullptr && selects(v, device_name);
}

bool teardown_should_throw() { return env::str("HARKWELL_TEST_TEARDOWN_THROW") != nullptr; }

bool metal_no_simdgroup_override(const char * device_name, bool & hit) {
    const char * v = env::str("HARKWELL_TEST_METAL_NO_SIMDGROUP_MM");
    if (v == nullptr) return false;
    hit = selects(v, device_name);
    return true;
}

}  // namespace harkwell::fault
