#pragma once

// A helper for shell requests end to end: started from a thread with a
// network namespace of its own (loopback up, so no probe reaches out), over a
// fixture under /var/tmp (the sandbox mounts fresh file systems on /tmp,
// /run, /dev/shm and /mnt, where every deny probe would see "not found").

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper_process.h"

namespace zenlow::testing {

inline constexpr uid_t kNobody = 65534;

// Brings up loopback in the calling thread's network namespace.
bool raise_loopback();

// B/ws the workspace (holding k.txt), B/prot protected holding the scratch
// parent B/prot/sp, B/tmp the helper's TMPDIR.
class CanaryTree {
public:
    CanaryTree();
    ~CanaryTree();
    CanaryTree(const CanaryTree&) = delete;
    CanaryTree& operator=(const CanaryTree&) = delete;

    std::string operator/(const std::string& name) const { return base_ + "/" + name; }
    void mkdir(const std::string& name) const;
    // Gives these entries to uid/gid 65534.
    void hand_over(std::initializer_list<std::string> names) const;
    void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const;
    // Entry names of a directory, sorted.
    std::vector<std::string> names(const std::string& name) const;
    nlohmann::json policy(const std::string& shell = "/bin/sh") const;

private:
    std::string base_;
};

// The helper in a network namespace of its own, with TMPDIR set; as uid
// 65534 when `unprivileged`. `in_namespace` runs there first (what listens
// there is reachable from the helper only).
std::unique_ptr<HelperProcess> start_isolated_helper(const std::string& tmpdir, bool unprivileged = false,
                                                     const std::function<void()>& in_namespace = {});

// bind_root with a shell policy: the root handle.
std::string bind_shell_root(HelperProcess& helper, const std::string& id, const std::string& root,
                            nlohmann::json shell);

nlohmann::json canary(HelperProcess& helper, const std::string& id, const std::string& root_handle,
                      std::optional<std::string> credential = std::nullopt);

nlohmann::json exec(HelperProcess& helper, const std::string& id, const std::string& root_handle,
                    const std::string& command);

// Waits for the exec's shell_exited event; false on time-out.
bool await_shell_exited(HelperProcess& helper, const std::string& id);

}  // namespace zenlow::testing
