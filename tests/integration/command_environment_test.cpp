#include "shell/exec/command_environment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "sandbox_launch.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/state_dirs.h"
#include "shell/sandbox/sandbox_backend.h"

namespace zenlow::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSystemDirectories[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                          "/usr/bin",        "/sbin",          "/bin"};

std::string environment_or_reason(const ValidatedShellPolicy& policy) {
    auto built = build_shell_environment(policy, RunLayout{}, "/mnt/scratch");
    if (!built) return built.error();
    std::string text;
    for (const auto& [name, value] : *built) text += name + "=" + value + "\n";
    return text;
}

// The environment built in a private mount namespace where `passwd` is
// /etc/passwd.
std::string with_passwd(const SandboxTree& tree, const std::string& passwd) {
    const std::string file = tree.make_file("passwd", passwd);
    return run_in_child(Identity::Invoker, [&file]() -> std::string {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            return "[could not bind the passwd fixture]";
        }
        ValidatedShellPolicy policy;
        policy.shell = "/bin/sh";
        return environment_or_reason(policy);
    });
}

class AccountEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "binding over /etc/passwd needs root";
    }
    SandboxTree tree{Identity::Invoker};
};

TEST_F(AccountEnvironment, PathTakesToolDirectoriesThatAreDirectories) {
    const std::string home = tree.make_directory("home");
    tree.make_directory("elsewhere");
    tree.make_directory("home/.local");
    fs::create_directory_symlink(tree.path("elsewhere"), home + "/.local/bin");
    fs::create_directories(home + "/.cargo/bin");
    tree.make_directory("home/go");
    tree.make_file("home/go/bin", "not a directory");
    const std::string text = with_passwd(tree, "root:x:0:0:root:" + home + ":/bin/sh\n");
    std::string path = home + "/.local/bin:" + home + "/.cargo/bin";
    for (const std::string& system : kSystemDirectories) {
        if (fs::is_directory(system)) path += ":" + system;
    }
    EXPECT_NE(text.find("\nPATH=" + path + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("HOME=" + home + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("USER=root\n"), std::string::npos) << text;
}

TEST_F(AccountEnvironment, UnusableEntriesAreRefused) {
    const std::string prefix = "could not resolve the current user: ";
    struct Case {
        std::string entry;
        std::string reason;
    } cases[] = {
        {"root:x:0:0:root::/bin/sh\n", "password entry is incomplete"},
        {"root:x:0:0:root:var/root:/bin/sh\n", "password entry is incomplete"},
        {"r\xffoot:x:0:0:root:/root:/bin/sh\n", "user name is not valid UTF-8"},
        {"root:x:0:0:" + std::string(20000, 'c') + ":/root:/bin/sh\n",
         "Numerical result out of range (os error 34)"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(with_passwd(tree, c.entry), prefix + c.reason) << c.entry.substr(0, 40);
}

TEST_F(AccountEnvironment, AUserWithoutAnEntryIsRefused) {
    const std::string text = run_in_child(Identity::Invoker, []() -> std::string {
        if (setresgid(4242, 4242, 4242) != 0 || setresuid(4242, 4242, 4242) != 0)
            return "[could not become 4242]";
        ValidatedShellPolicy policy;
        policy.shell = "/bin/sh";
        return environment_or_reason(policy);
    });
    EXPECT_EQ(text, "could not resolve the current user: no password entry for the current user");
}

TEST(CommandEnvironmentInSandbox, TheCommandSeesExactlyTheBuiltEnvironment) {
    SandboxTree tree(Identity::Invoker);
    tree.make_directory("state");
    ValidatedShellPolicy policy;
    policy.workspace_root = tree.path("real");
    policy.scratch_parent = tree.path("state");
    policy.protected_paths = {tree.path("real")};
    policy.shell = "/bin/sh";
    ASSERT_TRUE(create_state_dirs(policy.scratch_parent));
    auto layout = prepare_run_layout(policy, "run-env", std::nullopt);
    ASSERT_TRUE(layout && create_snapshot_dir(*layout, policy.scratch_parent));
    LinuxNamespacesSandbox backend(ZENLOW_HELPER_PATH, false);
    const auto environment = build_shell_environment(policy, *layout, backend.scratch_mount_path());
    ASSERT_TRUE(environment) << environment.error();
    auto handle = backend.start_command(policy, *layout, ExecutableProgram{"/usr/bin/env", {"-0"}},
                                        *environment, *exec_limits_from_timeout(std::nullopt));
    ASSERT_TRUE(handle) << handle.error().message;
    UniqueFd out = (*handle)->take_stdout();
    std::string block;
    char buffer[4096];
    ssize_t got;
    while ((got = read(out.get(), buffer, sizeof buffer)) > 0)
        block.append(buffer, static_cast<std::size_t>(got));
    for (;;) {
        const auto waited = (*handle)->try_wait();
        ASSERT_TRUE(waited);
        if (*waited) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(diff_environments_strict(*environment, block), std::nullopt);
}

}  // namespace
}  // namespace zenlow::testing
