/*
 * Turns verified reads into JSON result objects. inspect_artifact and read_artifact_chunk both go
 * through read_artifact, which reads and hashes the whole file. The first reports the digest and
 * an optional prefix digest. The second returns a base64 window, but only after the caller's
 * expected revision matches the digest just computed.
 */
#include "workspace/artifact/inspect.h"

#include "common/base64.h"
#include "protocol/result_builders.h"
#include "workspace/revision_text.h"

namespace zenlow {

nlohmann::json artifact_inspection_json(const ArtifactInspection& inspection) {
    nlohmann::json object = make_result_object();
    put_u64_field(object, "size", inspection.size);
    put_string_field(object, "sha256", inspection.sha256);
    put_string_field(object, "revision", inspection.revision);
    put_optional_u64_field(object, "prefix_size", inspection.prefix_size);
    if (inspection.prefix_sha256) {
        put_string_field(object, "prefix_sha256", *inspection.prefix_sha256);
    } else {
        // Written explicitly, so the key is present even without a prefix.
        object["prefix_sha256"] = nullptr;
    }
    return object;
}

MessageResult<nlohmann::json> inspect_artifact(int root, std::string_view path, std::optional<std::uint64_t> prefix_size,
                                               const CancelPredicate& cancel) {
    auto inspection = read_artifact(root, path, prefix_size, std::nullopt, cancel);
    if (!inspection) return unexpected(std::move(inspection.error()));
    return artifact_inspection_json(*inspection);
}

MessageResult<nlohmann::json> read_artifact_chunk(int root, std::string_view path, std::string_view expected_revision,
                                                  std::uint64_t offset, std::uint64_t count,
                                                  const CancelPredicate& cancel) {
    // Bounded before reading, so the window copied into memory never exceeds 262144 bytes.
    if (count == 0 || count > kArtifactChunkLimit) return unexpected(std::string(kChunkCountOutOfBounds));
    auto inspection = read_artifact(root, path, std::nullopt, ArtifactWindow{offset, count}, cancel);
    if (!inspection) return unexpected(std::move(inspection.error()));
    // The revision first: a stale reader learns that before anything else.
    if (!revision_matches(expected_revision, inspection->revision))
        return unexpected(std::string(kChangedBeforeChunkRead));
    // offset equal to size is allowed: size 100 with offset 100 answers empty bytes, next_offset
    // 100 and eof true.
    if (offset > inspection->size) return unexpected(std::string(kOffsetBeyondArtifact));
    // offset <= size here, so this cannot overflow: offset 0, count 262144 and size 300000 give
    // next_offset 262144 and eof false.
    const std::uint64_t next_offset = offset + inspection->bytes.size();
    nlohmann::json object = make_result_object();
    put_string_field(object, "bytes", base64_encode(inspection->bytes));
    put_bool_field(object, "eof", next_offset == inspection->size);
    put_u64_field(object, "next_offset", next_offset);
    // Moved out because the inspection is not used afterwards.
    put_string_field(object, "revision", std::move(inspection->revision));
    put_u64_field(object, "size", inspection->size);
    return object;
}

}  // namespace zenlow
