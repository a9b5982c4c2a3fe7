/*
 * Supports tests that run the helper's shell requests inside a network namespace of its own.
 * CanaryTree builds a temporary directory tree with a workspace, a protected directory and a
 * TMPDIR, and turns it into a policy object. start_isolated_helper creates the namespace on a
 * short-lived thread and starts the helper from there. The remaining functions build and send
 * bind_root, canary and exec requests, and poll for the shell_exited event.
 */
#include "isolated_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace zenlow::testing {

using nlohmann::json;
namespace fs = std::filesystem;

// Reads the flags of "lo", sets IFF_UP, and writes them back. The comma expression runs the set
// only when the read succeeded; failure at any step returns false.
bool raise_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

CanaryTree::CanaryTree() {
    // mkdtemp creates the directory with mode 0700, so the chmod to 0755 below lets uid 65534
    // reach the entries.
    std::string pattern = "/var/tmp/zenlow-canary-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    ::chmod(base_.c_str(), 0755);
    for (const char* dir : {"ws", "prot", "prot/sp", "tmp"}) fs::create_directory(base_ + "/" + dir);
    // The tree always starts with ws/k.txt holding "k\n".
    write("ws/k.txt", "k\n");
}

CanaryTree::~CanaryTree() {
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

void CanaryTree::mkdir(const std::string& name) const { fs::create_directories(*this / name); }

// ASSERT_EQ returns from this function on the first failed lchown, so later names are left
// unchanged. lchown changes a symlink itself, not its target.
void CanaryTree::hand_over(std::initializer_list<std::string> names) const {
    for (const std::string& name : names)
        ASSERT_EQ(::lchown((*this / name).c_str(), kNobody, kNobody), 0) << name;
}

// The chmod after writing sets the exact mode, since the umask can clear bits from the mode given
// to open. Only a failed open throws; a short write is ignored.
void CanaryTree::write(const std::string& name, const std::string& bytes, mode_t mode) const {
    const std::string path = *this / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error("cannot write " + path);
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// A missing or unreadable directory gives an empty list, because errors go into the ignored
// error_code.
std::vector<std::string> CanaryTree::names(const std::string& name) const {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(*this / name, ignored)) {
        found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

json CanaryTree::policy(const std::string& shell) const {
    return {{"shell", shell},
            {"scratch_parent", *this / "prot/sp"},
            {"allow_network", false},
            {"protected_paths", {*this / "prot"}}};
}

// unshare(CLONE_NEWNET) changes only the calling thread, so a throwaway thread takes the new
// namespace and forks the helper into it, leaving the test thread's namespace unchanged.
std::unique_ptr<HelperProcess> start_isolated_helper(const std::string& tmpdir, bool unprivileged,
                                                     const std::function<void()>& in_namespace) {
    HelperProcess::Options options;
    if (unprivileged) {
        options.executable = "/usr/bin/setpriv";
        options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", helper_path()};
    }
    std::unique_ptr<HelperProcess> helper;
    std::string failure;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0 || !raise_loopback()) {
            failure = "no private network namespace";
            return;
        }
        if (in_namespace) in_namespace();
        // The child takes TMPDIR from the process environment at exec, so it is set just around
        // construction and then restored or removed again; this is visible to other threads
        // meanwhile.
        const char* old = std::getenv("TMPDIR");
        const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        helper = std::make_unique<HelperProcess>(options);
        if (saved) {
            ::setenv("TMPDIR", saved->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }).join();
    // On namespace failure the result is null and the current test fails; callers must check the
    // pointer.
    if (!failure.empty()) ADD_FAILURE() << failure;
    return helper;
}

std::string bind_shell_root(HelperProcess& helper, const std::string& id, const std::string& root,
                            json shell) {
    json request = bind_root_request(id, root);
    request["shell"] = std::move(shell);
    const json answer = helper.request(request);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    // An answer whose result has no root_handle gives an empty string, and the EXPECT above has
    // already recorded the failure.
    return answer["result"].value("root_handle", "");
}

json canary(HelperProcess& helper, const std::string& id, const std::string& root_handle,
            std::optional<std::string> credential) {
    json request = {{"op", "canary"}, {"id", id}, {"root_handle", root_handle}};
    if (credential) request["proxy_credential"] = *credential;
    return helper.request(request);
}

json exec(HelperProcess& helper, const std::string& id, const std::string& root_handle,
          const std::string& command) {
    return helper.request({{"op", "exec"}, {"id", id}, {"root_handle", root_handle}, {"command", command}});
}

bool await_shell_exited(HelperProcess& helper, const std::string& id) {
    // 6000 polls 10 ms apart allow roughly 60 seconds.
    for (int tries = 0; tries < 6000; ++tries) {
        for (const json& event : helper.events_for(id)) {
            if (event["event"] == "shell_exited") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace zenlow::testing
