/*
 * Implements the namespace sandbox backend: it builds one command's LaunchSpec from the policy,
 * run layout and request, makes the directories the launcher needs, sets up the command's cgroup
 * and starts the launcher, wrapping the result in a LinuxCommand. start_command checks the inputs
 * and path characters before touching the disk, and creates the cgroup before the launcher so the
 * child can be placed in it. probe runs a trial command through the same launcher executable.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/path_components.h"
#include "common/system_error.h"
#include "shell/sandbox/launcher_spawn.h"
#include "shell/sandbox/sandbox_backend.h"
#include "shell/sandbox/sandbox_probe.h"
#include "snapshot/overlay_backend.h"
#include "snapshot/snapshot_dirs.h"

namespace zenlow {
namespace {

// stat follows symbolic links, so a link to a directory counts as a directory.
bool sandbox_is_directory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The path without its last component, or none at the top.
std::optional<std::string> parent_of(const std::string& path) {
    // Example: "/a/b/" trims to "/a/b" and gives "/a"; "/a" gives "/"; "/" and "a" give none, so
    // the recursion in make_directories stops there.
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    const std::size_t slash = trimmed.find_last_of('/');
    if (slash == std::string_view::npos || trimmed == "/") return std::nullopt;
    return std::string(slash == 0 ? "/" : trimmed.substr(0, slash));
}

// mkdir with every missing parent: a missing parent is made first, any
// other failure stands unless a directory is there now. 0 or the error.
int make_directories(const std::string& path, mode_t mode) {
    // The recursion climbs only on ENOENT and only while a parent exists, then retries this level
    // once the parents are made.
    if (::mkdir(path.c_str(), mode) == 0) return 0;
    int error_number = errno;
    if (error_number == ENOENT) {
        const auto parent = parent_of(path);
        if (parent) {
            if (int failed = make_directories(*parent, mode)) return failed;
            if (::mkdir(path.c_str(), mode) == 0) return 0;
            error_number = errno;
        }
    }
    // An EEXIST from a racing creator ends as success here, while an existing file that is not a
    // directory still returns the error.
    return sandbox_is_directory(path) ? 0 : error_number;
}

// The first protected path, the scratch parent or the workspace root that fails rejects the start
// with kUnsafeSandboxPath.
bool usable_sandbox_paths(const ValidatedShellPolicy& policy) {
    for (const std::string& path : policy.protected_paths) {
        if (!usable_as_overlay_layer(path)) return false;
    }
    return usable_as_overlay_layer(policy.scratch_parent) && usable_as_overlay_layer(policy.workspace_root);
}

}  // namespace

LaunchSpec assemble_launch_spec(const ValidatedShellPolicy& policy, const RunLayout& layout,
                                const ProgramRequest& program, const CommandEnvironment& environment,
                                const ExecLimits& limits, bool overlay) {
    LaunchSpec spec;
    // A shell command becomes the policy's shell with the command text; an executable program is
    // copied as given.
    if (const auto* shell = std::get_if<ShellCommand>(&program)) {
        spec.program = ShellProgram{policy.shell, shell->command};
    } else {
        spec.program = std::get<ExecutableProgram>(program);
    }
    spec.env.assign(environment.begin(), environment.end());
    spec.workspace_root = policy.workspace_root;
    for (const std::string& path : policy.protected_paths) {
        // The workspace root is left out of the read-deny list even when it is listed as
        // protected, so the command is not denied its own workspace.
        if (!paths_equal(path, policy.workspace_root)) spec.read_deny.push_back(path);
    }
    const std::string live = run_dir(policy.scratch_parent, "live", layout.exec_id);
    const std::string base = join_path(live, "base");
    // The overlay is used only when the backend was built with one and the run's base directory
    // exists; otherwise the working copy is a plain directory that start_command creates.
    if (overlay && sandbox_is_directory(base)) {
        spec.overlay = OverlayLayers{base, join_path(layout.snapshot_dir, "upper"),
                                     join_path(layout.snapshot_dir, "work")};
    }
    spec.working_copy = layout.snapshot_dir;
    spec.scratch_dir = layout.scratch_dir;
    spec.view_dir = join_path(live, "view");
    // Network needs both a proxy credential in the layout and the policy's permission; with either
    // missing no port is set and no broker is started.
    spec.network = layout.proxy_credential.has_value() && policy.allow_network;
    // The forwarder listens where the command's proxy variables point.
    if (spec.network) spec.egress_proxy_port = policy.egress_proxy_port;
    spec.limits = limits.limits;
    // The helper's own ids, from which the launcher's user namespace id maps are formatted.
    spec.uid = ::getuid();
    spec.gid = ::getgid();
    return spec;
}

std::optional<std::string> LinuxNamespacesSandbox::probe() const {
    return probe_shell_sandbox(executable_, overlay_);
}

ErrorResult<std::unique_ptr<CommandHandle>> LinuxNamespacesSandbox::start_command(
    const ValidatedShellPolicy& policy, const RunLayout& layout, const ProgramRequest& program,
    const CommandEnvironment& environment, const ExecLimits& limits) {
    // Validation comes before any directory is made, so a rejected request leaves nothing on disk.
    if (auto checked = validate_launch_inputs(layout, policy); !checked) {
        return unexpected(make_error(ErrorCode::InvalidArguments, std::move(checked).error()));
    }
    if (!usable_sandbox_paths(policy))
        return unexpected(make_error(ErrorCode::InvalidArguments, kUnsafeSandboxPath));

    const LaunchSpec spec = assemble_launch_spec(policy, layout, program, environment, limits, overlay_);
    // The view anchor is always made, the working copy only without an overlay; the 0777 mode is
    // reduced by the process umask.
    if (int failed = make_directories(spec.view_dir, 0777)) {
        return unexpected(internal_error("could not create the view anchor", failed));
    }
    if (!spec.overlay) {
        if (int failed = make_directories(spec.working_copy, 0777)) {
            return unexpected(internal_error("could not create the working copy", failed));
        }
    }

    // Set up before the spawn so the launcher is started inside it; when no cgroup is available
    // the start still goes ahead without one.
    auto cgroup = setup_delegated_cgroup(policy, layout.exec_id, budget_cache_, cgroup_paths_);
    // A failed start drops the cgroup, which kills and removes it.
    auto started = spawn_sandbox_launcher(executable_, spec, layout.exec_id, policy.egress_proxy_port,
                                          cgroup ? &*cgroup : nullptr, brokers_.get());
    if (!started) return unexpected(std::move(started).error());
    // The cgroup moves into the handle, which from here owns its kill and removal.
    return std::unique_ptr<CommandHandle>(std::make_unique<LinuxCommand>(
        started->pid, std::move(started->stdout_fd), std::move(started->stderr_fd), std::move(cgroup)));
}

}  // namespace zenlow
