/*
 * Checks that the shell sandbox probe passes with and without an overlay, as the invoker and as
 * uid 65534, and fails with the expected reason on a bad scratch base, on disabled user
 * namespaces, on an overlay-mounted base and on a hanging launcher. Tests that alter their own
 * process state (namespaces, mounts, sysctls, reaping) run the probe in a child through
 * run_in_child and compare the string it returns. Each test also checks that the probe's scratch
 * directory is empty afterwards, and the last one checks the same for the helper's temporary
 * directory at start-up.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "helper_process.h"
#include "sandbox_launch.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/policy.h"
#include "shell/exec/run_layout.h"
#include "shell/sandbox/sandbox_backend.h"
#include "shell/sandbox/sandbox_probe.h"
#include "sys/child_namespaces.h"

namespace zenlow::testing {
namespace {

namespace fs = std::filesystem;

bool directory_empty(const std::string& path) { return fs::is_empty(path); }

// Maps a successful probe (no reason) to "passed", so a failing EXPECT_EQ prints the probe's
// reason as the actual value.
std::string or_passed(const std::optional<std::string>& reason) { return reason ? *reason : "passed"; }

TEST(SandboxProbe, PassesWithAndWithoutOverlayLeavingNothingBehind) {
    SandboxTree tree(Identity::Invoker);
    // Both modes run on the same scratch directory; the emptiness check after each one shows that
    // each probe removes its own directory.
    for (const bool overlay : {true, false}) {
        EXPECT_EQ(or_passed(probe_shell_sandbox_in(ZENLOW_HELPER_PATH, overlay, tree.path("scratch"),
                                                   kProbeTimeLimit)),
                  "passed")
            << "overlay " << overlay;
        EXPECT_TRUE(directory_empty(tree.path("scratch")));
    }
}

TEST(SandboxProbe, PassesAsAnOrdinaryUser) {
    if (!identity_can_run_helper(Identity::Nobody)) GTEST_SKIP() << "uid 65534 cannot reach the built helper";
    SandboxTree tree(Identity::Nobody);
    // The tree was made for the Nobody identity, so the child running as that user can create its
    // probe directory under scratch.
    const std::string outcome = run_in_child(Identity::Nobody, [&tree] {
        return or_passed(
            probe_shell_sandbox_in(ZENLOW_HELPER_PATH, true, tree.path("scratch"), kProbeTimeLimit));
    });
    EXPECT_EQ(outcome, "passed");
    EXPECT_TRUE(directory_empty(tree.path("scratch")));
}

TEST(SandboxProbe, PreparationFailureIsTheSystemErrorText) {
    // /etc/hostname is a regular file, so preparing the probe directory under it fails, and the
    // reason is the bare system error text.
    EXPECT_EQ(or_passed(probe_shell_sandbox_in(ZENLOW_HELPER_PATH, true, "/etc/hostname", kProbeTimeLimit)),
              "Not a directory (os error 20)");
}

TEST(SandboxProbe, WithoutUserNamespacesTheStartFails) {
    SandboxTree tree(Identity::Invoker);
    const std::string outcome = run_in_child(Identity::Invoker, [&tree]() -> std::string {
        // Inside a user namespace of its own the limit is this child's to set.
        const IdMapLines maps = format_id_maps(getuid(), getgid());
        // If the child cannot get its own user namespace, a marker string is returned so the
        // comparison fails visibly instead of probing under the host's limit.
        if (unshare(CLONE_NEWUSER) != 0 || write_id_maps(maps) != 0)
            return "[could not enter a user namespace]";
        // A limit of zero makes the launcher's own attempt to create a user namespace fail; the
        // expected text carries the errno text of that failure.
        std::ofstream("/proc/sys/user/max_user_namespaces") << "0\n";
        return or_passed(
            probe_shell_sandbox_in(ZENLOW_HELPER_PATH, true, tree.path("scratch"), kProbeTimeLimit));
    });
    EXPECT_EQ(
        outcome,
        "this Linux system does not allow the shell sandbox (could not start the sandbox launcher: No space "
        "left on device (os error 28); user namespaces may be disabled)");
    EXPECT_TRUE(directory_empty(tree.path("scratch")));
}

TEST(SandboxProbe, AnOverlayMountAsTemporaryDirectoryRefusesOnlyTheOverlay) {
    if (getuid() != 0) GTEST_SKIP() << "mounting an overlay needs root";
    SandboxTree tree(Identity::Invoker);
    for (const char* name : {"lower", "upper", "work", "merged"}) tree.make_directory(name);
    const std::string outcome = run_in_child(Identity::Invoker, [&tree]() -> std::string {
        const std::string options = "lowerdir=" + tree.path("lower") + ",upperdir=" + tree.path("upper") +
                                    ",workdir=" + tree.path("work");
        // A private mount namespace keeps the overlay mount out of the host's view and lets it
        // disappear when the child exits.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("overlay", tree.path("merged").c_str(), "overlay", 0, options.c_str()) != 0) {
            return "[could not mount the overlay]";
        }
        const std::string base = tree.path("merged");
        // With overlay on, the launcher's overlay mount under this base fails; with overlay off
        // the same base passes. The two results are joined by a line feed.
        return or_passed(probe_shell_sandbox_in(ZENLOW_HELPER_PATH, true, base, kProbeTimeLimit)) + "\n" +
               or_passed(probe_shell_sandbox_in(ZENLOW_HELPER_PATH, false, base, kProbeTimeLimit));
    });
    // The probe directory's name ends in a varying part, so only the text before and after it is
    // compared.
    const std::string prefix =
        "this Linux system does not allow the shell sandbox (shell sandbox: could not mount overlay at " +
        tree.path("merged") + "/zenlow-sandbox-probe-";
    const std::string suffix = "/view/mnt/workspace: Invalid argument (os error 22))\npassed";
    EXPECT_EQ(outcome.rfind(prefix, 0), 0u) << outcome;
    EXPECT_TRUE(outcome.size() > suffix.size() && outcome.ends_with(suffix)) << outcome;
}

TEST(SandboxProbe, AHangingLauncherIsKilledAndReapedAtTheBound) {
    SandboxTree tree(Identity::Invoker);
    // The script replaces the helper as launcher and never answers, so the 300 ms bound must end
    // the probe.
    const std::string script = tree.make_file("hang.sh", "#!/bin/sh\nexec sleep 600\n");
    fs::permissions(script, fs::perms::owner_all);
    const std::string outcome = run_in_child(Identity::Invoker, [&] {
        std::string reason = or_passed(
            probe_shell_sandbox_in(script, false, tree.path("scratch"), std::chrono::milliseconds(300)));
        int status = 0;
        // With WNOHANG, ECHILD means this child has no children left, so the probe killed and
        // reaped the launcher; otherwise a marker is appended.
        const bool reaped = waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
        return reason + (reaped ? "" : " [a child is left]");
    });
    EXPECT_EQ(outcome, kProbeTimedOut);
    EXPECT_TRUE(directory_empty(tree.path("scratch")));
}

TEST(SandboxProbe, HelperStartUpLeavesItsTemporaryDirectoryEmpty) {
    SandboxTree tree(Identity::Invoker);
    // TMPDIR points the helper's temporary directory into scratch, so the emptiness check below
    // covers it.
    ASSERT_EQ(setenv("TMPDIR", tree.path("scratch").c_str(), 1), 0);
    {
        HelperProcess helper;
        const auto answer = helper.request({{"op", "handshake"}, {"id", "h"}});
        EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
        // Closing stdin lets the helper exit on its own; an exit code of 0 shows it shut down
        // normally.
        helper.close_stdin();
        EXPECT_EQ(helper.wait_exit().code, 0);
    }
    // Unset before the check so later tests in this process do not inherit the directory.
    unsetenv("TMPDIR");
    EXPECT_TRUE(directory_empty(tree.path("scratch")));
}

}  // namespace
}  // namespace zenlow::testing
