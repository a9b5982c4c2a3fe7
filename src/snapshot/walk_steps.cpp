/*
 * Supplies the per-name steps that the read-only manifest walk and the tree copy both call in one
 * sequence: list a directory's names sorted, examine each name with a no-follow status and
 * classify it, charge it against the entry and byte budget, then open it as a file, directory or
 * link. Races with a changing tree are absorbed where possible: a name that disappears reads as
 * vanished, and a file replaced after its status was taken comes out unsupported.
 */
#include "snapshot/walk_steps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "common/system_error.h"
#include "common/utf8.h"
#include "workspace/dir_access.h"
#include "workspace/race_hook.h"

namespace zenlow {
namespace {

// Mirrors the getdents64 record layout; records vary in length, so the loop steps by d_reclen
// rather than by the size of this struct, and d_name is the NUL-terminated tail.
struct LinuxDirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

}  // namespace

ErrorResult<void> check_walk_depth(int depth) {
    if (depth > kMaxWalkDepth)
        return unexpected(make_error(ErrorCode::LimitExceeded, "the workspace nests deeper than the " +
                                                                   std::to_string(kMaxWalkDepth) + "-level limit"));
    return {};
}

ErrorResult<std::vector<std::string>> list_sorted_names(int dir_fd, bool* vanished) {
    reach_race_point(RacePoint::BeforeListing);
    // ENOENT becomes an empty listing only when the caller passed a vanished pointer; without one
    // every error, ENOENT included, fails the listing.
    const auto gone = [&](int error_number) {
        if (vanished == nullptr || error_number != ENOENT) return false;
        *vanished = true;
        return true;
    };
    // A listing descriptor of our own: getdents fails on path-only handles, and
    // reading through the caller's descriptor would move its offset.
    UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) {
        if (gone(errno)) return std::vector<std::string>();
        return unexpected(internal_error("could not traverse directory", errno));
    }
    std::vector<std::string> names;
    std::vector<char> buffer(32768);
    for (;;) {
        const long got = ::syscall(SYS_getdents64, listing.get(), buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            // A removed directory reads as ENOENT, also halfway through.
            if (gone(errno)) return std::vector<std::string>();
            return unexpected(internal_error("could not read directory entry", errno));
        }
        if (got == 0) break;
        for (long offset = 0; offset < got;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer.data() + offset);
            offset += entry->d_reclen;
            const char* name = entry->d_name;
            // Reading name[1] and name[2] stays in bounds because each test stops at the
            // terminating NUL: "." ends at index 1 and ".." at index 2.
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            names.emplace_back(name);
        }
    }
    listing.reset();
    // std::string comparison goes through char_traits<char>, which compares bytes as unsigned
    // char, so names with bytes above 0x7F sort after ASCII ones.
    std::sort(names.begin(), names.end());
    return names;
}

void classify_status(const struct stat& status, EntryKind& kind, UnsupportedReason& reason) {
    kind = EntryKind::Unsupported;
    switch (status.st_mode & S_IFMT) {
        case S_IFDIR: kind = EntryKind::Directory; return;
        case S_IFREG:
            // A regular file with two or more links leaves kind Unsupported with reason Hardlink;
            // for the supported kinds reason is not written and keeps whatever the caller held.
            if (status.st_nlink < 2)
                kind = EntryKind::Regular;
            else
                reason = UnsupportedReason::Hardlink;
            return;
        case S_IFLNK: kind = EntryKind::Symlink; return;
        case S_IFIFO: reason = UnsupportedReason::Fifo; return;
        case S_IFCHR:
        case S_IFBLK: reason = UnsupportedReason::Device; return;
        case S_IFSOCK: reason = UnsupportedReason::Socket; return;
        default: reason = UnsupportedReason::Unknown; return;
    }
}

ErrorResult<std::optional<EntryStart>> examine_entry(int dir_fd, const std::string& parent, const std::string& name,
                                                     const CancelPredicate& entry_cancel) {
    if (entry_cancel()) return unexpected(make_error(ErrorCode::Cancelled, kOperationCancelled));
    EntryStart start;
    if (::fstatat(dir_fd, name.c_str(), &start.status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::optional<EntryStart>();
        return unexpected(internal_error("could not inspect directory entry", errno));
    }
    const bool valid_name = is_valid_utf8(name);
    const std::string shown = valid_name ? name : utf8_lossy(name);
    // Example: parent "src" and name "a.c" give "src/a.c"; at the root the parent is "" and the
    // path is just "a.c".
    start.path = parent.empty() ? shown : parent + "/" + shown;
    if (valid_name)
        classify_status(start.status, start.kind, start.reason);
    else
        start.reason = UnsupportedReason::Name;
    start.mtime_ms = mtime_ms_from(start.status.st_mtim);
    return std::optional<EntryStart>(std::move(start));
}

ErrorResult<void> count_entry(bool regular, std::uint64_t size, const WalkBudget& budget, Manifest& manifest) {
    // The entry being counted is included: with max_entries 3, a manifest already holding 3 fails
    // while one holding 2 passes. Every kind is counted here, not only regular files.
    if (manifest.entries.size() + 1 > budget.max_entries)
        return unexpected(make_error(ErrorCode::LimitExceeded,
                                     "this workspace has too many entries to snapshot for a shell command"));
    if (regular) {
        // The counters move before the byte check, so when it fails the manifest already includes
        // this file.
        manifest.regular_files += 1;
        manifest.bytes = saturating_add(manifest.bytes, size);
        if (manifest.bytes > budget.max_bytes)
            return unexpected(
                make_error(ErrorCode::LimitExceeded, "this workspace is too large to snapshot for a shell command"));
    }
    return {};
}

ErrorResult<OpenedEntryFile> open_entry_file(int dir_fd, const std::string& name, const struct stat& status) {
    OpenedEntryFile opened;
    // O_NONBLOCK: a FIFO swapped in after the status was taken must not hang
    // the walk; the identity check below then rejects it.
    opened.fd.reset(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!opened.fd) {
        if (errno == ENOENT) {
            opened.vanished = true;
            return opened;
        }
        if (errno == EACCES || errno == EPERM) {
            opened.unsupported = UnsupportedReason::Unreadable;
            return opened;
        }
        return unexpected(internal_error("could not open file", errno));
    }
    struct stat now;
    if (::fstat(opened.fd.get(), &now) != 0) return unexpected(internal_error("could not inspect opened file", errno));
    // The open descriptor is checked against the examined status: still regular, still singly
    // linked, same device and inode. Otherwise the descriptor is closed; a link count other than 1
    // reports Hardlink, and anything else, such as another file moved into place, reports Unknown.
    const bool same = S_ISREG(now.st_mode) && now.st_nlink == 1 && now.st_dev == status.st_dev &&
                      now.st_ino == status.st_ino;
    if (!same) {
        opened.unsupported = now.st_nlink == 1 ? UnsupportedReason::Unknown : UnsupportedReason::Hardlink;
        opened.fd.reset();
    }
    return opened;
}

bool is_unreadable_directory_failure(std::string_view message) {
    // The confined layer words its failures; these are the ones that mean the
    // directory is closed to us, gone, or no longer a directory.
    const auto ends_with = [&](std::string_view suffix) {
        return message.size() >= suffix.size() && message.substr(message.size() - suffix.size()) == suffix;
    };
    // Only these exact messages or suffixes count as unreadable; any other wording fails the walk
    // as Internal.
    return message == kLinksNotAvailable || message == kComponentNotDirectory ||
           message == kOpenedComponentNotDirectory || ends_with(": not found") || ends_with(": Permission denied") ||
           ends_with("(os error 20)") || ends_with("(os error 40)");
}

ErrorResult<OpenedEntryDirectory> open_entry_directory(int dir_fd, const std::string& name) {
    OpenedEntryDirectory opened;
    auto fd = open_directory_beneath(dir_fd, name);
    if (fd) {
        opened.fd = std::move(*fd);
    } else if (is_unreadable_directory_failure(fd.error())) {
        opened.unreadable = true;
    } else {
        return unexpected(make_error(ErrorCode::Internal, std::move(fd.error())));
    }
    return opened;
}

ErrorResult<std::optional<std::string>> read_entry_link(int dir_fd, const std::string& name,
                                                        const struct stat& status) {
    // One byte beyond the status size lets a full buffer signal truncation, since readlinkat
    // returns the byte count without a terminator. Example: st_size 10 gives capacity 11; a
    // 10-byte target returns 10 and is kept, while a target grown to 20 bytes fills all 11, so
    // capacity doubles to 22 and the read repeats. A reported size of 0 starts at 256.
    std::size_t capacity = status.st_size > 0 ? static_cast<std::size_t>(status.st_size) + 1 : 256;
    for (;;) {
        std::string target(capacity, '\0');
        const ssize_t got = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
        if (got < 0) {
            if (errno == ENOENT) return std::optional<std::string>();
            return unexpected(internal_error("could not read symbolic link", errno));
        }
        if (static_cast<std::size_t>(got) < capacity) {
            target.resize(static_cast<std::size_t>(got));
            return std::optional<std::string>(std::move(target));
        }
        capacity *= 2;  // the link was replaced by a longer one meanwhile
    }
}

ManifestEntry make_entry(const EntryStart& start, Revision revision, bool extended) {
    ManifestEntry entry;
    entry.path = start.path;
    entry.kind = revision.kind;
    // The size is taken from the status only for regular revisions; other kinds record 0.
    entry.size = revision.kind == EntryKind::Regular ? static_cast<std::uint64_t>(start.status.st_size) : 0;
    entry.mtime_ms = start.mtime_ms;
    entry.extended = extended;
    entry.revision = std::move(revision);
    return entry;
}

ManifestEntry make_unsupported_entry(const EntryStart& start, UnsupportedReason reason) {
    ManifestEntry entry = make_entry(start, Revision{}, false);
    entry.unsupported = UnsupportedDetail{reason, static_cast<std::uint64_t>(start.status.st_dev),
                                          static_cast<std::uint64_t>(start.status.st_ino)};
    return entry;
}

}  // namespace zenlow
