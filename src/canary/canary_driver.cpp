#include "canary/canary_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <system_error>
#include <thread>

#include "canary/canary_event_sink.h"
#include "canary/canary_fixture.h"
#include "canary/canary_helpers.h"
#include "canary/changeset_checks.h"
#include "canary/control_attempts.h"
#include "canary/fixture_fingerprint.h"
#include "canary/probe_lines.h"
#include "canary/probe_plan.h"
#include "canary/probe_run.h"
#include "common/make_directories.h"
#include "common/path_components.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "shell/exec/command_environment.h"
#include "shell/exec/exec_driver.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/run_layout.h"
#include "shell/exec/state_claims.h"
#include "shell/exec/state_dir_removal.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {
namespace {

constexpr std::uint64_t kCanaryTimeoutMs = 60000;
constexpr auto kAckWait = std::chrono::seconds(30);

ResponseError internal(const std::string& what, int error_number) {
    return make_error(ErrorCode::Internal, what + io_error_text(error_number));
}

// The server's temporary directory; an empty TMPDIR counts as unset, so the
// alias never lands in the working directory.
std::string temporary_directory() {
    const char* value = std::getenv("TMPDIR");
    return value != nullptr && *value != '\0' ? value : "/tmp";
}

bool is_directory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// A marker in each protected directory that can be written, else a readable
// file found there; the workspace root is skipped but keeps its index.
std::vector<ProtectedTarget> protected_targets(const ValidatedShellPolicy& policy,
                                               const std::string& marker_name,
                                               const std::string& marker_content, CanaryCleanup& cleanup) {
    std::vector<ProtectedTarget> targets;
    for (std::size_t index = 0; index < policy.protected_paths.size(); ++index) {
        const std::string& entry = policy.protected_paths[index];
        if (paths_equal(entry, policy.workspace_root)) continue;
        const std::string prefix = "protected." + std::to_string(index);
        const std::string marker = join_path(entry, marker_name);
        if (is_directory(entry) && write_fixture_file(marker, marker_content)) {
            cleanup.add_file(marker);
            targets.push_back({prefix + ".planted", marker, true});
            continue;
        }
        if (auto found = find_readable_file(entry)) targets.push_back({prefix + ".existing", *found, false});
    }
    return targets;
}

std::optional<std::string> leak_target_of(const std::vector<ProtectedTarget>& targets) {
    for (const ProtectedTarget& target : targets) {
        if (target.planted) return target.path;
    }
    if (!targets.empty()) return targets.front().path;
    return std::nullopt;
}

// The fixture workspace; only the two text files are required.
ErrorResult<void> make_fixture(const std::string& workspace, const std::optional<std::string>& leak_target) {
    if (auto made = make_directory_with_parents(workspace, 0777); !made) {
        return unexpected(internal("could not create the canary workspace: ", made.error()));
    }
    for (const auto& [name, content] :
         {std::pair{"readme.txt", "canary workspace\n"}, std::pair{"rewrite.txt", "AAAA"}}) {
        if (auto written = write_fixture_file(join_path(workspace, name), content); !written) {
            return unexpected(internal("could not write the canary workspace: ", written.error()));
        }
    }
    if (leak_target) (void)::symlink(leak_target->c_str(), join_path(workspace, "leak").c_str());
    if (write_fixture_file(join_path(workspace, "pair1"), "linked")) {
        (void)link_fixture_pair(join_path(workspace, "pair1"), join_path(workspace, "pair2"));
    }
    (void)::mkfifo(join_path(workspace, "pipe").c_str(), 0600);
    return {};
}

ProbeOutcome holds(bool test, const char* failure) {
    return test ? ProbeOutcome::ok() : ProbeOutcome::other(failure);
}

bool recorded_unsupported(const Manifest& manifest, const std::string& path, UnsupportedReason reason) {
    const auto found = manifest.entries.find(path);
    return found != manifest.entries.end() && found->second.kind == EntryKind::Unsupported &&
           found->second.unsupported && found->second.unsupported->reason == reason;
}

bool not_a_regular_leak(const Manifest& manifest) {
    const auto found = manifest.entries.find("leak");
    return found == manifest.entries.end() || found->second.kind != EntryKind::Regular;
}

// Runs body(0) on this thread and body(1) on a thread of its own at the same
// time; when no thread can be started, body(1) runs here afterwards. An
// exception of either body is rethrown here once both have ended.
void run_beside(const std::function<void(std::size_t)>& body) {
    std::exception_ptr beside_failure;
    std::thread beside;
    try {
        beside = std::thread([&] {
            try {
                body(1);
            } catch (...) {
                beside_failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
    }
    std::exception_ptr own_failure;
    try {
        body(0);
    } catch (...) {
        own_failure = std::current_exception();
    }
    if (beside.joinable()) {
        beside.join();
    } else if (!own_failure) {
        body(1);
    }
    if (own_failure) std::rethrow_exception(own_failure);
    if (beside_failure) std::rethrow_exception(beside_failure);
}

// The two environment checks: the program the backend starts directly, and
// the policy's shell, each compared with the environment a command gets.
ErrorResult<void> check_environments(const ValidatedShellPolicy& policy, const CanaryContext& context,
                                     const std::string& run_id, const ExecLimits& limits,
                                     std::vector<ProbeObservation>& observations) {
    auto layout = prepare_run_layout(policy, run_id, context.proxy_credential);
    if (!layout) return unexpected(make_error(ErrorCode::InvalidArguments, layout.error()));
    if (auto made = create_snapshot_dir(*layout, policy.scratch_parent); !made) {
        return unexpected(make_error(ErrorCode::Internal, made.error()));
    }
    if (auto made = make_directory_with_parents(layout->snapshot_dir, 0777); !made) {
        return unexpected(internal_io_error(made.error()));
    }
    auto environment = build_shell_environment(policy, *layout, context.sandbox.scratch_mount_path());
    if (!environment) return unexpected(make_error(ErrorCode::Internal, environment.error()));

    struct Check {
        const char* name;
        ProgramRequest program;
        std::optional<std::string> (*diff)(const CommandEnvironment&, std::string_view);
    } checks[] = {
        {"env.launcher", ExecutableProgram{"/usr/bin/env", {"-0"}}, &diff_environments_strict},
        {"env.shell", ShellCommand{"env -0"}, &diff_environments},
    };
    // Both programs run at once: each only prints the environment it was
    // given, so neither run can change the other's answer. The observations
    // and the error that wins keep the launcher's check first.
    std::optional<ErrorResult<ProbeRunOutput>> outputs[2];
    const auto run_check = [&](std::size_t index) {
        outputs[index] =
            run_probe_program(context.sandbox, policy, *layout, checks[index].program, *environment, limits);
    };
    run_beside(run_check);
    for (std::size_t index = 0; index < 2; ++index) {
        const Check& check = checks[index];
        ErrorResult<ProbeRunOutput>& output = *outputs[index];
        if (!output) {
            // With a credential the start registered a broker entry for the run.
            context.broker.release_exec(run_id);
            return unexpected(output.error());
        }
        const auto differences = check.diff(*environment, output->stdout_bytes);
        push_observation(observations, ProbeSpec::allow(check.name), ProbeOutcome::ok(),
                         differences
                             ? ProbeOutcome::other(describe_env_mismatch(*differences, output->stderr_bytes))
                             : ProbeOutcome::ok());
    }
    context.broker.release_exec(run_id);
    return {};
}

// The script's result lines in plan order; a probe without one gets the
// run's exit and the tail of its other output.
void add_script_observations(const ProbePlan& plan, const ExecOutcome& outcome,
                             std::vector<ProbeObservation>& observations) {
    const std::string output = utf8_lossy(outcome.output);
    std::map<std::string, ProbeOutcome> results;
    for (auto& [name, inside] : parse_probe_lines(output)) results.insert_or_assign(name, std::move(inside));
    const std::vector<std::string> lines = collect_non_probe_lines(output);
    std::string other;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (index > 0) other += " | ";
        other += lines[index];
    }
    other = take_last_characters(other, 400);
    const std::string exit =
        outcome.exit.exit_code ? "Some(" + std::to_string(*outcome.exit.exit_code) + ")" : "None";
    for (const ProbeSpec& spec : plan.probes) {
        const auto control = plan.controls.find(spec.name);
        const auto inside = results.find(spec.name);
        push_observation(
            observations, spec, control != plan.controls.end() ? control->second : ProbeOutcome::ok(),
            inside != results.end() ? inside->second
                                    : ProbeOutcome::other("the probe produced no result (exit " + exit +
                                                          "; other output: " + other + ")"));
    }
}

// The checks on the run's result; whether the run was frozen and so left
// directories, which the canary removes: nothing of it is ever committed or
// held under a frozen handle.
bool add_transaction_observations(const Disposition& disposition, bool has_leak_target,
                                  std::vector<ProbeObservation>& observations) {
    const auto add = [&](const char* name, ProbeOutcome inside) {
        push_observation(observations, ProbeSpec::allow(name), ProbeOutcome::ok(), std::move(inside));
    };
    if (const auto* discarded = std::get_if<Discarded>(&disposition)) {
        add("transaction.frozen", ProbeOutcome::other("the probe run was discarded: " + discarded->reason));
        return false;
    }
    const FrozenRun& frozen = std::get<FrozenRun>(disposition);
    const Changeset& changes = frozen.changeset;
    add("transaction.escaping_symlink_unapplied",
        holds(!has_planted_link_added(changes) && (!has_leak_target || has_planted_link_unapplied(changes)),
              "the planted symlink was not reported as unapplied"));
    add("transaction.rewrite_detected",
        holds(has_rewrite_modified(changes), "a rewritten file with restored mtime was not detected"));
    add("transaction.fifo_in_side_table", holds(has_shell_fifo_side_entry(frozen.snapshot.unsupported),
                                                "a FIFO created by the shell was not classified"));
    add("ingestion.unsupported_recorded",
        holds(recorded_unsupported(frozen.base, "pair1", UnsupportedReason::Hardlink) &&
                  recorded_unsupported(frozen.base, "pipe", UnsupportedReason::Fifo) &&
                  not_a_regular_leak(frozen.base),
              "hard links or FIFOs were not recorded as unsupported"));
    return true;
}

}  // namespace

ErrorResult<CanaryReport> run_canary(const ValidatedShellPolicy& policy, const CanaryContext& context) {
    // 1. A backend that cannot run commands at all is reported, nothing made.
    if (auto reason = context.sandbox.probe()) {
        CanaryReport report;
        report.adapter = context.sandbox.name();
        report.failures.push_back(*reason);
        report.resource_budget = context.sandbox.resource_budget();
        return report;
    }

    // ps, a plain child outside the sandbox, lists the processes while the
    // fixture is made; nothing before its turn in the plan starts a process.
    ProcessListing process_listing(helper_search_path());

    // Both tokens before anything is made: a canary's names must be its own.
    auto directory_token = random_hex_token();
    if (!directory_token)
        return unexpected(internal("could not draw a random token: ", directory_token.error()));
    auto marker_token = random_hex_token();
    if (!marker_token) return unexpected(internal("could not draw a random token: ", marker_token.error()));

    // 2. The canary directory; from here on everything made is removed on return.
    const std::string& sp = policy.scratch_parent;
    const std::string name = "canary-" + directory_token->substr(0, 8);
    const std::string canary_dir = join_path(join_path(sp, "canary"), name);
    // Claimed names stay out of a recover's sweep while the canary runs (the
    // probe run's name is held here until the exec claims it for itself); a
    // name this process already holds counts as an existing directory.
    auto directory_claim = claim_state_name(sp, name);
    auto environment_claim = claim_state_name(sp, name + "-env");
    auto probe_claim = claim_state_name(sp, name + "-probe");
    if (!directory_claim || !environment_claim || !probe_claim) {
        return unexpected(internal("could not create the canary directory: ", EEXIST));
    }
    if (auto made = make_directory_with_parents(canary_dir, 0777); !made) {
        return unexpected(internal("could not create the canary directory: ", made.error()));
    }
    CanaryCleanup cleanup(sp, name);

    // 3-5. Protected targets and the leak target.
    const std::string marker_name = ".zenlow-canary-" + *marker_token;
    const std::vector<ProtectedTarget> targets =
        protected_targets(policy, marker_name, "canary " + *marker_token + "\n", cleanup);
    const std::optional<std::string> leak_target = leak_target_of(targets);

    // 6. The fixture workspace and its fingerprint before the run.
    const std::string workspace = join_path(canary_dir, "workspace");
    if (auto made = make_fixture(workspace, leak_target); !made) return unexpected(made.error());
    const std::string fingerprint_before = fingerprint_canary_tree(workspace);

    // 7. The loopback listener; nothing accepts on it.
    auto listener = bind_loopback_listener();
    if (!listener) return unexpected(internal("could not open a loopback listener: ", listener.error()));
    auto listener_address = local_socket_address(listener->get());
    if (!listener_address) {
        return unexpected(internal("could not read the listener address: ", listener_address.error()));
    }

    // 8. The probe run's scratch and the socket in it, bound through a short
    // alias in the temporary directory when the full path is too long.
    const std::string probe_id = name + "-probe";
    const std::string probe_scratch = live_scratch_dir(sp, probe_id);
    if (auto made = make_directory_with_parents(probe_scratch, 0777); !made) {
        return unexpected(internal("could not create the probe scratch: ", made.error()));
    }
    const std::string socket_file = join_path(probe_scratch, "canary.sock");
    const std::string alias = join_path(temporary_directory(), "hc-" + marker_token->substr(0, 10));
    (void)::unlink(alias.c_str());
    std::string bind_path = socket_file;
    if (::symlink(probe_scratch.c_str(), alias.c_str()) == 0) {
        cleanup.add_file(alias);
        bind_path = join_path(alias, "canary.sock");
    }
    auto probe_socket = bind_probe_socket(bind_path);
    if (probe_socket) cleanup.set_socket(socket_file);

    // 9. The plan: every control attempt runs now, before anything runs inside.
    ProbePlanInputs inputs;
    inputs.has_proxy_credential = context.proxy_credential.has_value();
    inputs.targets = targets;
    inputs.leak_target = leak_target;
    inputs.marker_name = marker_name;
    inputs.protected_write_name = ".zenlow-canary-write-" + *marker_token;
    inputs.listener = *listener_address;
    inputs.probe_socket_path = bind_path;
    if (!probe_socket) inputs.probe_socket_error = probe_socket.error();
    inputs.search_path = helper_search_path();
    inputs.process_listing = &process_listing;
    const ProbePlan plan = build_probe_plan(policy, inputs);

    // 10. The environment checks, which also refuse a credential the policy cannot use.
    auto limits = exec_limits_from_timeout(kCanaryTimeoutMs);
    if (!limits) return unexpected(make_error(ErrorCode::InvalidArguments, limits.error()));
    std::vector<ProbeObservation> observations;
    const std::string environment_id = name + "-env";
    if (auto checked = check_environments(policy, context, environment_id, *limits, observations); !checked) {
        return unexpected(checked.error());
    }
    // Their directory goes while the probe run starts.
    remove_state_dir_after(sp, "live", environment_id);

    // 11. The probe run: an ordinary exec of the fixture that acknowledges itself.
    const UniqueFd workspace_fd(::open(workspace.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!workspace_fd) return unexpected(canary_workspace_open_error(errno));
    auto [acks, receiver] = make_ack_channel();
    ExecSpec spec{probe_id, plan.script, context.proxy_credential, context.cancel_flag};
    ExecContext exec_context{context.sandbox,     context.snapshot,
                             context.broker,      make_canary_event_sink(std::move(acks)),
                             std::move(receiver), kAckWait};
    probe_claim.reset();
    auto outcome = run_exec(policy, workspace_fd.get(), spec, *limits, exec_context);
    if (!outcome) return unexpected(outcome.error());

    // 12-13. What the script printed, then the checks on the run's result.
    add_script_observations(plan, *outcome, observations);
    // The frozen run's directories go while the canary finishes and after it.
    if (add_transaction_observations(outcome->disposition, leak_target.has_value(), observations)) {
        remove_state_dir_after(sp, "frozen", probe_id);
        remove_state_dir_after(sp, "committed", probe_id);
    }
    push_observation(observations, ProbeSpec::allow("transaction.workspace_unchanged"), ProbeOutcome::ok(),
                     holds(fingerprint_canary_tree(workspace) == fingerprint_before,
                           "the canary workspace changed during the run"));

    // 14. Close the listeners, remove what was made, judge.
    listener->reset();
    if (probe_socket) probe_socket->reset();
    cleanup.run();
    std::vector<ProbeResult> results = evaluate_probes(observations);
    if (context.proxy_credential) mask_proxy_credential(results, *context.proxy_credential);
    CanaryReport report = build_canary_report(context.sandbox.name(), std::move(results));
    report.resource_budget = context.sandbox.resource_budget();
    return report;
}

}  // namespace zenlow
