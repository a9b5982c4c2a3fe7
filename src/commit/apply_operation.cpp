/*
 * Carries out one commit operation against the live workspace. apply_operation takes the workspace
 * write lock and dispatches the Operation variant to an Applier visitor, whose overloads open the
 * target's parent from the root descriptor and, for changes to existing entries, check the live
 * entry against the plan's expected revision before touching it. New file content is copied from
 * the frozen snapshot tree into a uniquely named temporary, checked against the plan's digest,
 * given its mode, flushed and then renamed into place; any outcome other than Applied removes the
 * temporary. Conflict reports a changed live entry, Unapplied a refused or changed frozen source,
 * Error a system failure.
 */
#include "commit/apply_operation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "commit/commit_hook.h"
#include "commit/hashed_copy.h"
#include "commit/live_state.h"
#include "common/utf8.h"
#include "snapshot/diff.h"
#include "snapshot/tree_copy.h"
#include "workspace/write_lock.h"

namespace zenlow {
namespace {

constexpr const char* kFileChanged = "the file changed after the snapshot";
constexpr const char* kEntryExists = "an entry already exists at this path";
// The set-user-ID and set-group-ID bits: cleared from every mode written for added or replaced
// files, and kept by chmod only where the live file already has them.
constexpr std::uint32_t kSetIdBits = 06000;
constexpr std::uint32_t kDefaultFileMode = 0644;

// The kernel drops it whenever a file is written, so a command's content never
// carries the original's.
constexpr std::string_view kCapabilityAttribute = "security.capability";

// Shared by every thread of the process; together with the pid in temporary_entry_name it keeps
// temporaries from separate calls and processes apart. Relaxed order suffices because only
// uniqueness matters.
std::atomic<std::uint64_t> temporary_counter{1};

// Restarts fchmod when a signal interrupts it; returns 0 or the errno of the first other failure,
// so callers need not read errno afterwards.
int fchmod_retrying(int fd, mode_t mode) {
    while (::fchmod(fd, mode) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// The text of the link `name` beneath `parent`; nothing with errno set on failure.
std::optional<std::string> read_link(int parent, const std::string& name) {
    // Starts at 256 bytes and doubles: readlinkat truncates without telling, so a result that
    // fills the buffer may be cut and is read again larger. E.g. a 300-byte target first returns
    // 256, the buffer grows to 512, and the second read returns 300.
    std::string target(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(parent, name.c_str(), target.data(), target.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Copies the frozen content into `dest` and checks it is still what the plan
// recorded, so a frozen file changed between the check and the copy is caught.
ApplyOutcome copy_frozen_content(int frozen, int dest, const std::optional<std::string>& digest) {
    auto copied = copy_file_hashed(frozen, dest);
    if (!copied) return ApplyOutcome::error(std::move(copied.error().message));
    // With no digest the check is skipped; a mismatch is Unapplied rather than a conflict, because
    // the frozen source changed, not the user's file.
    if (digest && *copied != *digest) return ApplyOutcome::unapplied("the frozen version changed after it was scanned");
    return ApplyOutcome::applied();
}

// Removes `name` beneath `parent` unless the outcome is Applied.
ApplyOutcome removing_unless_applied(ApplyOutcome outcome, int parent, const std::string& name) {
    // The unlink result is ignored: the outcome already says what happened, and on Applied the
    // temporary name has already been renamed or linked away.
    if (outcome.kind != ApplyOutcome::Kind::Applied) (void)::unlinkat(parent, name.c_str(), 0);
    return outcome;
}

// The three checks that a link is still the one the plan expected.
ApplyOutcome check_expected_link(int parent, const std::string& name, const Revision& expected) {
    auto entry = inspect_workspace_entry(parent, name);
    if (!entry) return std::move(entry).error();
    // A missing entry is a conflict, not an error: the link was removed after the snapshot.
    if (!*entry) return ApplyOutcome::conflict("the link no longer exists");
    if (!S_ISLNK((*entry)->st_mode)) return ApplyOutcome::conflict("the path is no longer a symbolic link");
    auto text = read_link(parent, name);
    if (!text) return operation_error("could not read the link", errno);
    // The lossy UTF-8 form of the link text is compared with the recorded target; a plan with no
    // recorded target always conflicts.
    if (!expected.target || utf8_lossy(*text) != *expected.target)
        return ApplyOutcome::conflict("the link changed after the snapshot");
    return ApplyOutcome::applied();
}

struct Applier {
    // Held by reference; apply_operation builds the Applier only for the duration of one
    // std::visit, inside the context's lifetime.
    const CommitContext& context;

    int frozen_tree() const { return context.run.snapshot.tree_fd.get(); }

    // Deletes a file only when its live revision matches the expected one and its identity is
    // still the one read with that revision.
    ApplyOutcome operator()(const DeleteFile& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        auto live = inspect_workspace_file(parent->fd.get(), parent->name);
        if (!live) return std::move(live).error();
        if (live->revision != op.expected) return ApplyOutcome::conflict(kFileChanged);
        // The name is looked at again, so that a write during the hash is
        // not deleted with the file.
        struct stat now;
        if (::fstatat(parent->fd.get(), parent->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            LiveFileIdentity(now) != LiveFileIdentity(live->status))
            return ApplyOutcome::conflict(kFileChanged);
        if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0)
            return operation_error("could not remove the file", errno);
        return ApplyOutcome::applied();
    }

    ApplyOutcome operator()(const DeleteSymlink& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        if (auto checked = check_expected_link(parent->fd.get(), parent->name, op.expected);
            checked.kind != ApplyOutcome::Kind::Applied)
            return checked;
        if (::unlinkat(parent->fd.get(), parent->name.c_str(), 0) != 0)
            return operation_error("could not remove the link", errno);
        return ApplyOutcome::applied();
    }

    // The directory is opened and compared in its own scope, so its descriptor is closed before
    // the removal.
    ApplyOutcome operator()(const DeleteDirectory& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        {
            auto directory = open_directory_beneath(parent->fd.get(), parent->name);
            if (!directory) return ApplyOutcome::conflict("the directory changed: " + directory.error());
            auto current = inspect_workspace_directory(directory->get());
            if (!current) return std::move(current).error();
            if (*current != op.expected) return ApplyOutcome::conflict("the directory changed after the snapshot");
        }
        // rmdir itself refuses a non-empty directory; POSIX allows either ENOTEMPTY or EEXIST for
        // that, and both become a conflict instead of stopping the commit.
        if (::unlinkat(parent->fd.get(), parent->name.c_str(), AT_REMOVEDIR) != 0) {
            if (errno == ENOTEMPTY || errno == EEXIST) return ApplyOutcome::conflict("the directory is not empty");
            return operation_error("could not remove the directory", errno);
        }
        return ApplyOutcome::applied();
    }

    // Replaces a file's content with the frozen version, keeping the live mode when the plan
    // records none, and carrying over the live extended attributes.
    ApplyOutcome operator()(const ModifyFile& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        auto live = inspect_workspace_file(parent->fd.get(), parent->name);
        if (!live) return std::move(live).error();
        if (live->revision != op.expected) return ApplyOutcome::conflict(kFileChanged);
        // The identity is the one read before hashing: a write that landed
        // while the file was hashed must show as a change.
        const LiveFileIdentity identity(live->status);
        struct stat after;
        // fstat through the descriptor sees the inode that was hashed; if its identity moved since
        // the pre-hash read, what was hashed is not what is there now.
        if (::fstat(live->fd.get(), &after) != 0) return operation_error("could not inspect the workspace file", errno);
        if (LiveFileIdentity(after) != identity) return ApplyOutcome::conflict("the file changed before replacement");
        // The live descriptor is closed before copying; its status and attributes stay in live for
        // the mode fallback and the attribute copy.
        live->fd.reset();

        auto frozen = open_frozen_version(frozen_tree(), context.limits, op.path, op.revision.content);
        if (!frozen) return std::move(frozen).error();
        // E.g. no recorded mode and a live mode of 04755: 04755 & 07777 is 04755, then the set-id
        // bits are cleared, giving 0755.
        const std::uint32_t mode =
            op.revision.mode.value_or(static_cast<std::uint32_t>(live->status.st_mode & 07777)) & ~kSetIdBits;
        const std::string temporary = temporary_entry_name("apply");
        // Created exclusively, without following links and readable only by the owner until its
        // final mode is set, so no existing entry is ever reused.
        UniqueFd file(::openat(parent->fd.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return operation_error("could not create a temporary file", errno);
        return removing_unless_applied(
            replace_file_from_temporary(frozen->get(), file.get(), mode, *live, parent->fd.get(), parent->name,
                                        identity, temporary, op.revision.content),
            parent->fd.get(), temporary);
    }

    ApplyOutcome replace_file_from_temporary(int frozen, int temporary_fd, std::uint32_t mode, const LiveFile& live,
                                             int parent, const std::string& name, const LiveFileIdentity& identity,
                                             const std::string& temporary,
                                             const std::optional<std::string>& digest) const {
        // Steps run in order: copy and verify, set the mode, copy attributes, flush, recheck the
        // live identity, rename. Any failure before the rename leaves the user's file untouched,
        // and the caller then removes the temporary.
        if (auto copied = copy_frozen_content(frozen, temporary_fd, digest); copied.kind != ApplyOutcome::Kind::Applied)
            return copied;
        if (int error = fchmod_retrying(temporary_fd, mode); error != 0)
            return operation_error("could not set the file mode", error);
        UniqueFd duplicate(::fcntl(temporary_fd, F_DUPFD_CLOEXEC, 3));
        if (!duplicate) return operation_error("could not clone the temporary file", errno);
        for (const auto& [attribute, value] : live.attributes) {
            if (attribute == kCapabilityAttribute) continue;
            // EPERM, EINVAL and EOPNOTSUPP are tolerated, so an attribute that this file system or
            // process cannot set is dropped instead of failing the operation.
            if (::fsetxattr(duplicate.get(), attribute.c_str(), value.data(), value.size(), 0) != 0 &&
                errno != EPERM && errno != EINVAL && errno != EOPNOTSUPP)
                return operation_error("could not preserve extended attributes", errno);
        }
        if (int error = fsync_retrying(temporary_fd); error != 0)
            return operation_error("could not flush the temporary file", error);
        reach_commit_point(CommitPoint::TemporaryFlushed);
        struct stat now;
        // The name is checked once more just before the rename, narrowing the window in which a
        // concurrent change would be overwritten.
        if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
            return ApplyOutcome::conflict("the file disappeared before replacement");
        if (LiveFileIdentity(now) != identity) return ApplyOutcome::conflict("the file changed before replacement");
        // renameat replaces the name atomically, so the path always names either the old content
        // or the new content.
        if (::renameat(parent, temporary.c_str(), parent, name.c_str()) != 0)
            return operation_error("could not replace the file", errno);
        return ApplyOutcome::applied();
    }

    // Only files and directories take a mode; links and unsupported entries are reported Unapplied
    // without touching anything.
    ApplyOutcome operator()(const Chmod& op) const {
        switch (op.expected.kind) {
            case EntryKind::Regular: return chmod_file(op);
            case EntryKind::Directory: return chmod_directory_entry(op);
            case EntryKind::Symlink:
            case EntryKind::Unsupported: break;
        }
        return ApplyOutcome::unapplied("mode changes apply only to files and directories");
    }

    ApplyOutcome chmod_file(const Chmod& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        auto live = inspect_workspace_file(parent->fd.get(), parent->name);
        if (!live) return std::move(live).error();
        if (live->revision != op.expected) return ApplyOutcome::conflict(kFileChanged);
        // Set-user-ID and set-group-ID only stay where the live file has them:
        // a command must not make the user's file run with its owner's rights.
        const std::uint32_t live_set_id = static_cast<std::uint32_t>(live->status.st_mode) & kSetIdBits;
        // Clears only the set-id bits the live file lacks. E.g. op.mode 04755 on a live 0755 file:
        // live_set_id is 0, the mask clears 06000, giving 0755. On a live 04755 file live_set_id
        // is 04000, only 02000 is cleared, and 04755 stays.
        const std::uint32_t mode = op.mode & ~(kSetIdBits & ~live_set_id);
        // The mode is set through the descriptor opened for inspection, so it lands on the inode
        // that was checked even if the name is moved meanwhile.
        if (int error = fchmod_retrying(live->fd.get(), mode); error != 0)
            return operation_error("could not change the file mode", error);
        return ApplyOutcome::applied();
    }

    ApplyOutcome chmod_directory_entry(const Chmod& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        auto directory = open_directory_beneath(parent->fd.get(), parent->name);
        if (!directory) return ApplyOutcome::conflict("the directory changed: " + directory.error());
        auto current = inspect_workspace_directory(directory->get());
        if (!current) return std::move(current).error();
        if (*current != op.expected) return ApplyOutcome::conflict("the directory changed after the snapshot");
        if (auto changed = chmod_directory(directory->get(), op.mode); !changed)
            return operation_error("could not change the directory mode", changed.error());
        return ApplyOutcome::applied();
    }

    ApplyOutcome operator()(const ReplaceSymlink& op) const {
        // check_symlink_target may refuse the target for this path; a refusal is Unapplied and the
        // workspace is not touched.
        if (auto refusal = check_symlink_target(op.path, op.target)) return ApplyOutcome::unapplied(std::string(*refusal));
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        if (auto checked = check_expected_link(parent->fd.get(), parent->name, op.expected);
            checked.kind != ApplyOutcome::Kind::Applied)
            return checked;
        // The new link is made under a temporary name and renamed over the old one, so the path
        // never lacks a link; if the rename fails the temporary is removed.
        const std::string temporary = temporary_entry_name("link");
        if (::symlinkat(op.target.c_str(), parent->fd.get(), temporary.c_str()) != 0)
            return operation_error("could not create the replacement link", errno);
        if (::renameat(parent->fd.get(), temporary.c_str(), parent->fd.get(), parent->name.c_str()) != 0) {
            const int error_number = errno;
            (void)::unlinkat(parent->fd.get(), temporary.c_str(), 0);
            return operation_error("could not replace the link", error_number);
        }
        return ApplyOutcome::applied();
    }

    ApplyOutcome operator()(const AddFile& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        // The frozen source is opened before the live path is checked, so a bad source fails
        // before anything is created.
        auto frozen = open_frozen_version(frozen_tree(), context.limits, op.path, op.revision.content);
        if (!frozen) return std::move(frozen).error();
        auto entry = inspect_workspace_entry(parent->fd.get(), parent->name);
        if (!entry) return std::move(entry).error();
        // Any existing entry, of whatever kind, is a conflict, since the plan added this path as
        // new.
        if (*entry) return ApplyOutcome::conflict(kEntryExists);
        // Filled under a temporary name and put in place without replacing,
        // so a crash never leaves a torn file at the user's path.
        const std::string temporary = temporary_entry_name("apply");
        UniqueFd file(::openat(parent->fd.get(), temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return operation_error("could not create the file", errno);
        // Without a recorded mode the file gets 0644; set-id bits are always cleared for added
        // files.
        const std::uint32_t mode = op.revision.mode.value_or(kDefaultFileMode) & ~kSetIdBits;
        return removing_unless_applied(
            finish_added_file(frozen->get(), file.get(), mode, parent->fd.get(), temporary, parent->name,
                              op.revision.content),
            parent->fd.get(), temporary);
    }

    ApplyOutcome finish_added_file(int frozen, int file, std::uint32_t mode, int parent, const std::string& temporary,
                                   const std::string& name, const std::optional<std::string>& digest) const {
        if (auto copied = copy_frozen_content(frozen, file, digest); copied.kind != ApplyOutcome::Kind::Applied)
            return copied;
        if (int error = fchmod_retrying(file, mode); error != 0) return operation_error("could not set the file mode", error);
        if (int error = fsync_retrying(file); error != 0) return operation_error("could not flush the file", error);
        reach_commit_point(CommitPoint::TemporaryFlushed);
        return place_without_replacing(parent, temporary, name);
    }

    static ApplyOutcome place_without_replacing(int parent, const std::string& temporary, const std::string& name) {
        // With RENAME_NOREPLACE the rename fails with EEXIST if the name appeared after the
        // earlier check, so a concurrent creation is never overwritten.
        if (::renameat2(parent, temporary.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0)
            return ApplyOutcome::applied();
        if (errno == EEXIST) return ApplyOutcome::conflict(kEntryExists);
        // EINVAL or ENOSYS mean the flag or the call is unsupported; any other failure is an
        // error.
        if (errno != EINVAL && errno != ENOSYS) return operation_error("could not create the file", errno);
        // A file system without RENAME_NOREPLACE: a hard link refuses an
        // existing name just the same.
        if (::linkat(parent, temporary.c_str(), parent, name.c_str(), 0) != 0) {
            if (errno == EEXIST) return ApplyOutcome::conflict(kEntryExists);
            return operation_error("could not create the file", errno);
        }
        (void)::unlinkat(parent, temporary.c_str(), 0);
        return ApplyOutcome::applied();
    }

    ApplyOutcome operator()(const AddDirectory& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        // The 0777 is narrowed by the process umask; the explicit chmod below sets the real mode.
        if (::mkdirat(parent->fd.get(), parent->name.c_str(), 0777) != 0) {
            if (errno == EEXIST) return ApplyOutcome::conflict(kEntryExists);
            return operation_error("could not create the directory", errno);
        }
        // The new directory is reopened through its parent's descriptor, not by path, before its
        // mode is set.
        auto directory = open_directory_beneath(parent->fd.get(), parent->name);
        if (!directory) return ApplyOutcome::error("could not open the created directory: " + directory.error());
        // The owner keeps every right while the commit fills it; a narrower
        // mode comes with its FinalizeDirectoryMode at the end.
        if (auto changed = chmod_directory(directory->get(), op.mode | 0700); !changed)
            return operation_error("could not set the directory mode", changed.error());
        return ApplyOutcome::applied();
    }

    ApplyOutcome operator()(const AddSymlink& op) const {
        if (auto refusal = check_symlink_target(op.path, op.target)) return ApplyOutcome::unapplied(std::string(*refusal));
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        // symlinkat never replaces, so EEXIST means something appeared at the path and is a
        // conflict.
        if (::symlinkat(op.target.c_str(), parent->fd.get(), parent->name.c_str()) != 0) {
            if (errno == EEXIST) return ApplyOutcome::conflict(kEntryExists);
            return operation_error("could not create the link", errno);
        }
        return ApplyOutcome::applied();
    }

    ApplyOutcome operator()(const FinalizeDirectoryMode& op) const {
        auto parent = open_operation_parent(context.root_fd, op.path);
        if (!parent) return std::move(parent).error();
        auto directory = open_directory_beneath(parent->fd.get(), parent->name);
        // A directory that cannot be opened is a conflict: the path no longer leads to the
        // directory the commit made.
        if (!directory) return ApplyOutcome::conflict("the added directory changed: " + directory.error());
        if (auto changed = chmod_directory(directory->get(), op.mode); !changed)
            return operation_error("could not set the directory mode", changed.error());
        return ApplyOutcome::applied();
    }
};

}  // namespace

// E.g. purpose "apply" in process 4321 with counter value 7 gives ".zenlow-apply-4321-7". The
// leading dot hides the name from ordinary listings.
std::string temporary_entry_name(std::string_view purpose) {
    return ".zenlow-" + std::string(purpose) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(temporary_counter.fetch_add(1, std::memory_order_relaxed));
}

ApplyOutcome apply_operation(const Operation& operation, const CommitContext& context) {
    // The lock is held for the whole operation, including the final rename, and released when hold
    // leaves scope; if it cannot be taken the operation is an Error.
    auto hold = workspace_write_lock().take();
    if (!hold) return ApplyOutcome::error(std::move(hold).error());
    return std::visit(Applier{context}, operation);
}

}  // namespace zenlow
