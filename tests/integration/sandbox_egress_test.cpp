#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sandbox_launch.h"
#include "shell/egress/broker_registry.h"
#include "shell/egress/egress_broker.h"
#include "shell/egress/run_broker.h"
#include "shell/exec/exec_limits.h"
#include "shell/exec/run_layout.h"
#include "shell/exec/state_dirs.h"
#include "shell/sandbox/sandbox_backend.h"
#include "stand_in_proxy.h"

namespace zenlow::testing {
namespace {

const std::string kCredential = "abc";

// Polls every 10 ms for up to five seconds and returns false on timeout, so callers decide whether
// that fails the test.
bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Commands with network, as the helper runs them: the stand-in on the host's
// loopback, the run's broker in this process, the launcher's descriptor 4
// from start_run_broker, and the run released after the launcher ended.
class SandboxEgress : public ::testing::TestWithParam<Identity> {
protected:
    void SetUp() override {
        if (!identity_can_run_helper(GetParam())) {
            GTEST_SKIP() << "uid " << kNobody << " cannot reach the built helper";
        }
        tree_ = std::make_unique<SandboxTree>(GetParam());
    }

    void use_proxy(std::uint16_t port = 0) { proxy_ = std::make_unique<StandInProxy>(kCredential, port); }
    // Whether the stand-in could take `port` (tests run in parallel).
    bool try_proxy_on(std::uint16_t port) {
        try {
            use_proxy(port);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    std::string proxy_url(bool with_credential = true) const {
        return std::string("http://") + (with_credential ? "zenlow:" + kCredential + "@" : "") +
               "127.0.0.1:" + std::to_string(proxy_->port());
    }

    // A launch spec with network towards the stand-in's port; without `port_member`
    // it leaves the forwarder on its default port.
    LaunchSpec network_spec(SpecProgram program, bool port_member = true) const {
        LaunchSpec spec = tree_->spec(std::move(program));
        spec.network = true;
        // Left unset when port_member is false, so the forwarder falls back to its default port
        // (3128 in the test below).
        if (port_member) spec.egress_proxy_port = proxy_->port();
        // The command reads the proxy, credential included, from http_proxy.
        spec.env.push_back({"http_proxy", proxy_url()});
        return spec;
    }

    // Runs the launcher with descriptor 4 from a new run's broker; the run
    // stays registered until release().
    LaunchOutcome launch(const LaunchSpec& spec, LaunchOptions options = {}) {
        // Each launch gets a fresh exec id, so it registers its own broker rather than meeting an
        // earlier run's.
        const std::string exec_id = "egress-" + std::to_string(++runs_);
        auto launcher_end = start_run_broker(*registry_, exec_id, proxy_->port());
        if (!launcher_end) throw std::runtime_error(launcher_end.error().message);
        // Recorded only after the broker started, so TearDown releases only a run that was
        // registered.
        exec_id_ = exec_id;
        options.identity = GetParam();
        // launcher_end stays open until run_launcher returns, since it lives in this scope.
        options.broker_descriptor = launcher_end->get();
        return run_launcher(document_of(spec), options);
    }
    LaunchOutcome launch_shell(const std::string& command) {
        return launch(network_spec(ShellProgram{"/bin/sh", command}));
    }
    void release() { broker_.release_exec(exec_id_); }

    void TearDown() override {
        // Releases the latest run so its broker and any open connections do not outlive the test.
        if (!exec_id_.empty()) release();
    }

    std::unique_ptr<SandboxTree> tree_;
    std::unique_ptr<StandInProxy> proxy_;
    // Declared before broker_ so it is built first; start_run_broker registers runs here and
    // broker_ releases them from the same registry.
    std::shared_ptr<BrokerRegistry> registry_ = std::make_shared<BrokerRegistry>();
    EgressBroker broker_{registry_};
    std::string exec_id_;
    int runs_ = 0;
};

TEST_P(SandboxEgress, CommandsReachTheProxyThroughForwarderAndBroker) {
    use_proxy();
    const std::string code = "curl -s -o /dev/null -w '%{http_code}\\n' ";
    // Three requests: through the credentialled proxy, through the bare URL, and to 10.0.0.1. The
    // expected output is the body "hello", then 407, then 403.
    const LaunchOutcome outcome =
        launch_shell("curl -s -x \"$http_proxy\" http://allowed.test/; " + code + "-x " + proxy_url(false) +
                     " http://192.0.2.1/; " + code + "-x \"$http_proxy\" http://10.0.0.1/");
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "hello\n407\n403\n");
    const auto requests = proxy_->requests();
    ASSERT_EQ(requests.size(), 3U);
    EXPECT_EQ(requests[0].target, "http://allowed.test/");
    EXPECT_EQ(requests[0].authorization, "Basic " + std::string("emVubG93OmFiYw=="));  // zenlow:abc
    EXPECT_EQ(requests[1].authorization, "");
}

TEST_P(SandboxEgress, StoppedProxyEndsTheRequestAtOnce) {
    use_proxy();
    proxy_->stop();
    const LaunchOutcome outcome = launch_shell(
        "curl -s -o /dev/null -w '%{http_code}' -x \"$http_proxy\" http://allowed.test/; echo \" $?\"");
    expect_exit(outcome, 0);
    // With the proxy gone, curl ends at once with code 000 and exit 52 or 56, depending on how the
    // closed connection shows up.
    EXPECT_TRUE(outcome.out == "000 52\n" || outcome.out == "000 56\n") << outcome.out;
}

TEST_P(SandboxEgress, HalfCloseIsPassedOnToTheProxy) {
    use_proxy();
    // The probe program closes its write side after sending and must still read the proxy's body
    // through forwarder and broker.
    LaunchSpec spec = network_spec(
        ExecutableProgram{probe_path("sandbox_probe"), {"halfclose", std::to_string(proxy_->port())}});
    const LaunchOutcome outcome = launch(spec);
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "half-closed body\n");
}

TEST_P(SandboxEgress, CommandHoldsNoSocket) {
    use_proxy();
    const LaunchOutcome outcome = launch(network_spec(ExecutableProgram{"/bin/ls", {"-l", "/proc/self/fd"}}));
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out.find("socket:"), std::string::npos) << outcome.out;
    // Checks that the listing ran at all, so the missing "socket:" is meaningful.
    EXPECT_NE(outcome.out.find("/proc/"), std::string::npos) << outcome.out;  // ls listed its own
}

// The helper's copy keeps a connection alive after the sandbox ended; the
// run's release cuts it.
TEST_P(SandboxEgress, ConnectionsOutliveTheLauncherUntilTheRunIsReleased) {
    use_proxy();
    // curl runs in the background, so the shell, and with it the launcher, ends after one second
    // while the slow connection is still open.
    const LaunchOutcome outcome =
        launch_shell("curl -s -o /dev/null -x \"$http_proxy\" http://slow.test/ & sleep 1");
    expect_exit(outcome, 0);
    ASSERT_EQ(proxy_->requests().size(), 1U);
    EXPECT_EQ(proxy_->slow_clients_gone(), 0U);
    release();
    EXPECT_TRUE(wait_until([&] { return proxy_->slow_clients_gone() == 1; }));
}

TEST_P(SandboxEgress, WithoutAPortMemberTheForwarderListensOn3128) {
    // The port is fixed here, so the test is skipped when another process holds it.
    if (!try_proxy_on(3128)) GTEST_SKIP() << "port 3128 is taken on this host";
    const LaunchOutcome outcome = launch(
        network_spec(ShellProgram{"/bin/sh", "curl -s -x \"$http_proxy\" http://allowed.test/"}, false));
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "hello\n");
}

// Without CAP_NET_BIND_SERVICE, as the helper's launcher runs, a port below
// 1024 is opened to the sandbox's own network namespace.
TEST_P(SandboxEgress, PortBelow1024WorksWithoutTheBindCapability) {
    std::uint16_t port = 1023;
    while (port > 900 && !try_proxy_on(port)) --port;
    if (port == 900) GTEST_SKIP() << "no free port below 1024";
    LaunchOptions options;
    // setpriv removes net_bind_service from the inheritable and bounding sets before the launcher
    // starts.
    options.wrapper = {"/usr/bin/setpriv", "--inh-caps=-net_bind_service", "--bounding-set=-net_bind_service",
                       "--"};
    const LaunchOutcome outcome = launch(
        network_spec(ShellProgram{"/bin/sh", "curl -s -x \"$http_proxy\" http://allowed.test/"}), options);
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "hello\n");
}

// Without descriptor 4 the forwarder ends at its first connection, which
// sees end of stream; later ones are refused, none hangs.
TEST_P(SandboxEgress, WithoutABrokerSocketConnectionsEndOrAreRefused) {
    use_proxy();
    LaunchOptions options;
    options.identity = GetParam();
    const std::string fetch = "curl -s -o /dev/null -x \"$http_proxy\" http://allowed.test/; echo $?; ";
    // No broker descriptor is set in these options, unlike launch().
    const LaunchOutcome outcome =
        run_launcher(document_of(network_spec(ShellProgram{"/bin/sh", fetch + fetch})), options);
    expect_exit(outcome, 0);
    // Closed with the request unread, the first may see a reset.
    EXPECT_TRUE(outcome.out == "52\n7\n" || outcome.out == "56\n7\n") << outcome.out;
    EXPECT_TRUE(proxy_->requests().empty());
}

// The backend's start registers the run's broker in the registry it shares
// with the egress broker, and the forwarder listens on the policy's port.
TEST(SandboxEgressStart, StartedCommandsReachTheProxyUntilTheRunIsReleased) {
    StandInProxy proxy(kCredential);
    SandboxTree tree(Identity::Invoker);
    tree.make_directory("state");
    ValidatedShellPolicy policy;
    policy.workspace_root = tree.path("real");
    policy.scratch_parent = tree.path("state");
    policy.protected_paths = {tree.path("real")};
    policy.shell = "/bin/sh";
    policy.allow_network = true;
    policy.egress_proxy_port = proxy.port();
    // State directories, run layout and snapshot directory must exist before start_command can use
    // them.
    ASSERT_TRUE(create_state_dirs(policy.scratch_parent));
    auto layout = prepare_run_layout(policy, "run-net", kCredential);
    ASSERT_TRUE(layout && create_snapshot_dir(*layout, policy.scratch_parent));

    auto registry = std::make_shared<BrokerRegistry>();
    // The backend gets the same registry as the egress broker, so a run it starts can be released
    // through that broker.
    LinuxNamespacesSandbox backend(ZENLOW_HELPER_PATH, false, CgroupPaths{}, registry);
    EgressBroker broker(registry);
    const std::string url = "http://zenlow:" + kCredential + "@127.0.0.1:" + std::to_string(proxy.port());
    const CommandEnvironment environment{{"PATH", "/usr/bin:/bin"}, {"http_proxy", url}};
    auto handle = backend.start_command(
        policy, *layout,
        ShellCommand{"curl -s -x \"$http_proxy\" http://allowed.test/; "
                     "curl -s -o /dev/null -x \"$http_proxy\" http://slow.test/ & sleep 1"},
        environment, *exec_limits_from_timeout(std::nullopt));
    ASSERT_TRUE(handle) << handle.error().message;
    EXPECT_TRUE(registry->contains("run-net"));
    UniqueFd out = (*handle)->take_stdout();
    std::string text;
    char buffer[256];
    // Reads until end of stream, so the text is complete once every writer of the command's stdout
    // has ended.
    for (ssize_t got; (got = read(out.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, got);
    EXPECT_EQ(text, "hello\n");
    ASSERT_TRUE(wait_until([&] {
        // Stops polling on an error from try_wait or once it reports the command ended.
        const auto waited = (*handle)->try_wait();
        return !waited || *waited;
    }));
    // The background curl's connection is still held after the command ended, until release_exec
    // below.
    EXPECT_EQ(proxy.slow_clients_gone(), 0U);
    broker.release_exec("run-net");
    EXPECT_FALSE(registry->contains("run-net"));
    EXPECT_TRUE(wait_until([&] { return proxy.slow_clients_gone() == 1; }));
}

// Names the instances by identity so test names show which user ran them.
INSTANTIATE_TEST_SUITE_P(Identities, SandboxEgress, ::testing::Values(Identity::Invoker, Identity::Nobody),
                         [](const auto& info) {
                             return info.param == Identity::Nobody ? std::string("Nobody")
                                                                   : std::string("Invoker");
                         });

}  // namespace
}  // namespace zenlow::testing
