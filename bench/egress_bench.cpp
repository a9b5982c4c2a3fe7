// A command's network path side by side with socat and with no relay at all:
// 1,000 requests for http://allowed.test/, each on a new connection, then a
// 1 GiB body from http://big.test/, fetched by the probe's `fetch` mode (it
// times itself, so start-up does not count)
// - in the sandbox, through the forwarder and the run's broker;
// - on the host, through socat TCP-LISTEN:Q,fork TCP:127.0.0.1:P;
// - on the host, straight to the stand-in proxy on P.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/egress/broker_registry.h"
#include "shell/egress/egress_broker.h"
#include "shell/egress/run_broker.h"
#include "shell/exec/launch_spec.h"
#include "stand_in_proxy.h"

namespace {

using namespace zenlow;

// Used both to construct the proxy and as the password in every proxy URL.
const std::string kCredential = "bench";
constexpr int kConnections = 1000;
// The path is 2^30 = 1,073,741,824, matching the 1 GiB body.
const std::string kGiB = "http://big.test/1073741824";

// Binding to port 0 lets the kernel choose a free loopback port. The socket is closed before
// returning, and socat then binds that number.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Used to poll until socat is listening.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Runs argv with `environment`, descriptor 3 and 4 when given, and returns
// its standard output.
std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                        int spec_fd = -1, int broker_fd = -1) {
    // The pointers point into argv's and environment's strings, which outlive the execve.
    std::vector<char*> args, env;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const std::string& variable : environment) env.push_back(const_cast<char*>(variable.c_str()));
    env.push_back(nullptr);
    int out[2];
    // Both pipe ends are close-on-exec. dup2 onto descriptor 1 clears that flag on the copy, so
    // only the write end at 1 survives into the program.
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    // The descriptor's offset is shared with the child. Rewinding makes the launcher read the spec
    // from the start after the write moved the offset to the end.
    if (spec_fd >= 0) ::lseek(spec_fd, 0, SEEK_SET);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The broker descriptor is moved to 10 or above first, so that the dup2 of the spec onto 3
        // cannot close it when broker_fd is 3. dup2 clears close-on-exec on 3 and 4, so those
        // survive the exec.
        const int broker = broker_fd < 0 ? -1 : ::fcntl(broker_fd, F_DUPFD_CLOEXEC, 10);
        const int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(null_fd, 0);
        ::dup2(out[1], 1);
        if (spec_fd >= 0) ::dup2(spec_fd, 3);
        if (broker >= 0) ::dup2(broker, 4);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    // Reads until end of file. That comes once the child exits, because the parent already closed
    // its own write end.
    for (ssize_t count; (count = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, count);
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

// The stand-in, socat in front of it, and a sandbox tree, made once.
class EgressPaths {
public:
    static EgressPaths& get() {
        static EgressPaths paths;
        return paths;
    }

    // Seconds that `fetch` reported, or a negative number when it failed.
    double fetch_in_sandbox(int count, const std::string& target) {
        // Each call starts a broker registered under "bench"; its launcher end becomes descriptor
        // 4 of the launcher.
        auto launcher_end = start_run_broker(*registry_, "bench", proxy_.port());
        if (!launcher_end) return -1;
        LaunchSpec spec;
        spec.program = ExecutableProgram{
            probe_, {"fetch", std::to_string(proxy_.port()), std::to_string(count), target}};
        spec.env = {{"PATH", "/usr/bin:/bin"}, {"http_proxy", proxy_url(proxy_.port())}};
        spec.workspace_root = base_ + "/real";
        spec.working_copy = base_ + "/copy";
        spec.scratch_dir = base_ + "/scratch";
        spec.view_dir = base_ + "/view";
        spec.network = true;
        spec.egress_proxy_port = proxy_.port();
        spec.limits = {2048, 1024, std::nullopt, 600, 1073741824, 0};
        // The serialised launch spec goes into an anonymous memory file that the launcher reads as
        // descriptor 3.
        const int spec_fd = ::memfd_create("launch-spec", MFD_CLOEXEC);
        const auto document = serialize_launch_spec(spec);
        if (!document || ::write(spec_fd, document->data(), document->size()) != ssize_t(document->size()))
            return -1;
        const std::string out =
            run_capture({"/usr/bin/unshare", "--user", "--map-current-user", "--keep-caps", "--pid", "--net",
                         "--mount", "--", ZENLOW_HELPER_PATH, "--sandbox-launcher"},
                        {}, spec_fd, launcher_end->get());
        ::close(spec_fd);
        // Closing the launcher end and releasing "bench" lets the next call start a new broker
        // under the same name.
        launcher_end->reset();
        broker_.release_exec("bench");
        return seconds_of(out);
    }

    double fetch_on_host(std::uint16_t port, int count, const std::string& target) {
        // On the host, the probe gets the port both as an argument and in http_proxy.
        return seconds_of(run_capture({probe_, "fetch", std::to_string(port), std::to_string(count), target},
                                      {"http_proxy=" + proxy_url(port)}));
    }

    std::uint16_t proxy_port() const { return proxy_.port(); }
    std::uint16_t socat_port() const { return socat_port_; }

private:
    EgressPaths() : proxy_(kCredential), socat_port_(free_port()) {
        char pattern[] = "/var/tmp/zenlow-egress-bench-XXXXXX";
        if (::mkdtemp(pattern)) base_ = pattern;
        for (const char* name : {"view", "copy", "scratch", "real"})
            std::filesystem::create_directory(base_ + "/" + name);
        // Built before the fork: the proxy's thread runs beside it.
        const std::string listen = "TCP-LISTEN:" + std::to_string(socat_port_) + ",bind=127.0.0.1,reuseaddr,fork";
        const std::string connect = "TCP:127.0.0.1:" + std::to_string(proxy_.port());
        socat_ = ::fork();
        if (socat_ == 0) {
            ::execlp("socat", "socat", listen.c_str(), connect.c_str(), nullptr);
            ::_exit(127);
        }
        // Polls every 10 ms for up to 5 seconds. If socat never listens, construction still
        // finishes, and fetches through the socat port then fail with -1.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!accepts(socat_port_) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~EgressPaths() {
        // socat is sent SIGTERM and reaped so it does not outlive the benchmarks.
        if (socat_ > 0) {
            ::kill(socat_, SIGTERM);
            ::waitpid(socat_, nullptr, 0);
        }
        if (!base_.empty()) std::filesystem::remove_all(base_);
    }

    static std::string proxy_url(std::uint16_t port) {
        return "http://zenlow:" + kCredential + "@127.0.0.1:" + std::to_string(port);
    }
    // Expects output starting "fetched <count> <bytes> <seconds>" and returns only the seconds.
    // Any other output, including the empty string from a failed run_capture, gives -1.
    static double seconds_of(const std::string& out) {
        int count = 0;
        long long bytes = 0;
        double seconds = -1;
        if (std::sscanf(out.c_str(), "fetched %d %lld %lf", &count, &bytes, &seconds) != 3) return -1;
        return seconds;
    }

    testing::StandInProxy proxy_;
    std::uint16_t socat_port_;
    pid_t socat_ = -1;
    std::string base_;
    std::string probe_ = std::string(ZENLOW_PROBE_DIR) + "/sandbox_probe";
    std::shared_ptr<BrokerRegistry> registry_ = std::make_shared<BrokerRegistry>();
    EgressBroker broker_{registry_};
};

// The values 0, 1 and 2 index names[] in label and are the bounds given to DenseRange.
enum Path { kSandbox, kSocat, kDirect };

double fetch_on(Path path, int count, const std::string& target) {
    EgressPaths& paths = EgressPaths::get();
    switch (path) {
        case kSandbox:
            return paths.fetch_in_sandbox(count, target);
        case kSocat:
            return paths.fetch_on_host(paths.socat_port(), count, target);
        case kDirect:
            return paths.fetch_on_host(paths.proxy_port(), count, target);
    }
    // Reached only for a value outside the three enumerators.
    return -1;
}

void label(benchmark::State& state) {
    static const char* names[] = {"sandbox (forwarder and broker)", "socat", "direct"};
    state.SetLabel(names[state.range(0)]);
}

void BM_EgressNewConnections(benchmark::State& state) {
    label(state);
    for (auto _ : state) {
        const double seconds =
            fetch_on(static_cast<Path>(state.range(0)), kConnections, "http://allowed.test/");
        if (seconds < 0) {
            state.SkipWithError("the fetch failed");
            return;
        }
        state.SetIterationTime(seconds);
        // For example, 0.5 s over 1,000 connections is 500 µs. The counter is overwritten each
        // iteration, so it reports the last iteration.
        state.counters["us_per_connection"] = seconds * 1e6 / kConnections;
    }
}
// DenseRange(0, 2) registers one instance per path, and each instance receives its path as
// range(0).
BENCHMARK(BM_EgressNewConnections)
    ->DenseRange(kSandbox, kDirect)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BM_EgressGiB(benchmark::State& state) {
    label(state);
    for (auto _ : state) {
        const double seconds = fetch_on(static_cast<Path>(state.range(0)), 1, kGiB);
        if (seconds < 0) {
            state.SkipWithError("the fetch failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_EgressGiB)
    ->DenseRange(kSandbox, kDirect)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
