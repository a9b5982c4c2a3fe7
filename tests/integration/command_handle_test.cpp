/*
 * These tests start sandboxed shell commands and check the handles that track them: how exits and
 * signals are decoded, handing over their output streams, kill, reaping and dropping a handle.
 * They then start commands through LinuxNamespacesSandbox on run layouts made by the snapshot
 * strategies. The helpers launch the sandbox launcher directly, poll try_wait until an exit
 * appears, and read a stream with a deadline. To prove that a command is really gone, the host's
 * process list is searched for a sleep argument that no other process carries. The Workspace
 * fixture builds the policy, limits and environment that every backend start needs.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/system_error.h"
#include "sandbox_launch.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/run_layout.h"
#include "shell/exec/state_dirs.h"
#include "shell/sandbox/launcher_spawn.h"
#include "shell/sandbox/sandbox_backend.h"
#include "snapshot/copy_backend.h"
#include "snapshot/overlay_backend.h"
#include "sys/force_remove_tree.h"

namespace zenlow::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A sleep duration no other process uses, to find the command on the host.
std::string unique_token() {
    static std::atomic<int> counter{0};
    // The pid and a per-process counter are joined after "7000.", so each call in one process
    // gives a distinct fractional sleep length. For example, pid 4321 and counter 0 give
    // "7000.43210".
    return "7000." + std::to_string(getpid()) + std::to_string(counter++);
}

std::unique_ptr<LinuxCommand> launch(const SandboxTree& tree, const std::string& command) {
    // Each handle wraps the launcher's pid and both pipe ends. A spawn failure becomes an
    // exception, so a test stops at once instead of holding a null handle.
    auto started = spawn_sandbox_launcher(ZENLOW_HELPER_PATH, shell_spec(tree, command), std::nullopt,
                                          std::nullopt, nullptr);
    if (!started) throw std::runtime_error(started.error().message);
    return std::make_unique<LinuxCommand>(started->pid, std::move(started->stdout_fd),
                                          std::move(started->stderr_fd), std::nullopt);
}

// Polls to the end (a minute at most).
std::optional<CommandExit> wait_end(CommandHandle& handle) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        // try_wait returns an error (mapped to nullopt), an empty optional while the command is
        // still running, or the decoded exit.
        const auto waited = handle.try_wait();
        if (!waited) return std::nullopt;
        if (*waited) return **waited;
        std::this_thread::sleep_for(1ms);
    }
    return std::nullopt;
}

bool gone_soon(const std::string& token) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 10ms. The result is false only if a process with the token still exists after
    // 10s.
    while (process_with_argument_exists(token)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Everything written to `fd` until its end, within `limit`; none when the
// end did not come.
std::optional<std::string> read_until_end(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline is checked before each poll, so a zero limit returns nullopt without
        // reading anything.
        if (left.count() <= 0) return std::nullopt;
        pollfd ready{fd, POLLIN, 0};
        // A poll timeout or interruption only loops back to the deadline check.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        // Both end-of-file (0) and a read error end the read and return whatever was gathered so
        // far.
        if (got <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

TEST(CommandHandle, ExitsAndSignalsAreDecoded) {
    SandboxTree tree(Identity::Invoker);
    struct Case {
        const char* command;
        CommandExit exit;
    } cases[] = {
        {"exit 3", {3, std::nullopt}}, {"kill -KILL $$", {137, std::nullopt}}, {"true", {0, std::nullopt}}};
    for (const Case& c : cases) {
        auto handle = launch(tree, c.command);
        EXPECT_EQ(wait_end(*handle), c.exit) << c.command;
        EXPECT_FALSE(handle->cgroup_used());
    }
    // A raw wait status decoded to a signal (15) with no code. A status for a stopped process
    // decodes to neither a code nor a signal.
    EXPECT_EQ(decode_wait_status(0x000f), (CommandExit{std::nullopt, 15}));
    EXPECT_EQ(decode_wait_status(0x137f), (CommandExit{std::nullopt, std::nullopt}));  // stopped
}

TEST(CommandHandle, StreamsAreTakenOnce) {
    SandboxTree tree(Identity::Invoker);
    auto handle = launch(tree, "echo out; echo err >&2");
    UniqueFd out = handle->take_stdout();
    UniqueFd err = handle->take_stderr();
    // The first take moves each descriptor out, so a second take yields an invalid one.
    EXPECT_FALSE(handle->take_stdout().valid());
    EXPECT_FALSE(handle->take_stderr().valid());
    EXPECT_EQ(read_until_end(out.get(), 60s), "out\n");
    EXPECT_EQ(read_until_end(err.get(), 60s), "err\n");
    EXPECT_EQ(wait_end(*handle), (CommandExit{0, std::nullopt}));
}

TEST(CommandHandle, KillEndsTheWholeCommandAndNothingAfterCollection) {
    SandboxTree tree(Identity::Invoker);
    const std::string token = unique_token();
    // A background sleep and a foreground sleep share the token. Finding neither afterwards shows
    // that kill reached the whole command, not just the shell.
    auto handle = launch(tree, "sleep " + token + " & sleep " + token);
    ASSERT_TRUE(fs::exists("/proc")) << "no proc";
    const auto started = std::chrono::steady_clock::now();
    // Waits up to 30s for the sleep to appear, so the kill is aimed at a running command.
    while (!process_with_argument_exists(token) && std::chrono::steady_clock::now() - started < 30s) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(handle->kill().empty());
    EXPECT_EQ(wait_end(*handle), (CommandExit{std::nullopt, 9}));
    EXPECT_TRUE(gone_soon(token));
    // After the exit has been collected, kill still reports nothing and try_wait keeps returning
    // the same exit.
    EXPECT_TRUE(handle->kill().empty());
    EXPECT_EQ(wait_end(*handle), (CommandExit{std::nullopt, 9}));
}

TEST(CommandHandle, AWaitOnAPidReapedElsewhereFailsAndSignalsNothing) {
    SandboxTree tree(Identity::Invoker);
    auto started = spawn_sandbox_launcher(ZENLOW_HELPER_PATH, shell_spec(tree, "true"), std::nullopt,
                                          std::nullopt, nullptr);
    ASSERT_TRUE(started) << started.error().message;
    LinuxCommand handle(started->pid, std::move(started->stdout_fd), std::move(started->stderr_fd),
                        std::nullopt);
    int status = 0;
    // Reaping the pid here leaves try_wait with ECHILD, which io_error_text renders with its
    // errno.
    ASSERT_EQ(waitpid(started->pid, &status, 0), started->pid);
    const auto waited = handle.try_wait();
    ASSERT_FALSE(waited);
    EXPECT_EQ(io_error_text(waited.error()), "No child processes (os error 10)");
    // A handle that could not reap its pid sends no signal, and kill reports nothing.
    EXPECT_TRUE(handle.kill().empty());
}

TEST(CommandHandle, ADroppedRunningHandleLeavesNoZombieAndNoCommand) {
    SandboxTree tree(Identity::Invoker);
    const std::string token = unique_token();
    auto handle = launch(tree, "sleep " + token);
    UniqueFd out = handle->take_stdout();
    ASSERT_EQ(read_until_end(out.get(), 0ms), std::nullopt);  // running
    // Destroying a handle whose command still runs must end and reap it. waitpid(-1, WNOHANG) then
    // finds no children left at all, not even a zombie.
    handle.reset();
    int status = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_TRUE(gone_soon(token));
}

// ---- Through the backend, on the layouts the snapshot strategies prepare --

struct Workspace {
    // real/ is the workspace and also a protected path. state/ is the scratch parent, whose state
    // directories must exist before any layout is prepared.
    Workspace() : tree(Identity::Invoker) {
        tree.make_directory("state");
        tree.make_file("real/kept.txt", "kept");
        policy.workspace_root = tree.path("real");
        policy.scratch_parent = tree.path("state");
        policy.protected_paths = {tree.path("real")};
        policy.shell = "/bin/sh";
        if (!create_state_dirs(policy.scratch_parent)) throw std::runtime_error("state dirs");
    }

    // The run's live directory and scratch directory, as the exec driver
    // makes them.
    RunLayout layout(const std::string& id) const {
        // Builds the same layout the exec driver builds: the run's layout plus its snapshot
        // directory under the scratch parent. Either failing throws.
        auto made = prepare_run_layout(policy, id, std::nullopt);
        if (!made || !create_snapshot_dir(*made, policy.scratch_parent)) throw std::runtime_error("layout");
        return *made;
    }

    // A run prepared by `strategy`.
    RunLayout prepare(const SnapshotBackend& strategy, const std::string& id) const {
        RunLayout made = layout(id);
        // The strategy reads the workspace through a directory descriptor and fills the run's
        // snapshot directory from it.
        UniqueFd root(open(policy.workspace_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!strategy.prepare(root.get(), made.snapshot_dir, limits.walk, never_cancelled())) {
            throw std::runtime_error("prepare");
        }
        return made;
    }

    SandboxTree tree;
    ValidatedShellPolicy policy;
    // Limits derived with no timeout. Their walk limits bound the strategy's prepare.
    ExecLimits limits = *exec_limits_from_timeout(std::nullopt);
    CommandEnvironment environment{{"PATH", "/usr/bin:/bin"}};
};

TEST(SandboxBackendStart, AWrittenFileLandsWhereEachStrategyCollects) {
    Workspace workspace;
    const OverlaySnapshotBackend overlay_strategy(ZENLOW_HELPER_PATH);
    const CopySnapshotBackend copy_strategy;
    struct Case {
        const SnapshotBackend* strategy;
        bool overlay;
        const char* id;
        // The overlay strategy's writes collect in the upper layer, while the copy strategy's
        // writes land directly in the copied tree.
        const char* landing;  // under the snapshot directory
    } cases[] = {{&overlay_strategy, true, "run-overlay", "upper/written.txt"},
                 {&copy_strategy, false, "run-copy", "written.txt"}};
    for (const Case& c : cases) {
        const RunLayout layout = workspace.prepare(*c.strategy, c.id);
        LinuxNamespacesSandbox backend(ZENLOW_HELPER_PATH, c.overlay);
        auto handle =
            backend.start_command(workspace.policy, layout, ShellCommand{"cat kept.txt > written.txt"},
                                  workspace.environment, workspace.limits);
        ASSERT_TRUE(handle) << handle.error().message;
        EXPECT_EQ(wait_end(**handle), (CommandExit{0, std::nullopt})) << c.id;
        // The command's working directory is the run's snapshot view, so "written.txt" is found
        // under state/live/<id>/snapshot.
        EXPECT_EQ(workspace.tree.read_file("state/live/" + std::string(c.id) + "/snapshot/" + c.landing),
                  "kept")
            << c.id;
        // The write never reaches the real workspace.
        EXPECT_FALSE(fs::exists(workspace.tree.path("real/written.txt")));
    }
}

TEST(SandboxBackendStart, ResourceBudgetIsRecordedByTheFirstStart) {
    Workspace workspace;
    workspace.policy.memory_max_bytes = 1 << 30;
    LinuxNamespacesSandbox backend(ZENLOW_HELPER_PATH, false);
    // No budget is known until a start has recorded one.
    EXPECT_EQ(backend.resource_budget(), std::nullopt);
    EXPECT_EQ(backend.name(), "Linux namespaces");
    EXPECT_EQ(backend.scratch_mount_path(), "/mnt/scratch");
    auto handle = backend.start_command(workspace.policy, workspace.layout("run-1"), ShellCommand{"true"},
                                        workspace.environment, workspace.limits);
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_EQ(wait_end(**handle), (CommandExit{0, std::nullopt}));
    // This machine's /sys/fs/cgroup is no cgroup2 hierarchy.
    const auto budget = backend.resource_budget();
    // After the first start, the budget records that no cgroup was used, with the fallback reason,
    // and the handle agrees.
    ASSERT_TRUE(budget);
    EXPECT_FALSE(budget->cgroup_used);
    EXPECT_EQ(budget->reason, kCgroupBudgetFallback);
    EXPECT_FALSE((*handle)->cgroup_used());
}

TEST(SandboxBackendStart, EightConcurrentStartsKeepTheirOutputsApart) {
    Workspace workspace;
    LinuxNamespacesSandbox backend(ZENLOW_HELPER_PATH, false);
    constexpr int kStarts = 8;
    const std::string token = unique_token();
    // The barrier releases all eight threads together, so their starts overlap on the one backend.
    std::barrier start_together(kStarts);
    std::atomic<bool> quick_ended{false};
    std::vector<std::string> results(kStarts);
    std::vector<std::thread> threads;
    for (int index = 0; index < kStarts; ++index) {
        threads.emplace_back([&, index] {
            const bool quick = index == 0;
            // Each thread gets its own run id, hence a separate live and scratch directory.
            const RunLayout layout = workspace.layout("run-" + std::to_string(index));
            start_together.arrive_and_wait();
            // The starting thread holds its command to the end.
            auto handle = backend.start_command(workspace.policy, layout,
                                                ShellCommand{quick ? "echo quick" : "sleep " + token},
                                                workspace.environment, workspace.limits);
            if (!handle) {
                results[index] = handle.error().message;
                return;
            }
            UniqueFd out = (*handle)->take_stdout();
            if (quick) {
                results[index] = read_until_end(out.get(), 30s).value_or("[no end of output]");
                quick_ended = true;
            } else {
                // Each sleeper waits until the quick command's output has ended (at most 60s), so
                // that output is read while the others still run.
                const auto deadline = std::chrono::steady_clock::now() + 60s;
                while (!quick_ended && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(1ms);
                const auto waited = (*handle)->try_wait();
                // "running" is recorded only when try_wait succeeds and reports no exit yet. The
                // sleeper is then killed so it can be collected.
                results[index] = waited && !*waited ? "running" : "[ended early]";
                (*handle)->kill();
            }
            // Every command must also be collected. A missing end is appended to the result, which
            // breaks the expected text.
            results[index] += wait_end(**handle) ? "" : " [no end]";
        });
    }
    for (std::thread& thread : threads) thread.join();
    // An output of exactly "quick\n" shows that no sleeper's stream leaked into the quick
    // command's pipe.
    EXPECT_EQ(results[0], "quick\n");
    for (int index = 1; index < kStarts; ++index) EXPECT_EQ(results[index], "running") << index;
    EXPECT_TRUE(gone_soon(token));
}

}  // namespace
}  // namespace zenlow::testing
