#pragma once

// A "command" for the overlay strategy without the sandbox: the run's live
// layers mounted read-write in a private user and mount namespace.

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../unit/pool_free_fork.h"
#include "../unit/snapshot_run.h"
#include "sandbox_launch.h"
#include "snapshot/scan_spec.h"
#include "snapshot/snapshot_dirs.h"
#include "sys/mounts.h"
#include "sys/child_namespaces.h"

namespace zenlow::testing {

// Mounts the live layers read-write at `merged` in namespaces of its own and
// runs `change` there, in a child so the mount ends with it. The failure
// text, or "".
inline std::string run_command(const SnapshotRun& run, const std::string& merged,
                               const std::function<void(const std::string&)>& change) {
    const IdMapLines lines = format_id_maps(getuid(), getgid());
    const std::string snapshot = live_snapshot_dir(run.state(), run.run());
    const std::string options = overlay_mount_options(run.live("base"), snapshot + "/upper", snapshot + "/work");
    const pid_t pid = fork_without_pool_threads();
    if (pid == 0) {
        if (int failed = enter_scan_namespaces(lines); failed != 0) _exit(10 + failed % 100);
        if (!make_mounts_private()) _exit(2);
        if (!mount_filesystem("overlay", merged, "overlay", MS_NOSUID | MS_NODEV, options)) _exit(3);
        change(merged);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the command failed: " + describe_status(status);
}

}  // namespace zenlow::testing
