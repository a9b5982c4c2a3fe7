#pragma once

#include <string>
#include <string_view>

#include "common/expected.h"

namespace zenlow {

// The fixed error codes of the protocol.
enum class ErrorCode {
    Conflict,
    Internal,
    PermissionDenied,
    NotFound,
    FileTooLarge,
    NotADirectory,
    NotAFile,
    LinkRefused,
    InvalidPath,
    BinaryFile,
    ProtectedPath,
    InvalidPattern,
    InvalidArguments,
    Cancelled,
    LimitExceeded,
    ToolUnavailable,
    StaleContext,
};

// "CONFLICT", "INTERNAL", ...
std::string_view error_code_name(ErrorCode code);

// The error part of a response; also the failure value of work that sets its
// code where the failure arises (walks, copies, snapshots, the diff).
struct ResponseError {
    ErrorCode code = ErrorCode::Internal;
    std::string message;

    bool operator==(const ResponseError&) const = default;
};

inline ResponseError make_error(ErrorCode code, std::string message) { return {code, std::move(message)}; }

// File operations fail with a message only; the code is derived from it.
template <typename T>
using MessageResult = Expected<T, std::string>;

template <typename T>
using ErrorResult = Expected<T, ResponseError>;

}  // namespace zenlow
