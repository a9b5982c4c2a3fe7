#pragma once

// A helper that can pass its sandbox check: a workspace fixture under
// /var/tmp (the sandbox mounts fresh file systems on /tmp, /run, /dev/shm
// and /mnt) and the built helper started in a network namespace of its own,
// with loopback up, so that nothing it runs reaches out.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper_process.h"
#include "sandbox_launch.h"

namespace zenlow::testing {

// Brings up loopback in the calling thread's network namespace.
bool raise_loopback();

// B/ws the workspace, B/prot protected holding the scratch parent B/prot/sp,
// B/tmp the helper's TMPDIR.
class CanaryTree {
public:
    CanaryTree() {
        std::string pattern = "/var/tmp/zenlow-canary-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        base_ = pattern;
        ::chmod(base_.c_str(), 0755);
        for (const char* dir : {"ws", "prot", "prot/sp", "tmp"})
            std::filesystem::create_directory(base_ + "/" + dir);
        write("ws/k.txt", "k\n");
    }
    ~CanaryTree() {
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    CanaryTree(const CanaryTree&) = delete;
    CanaryTree& operator=(const CanaryTree&) = delete;

    std::string operator/(const std::string& name) const { return base_ + "/" + name; }
    void mkdir(const std::string& name) const { std::filesystem::create_directories(*this / name); }
    // Gives these entries to uid/gid 65534.
    void hand_over(std::initializer_list<std::string> names) const {
        for (const std::string& name : names)
            ASSERT_EQ(::lchown((*this / name).c_str(), kNobody, kNobody), 0) << name;
    }
    void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
        const std::string path = *this / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) throw std::runtime_error("cannot write " + path);
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
        ::chmod(path.c_str(), mode);
    }

    // Entry names of a directory, sorted.
    std::vector<std::string> names(const std::string& name) const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(*this / name, ignored)) {
            found.push_back(entry.path().filename().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // The same once the trees that the helper takes out of the way under
    // "<name>.removing-..." and removes after its answer are gone (a
    // minute at most).
    std::vector<std::string> names_after_removals(const std::string& name) const {
        const auto retired = [](const std::string& entry) { return entry.find(".removing-") != std::string::npos; };
        std::vector<std::string> found = names(name);
        for (int tries = 0; tries < 6000 && std::any_of(found.begin(), found.end(), retired); ++tries) {
            ::usleep(10000);
            found = names(name);
        }
        return found;
    }

    nlohmann::json policy(const std::string& shell = "/bin/sh") const {
        return {{"shell", shell},
                {"scratch_parent", *this / "prot/sp"},
                {"allow_network", false},
                {"protected_paths", {*this / "prot"}}};
    }

private:
    std::string base_;
};

// The helper in a network namespace of its own, with TMPDIR set; as uid
// 65534 when `unprivileged`. `in_namespace` runs in that namespace first:
// what it starts listening there is reachable from the helper only.
std::unique_ptr<HelperProcess> start_isolated_helper(const std::string& tmpdir, bool unprivileged = false,
                                                     const std::function<void()>& in_namespace = {});

// bind_root of `root` with this shell policy (null: none); its root handle.
std::string bind_shell_root(HelperProcess& helper, const std::string& id, const std::string& root,
                            nlohmann::json shell);

nlohmann::json canary(HelperProcess& helper, const std::string& id, const std::string& root_handle,
                      std::optional<std::string> credential = std::nullopt);

// An exec request and its answer.
nlohmann::json exec(HelperProcess& helper, const std::string& id, const std::string& root_handle,
                    const std::string& command);

// The error answer frame.
nlohmann::json error(const std::string& id, const std::string& code, const std::string& message);

// Waits up to a minute for the exec's shell_exited event; false without one.
bool await_shell_exited(HelperProcess& helper, const std::string& id);

}  // namespace zenlow::testing
