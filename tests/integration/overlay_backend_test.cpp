// The overlay strategy end to end without the sandbox: prepare, a "command"
// that changes the workspace through a read-write overlay of the run's layers
// mounted in a private user and mount namespace, freeze, and collect_changes
// through the real scan child of the built helper. Each scenario runs in a
// forked child, as the test's own user or as uid 65534.

#include "snapshot/overlay_backend.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../unit/pool_free_fork.h"
#include "../unit/snapshot_run.h"
#include "overlay_command.h"
#include "sandbox_launch.h"
#include "snapshot/scan_spec.h"
#include "snapshot/snapshot_dirs.h"
#include "sys/mounts.h"
#include "sys/child_namespaces.h"

namespace zenlow::testing {
namespace {

// Runs `body` in a forked child as `identity` with the whole scratch tree
// handed to it; the child's text is returned ("" means it passed).
std::string run_as(Identity identity, const ScratchDir& dir, const std::function<std::string()>& body) {
    // For Nobody, every entry is chowned first, then the top directory. Invoker skips both the
    // chown and the privilege drop.
    if (identity == Identity::Nobody) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            lchown(entry.path().c_str(), kNobody, kNobody);
        }
        lchown(dir.path().c_str(), kNobody, kNobody);
    }
    int fds[2];
    // The failure text is returned as the result, so the caller's EXPECT_EQ against "" reports it.
    if (pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork_without_pool_threads();
    if (pid == 0) {
        close(fds[0]);
        std::string result = "could not drop privileges";
        if (identity == Identity::Invoker ||
            (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
             setresuid(kNobody, kNobody, kNobody) == 0 &&
             // A uid change leaves the process undumpable, which makes its
             // /proc/self files root's; a helper started as this user is not.
             prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0)) {
            try {
                result = body();
            } catch (...) {
                // An exception ends the child with status 1, and the parent adds that status to
                // the returned text.
                _exit(1);  // never back into the test framework
            }
        }
        (void)!write(fds[1], result.data(), result.size());
        _exit(0);
    }
    close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<std::size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child's text is still returned, with its abnormal exit appended. The distinct _exit
    // codes from the helpers below show up here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " (child " + describe_status(status) + ")";
    return result;
}

// Any failed open or short write ends the process at once with status 3. This helper returns no
// error.
void write_text(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(3);
    close(fd);
}

// Works on SetUp's tree. The inner file is removed first because rmdir needs an empty directory.
// Each step has its own exit status, 4 to 8.
void make_changes(const std::string& merged) {
    write_text(merged + "/new.txt", "hi");
    write_text(merged + "/edit.txt", "after!");
    if (unlink((merged + "/gone.txt").c_str()) != 0) _exit(4);
    if (unlink((merged + "/olddir/inner.txt").c_str()) != 0 || rmdir((merged + "/olddir").c_str()) != 0)
        _exit(5);
    if (rename((merged + "/from.txt").c_str(), (merged + "/to.txt").c_str()) != 0) _exit(6);
    if (chmod((merged + "/mode.sh").c_str(), 0755) != 0) _exit(7);
    if (mkfifo((merged + "/p").c_str(), 0644) != 0) _exit(8);
}

// Joins paths with single spaces, in the list's order; an empty list gives "".
std::string paths_of(const std::vector<ChangedEntry>& entries) {
    std::string text;
    for (const ChangedEntry& entry : entries) text += (text.empty() ? "" : " ") + entry.path;
    return text;
}

// kind_changed is given only as a count. Each unapplied entry is written as "path: reason;".
std::string describe(const Changeset& changes) {
    std::ostringstream text;
    text << "added[" << paths_of(changes.added) << "] modified[" << paths_of(changes.modified) << "] deleted["
         << paths_of(changes.deleted) << "] kind_changed[" << changes.kind_changed.size() << "] unapplied[";
    for (const UnappliedEntry& entry : changes.unapplied) text << entry.path << ": " << entry.reason << ";";
    text << "] bytes " << changes.bytes;
    return text.str();
}

// Refuses unshare with EPERM, as a host without user namespaces would.
bool deny_user_namespaces() {
    // Loads the arch; anything other than x86_64 skips to ALLOW. Then loads the syscall number;
    // unshare jumps to the EPERM return, and every other syscall falls to ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS must be set before an unprivileged process may install a seccomp filter.
    // The filter cannot be removed and is inherited by children.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

class OverlayBackend : public ::testing::TestWithParam<Identity> {
protected:
    // GTEST_SKIP in SetUp skips the test body. "merged" is the mount point where run_command
    // exposes the workspace.
    void SetUp() override {
        if (!identity_can_run_helper(GetParam()))
            GTEST_SKIP() << "the identity cannot reach the built helper";
        run_.write("keep.txt", "unchanged");
        run_.write("edit.txt", "before");
        run_.write("gone.txt", "bye");
        run_.write("from.txt", "moving");
        run_.write("mode.sh", "#!/bin/sh\n");
        run_.make_dir("olddir");
        run_.write("olddir/inner.txt", "inner");
        run_.dir().make_dir("merged");
    }

    // prepare, the command, freeze; the failure text or "".
    std::string prepare_and_freeze(PreparedSnapshot& base, std::optional<FrozenSnapshot>& frozen) const {
        UniqueFd root = run_.open_workspace();
        auto prepared = backend_.prepare(root.get(), live_snapshot_dir(run_.state(), run_.run()),
                                         WalkLimits{}, never_cancelled());
        if (!prepared) return "prepare: " + prepared.error().message;
        base = std::move(*prepared);
        if (std::string failed = run_command(run_, run_.dir() / "merged", make_changes); !failed.empty())
            return failed;
        auto result = backend_.freeze(run_.state(), run_.run(), WalkLimits{});
        if (!result) return "freeze: " + result.error().message;
        frozen.emplace(std::move(*result));
        return "";
    }

    SnapshotRun run_;
    const OverlaySnapshotBackend backend_{ZENLOW_HELPER_PATH};
};

TEST_P(OverlayBackend, CollectsExactlyTheChangesMadeThroughTheOverlay) {
    const std::string failure = run_as(GetParam(), run_.dir(), [&]() -> std::string {
        PreparedSnapshot base;
        std::optional<FrozenSnapshot> frozen;
        if (std::string failed = prepare_and_freeze(base, frozen); !failed.empty()) return failed;
        std::string problems;
        // The frozen tree should be frozen/<run>/snapshot/upper, with no manifest and only the
        // fifo p listed as unsupported.
        if (frozen->tree != run_.frozen("snapshot/upper")) problems += "tree is " + frozen->tree + "\n";
        if (frozen->manifest) problems += "freeze made a manifest\n";
        if (frozen->unsupported != std::vector<UnsupportedPath>{{"p", UnsupportedReason::Fifo}}) {
            problems += "unexpected unsupported list\n";
        }
        auto changes = backend_.collect_changes(*frozen, base, frozen->unsupported, ChangesetLimits{});
        if (!changes) return problems + "collect_changes: " + changes.error().message;
        // bytes 24 is the size of the added and modified files: new.txt 2 ("hi") + to.txt 6
        // ("moving") + edit.txt 6 ("after!") + mode.sh 10 ("#!/bin/sh\n").
        const std::string expected =
            "added[new.txt to.txt] modified[edit.txt mode.sh] deleted[from.txt gone.txt olddir "
            "olddir/inner.txt] "
            "kind_changed[0] unapplied[p: the entry is a named pipe;] bytes 24";
        if (describe(*changes) != expected) problems += "changeset " + describe(*changes) + "\n";
        // A second scan must give an equal changeset. After scanning, the scan's work and mount
        // directories are gone, while base, upper and work remain.
        auto again = backend_.collect_changes(*frozen, base, frozen->unsupported, ChangesetLimits{});
        if (!again || !(*again == *changes)) problems += "a second collect_changes differs\n";
        if (exists(run_.live())) problems += "live/<run> remains\n";
        for (const char* kept : {"base", "snapshot/upper", "snapshot/work"}) {
            if (!exists(run_.frozen(kept))) problems += std::string("frozen/<run>/") + kept + " is missing\n";
        }
        for (const char* gone : {"scanwork", "scanmount"}) {
            if (exists(run_.frozen(gone))) problems += std::string(gone) + " remains\n";
        }
        return problems;
    });
    EXPECT_EQ(failure, "");
}

TEST_P(OverlayBackend, ScanFailuresAreReportedAndARetryStartsAfresh) {
    const std::string failure = run_as(GetParam(), run_.dir(), [&]() -> std::string {
        PreparedSnapshot base;
        std::optional<FrozenSnapshot> frozen;
        if (std::string failed = prepare_and_freeze(base, frozen); !failed.empty()) return failed;
        std::string problems;
        const std::string hidden = run_.frozen("base-away");
        // Hiding base makes the scan's overlay mount fail with ENOENT. Renaming it back and
        // retrying shows that the failed attempt left nothing that blocks a later scan.
        rename(run_.frozen("base").c_str(), hidden.c_str());
        auto missing = backend_.collect_changes(*frozen, base, frozen->unsupported, ChangesetLimits{});
        const std::string expected = "the changeset reader failed: could not mount overlay at " +
                                     run_.frozen("scanmount") + ": No such file or directory (os error 2)";
        if (missing || missing.error() != make_error(ErrorCode::Internal, expected)) {
            problems +=
                "missing base gave " + (missing ? std::string("success") : missing.error().message) + "\n";
        }
        rename(hidden.c_str(), run_.frozen("base").c_str());
        auto retried = backend_.collect_changes(*frozen, base, frozen->unsupported, ChangesetLimits{});
        if (!retried) problems += "the retry failed: " + retried.error().message + "\n";

        // Installed last because the filter stays on this child for good. With unshare refused,
        // the changeset reader cannot start at all.
        if (!deny_user_namespaces()) return problems + "could not install the seccomp filter";
        auto denied = backend_.collect_changes(*frozen, base, frozen->unsupported, ChangesetLimits{});
        if (denied || denied.error() != make_error(ErrorCode::Internal,
                                                   "could not start the changeset reader: Operation not "
                                                   "permitted (os error 1)")) {
            problems +=
                "denied namespaces gave " + (denied ? std::string("success") : denied.error().message);
        }
        return problems;
    });
    EXPECT_EQ(failure, "");
}

TEST_P(OverlayBackend, WhiteoutsAreNotListedButOtherDevicesAre) {
    // Device nodes need root: the upper layer is written directly, as the
    // command's overlay would have left it.
    if (GetParam() == Identity::Nobody) GTEST_SKIP() << "an ordinary user cannot make device nodes";
    UniqueFd root = run_.open_workspace();
    auto base = backend_.prepare(root.get(), live_snapshot_dir(run_.state(), run_.run()), WalkLimits{},
                                 never_cancelled());
    ASSERT_TRUE(base) << base.error().message;
    const std::string upper = live_snapshot_dir(run_.state(), run_.run()) + "/upper";
    // A character device with numbers 0,0 in the upper layer is the overlay form of a deletion. It
    // reads as gone.txt deleted and is not listed as unsupported; any other device, here null, is
    // listed as Device.
    ASSERT_EQ(mknod((upper + "/gone.txt").c_str(), S_IFCHR, makedev(0, 0)), 0);
    ASSERT_EQ(mknod((upper + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    auto frozen = backend_.freeze(run_.state(), run_.run(), WalkLimits{});
    ASSERT_TRUE(frozen) << frozen.error().message;
    EXPECT_EQ(frozen->unsupported, (std::vector<UnsupportedPath>{{"null", UnsupportedReason::Device}}));
    auto changes = backend_.collect_changes(*frozen, *base, frozen->unsupported, ChangesetLimits{});
    ASSERT_TRUE(changes) << changes.error().message;
    EXPECT_EQ(paths_of(changes->deleted), "gone.txt");
}

TEST_P(OverlayBackend, AScratchParentThatMountOptionsCannotCarryIsRefused) {
    // The scratch tree's name contains a comma, which the overlay mount options cannot carry.
    // prepare refuses with kUnusableOverlayLayerPath and leaves live/ empty.
    SnapshotRun run("S,x");
    const std::string failure = run_as(GetParam(), run.dir(), [&]() -> std::string {
        UniqueFd root = run.open_workspace();
        auto base = backend_.prepare(root.get(), live_snapshot_dir(run.state(), run.run()), WalkLimits{},
                                     never_cancelled());
        if (base) return "prepare succeeded";
        if (base.error() != make_error(ErrorCode::Internal, kUnusableOverlayLayerPath))
            return base.error().message;
        if (!std::filesystem::is_empty(run.live())) return "prepare created something";
        return "";
    });
    EXPECT_EQ(failure, "");
}

TEST(OverlayBackendText, DescribesItself) {
    EXPECT_EQ(OverlaySnapshotBackend("x").describe(),
              "a private copy of the workspace with an overlay for changes");
}

// Every OverlayBackend test runs as the invoking user and as kNobody.
INSTANTIATE_TEST_SUITE_P(Identities, OverlayBackend, ::testing::Values(Identity::Invoker, Identity::Nobody));

}  // namespace
}  // namespace zenlow::testing
