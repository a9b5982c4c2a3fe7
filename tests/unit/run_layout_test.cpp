/*
 * Exercises how one shell run is laid out and bounded. exec_limits_from_timeout turns an optional
 * timeout into a set of resource limits, and the path helpers place each run under the live,
 * frozen, committed and unapplied areas of the state root. prepare_run_layout validates the exec
 * id and credential before building a RunLayout, and validate_launch_inputs rechecks a layout
 * against the policy. create_snapshot_dir makes the on-disk run directories, but only after
 * create_state_dirs has made live, since it does not create live itself.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/exec/exec_limits.h"
#include "shell/exec/run_layout.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/snapshot_dirs.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::TempTree;

// Builds an already-validated policy directly, skipping validate_shell_policy, so the scratch
// parent need not exist. A proxy port is set only with network on, matching what validation keeps.
ValidatedShellPolicy policy_at(const std::string& scratch_parent, bool allow_network) {
    ValidatedShellPolicy policy;
    policy.scratch_parent = scratch_parent;
    policy.allow_network = allow_network;
    if (allow_network) policy.egress_proxy_port = 3128;
    return policy;
}

TEST(ExecLimits, FromTimeout) {
    const struct {
        std::optional<std::uint64_t> timeout_ms;
        std::string message;  // empty: accepted
        std::uint64_t timeout;
        std::uint64_t cpu_seconds;
    } cases[] = {
        {std::nullopt, "", 120000, 240},
        {0, kTimeoutNotPositive, 0, 0},
        {1, "", 1, 1},
        {999, "", 999, 1},
        {1999, "", 1999, 2},
        {600000, "", 600000, 1200},
        {600001, kTimeoutTooLong, 0, 0},
    };
    // An absent timeout defaults to 120000 ms, and 0 or anything over 600000 ms is refused.
    // Timeouts under one second still get 1 CPU second, and 1999 ms gets 2.
    for (const auto& c : cases) {
        const auto limits = exec_limits_from_timeout(c.timeout_ms);
        const auto label = c.timeout_ms ? std::to_string(*c.timeout_ms) : "absent";
        if (!c.message.empty()) {
            ASSERT_FALSE(limits.has_value()) << label;
            EXPECT_EQ(limits.error(), c.message) << label;
            continue;
        }
        // The streamed label and error are evaluated only when an assertion fails, so error() is
        // never called on a success here.
        ASSERT_TRUE(limits.has_value()) << label;
        EXPECT_EQ(limits->timeout.count(), static_cast<std::int64_t>(c.timeout)) << label;
        // Only the CPU-seconds field depends on the timeout. Every other limit is a constant
        // checked for each accepted row.
        EXPECT_EQ(limits->limits, (LimitSpec{2048, 1024, std::nullopt, c.cpu_seconds, 1073741824, 0})) << label;
        EXPECT_EQ(limits->max_output_bytes, 1048576u);
        EXPECT_EQ(limits->walk.max_entries, 250000u);
        EXPECT_EQ(limits->walk.max_bytes, 4294967296u);
        EXPECT_EQ(limits->changeset, (ChangesetLimits{50000, 4294967296u, 536870912u}));
    }
}

TEST(RunLayout, PathsOfOneRun) {
    // Each helper joins the state root, an area name and the exec id. A trailing slash on the
    // root, as in committed_dir's "/s/", does not produce a double slash.
    EXPECT_EQ(live_snapshot_dir("/s", "exec-1"), "/s/live/exec-1/snapshot");
    EXPECT_EQ(live_scratch_dir("/s", "exec-1"), "/s/live/exec-1/scratch");
    EXPECT_EQ(frozen_dir("/s", "exec-1"), "/s/frozen/exec-1");
    EXPECT_EQ(committed_dir("/s/", "exec-1"), "/s/committed/exec-1");
    EXPECT_EQ(unapplied_exec_dir("/s", "exec-1"), "/s/unapplied/exec-1");

    // The credential is kept as given; "tok_1-A" shows that '_' is allowed in a credential
    // although the id check refuses it.
    const auto layout = prepare_run_layout(policy_at("/s", true), "exec-abc", std::string("tok_1-A"));
    ASSERT_TRUE(layout.has_value()) << layout.error();
    EXPECT_EQ(*layout, (RunLayout{"exec-abc", "/s/live/exec-abc/snapshot", "/s/live/exec-abc/scratch",
                                  std::string("tok_1-A")}));
}

TEST(RunLayout, ExecIdAndCredentialRefusals) {
    const struct {
        std::string exec_id;
        bool network;
        std::optional<std::string> credential;
        std::string message;  // empty: accepted
    } cases[] = {
        {"a", false, std::nullopt, ""},
        {std::string(64, 'x'), false, std::nullopt, ""},
        {"exec-", false, std::nullopt, ""},
        {std::string(65, 'x'), false, std::nullopt, kInvalidRunIdentifier},
        {"", false, std::nullopt, kInvalidRunIdentifier},
        {"a_b", false, std::nullopt, kInvalidRunIdentifier},
        {"a.b", false, std::nullopt, kInvalidRunIdentifier},
        {"..", false, std::nullopt, kInvalidRunIdentifier},
        {"a/b", false, std::nullopt, kInvalidRunIdentifier},
        {"x", false, std::string("token"), kCredentialWithoutNetwork},
        {"x", false, std::string(""), kCredentialWithoutNetwork},
        {"x", true, std::string(""), kMalformedCredential},
        {"x", true, std::string(129, 't'), kMalformedCredential},
        {"x", true, std::string("to ken"), kMalformedCredential},
        {"x", true, std::string(128, 't'), ""},
    };
    // Exec ids of 1 to 64 characters made of letters and '-' are accepted, while '_', '.', '/' and
    // the empty id are refused. A credential is refused outright without network, and with network
    // it must be non-empty, at most 128 characters and free of spaces.
    for (const auto& c : cases) {
        const auto layout = prepare_run_layout(policy_at("/s", c.network), c.exec_id, c.credential);
        if (c.message.empty()) {
            // layout.error() in the message is evaluated only if the expectation fails, so it is
            // never called on a success.
            EXPECT_TRUE(layout.has_value()) << c.exec_id << ": " << layout.error();
        } else {
            ASSERT_FALSE(layout.has_value()) << c.exec_id;
            EXPECT_EQ(layout.error(), c.message) << c.exec_id;
        }
    }
}

TEST(RunLayout, LaunchInputsStayInTheLiveArea) {
    const auto policy = policy_at("/s", false);
    const struct {
        RunLayout layout;
        std::string message;
    } cases[] = {
        {{"x", "/s/live/x/snapshot", "/s/live/x/scratch", std::nullopt}, ""},
        {{"x", "/s/live/x", "/s/live/x/scratch", std::nullopt}, ""},
        {{"x", "/s/live/y/snapshot", "/s/live/x/scratch", std::nullopt}, kLaunchDirOutsideLiveArea},
        {{"x", "/s/live/x/snapshot", "/s/live/x2/scratch", std::nullopt}, kLaunchDirOutsideLiveArea},
        {{"x", "/s/live/x/../../etc", "/s/live/x/scratch", std::nullopt}, kLaunchDirOutsideLiveArea},
        {{"x", "/s/live/x/a", "/s/live/x//a/", std::nullopt}, kLaunchDirsNotDistinct},
        {{"x_", "/s/live/x_/a", "/s/live/x_/b", std::nullopt}, kInvalidRunIdentifier},
    };
    // The snapshot dir may be the run directory itself, but both dirs must lie within live/<exec
    // id>. A sibling run such as y or x2, or a path with "..", is refused. "x//a/" and "x/a" count
    // as the same dir, and the exec id is rechecked, so "x_" fails even with otherwise consistent
    // paths.
    for (const auto& c : cases) {
        const auto checked = validate_launch_inputs(c.layout, policy);
        if (c.message.empty()) {
            EXPECT_TRUE(checked.has_value()) << c.layout.snapshot_dir << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked.has_value()) << c.layout.snapshot_dir;
            EXPECT_EQ(checked.error(), c.message) << c.layout.snapshot_dir;
        }
    }
}

TEST(CreateSnapshotDir, CreatesTheRunDirectoriesAndRefusesAnExistingSnapshot) {
    TempTree tree;
    ASSERT_TRUE(create_state_dirs(tree.path()).has_value());
    const auto policy = policy_at(tree.path(), false);

    const auto fresh = prepare_run_layout(policy, "fresh", std::nullopt).value();
    // The first call creates live/fresh and the scratch dir, both with mode exactly 0700, as the
    // loop below checks.
    ASSERT_TRUE(create_snapshot_dir(fresh, tree.path()).has_value());
    for (const std::string& dir : {tree / "live/fresh", fresh.scratch_dir}) {
        struct stat st;
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
    // An existing run directory without a snapshot is accepted.
    EXPECT_TRUE(create_snapshot_dir(fresh, tree.path()).has_value());

    const auto as_file = prepare_run_layout(policy, "file", std::nullopt).value();
    tree.mkdir("live/file");
    // A snapshot entry that already exists is refused whether it is a plain file or, below, a
    // symlink to an existing directory, so the link does not count as an acceptable directory.
    tree.write("live/file/snapshot", "");
    EXPECT_EQ(create_snapshot_dir(as_file, tree.path()).error(), kSnapshotDirExists);

    const auto as_link = prepare_run_layout(policy, "link", std::nullopt).value();
    tree.mkdir("live/link");
    tree.symlink(tree.path(), "live/link/snapshot");
    EXPECT_EQ(create_snapshot_dir(as_link, tree.path()).error(), kSnapshotDirExists);

    // live/ itself is not recreated (the state directories are gone here).
    TempTree other;
    // other has no state directories, so creating live/lost fails on its missing parent. The error
    // names the full path with the strerror text and errno.
    const auto lost = prepare_run_layout(policy_at(other.path(), false), "lost", std::nullopt).value();
    EXPECT_EQ(create_snapshot_dir(lost, other.path()).error(),
              "could not create " + other.path() + "/live/lost: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zenlow
