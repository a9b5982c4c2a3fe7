/*
 * Dispatches one request of the file-operation worker. std::visit picks the run overload for the
 * request's alternative; each overload forwards the borrowed root descriptor and the cancellation
 * flag, or a predicate built from it, to its operation. Message-only failures go through coded,
 * which derives the code from the wording, and the outcome becomes a success or failure response
 * under the request's id. Plain reads return their coded outcome unchanged.
 */
#include "workspace/file_ops.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "workspace/artifact/chunks.h"
#include "workspace/artifact/inspect.h"
#include "workspace/artifact/publish.h"
#include "workspace/error_codes.h"
#include "workspace/read_ops.h"
#include "workspace/remove_rename.h"
#include "workspace/search_ops.h"
#include "workspace/write_atomic.h"

namespace zenlow {
namespace {

using FileOpOutcome = ErrorResult<nlohmann::json>;

// What every operation may use: the bound root's directory (borrowed) and the
// request's cancellation flag.
struct FileOpContext {
    // Borrowed; never closed by any overload.
    int root;
    const CancelFlag& flag;
};

// Operations fail with a message; its code comes from the message.
FileOpOutcome coded(MessageResult<nlohmann::json> outcome) {
    // A success passes through untouched; a failure keeps its message and gains the code derived
    // from that exact text.
    if (outcome) return std::move(*outcome);
    const ErrorCode code = error_code_for(outcome.error());
    return unexpected(ResponseError{code, std::move(outcome.error())});
}

// One overload per file or artifact operation; a request without one is not
// an operation of this worker.
FileOpOutcome run(const ReadRequest& r, const FileOpContext& c) { return read_file(c.root, r.path, r.max_bytes); }
FileOpOutcome run(const ReadWindowRequest& r, const FileOpContext& c) { return coded(read_window(c.root, r, c.flag)); }
FileOpOutcome run(const InspectArtifactRequest& r, const FileOpContext& c) {
    return coded(inspect_artifact(c.root, r.path, r.prefix_size, cancel_flag_is_set(c.flag)));
}
FileOpOutcome run(const ReadArtifactChunkRequest& r, const FileOpContext& c) {
    return coded(read_artifact_chunk(c.root, r.path, r.expected_revision, r.offset, r.count, cancel_flag_is_set(c.flag)));
}
FileOpOutcome run(const WriteArtifactChunkRequest& r, const FileOpContext& c) {
    return coded(write_artifact_chunk(c.root, r.path, r.bytes, cancel_flag_is_set(c.flag)));
}
FileOpOutcome run(const PublishArtifactRequest& r, const FileOpContext& c) {
    return coded(publish_artifact(c.root, r.sources, r.target, r.expected_size, r.expected_sha256,
                                  cancel_flag_is_set(c.flag)));
}
FileOpOutcome run(const ListRequest& r, const FileOpContext& c) { return coded(run_list(c.root, r, c.flag)); }
FileOpOutcome run(const GlobRequest& r, const FileOpContext& c) { return coded(run_glob(c.root, r, c.flag)); }
FileOpOutcome run(const GrepRequest& r, const FileOpContext& c) { return coded(run_grep(c.root, r, c.flag)); }
FileOpOutcome run(const WriteAtomicRequest& r, const FileOpContext& c) { return coded(run_write_atomic(c.root, r, c.flag)); }
FileOpOutcome run(const RemoveRequest& r, const FileOpContext& c) { return coded(run_remove(c.root, r)); }
FileOpOutcome run(const RenameRequest& r, const FileOpContext& c) { return coded(run_rename(c.root, r)); }

// Non-template overloads that match exactly win over this template, so only request kinds without
// their own overload land here.
template <typename Other>
FileOpOutcome run(const Other&, const FileOpContext&) {
    return unexpected(ResponseError{ErrorCode::Internal, kInvalidAsynchronousOperation});
}

}  // namespace

Response run_file_operation(const std::string& id, Request request, int root_dir, const CancelFlag& flag) {
    const FileOpContext context{root_dir, flag};
    // Each branch yields the same FileOpOutcome type, as std::visit requires; every failure is
    // turned into a response rather than escaping.
    FileOpOutcome outcome = std::visit([&](const auto& typed) { return run(typed, context); }, request);
    if (!outcome) return Response::failure(id, std::move(outcome.error()));
    return Response::success(id, std::move(*outcome));
}

}  // namespace zenlow
