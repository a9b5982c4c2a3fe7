/*
 * Test helpers that start the helper process inside a private network namespace with loopback
 * raised, and that build the JSON requests tests send through HelperProcess::request.
 * start_isolated_helper switches namespaces on a short-lived thread and constructs the
 * HelperProcess there, so the test thread keeps its own namespace. The other functions wrap
 * bind_root, canary and exec requests, and await_shell_exited polls the helper's events for an
 * exec id.
 */
#include "canary_session.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace zenlow::testing {

using nlohmann::json;

bool raise_loopback() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    // The comma expression sets IFF_UP and writes the flags back only when reading them succeeded;
    // any failing ioctl gives false.
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up;
}

std::unique_ptr<HelperProcess> start_isolated_helper(const std::string& tmpdir, bool unprivileged,
                                                     const std::function<void()>& in_namespace) {
    HelperProcess::Options options;
    if (unprivileged) {
        // Runs helper_path() under setpriv as uid and gid 65534 with no supplementary groups.
        options.executable = "/usr/bin/setpriv";
        options.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", helper_path()};
    }
    std::unique_ptr<HelperProcess> helper;
    std::string failure;
    // unshare(CLONE_NEWNET) affects only the calling thread, hence a separate thread; capturing by
    // reference is sound because it is joined before return.
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0 || !raise_loopback()) {
            failure = "no private network namespace";
            return;
        }
        // What listens here (the stand-in proxy) is reachable from the helper only.
        if (in_namespace) in_namespace();
        // TMPDIR is process-wide, so it is set only around construction, then restored or unset.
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
    // The failure is non-fatal; the caller then receives a null helper.
    if (!failure.empty()) ADD_FAILURE() << failure;
    return helper;
}

std::string bind_shell_root(HelperProcess& helper, const std::string& id, const std::string& root,
                            json shell) {
    json request = bind_root_request(id, root);
    request["shell"] = std::move(shell);
    const json answer = helper.request(request);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    // Gives "" when the result has no root_handle.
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

json error(const std::string& id, const std::string& code, const std::string& message) {
    return {{"id", id}, {"ok", false}, {"error", {{"code", code}, {"message", message}}}};
}
bool await_shell_exited(HelperProcess& helper, const std::string& id) {
    // Checks every 10 ms, 6000 times, so about one minute, rescanning all events for the id each
    // pass.
    for (int tries = 0; tries < 6000; ++tries) {
        for (const nlohmann::json& event : helper.events_for(id)) {
            if (event["event"] == "shell_exited") return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace zenlow::testing
