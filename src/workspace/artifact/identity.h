#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/response_error.h"

namespace zenlow {

// Largest chunk read or written, and largest part of a recipe.
inline constexpr std::uint64_t kArtifactChunkLimit = 262144;
// Every read of the artifact store asks for at most this many bytes.
inline constexpr std::size_t kArtifactBlock = 65536;

inline constexpr const char* kPrefixBeyondArtifact = "requested prefix or offset is beyond the artifact size";
inline constexpr const char* kCouldNotReadArtifact = "could not read artifact";
inline constexpr const char* kCouldNotInspectArtifactAfterReading = "could not inspect artifact after reading";
inline constexpr const char* kArtifactPathChanged = "revision conflict: artifact path changed";
inline constexpr const char* kArtifactChangedDuringVerification =
    "revision conflict: the artifact changed during verification";

struct Timestamp {
    std::int64_t seconds = 0;
    std::int64_t nanoseconds = 0;
    bool operator==(const Timestamp&) const = default;
};

// What must stay equal between two looks at a file for both to show the same
// unchanged file.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::optional<Timestamp> modified;
    Timestamp changed;
    std::uint64_t link_count = 0;
};

FileIdentity file_identity(const struct stat& st);

// Same device and inode, exactly one link in the later look, same size, and
// modification and change times equal to the nanosecond (a look without a
// modification time never matches). Metadata-only changes (chmod, a new link)
// move the change time and so count as a change.
bool same_file_identity(const FileIdentity& earlier, const FileIdentity& later);
bool same_file_identity(const struct stat& earlier, const struct stat& later);

// The byte positions [offset, offset + count) of a file, the end saturating.
struct ArtifactWindow {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
};

struct ArtifactInspection {
    std::optional<std::uint64_t> prefix_size;
    std::string sha256;
    std::string revision;  // the same text as sha256
    std::optional<std::string> prefix_sha256;
    std::uint64_t size = 0;
    std::string bytes;  // the window; empty without one
};

// Reads one regular workspace file whole while hashing it, at most its first
// seen size + 1 bytes, then looks at it through the descriptor and by opening
// the path again: only when all three looks show the same file and the count
// matches the first size does the result stand. A prefix longer than the file
// is refused; a window beyond the file is simply empty.
MessageResult<ArtifactInspection> read_artifact(int root, std::string_view path, std::optional<std::uint64_t> prefix,
                                                std::optional<ArtifactWindow> window, const CancelPredicate& cancel);
// The same without prefix and window: the verified size and digest of a file.
MessageResult<ArtifactInspection> read_artifact(int root, std::string_view path, const CancelPredicate& cancel);

// read(2) retried on EINTR: the byte count, or -1 with errno set.
ssize_t read_retrying(int fd, char* buffer, std::size_t size);

}  // namespace zenlow
