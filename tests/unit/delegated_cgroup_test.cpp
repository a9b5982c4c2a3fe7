/*
 * Tests the helpers for placing a shell run in a delegated cgroup v2 group: parsing a membership
 * listing, naming groups, and setting one up or caching why setup fell back. The setup test first
 * passes CgroupPaths made of a membership file and a plain temporary directory to reach the
 * fallback paths, then tries the real /sys/fs/cgroup, where only the no-change outcome is checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "shell/sandbox/cgroup.h"

namespace zenlow {
namespace {

namespace fs = std::filesystem;

// Only the line starting 0:: is used, CR LF endings included; a path with a .. component or not
// starting with / gives nullopt, empty and . components pass through unchanged, a malformed 0:
// line is skipped, and no 0:: line gives nullopt.
TEST(DelegatedCgroup, MembershipIsTheUnifiedLineWithoutParentComponents) {
    struct Case {
        const char* listing;
        std::optional<std::string> path;
    } cases[] = {
        {"0::/\n", "/"},
        {"12:pids:/x\r\n0::/a/b\r\n", "/a/b"},
        {"4:memory:/process_api\n1:name=systemd:/\n", std::nullopt},
        {"0::/../x\n", std::nullopt},
        {"0::./x\n", std::nullopt},
        {"0::/a//b/./c\n", "/a//b/./c"},
        {"0:\n0::/later\n", "/later"},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(cgroup_membership_path(c.listing), c.path) << c.listing;
}

// The counter is per process and grows on each call, so these expectations hold only when nothing
// earlier in this process asked for a name.
TEST(DelegatedCgroup, NamesCountFromOneWithinTheProcess) {
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(next_delegated_cgroup_name("exec-abc"), "zenlow-exec-abc-" + pid + "-1");
    EXPECT_EQ(next_delegated_cgroup_name("exec-abc"), "zenlow-exec-abc-" + pid + "-2");
    EXPECT_EQ(next_delegated_cgroup_name("exec-abc"), "zenlow-exec-abc-" + pid + "-3");
}

std::set<std::string> listing(const std::string& dir) {
    std::set<std::string> names;
    // Collects file names so a directory's contents can be compared before and after setup.
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

TEST(DelegatedCgroup, FallsBackWithoutABudgetOrACgroup2Parent) {
    char pattern[] = "/var/tmp/zenlow-cgroup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string fixture = pattern;
    std::ofstream(fixture + "/membership") << "0::/\n";
    const CgroupPaths plain_directory{fixture + "/membership", fixture};

    ValidatedShellPolicy policy;
    ResourceBudgetCache cache;
    EXPECT_EQ(cache.load(), std::nullopt);
    // With no memory budget in the policy, setup returns nullopt and caches the fallback reason.
    const ResourceBudget fallback{kCgroupBudgetFallback, false};
    EXPECT_EQ(setup_delegated_cgroup(policy, "run-1", cache, plain_directory), std::nullopt);
    EXPECT_EQ(cache.load()->reason, fallback.reason);

    // A tmpfs or any other directory would take plain files where control
    // files should be.
    policy.memory_max_bytes = 1 << 30;
    EXPECT_EQ(setup_delegated_cgroup(policy, "run-1", cache, plain_directory), std::nullopt);
    EXPECT_EQ(listing(fixture), std::set<std::string>{"membership"});
    // The cache records that no cgroup was used for this run.
    EXPECT_FALSE(cache.load()->cgroup_used);

    const auto before = listing("/sys/fs/cgroup");
    const bool made = setup_delegated_cgroup(policy, "run-1", cache).has_value();
    // On a host that does not allow delegation, setup must leave the real hierarchy's listing
    // unchanged and cache the fallback reason.
    if (!made) {
        EXPECT_EQ(listing("/sys/fs/cgroup"), before);
        EXPECT_EQ(cache.load()->reason, fallback.reason);
    }
    fs::remove_all(fixture);
}

}  // namespace
}  // namespace zenlow
