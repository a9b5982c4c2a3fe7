#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "common/unique_fd.h"
#include "workspace/ignore_rules.h"
#include "workspace/workspace_path.h"

namespace zenlow {

inline constexpr std::size_t kWalkEntryLimit = 100000;
inline constexpr std::size_t kWalkDepthLimit = 256;
inline constexpr std::size_t kGitignoreByteLimit = 1048576;

inline constexpr const char* kWalkEntryLimitExceeded = "traversal exceeds the 100000-entry limit";
inline constexpr const char* kWalkDepthLimitExceeded = "traversal exceeds the 256-level depth limit";
inline constexpr const char* kCouldNotTraverseDirectory = "could not traverse directory";
inline constexpr const char* kCouldNotReadDirectoryEntry = "could not read directory entry";
inline constexpr const char* kCouldNotInspectDirectoryEntry = "could not inspect directory entry";
inline constexpr const char* kCouldNotInspectGitignore = "could not inspect .gitignore";
inline constexpr const char* kCouldNotOpenGitignore = "could not open .gitignore";
inline constexpr const char* kCouldNotInspectOpenedGitignore = "could not inspect opened .gitignore";
inline constexpr const char* kOpenedGitignoreNotRegular = "opened .gitignore is not a regular file";
inline constexpr const char* kCouldNotReadGitignore = "could not read .gitignore";
inline constexpr const char* kGitignoreTooLarge = ".gitignore exceeds the 1048576-byte limit";
inline constexpr const char* kGitignoreNotUtf8 = ".gitignore is not valid UTF-8";
inline constexpr const char* kInvalidGitignorePattern = "invalid .gitignore pattern";

// Reads a directory's entries in batches straight from the kernel; "." and
// ".." are left out. Owns its descriptor.
class DirReader {
public:
    struct Entry {
        const char* name;
        unsigned char type;  // DT_*; DT_UNKNOWN when not reported
    };
    enum class Step { Entry, End, Error };

    explicit DirReader(UniqueFd fd);
    int fd() const noexcept { return fd_.get(); }
    // On Error, errno tells why.
    Step next(Entry& entry);
    // The next entry of the batch read already, without asking the kernel;
    // false once that batch is used up.
    bool next_read(Entry& entry);

private:
    static constexpr std::size_t kBufferBytes = 8192;
    UniqueFd fd_;
    std::unique_ptr<std::uint64_t[]> buffer_;  // 8-byte aligned records
    std::size_t filled_ = 0;
    std::size_t offset_ = 0;
    bool ended_ = false;  // the end was read: the buffer is gone
};

// A reader over a private open file description of `dir`. A duplicated root
// descriptor shares its read position with every other duplicate, so two
// jobs listing the root at once would each see part of the entries (or none);
// reopening "." gives this reader a position of its own. Failure:
// "{context}: {system error}".
MessageResult<DirReader> open_private_entry_reader(int dir, std::string_view context);

// Whether a name is ".git" in any ASCII letter case.
bool is_git_name(std::string_view name);

// Duplicates the root and opens each segment of `path` beneath it; the
// duplicate itself for the root.
MessageResult<UniqueFd> open_workspace_directory(int root, const WorkspacePath& path);

// The non-empty rules of the root and of every directory between it and
// `start` (not of `start` itself), from the root down.
MessageResult<std::vector<IgnoreRules>> load_gitignores_above(int root, const WorkspacePath& start);

// The rules of dir's .gitignore, based at `dirpath`; nothing when there is no
// regular file of that name (a link, a directory or a FIFO counts as absent).
MessageResult<std::optional<IgnoreRules>> load_gitignore(int dir, std::string_view dirpath);

// The workspace-relative paths of the regular files below `start`, in walk
// order, honouring every .gitignore from the root down unless include_ignored.
// Never follows links; skips ".git" in any case, names that are not UTF-8 and
// special files; refuses hard-linked files; fails at 100000 files or 256
// levels below the start.
MessageResult<std::vector<std::string>> walk_workspace_files(int root, const WorkspacePath& start,
                                                             bool include_ignored, const CancelFlag& cancel);

// The relative path of `name` in the directory at relative path `parent`
// ("" for the start of the walk).
std::string child_relative_path(std::string_view parent, std::string_view name);

// `context` followed by the system error's text, as the walks word failures.
std::string walk_error_text(std::string_view context, int error_number);

}  // namespace zenlow
