/*
 * Integration tests for LinuxNamespacesSandbox::start_command, spawn_sandbox_launcher and
 * run_scan_child. They launch the launcher_stand_in probe, which prints "label value" lines about
 * what it received: argv, environment, open descriptors, id maps, capabilities, descriptor limit,
 * death signal and the spec document. StartFixture builds a workspace, a protected neighbour and a
 * scratch parent with a policy over them, and layout() prepares the run's directories for run id
 * "run-1". Most tests work inside run_in_child under the parameter identity, so changed limits,
 * stray descriptors and namespaces stay in that child. The refusal tests compare the exact
 * ResponseError and check that nothing was created and no child process remains.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/fd_limit.h"
#include "common/system_error.h"
#include "sandbox_launch.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/run_layout.h"
#include "shell/sandbox/launcher_spawn.h"
#include "shell/sandbox/sandbox_backend.h"
#include "snapshot/scan_child.h"
#include "snapshot/snapshot_dirs.h"
#include "sys/child_namespaces.h"

namespace zenlow::testing {
namespace {

namespace fs = std::filesystem;

// The soft limit set just before the raise, so a report of this value proves the command saw the
// original limit and not the raised one.
constexpr rlim_t kOriginalSoftLimit = 1000;

std::string stand_in() { return probe_path("launcher_stand_in"); }

// The stand-in's "label value" lines.
std::map<std::string, std::string> report_of(const std::string& text) {
    std::map<std::string, std::string> report;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Only the first space separates label from value. A line with no space maps to "", and a
        // repeated label keeps its last value.
        const std::size_t space = line.find(' ');
        report[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return report;
}

std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

// The server raises its descriptor limit at start-up; commands must see the
// one it started with.
void raise_limit_as_the_server_does() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Only the soft limit is changed. raise_open_file_limit then raises it, and the launcher must
    // still pass 1000 on to commands.
    limit.rlim_cur = kOriginalSoftLimit;
    setrlimit(RLIMIT_NOFILE, &limit);
    raise_open_file_limit();
}

// A workspace, its protected neighbour and a scratch parent in a tree under
// /var/tmp, with a policy over them.
struct StartFixture {
    explicit StartFixture(Identity identity) : tree(identity) {
        tree.make_directory("state");
        tree.make_directory("secret");
        policy.workspace_root = tree.path("real");
        policy.scratch_parent = tree.path("state");
        // real is both the workspace root and a protected path. The received spec's read_deny
        // holds only secret, so the start drops the workspace from read_deny.
        policy.protected_paths = {tree.path("real"), tree.path("secret")};
        policy.shell = "/bin/sh";
        // The live directory must exist, because each run's directories are made under state/live.
        tree.make_directory("state/live");
    }

    RunLayout layout(std::optional<std::string> credential = std::nullopt) const {
        auto made = prepare_run_layout(policy, "run-1", std::move(credential));
        // A failed layout throws, so no test continues without directories.
        if (!made) throw std::runtime_error(made.error());
        return *made;
    }

    std::string live(const std::string& name) const { return tree.path("state/live/run-1/" + name); }

    SandboxTree tree;
    ValidatedShellPolicy policy;
    // Limits derived with no timeout.
    ExecLimits limits = *exec_limits_from_timeout(std::nullopt);
    CommandEnvironment environment{{"PATH", "/usr/bin:/bin"}, {"A", "1"}};
};

// Runs the command to its end; its output and how it ended.
std::string finish(CommandHandle& handle) {
    // stdout is read to EOF before waiting. stderr is only taken and held open, not read.
    UniqueFd out = handle.take_stdout();
    UniqueFd err = handle.take_stderr();
    std::string text = read_to_end(out.get());
    for (;;) {
        const auto waited = handle.try_wait();
        // A failed wait ends the loop with its text, rather than polling forever.
        if (!waited) return text + "[wait failed: " + io_error_text(waited.error()) + "]";
        if (*waited) {
            if ((*waited)->exit_code != 0)
                text += "[exit " + std::to_string((*waited)->exit_code.value_or(-1)) + "]";
            return text;
        }
        // Polls every millisecond, because try_wait does not block.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string start_stand_in(const StartFixture& fixture, const RunLayout& layout, bool overlay,
                           const ProgramRequest& program = ShellCommand{"true"}) {
    LinuxNamespacesSandbox backend(stand_in(), overlay);
    auto handle = backend.start_command(fixture.policy, layout, program, fixture.environment, fixture.limits);
    // A failed start becomes text, so it comes back through run_in_child like any report.
    if (!handle) return "[start failed: " + handle.error().message + "]";
    return finish(**handle);
}

class SandboxStart : public ::testing::TestWithParam<Identity> {
protected:
    void SetUp() override {
        if (!identity_can_run_helper(GetParam()))
            GTEST_SKIP() << "this identity cannot reach the built probes";
    }
};

TEST_P(SandboxStart, TheLauncherGetsOnlyItsSpecNamespacesAndCapabilities) {
    StartFixture fixture(GetParam());
    const std::string text = run_in_child(GetParam(), [&fixture] {
        raise_limit_as_the_server_does();
        // Left inheritable on purpose: it must not reach the launcher.
        (void)open("/dev/null", O_RDONLY);
        // The /dev/null descriptor above is opened without O_CLOEXEC; the report's fds and fd4
        // show that it did not reach the probe.
        return start_stand_in(fixture, fixture.layout(), false);
    });
    auto report = report_of(text);
    const std::string uid = std::to_string(GetParam() == Identity::Nobody ? kNobody : getuid());
    const std::string gid = std::to_string(GetParam() == Identity::Nobody ? kNobody : getgid());
    // The report joins argv with '|': the program path, then the single launcher flag.
    EXPECT_EQ(report["argv"], stand_in() + "|--sandbox-launcher") << text;
    EXPECT_EQ(report["env"], "0");
    EXPECT_EQ(report["fds"], "0,1,2,3");
    EXPECT_EQ(report["fd4"], "closed");
    // Each map is one line mapping the identity's own id to itself, with a count of 1.
    EXPECT_EQ(report["uid_map"], uid + " " + uid + " 1");
    EXPECT_EQ(report["gid_map"], gid + " " + gid + " 1");
    EXPECT_EQ(report["setgroups"], "deny");
    EXPECT_EQ(report["nofile"], std::to_string(kOriginalSoftLimit));
    // Death signal 9 is SIGKILL.
    EXPECT_EQ(report["deathsig"], "9");
    if (GetParam() == Identity::Nobody) {
        // Root holds every capability of its namespace; an ordinary user
        // exactly the eight.
        for (const char* key : {"CapPrm", "CapEff", "CapAmb"})
            EXPECT_EQ(report[key], "000000000024112e") << key;
    }

    // Computed again outside the child. It gives the same paths, since the policy and run id are
    // the same.
    const RunLayout layout = fixture.layout();
    LaunchSpec expected;
    expected.program = ShellProgram{"/bin/sh", "true"};
    // The received spec lists A before PATH, although the fixture's environment starts with PATH.
    expected.env = {{"A", "1"}, {"PATH", "/usr/bin:/bin"}};
    expected.workspace_root = fixture.tree.path("real");
    expected.read_deny = {fixture.tree.path("secret")};
    expected.working_copy = layout.snapshot_dir;
    expected.scratch_dir = layout.scratch_dir;
    expected.view_dir = fixture.live("view");
    expected.limits = fixture.limits.limits;
    expected.uid = static_cast<std::uint32_t>(std::stoul(uid));
    expected.gid = static_cast<std::uint32_t>(std::stoul(gid));
    const auto received = parse_launch_spec(report["spec"]);
    ASSERT_TRUE(received) << received.error() << "\n" << text;
    EXPECT_EQ(*received, expected);
    // The start made the working copy and view directories, and they persist after the child ends.
    EXPECT_TRUE(fs::is_directory(layout.snapshot_dir));
    EXPECT_TRUE(fs::is_directory(fixture.live("view")));
}

TEST_P(SandboxStart, NetworkGetsTheBrokerSocketOnlyWithACredential) {
    StartFixture fixture(GetParam());
    fixture.policy.allow_network = true;
    fixture.policy.egress_proxy_port = 3128;
    const std::string text = run_in_child(GetParam(), [&fixture] {
        // The first start has a credential and the second has none. A "--" line separates the two
        // reports.
        return start_stand_in(fixture, fixture.layout("abc"), false) + "--\n" +
               start_stand_in(fixture, fixture.layout(), false);
    });
    const std::size_t split = text.find("--\n");
    ASSERT_NE(split, std::string::npos) << text;
    auto with = report_of(text.substr(0, split));
    // split + 3 skips the three characters of "--\n".
    auto without = report_of(text.substr(split + 3));
    // The broker socket appears at 4 only with a credential. Without one, network is off in the
    // spec even though the policy allows it.
    EXPECT_EQ(with["fds"], "0,1,2,3,4") << text;
    EXPECT_EQ(with["fd4"], "socket");
    EXPECT_TRUE(parse_launch_spec(with["spec"])->network);
    // The forwarder listens on the policy's port; without network the
    // document has no port member at all.
    EXPECT_EQ(parse_launch_spec(with["spec"])->egress_proxy_port, 3128);
    EXPECT_EQ(without["fds"], "0,1,2,3");
    EXPECT_FALSE(parse_launch_spec(without["spec"])->network);
    EXPECT_EQ(without["spec"].find("egress_proxy_port"), std::string::npos);
}

TEST_P(SandboxStart, OverlayOnlyWhenTheRunHasABase) {
    StartFixture fixture(GetParam());
    const RunLayout layout = fixture.layout();
    const std::string text = run_in_child(GetParam(), [&fixture, &layout] {
        // The first start runs with no base directory. The snapshot is then removed and a base
        // created, so the second start sees a run with a base.
        const std::string without_base = start_stand_in(fixture, layout, true);
        fs::remove_all(layout.snapshot_dir);
        fs::create_directory(fixture.live("base"));
        return without_base + "--\n" + start_stand_in(fixture, layout, true);
    });
    const std::size_t split = text.find("--\n");
    ASSERT_NE(split, std::string::npos) << text;
    const auto without_base = parse_launch_spec(report_of(text.substr(0, split))["spec"]);
    const auto with_base = parse_launch_spec(report_of(text.substr(split + 3))["spec"]);
    ASSERT_TRUE(without_base && with_base) << text;
    EXPECT_EQ(without_base->overlay, std::nullopt);
    // The lower layer is the run's base, and the upper and work layers sit inside the snapshot
    // directory. Since the snapshot was removed before the second start, its absence afterwards
    // shows that the start created none.
    EXPECT_EQ(with_base->overlay, (OverlayLayers{fixture.live("base"), layout.snapshot_dir + "/upper",
                                                 layout.snapshot_dir + "/work"}));
    // With an overlay the strategy made the snapshot directory; the start
    // makes none.
    EXPECT_FALSE(fs::exists(layout.snapshot_dir));
}

TEST_P(SandboxStart, TheScanChildGetsTheOriginalLimitAndNoOtherDescriptor) {
    const std::string text = run_in_child(GetParam(), [] {
        raise_limit_as_the_server_does();
        (void)open("/dev/null", O_RDONLY);
        // The scan child gets no spec, so only descriptors 0 to 2 are expected.
        auto output = run_scan_child(stand_in(), getuid(), getgid(), "");
        return output ? output->out : "[" + output.error().message + "]";
    });
    auto report = report_of(text);
    EXPECT_EQ(report["fds"], "0,1,2") << text;
    EXPECT_EQ(report["nofile"], std::to_string(kOriginalSoftLimit));
    EXPECT_EQ(report["deathsig"], "9");
}

TEST_P(SandboxStart, ALauncherWhoseStartingThreadEndedIsKilled) {
    StartFixture fixture(GetParam());
    const std::string text = run_in_child(GetParam(), [&fixture]() -> std::string {
        pid_t launcher = -1;
        // The output pipes stay open past the thread: the stand-in writing
        // its report into a closed pipe would die of SIGPIPE first.
        StartedLauncher held;
        // The thread spawns the launcher and is joined at once. Its exit is what must kill the
        // launcher, through the death signal 9 seen in the reports above.
        std::thread([&] {
            LaunchSpec spec = fixture.tree.spec(ShellProgram{"/bin/sh", "stand-in-sleep"});
            auto started = spawn_sandbox_launcher(stand_in(), spec, std::nullopt, std::nullopt, nullptr);
            if (started) {
                launcher = started->pid;
                held = std::move(*started);
            }
        }).join();
        if (launcher < 0) return "[no launcher]";
        int status = 0;
        // The launcher is still a child of this process, so the main thread can reap it.
        if (waitpid(launcher, &status, 0) != launcher) return "[lost]";
        return describe_status(status);
    });
    EXPECT_EQ(text, "killed by 9");
}

INSTANTIATE_TEST_SUITE_P(Identities, SandboxStart, ::testing::Values(Identity::Invoker, Identity::Nobody));

// ---- Refusals -------------------------------------------------------------

ResponseError start_error(LinuxNamespacesSandbox& backend, const StartFixture& fixture,
                          const RunLayout& layout) {
    // A successful start becomes a Conflict error with "[started]", so a start that should have
    // been refused fails the comparison visibly.
    auto handle = backend.start_command(fixture.policy, layout, ShellCommand{"true"}, fixture.environment,
                                        fixture.limits);
    return handle ? ResponseError{ErrorCode::Conflict, "[started]"} : handle.error();
}

bool no_child_left() {
    int status = 0;
    // waitpid(-1) failing with ECHILD means the process has no children at all, neither running
    // nor unreaped.
    return waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

TEST(SandboxStartRefusals, BadRunIdentifiersAndPathsStartNothingAndCreateNothing) {
    StartFixture fixture(Identity::Invoker);
    LinuxNamespacesSandbox backend(stand_in(), false);
    // The empty identifier, one with an underscore and one of 65 characters are each refused.
    // Their layouts are built directly from the live directory helpers rather than through
    // layout().
    for (const std::string& id : {std::string(), std::string("a_b"), std::string(65, 'a')}) {
        const RunLayout layout{id, live_snapshot_dir(fixture.policy.scratch_parent, id),
                               live_scratch_dir(fixture.policy.scratch_parent, id), std::nullopt};
        EXPECT_EQ(start_error(backend, fixture, layout),
                  make_error(ErrorCode::InvalidArguments, kInvalidRunIdentifier))
            << "'" << id << "'";
    }
    for (const char* character : {",", ":", "\\"}) {
        for (int which = 0; which < 3; ++which) {
            // A fresh fixture for each case, so one odd path never carries over into the next.
            StartFixture odd = StartFixture(Identity::Invoker);
            // The directory name is "a", then the character, then "b". which selects whether it
            // becomes a protected path, the scratch parent or the workspace root.
            const std::string strange = odd.tree.make_directory(std::string("a") + character + "b");
            if (which == 0) odd.policy.protected_paths.push_back(strange);
            if (which == 1) odd.policy.scratch_parent = strange;
            if (which == 2) odd.policy.workspace_root = strange;
            EXPECT_EQ(start_error(backend, odd, odd.layout()),
                      make_error(ErrorCode::InvalidArguments, kUnsafeSandboxPath))
                << character << " in path " << which;
            // A refused start creates nothing under state/live.
            EXPECT_TRUE(fs::is_empty(odd.tree.path("state/live")));
        }
    }
    EXPECT_TRUE(fs::is_empty(fixture.tree.path("state/live")));
    EXPECT_TRUE(no_child_left());
}

TEST(SandboxStartRefusals, DirectoryAndStartFailuresCarryTheSystemError) {
    StartFixture fixture(Identity::Invoker);
    const RunLayout layout = fixture.layout();
    LinuxNamespacesSandbox backend(stand_in(), false);

    // A file sits where the run's directory must go, so creating the view anchor fails with
    // ENOTDIR.
    fixture.tree.make_file("state/live/run-1", "");
    EXPECT_EQ(
        start_error(backend, fixture, layout),
        make_error(ErrorCode::Internal, "could not create the view anchor: Not a directory (os error 20)"));
    fs::remove(fixture.tree.path("state/live/run-1"));

    // The run's directory now exists, but a file occupies the snapshot path, so creating the
    // working copy fails with EEXIST.
    fixture.tree.make_directory("state/live/run-1");
    fixture.tree.make_file("state/live/run-1/snapshot", "");
    EXPECT_EQ(
        start_error(backend, fixture, layout),
        make_error(ErrorCode::Internal, "could not create the working copy: File exists (os error 17)"));
    fs::remove(layout.snapshot_dir);

    // A launcher path that does not exist; the start reports ENOENT.
    LinuxNamespacesSandbox missing(fixture.tree.path("no-such-launcher"), false);
    EXPECT_EQ(start_error(missing, fixture, layout),
              make_error(ErrorCode::Internal,
                         "could not start the sandbox launcher: No such file or directory (os error 2)"));

    StartFixture invalid(Identity::Invoker);
    // \xff is never valid in UTF-8, so the workspace path cannot be put into the spec.
    invalid.policy.workspace_root = invalid.tree.make_directory("ws\xff");
    EXPECT_EQ(start_error(backend, invalid, invalid.layout()),
              make_error(ErrorCode::Internal, "path contains invalid UTF-8 characters"));
    EXPECT_TRUE(no_child_left());
}

TEST(SandboxStartRefusals, NetworkNeedsAPortAndAnExecId) {
    SandboxTree tree(Identity::Invoker);
    LaunchSpec spec = shell_spec(tree, "true");
    spec.network = true;
    // The third argument is the exec id and the fourth the port. Network with no port is the
    // caller's error, InvalidArguments.
    const auto without_port = spawn_sandbox_launcher(stand_in(), spec, "run-1", std::nullopt, nullptr);
    ASSERT_FALSE(without_port);
    EXPECT_EQ(without_port.error(),
              make_error(ErrorCode::InvalidArguments, "network is on without an egress proxy port"));
    // With a port but no exec id the error is Internal. Neither check starts a child.
    const auto without_id = spawn_sandbox_launcher(stand_in(), spec, std::nullopt, 3128, nullptr);
    ASSERT_FALSE(without_id);
    EXPECT_EQ(without_id.error(), make_error(ErrorCode::Internal, "network needs an exec id"));
    EXPECT_TRUE(no_child_left());
}

TEST(SandboxStartRefusals, WithoutUserNamespacesTheLauncherCannotStart) {
    StartFixture fixture(Identity::Invoker);
    const std::string text = run_in_child(Identity::Invoker, [&fixture]() -> std::string {
        // Formatted before unshare: until the maps are written, getuid and getgid in the new
        // namespace return the overflow ids.
        const IdMapLines maps = format_id_maps(getuid(), getgid());
        if (unshare(CLONE_NEWUSER) != 0 || write_id_maps(maps) != 0)
            return "[could not enter a user namespace]";
        // Setting max_user_namespaces to 0 in this user namespace forbids creating any user
        // namespace inside it.
        std::ofstream("/proc/sys/user/max_user_namespaces") << "0\n";
        LinuxNamespacesSandbox backend(stand_in(), false);
        return start_error(backend, fixture, fixture.layout()).message;
    });
    // The launcher's start then fails with ENOSPC, which the kernel returns when the
    // user-namespace limit is reached.
    EXPECT_EQ(text, "could not start the sandbox launcher: No space left on device (os error 28)");
}

}  // namespace
}  // namespace zenlow::testing
