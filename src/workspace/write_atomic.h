#pragma once

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

// Largest content write_atomic writes, and largest current file it replaces.
inline constexpr std::uint64_t kWriteLimit = 5242880;

inline constexpr const char* kInvalidWriteBytes = "invalid write bytes";
inline constexpr const char* kFileNoLongerExists = "revision conflict: the file no longer exists";
inline constexpr const char* kCurrentFileTooLarge = "revision conflict: the current file exceeds the write limit";
inline constexpr const char* kFileChangedBeforeCommit = "revision conflict: the file changed before commit";
inline constexpr const char* kTargetChangedBeforeReplace = "revision conflict: the target changed before replace";
inline constexpr const char* kFileAppearedBeforeCreate = "revision conflict: a file appeared before create";
inline constexpr const char* kCouldNotCreateTemporary = "could not create temporary file";
inline constexpr const char* kCouldNotPreserveMode = "could not preserve file mode";
inline constexpr const char* kCouldNotWriteTemporary = "could not write temporary file";
inline constexpr const char* kCouldNotFlushTemporary = "could not flush temporary file";
inline constexpr const char* kCouldNotCreateFile = "could not create file";
inline constexpr const char* kCouldNotReplaceFile = "could not atomically replace file";

// What replace_with_temporary needs to fill a temporary and move it into place.
struct ReplacePlan {
    // The target as verified through its opened descriptor; absent for a create.
    std::optional<struct stat> prior;
    int temporary;
    std::string_view content;
    const CancelPredicate& cancel;
    int parent;
    std::string_view target_name;
    std::string_view temporary_name;
};

// Sets the prior mode, writes and flushes the temporary, checks that the target
// is still what was verified, then links it onto the target name (create) or
// renames it over the target (replace). Never removes the temporary.
MessageResult<void> replace_with_temporary(const ReplacePlan& plan);

// Whether a failed hard link means the file system cannot make one here.
bool link_is_unsupported(int error_number);

// Creates (no expectation) or replaces (the current revision expected) one
// regular file with the base64 `bytes`, all at once or not at all, under the
// workspace write lock. Answers the written content.
MessageResult<std::string> write_atomic(int root_fd, std::string_view path, std::string_view bytes,
                                        const std::optional<std::string>& expected_revision,
                                        const CancelPredicate& cancel);

// The write_atomic operation: {"bytes", "revision"} of the written content,
// built once the write lock is released.
MessageResult<nlohmann::json> run_write_atomic(int root_fd, const WriteAtomicRequest& request, const CancelFlag& flag);

}  // namespace zenlow
