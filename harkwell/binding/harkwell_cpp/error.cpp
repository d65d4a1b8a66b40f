/*
 * Turns the library's numeric statuses into typed errors. error_for_status picks the kind through
 * kind_for_status and builds the message from the library's own status text; the kind's prefix
 * stays out of the message and is added when text() is called.
 */
#include "harkwell_cpp/error.h"

#include <cstring>

#include "harkwell.h"

namespace harkwell_cpp::error {

// The transcript is moved into a shared, immutable object, so copies of the error share it instead
// of duplicating it.
Error::Error(Kind kind, std::string message, result::Transcript partial)
    : kind_(kind), message_(std::move(message)),
      partial_(std::make_shared<const result::Transcript>(std::move(partial))) {}

const char * prefix(Kind kind) {
    switch (kind) {
    case Kind::InvalidArgument: return "invalid argument: ";
    case Kind::NotImplemented: return "not implemented by this model: ";
    case Kind::ModelFileNotFound: return "model file not found: ";
    case Kind::ModelLoadFailed: return "model load failed: ";
    case Kind::OutOfMemory: return "out of memory: ";
    case Kind::Backend: return "backend error: ";
    case Kind::Unsupported: return "unsupported request: ";
    case Kind::StructSize: return "ABI struct-size mismatch: ";
    case Kind::InputTooLong: return "input too long: ";
    case Kind::Aborted: return "operation aborted: ";
    case Kind::Truncated: return "output truncated before end-of-stream: ";
    case Kind::VersionMismatch: return "native library version mismatch: ";
    case Kind::InteriorNul: return "string contains an interior NUL byte: ";
    case Kind::ModelBusy: return "model busy: ";
    case Kind::Other: return "";
    }
    // Reached only by a value that matches no enumerator; the switch has no default, which lets
    // compilers warn when a new kind lacks a case.
    return "";
}

std::string Error::text() const { return prefix(kind_) + message_; }

// The numbers must stay in step with the library's status values. A status not listed, 0 included,
// gives Other, whose prefix is empty.
Kind kind_for_status(int32_t status) {
    switch (status) {
    case 1: case 9: return Kind::InvalidArgument;
    case 2: return Kind::NotImplemented;
    case 3: return Kind::ModelFileNotFound;
    case 4: case 5: case 6: return Kind::ModelLoadFailed;
    case 7: return Kind::OutOfMemory;
    case 8: return Kind::Backend;
    case 10: case 11: case 12: case 15: case 16: return Kind::Unsupported;
    case 13: return Kind::Aborted;
    case 14: return Kind::StructSize;
    case 17: return Kind::InputTooLong;
    case 18: return Kind::Truncated;
    default: return Kind::Other;
    }
}

Error error_for_status(int32_t status, std::string_view operation) {
    const char * text = harkwell_status_string(status);
    // A null or empty status text falls back to the bare number, so the message still identifies
    // the status.
    std::string detail = (text != nullptr && *text != '\0')
                             ? std::string(text) + " (status " + std::to_string(status) + ")"
                             : "status " + std::to_string(status);
    std::string message = operation.empty() ? detail : std::string(operation) + ": " + detail;
    return Error(kind_for_status(status), std::move(message));
}

}  // namespace harkwell_cpp::error
