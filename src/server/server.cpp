#include "server/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "canary/canary_request.h"
#include "commit/apply_arm.h"
#include "commit/recover_arm.h"
#include "common/allocator_tuning.h"
#include "common/fatal_stop.h"
#include "common/fd_limit.h"
#include "common/own_executable.h"
#include "common/stderr_report.h"
#include "common/system_error.h"
#include "protocol/frame.h"
#include "protocol/request.h"
#include "protocol/response_writer.h"
#include "server/cancellation_registry.h"
#include "server/in_flight.h"
#include "server/inline_ops.h"
#include "server/jobs.h"
#include "server/root_registry.h"
#include "shell/ops/ack_registration.h"
#include "shell/sandbox/sandbox_probe.h"
#include "shell/ops/shell_runtime.h"
#include "shell/ops/shell_state.h"
#include "sys/pending_removals.h"

namespace zenlow {
namespace {

// Shared state of the server; main holds it for its whole life.
struct ServerState {
    std::shared_ptr<RootRegistry> roots = std::make_shared<RootRegistry>();
    std::shared_ptr<CancellationRegistry> cancellations = std::make_shared<CancellationRegistry>();
    InFlightCounter in_flight = make_in_flight_counter();
    std::shared_ptr<ShellState> shell_state = std::make_shared<ShellState>();
    std::shared_ptr<const ShellRuntime> runtime;
    ResponseSender sender;
    std::uint64_t root_handle_counter = 0;  // main thread only
};

struct WriterOutcome {
    std::optional<ServerError> error;
    bool panicked = false;
};

[[noreturn]] void exit_with_error(const ServerError& error) {
    report_line("Error: " + error.render());
    ::_exit(1);
}

// The writer gets a private close-on-exec copy of standard output, and
// descriptor 1 is pointed at standard error: no child inherits the frame
// stream and a stray write elsewhere cannot corrupt it.
int take_standard_output() {
    const int frames = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (frames < 0) return -1;  // no standard output: the first frame fails
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) {
            ::dup2(null_fd, STDOUT_FILENO);
            ::close(null_fd);
        }
    }
    return frames;
}

std::thread start_writer(ResponseReceiver receiver, int frames_fd, WriterOutcome& outcome) {
    try {
        return std::thread([receiver = std::move(receiver), frames_fd, &outcome]() mutable {
            try {
                auto written = run_response_writer(std::move(receiver), frames_fd);
                if (!written) outcome.error = std::move(written).error();
            } catch (...) {
                outcome.panicked = true;
            }
        });
    } catch (const std::system_error& error) {
        fatal_stop("failed to spawn thread: " + io_error_text(error.code().value()));
    }
}

// Only main treats a failed send as fatal: the writer has ended.
Expected<void, ServerError> send_answer(const ServerState& state, Response response) {
    if (state.sender.send(std::move(response))) return {};
    return unexpected(ServerError{"broken channel", "the response writer has ended"});
}

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

InlineAnswer answer_inline(ServerState& state, const Request& request) {
    return std::visit(
        Overloaded{
            [](const HandshakeRequest& r) { return answer_handshake(r); },
            [&](const BindRootRequest& r) { return answer_bind_root(r, *state.roots, state.root_handle_counter); },
            [&](const ReleaseRootRequest& r) { return answer_release_root(r, *state.roots); },
            [&](const CancelRequest& r) { return answer_cancel(r, *state.cancellations); },
            [&](const ProceedToFreezeRequest& r) {
                return answer_acknowledgement(r.id, r.request_id, AckDecision::Proceed, *state.shell_state);
            },
            [&](const DiscardRequest& r) {
                return answer_acknowledgement(r.id, r.request_id, AckDecision::Discard, *state.shell_state);
            },
            [&](const DropFrozenRequest& r) { return answer_drop_frozen(r, *state.roots, *state.shell_state); },
            [](const auto& r) -> InlineAnswer {
                return Response::failure(r.id, ErrorCode::Internal, "invalid inline helper operation");
            },
        },
        request);
}

// The root a job works on, looked up under the roots lock (released again
// before the cancellations lock is taken). Null for an unknown handle: the
// job answers that.
BoundRootRef look_up_root(ServerState& state, const Request& request) {
    const std::string* handle = request_root_handle(request);
    if (handle == nullptr) return nullptr;
    auto found = state.roots->find(*handle);
    if (!found) fatal_stop(found.error());
    return *found;
}

CancelFlag register_cancel_flag(ServerState& state, const std::string& id) {
    CancelFlag flag = make_cancel_flag();
    auto inserted = state.cancellations->insert(id, flag);
    if (!inserted) fatal_stop(inserted.error());
    return flag;
}

// An exec's acknowledgement channel is registered before the next frame is
// read, so a decision sent right behind the exec is queued for it even when
// its job has not started yet.
AckRegistration register_acknowledgements(ServerState& state, const Request& request, const std::string& id) {
    if (!std::holds_alternative<ExecRequest>(request)) return {};
    return AckRegistration(state.shell_state, id);
}

Expected<void, ServerError> dispatch(ServerState& state, Request request) {
    switch (request_worker(request)) {
        case RequestWorker::Inline: {
            auto answer = answer_inline(state, request);
            if (!answer) fatal_stop(answer.error());
            return send_answer(state, std::move(answer).value());
        }
        case RequestWorker::File: {
            std::string id = request_id(request);
            std::optional<InFlightSlot> slot = try_acquire_in_flight_slot(state.in_flight);
            if (!slot) {
                return send_answer(state, Response::failure(std::move(id), ErrorCode::LimitExceeded,
                                                            "workspace helper permits at most " +
                                                                std::to_string(kMaxInFlightOperations) +
                                                                " concurrent operations; retry after current "
                                                                "work completes"));
            }
            BoundRootRef root = look_up_root(state, request);
            CancelFlag flag = register_cancel_flag(state, id);
            start_file_op_job(FileOpJob{state.sender, std::move(id), std::move(request), std::move(*slot),
                                        std::move(flag), state.cancellations, std::move(root)});
            return {};
        }
        case RequestWorker::Shell: {
            std::string id = request_id(request);
            BoundRootRef root = look_up_root(state, request);
            CancelFlag flag = register_cancel_flag(state, id);
            AckRegistration acks = register_acknowledgements(state, request, id);
            start_shell_op_job(ShellOpJob{state.sender, std::move(id), std::move(request), std::move(flag),
                                          state.shell_state, state.runtime, state.cancellations,
                                          std::move(root), std::move(acks)});
            return {};
        }
    }
    return {};
}

// The worker's arms that live above the shell.
ShellArms shell_arms() {
    ShellArms arms;
    arms.apply_changeset = run_apply_changeset_arm;
    arms.canary = [](ShellArmCall call) {
        call.sink.reset();  // the self-test sends no events
        return run_canary_request(call.id, std::get<CanaryRequest>(call.request), call.root, call.flag,
                                  call.runtime);
    };
    arms.recover = run_recover_arm;
    return arms;
}

// One pass per frame until the input ends at a frame boundary.
Expected<void, ServerError> serve(ServerState& state) {
    for (;;) {
        auto frame = read_frame(STDIN_FILENO);
        if (!frame) return unexpected(std::move(frame).error());
        if (!frame->has_value()) return {};
        auto decoded = decode_request(**frame);
        frame->reset();  // the request holds what it needs
        Expected<void, ServerError> handled =
            decoded ? dispatch(state, std::move(decoded).value())
                    : send_answer(state, Response::failure("", ErrorCode::InvalidArguments, std::move(decoded).error()));
        if (!handled) return handled;
    }
}

}  // namespace

void run_server() {
    raise_open_file_limit();
    // Room for the directories the requests may hold open at once and the
    // files beside them.
    reserve_descriptor_table(8192);
    // Read answers need buffers of the file's size; reusing freed ones spares
    // a page fault per page on every request.
    retain_freed_memory_for_reuse();

    // Registries, in-flight counter and shell state come first.
    ServerState state;
    const std::string executable = own_executable_path();
    // Only whether the sandbox works with an overlay matters; the reason of a
    // failed probe is dropped.
    const bool probe_passed = !probe_shell_sandbox(executable, true).has_value();
    state.runtime = build_shell_runtime(executable, probe_passed, shell_arms());

    const int frames_fd = take_standard_output();
    auto [sender, receiver] = make_response_channel();
    state.sender = std::move(sender);
    WriterOutcome outcome;
    std::thread writer = start_writer(std::move(receiver), frames_fd, outcome);

    auto served = serve(state);
    // A failure abandons queued answers and running jobs.
    if (!served) exit_with_error(served.error());

    // Every job and event sink still holds a sending end: the writer ends
    // once the last of them has answered and the queue is drained.
    state.sender.reset();
    writer.join();
    if (outcome.panicked) exit_with_error({"writer", "workspace helper writer panicked"});
    if (outcome.error) exit_with_error(*outcome.error);
    // Every answer is out, and each job handed its removals over before it
    // answered: the trees they took out of the way go before the process.
    pending_removals().wait_all();
    // _exit: detached threads may still run; static destructors must not.
    ::_exit(0);
}

}  // namespace zenlow
