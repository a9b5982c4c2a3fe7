#pragma once

// Running a whole peer program (openssl, fdfind, git, rg, true) that a
// benchmark sets beside the helper, so that every bench starts and reaps
// its peers the same way.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zenlow::bench {

// Which of the peer's standard streams go to /dev/null; the others are ours.
enum class Silenced { stdout_only, all_streams };

struct PeerRun {
    bool started = false;
    int status = -1;      // exit status; -1 when it did not exit normally
    double seconds = 0;   // from spawn to reaped
};

// Runs argv (the program found on PATH) and waits for it; a non-empty `dir`
// is its working directory.
inline PeerRun run_peer(const std::vector<std::string>& argv, Silenced silenced, const std::string& dir = "") {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (silenced == Silenced::all_streams) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    PeerRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    run.started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
    if (run.started) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

// Seconds of `openssl dgst -sha256 path`: the SHA-256 floor with the CPU's
// SHA extensions that the read and artifact benches compare against.
inline double run_openssl_dgst(const std::string& path) {
    const PeerRun run = run_peer({"openssl", "dgst", "-sha256", path}, Silenced::stdout_only);
    if (!run.started) throw std::runtime_error("spawn");
    if (run.status != 0) throw std::runtime_error("openssl dgst failed");
    return run.seconds;
}

}  // namespace zenlow::bench
