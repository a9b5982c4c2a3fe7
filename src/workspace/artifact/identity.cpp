/*
 * Decides whether a file stayed the same file while it was read, and produces its verified digest.
 * file_identity reduces a stat to the compared fields and same_file_identity compares two of them.
 * read_artifact takes a first look when it opens the file, then reads at most that size + 1 bytes.
 * While reading it hashes the whole file, optionally hashes a prefix and copies a window.
 * Afterwards it compares the first look with an fstat of the same descriptor and with a fresh open
 * of the path.
 */
#include "workspace/artifact/identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "common/sha256.h"
#include "common/system_error.h"
#include "workspace/dir_access.h"

namespace zenlow {

// The modification time is always filled here, so only a default-built FileIdentity has none.
FileIdentity file_identity(const struct stat& st) {
    FileIdentity identity;
    identity.device = static_cast<std::uint64_t>(st.st_dev);
    identity.inode = static_cast<std::uint64_t>(st.st_ino);
    identity.size = static_cast<std::uint64_t>(st.st_size);
    identity.modified = Timestamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    identity.changed = Timestamp{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
    identity.link_count = static_cast<std::uint64_t>(st.st_nlink);
    return identity;
}

bool same_file_identity(const FileIdentity& earlier, const FileIdentity& later) {
    // Only the later look's link count is tested, and it must be exactly 1: a file that holds two
    // links at the end never matches.
    return earlier.device == later.device && earlier.inode == later.inode && later.link_count == 1 &&
           earlier.size == later.size && earlier.modified && later.modified && *earlier.modified == *later.modified &&
           earlier.changed == later.changed;
}

bool same_file_identity(const struct stat& earlier, const struct stat& later) {
    return same_file_identity(file_identity(earlier), file_identity(later));
}

// Only EINTR is retried; 0 at end of file and other errors are returned as they are.
ssize_t read_retrying(int fd, char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

MessageResult<ArtifactInspection> read_artifact(int root, std::string_view path, std::optional<std::uint64_t> prefix,
                                                std::optional<ArtifactWindow> window, const CancelPredicate& cancel) {
    if (cancel()) return unexpected(std::string(kOperationCancelled));
    auto opened = open_regular_file(root, path);
    if (!opened) return unexpected(std::move(opened.error()));
    // The first look's size is what the read limit, the prefix check and the final count are
    // measured against.
    const struct stat first = opened->metadata;
    const auto size = static_cast<std::uint64_t>(first.st_size);
    // A prefix equal to the size is accepted and digests the whole file.
    if (prefix && *prefix > size) return unexpected(std::string(kPrefixBeyondArtifact));

    ArtifactInspection inspection;
    std::uint64_t window_begin = 0;
    std::uint64_t window_end = 0;
    if (window) {
        window_begin = window->offset;
        // The end saturates instead of wrapping: offset 10 with count 2^64 - 1 gives 2^64 - 1, not
        // 9.
        window_end = window->count > std::numeric_limits<std::uint64_t>::max() - window->offset
                         ? std::numeric_limits<std::uint64_t>::max()
                         : window->offset + window->count;
        // Only what the file can hold is reserved, so a huge count costs nothing.
        if (window_begin < size) inspection.bytes.reserve(std::min(window_end, size) - window_begin);
    }

    Sha256 whole;
    std::optional<Sha256> prefix_digest;
    if (prefix) prefix_digest.emplace();
    const auto buffer = std::make_unique<char[]>(kArtifactBlock);
    // One byte beyond the first size shows a file that grew.
    const std::uint64_t limit = size + 1;
    std::uint64_t total = 0;
    while (total < limit) {
        if (cancel()) return unexpected(std::string(kOperationCancelled));
        // For size 100000 the limit is 100001: the first read asks 65536 bytes, the second 34465.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kArtifactBlock, limit - total));
        const ssize_t got = read_retrying(opened->fd.get(), buffer.get(), want);
        if (got < 0) return unexpected(join_error_context(last_error_text(), kCouldNotReadArtifact));
        // A file that shrank ends early here, and total != size then refuses it below.
        if (got == 0) break;
        const auto count = static_cast<std::uint64_t>(got);
        const char* block = buffer.get();
        whole.update(block, count);
        // Only the bytes before the prefix end feed its digest: with prefix 70000, total 65536 and
        // count 34464, 4464 bytes go in.
        if (prefix_digest && total < *prefix) prefix_digest->update(block, std::min(count, *prefix - total));
        // The block [total, total + count) is cut to the window: block [65536, 100000) with window
        // [60000, 70000) appends 4464 bytes from the block's start.
        const std::uint64_t from = std::max(total, window_begin);
        const std::uint64_t to = std::min(total + count, window_end);
        if (from < to) inspection.bytes.append(block + (from - total), to - from);
        total += count;
    }
    if (cancel()) return unexpected(std::string(kOperationCancelled));

    struct stat second;
    if (::fstat(opened->fd.get(), &second) != 0)
        return unexpected(join_error_context(last_error_text(), kCouldNotInspectArtifactAfterReading));
    // Opening the path again catches a rename or replacement that the descriptor alone would not
    // show.
    auto third = open_regular_file(root, path);
    if (!third) return unexpected(join_error_context(std::move(third.error()), kArtifactPathChanged));
    const struct stat third_look = third->metadata;
    // Only its metadata is needed, so the descriptor is closed at once.
    third->fd.reset();
    // total can exceed size only by the one extra byte, which shows a file that grew.
    if (total != size || !same_file_identity(first, second) || !same_file_identity(first, third_look))
        return unexpected(std::string(kArtifactChangedDuringVerification));

    inspection.prefix_size = prefix;
    inspection.sha256 = whole.finish_hex();
    // The revision is the content digest, so a revision check is a content check.
    inspection.revision = inspection.sha256;
    if (prefix_digest) inspection.prefix_sha256 = prefix_digest->finish_hex();
    inspection.size = size;
    return inspection;
}

MessageResult<ArtifactInspection> read_artifact(int root, std::string_view path, const CancelPredicate& cancel) {
    return read_artifact(root, path, std::nullopt, std::nullopt, cancel);
}

}  // namespace zenlow
