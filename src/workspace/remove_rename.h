#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

inline constexpr const char* kInvalidEntryKind = "invalid workspace entry kind";
inline constexpr const char* kCouldNotInspectEntry = "could not inspect entry";
inline constexpr const char* kNotADirectory = "requested path is not a directory";
inline constexpr const char* kFileChangedBeforeDelete = "revision conflict: the file changed before delete";
inline constexpr const char* kDirectoryChangedBeforeDelete = "revision conflict: the directory changed before delete";
inline constexpr const char* kCouldNotRecheckFile = "could not recheck file";
inline constexpr const char* kCouldNotRemoveFile = "could not remove file";
inline constexpr const char* kCouldNotRecheckDirectory = "could not recheck directory";
inline constexpr const char* kCouldNotRemoveDirectory = "could not remove directory";
inline constexpr const char* kSameDestination = "destination is the same as the source";
inline constexpr const char* kMoveInsideItself = "cannot move an entry inside itself";
inline constexpr const char* kCouldNotInspectDestination = "could not inspect destination";
inline constexpr const char* kDestinationExists = "destination already exists";
inline constexpr const char* kCouldNotRenameEntry = "could not rename entry";

// Removes one single-link regular file (kind "file") or one directory with
// everything beneath it (kind "directory"), under the workspace write lock.
// What is removed is what was looked at: device and inode are compared across
// the first look, the opened descriptor and a second look.
MessageResult<void> remove_entry(int root_fd, std::string_view path, std::string_view kind);

// Moves any entry but a symbolic link to a path that does not exist yet, under
// the workspace write lock; never replaces anything, except the entry itself
// reached under a name differing in letter case only.
MessageResult<void> rename_entry(int root_fd, std::string_view from, std::string_view to);

// The remove and rename operations: {} on success.
MessageResult<nlohmann::json> run_remove(int root_fd, const RemoveRequest& request);
MessageResult<nlohmann::json> run_rename(int root_fd, const RenameRequest& request);

// renameat2 with RENAME_NOREPLACE: fails with EEXIST instead of replacing.
int rename_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name);

// The refusals of rename that depend only on the two validated paths: the same
// path, or a destination beneath the source ("a" to "a/b", but not "a" to "ab").
std::optional<std::string> rename_path_refusal(std::string_view from, std::string_view to);

}  // namespace zenlow
