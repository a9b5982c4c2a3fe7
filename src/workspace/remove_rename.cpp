/*
 * Removes or renames one workspace entry after taking the workspace write lock, and refuses
 * symbolic links. Both operations validate their paths, open the parent directory from the root
 * descriptor, and take a first look with fstatat without following links. Removal then compares
 * device and inode through an opened descriptor and again by name before it unlinks, so it refuses
 * to act if the entry changed in between. Rename refuses bad path pairs before it touches the
 * filesystem, and it only moves onto a name that is absent or that resolves to the source itself.
 * reach_race_point calls mark each gap between a look and the change.
 */
#include "workspace/remove_rename.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "sys/remove_tree.h"
#include "workspace/dir_access.h"
#include "workspace/race_hook.h"
#include "workspace/workspace_path.h"
#include "workspace/write_lock.h"

namespace zenlow {
namespace {

// The error number's text comes first and the context second, both passed to join_error_context.
std::string with_entry_error(std::string_view context, int error_number) {
    return join_error_context(io_error_text(error_number), context);
}

bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A link count of 1 is required now as well, so a hard link added after the first look also counts
// as a change.
bool same_single_link_file(const struct stat& seen, const struct stat& now) {
    return same_entry(seen, now) && now.st_nlink == 1;
}

// The checks run in this order: not a link, a regular file, a single link, then identity through
// an open descriptor, identity again by name, and only then unlinkat.
MessageResult<void> remove_file(int parent, const char* name, const struct stat& first) {
    if (S_ISLNK(first.st_mode)) return unexpected(std::string(kLinksNotAvailable));
    if (!S_ISREG(first.st_mode)) return unexpected(std::string(kNotARegularFile));
    if (auto refused = refuse_multiple_links(first.st_nlink); !refused) return refused;

    reach_race_point(RacePoint::AfterFirstLook);
    {
        // O_NONBLOCK: a FIFO swapped in after the look must not block the job
        // while it holds the write lock; the identity check then refuses it.
        UniqueFd opened(::openat(parent, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        // O_NOFOLLOW makes the open fail if a symbolic link has taken the name since the first
        // look.
        if (!opened) return unexpected(with_entry_error(kCouldNotOpenFile, errno));
        struct stat st;
        if (::fstat(opened.get(), &st) != 0) return unexpected(with_entry_error(kCouldNotInspectOpenedFile, errno));
        // The descriptor closes at the end of this block, before the name is looked at again and
        // unlinked.
        if (!same_single_link_file(first, st)) return unexpected(std::string(kFileChangedBeforeDelete));
    }

    reach_race_point(RacePoint::BeforeRecheck);
    struct stat again;
    // unlinkat acts on the name, not on the descriptor, so the name must still lead to the same
    // single-link file just before removal.
    if (::fstatat(parent, name, &again, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(with_entry_error(kCouldNotRecheckFile, errno));
    if (!same_single_link_file(first, again)) return unexpected(std::string(kFileChangedBeforeDelete));

    reach_race_point(RacePoint::BeforeMove);
    if (::unlinkat(parent, name, 0) != 0) return unexpected(with_entry_error(kCouldNotRemoveFile, errno));
    reach_race_point(RacePoint::AfterChange);
    return {};
}

// Directories skip the link-count rule, and the identity check does the same job here.
MessageResult<void> remove_directory(int parent, const std::string& name, const struct stat& first) {
    if (S_ISLNK(first.st_mode)) return unexpected(std::string(kLinksNotAvailable));
    if (!S_ISDIR(first.st_mode)) return unexpected(std::string(kNotADirectory));

    reach_race_point(RacePoint::AfterFirstLook);
    auto opened = open_directory_beneath(parent, name);
    if (!opened) return unexpected(std::move(opened.error()));
    struct stat st;
    if (::fstat(opened->get(), &st) != 0) return unexpected(with_entry_error(kCouldNotInspectOpenedDirectory, errno));
    if (!same_entry(first, st)) return unexpected(std::string(kDirectoryChangedBeforeDelete));

    reach_race_point(RacePoint::BeforeRecheck);
    struct stat again;
    if (::fstatat(parent, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(with_entry_error(kCouldNotRecheckDirectory, errno));
    // A link now at the name has its own inode and would fail same_entry anyway; the explicit
    // S_ISLNK test refuses it regardless.
    if (S_ISLNK(again.st_mode) || !same_entry(first, again))
        return unexpected(std::string(kDirectoryChangedBeforeDelete));

    // The contents are emptied through the descriptor that passed the identity check, and that
    // descriptor is closed before the final look by name.
    if (auto emptied = remove_directory_contents(opened->get()); !emptied) return emptied;
    opened->reset();

    // Linux removes a directory only by name: make sure the name still leads
    // to the directory that was emptied.
    reach_race_point(RacePoint::BeforeMove);
    if (::fstatat(parent, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(again.st_mode) ||
        !same_entry(first, again))
        return unexpected(std::string(kDirectoryChangedBeforeDelete));
    // AT_REMOVEDIR fails if anything was created inside after emptying, and that failure is
    // reported with kCouldNotRemoveDirectory.
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0)
        return unexpected(with_entry_error(kCouldNotRemoveDirectory, errno));
    reach_race_point(RacePoint::AfterChange);
    return {};
}

std::string destination_exists(const WorkspacePath& to) { return join_error_context(to.text(), kDestinationExists); }

}  // namespace

int rename_noreplace(int old_dir, const char* old_name, int new_dir, const char* new_name) {
    return ::renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE);
}

// Example: "src" to "src/x" has a longer destination, a matching prefix and '/' at index 3, so it
// is refused. "src" to "srcx" has 'x' there and is allowed. "src/x" to "src" is not refused here.
std::optional<std::string> rename_path_refusal(std::string_view from, std::string_view to) {
    // Validated paths have no empty, "." or ".." segments, so comparing the
    // texts compares them component by component.
    if (from == to) return std::string(kSameDestination);
    if (to.size() > from.size() && to.substr(0, from.size()) == from && to[from.size()] == '/')
        return std::string(kMoveInsideItself);
    return std::nullopt;
}

// The kind must be exactly "file" or "directory", and it is checked before the lock is taken.
MessageResult<void> remove_entry(int root_fd, std::string_view path, std::string_view kind) {
    const bool file = kind == "file";
    if (!file && kind != "directory") return unexpected(std::string(kInvalidEntryKind));

    // hold stays in scope until return, so validation, every look and the change itself all come
    // after the lock was taken.
    auto hold = workspace_write_lock().take();
    if (!hold) return unexpected(std::move(hold.error()));
    auto workspace_path = validate_workspace_path(path, false);
    if (!workspace_path) return unexpected(std::move(workspace_path.error()));
    auto parent = open_parent_directory(root_fd, *workspace_path);
    if (!parent) return unexpected(std::move(parent.error()));

    struct stat first;
    // AT_SYMLINK_NOFOLLOW reports a link as a link, and both removal paths then refuse it.
    if (::fstatat(parent->fd.get(), parent->name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(with_entry_error(kCouldNotInspectEntry, errno));
    if (file) return remove_file(parent->fd.get(), parent->name.c_str(), first);
    return remove_directory(parent->fd.get(), parent->name, first);
}

MessageResult<void> rename_entry(int root_fd, std::string_view from, std::string_view to) {
    auto hold = workspace_write_lock().take();
    if (!hold) return unexpected(std::move(hold.error()));
    auto source_path = validate_workspace_path(from, false);
    if (!source_path) return unexpected(std::move(source_path.error()));
    auto destination_path = validate_workspace_path(to, false);
    if (!destination_path) return unexpected(std::move(destination_path.error()));
    // Identical paths and moves into the source's own subtree are rejected from the texts alone.
    if (auto refusal = rename_path_refusal(source_path->text(), destination_path->text()))
        return unexpected(std::move(*refusal));

    auto source_parent = open_parent_directory(root_fd, *source_path);
    if (!source_parent) return unexpected(std::move(source_parent.error()));
    const char* source_name = source_parent->name.c_str();
    struct stat source;
    if (::fstatat(source_parent->fd.get(), source_name, &source, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(with_entry_error(kCouldNotInspectEntry, errno));
    // Only the source is tested for being a link; the destination must simply be absent or be the
    // source itself.
    if (S_ISLNK(source.st_mode)) return unexpected(std::string(kLinksNotAvailable));

    auto destination_parent = open_parent_directory(root_fd, *destination_path);
    if (!destination_parent) return unexpected(std::move(destination_parent.error()));
    const char* destination_name = destination_parent->name.c_str();
    struct stat destination;
    if (::fstatat(destination_parent->fd.get(), destination_name, &destination, AT_SYMLINK_NOFOLLOW) != 0) {
        // ENOENT is the expected case, a free destination name; any other failure aborts.
        if (errno != ENOENT) return unexpected(with_entry_error(kCouldNotInspectDestination, errno));
        reach_race_point(RacePoint::BeforeMove);
        // RENAME_NOREPLACE turns a destination created after the look into EEXIST rather than a
        // silent replacement.
        if (rename_noreplace(source_parent->fd.get(), source_name, destination_parent->fd.get(), destination_name) != 0) {
            if (errno == EEXIST) return unexpected(destination_exists(*destination_path));
            return unexpected(with_entry_error(kCouldNotRenameEntry, errno));
        }
        reach_race_point(RacePoint::AfterChange);
        return {};
    }

    // Both names lead to the source itself only where letter case is ignored
    // (readme to README); such a rename replaces nothing but the spelling.
    const bool is_source = same_entry(source, destination) && (S_ISDIR(source.st_mode) || source.st_nlink == 1);
    // An existing destination with another identity is refused. So is a regular file with more
    // than one link at the same inode, because rename of two links to one file does nothing and
    // leaves both names.
    if (!is_source) return unexpected(destination_exists(*destination_path));
    reach_race_point(RacePoint::BeforeMove);
    // Plain renameat is used because the destination name resolves to the source, so only the
    // spelling changes.
    if (::renameat(source_parent->fd.get(), source_name, destination_parent->fd.get(), destination_name) != 0)
        return unexpected(with_entry_error(kCouldNotRenameEntry, errno));
    reach_race_point(RacePoint::AfterChange);
    return {};
}

// An error from remove_entry passes through unchanged; success yields an empty JSON object.
MessageResult<nlohmann::json> run_remove(int root_fd, const RemoveRequest& request) {
    if (auto removed = remove_entry(root_fd, request.path, request.kind); !removed)
        return unexpected(std::move(removed.error()));
    return nlohmann::json::object();
}

// An error from rename_entry passes through unchanged; success yields an empty JSON object.
MessageResult<nlohmann::json> run_rename(int root_fd, const RenameRequest& request) {
    if (auto renamed = rename_entry(root_fd, request.from, request.to); !renamed)
        return unexpected(std::move(renamed.error()));
    return nlohmann::json::object();
}

}  // namespace zenlow
