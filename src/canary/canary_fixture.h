#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/unique_fd.h"

namespace zenlow {

// 32 lowercase hexadecimal characters from 16 bytes of getrandom(2); the
// error number when the system gives none (a canary must never share its
// names with another).
Expected<std::string, int> random_hex_token();

// A listening Unix stream socket at `path`, close-on-exec, with the system's
// maximum backlog. A path of 108 bytes or more fails with ENAMETOOLONG, one
// holding a NUL with EINVAL.
Expected<UniqueFd, int> bind_probe_socket(const std::string& path);

// `added` as a second name of `existing`, a symbolic link there not followed.
Expected<void, int> link_fixture_pair(const std::string& existing, const std::string& added);

// Creates or truncates `path` (mode 0666 before the umask) with `content`; a
// symbolic link at `path` is refused, not followed.
Expected<void, int> write_fixture_file(const std::string& path, std::string_view content);

// The first regular file below `start` that opens for reading, links never
// followed: at most 2000 entries in all, directories listed down to three
// levels below `start`, the most recently found directory listed next.
std::optional<std::string> find_readable_file(const std::string& start);

// What a canary must remove when it ends, however it ends: the planted files
// and the socket alias (unlinked in the order added), the probe socket's
// file, then the canary directory <scratch parent>/canary/<name>, whose name
// is free at once and whose tree goes after the answer. Runs once: at run(),
// or else when destroyed. Every failure is ignored.
class CanaryCleanup {
public:
    CanaryCleanup(std::string scratch_parent, std::string name)
        : scratch_parent_(std::move(scratch_parent)), name_(std::move(name)) {}
    ~CanaryCleanup() { run(); }
    CanaryCleanup(const CanaryCleanup&) = delete;
    CanaryCleanup& operator=(const CanaryCleanup&) = delete;

    void add_file(std::string path) { files_.push_back(std::move(path)); }
    void set_socket(std::string path) { socket_ = std::move(path); }
    void run();

private:
    std::string scratch_parent_;
    std::string name_;
    std::vector<std::string> files_;
    std::optional<std::string> socket_;
    bool done_ = false;
};

}  // namespace zenlow
