/*
 * Stamps the application state with the wall-clock time of its construction, clamped to zero when
 * the clock reads earlier than 1970.
 */
#include "settings/app_state.h"

#include <chrono>

namespace quorvel::settings {

namespace {

std::int64_t now_ms_since_epoch() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

AppState::AppState() : created_at_ms(now_ms_since_epoch()) {}

}  // namespace quorvel::settings
