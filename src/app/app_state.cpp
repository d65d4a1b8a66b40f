/*
 * Turns the speech engine's runtime state into the JSON object the front end reads, and stamps the
 * application state with its creation time. The snapshot takes no lock itself and reads several
 * fields, so the state must not change while it runs.
 */
#include "app/app_state.h"

#include <chrono>

namespace quorvel::app {

namespace {

std::int64_t now_ms_since_epoch() {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A system clock set before 1970 gives a negative count, which becomes 0.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

nlohmann::json model_or_null(const std::optional<transcribe::AsrModelType> & m) {
    return m ? nlohmann::json(std::string(transcribe::to_name(*m))) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view to_name(AsrStatus s) {
    switch (s) {
    case AsrStatus::Loading: return "loading";
    case AsrStatus::Ready: return "ready";
    case AsrStatus::Error: return "error";
    }
    // Reached only by a value outside the enumerators, which is then reported as loading.
    return "loading";
}

nlohmann::json AsrRuntimeState::snapshot() const {
    const bool is_error = status == AsrStatus::Error;
    nlohmann::json j = nlohmann::json::object();  // sorted keys, as the front end has always seen them
    j["status"] = std::string(to_name(status));
    // The status decides, not the stored text: a message left from an earlier failure yields null
    // once the status is Ready.
    j["error"] = is_error && error_message ? nlohmann::json(*error_message) : nlohmann::json(nullptr);
    j["errorKey"] = is_error && error_key ? nlohmann::json(*error_key) : nlohmann::json(nullptr);
    j["errorReason"] = is_error && error_reason ? nlohmann::json(*error_reason) : nlohmann::json(nullptr);
    j["targetModel"] = model_or_null(target_model);
    j["loadedModel"] = model_or_null(loaded_model);
    j["savedModel"] = std::string(transcribe::to_name(saved_model));
    j["revision"] = revision;
    return j;
}

AppState::AppState() : created_at_ms(now_ms_since_epoch()) {}

}  // namespace quorvel::app
