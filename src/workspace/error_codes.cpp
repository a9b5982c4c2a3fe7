/*
 * Maps a failure message to a protocol error code by substring search over an ordered rule table.
 * The first needle found anywhere in the message decides the code, and anything unmatched becomes
 * Internal, so the rule order and the exact wording of messages elsewhere both determine the codes
 * clients see.
 */
#include "workspace/error_codes.h"

#include <array>

namespace zenlow {
namespace {

struct ErrorCodeRule {
    std::string_view needle;
    ErrorCode code;
};

// The order matters: "file content is not valid UTF-8" must win over "not
// valid", and "already exists" over any path that names something protected.
constexpr std::array<ErrorCodeRule, 24> kErrorCodeRules{{
    {"invalid glob pattern", ErrorCode::InvalidPattern},
    {"invalid search pattern", ErrorCode::InvalidPattern},
    {"operation cancelled", ErrorCode::Cancelled},
    {"revision conflict", ErrorCode::Conflict},
    {"already exists", ErrorCode::Conflict},
    {"protected", ErrorCode::ProtectedPath},
    {"file content is not valid UTF-8", ErrorCode::BinaryFile},
    {"beyond the", ErrorCode::InvalidArguments},
    {"must be positive and bounded", ErrorCode::InvalidArguments},
    {"workspace root changed", ErrorCode::InvalidPath},
    {"not valid", ErrorCode::InvalidPath},
    {"invalid segment", ErrorCode::InvalidPath},
    {"forbidden character", ErrorCode::InvalidPath},
    {"must be relative", ErrorCode::InvalidPath},
    {"symbolic links", ErrorCode::LinkRefused},
    {"junctions", ErrorCode::LinkRefused},
    {"hard links", ErrorCode::LinkRefused},
    {"not a regular file", ErrorCode::NotAFile},
    {"not a directory", ErrorCode::NotADirectory},
    {"byte limit", ErrorCode::FileTooLarge},
    {"No such file", ErrorCode::NotFound},
    {"not found", ErrorCode::NotFound},
    {"Permission denied", ErrorCode::PermissionDenied},
    {"traversal exceeds", ErrorCode::LimitExceeded},
}};

}  // namespace

// The rules are tried in table order. "revision conflict: artifact temporary moved" stops at the
// Conflict rule, and "could not inspect file: not found" falls through to NotFound.
ErrorCode error_code_for(std::string_view message) {
    for (const auto& rule : kErrorCodeRules) {
        if (message.find(rule.needle) != std::string_view::npos) return rule.code;
    }
    return ErrorCode::Internal;
}

}  // namespace zenlow
