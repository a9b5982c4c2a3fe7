/*
 * Answers the operations that need no file or shell job: handshake, binding and releasing
 * workspace roots, cancellation, acknowledgements and dropping frozen changesets. Each answer is
 * either a success or failure Response for the request id, or an unexpected message in its place
 * when a registry or lock reports an error. The root registry, root handle counter, cancellation
 * registry and shell state belong to the caller and are passed in by reference.
 */
#include "protocol/inline_ops.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "common/system_error.h"
#include "protocol/result_builders.h"
#include "workspace/dir_access.h"

namespace zenlow {
namespace {

Response empty_success(const std::string& id) { return Response::success(id, make_result_object()); }

Response invalid_path(const std::string& id, std::string message) {
    return Response::failure(id, ErrorCode::InvalidPath, std::move(message));
}

}  // namespace

// Fixed values: this build reports x86_64 Linux and protocol version 1.
InlineAnswer answer_handshake(const HandshakeRequest& request) {
    nlohmann::json result = make_result_object();
    put_string_field(result, "architecture", "x86_64");
    put_string_field(result, "platform", "linux");
    put_u64_field(result, "protocol_version", 1);
    return Response::success(request.id, std::move(result));
}

// The path checks against pseudo-filesystems and protected paths, and the
// shell policy, come with the full binding; this binds a plain directory.
InlineAnswer answer_bind_root(const BindRootRequest& request, RootRegistry& roots,
                              std::uint64_t& root_handle_counter) {
    const std::string& id = request.id;
    // Checked before any system call, so a relative root is never resolved against the current
    // directory.
    if (request.root.empty() || request.root.front() != '/') {
        return invalid_path(id, "workspace root must be absolute");
    }
    struct stat st {};
    // lstat, not stat, so a root that is itself a symbolic link is seen as one and refused below.
    if (::lstat(request.root.c_str(), &st) != 0) {
        return invalid_path(id, "could not inspect workspace root: " + last_error_text());
    }
    if (S_ISLNK(st.st_mode)) return invalid_path(id, "symbolic links and junctions cannot be workspace roots");
    if (!S_ISDIR(st.st_mode)) return invalid_path(id, "workspace root is not a directory");
    // realpath resolves links in the parent components and the dot parts, so the check against /
    // below also catches spellings such as /tmp/.. that name the filesystem root.
    std::unique_ptr<char, decltype(&std::free)> canonical(::realpath(request.root.c_str(), nullptr), &std::free);
    if (!canonical) return invalid_path(id, "could not canonicalize workspace root: " + last_error_text());
    const std::string root = canonical.get();
    if (root == "/") return invalid_path(id, "filesystem roots are protected");

    auto opened = open_workspace_root(root);
    if (!opened) return invalid_path(id, std::move(opened).error());
    auto identity = inspect_root_identity(opened->get());
    if (!identity) return invalid_path(id, std::move(identity).error());
    // The application's identity is decimal text, so the opened directory's numbers are compared
    // as text; a mismatch means the path named another directory by the time it was opened.
    if (std::to_string(identity->device) != request.expected_identity.device ||
        std::to_string(identity->inode) != request.expected_identity.file) {
        return invalid_path(id, "workspace root changed before the capability was bound");
    }

    ShellSetup shell = ShellNotConfigured{};
    if (request.shell) shell = ShellUnavailable{"shell policies are not supported by this build of the helper"};
    const bool shell_profile = shell_setup_is_ready(shell);

    // Handles run root-1, root-2 and so on; the counter moves only after the insert succeeds, so a
    // failed insert leaves the number for the next bind.
    const std::string handle = "root-" + std::to_string(root_handle_counter + 1);
    auto inserted =
        roots.insert(handle, std::make_shared<BoundRoot>(root, std::move(shell), std::move(opened).value()));
    if (!inserted) return unexpected(std::move(inserted).error());
    ++root_handle_counter;

    nlohmann::json result = make_result_object();
    put_string_field(result, "root_handle", handle);
    put_bool_field(result, "shell_profile", shell_profile);
    return Response::success(id, std::move(result));
}

InlineAnswer answer_release_root(const ReleaseRootRequest& request, RootRegistry& roots) {
    auto removed = roots.remove(request.root_handle);
    if (!removed) return unexpected(std::move(removed).error());
    return empty_success(request.id);
}

InlineAnswer answer_cancel(const CancelRequest& request, CancellationRegistry& cancellations) {
    auto cancelled = cancellations.cancel(request.request_id);
    if (!cancelled) return unexpected(std::move(cancelled).error());
    return empty_success(request.id);
}

InlineAnswer answer_acknowledgement(const std::string& id, const std::string& request_id, AckDecision decision,
                                    ShellState& shell_state) {
    auto delivered = deliver_acknowledgement(shell_state, request_id, decision);
    if (delivered) return empty_success(id);
    AckDeliveryFailure failure = std::move(delivered).error();
    // A fatal failure answers with no response, only its message; any other becomes a failure
    // response carrying the error.
    if (failure.fatal) return unexpected(std::move(failure.error.message));
    return Response::failure(id, std::move(failure.error));
}

// Removing the run's directories needs the shell policy's scratch parent,
// which only a Ready shell setup has; until policies bind, no root is Ready
// and only the map entry goes.
InlineAnswer answer_drop_frozen(const DropFrozenRequest& request, RootRegistry& roots, ShellState& shell_state) {
    auto bound = roots.copy();
    if (!bound) return unexpected(std::move(bound).error());
    std::shared_ptr<FrozenChangeset> dropped;
    {
        auto guard = shell_state.frozen_mutex.lock();
        if (!guard) return unexpected(shell_state.frozen_mutex.poisoned_message());
        const auto entry = shell_state.frozen.find(request.frozen_handle);
        if (entry != shell_state.frozen.end()) {
            // The changeset is moved out so that it is destroyed when the function returns, after
            // the frozen lock is released; an unknown handle still succeeds.
            dropped = std::move(entry->second);
            shell_state.frozen.erase(entry);
        }
    }
    return empty_success(request.id);
}

}  // namespace zenlow
