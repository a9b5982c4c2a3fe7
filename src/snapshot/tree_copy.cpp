/*
 * Copies a workspace tree into a destination directory while building its manifest.
 * `copy_workspace_tree` plugs `CopySteps` into the pooled tree walk, and each step forwards to a
 * free function here. A regular file is first cloned with FICLONE. When the file system pair
 * refuses, the bytes are streamed and hashed in one pass instead; a cloned file is hashed
 * afterwards from the copy's own bytes. Each revision records kind, mode and a digest of the
 * source's extended attributes. A directory is made with 0777 and gets its real mode only when the
 * walk leaves it.
 */
#include "snapshot/tree_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"
#include "snapshot/attributes.h"
#include "snapshot/content_hash.h"
#include "snapshot/sparse_stream.h"
#include "snapshot/tree_walk.h"
#include "snapshot/walk_steps.h"
#include "workspace/dir_access.h"

namespace zenlow {
namespace {

// The clone errors that mean "this file system pair cannot clone": fall back
// to streaming. Anything else is a real failure.
bool clone_falls_back(int error_number) {
    switch (error_number) {
        case EBADF:
        case EXDEV:
        case EINVAL:
        case ENOTTY:
        case ETXTBSY:
        case ENOSYS:
        case EOPNOTSUPP: return true;
        default: return false;
    }
}

int create_copy(int dest_dir, const std::string& name) {
    // O_EXCL with O_NOFOLLOW fails if the name already exists, a symbolic link included, so a copy
    // never writes through an existing entry. 0666 is only the creation mode; the real mode is set
    // later with fchmod.
    return ::openat(dest_dir, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Returns 0 or the errno value itself rather than a flag, and retries interruptions.
int fchmod_retrying(int fd, std::uint32_t mode) {
    while (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The copy gets the source's modification time by name without following a
// link: reopening it for writing would fail for a read-only mode when the
// helper is not root. Failures are ignored: mtime is never compared.
void preserve_mtime(int dest_dir, const std::string& name, const struct stat& status) {
    // Times before 1970 (negative seconds) are not applied at all.
    if (status.st_mtim.tv_sec < 0) return;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time as it is; only the modification time in `times[1]` is set.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = status.st_mtim;
    // Nanoseconds are clamped into 0 to 999999999, the range utimensat accepts apart from its
    // special UTIME_ values.
    if (times[1].tv_nsec < 0) times[1].tv_nsec = 0;
    if (times[1].tv_nsec > 999999999) times[1].tv_nsec = 999999999;
    (void)::utimensat(dest_dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The walk's steps that make the copy beside the manifest.
class CopySteps : public TreeWalkSteps {
public:
    explicit CopySteps(const CopyOptions& options) : options_(options) {}

    ErrorResult<RevisionAndFlag> file(int dest_dir, const std::string& name, const struct stat& status,
                                      int source) const override {
        return copy_regular_file(dest_dir, name, status, source, options_);
    }
    ErrorResult<EnteredDirectory> enter_directory(int dest_dir, int source_subdir,
                                                  const std::string& name) const override {
        return create_directory_copy(dest_dir, source_subdir, name);
    }
    ErrorResult<void> leave_directory(UniqueFd dest_subdir, std::uint32_t mode) const override {
        return set_directory_copy_mode(std::move(dest_subdir), mode);
    }
    ErrorResult<void> drop_directory(int dest_dir, const std::string& name, UniqueFd dest_subdir) const override {
        dest_subdir.reset();
        // Nothing was made inside: the source's listing failed before any name.
        if (::unlinkat(dest_dir, name.c_str(), AT_REMOVEDIR) != 0)
            return unexpected(internal_error("could not remove directory copy", errno));
        return {};
    }
    ErrorResult<Revision> link(int dest_dir, const std::string& target, const std::string& name) const override {
        return recreate_symlink_copy(dest_dir, target, name);
    }

private:
    // A reference: the options must outlive the steps, as they do inside `copy_workspace_tree`.
    const CopyOptions& options_;
};

}  // namespace

ErrorResult<void> copy_workspace_tree(int source_dir, int dest_dir, const std::string& prefix, int depth,
                                      const CopyOptions& options, std::uint64_t max_entries,
                                      std::uint64_t max_bytes, const CancelPredicate& entry_cancel,
                                      Manifest& manifest) {
    // `steps` and `entry_cancel` (held by pointer in the budget) must stay alive for the whole
    // walk. `options.max_helpers` sets how many helpers the pool uses.
    const CopySteps steps(options);
    return walk_tree_on_pool(source_dir, dest_dir, prefix, depth, steps, options.max_helpers,
                             WalkBudget{max_entries, max_bytes, &entry_cancel}, manifest);
}

int FileCopier::clone_file(int dest, int source) const {
    // Uses the same convention as `fchmod_retrying`: 0 on success, else errno.
    return ::ioctl(dest, FICLONE, source) == 0 ? 0 : errno;
}

ErrorResult<std::optional<std::string>> FileCopier::copy_file_entry(int source, const std::string& name,
                                                                    int dest_dir, std::uint32_t mode,
                                                                    const CancelPredicate& read_cancel) const {
    UniqueFd copy(create_copy(dest_dir, name));
    if (!copy) return unexpected(internal_error("could not create copy", errno));
    const int clone_error = clone_file(copy.get(), source);
    // The cloned file gets the mode, and an empty optional tells the caller that no digest was
    // computed yet.
    if (clone_error == 0) {
        if (int error = fchmod_retrying(copy.get(), mode); error != 0)
            return unexpected(internal_error("could not set copy mode", error));
        return std::optional<std::string>();
    }
    // Any other clone error is final: the empty file is closed and removed, ignoring the unlink
    // result, and the clone errno is reported.
    if (!clone_falls_back(clone_error)) {
        copy.reset();
        (void)::unlinkat(dest_dir, name.c_str(), 0);
        return unexpected(internal_error("could not clone file", clone_error));
    }
    // A refused clone leaves the new file as it was made, empty, so the bytes
    // are streamed into it rather than into a second one made in its place.
    auto digest = copy_and_hash(source, copy.get(), read_cancel);
    if (!digest) return unexpected(std::move(digest.error()));
    // The mode is applied after the data, through the descriptor already open for writing, so a
    // read-only mode cannot block the writes.
    if (int error = fchmod_retrying(copy.get(), mode); error != 0)
        return unexpected(internal_error("could not set copy mode", error));
    return std::optional<std::string>(std::move(*digest));
}

// Streams through the default `lseek`, so holes are found through SEEK_DATA and SEEK_HOLE.
ErrorResult<std::string> copy_and_hash(int source, int dest, const CancelPredicate& read_cancel) {
    return stream_and_hash(source, dest, read_cancel);
}

ErrorResult<RevisionAndFlag> copy_regular_file(int dest_dir, const std::string& name,
                                               const struct stat& status, int source,
                                               const CopyOptions& options) {
    // Attributes are read from the source before copying; they feed both the metadata digest and
    // the `extended` flag.
    auto attributes = read_file_attributes(source);
    if (!attributes) return unexpected(std::move(attributes.error()));
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type; `st_mode`
    // 0100755 gives 0755.
    const auto mode = static_cast<std::uint32_t>(status.st_mode & 07777);
    auto copied = options.file_copier->copy_file_entry(source, name, dest_dir, mode, options.read_cancel);
    if (!copied) return unexpected(std::move(copied.error()));
    std::string content;
    // A digest present means the bytes were streamed and hashed on the way.
    if (*copied) {
        content = std::move(**copied);
    } else {
        // Cloned: the digest comes from the clone's own bytes.
        UniqueFd clone(::openat(dest_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!clone) return unexpected(internal_error("could not reopen copy", errno));
        // The clone is hashed rather than the source, so the digest matches what the copy holds
        // even if the source changed meanwhile.
        auto digest = hash_file_content(clone.get(), options.read_cancel);
        if (!digest) return unexpected(std::move(digest.error()));
        content = std::move(*digest);
    }
    // The modification time is set last, after the content and mode are final.
    if (options.preserve_mtime) preserve_mtime(dest_dir, name, status);
    RevisionAndFlag result;
    result.revision.kind = EntryKind::Regular;
    result.revision.content = std::move(content);
    result.revision.mode = mode;
    result.revision.metadata = digest_extended_attributes(*attributes);
    // Tells the caller whether the source had any extended attributes at all.
    result.extended = !attributes->empty();
    return result;
}

ErrorResult<EnteredDirectory> create_directory_copy(int dest_dir, int source_subdir, const std::string& name) {
    auto attributes = read_directory_attributes(source_subdir);
    if (!attributes) return unexpected(std::move(attributes.error()));
    // 0777, reduced by the umask, keeps the new directory writable while the walk fills it;
    // `set_directory_copy_mode` applies the real mode when the walk leaves.
    if (::mkdirat(dest_dir, name.c_str(), 0777) != 0)
        return unexpected(internal_error("could not create directory copy", errno));
    auto opened = open_directory_beneath(dest_dir, name);
    if (!opened) return unexpected(make_error(ErrorCode::Internal, std::move(opened.error())));
    EnteredDirectory copy;
    copy.revision.kind = EntryKind::Directory;
    copy.revision.mode = attributes->mode;
    copy.revision.metadata = digest_extended_attributes(attributes->attributes);
    copy.extended = !attributes->attributes.empty();
    copy.dest = std::move(*opened);
    return copy;
}

Expected<void, int> chmod_directory(int dir_fd, std::uint32_t mode) {
    // Reopening "." through a duplicate yields a regular read-only descriptor, which fchmod
    // accepts even when `dir_fd` is a path-only (O_PATH) handle that fchmod would reject.
    UniqueFd duplicate(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
    if (!duplicate) return unexpected(errno);
    UniqueFd reopened(::openat(duplicate.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!reopened) return unexpected(errno);
    if (int error = fchmod_retrying(reopened.get(), mode); error != 0) return unexpected(error);
    return {};
}

ErrorResult<void> set_directory_copy_mode(UniqueFd dest_subdir, std::uint32_t mode) {
    auto changed = chmod_directory(dest_subdir.get(), mode);
    if (!changed) return unexpected(internal_error("could not set directory mode", changed.error()));
    return {};
}

// The target is stored verbatim and never resolved; symlinkat fails if the name already exists.
ErrorResult<Revision> recreate_symlink_copy(int dest_dir, const std::string& target, const std::string& name) {
    if (::symlinkat(target.c_str(), dest_dir, name.c_str()) != 0)
        return unexpected(internal_error("could not recreate symbolic link", errno));
    return symlink_revision(target);
}

}  // namespace zenlow
