#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commit/apply_operation.h"
#include "common/expected.h"
#include "common/unique_fd.h"
#include "snapshot/attributes.h"
#include "snapshot/changeset_limits.h"
#include "snapshot/revision.h"
#include "workspace/dir_access.h"

namespace zenlow {

// What the steps of apply_operation look at, each failing with the outcome
// the operation then returns.
template <typename T>
using ApplyStep = Expected<T, ApplyOutcome>;

// Error "{context}: {io_error_text}".
ApplyOutcome operation_error(std::string_view context, int error_number);

// The parent directory of a workspace path and its last segment; Conflict
// "the parent directory is missing or changed: {}".
ApplyStep<ParentDirectory> open_operation_parent(int root, std::string_view path);

// What must not change between the check of a file and its replacement.
struct LiveFileIdentity {
    std::uint64_t dev = 0, ino = 0, nlink = 0, size = 0;
    std::uint32_t mode = 0;
    std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

    explicit LiveFileIdentity(const struct stat& status);
    bool operator==(const LiveFileIdentity&) const = default;
};

struct LiveFile {
    UniqueFd fd;                    // read-only
    struct stat status;             // taken before the content was hashed
    ExtendedAttributes attributes;  // in the order read
    Revision revision;              // regular, content, mode, metadata
};

// Opens and hashes the regular, single-link file `name` beneath `parent`
// without following a link or blocking on a pipe.
ApplyStep<LiveFile> inspect_workspace_file(int parent, const std::string& name);

// The status of `name` beneath `parent` without following a link; nothing
// when there is no entry.
ApplyStep<std::optional<struct stat>> inspect_workspace_entry(int parent, const std::string& name);

// The current revision of an open directory: mode and attribute digest.
ApplyStep<Revision> inspect_workspace_directory(int dir_fd);

// The frozen file at `path`, checked to be a plain file within the size
// limit and, when a digest is given, to hold that content; at offset 0.
ApplyStep<UniqueFd> open_frozen_version(int frozen_tree, const ChangesetLimits& limits, std::string_view path,
                                        const std::optional<std::string>& digest);

}  // namespace zenlow
