#pragma once

// Test fixtures shared by the unit tests that touch the file system: a
// private directory under /var/tmp, and running a check as an unprivileged
// user in a forked child (the tests run as root, which ignores modes).

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "pool_free_fork.h"
#include "path_exists.h"
#include "sys/pending_removals.h"

namespace zenlow::testing {

class TempTree {
public:
    TempTree() {
        std::string pattern = "/var/tmp/zenlow-unit-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        // Reachable by the unprivileged user of run_unprivileged.
        ::chmod(path_.c_str(), 0755);
    }
    ~TempTree() {
        pending_removals().wait_all();  // run directories still being removed below it
        // Modes set by a test (000 directories) must not stop the clean-up.
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(
                 path_, std::filesystem::directory_options::skip_permission_denied, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
                ::chmod(it->path().c_str(), 0700);
            }
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    void write(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
        const std::string full = *this / name;
        const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0) throw std::runtime_error("cannot create " + full);
        if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            ::close(fd);
            throw std::runtime_error("cannot write " + full);
        }
        ::close(fd);
        ::chmod(full.c_str(), mode);
    }
    void mkdir(const std::string& name, mode_t mode = 0755) const {
        const std::string full = *this / name;
        if (::mkdir(full.c_str(), mode) != 0 && errno != EEXIST) throw std::runtime_error("cannot mkdir " + full);
        ::chmod(full.c_str(), mode);
    }
    void symlink(const std::string& target, const std::string& name) const {
        if (::symlink(target.c_str(), (*this / name).c_str()) != 0) throw std::runtime_error("cannot link " + name);
    }
    // Writes a file by relative path, creating the directories on the way.
    void put(const std::string& path, const std::string& bytes = "x") const {
        for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            mkdir(path.substr(0, slash));
        }
        write(path, bytes);
    }

private:
    std::string path_;
};

inline constexpr uid_t kNobody = 65534;

// Runs `check` in a forked child and returns what it returned; a non-empty
// text is the failure description. With `drop_privileges` the child first
// becomes uid/gid 65534. Forked once the worker pool's threads have ended; the
// child is this thread alone, so library code there runs without the pool.
inline std::string run_in_child(const std::function<std::string()>& check, bool drop_privileges = false) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t pid = fork_without_pool_threads();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string failure;
        if (drop_privileges && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
            failure = "could not drop privileges";
        } else {
            try {
                failure = check();
            } catch (const std::exception& e) {
                failure = std::string("exception: ") + e.what();
            }
        }
        if (!failure.empty()) (void)!::write(pipe_fds[1], failure.data(), failure.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string failure;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) failure.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (child ended abnormally)";
    return failure;
}

// `check` in a forked child as uid/gid 65534.
inline std::string run_unprivileged(const std::function<std::string()>& check) { return run_in_child(check, true); }

}  // namespace zenlow::testing
