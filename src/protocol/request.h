#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"

namespace zenlow {

// One part of an artifact recipe.
struct ArtifactPart {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const ArtifactPart&) const = default;
};

// The identity the application expects of a workspace root: device and inode
// numbers as decimal text.
struct ExpectedIdentity {
    std::string device;
    std::string file;
    bool operator==(const ExpectedIdentity&) const = default;
};

// The 23 operations, one struct each, fields in declaration order (the order
// of the array form). "size" fields are std::size_t, "u64" std::uint64_t.
struct HandshakeRequest {
    std::string id;
};
struct BindRootRequest {
    std::string id;
    std::string root;
    ExpectedIdentity expected_identity;
    std::vector<std::string> protected_paths;
    // The raw JSON text of the "shell" value (members in document order,
    // repeated members kept), decoded into a shell policy by bind_root;
    // absent when missing or null.
    std::optional<std::string> shell;
};
struct ReleaseRootRequest {
    std::string id;
    std::string root_handle;
};
struct CancelRequest {
    std::string id;
    std::string request_id;
};
struct ReadRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::size_t max_bytes = 0;
};
struct ReadWindowRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::size_t offset = 0;
    std::size_t line_offset = 0;
    std::size_t limit = 0;
    std::size_t max_output_bytes = 0;
    std::size_t max_line_scalars = 0;
    std::size_t max_image_bytes = 0;
};
struct InspectArtifactRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::optional<std::uint64_t> prefix_size;
};
struct WriteArtifactChunkRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::string bytes;  // base64
};
struct PublishArtifactRequest {
    std::string id;
    std::string root_handle;
    std::vector<ArtifactPart> sources;
    std::string target;
    std::uint64_t expected_size = 0;
    std::string expected_sha256;
};
struct ReadArtifactChunkRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::string expected_revision;
    std::uint64_t offset = 0;
    std::size_t count = 0;
};
struct ListRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::size_t max_entries = 0;
};
struct GlobRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::string pattern;
    bool include_ignored = false;
    std::size_t limit = 0;
};
struct GrepRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::string pattern;
    bool literal = false;
    bool ignore_case = false;
    std::optional<std::string> include;
    std::optional<std::string> exclude;
    std::size_t context = 0;
    std::size_t limit = 0;
};
struct WriteAtomicRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::string bytes;  // base64
    std::optional<std::string> expected_revision;
};
struct RemoveRequest {
    std::string id;
    std::string root_handle;
    std::string path;
    std::string kind;
};
struct RenameRequest {
    std::string id;
    std::string root_handle;
    std::string from;
    std::string to;
};
struct ExecRequest {
    std::string id;
    std::string root_handle;
    std::string command;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<std::string> proxy_credential;
};
struct ProceedToFreezeRequest {
    std::string id;
    std::string request_id;
};
struct DiscardRequest {
    std::string id;
    std::string request_id;
};
struct ApplyChangesetRequest {
    std::string id;
    std::string root_handle;
    std::string frozen_handle;
};
struct DropFrozenRequest {
    std::string id;
    std::string frozen_handle;
};
struct CanaryRequest {
    std::string id;
    std::string root_handle;
    std::optional<std::string> proxy_credential;
};
struct RecoverRequest {
    std::string id;
    std::string scratch_parent;
};

// The variant index is the operation's index (handshake 0 ... recover 22).
using Request =
    std::variant<HandshakeRequest, BindRootRequest, ReleaseRootRequest, CancelRequest, ReadRequest,
                 ReadWindowRequest, InspectArtifactRequest, WriteArtifactChunkRequest, PublishArtifactRequest,
                 ReadArtifactChunkRequest, ListRequest, GlobRequest, GrepRequest, WriteAtomicRequest,
                 RemoveRequest, RenameRequest, ExecRequest, ProceedToFreezeRequest, DiscardRequest,
                 ApplyChangesetRequest, DropFrozenRequest, CanaryRequest, RecoverRequest>;

inline constexpr std::size_t kOpCount = std::variant_size_v<Request>;

// The op names in index order, as they appear on the wire.
inline constexpr std::array<std::string_view, kOpCount> kOpNames = {
    "handshake",  "bind_root",   "release_root", "cancel",           "read",
    "read_window", "inspect_artifact", "write_artifact_chunk", "publish_artifact",
    "read_artifact_chunk", "list", "glob", "grep", "write_atomic", "remove", "rename", "exec",
    "proceed_to_freeze", "discard", "apply_changeset", "drop_frozen", "canary", "recover"};

// Who answers an operation: the main thread, a file-operation job (holds an
// in-flight slot) or a shell-operation job.
enum class RequestWorker { Inline, File, Shell };

std::string_view request_op_name(const Request& request);
RequestWorker request_worker(const Request& request);
const std::string& request_id(const Request& request);
// The root handle the operation names, or nullptr (handshake, bind_root,
// cancel, proceed_to_freeze, discard, drop_frozen, recover).
const std::string* request_root_handle(const Request& request);

// Decodes one request payload (an object with "op", or an array whose first
// element is the op) and checks that only JSON whitespace follows it. The
// error is the complete message the main loop answers with id "" and
// INVALID_ARGUMENTS: "invalid helper request: {reader text}".
Expected<Request, std::string> decode_request(std::string_view payload);

}  // namespace zenlow
