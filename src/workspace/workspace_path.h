#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/response_error.h"

namespace zenlow {

inline constexpr const char* kPathMustNotBeEmpty = "path must not be empty";
inline constexpr const char* kPathForbiddenCharacter = "path contains a forbidden character";
inline constexpr const char* kPathMustBeRelative = "path must be relative";
inline constexpr const char* kPathInvalidSegment = "path contains an invalid segment";
inline constexpr const char* kGitPathProtected = "Git object database paths are protected";

// A client path that passed the path rules: either the root (empty text) or
// segments joined by "/", none of them empty, ".", ".." or ".git" in any
// ASCII case, and no NUL, backslash or colon anywhere.
class WorkspacePath {
public:
    WorkspacePath() = default;

    bool is_root() const noexcept { return text_.empty(); }
    const std::string& text() const noexcept { return text_; }
    // The segments in order; empty for the root. Views into this object.
    std::vector<std::string_view> segments() const;

    bool operator==(const WorkspacePath&) const = default;

private:
    friend MessageResult<WorkspacePath> validate_workspace_path(std::string_view text, bool allow_root);
    explicit WorkspacePath(std::string text) : text_(std::move(text)) {}

    std::string text_;
};

// Checks a client path. The text is examined at its full length, so an
// embedded NUL is refused rather than cutting the path short.
MessageResult<WorkspacePath> validate_workspace_path(std::string_view text, bool allow_root);

}  // namespace zenlow
