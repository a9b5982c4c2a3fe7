/*
 * Confined workspace access: every path is walked one plain segment at a time from a duplicate of
 * a directory descriptor. Each directory is looked at by name without following links, opened with
 * O_NOFOLLOW, then checked again through the opened descriptor. Parent walks feed the regular-file
 * opens, whose descriptor and metadata then drive bounded reads that allow one byte past the cap
 * to catch a file that grew. Binding a root canonicalises its path and walks it again from "/".
 * Failures are worded messages whose exact text later decides the error code, so the phrases used
 * here matter.
 */
#include "workspace/dir_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>

#include "common/canonical_path.h"
#include "common/system_error.h"

namespace zenlow {
namespace {

// Unlike describe_open_error, this always uses the full error text, so an ENOENT here is not
// reworded to "not found".
std::string with_error(std::string_view context, int error_number) {
    return join_error_context(io_error_text(error_number), context);
}

// Duplicates to the lowest number of at least 3, close-on-exec.
int duplicate_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// How much to reserve up front: the expected size, but never so much that a
// huge sparse file forces one enormous allocation before any byte is read.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;

template <typename Step>
MessageResult<ParentDirectory> walk_parent(int root, const WorkspacePath& path, Step&& step) {
    // The walk starts from a duplicate, so the caller's root stays borrowed: replacing or
    // destroying `current` closes only descriptors made here.
    UniqueFd current(duplicate_fd(root));
    if (!current) return unexpected(with_error(kCouldNotCloneRoot, errno));
    const auto segments = path.segments();
    // The bare root has no segments and is refused. A one-segment path runs no step and answers
    // the root's duplicate together with that segment.
    if (segments.empty()) return unexpected(std::string(kPathMustNameFile));
    // For "a/b/c.txt" the steps open "a" and then "b" beneath it; each new directory replaces, and
    // so closes, the one before, and "c.txt" is left as the name.
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        auto next = step(current.get(), segments[i]);
        if (!next) return unexpected(std::move(next.error()));
        current = std::move(*next);
    }
    return ParentDirectory{std::move(current), std::string(segments.back())};
}

// The link test comes first so that a link gets the link message and not the generic "not a
// regular file".
MessageResult<void> check_regular(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return unexpected(std::string(kLinksNotAvailable));
    if (!S_ISREG(st.st_mode)) return unexpected(std::string(kNotARegularFile));
    return refuse_multiple_links(st.st_nlink);
}

}  // namespace

// "not found" and "Permission denied" are the exact phrases the error-code rules look for, so they
// are spelled out rather than taken from the system text.
std::string describe_open_error(std::string_view context, int error_number) {
    std::string cause;
    if (error_number == ENOENT) {
        cause = "not found";
    } else if (error_number == EACCES || error_number == EPERM) {
        cause = "Permission denied";
    } else {
        cause = io_error_text(error_number);
    }
    return join_error_context(std::move(cause), context);
}

// "byte limit" in this wording is what maps the failure to FileTooLarge.
std::string file_exceeds_limit_message(std::uint64_t cap) {
    return "file exceeds the " + std::to_string(cap) + "-byte limit";
}

MessageResult<UniqueFd> open_directory_beneath(int dir, std::string_view name) {
    const std::string segment(name);
    struct stat st;
    // The look by name only words the failure precisely; the open below enforces the same rules
    // whatever the entry has become by then.
    if (::fstatat(dir, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return unexpected(describe_open_error(kCouldNotInspectDirectory, errno));
    }
    if (S_ISLNK(st.st_mode)) return unexpected(std::string(kLinksNotAvailable));
    if (!S_ISDIR(st.st_mode)) return unexpected(std::string(kComponentNotDirectory));
    UniqueFd clone(duplicate_fd(dir));
    if (!clone) return unexpected(with_error(kCouldNotCloneDirectory, errno));
    UniqueFd opened(::openat(clone.get(), segment.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return unexpected(describe_open_error(kCouldNotOpenDirectoryNoFollow, errno));
    // The kind is confirmed on the descriptor actually opened, independent of the earlier look by
    // name.
    if (::fstat(opened.get(), &st) != 0) return unexpected(with_error(kCouldNotInspectOpenedDirectory, errno));
    if (!S_ISDIR(st.st_mode)) return unexpected(std::string(kOpenedComponentNotDirectory));
    return opened;
}

MessageResult<ParentDirectory> open_parent_directory(int root, const WorkspacePath& path) {
    return walk_parent(root, path, [](int dir, std::string_view name) { return open_directory_beneath(dir, name); });
}

MessageResult<ParentDirectory> open_parent_creating(int root, const WorkspacePath& path) {
    return walk_parent(root, path, [](int dir, std::string_view name) -> MessageResult<UniqueFd> {
        const std::string segment(name);
        struct stat st;
        if (::fstatat(dir, segment.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Only a missing entry is created. Any other lookup failure, or a mkdirat failure such
            // as an entry appearing meanwhile, ends the walk.
            if (errno != ENOENT) return unexpected(with_error(kCouldNotInspectDirectory, errno));
            if (::mkdirat(dir, segment.c_str(), 0777) != 0) {
                return unexpected(with_error(kCouldNotCreateParent, errno));
            }
        }
        // Applies every check, so an existing link or file is refused here.
        return open_directory_beneath(dir, name);
    });
}

// Counts of 0 and 1 pass.
MessageResult<void> refuse_multiple_links(std::uint64_t link_count) {
    if (link_count >= 2) return unexpected(std::string(kMultipleHardLinks));
    return {};
}

namespace {

// O_NONBLOCK: a FIFO swapped in after a check must not block the job; the
// type check on the opened descriptor then refuses it. Reads of a regular
// file ignore the flag.
constexpr int kFileOpenFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

MessageResult<OpenedFile> check_opened(UniqueFd fd, WorkspacePath path) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return unexpected(with_error(kCouldNotInspectOpenedFile, errno));
    if (auto checked = check_regular(st); !checked) return unexpected(std::move(checked.error()));
    return OpenedFile{std::move(fd), st, std::move(path)};
}

// "a/b.txt" gives "b.txt"; "c", with no slash, gives "c" itself.
std::string_view last_segment(const WorkspacePath& path) {
    const std::string_view text = path.text();
    return text.substr(text.rfind('/') + 1);  // npos + 1 is 0
}

// Looks before the open and checks again after it.
MessageResult<OpenedFile> open_checked_twice(int dir, WorkspacePath path) {
    const std::string name(last_segment(path));
    struct stat st;
    // The look before the open refuses a link, FIFO or device without opening it at all; the check
    // after the open covers an entry swapped in between.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return unexpected(describe_open_error(kCouldNotInspectFile, errno));
    }
    if (auto checked = check_regular(st); !checked) return unexpected(std::move(checked.error()));
    UniqueFd fd(::openat(dir, name.c_str(), kFileOpenFlags));
    if (!fd) return unexpected(with_error(kCouldNotOpenFile, errno));
    return check_opened(std::move(fd), std::move(path));
}

}  // namespace

MessageResult<UniqueFd> open_subdirectory(int dir, const char* name) {
    UniqueFd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A failed fast open is walked again in full, purely for the wording of its failure, or for a
    // success if the entry changed in the meantime.
    if (fd) return fd;
    return open_directory_beneath(dir, name);
}

MessageResult<OpenedFile> open_regular_file(int root, std::string_view text) {
    auto path = validate_workspace_path(text, false);
    if (!path) return unexpected(std::move(path.error()));
    auto parent = open_parent_directory(root, *path);
    if (!parent) return unexpected(std::move(parent.error()));
    return open_checked_twice(parent->fd.get(), std::move(*path));
}

MessageResult<OpenedFile> open_regular_beneath(int dir, WorkspacePath path) {
    const std::string name(last_segment(path));
    UniqueFd fd(::openat(dir, name.c_str(), kFileOpenFlags));
    // As with directories, the full sequence runs only after the single open fails.
    if (!fd) return open_checked_twice(dir, std::move(path));
    return check_opened(std::move(fd), std::move(path));
}

Expected<std::string, int> read_capped(int fd, std::uint64_t limit, std::uint64_t size_hint) {
    std::string bytes;
    if (auto read = read_capped_into(fd, limit, size_hint, bytes); !read) return unexpected(read.error());
    return bytes;
}

Expected<void, int> read_capped_into(int fd, std::uint64_t limit, std::uint64_t size_hint,
                                     std::string& bytes) {
    bytes.clear();
    // One byte beyond the expected size lets the end of file be seen without
    // growing the buffer.
    const std::uint64_t expected =
        size_hint > 0 && limit > 0 ? std::min({size_hint, limit - 1, kMaxReserve}) + 1 : 0;
    bytes.reserve(expected);
    constexpr std::size_t kChunk = 64 * 1024;
    while (bytes.size() < limit) {
        const std::size_t used = bytes.size();
        // The expected size first, then what is reserved, then chunks.
        const std::uint64_t spare = bytes.capacity() - used;
        // In that example the first read asks for 101 bytes. A file that has grown fills them, and
        // later reads use the spare capacity, then 64 KiB chunks, always trimmed to what the limit
        // leaves.
        const std::uint64_t room = used < expected ? expected - used : spare > 0 ? spare : kChunk;
        const std::uint64_t want = std::min<std::uint64_t>(room, limit - used);
        bytes.resize(used + want);
        const ssize_t got = ::read(fd, bytes.data() + used, want);
        if (got < 0) {
            // Trimming back to `used` drops the resized-in bytes that the failed read never
            // filled; EINTR simply retries the same read.
            bytes.resize(used);
            if (errno == EINTR) continue;
            return unexpected(errno);
        }
        bytes.resize(used + static_cast<std::size_t>(got));
        // A zero read is the end of file; only the bytes actually read stay.
        if (got == 0) break;
        // Short of the size the file had, and exactly that size: the end
        // (a read that found it there is one call fewer per file).
        if (static_cast<std::uint64_t>(got) < want && bytes.size() == size_hint) break;
    }
    return {};
}

MessageResult<std::string> read_file_capped(int root, std::string_view text, std::uint64_t cap) {
    auto file = open_regular_file(root, text);
    if (!file) return unexpected(std::move(file.error()));
    return read_opened_capped(*file, cap);
}

MessageResult<std::string> read_opened_capped(const OpenedFile& file, std::uint64_t cap) {
    std::string bytes;
    if (auto read = read_opened_capped_into(file, cap, bytes); !read) {
        return unexpected(std::move(read.error()));
    }
    return bytes;
}

MessageResult<void> read_opened_capped_into(const OpenedFile& file, std::uint64_t cap, std::string& bytes) {
    const auto size = static_cast<std::uint64_t>(file.metadata.st_size);
    // The size from the metadata is refused before any read; the check after the read covers
    // growth.
    if (size > cap) return unexpected(file_exceeds_limit_message(cap));
    // Allowing cap + 1 bytes makes a file that grew past the cap visible as one extra byte. At the
    // largest cap no extra byte fits, so the limit stays at the cap.
    const std::uint64_t limit = cap == std::numeric_limits<std::uint64_t>::max() ? cap : cap + 1;
    if (auto read = read_capped_into(file.fd.get(), limit, size, bytes); !read) {
        return unexpected(with_error(kCouldNotReadFile, read.error()));
    }
    if (bytes.size() > cap) return unexpected(file_exceeds_limit_message(cap));
    return {};
}

MessageResult<UniqueFd> open_workspace_root(std::string_view path) {
    if (path.empty() || path.front() != '/') return unexpected(std::string(kRootMustBeAbsolute));
    auto resolved = canonical_path(path);
    if (!resolved) return unexpected(join_error_context(std::move(resolved.error()), kCouldNotCanonicalizeRoot));
    const std::string_view canonical = *resolved;
    // The walk starts from an O_PATH descriptor of "/". Each segment after it is opened for
    // reading by open_directory_beneath, which replaces and closes the previous descriptor.
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return unexpected(with_error(kCouldNotOpenAnchor, errno));
    if (canonical.empty() || canonical.front() != '/') return unexpected(std::string(kInvalidAnchor));
    std::string_view rest = canonical.substr(1);
    // "/home/u/ws" opens "home", "u" and "ws" in turn. A canonical "/" leaves nothing to walk and
    // answers the anchor itself.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        auto next = open_directory_beneath(current.get(), rest.substr(0, slash));
        if (!next) return unexpected(std::move(next.error()));
        current = std::move(*next);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return current;
}

MessageResult<RootIdentity> inspect_root_identity(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return unexpected(with_error(kCouldNotInspectOpenedRoot, errno));
    // Device and inode together identify the bound directory, so a later root can be compared by
    // equality.
    return RootIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace zenlow
