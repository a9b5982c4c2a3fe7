#pragma once

// Small socket helpers shared by the broker and forwarder tests.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "stand_in_proxy.h"

namespace zenlow::testing {

inline const std::string kCredential = "abc";

// An HTTP/1.0 proxy request for `target` with the test's credential.
inline std::string proxy_request(const std::string& target, const std::string& method = "GET",
                                 const std::string& body = "") {
    return method + " " + target +
           " HTTP/1.0\r\nProxy-Authorization: " + StandInProxy::authorization_for(kCredential) + "\r\n\r\n" +
           body;
}

inline bool send_text(int fd, const std::string& text) {
    return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Everything up to end of stream (or an error).
inline std::string read_to_end(int fd) {
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
    }
}

// Sends `request` on `fd`, ends writing, and returns the whole answer.
inline std::string exchange(int fd, const std::string& request) {
    send_text(fd, request);
    shutdown(fd, SHUT_WR);
    return read_to_end(fd);
}

inline UniqueFd connect_to(std::uint16_t port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

inline std::uint16_t local_port(int listener) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// The process's open descriptors, without the listing's own.
inline std::set<int> open_descriptors() {
    std::set<int> fds;
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return fds;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.') fds.insert(std::atoi(entry->d_name));
    }
    fds.erase(dirfd(listing));
    closedir(listing);
    return fds;
}

// Polls `condition` with short sleeps until it holds or 5 s have passed.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A thread whose end the test can await with a deadline instead of hanging.
class WatchedThread {
public:
    explicit WatchedThread(std::function<void()> body) {
        auto done = std::make_shared<std::promise<void>>();
        ended_ = done->get_future();
        thread_ = std::thread([body = std::move(body), done] {
            body();
            done->set_value();
        });
    }
    ~WatchedThread() {
        if (thread_.joinable()) thread_.detach();
    }
    // Whether the thread ended within 5 s; joined when it did.
    bool ends() {
        if (ended_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return false;
        thread_.join();
        return true;
    }

private:
    std::future<void> ended_;
    std::thread thread_;
};

}  // namespace zenlow::testing
