/*
 * Inspects the live workspace and the frozen tree for the steps of a commit, turning each failure
 * into the ApplyOutcome the operation returns. A missing or changed workspace entry becomes a
 * conflict, an unusable frozen version becomes unapplied, and an unexpected system error becomes
 * an error. inspect_workspace_file opens a file without following a link, requires a regular
 * single-link file, then reads its attributes and hashes it into a Revision.
 * inspect_workspace_directory builds the same kind of Revision for an open directory, without
 * content. open_frozen_version opens the source of an applied file and, when given a digest,
 * rehashes it and rewinds it to offset 0.
 */
#include "commit/live_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "commit/commit_hook.h"
#include "commit/hashed_copy.h"
#include "common/system_error.h"
#include "snapshot/content_hash.h"

namespace zenlow {
namespace {

// Shared by the open-failure path and the post-open check, so both report the same conflict text.
constexpr const char* kNoLongerRegular = "the path is no longer a regular file";

}  // namespace

// For example, the context "could not open the workspace file" and an errno give "could not open
// the workspace file: " followed by io_error_text of that number.
ApplyOutcome operation_error(std::string_view context, int error_number) {
    return ApplyOutcome::error(std::string(context) + ": " + io_error_text(error_number));
}

// Any failure to open the parent is a conflict rather than an error: the workspace changed under
// the commit.
ApplyStep<ParentDirectory> open_operation_parent(int root, std::string_view path) {
    auto parent = open_parent_no_follow(root, path);
    if (!parent) return unexpected(ApplyOutcome::conflict("the parent directory is missing or changed: " + parent.error()));
    return std::move(*parent);
}

// Copies device, inode, link count, size, mode and both timestamps to the nanosecond; the
// defaulted equality then treats a change in any one field as a different file.
LiveFileIdentity::LiveFileIdentity(const struct stat& status)
    : dev(status.st_dev),
      ino(status.st_ino),
      nlink(status.st_nlink),
      size(static_cast<std::uint64_t>(status.st_size)),
      mode(status.st_mode),
      mtime_s(status.st_mtim.tv_sec),
      mtime_ns(status.st_mtim.tv_nsec),
      ctime_s(status.st_ctim.tv_sec),
      ctime_ns(status.st_ctim.tv_nsec) {}

ApplyStep<LiveFile> inspect_workspace_file(int parent, const std::string& name) {
    LiveFile live;
    // O_NOFOLLOW makes a link fail instead of being followed, and O_NONBLOCK keeps a FIFO from
    // blocking the open.
    live.fd.reset(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!live.fd) {
        const int error_number = errno;
        if (error_number == ENOENT) return unexpected(ApplyOutcome::conflict("the file no longer exists"));
        // A link fails with ELOOP and a socket with ENXIO: entries the user put
        // there, which the commit leaves alone like any other change.
        struct stat status;
        // Only an entry that fstatat shows as present and not regular is a conflict; any other
        // open failure, such as a permission error, falls through as an error.
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(status.st_mode))
            return unexpected(ApplyOutcome::conflict(kNoLongerRegular));
        // Uses the errno saved before fstatat, which may have overwritten it.
        return unexpected(operation_error("could not open the workspace file", error_number));
    }
    if (::fstat(live.fd.get(), &live.status) != 0)
        return unexpected(operation_error("could not inspect the workspace file", errno));
    if (!S_ISREG(live.status.st_mode)) return unexpected(ApplyOutcome::conflict(kNoLongerRegular));
    // A file with a link count other than one is left alone as a conflict.
    if (live.status.st_nlink != 1) return unexpected(ApplyOutcome::conflict("the file now has multiple hard links"));
    // Attributes are read through a close-on-exec duplicate numbered 3 or above, rather than
    // through live.fd itself.
    UniqueFd duplicate(::fcntl(live.fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!duplicate) return unexpected(operation_error("could not clone the file handle", errno));
    auto attributes = read_extended_attributes(duplicate.get());
    if (!attributes) return unexpected(operation_error("could not read the file's attributes", attributes.error()));
    // Hashed with no way to cancel; live.status was taken before this, so it describes the file as
    // it was before hashing.
    auto content = hash_file_content(live.fd.get(), never_cancelled());
    if (!content) return unexpected(ApplyOutcome::error(std::move(content.error().message)));
    // Signals the LiveFileHashed commit point after the content is hashed and before the Revision
    // is filled in.
    reach_commit_point(CommitPoint::LiveFileHashed);
    live.revision.kind = EntryKind::Regular;
    live.revision.content = std::move(*content);
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type,
    // so 0100644 becomes 0644.
    live.revision.mode = static_cast<std::uint32_t>(live.status.st_mode & 07777);
    live.revision.metadata = digest_extended_attributes(*attributes);
    live.attributes = std::move(*attributes);
    return live;
}

ApplyStep<std::optional<struct stat>> inspect_workspace_entry(int parent, const std::string& name) {
    struct stat status;
    // A missing entry yields an empty optional rather than a failure; only other fstatat errors
    // are errors.
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return std::optional<struct stat>(status);
    if (errno == ENOENT) return std::optional<struct stat>();
    return unexpected(operation_error("could not inspect the workspace entry", errno));
}

ApplyStep<Revision> inspect_workspace_directory(int dir_fd) {
    struct stat status;
    if (::fstat(dir_fd, &status) != 0)
        return unexpected(operation_error("could not inspect the workspace directory", errno));
    UniqueFd duplicate(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
    if (!duplicate) return unexpected(operation_error("could not clone the directory handle", errno));
    auto attributes = read_extended_attributes(duplicate.get());
    if (!attributes)
        return unexpected(operation_error("could not read the directory's attributes", attributes.error()));
    Revision revision;
    revision.kind = EntryKind::Directory;
    // The same 07777 mask as for files, so a directory at 040755 records 0755.
    revision.mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    revision.metadata = digest_extended_attributes(*attributes);
    return revision;
}

// Problems with the frozen version make the operation unapplied rather than a conflict, since the
// live workspace is not at fault.
ApplyStep<UniqueFd> open_frozen_version(int frozen_tree, const ChangesetLimits& limits, std::string_view path,
                                        const std::optional<std::string>& digest) {
    auto parent = open_parent_no_follow(frozen_tree, path);
    if (!parent) return unexpected(ApplyOutcome::unapplied("the frozen version is missing: " + parent.error()));
    UniqueFd file(::openat(parent->fd.get(), parent->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file)
        return unexpected(ApplyOutcome::unapplied("the frozen version could not be opened: " + last_error_text()));
    struct stat status;
    if (::fstat(file.get(), &status) != 0)
        return unexpected(operation_error("could not inspect the frozen version", errno));
    // Rejects anything that is not a regular file with exactly one link.
    if (!S_ISREG(status.st_mode) || status.st_nlink != 1)
        return unexpected(ApplyOutcome::unapplied("the frozen version is not a plain file"));
    // Checked on the size from fstat before any hashing; a file exactly at the limit passes.
    if (static_cast<std::uint64_t>(status.st_size) > limits.max_file_bytes)
        return unexpected(ApplyOutcome::unapplied("the file is larger than the " + std::to_string(limits.max_file_bytes) +
                                                  "-byte limit for a single applied file"));
    // Without a digest nothing has been read, so the descriptor is still at offset 0.
    if (!digest) return file;
    auto content = hash_file_content(file.get(), never_cancelled());
    if (!content) return unexpected(ApplyOutcome::error(std::move(content.error().message)));
    if (*content != *digest) return unexpected(ApplyOutcome::unapplied("the frozen version changed after it was scanned"));
    // Hashing read to the end, so the file is rewound for the caller.
    if (::lseek(file.get(), 0, SEEK_SET) != 0)
        return unexpected(operation_error("could not rewind the frozen version", errno));
    return file;
}

}  // namespace zenlow
