#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "common/cancel.h"
#include "common/response_error.h"
#include "workspace/artifact/identity.h"

namespace zenlow {

// The length of the padded base64 form of kArtifactChunkLimit bytes; longer
// text is refused before it is decoded.
inline constexpr std::size_t kArtifactChunkTextLimit = 349528;

inline constexpr const char* kArtifactChunkTooLarge = "artifact chunk exceeds the 262144-byte limit";
// Worded to match no error-code rule: the failure stays INTERNAL.
inline constexpr const char* kArtifactChunkNotBase64 = "artifact chunk must be valid base64";
inline constexpr const char* kCouldNotWriteArtifactChunk = "could not write artifact chunk";

// Stores one decoded chunk as a new file at `path` (created, never replaced);
// a file already holding exactly these bytes is answered as it is.
MessageResult<ArtifactInspection> store_artifact_chunk(int root, std::string_view path, const CancelPredicate& cancel,
                                                       std::string_view chunk);

// write_artifact_chunk: `bytes` is the chunk in padded standard base64.
// Answers the artifact object of the stored file.
MessageResult<nlohmann::json> write_artifact_chunk(int root, std::string_view path, std::string_view bytes,
                                                   const CancelPredicate& cancel);

}  // namespace zenlow
