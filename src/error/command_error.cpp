/*
 * Builds error values and turns them into JSON or a one-line log text. Table rows, plain texts and
 * caller-worded errors all go through make, which starts them without details. The named factories
 * copy a row with of and chain with_details onto that temporary, so the moving overload runs and
 * the strings are not copied again. The JSON and log forms read the same four fields, and
 * streaming reuses the log form.
 */
#include "error/command_error.h"

#include <fmt/format.h>

namespace quorvel::error {

CommandError CommandError::make(std::int32_t code, std::string key, std::string message) {
    return CommandError{code, std::move(key), std::move(message), std::nullopt};
}

CommandError CommandError::from_text(std::string text) {
    return make(0, "error.unknown", std::move(text));
}

// Chosen for temporaries: fills the object in place and moves it out, so the source must not be
// read afterwards.
CommandError CommandError::with_details(std::string d) && {
    details = std::move(d);
    return std::move(*this);
}

// Chosen for named objects: the original keeps its own details and only the returned copy carries
// the new ones.
CommandError CommandError::with_details(std::string d) const & {
    CommandError copy = *this;
    copy.details = std::move(d);
    return copy;
}

// Copies the row's C strings into owned ones, so key and message must not be null.
CommandError of(const ErrorRow & row) { return CommandError::make(row.code, row.key, row.message); }

CommandError validation_failed(std::string message) {
    return CommandError::make(kValidationFailedCode, kValidationFailedKey, std::move(message));
}

CommandError with_message(std::int32_t code, std::string key, std::string message) {
    return CommandError::make(code, std::move(key), std::move(message));
}

CommandError CommandError::server_unavailable(std::string d) { return of(rows::server_unavailable).with_details(std::move(d)); }
CommandError CommandError::server_parse_error(std::string d) { return of(rows::server_parse_error).with_details(std::move(d)); }
CommandError CommandError::server_serialize_error(std::string d) { return of(rows::server_serialize_error).with_details(std::move(d)); }
CommandError CommandError::transcribe_audio_decode_failed(std::string d) {
    return of(rows::transcribe_audio_decode_failed).with_details(std::move(d));
}
CommandError CommandError::transcribe_model_load_failed(std::string d) {
    return of(rows::transcribe_model_load_failed).with_details(std::move(d));
}
CommandError CommandError::transcribe_process_failed(std::string d) {
    return of(rows::transcribe_process_failed).with_details(std::move(d));
}
CommandError CommandError::transcribe_resource_limit_exceeded(std::string d) {
    return of(rows::transcribe_resource_limit).with_details(std::move(d));
}

Json CommandError::to_json() const {
    // Built as a map: the members in byte order of their names.
    Json j = Json::object();
    j["code"] = code;
    // Tests presence, not content: an empty string still gives "details":"", while nullopt drops
    // the member.
    if (details) j["details"] = *details;
    j["errorKey"] = error_key;
    j["message"] = message;
    return j;
}

std::string CommandError::to_log_string() const {
    // The debug format quotes and escapes, so a line break in the details stays on the log line as
    // \n. The result is already quoted, which is why it goes in below with a plain {}.
    std::string d = details ? fmt::format("Some({:?})", *details) : std::string("None");
    return fmt::format("CommandError {{ code: {}, error_key: {:?}, message: {:?}, details: {} }}", code, error_key,
                       message, d);
}

std::ostream & operator<<(std::ostream & os, const CommandError & e) { return os << e.to_log_string(); }

}  // namespace quorvel::error
