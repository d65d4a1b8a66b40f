#pragma once
// One error type for every operation of the binding: a kind, and a text that starts with the kind's prefix.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "harkwell_cpp/result.h"

namespace harkwell_cpp::error {

enum class Kind {
    InvalidArgument,    // statuses 1, 9
    NotImplemented,     // 2
    ModelFileNotFound,  // 3
    ModelLoadFailed,    // 4, 5, 6
    OutOfMemory,        // 7
    Backend,            // 8
    Unsupported,        // 10, 11, 12, 15, 16
    StructSize,         // 14
    InputTooLong,       // 17
    Aborted,            // 13, carries the partial transcript
    Truncated,          // 18, carries the partial transcript
    VersionMismatch,
    InteriorNul,
    ModelBusy,
    Other,              // any other status
};

class Error {
public:
    Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Error(Kind kind, std::string message, result::Transcript partial);

    Kind kind() const { return kind_; }
    const std::string & message() const { return message_; }
    // The kind's prefix followed by the message, e.g. "model file not found: load /x: file not found (status 3)".
    std::string text() const;
    // The transcript produced before an abort or truncation; null for other kinds.
    const result::Transcript * partial() const { return partial_.get(); }

private:
    Kind kind_;
    std::string message_;
    std::shared_ptr<const result::Transcript> partial_;
};

template <class T> using Result = std::expected<T, Error>;

const char * prefix(Kind kind);
Kind kind_for_status(int32_t status);
// "<operation>: <status text> (status N)"; without an operation it starts at the status text; a status
// without text reads "status N".
Error error_for_status(int32_t status, std::string_view operation = {});

}  // namespace harkwell_cpp::error
