#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel.h"
#include "common/response_error.h"
#include "workspace/artifact/identity.h"
#include "workspace/workspace_path.h"

namespace zenlow {

inline constexpr const char* kDifferentArtifactExists =
    "revision conflict: an artifact with different content already exists";
inline constexpr const char* kCouldNotInspectArtifact = "could not inspect artifact";
inline constexpr const char* kCouldNotCreateArtifactTemporary = "could not create artifact temporary";
inline constexpr const char* kCouldNotFlushArtifact = "could not flush artifact";
inline constexpr const char* kArtifactTemporaryMoved = "revision conflict: artifact temporary moved";
inline constexpr const char* kArtifactTemporaryChanged =
    "revision conflict: artifact temporary changed during verification";
inline constexpr const char* kArtifactDirectoryMoved = "revision conflict: artifact directory moved during publication";
inline constexpr const char* kExclusivePublicationFailed = "revision conflict: exclusive artifact publication failed";
inline constexpr const char* kArtifactChangedAcrossPublication =
    "revision conflict: artifact changed across publication";

// The one reusable block every read of a store operation goes through.
using ArtifactBuffer = std::span<char, kArtifactBlock>;

// Writes all of `bytes`, over partial writes and interruptions; the error
// number on failure.
Expected<void, int> write_all(int fd, std::string_view bytes);

// Everything verify_and_publish needs to know about the temporary and the
// place it goes to.
struct PublicationPlan {
    int root;
    const WorkspacePath& path;       // of the target, for reopening its parent
    int parent;                      // the parent descriptor holding the temporary
    const struct stat& parent_look;  // read right after the parent was opened
    int temporary;                   // read-write descriptor of the temporary
    std::string_view temporary_name;
    std::string_view target_name;
};

// Renames the temporary onto the target name in one directory, never
// replacing anything there.
MessageResult<void> publish_noreplace(int parent, std::string_view temporary_name, std::string_view target_name);

// Flushes the temporary, reads it back while hashing, looks at it by name and
// through its descriptor again, checks that its parent is still reached along
// the same path, and only then publishes it without replacing. Answers the
// temporary's last descriptor look, whose device and inode are now the
// target's.
MessageResult<struct stat> verify_and_publish(const PublicationPlan& plan, std::uint64_t expected_length,
                                              std::string_view expected_digest, const CancelPredicate& cancel,
                                              ArtifactBuffer buffer);

// Fills the temporary (through its descriptor), then verifies and publishes
// it; answers what verify_and_publish answered.
using ArtifactFiller = std::function<MessageResult<struct stat>(const PublicationPlan&, ArtifactBuffer)>;

// The common course of a chunk write and a publication, under the workspace
// write lock throughout: a target that already holds the expected size and
// digest is answered as it is, any other existing entry is a conflict;
// otherwise a fresh exclusive temporary beside the target is filled and
// published, removed again on any failure, and the published file read back.
MessageResult<ArtifactInspection> store_new_artifact(int root, std::string_view target, std::uint64_t expected_size,
                                                     std::string_view expected_digest, const CancelPredicate& cancel,
                                                     const ArtifactFiller& fill);

}  // namespace zenlow
