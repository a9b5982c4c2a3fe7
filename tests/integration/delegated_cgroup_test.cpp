/*
 * Integration tests for delegated cgroup budgets, run only as root on a mounted cgroup2 hierarchy.
 * Two tests call setup_delegated_cgroup at the hierarchy root and are chosen by whether pids and
 * memory are enabled for its children. Without them, no cgroup is left behind and the cache
 * records the fallback reason. With them, the limits are written and the cgroup is gone once the
 * returned value is destroyed. The third test makes its own cgroup, starts a long sleep inside it,
 * and checks that killing the handle also reaches an outside process moved into that cgroup, and
 * that reaping removes the cgroup.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "sandbox_launch.h"
#include "shell/sandbox/command_handle.h"
#include "shell/sandbox/launcher_spawn.h"

namespace zenlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened yields an empty string.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_cgroup2(const std::string& path) {
    struct statfs status {};
    // A failed statfs counts as not cgroup2, so an unmounted candidate is skipped.
    return statfs(path.c_str(), &status) == 0 && status.f_type == CGROUP2_SUPER_MAGIC;
}

// A cgroup2 hierarchy this test may make cgroups in, or why there is none.
std::string cgroup2_root(std::string& reason) {
    if (getuid() != 0) {
        reason = "making cgroups needs root";
        return "";
    }
    // Candidates are checked in order, and the first on cgroup2 is used.
    for (const char* candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        if (is_cgroup2(candidate)) return candidate;
    }
    reason = "no cgroup2 hierarchy is mounted";
    return "";
}

bool controllers_enabled(const std::string& root) {
    const std::string enabled = read_text(root + "/cgroup.subtree_control");
    // This is a plain substring check, and both controllers must be listed for a child cgroup to
    // get pids.max and memory.max.
    return enabled.find("pids") != std::string::npos && enabled.find("memory") != std::string::npos;
}

// A membership file naming the hierarchy's root as the helper's cgroup.
struct Membership {
    // "0::/" is the cgroup2 line of /proc/<pid>/cgroup. It places the helper at the hierarchy
    // root, so the new cgroup is made directly under root.
    Membership() : tree(Identity::Invoker) { file = tree.make_file("membership", "0::/\n"); }
    SandboxTree tree;
    std::string file;
};

TEST(DelegatedCgroupHierarchy, AHalfMadeCgroupIsRemoved) {
    std::string reason;
    const std::string root = cgroup2_root(reason);
    if (root.empty()) GTEST_SKIP() << reason;
    if (controllers_enabled(root)) GTEST_SKIP() << "pids and memory are enabled for children of " << root;
    Membership membership;
    ValidatedShellPolicy policy;
    // 1 << 30 is 1073741824, the value memory.max must hold when the controllers are enabled.
    policy.memory_max_bytes = 1 << 30;
    ResourceBudgetCache cache;
    const auto made = setup_delegated_cgroup(policy, "run-1", cache, {membership.file, root});
    EXPECT_FALSE(made.has_value());
    EXPECT_EQ(cache.load()->reason, kCgroupBudgetFallback);
    // rfind(prefix, 0) returns 0 only when a name starts with zenlow-run-1-<pid>, so any such
    // leftover fails.
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().rfind("zenlow-run-1-" + std::to_string(getpid()), 0),
                  std::string::npos)
            << entry.path();
    }
}

TEST(DelegatedCgroupHierarchy, ABudgetWhereTheControllersAreEnabled) {
    std::string reason;
    const std::string root = cgroup2_root(reason);
    if (root.empty()) GTEST_SKIP() << reason;
    if (!controllers_enabled(root))
        GTEST_SKIP() << "pids and memory are not enabled for children of " << root;
    Membership membership;
    ValidatedShellPolicy policy;
    policy.memory_max_bytes = 1 << 30;
    ResourceBudgetCache cache;
    std::string path;
    {
        auto made = setup_delegated_cgroup(policy, "run-1", cache, {membership.file, root});
        ASSERT_TRUE(made.has_value());
        path = made->path();
        // The test never sets 256, so it comes from setup_delegated_cgroup or the policy's
        // defaults.
        EXPECT_EQ(read_text(path + "/pids.max"), "256\n");
        EXPECT_EQ(read_text(path + "/memory.max"), "1073741824\n");
        EXPECT_TRUE(cache.load()->cgroup_used);
        EXPECT_EQ(cache.load()->reason, kCgroupBudgetActive);
    }
    // Leaving the block destroyed made, and that must remove the cgroup directory.
    EXPECT_FALSE(fs::exists(path));
}

TEST(DelegatedCgroupHierarchy, TheCommandLivesInItsCgroupWhichEndsWithIt) {
    std::string reason;
    const std::string root = cgroup2_root(reason);
    if (root.empty()) GTEST_SKIP() << reason;
    const std::string path = root + "/zenlow-test-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    // This write descriptor to cgroup.procs goes to spawn_sandbox_launcher through
    // DelegatedCgroup.
    UniqueFd procs(open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(procs);
    SandboxTree tree(Identity::Invoker);
    DelegatedCgroup cgroup(path, std::move(procs));
    auto started = spawn_sandbox_launcher(ZENLOW_HELPER_PATH, shell_spec(tree, "sleep 600"), std::nullopt,
                                          std::nullopt, &cgroup);
    ASSERT_TRUE(started) << started.error().message;
    LinuxCommand handle(started->pid, std::move(started->stdout_fd), std::move(started->stderr_fd),
                        std::move(cgroup));
    EXPECT_TRUE(handle.cgroup_used());
    const std::string relative = path.substr(root.size());
    // With root /sys/fs/cgroup, the line must contain 0::/zenlow-test-<pid>.
    EXPECT_NE(read_text("/proc/" + std::to_string(started->pid) + "/cgroup").find("0::" + relative),
              std::string::npos);

    // Not the launcher's descendant: only the cgroup's kill reaches it.
    const pid_t bystander = fork();
    if (bystander == 0) {
        pause();
        _exit(0);
    }
    // The bystander is moved in after the launch, so only a kill of the whole cgroup can end it.
    std::ofstream(path + "/cgroup.procs") << bystander << "\n";
    handle.kill();
    int status = 0;
    EXPECT_EQ(waitpid(bystander, &status, 0), bystander);
    EXPECT_EQ(describe_status(status), "killed by 9");

    std::optional<CommandExit> exit;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // This polls every millisecond for up to 60 s, and a failing try_wait ends the test.
    while (!exit && std::chrono::steady_clock::now() < deadline) {
        const auto waited = handle.try_wait();
        ASSERT_TRUE(waited);
        exit = *waited;
        std::this_thread::sleep_for(1ms);
    }
    // No exit code and signal 9 means the command died by the kill, not by itself.
    EXPECT_EQ(exit, (CommandExit{std::nullopt, 9}));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(handle.cgroup_used());
}

}  // namespace
}  // namespace zenlow::testing
