#include "workspace/write_atomic.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/base64.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "workspace/dir_access.h"
#include "workspace/race_hook.h"
#include "workspace/read_ops.h"
#include "workspace/revision_text.h"
#include "workspace/temporary_name.h"
#include "workspace/workspace_path.h"
#include "workspace/write_lock.h"

namespace zenlow {
namespace {

// The decoder says only whether the text is valid. This text must match no
// error-code rule, so that the failure stays INTERNAL.
constexpr const char* kMalformedBase64 = "the text is not padded standard base64";

std::string with_write_error(std::string_view context, int error_number) {
    return join_error_context(io_error_text(error_number), context);
}

MessageResult<void> cancelled_write() { return unexpected(std::string(kOperationCancelled)); }

MessageResult<void> refuse_unless_single_regular(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return unexpected(std::string(kLinksNotAvailable));
    if (!S_ISREG(st.st_mode)) return unexpected(std::string(kNotARegularFile));
    return refuse_multiple_links(st.st_nlink);
}

MessageResult<void> write_content(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return unexpected(with_write_error(kCouldNotWriteTemporary, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// Whether the target, looked at again by name, is still what was verified:
// the same single-link inode, or still no entry at all for a create.
bool target_unchanged(const ReplacePlan& plan) {
    const std::string name(plan.target_name);
    struct stat st;
    if (::fstatat(plan.parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return !plan.prior && errno == ENOENT;
    return plan.prior && st.st_dev == plan.prior->st_dev && st.st_ino == plan.prior->st_ino && st.st_nlink == 1;
}

// Creates the target from the temporary without ever replacing an entry that
// appeared meanwhile. Answers nothing when the file system has no hard links,
// so the caller renames instead.
MessageResult<bool> link_into_place(const ReplacePlan& plan, const char* temporary, const char* target) {
    if (::linkat(plan.parent, temporary, plan.parent, target, 0) == 0) {
        // The content now has its real name; a left-over second name would only
        // make later requests refuse the file, and the answer stays success.
        (void)::unlinkat(plan.parent, temporary, 0);
        return true;
    }
    if (errno == EEXIST) return unexpected(std::string(kFileAppearedBeforeCreate));
    if (!link_is_unsupported(errno)) return unexpected(with_write_error(kCouldNotCreateFile, errno));
    // Without hard links a rename must do, but one that still refuses to
    // replace a file another process created after the check.
    if (::renameat2(plan.parent, temporary, plan.parent, target, RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return unexpected(std::string(kFileAppearedBeforeCreate));
    if (errno != EINVAL && errno != ENOSYS) return unexpected(with_write_error(kCouldNotReplaceFile, errno));
    return false;  // the file system refuses RENAME_NOREPLACE itself
}

}  // namespace

bool link_is_unsupported(int error_number) {
    return error_number == ENOSYS || error_number == EOPNOTSUPP || error_number == EPERM;
}

MessageResult<void> replace_with_temporary(const ReplacePlan& plan) {
    if (plan.prior) {
        // Before any byte is written, so the content is never visible under
        // looser permissions than the file it replaces.
        while (::fchmod(plan.temporary, plan.prior->st_mode & 07777) != 0) {
            if (errno != EINTR) return unexpected(with_write_error(kCouldNotPreserveMode, errno));
        }
    }
    if (auto written = write_content(plan.temporary, plan.content); !written) return written;
    while (::fsync(plan.temporary) != 0) {
        if (errno != EINTR) return unexpected(with_write_error(kCouldNotFlushTemporary, errno));
    }
    if (plan.cancel()) return cancelled_write();

    reach_race_point(RacePoint::BeforeRecheck);
    if (!target_unchanged(plan)) return unexpected(std::string(kTargetChangedBeforeReplace));
    if (plan.cancel()) return cancelled_write();

    reach_race_point(RacePoint::BeforeMove);
    const std::string temporary(plan.temporary_name);
    const std::string target(plan.target_name);
    if (!plan.prior) {
        auto linked = link_into_place(plan, temporary.c_str(), target.c_str());
        if (!linked) return unexpected(std::move(linked.error()));
        if (*linked) {
            reach_race_point(RacePoint::AfterChange);
            return {};
        }
    }
    if (::renameat(plan.parent, temporary.c_str(), plan.parent, target.c_str()) != 0)
        return unexpected(with_write_error(kCouldNotReplaceFile, errno));
    reach_race_point(RacePoint::AfterChange);
    return {};
}

MessageResult<std::string> write_atomic(int root_fd, std::string_view path, std::string_view bytes,
                                        const std::optional<std::string>& expected_revision,
                                        const CancelPredicate& cancel) {
    auto decoded = base64_decode(bytes);
    if (!decoded) return unexpected(join_error_context(kMalformedBase64, kInvalidWriteBytes));
    std::string content = std::move(*decoded);
    if (content.size() > kWriteLimit) return unexpected(file_exceeds_limit_message(kWriteLimit));
    if (cancel()) return unexpected(std::string(kOperationCancelled));

    // Held until the temporary is in place or removed again; the descriptors
    // below are closed before it is released.
    auto hold = workspace_write_lock().take();
    if (!hold) return unexpected(std::move(hold.error()));
    if (cancel()) return unexpected(std::string(kOperationCancelled));

    auto workspace_path = validate_workspace_path(path, false);
    if (!workspace_path) return unexpected(std::move(workspace_path.error()));
    auto parent = open_parent_creating(root_fd, *workspace_path);
    if (!parent) return unexpected(std::move(parent.error()));
    const int parent_fd = parent->fd.get();
    const char* name = parent->name.c_str();

    std::optional<struct stat> prior;
    struct stat st;
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return unexpected(with_write_error(kCouldNotInspectFile, errno));
        if (expected_revision) return unexpected(std::string(kFileNoLongerExists));
    } else {
        if (auto refused = refuse_unless_single_regular(st); !refused) return unexpected(std::move(refused.error()));
        reach_race_point(RacePoint::AfterFirstLook);
        // O_NONBLOCK: a FIFO swapped in after the look must not block the job
        // while it holds the write lock; the check on the opened file refuses it.
        UniqueFd current(::openat(parent_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!current) return unexpected(with_write_error(kCouldNotOpenFile, errno));
        if (::fstat(current.get(), &st) != 0) return unexpected(with_write_error(kCouldNotInspectOpenedFile, errno));
        if (auto refused = refuse_unless_single_regular(st); !refused) return unexpected(std::move(refused.error()));
        auto current_bytes = read_capped(current.get(), kWriteLimit + 1, static_cast<std::uint64_t>(st.st_size));
        if (!current_bytes) return unexpected(with_write_error(kCouldNotReadFile, current_bytes.error()));
        if (current_bytes->size() > kWriteLimit) return unexpected(std::string(kCurrentFileTooLarge));
        if (!expected_revision || !revision_matches(*expected_revision, revision_text(*current_bytes)))
            return unexpected(std::string(kFileChangedBeforeCommit));
        prior = st;
    }

    const std::string temporary_name = next_temporary_name(kWriteTemporaryPrefix);
    UniqueFd temporary(
        ::openat(parent_fd, temporary_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    // The name may belong to someone else (a crashed process with our pid):
    // nothing is removed when the exclusive creation fails.
    if (!temporary) return unexpected(with_write_error(kCouldNotCreateTemporary, errno));

    const ReplacePlan plan{prior, temporary.get(), content, cancel, parent_fd, parent->name, temporary_name};
    if (auto replaced = replace_with_temporary(plan); !replaced) {
        (void)::unlinkat(parent_fd, temporary_name.c_str(), 0);
        return unexpected(std::move(replaced.error()));
    }
    return content;
}

MessageResult<nlohmann::json> run_write_atomic(int root_fd, const WriteAtomicRequest& request, const CancelFlag& flag) {
    auto written = write_atomic(root_fd, request.path, request.bytes, request.expected_revision, cancel_flag_is_set(flag));
    if (!written) return unexpected(std::move(written.error()));
    return file_content_json(std::move(*written));
}

}  // namespace zenlow
