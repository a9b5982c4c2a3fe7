#pragma once

// Small helpers for the snapshot tests: a scratch directory under /var/tmp that
// cleans up after itself (also when the test left directories without
// permissions), file builders, and a child that runs as an unprivileged uid.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/unique_fd.h"
#include "pool_free_fork.h"
#include "sys/pending_removals.h"

namespace zenlow::testing {

class ScratchDir {
public:
    ScratchDir() {
        char pattern[] = "/var/tmp/zenlow-snapshot-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        pending_removals().wait_all();  // run directories still being removed below it
        std::error_code ignored;
        // Directories left without permissions would stop the removal.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ignored);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // A directory below the scratch directory, created with its parents.
    std::string make_dir(const std::string& relative, mode_t mode = 0755) const {
        const std::string full = *this / relative;
        std::filesystem::create_directories(full);
        ::chmod(full.c_str(), mode);
        return full;
    }
    std::string write(const std::string& relative, const std::string& bytes, mode_t mode = 0644) const {
        const std::string full = *this / relative;
        std::ofstream(full, std::ios::binary) << bytes;
        ::chmod(full.c_str(), mode);
        return full;
    }
    UniqueFd open(const std::string& relative = "", int flags = O_RDONLY | O_DIRECTORY) const {
        const std::string full = relative.empty() ? path_ : *this / relative;
        return UniqueFd(::open(full.c_str(), flags | O_CLOEXEC));
    }

private:
    std::string path_;
};

// The whole file, or "" when it cannot be read. Copied in bulk: a character at
// a time is slow for megabytes in test code built without -O2.
inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The output of a shell command (for checking against sha256sum and friends).
inline std::string command_output(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    ::pclose(pipe);
    return output;
}

// Runs `body` in a forked child that has switched to uid and gid 65534 and
// returns what it produced; "child failed" when it crashed or could not switch.
inline std::string run_as_nobody(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork_without_pool_threads();
    if (pid == 0) {
        ::close(fds[0]);
        std::string result = "could not drop privileges";
        if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
            try {
                result = body();
            } catch (...) {
                ::_exit(1);  // never back into the test framework
            }
        }
        (void)!::write(fds[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(fds[0], buffer, sizeof buffer)) > 0) result.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    return result;
}

}  // namespace zenlow::testing
