/*
 * Stores one uploaded chunk as a new artifact file. write_artifact_chunk bounds and decodes the
 * base64 text. store_artifact_chunk bounds the decoded bytes, hashes them and gives
 * store_new_artifact a filler. write_chunk_file writes the bytes into the plan's temporary and
 * hands over to verify_and_publish, which re-reads the temporary against the same digest before
 * the no-replace rename.
 */
#include "workspace/artifact/chunks.h"

#include "common/base64.h"
#include "common/sha256.h"
#include "common/system_error.h"
#include "workspace/artifact/inspect.h"
#include "workspace/artifact/store.h"

namespace zenlow {
namespace {

MessageResult<struct stat> write_chunk_file(const PublicationPlan& plan, std::string_view chunk,
                                            std::string_view digest, const CancelPredicate& cancel,
                                            ArtifactBuffer buffer) {
    // write_all keeps writing after partial writes; its errno becomes the message text.
    if (auto written = write_all(plan.temporary, chunk); !written)
        return unexpected(join_error_context(io_error_text(written.error()), kCouldNotWriteArtifactChunk));
    // The digest taken before the lock is the one the re-read must reproduce, so bytes that
    // changed in the temporary between this write and the rename are refused.
    return verify_and_publish(plan, chunk.size(), digest, cancel, buffer);
}

}  // namespace

MessageResult<ArtifactInspection> store_artifact_chunk(int root, std::string_view path, const CancelPredicate& cancel,
                                                       std::string_view chunk) {
    // Checked before hashing, so nothing larger than 262144 bytes is ever hashed or written.
    if (chunk.size() > kArtifactChunkLimit) return unexpected(std::string(kArtifactChunkTooLarge));
    // Hashed before the lock: other writers do not wait for it.
    const std::string digest = sha256_hex(chunk);
    if (cancel()) return unexpected(std::string(kOperationCancelled));
    return store_new_artifact(root, path, chunk.size(), digest, cancel,
                              [&](const PublicationPlan& plan, ArtifactBuffer buffer) {
                                  // chunk and digest are captured by reference; store_new_artifact
                                  // calls the filler before it returns, so both are still alive.
                                  return write_chunk_file(plan, chunk, digest, cancel, buffer);
                              });
}

MessageResult<nlohmann::json> write_artifact_chunk(int root, std::string_view path, std::string_view bytes,
                                                   const CancelPredicate& cancel) {
    // 262144 bytes pad to 4 * ceil(262144 / 3) = 4 * 87382 = 349528 characters, so longer text
    // cannot decode to an allowed chunk and is refused without decoding.
    if (bytes.size() > kArtifactChunkTextLimit) return unexpected(std::string(kArtifactChunkTooLarge));
    auto chunk = base64_decode(bytes);
    if (!chunk) return unexpected(std::string(kArtifactChunkNotBase64));
    // The decoded size is checked again inside store_artifact_chunk.
    auto inspection = store_artifact_chunk(root, path, cancel, *chunk);
    if (!inspection) return unexpected(std::move(inspection.error()));
    return artifact_inspection_json(*inspection);
}

}  // namespace zenlow
