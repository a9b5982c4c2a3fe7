#include "shell/exec/exec_driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/exit_poll.h"
#include "common/system_error.h"
#include "shell/exec/capture_buffer.h"
#include "shell/exec/output_pump.h"
#include "shell/exec/run_layout.h"
#include "shell/exec/state_claims.h"
#include "shell/exec/state_dir_removal.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPollInterval = 20ms;
constexpr auto kStopGrace = 2s;
constexpr auto kStopPoll = 10ms;
constexpr auto kDrainTime = 50ms;
constexpr auto kDrainPoll = 1ms;
constexpr auto kJoinTime = 500ms;
constexpr auto kJoinPoll = 5ms;

bool entry_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_set(const CancelFlag& flag) { return flag->load(std::memory_order_relaxed); }

// The output pumps of one run, in start order.
class RunPumps {
public:
    RunPumps() = default;
    RunPumps(const RunPumps&) = delete;
    RunPumps& operator=(const RunPumps&) = delete;
    ~RunPumps() { detach_all(); }

    // Starts a pump over `stream` unless the command has none; the system's
    // error number when the thread cannot be started.
    Expected<void, int> start(UniqueFd stream, OutputStream which,
                              const std::shared_ptr<CaptureBuffer>& capture, const ExecEventSink& sink) {
        if (!stream) return {};
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([stream = std::move(stream), which, capture, sink, finished]() mutable {
                pump_command_output(std::move(stream), which, capture, std::move(sink));
                finished->store(true);
                capture->pump_ended();
            });
            pumps_.push_back(Pump{std::move(thread), std::move(finished)});
        } catch (const std::system_error& error) {
            return unexpected(error.code().value());
        }
        return {};
    }

    std::size_t count() const { return pumps_.size(); }

    // Joins each pump that finishes within one shared deadline; a pump still
    // reading then is detached and ends by itself.
    void join_or_detach() {
        const auto deadline = Clock::now() + kJoinTime;
        for (Pump& pump : pumps_) {
            while (!pump.finished->load() && Clock::now() < deadline) std::this_thread::sleep_for(kJoinPoll);
            if (pump.finished->load()) {
                pump.thread.join();
            } else {
                pump.thread.detach();
            }
        }
        pumps_.clear();
    }

    void detach_all() {
        for (Pump& pump : pumps_) pump.thread.detach();
        pumps_.clear();
    }

private:
    struct Pump {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Pump> pumps_;
};

// How the command's run ended, before the disposition.
struct CommandEnd {
    CommandExit status;
    bool timed_out = false;
    bool cancelled = false;
    bool limit_seen = false;
    std::vector<LingeringProcess> lingering;
};

// Stops a command that is still running: the process-limit stop when its
// standard error already shows the limit, else the plain one. A command that
// has not ended after the grace period counts as killed by signal 9.
void stop_command(CommandHandle& handle, const CaptureBuffer& capture, CommandEnd& end) {
    end.limit_seen = capture.process_limit_seen();
    end.lingering = end.limit_seen ? handle.kill_lingering() : handle.kill();
    const auto grace = Clock::now() + kStopGrace;
    for (;;) {
        auto waited = handle.try_wait();
        if (waited && waited->has_value()) {
            end.status = **waited;
            return;
        }
        if (Clock::now() >= grace) {
            end.status = CommandExit{std::nullopt, 9};
            return;
        }
        std::this_thread::sleep_for(kStopPoll);
    }
}

// After a command ended by itself: lets the pumps drain briefly, then sweeps
// what the command may have left, with the process-limit stop when the
// output shows the limit.
void settle_after_exit(CommandHandle& handle, const CaptureBuffer& capture, std::size_t pumps,
                       CommandEnd& end) {
    const auto drain = Clock::now() + kDrainTime;
    for (;;) {
        if (capture.process_limit_seen()) {
            end.limit_seen = true;
            end.lingering = handle.kill_lingering();
            return;
        }
        if (capture.pumps_ended() >= pumps || Clock::now() >= drain) {
            end.limit_seen = false;
            end.lingering = handle.kill();
            return;
        }
        (void)capture.wait_for_pumps(pumps, kDrainPoll);
    }
}

// Waits for the application's word on a command that ended by itself; the
// discard reason, or nothing to freeze. A cancel during the wait ends it.
std::optional<std::string> await_acknowledgement(const ExecContext& context, const CancelFlag& cancel_flag) {
    const auto deadline = Clock::now() + context.ack_wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto decision =
            context.acks.receive_for(std::clamp(left, 0ms, std::chrono::milliseconds(kPollInterval)));
        if (decision == AckDecision::Discard) return kDiscardDiscarded;
        if (decision == AckDecision::Proceed) {
            if (is_set(cancel_flag)) return kDiscardCancelled;
            return std::nullopt;
        }
        if (is_set(cancel_flag)) return kDiscardCancelled;
        if (context.acks.closed() || Clock::now() >= deadline) return kDiscardNotAcknowledged;
    }
}

}  // namespace

ErrorResult<ExecOutcome> run_exec(const ValidatedShellPolicy& policy, int root_dir, const ExecSpec& spec,
                                  const ExecLimits& limits, const ExecContext& context) {
    const auto start = Clock::now();
    const std::string& scratch_parent = policy.scratch_parent;
    const std::string& exec_id = spec.exec_id;

    auto layout = prepare_run_layout(policy, exec_id, spec.proxy_credential);
    if (!layout) return unexpected(make_error(ErrorCode::InvalidArguments, std::move(layout).error()));

    // Exec ids repeat (across restarts, and different request ids give the
    // same one). An earlier run's frozen or committed directory is its
    // changes, maybe an unfinished commit: never touch it. A run of this
    // process holding the name owns whatever exists under it.
    if (entry_exists(frozen_dir(scratch_parent, exec_id)) ||
        entry_exists(committed_dir(scratch_parent, exec_id))) {
        return unexpected(make_error(ErrorCode::Internal, kStateDirsExist));
    }
    std::optional<StateNameClaim> claim = claim_state_name(scratch_parent, exec_id);
    if (!claim) return unexpected(make_error(ErrorCode::Internal, kSnapshotDirExists));

    if (auto made = create_snapshot_dir(*layout, scratch_parent); !made) {
        return unexpected(make_error(ErrorCode::Internal, std::move(made).error()));
    }
    // The run's directories go after the answer; their names are free at once.
    const auto remove_live = [&] { remove_state_dir_after(scratch_parent, "live", exec_id); };
    const auto remove_frozen_and_committed = [&] {
        remove_state_dir_after(scratch_parent, "frozen", exec_id);
        remove_state_dir_after(scratch_parent, "committed", exec_id);
    };

    auto prepared = context.snapshot.prepare(root_dir, layout->snapshot_dir, limits.walk,
                                             cancel_flag_is_set(spec.cancel_flag));
    if (!prepared) {
        remove_live();
        return unexpected(std::move(prepared).error());
    }
    if (is_set(spec.cancel_flag)) {
        remove_live();
        return unexpected(make_error(ErrorCode::Cancelled, kOperationCancelled));
    }

    auto environment = build_shell_environment(policy, *layout, context.sandbox.scratch_mount_path());
    if (!environment) {
        remove_live();
        return unexpected(make_error(ErrorCode::Internal, std::move(environment).error()));
    }
    if (auto prepared = context.broker.prepare_exec(exec_id); !prepared) {
        remove_live();
        return unexpected(std::move(prepared).error());
    }
    auto started =
        context.sandbox.start_command(policy, *layout, ShellCommand{spec.command}, *environment, limits);
    if (!started) {
        context.broker.release_exec(exec_id);
        remove_live();
        return unexpected(std::move(started).error());
    }
    std::unique_ptr<CommandHandle> handle = std::move(started).value();
    const bool cgroup_used = handle->cgroup_used();

    auto capture = std::make_shared<CaptureBuffer>(limits.max_output_bytes);
    RunPumps pumps;
    CommandEnd end;
    Expected<void, int> pumping =
        pumps.start(handle->take_stdout(), OutputStream::Stdout, capture, context.events);
    if (pumping) pumping = pumps.start(handle->take_stderr(), OutputStream::Stderr, capture, context.events);
    if (!pumping) {
        stop_command(*handle, *capture, end);
        pumps.join_or_detach();
        (void)capture->close();
        context.broker.release_exec(exec_id);
        remove_live();
        return unexpected(
            make_error(ErrorCode::Internal, "failed to spawn thread: " + io_error_text(pumping.error())));
    }

    const auto deadline = start + limits.timeout;
    // Once every pump has seen the end of its stream the command is about to
    // be reaped (the pipes close only when the launcher and its sandbox are
    // gone).
    ExitPollSteps ending_steps;
    for (;;) {
        auto waited = handle->try_wait();
        if (!waited) {
            // The launcher was reaped elsewhere, so its pid may name another
            // process by now: it is not signalled.
            pumps.detach_all();
            (void)capture->close();
            context.broker.release_exec(exec_id);
            remove_live();
            return unexpected(make_error(ErrorCode::Internal,
                                         "could not wait for the shell: " + io_error_text(waited.error())));
        }
        if (waited->has_value()) {
            end.status = **waited;
            settle_after_exit(*handle, *capture, pumps.count(), end);
            break;
        }
        if (is_set(spec.cancel_flag)) {
            end.cancelled = true;
            stop_command(*handle, *capture, end);
            break;
        }
        if (Clock::now() >= deadline) {
            end.timed_out = true;
            stop_command(*handle, *capture, end);
            break;
        }
        if (pumps.count() == 0) {
            std::this_thread::sleep_for(kPollInterval);
        } else if (capture->pumps_ended() >= pumps.count()) {
            std::this_thread::sleep_for(ending_steps.next());
        } else {
            (void)capture->wait_for_pumps(pumps.count(), kPollInterval);
        }
    }

    pumps.join_or_detach();
    CaptureBuffer::Contents captured = capture->close();
    if (captured.process_limit && !end.limit_seen) {
        for (LingeringProcess& process : handle->kill_lingering()) {
            if (std::find(end.lingering.begin(), end.lingering.end(), process) == end.lingering.end()) {
                end.lingering.push_back(std::move(process));
            }
        }
    }
    context.broker.release_exec(exec_id);

    ShellExit exit{end.status.exit_code, end.status.signal, end.timed_out, end.cancelled,
                   std::move(end.lingering)};
    context.events(exit);

    const auto discard = [&](const char* reason) {
        remove_live();
        return build_exec_outcome(std::move(exit), std::move(captured.output), captured.truncated, start,
                                  cgroup_used, Discarded{reason});
    };
    if (end.timed_out) return discard(kDiscardTimedOut);
    if (end.cancelled) return discard(kDiscardCancelled);
    if (captured.process_limit) return discard(kDiscardProcessLimit);
    if (auto reason = await_acknowledgement(context, spec.cancel_flag)) {
        remove_live();
        return build_exec_outcome(std::move(exit), std::move(captured.output), captured.truncated, start,
                                  cgroup_used, Discarded{std::move(*reason)});
    }

    // Every removal below is of this run's own directories: the name is
    // claimed and neither existed before the run.
    auto frozen = context.snapshot.freeze(scratch_parent, exec_id, limits.walk);
    if (!frozen) {
        remove_live();
        remove_frozen_and_committed();
        return unexpected(std::move(frozen).error());
    }
    auto changes =
        context.snapshot.collect_changes(*frozen, *prepared, frozen->unsupported, limits.changeset);
    if (!changes) {
        remove_frozen_and_committed();
        return unexpected(std::move(changes).error());
    }
    FrozenRun run{std::move(*frozen), exec_id, std::move(*changes), std::move(prepared->base),
                  std::move(*claim)};
    return build_exec_outcome(std::move(exit), std::move(captured.output), captured.truncated, start,
                              cgroup_used, std::move(run));
}

}  // namespace zenlow
