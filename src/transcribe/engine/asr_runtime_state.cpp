/*
 * Turns the engine state into the JSON object sent to the front end. The same eight keys are
 * present each time, with null for an optional that is empty.
 */
#include "transcribe/engine/asr_runtime_state.h"

namespace quorvel::transcribe {

namespace {

nlohmann::json model_or_null(const std::optional<asr_model_type::AsrModelType> & m) {
    return m ? nlohmann::json(std::string(to_name(*m))) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view to_name(AsrStatus s) {
    switch (s) {
    case AsrStatus::Loading: return "loading";
    case AsrStatus::Ready: return "ready";
    case AsrStatus::Error: return "error";
    }
    // Reached only by a value outside the enumerators.
    return "loading";
}

nlohmann::json AsrRuntimeState::snapshot() const {
    // Error fields left from an earlier failure are hidden by status: a retry sets Loading without
    // clearing error_message, and the snapshot still gives null for it.
    const bool is_error = status == AsrStatus::Error;
    nlohmann::json j = nlohmann::json::object();  // sorted keys, as the front end has always seen them
    j["status"] = std::string(to_name(status));
    j["error"] = is_error && error_message ? nlohmann::json(*error_message) : nlohmann::json(nullptr);
    j["errorKey"] = is_error && error_key ? nlohmann::json(*error_key) : nlohmann::json(nullptr);
    j["errorReason"] = is_error && error_reason ? nlohmann::json(*error_reason) : nlohmann::json(nullptr);
    j["targetModel"] = model_or_null(target_model);
    j["loadedModel"] = model_or_null(loaded_model);
    j["savedModel"] = std::string(to_name(saved_model));
    j["revision"] = revision;
    return j;
}

}  // namespace quorvel::transcribe
