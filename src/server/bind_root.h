#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/response_error.h"
#include "common/unique_fd.h"
#include "protocol/request.h"
#include "shell/exec/shell_setup.h"
#include "workspace/dir_access.h"

namespace zenlow {

inline constexpr const char* kRootMustBeAbsoluteForBind = "workspace root must be absolute";
inline constexpr const char* kCouldNotInspectRoot = "could not inspect workspace root";
inline constexpr const char* kRootIsLink = "symbolic links and junctions cannot be workspace roots";
inline constexpr const char* kRootNotDirectory = "workspace root is not a directory";
inline constexpr const char* kFilesystemRootProtected = "filesystem roots are protected";
inline constexpr const char* kPseudoFilesystemProtected = "pseudo-filesystems are protected";
inline constexpr const char* kProtectedPathsMustBeAbsolute = "protected paths must be absolute";
inline constexpr const char* kOverlapsProtectedData = "the selected workspace overlaps protected runtime data";
inline constexpr const char* kRootChanged = "workspace root changed before the capability was bound";
inline constexpr const char* kInvalidShellPolicy = "invalid shell policy";

// What bind_root registers once every check passed.
struct RootBinding {
    std::string root;  // canonical
    ShellSetup shell;
    UniqueFd root_dir;
};

// bind_root's checks up to the shell setup, in order, first refusal wins:
// INVALID_PATH for the path checks and the identity, INVALID_ARGUMENTS
// "invalid shell policy: {}" for a "shell" value that does not decode. A
// policy that decodes but fails validation still binds, as Unavailable.
ErrorResult<RootBinding> check_and_open_root(const BindRootRequest& request);

// The identity of a directory opened as a workspace root would be; none on
// any failure.
std::optional<RootIdentity> read_path_identity(const std::string& path);

// The canonical form of the path, or the path as given when that fails.
std::string canonicalize_or_keep(const std::string& path);

}  // namespace zenlow
