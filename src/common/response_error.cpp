/*
 * Maps each protocol error code to its upper-case name.
 */
#include "common/response_error.h"

namespace zenlow {

std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::Conflict: return "CONFLICT";
        case ErrorCode::Internal: return "INTERNAL";
        case ErrorCode::PermissionDenied: return "PERMISSION_DENIED";
        case ErrorCode::NotFound: return "NOT_FOUND";
        case ErrorCode::FileTooLarge: return "FILE_TOO_LARGE";
        case ErrorCode::NotADirectory: return "NOT_A_DIRECTORY";
        case ErrorCode::NotAFile: return "NOT_A_FILE";
        case ErrorCode::LinkRefused: return "LINK_REFUSED";
        case ErrorCode::InvalidPath: return "INVALID_PATH";
        case ErrorCode::BinaryFile: return "BINARY_FILE";
        case ErrorCode::ProtectedPath: return "PROTECTED_PATH";
        case ErrorCode::InvalidPattern: return "INVALID_PATTERN";
        case ErrorCode::InvalidArguments: return "INVALID_ARGUMENTS";
        case ErrorCode::Cancelled: return "CANCELLED";
        case ErrorCode::LimitExceeded: return "LIMIT_EXCEEDED";
        case ErrorCode::ToolUnavailable: return "TOOL_UNAVAILABLE";
        case ErrorCode::StaleContext: return "STALE_CONTEXT";
    }
    // Reached for any value without a case above, such as an integer cast to ErrorCode or an
    // enumerator that has no case. Such values report as "INTERNAL".
    return "INTERNAL";
}

}  // namespace zenlow
