#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/cancel.h"
#include "common/response_error.h"
#include "protocol/request.h"

namespace zenlow {

// Most parts in one recipe: 4096 parts of at most 262144 bytes, 1 GiB.
inline constexpr std::size_t kArtifactRecipeLimit = 4096;

inline constexpr const char* kRecipeTooLong = "artifact recipe exceeds the 4096-chunk limit";
inline constexpr const char* kChunkSizeChanged = "revision conflict: artifact chunk size changed";
inline constexpr const char* kCouldNotReadChunk = "could not read chunk";
inline constexpr const char* kCouldNotAssembleArtifact = "could not assemble artifact";
inline constexpr const char* kChunkChangedDuringPublication =
    "revision conflict: artifact chunk changed during publication";
inline constexpr const char* kArtifactDoesNotMatchRecipe =
    "revision conflict: assembled artifact does not match its recipe";

// Publishes the concatenation of the recipe's parts, each checked against its
// recorded size and digest while it is copied, as a new file at `target`
// (created, never replaced) with the expected size and digest. A target that
// already holds exactly that content is answered without looking at the parts.
MessageResult<nlohmann::json> publish_artifact(int root, const std::vector<ArtifactPart>& sources,
                                               std::string_view target, std::uint64_t expected_size,
                                               std::string_view expected_sha256, const CancelPredicate& cancel);

}  // namespace zenlow
