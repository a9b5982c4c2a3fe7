#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/cancel.h"
#include "common/response_error.h"
#include "workspace/artifact/identity.h"

namespace zenlow {

inline constexpr const char* kChunkCountOutOfBounds =
    "artifact chunk count must be positive and bounded to 262144 bytes";
inline constexpr const char* kChangedBeforeChunkRead =
    "revision conflict: the artifact changed before its chunk was read";
inline constexpr const char* kOffsetBeyondArtifact = "requested offset is beyond the artifact size";

// {"prefix_sha256","prefix_size","revision","sha256","size"}, the prefix
// members null when no prefix was asked for; never the window bytes.
nlohmann::json artifact_inspection_json(const ArtifactInspection& inspection);

// The artifact object of a file: size, digest and, when asked, the digest of
// its first prefix_size bytes.
MessageResult<nlohmann::json> inspect_artifact(int root, std::string_view path, std::optional<std::uint64_t> prefix_size,
                                               const CancelPredicate& cancel);

// {"bytes","eof","next_offset","revision","size"}: up to `count` bytes from
// `offset`, read only when the whole file still has the expected revision.
// The whole file is read and hashed for every chunk.
MessageResult<nlohmann::json> read_artifact_chunk(int root, std::string_view path, std::string_view expected_revision,
                                                  std::uint64_t offset, std::uint64_t count,
                                                  const CancelPredicate& cancel);

}  // namespace zenlow
