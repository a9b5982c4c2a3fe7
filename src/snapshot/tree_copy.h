#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/response_error.h"
#include "common/unique_fd.h"
#include "common/worker_pool.h"
#include "snapshot/manifest.h"
#include "snapshot/parallel_tree_walk.h"
#include "snapshot/tree_walk.h"

namespace zenlow {

// Copies one regular file into a destination directory: a reflink clone where
// the file system allows it, else a streamed copy that hashes on the way.
// Stateless; one instance may serve every copy of the process.
class FileCopier {
public:
    virtual ~FileCopier() = default;

    // Creates `name` exclusively beneath `dest_dir` and fills it from `source`
    // (at its current offset), then sets `mode` (07777 bits, set-user-ID
    // included). Returns the content digest when the bytes were streamed,
    // nothing when the file was cloned (the caller hashes the clone).
    ErrorResult<std::optional<std::string>> copy_file_entry(int source, const std::string& name, int dest_dir,
                                                            std::uint32_t mode,
                                                            const CancelPredicate& read_cancel) const;

protected:
    // The clone request; 0 or the error number. Tests override it to inject
    // clone failures.
    virtual int clone_file(int dest, int source) const;
};

struct CopyOptions {
    const FileCopier* file_copier = nullptr;
    CancelPredicate read_cancel = never_cancelled();
    bool preserve_mtime = true;
    // Pool threads that may walk, copy and hash beside the calling thread; 0
    // does the whole copy on the calling thread.
    std::size_t max_helpers = kAllPoolHelpers;
};

// Copies the tree below `source_dir` into `dest_dir` (made and opened by the
// caller; its own mode is never changed) and fills `manifest` with what was
// copied: the walk of walk_manifest with a copy step per entry, on up to
// options.max_helpers pool threads (see walk_tree_on_pool). Every regular
// file's content digest is that of the bytes in the copy; the metadata digests
// are the source's (attributes are not copied). Directory modes are set after
// their contents, so read-only directories are still filled. Unsupported
// entries are recorded and not created. The first error ends the copy; what
// was created stays for the caller to discard, and may hold names past the
// failure. Callers pass depth 0 and "".
ErrorResult<void> copy_workspace_tree(int source_dir, int dest_dir, const std::string& prefix, int depth,
                                      const CopyOptions& options, std::uint64_t max_entries,
                                      std::uint64_t max_bytes, const CancelPredicate& entry_cancel,
                                      Manifest& manifest);

// One regular file's copy (`source` opened and checked by the walk, `status`
// the walk's): attributes, copy or clone, digest, modification time.
ErrorResult<RevisionAndFlag> copy_regular_file(int dest_dir, const std::string& name, const struct stat& status,
                                               int source, const CopyOptions& options);

// Streams `source` into `dest` from their current offsets in 1 MiB blocks,
// hashing each block on the way and keeping holes (see stream_and_hash); asks
// `read_cancel` before each block. Returns the SHA-256 of the bytes copied.
ErrorResult<std::string> copy_and_hash(int source, int dest, const CancelPredicate& read_cancel);

// Makes `name` beneath `dest_dir` (0777 before the umask) and opens it; the
// revision is that of the opened source directory.
ErrorResult<EnteredDirectory> create_directory_copy(int dest_dir, int source_subdir, const std::string& name);

// Sets the copy's final mode; the handle is closed in every case.
ErrorResult<void> set_directory_copy_mode(UniqueFd dest_subdir, std::uint32_t mode);

// Sets a directory's mode through a fresh read-only open of "." beneath a
// duplicate of the handle (which may be path-only), retrying EINTR. Failure:
// the error number.
Expected<void, int> chmod_directory(int dir_fd, std::uint32_t mode);

// Creates a link `name` beneath `dest_dir` with exactly the target's bytes.
ErrorResult<Revision> recreate_symlink_copy(int dest_dir, const std::string& target, const std::string& name);

}  // namespace zenlow
