/*
 * Answers the requests that the main thread handles itself. Handshake and cancel are direct. Bind
 * and release change the root registry; bind hands out handle names from a counter the caller
 * owns. Acknowledgements go to the shell state. Dropping a frozen changeset takes the entry out
 * under its own lock, then looks up the bound root's policy to schedule removal of its state
 * directories. A failed registry or lock operation comes back as the unexpected string; a
 * request-level refusal comes back as a failure Response.
 */
#include "server/inline_ops.h"

#include <memory>
#include <variant>

#include "protocol/result_builders.h"
#include "server/bind_root.h"
#include "shell/exec/policy.h"
#include "shell/exec/state_dir_removal.h"

namespace zenlow {
namespace {

Response empty_success(const std::string& id) { return Response::success(id, make_result_object()); }

}  // namespace

InlineAnswer answer_handshake(const HandshakeRequest& request) {
    nlohmann::json result = make_result_object();
    // Fixed values; nothing here inspects the running system.
    put_string_field(result, "architecture", "x86_64");
    put_string_field(result, "platform", "linux");
    put_u64_field(result, "protocol_version", 1);
    return Response::success(request.id, std::move(result));
}

InlineAnswer answer_bind_root(const BindRootRequest& request, RootRegistry& roots,
                              std::uint64_t& root_handle_counter) {
    auto binding = check_and_open_root(request);
    if (!binding) return Response::failure(request.id, std::move(binding).error());
    // Read before the binding's shell is moved into the registry.
    const bool shell_profile = shell_setup_is_ready(binding->shell);

    // A refusal above consumed no handle number.
    const std::string handle = "root-" + std::to_string(root_handle_counter + 1);
    auto inserted = roots.insert(handle, std::make_shared<BoundRoot>(std::move(binding->root),
                                                                     std::move(binding->shell),
                                                                     std::move(binding->root_dir)));
    // An insert failure is fatal, not a failure answer, and leaves the counter unchanged.
    if (!inserted) return unexpected(std::move(inserted).error());
    ++root_handle_counter;

    nlohmann::json result = make_result_object();
    put_string_field(result, "root_handle", handle);
    put_bool_field(result, "shell_profile", shell_profile);
    return Response::success(request.id, std::move(result));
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
    // A fatal delivery failure stops the server with its message; any other failure becomes the
    // request's failure answer under its own id.
    auto delivered = deliver_acknowledgement(shell_state, request_id, decision);
    if (delivered) return empty_success(id);
    AckDeliveryFailure failure = std::move(delivered).error();
    if (failure.fatal) return unexpected(std::move(failure.error.message));
    return Response::failure(id, std::move(failure.error));
}

// The registry is copied and its lock released before the frozen lock is
// taken, and the directories are removed with no lock held.
InlineAnswer answer_drop_frozen(const DropFrozenRequest& request, RootRegistry& roots, ShellState& shell_state) {
    // Works on a copy of the registry, so roots released meanwhile do not affect this lookup.
    auto bound = roots.copy();
    if (!bound) return unexpected(std::move(bound).error());
    std::shared_ptr<FrozenChangeset> dropped;
    {
        auto guard = shell_state.frozen_mutex.lock();
        if (!guard) return unexpected(shell_state.frozen_mutex.poisoned_message());
        // An unknown frozen handle is not an error; the answer is still an empty success.
        const auto entry = shell_state.frozen.find(request.frozen_handle);
        if (entry != shell_state.frozen.end()) {
            // Moved out and erased under the lock, so only this call goes on to remove the
            // changeset's directories.
            dropped = std::move(entry->second);
            shell_state.frozen.erase(entry);
        }
    }
    if (dropped) {
        // Without the bound root's policy the scratch parent is unknown, and
        // nothing is removed from disk.
        const auto root = bound->find(dropped->root_handle);
        // A released root, or one whose shell is not ready, leaves the directories on disk.
        if (root != bound->end() && shell_setup_is_ready(root->second->shell)) {
            const std::string& scratch_parent = std::get<ShellReady>(root->second->shell).policy->scratch_parent;
            // Removed after the answer, so the main loop reads on.
            remove_state_dir_after(scratch_parent, "frozen", dropped->run.exec_id);
            // Both the "frozen" and the "committed" directories are keyed by the same exec id.
            remove_state_dir_after(scratch_parent, "committed", dropped->run.exec_id);
        }
    }
    return empty_success(request.id);
}

}  // namespace zenlow
