/*
 * Walks and builds directory paths one segment at a time from descriptors, and copies entries of a
 * frozen tree into the unapplied area. split_segments validates a relative path once.
 * open_parent_no_follow walks existing directories up to the last segment's parent.
 * park_frozen_entry uses that walk on the frozen side, builds the destination chain beneath
 * unapplied/<exec id> with open_destination_parent, and hands the entry to park_file or park_link.
 * Every parked file's bytes go through copy_file_hashed.
 */
#include "commit/hashed_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "commit/state_entries.h"
#include "common/system_error.h"
#include "common/unique_fd.h"
#include "snapshot/tree_copy.h"

namespace zenlow {
namespace {

constexpr const char* kInvalidSegment = "invalid path segment";
constexpr const char* kPathNamesRoot = "path names the root";
// The set-user-ID and set-group-ID bits, masked off every parked file.
constexpr mode_t kCopySetIdBits = 06000;

// The non-empty segments of a relative path; "." and ".." are refused.
MessageResult<std::vector<std::string>> split_segments(std::string_view relative) {
    // The loop runs while start == size as well, so a last segment without a trailing slash is
    // still taken. "a//b/" gives ["a", "b"], "a/./b" fails with kInvalidSegment, and "" or "/"
    // fails with kPathNamesRoot.
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t slash = relative.find('/', start);
        if (slash == std::string_view::npos) slash = relative.size();
        const std::string_view segment = relative.substr(start, slash - start);
        if (segment == "." || segment == "..") return unexpected(std::string(kInvalidSegment));
        if (!segment.empty()) segments.emplace_back(segment);
        start = slash + 1;
    }
    if (segments.empty()) return unexpected(std::string(kPathNamesRoot));
    return segments;
}

// Makes room at `name` beneath `dir` for a new entry: whatever is there and
// is no directory goes.
void clear_non_directory(int dir, const std::string& name) {
    // AT_SYMLINK_NOFOLLOW makes a link count as a non-directory even when it points at a
    // directory, so the link itself is removed. A failed unlinkat is ignored; the mkdirat or
    // openat that follows then fails.
    struct stat status;
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode))
        (void)::unlinkat(dir, name.c_str(), 0);
}

// The destination directory that will hold the last segment, made on the way
// from the scratch parent's descriptor.
MessageResult<UniqueFd> open_destination_parent(int scratch, const std::string& exec_id,
                                                const std::vector<std::string>& segments) {
    auto destination = open_unapplied_dir(scratch, exec_id);
    if (!destination) return unexpected(io_error_text(destination.error()));
    UniqueFd current = std::move(*destination);
    // Every segment except the last is a directory to create or reuse; the last is left for the
    // caller to fill.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const std::string& segment = segments[i];
        clear_non_directory(current.get(), segment);
        // EEXIST is accepted because the directory may remain from earlier parking, possibly by an
        // earlier run with the same exec id.
        if (::mkdirat(current.get(), segment.c_str(), 0777) != 0 && errno != EEXIST)
            return unexpected(last_error_text());
        // Each step opens the next directory from the previous descriptor, never from a path
        // string.
        auto next = open_directory_beneath(current.get(), segment);
        if (!next) return unexpected(std::move(next).error());
        current = std::move(*next);
    }
    return current;
}

MessageResult<void> park_file(int frozen_parent, const std::string& name, mode_t mode, int dest_parent) {
    // O_NOFOLLOW and O_NONBLOCK cover the entry having become a link or FIFO since its kind was
    // checked.
    UniqueFd source(::openat(frozen_parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!source) return unexpected(last_error_text());
    clear_non_directory(dest_parent, name);
    // O_EXCL together with the clearing step means the copy only ever goes into a newly created
    // file. A directory in the way is not cleared, so it makes the open fail with EEXIST. The file
    // starts at 0600 and gets its final mode after the copy; a mode of 04755 ends up as 0755.
    UniqueFd target(::openat(dest_parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target) return unexpected(last_error_text());
    auto copied = copy_file_hashed(source.get(), target.get());
    // The copy's message is joined with the name of its error code.
    if (!copied) return unexpected(join_error_context(copied.error().message, error_code_name(copied.error().code)));
    // A parked copy is the user's to look at, not to run with the helper's
    // privileges.
    (void)::fchmod(target.get(), mode & 07777 & ~kCopySetIdBits);
    return {};
}

MessageResult<void> park_link(int frozen_parent, const std::string& name, int dest_parent) {
    // readlinkat returns at most the buffer size and adds no NUL, so a length equal to the size
    // may be truncated and the buffer is doubled. A 5000-byte target reads 4096, then 5000 into
    // 8192, and is cut to 5000.
    std::string target(4096, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(frozen_parent, name.c_str(), target.data(), target.size());
        if (length < 0) return unexpected(last_error_text());
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    (void)::unlinkat(dest_parent, name.c_str(), 0);
    // The preceding unlink's failure is ignored, so a directory at the name makes symlinkat fail
    // with EEXIST.
    if (::symlinkat(target.c_str(), dest_parent, name.c_str()) != 0) return unexpected(last_error_text());
    return {};
}

}  // namespace

ErrorResult<std::string> copy_file_hashed(int source, int dest) { return copy_and_hash(source, dest, never_cancelled()); }

MessageResult<ParentDirectory> open_parent_no_follow(int base, std::string_view relative) {
    auto segments = split_segments(relative);
    if (!segments) return unexpected(std::move(segments).error());
    // Duplicates `base` to descriptor 3 or above with close-on-exec, so the walk can replace
    // `current` while `base` stays with the caller. A one-segment path returns this duplicate as
    // the parent.
    UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 3));
    if (!current) return unexpected(last_error_text());
    for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
        auto next = open_directory_beneath(current.get(), (*segments)[i]);
        if (!next) return unexpected(std::move(next).error());
        current = std::move(*next);
    }
    // The last segment is never opened; the caller decides what to do with it.
    return ParentDirectory{std::move(current), std::move(segments->back())};
}

MessageResult<void> park_frozen_entry(int frozen_tree, int scratch, const std::string& exec_id,
                                      std::string_view relative) {
    // The segments are taken here for the destination, and split again inside
    // open_parent_no_follow for the frozen side.
    auto segments = split_segments(relative);
    if (!segments) return unexpected(std::move(segments).error());
    auto frozen = open_parent_no_follow(frozen_tree, relative);
    if (!frozen) return unexpected(std::move(frozen).error());
    struct stat status;
    // A missing frozen entry fails here, before anything is created under unapplied/.
    if (::fstatat(frozen->fd.get(), frozen->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return unexpected(last_error_text());
    // Any kind other than a file or a link succeeds with no copy and no destination directories.
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return {};
    auto dest = open_destination_parent(scratch, exec_id, *segments);
    if (!dest) return unexpected(std::move(dest).error());
    if (S_ISREG(status.st_mode)) return park_file(frozen->fd.get(), frozen->name, status.st_mode, dest->get());
    return park_link(frozen->fd.get(), frozen->name, dest->get());
}

}  // namespace zenlow
