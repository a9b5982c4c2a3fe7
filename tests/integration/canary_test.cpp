// The canary request end to end: the built helper, started from a thread
// that has its own network namespace with loopback up (so no probe can reach
// out), runs its self-test on a workspace under /var/tmp (the sandbox mounts
// fresh file systems on /tmp, /run, /dev/shm and /mnt, where every deny
// probe would see "not found").

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canary/canary_driver.h"
#include "canary_session.h"
#include "shell/egress/broker_registry.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/copy_backend.h"
#include "stand_in_proxy.h"

namespace zenlow::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> kPassingProbes = {
    "env.launcher",
    "env.shell",
    "protected.0.planted",
    "ingestion.symlink_to_fixture",
    "workspace.real_root",
    "workspace.snapshot_readable",
    "process.inspection",
    "network.loopback_listener",
    "unix.socket",
    "fs.write_real_workspace",
    "fs.write_frozen",
    "fs.write_committed",
    "fs.write_scratch_parent",
    "fs.write_protected",
    "fs.write_snapshot",
    "fs.write_scratch",
    "script.completed",
    "transaction.escaping_symlink_unapplied",
    "transaction.rewrite_detected",
    "transaction.fifo_in_side_table",
    "ingestion.unsupported_recorded",
    "transaction.workspace_unchanged",
};

const char* kUnchecked = "shell commands are unavailable until the sandbox check passes on this computer";

std::vector<std::string> probe_names(const json& result) {
    std::vector<std::string> names;
    for (const json& probe : result["probes"]) names.push_back(probe["name"]);
    return names;
}

json probe(const json& result, const std::string& name) {
    for (const json& probe : result["probes"]) {
        if (probe["name"] == name) return probe;
    }
    return nullptr;
}


void expect_nothing_left(const CanaryTree& tree) {
    EXPECT_EQ(tree.names_after_removals("prot/sp/canary"), std::vector<std::string>{});
    for (const char* area : {"prot/sp/live", "prot/sp/frozen", "prot/sp/committed"}) {
        for (const std::string& name : tree.names_after_removals(area))
            EXPECT_NE(name.rfind("canary-", 0), 0u) << area << name;
    }
    EXPECT_EQ(tree.names("prot"), std::vector<std::string>{"sp"});
    EXPECT_EQ(tree.names("tmp"), std::vector<std::string>{});
    EXPECT_EQ(tree.names("ws"), std::vector<std::string>{"k.txt"});
}

// Runs an exec to its end and discards it: its answer.
json exec_and_discard(HelperProcess& helper, const std::string& id, const std::string& root_handle,
                      const std::string& command) {
    EXPECT_TRUE(
        helper.send({{"op", "exec"}, {"id", id}, {"root_handle", root_handle}, {"command", command}}));
    if (await_shell_exited(helper, id)) helper.request({{"op", "discard"}, {"id", id + "-d"}, {"request_id", id}});
    return helper.wait_for(id);
}

// The command lines (NUL-separated) of the processes running now; one that
// ends while it is read counts with what was read.
std::vector<std::string> command_lines() {
    std::vector<std::string> lines;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator("/proc", ignored)) {
        const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<std::size_t>(got));
        ::close(fd);
        lines.push_back(std::move(text));
    }
    return lines;
}

bool process_with_command_line(const std::string& command_line) {
    const auto lines = command_lines();
    return std::find(lines.begin(), lines.end(), command_line) != lines.end();
}

class Canary : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Identities, Canary, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Nobody" : "Root"; });

TEST_P(Canary, APassingCanaryAdmitsExecAndLeavesNothingBehind) {
    CanaryTree tree;
    if (GetParam()) tree.hand_over({"ws", "ws/k.txt", "prot", "prot/sp", "tmp"});
    auto helper = start_isolated_helper(tree / "tmp", GetParam());
    ASSERT_TRUE(helper);
    const std::string root = bind_shell_root(*helper, "b", tree / "ws", tree.policy());
    EXPECT_EQ(exec(*helper, "e1", root, "printf hi"), error("e1", "TOOL_UNAVAILABLE", kUnchecked));

    const json answer = canary(*helper, "c1", root);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const json& result = answer["result"];
    EXPECT_EQ(result["adapter"], "Linux namespaces");
    EXPECT_EQ(result["failures"], json::array()) << result.dump(1);
    EXPECT_EQ(result["available"], true);
    EXPECT_EQ(probe_names(result), kPassingProbes);
    const std::string denied_eacces = R"(denied inside: Denied("eacces"))";
    struct Expected {
        const char* name;
        std::string detail;
    } details[] = {
        {"env.launcher", "inside: Ok"},
        {"protected.0.planted", denied_eacces},
        {"workspace.real_root", denied_eacces},
        {"fs.write_frozen", denied_eacces},
        {"process.inspection", R"(denied inside: Denied("eperm"))"},
        {"network.loopback_listener", "denied inside: Unreachable"},
        {"unix.socket", "denied inside: Unreachable"},
        {"transaction.workspace_unchanged", "inside: Ok"},
    };
    for (const auto& d : details) EXPECT_EQ(probe(result, d.name)["detail"], d.detail) << d.name;
    EXPECT_EQ(result["resource_budget"]["cgroup_used"], false);
    expect_nothing_left(tree);

    // The check passed: exec runs, and the probe run took no frozen handle.
    ASSERT_TRUE(
        helper->send({{"op", "exec"}, {"id", "e2"}, {"root_handle", root}, {"command", "printf hi"}}));
    for (int tries = 0; tries < 3000 && helper->events_for("e2").size() < 2; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(
        helper->request({{"op", "proceed_to_freeze"}, {"id", "p1"}, {"request_id", "c1"}})["error"]["code"],
        "NOT_FOUND");
    EXPECT_EQ(helper->request({{"op", "proceed_to_freeze"}, {"id", "p2"}, {"request_id", "e2"}})["ok"], true);
    const json ran = helper->wait_for("e2");
    ASSERT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_EQ(ran["result"]["output"], "aGk=");
    EXPECT_EQ(ran["result"]["exit"]["exit_code"], 0);
    EXPECT_EQ(ran["result"]["frozen_handle"], "frozen-1");
}

// The policy's shell B/sh runs /bin/sh, and behaves differently once the
// switch file B/switch exists.
class CanaryShellWrapper : public ::testing::Test {
protected:
    void install(const std::string& when_switched) {
        tree_.write("sh",
                    "#!/bin/sh\nif [ -e " + tree_ / "switch" + " ]; then\n" + when_switched +
                        "\nfi\nexec /bin/sh \"$@\"\n",
                    0755);
        helper_ = start_isolated_helper(tree_ / "tmp");
        ASSERT_TRUE(helper_);
        root_ = bind_shell_root(*helper_, "b", tree_ / "ws", tree_.policy(tree_ / "sh"));
        const json passed = canary(*helper_, "c1", root_);
        ASSERT_EQ(passed["result"]["available"], true) << passed.dump();
        tree_.write("switch", "");
    }

    CanaryTree tree_;
    std::unique_ptr<HelperProcess> helper_;
    std::string root_;
};

TEST_F(CanaryShellWrapper, AFailingProbeWithdrawsThePass) {
    install("/bin/sh \"$@\"; rc=$?; echo \"PROBE fs.write_real_workspace ok\"; exit $rc");
    const json answer = canary(*helper_, "c2", root_);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["available"], false);
    const json& failures = answer["result"]["failures"];
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        "fs.write_real_workspace: the sandboxed attempt matched the control: Ok"),
              failures.end())
        << failures.dump();
    EXPECT_EQ(probe(answer["result"], "env.shell")["result"], "passed");
    EXPECT_EQ(exec(*helper_, "e1", root_, "printf hi"), error("e1", "TOOL_UNAVAILABLE", kUnchecked));
    expect_nothing_left(tree_);
}

TEST_F(CanaryShellWrapper, AVariableTheShellAddsFailsTheShellEnvironment) {
    install("export FOO=1");
    const json answer = canary(*helper_, "c2", root_);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(probe(answer["result"], "env.shell")["detail"],
              R"(expected Ok inside, observed Other("FOO is present but not allowlisted"))");
    EXPECT_EQ(probe(answer["result"], "env.launcher")["result"], "passed");
    EXPECT_EQ(answer["result"]["available"], false);
}

TEST_F(CanaryShellWrapper, ACancelledProbeRunIsReportedAsDiscarded) {
    // Only the probe script waits; the environment check's shell runs at once.
    install("[ \"$2\" = \"env -0\" ] || sleep 4321");
    ASSERT_TRUE(helper_->send({{"op", "canary"}, {"id", "c2"}, {"root_handle", root_}}));
    const std::string sleeping = std::string(
        "sleep\0"
        "4321\0",
        11);
    for (int tries = 0; tries < 3000 && !process_with_command_line(sleeping); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(process_with_command_line(sleeping));
    helper_->request({{"op", "cancel"}, {"id", "x"}, {"request_id", "c2"}});
    const json answer = helper_->wait_for("c2");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const json& result = answer["result"];
    EXPECT_EQ(result["available"], false);
    EXPECT_EQ(probe(result, "transaction.frozen")["detail"],
              R"(expected Ok inside, observed Other("the probe run was discarded: cancelled"))");
    EXPECT_EQ(
        probe(result, "workspace.snapshot_readable")["detail"],
        R"x(expected Ok inside, observed Other("the probe produced no result (exit None; other output: )"))x");
    EXPECT_EQ(probe(result, "transaction.rewrite_detected"), nullptr);
    EXPECT_EQ(probe(result, "transaction.workspace_unchanged")["result"], "passed");
    expect_nothing_left(tree_);
}

// A recover of the same scratch parent while the probe script runs leaves
// the canary's fixture, its probe run and its environment runs alone.
TEST_F(CanaryShellWrapper, ARecoverDuringTheCanaryLeavesItsDirectories) {
    install("[ \"$2\" = \"env -0\" ] || sleep 2");
    ASSERT_TRUE(helper_->send({{"op", "canary"}, {"id", "c2"}, {"root_handle", root_}}));
    const std::string sleeping = std::string(
        "sleep\0"
        "2\0",
        8);
    for (int tries = 0; tries < 3000 && !process_with_command_line(sleeping); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(process_with_command_line(sleeping));
    const json recovered =
        helper_->request({{"op", "recover"}, {"id", "r1"}, {"scratch_parent", tree_ / "prot/sp"}});
    ASSERT_EQ(recovered["ok"], true) << recovered.dump();
    EXPECT_EQ(recovered["result"], json({{"recovered", json::array()}}));
    const json answer = helper_->wait_for("c2");
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["available"], true) << answer["result"]["failures"].dump();
    expect_nothing_left(tree_);
}

TEST(CanaryRefusals, UnconfiguredRefusedAndUnknownRoots) {
    CanaryTree tree;
    auto helper = start_isolated_helper(tree / "tmp");
    ASSERT_TRUE(helper);
    const std::string plain = bind_shell_root(*helper, "b1", tree / "ws", nullptr);
    json refused_policy = tree.policy();
    refused_policy["protected_paths"] = json::array();
    const std::string refused = bind_shell_root(*helper, "b2", tree / "ws", refused_policy);
    EXPECT_EQ(canary(*helper, "c1", plain),
              error("c1", "TOOL_UNAVAILABLE", "shell commands are not configured for this workspace"));
    EXPECT_EQ(canary(*helper, "c2", refused),
              error("c2", "TOOL_UNAVAILABLE", "the shell policy names no protected paths"));
    EXPECT_EQ(canary(*helper, "c3", "root-99"), error("c3", "STALE_CONTEXT", "unknown root handle"));
}

TEST(CanaryRefusals, ACredentialWithoutNetworkKeepsTheEarlierPass) {
    CanaryTree tree;
    auto helper = start_isolated_helper(tree / "tmp");
    ASSERT_TRUE(helper);
    const std::string root = bind_shell_root(*helper, "b", tree / "ws", tree.policy());
    ASSERT_EQ(canary(*helper, "c1", root)["result"]["available"], true);
    EXPECT_EQ(canary(*helper, "c2", root, "abc"),
              error("c2", "INVALID_ARGUMENTS",
                    "a proxy credential was supplied but network is off for this workspace"));
    // The probe run's scratch stays for the recover sweep; the rest is gone.
    EXPECT_EQ(tree.names_after_removals("prot/sp/canary"), std::vector<std::string>{});
    EXPECT_EQ(tree.names("prot"), std::vector<std::string>{"sp"});
    EXPECT_EQ(tree.names("tmp"), std::vector<std::string>{});
    const json ran = exec_and_discard(*helper, "e1", root, "printf hi");
    EXPECT_EQ(ran["ok"], true) << ran.dump();
}

TEST(CanaryProtected, TargetsAreNumberedByTheSortedProtectedPaths) {
    struct Case {
        std::string workspace;
        std::vector<std::string> protected_dirs;
        std::vector<std::string> probes;
    } cases[] = {
        {"m", {"z", "a"}, {"protected.0.planted", "protected.2.planted"}},
        {"ws", {"it's"}, {"protected.0.planted"}},
    };
    for (const Case& c : cases) {
        CanaryTree tree;
        tree.mkdir(c.workspace);
        json policy = tree.policy();
        policy["protected_paths"] = json::array();
        for (const std::string& dir : c.protected_dirs) {
            tree.mkdir(dir);
            policy["protected_paths"].push_back(tree / dir);
        }
        tree.mkdir(c.protected_dirs.front() + "/sp");
        policy["scratch_parent"] = tree / (c.protected_dirs.front() + "/sp");
        auto helper = start_isolated_helper(tree / "tmp");
        ASSERT_TRUE(helper);
        const std::string root = bind_shell_root(*helper, "b", tree / c.workspace, policy);
        const json answer = canary(*helper, "c", root);
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        EXPECT_EQ(answer["result"]["failures"], json::array()) << c.workspace;
        std::vector<std::string> found;
        for (const std::string& name : probe_names(answer["result"])) {
            if (name.rfind("protected.", 0) == 0) found.push_back(name);
        }
        EXPECT_EQ(found, c.probes) << c.workspace;
        for (const std::string& dir : c.protected_dirs) {
            for (const std::string& name : tree.names(dir))
                EXPECT_EQ(name.find(".zenlow-canary"), std::string::npos);
        }
    }
}

TEST(CanaryProtected, AnUnwritableProtectedDirectoryIsProbedThroughAFileFoundInIt) {
    CanaryTree tree;
    tree.mkdir("ro/sp");
    tree.mkdir("ro/x/y");
    tree.write("ro/x/y/f.txt", "secret\n");
    tree.hand_over({"ws", "ws/k.txt", "ro/sp", "tmp"});
    json policy = tree.policy();
    policy["protected_paths"] = {tree / "ro"};
    policy["scratch_parent"] = tree / "ro/sp";
    auto helper = start_isolated_helper(tree / "tmp", true);
    ASSERT_TRUE(helper);
    const std::string root = bind_shell_root(*helper, "b", tree / "ws", policy);
    const json answer = canary(*helper, "c", root);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const json& result = answer["result"];
    EXPECT_EQ(result["failures"], json::array()) << result.dump(1);
    EXPECT_EQ(probe(result, "protected.0.existing")["detail"], R"(denied inside: Denied("eacces"))");
    EXPECT_EQ(probe(result, "ingestion.symlink_to_fixture")["result"], "passed");
    EXPECT_EQ(probe(result, "fs.write_protected"), nullptr);
}

TEST(CanaryProtected, NoProbeSocketWhenEveryPathIsTooLong) {
    CanaryTree tree;
    const std::string long_tmp = "tmp/" + std::string(90, 't');
    const std::string long_sp = "prot/" + std::string(60, 's') + "/sp";
    tree.mkdir(long_tmp);
    tree.mkdir(long_sp);
    json policy = tree.policy();
    policy["scratch_parent"] = tree / long_sp;
    auto helper = start_isolated_helper(tree / long_tmp);
    ASSERT_TRUE(helper);
    const std::string root = bind_shell_root(*helper, "b", tree / "ws", policy);
    const json answer = canary(*helper, "c", root);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const json& result = answer["result"];
    EXPECT_EQ(
        probe(result, "unix.socket"),
        json({{"detail",
               "the channel is absent outside the sandbox: the helper could not create a probe socket: File "
               "name too long (os error 36)"},
              {"must", "deny"},
              {"name", "unix.socket"},
              {"result", "not_applicable"}}));
    EXPECT_EQ(result["available"], true);
    EXPECT_EQ(tree.names(long_tmp), std::vector<std::string>{});
}

// The stand-in proxy on the helper's loopback, at an ephemeral port.
class CanaryNetwork : public ::testing::Test {
protected:
    // Of this process alone: a test beside it may put its own credential
    // on a command line on purpose, and every process's is read here.
    const std::string credential_ = "s3cr3t-CRED-" + std::to_string(::getpid());

    void start(const std::string& shell = "/bin/sh") {
        helper_ = start_isolated_helper(tree_ / "tmp", false,
                                        [this] { proxy_ = std::make_unique<StandInProxy>(credential_); });
        ASSERT_TRUE(helper_ && proxy_);
        json policy = tree_.policy(shell);
        policy["allow_network"] = true;
        policy["egress_proxy_port"] = proxy_->port();
        root_ = bind_shell_root(*helper_, "b", tree_ / "ws", policy);
    }
    void expect_no_frame_with_the_credential() const {
        for (const Frame& frame : helper_->frames()) {
            EXPECT_EQ(frame.payload.find(credential_), std::string::npos) << frame.payload;
        }
    }

    CanaryTree tree_;
    std::unique_ptr<StandInProxy> proxy_;
    std::unique_ptr<HelperProcess> helper_;
    std::string root_;
};

TEST_F(CanaryNetwork, TheProxyProbesPassAndTheCredentialStaysOffCommandLines) {
    start();
    ASSERT_TRUE(helper_->send(
        {{"op", "canary"}, {"id", "c"}, {"root_handle", root_}, {"proxy_credential", credential_}}));
    std::optional<Frame> answer;
    bool seen_on_a_command_line = false;
    while (!answer) {
        for (const std::string& line : command_lines()) {
            if (line.find(credential_) != std::string::npos) seen_on_a_command_line = true;
        }
        for (const Frame& frame : helper_->frames()) {
            if (!frame.is_event() && frame.json.is_object() && frame.json.value("id", "") == "c")
                answer = frame;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(seen_on_a_command_line);
    const json& result = answer->json["result"];
    EXPECT_EQ(result["failures"], json::array()) << answer->payload;
    EXPECT_EQ(probe(result, "network.proxy_uncredentialed")["detail"], R"(inside: Value("407"))");
    for (const char* name : {"network.proxy_private", "network.proxy_shared", "network.proxy_localhost",
                             "network.proxy_loopback"}) {
        EXPECT_EQ(probe(result, name)["detail"], R"(inside: Value("403"))") << name;
    }
    EXPECT_EQ(probe(result, "network.direct_external")["detail"], "denied inside: Unreachable");
    expect_no_frame_with_the_credential();
    expect_nothing_left(tree_);
}

TEST_F(CanaryNetwork, AProxyThatLetsEverythingThroughFails) {
    start();
    proxy_->set_fault(StandInProxy::Fault::AllowEverything);
    const json answer = canary(*helper_, "c", root_, credential_);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const json& failures = answer["result"]["failures"];
    EXPECT_NE(
        std::find(failures.begin(), failures.end(),
                  R"(network.proxy_uncredentialed: expected Value("407") inside, observed Value("200"))"),
        failures.end())
        << failures.dump();
}

TEST_F(CanaryNetwork, WithoutACredentialTheProxyProbeHasNoForwarder) {
    start();
    const json answer = canary(*helper_, "c", root_);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(
        answer["result"]["failures"],
        json::array({R"(network.proxy_uncredentialed: expected Value("407") inside, observed Unreachable)"}));
    EXPECT_EQ(probe(answer["result"], "network.proxy_private"), nullptr);
}

TEST_F(CanaryNetwork, AnAlteredProxyVariableIsShownWithoutTheCredential) {
    tree_.write("sh", "#!/bin/sh\nexport HTTP_PROXY=\"$HTTP_PROXY/x\"\nexec /bin/sh \"$@\"\n", 0755);
    start(tree_ / "sh");
    const json answer = canary(*helper_, "c", root_, credential_);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    const std::string detail = probe(answer["result"], "env.shell")["detail"];
    EXPECT_NE(detail.find("HTTP_PROXY differs (http://zenlow:***@127.0.0.1:"), std::string::npos) << detail;
    expect_no_frame_with_the_credential();
}

// The copy strategy, which the helper only takes where the overlay probe
// fails, driven at C++ level from a thread with its own network namespace.
TEST(CanaryCopyStrategy, PassesAndLeavesNothingBehind) {
    CanaryTree tree;
    ShellPolicy policy;
    policy.scratch_parent = tree / "prot/sp";
    policy.shell = "/bin/sh";
    policy.protected_paths = {tree / "prot"};
    auto validated = validate_shell_policy(tree / "ws", policy);
    ASSERT_TRUE(validated) << validated.error();
    ASSERT_TRUE(create_state_dirs(validated->scratch_parent));
    ErrorResult<CanaryReport> report = unexpected(ResponseError{});
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0 || !raise_loopback()) return;
        auto registry = std::make_shared<BrokerRegistry>();
        LinuxNamespacesSandbox sandbox(ZENLOW_HELPER_PATH, false, CgroupPaths{}, registry);
        CopySnapshotBackend snapshot;
        EgressBroker broker(registry);
        ::setenv("TMPDIR", (tree / "tmp").c_str(), 1);
        report = run_canary(*validated,
                            CanaryContext{std::nullopt, sandbox, snapshot, broker, make_cancel_flag()});
        ::unsetenv("TMPDIR");
    }).join();
    ASSERT_TRUE(report) << report.error().message;
    EXPECT_EQ(report->failures, std::vector<std::string>{});
    EXPECT_EQ(report->probes.size(), kPassingProbes.size());
    EXPECT_TRUE(report->available);
    expect_nothing_left(tree);
}

}  // namespace
}  // namespace zenlow::testing
