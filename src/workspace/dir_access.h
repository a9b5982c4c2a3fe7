#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/response_error.h"
#include "common/unique_fd.h"
#include "workspace/workspace_path.h"

namespace zenlow {

// Confined access to a bound workspace. Everything starts from a directory
// descriptor and opens one plain segment at a time relative to its parent,
// never following a symbolic link, so a link planted anywhere in the tree is
// refused rather than leading out of the workspace. Nothing is cached: every
// call walks again, which is what refuses a segment swapped for a link
// between two requests. Borrowed descriptors are never closed here; every
// descriptor created here is close-on-exec.

inline constexpr const char* kCouldNotInspectDirectory = "could not inspect directory";
inline constexpr const char* kLinksNotAvailable = "symbolic links and junctions are not available";
inline constexpr const char* kComponentNotDirectory = "path component is not a directory";
inline constexpr const char* kCouldNotCloneDirectory = "could not clone directory";
inline constexpr const char* kCouldNotOpenDirectoryNoFollow = "could not open directory without following links";
inline constexpr const char* kCouldNotInspectOpenedDirectory = "could not inspect opened directory";
inline constexpr const char* kOpenedComponentNotDirectory = "opened path component is not a regular directory";
inline constexpr const char* kCouldNotCloneRoot = "could not clone workspace root";
inline constexpr const char* kPathMustNameFile = "path must name a file";
inline constexpr const char* kCouldNotCreateParent = "could not create parent directory";
inline constexpr const char* kCouldNotInspectFile = "could not inspect file";
inline constexpr const char* kNotARegularFile = "requested path is not a regular file";
inline constexpr const char* kMultipleHardLinks = "files with multiple hard links are not available";
inline constexpr const char* kCouldNotOpenFile = "could not open file";
inline constexpr const char* kCouldNotInspectOpenedFile = "could not inspect opened file";
inline constexpr const char* kCouldNotReadFile = "could not read file";
inline constexpr const char* kRootMustBeAbsolute = "workspace root must be absolute";
inline constexpr const char* kCouldNotCanonicalizeRoot = "could not canonicalize workspace root";
inline constexpr const char* kCouldNotOpenAnchor = "could not open workspace filesystem anchor";
inline constexpr const char* kInvalidAnchor = "workspace root has an invalid filesystem anchor";
inline constexpr const char* kCouldNotInspectOpenedRoot = "could not inspect opened workspace root";

// "{context}: {cause}" where the cause is "not found" for ENOENT,
// "Permission denied" for EACCES and EPERM, else the full error text.
std::string describe_open_error(std::string_view context, int error_number);

// "file exceeds the {cap}-byte limit".
std::string file_exceeds_limit_message(std::uint64_t cap);

// Opens the directory `name` (one plain segment) beneath `dir` for reading.
MessageResult<UniqueFd> open_directory_beneath(int dir, std::string_view name);

// The same guarantees in one open (O_DIRECTORY and O_NOFOLLOW: a directory or
// nothing, no link followed); only when it fails does open_directory_beneath
// run, to word the failure exactly (or to succeed, if the entry changed).
MessageResult<UniqueFd> open_subdirectory(int dir, const char* name);

struct ParentDirectory {
    UniqueFd fd;
    std::string name;  // the last segment
};

// Walks every segment of a non-root path but the last.
MessageResult<ParentDirectory> open_parent_directory(int root, const WorkspacePath& path);
// The same, creating missing directories (mode 0777 before the umask); the
// directories it created stay when a later step fails.
MessageResult<ParentDirectory> open_parent_creating(int root, const WorkspacePath& path);

struct OpenedFile {
    UniqueFd fd;
    struct stat metadata;  // read from the opened descriptor
    WorkspacePath path;
};

// Validates a client path (root not allowed) and opens the regular file it
// names: links, non-regular files and files with several hard links are
// refused before and again after the open.
MessageResult<OpenedFile> open_regular_file(int root, std::string_view text);

// Opens the regular file `name` (the last segment of `path`) beneath its
// parent directory `dir` as open_regular_file does, but with one open (no
// link followed, no blocking on a FIFO) and the checks of kind and link count
// on the opened descriptor; when the open fails, the full sequence runs to
// word the failure.
MessageResult<OpenedFile> open_regular_beneath(int dir, WorkspacePath path);

MessageResult<void> refuse_multiple_links(std::uint64_t link_count);

// Reads from the current position until end of file or `limit` bytes. A read
// failure is its error number, for the caller to word. `size_hint` is the
// expected size, reserved up front (bounded).
Expected<std::string, int> read_capped(int fd, std::uint64_t limit, std::uint64_t size_hint = 0);
// The same into `bytes`, whose storage is reused (a caller reading file after
// file spares an allocation each).
Expected<void, int> read_capped_into(int fd, std::uint64_t limit, std::uint64_t size_hint,
                                     std::string& bytes);

// The bytes of a regular file of at most `cap` bytes, also when it grows
// while being read.
MessageResult<std::string> read_file_capped(int root, std::string_view text, std::uint64_t cap);
// The same for a file opened already.
MessageResult<std::string> read_opened_capped(const OpenedFile& file, std::uint64_t cap);
MessageResult<void> read_opened_capped_into(const OpenedFile& file, std::uint64_t cap, std::string& bytes);

// Opens a workspace root for binding: canonicalises the path, then walks it
// segment by segment from "/" so a link swapped in after canonicalisation is
// refused.
MessageResult<UniqueFd> open_workspace_root(std::string_view path);

struct RootIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const RootIdentity&) const = default;
};

MessageResult<RootIdentity> inspect_root_identity(int fd);

}  // namespace zenlow
