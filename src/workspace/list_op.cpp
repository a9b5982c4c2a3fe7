/*
 * Lists one workspace directory for a list request. After the path is validated and the directory
 * opened, each entry is read in system order and classified by its directory entry type, falling
 * back to an fstatat status when the type is unreported. Links, special files, names that are not
 * UTF-8 and ".git" names are dropped; the others become ListEntry records with size and
 * millisecond mtime. The whole listing fails on cancellation, a read or status error, a
 * hard-linked file, or when the entry count or the serialized-cost estimate runs over its limit.
 */
#include "workspace/list_op.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <limits>

#include "common/system_error.h"
#include "common/utf8.h"
#include "workspace/dir_access.h"
#include "workspace/walk.h"
#include "workspace/workspace_path.h"

namespace zenlow {

std::string list_entry_limit_message(std::size_t max_entries) {
    return "traversal exceeds the " + std::to_string(max_entries) + "-entry limit";
}

// DT_UNKNOWN and any type not named here land in the default, so such entries are classified later
// from their status.
ListKind list_kind_from_entry_type(unsigned char entry_type) {
    switch (entry_type) {
        case DT_LNK:
            return ListKind::Link;
        case DT_DIR:
            return ListKind::Directory;
        case DT_REG:
            return ListKind::File;
        case DT_FIFO:
        case DT_CHR:
        case DT_BLK:
        case DT_SOCK:
            return ListKind::Special;
        default:
            return ListKind::FromStatus;
    }
}

ListKind list_kind_from_status(const struct stat& status) {
    if (S_ISLNK(status.st_mode)) return ListKind::Link;
    if (S_ISDIR(status.st_mode)) return ListKind::Directory;
    if (S_ISREG(status.st_mode)) return ListKind::File;
    return ListKind::Special;
}

// Example: tv_sec 2 and tv_nsec 345678901 give 2000 + 345 = 2345. The test checks seconds * 1000 +
// millis against the maximum without computing it, so it cannot wrap.
std::uint64_t mtime_milliseconds(const struct timespec& time) {
    if (time.tv_sec < 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto seconds = static_cast<std::uint64_t>(time.tv_sec);
    const auto millis = static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
    if (seconds > (kMax - millis) / 1000) return kMax;
    return seconds * 1000 + millis;
}

MessageResult<std::vector<ListEntry>> list_directory(int root, const ListRequest& request, const CancelFlag& cancel) {
    auto path = validate_workspace_path(request.path, true);
    if (!path) return unexpected(std::move(path.error()));
    auto dir = open_workspace_directory(root, *path);
    if (!dir) return unexpected(std::move(dir.error()));
    auto reader = open_private_entry_reader(dir->get(), kCouldNotListDirectory);
    if (!reader) return unexpected(std::move(reader.error()));
    const int dir_fd = reader->fd();

    std::vector<ListEntry> entries;
    std::uint64_t cost = 0;
    for (;;) {
        DirReader::Entry entry;
        const DirReader::Step step = reader->next(entry);
        if (step == DirReader::Step::End) break;
        // errno is saved right after next(), so the error text below reports the reader's own
        // failure.
        const int error_number = errno;
        if (cancel && cancel->load(std::memory_order_relaxed)) return unexpected(std::string(kOperationCancelled));
        if (step == DirReader::Step::Error) {
            return unexpected(join_error_context(io_error_text(error_number), kCouldNotReadDirectoryEntry));
        }
        const std::string_view name = entry.name;
        if (!is_valid_utf8(name) || is_git_name(name)) continue;
        ListKind kind = list_kind_from_entry_type(entry.type);
        // A link known from its type is dropped before any status call.
        if (kind == ListKind::Link) continue;
        struct stat status;
        // AT_SYMLINK_NOFOLLOW describes the entry itself, so a link whose type was unreported is
        // still caught and dropped just below.
        if (::fstatat(dir_fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return unexpected(join_error_context(last_error_text(), kCouldNotInspectDirectoryEntry));
        }
        if (S_ISLNK(status.st_mode)) continue;
        if (kind == ListKind::FromStatus) kind = list_kind_from_status(status);
        if (kind != ListKind::Directory && kind != ListKind::File) continue;

        ListEntry listed;
        listed.is_directory = kind == ListKind::Directory;
        if (!listed.is_directory) {
            // One hard-linked regular file fails the whole listing instead of being skipped.
            if (auto links = refuse_multiple_links(status.st_nlink); !links) return unexpected(std::move(links.error()));
            listed.size = static_cast<std::uint64_t>(status.st_size);
        }
        listed.mtime_ms = mtime_milliseconds(status.st_mtim);
        // Example: a 5-byte name costs 133. The sum saturates at the maximum instead of wrapping,
        // so it always goes past the output limit.
        const std::uint64_t entry_cost = name.size() + kListEntryCost;
        cost = cost > std::numeric_limits<std::uint64_t>::max() - entry_cost ? std::numeric_limits<std::uint64_t>::max()
                                                                             : cost + entry_cost;
        if (cost > kListOutputLimit) return unexpected(std::string(kListOutputLimitExceeded));
        listed.name = std::string(name);
        entries.push_back(std::move(listed));
        // Checked after the push, so exactly max_entries entries succeed and the next one fails.
        if (entries.size() > request.max_entries) return unexpected(list_entry_limit_message(request.max_entries));
    }
    return entries;
}

}  // namespace zenlow
