/*
 * Runs the helper in its --sandbox-launcher mode and builds the files and specs such runs use.
 * run_launcher writes the spec document to a memfd, forks a child that places it on descriptor 3
 * with optional extra descriptors, changes identity and execs under an empty environment, then
 * collects stdout and stderr until both close or a deadline passes. SandboxTree creates a
 * temporary tree owned by the chosen identity and derives a LaunchSpec from its paths. The
 * remaining functions probe the environment from children, scan /proc, and turn wait statuses into
 * text and test checks.
 */
#include "sandbox_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "../unit/pool_free_fork.h"

namespace zenlow::testing {

namespace {

constexpr auto kLaunchDeadline = std::chrono::seconds(120);

// Only Identity::Nobody changes anything. Groups and gid are dropped before the uid, because once
// the uid is 65534 the process may no longer change them; any failure exits with 126.
void become(Identity identity) {
    if (identity != Identity::Nobody) return;
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
        _exit(126);
    }
}

// A read of zero bytes, or an error other than EINTR, marks the stream closed; EINTR leaves it
// open so the next poll retries.
void drain(int fd, std::string& into, bool& open) {
    char buffer[4096];
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
        into.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
        open = false;
    }
}

}  // namespace

LaunchOutcome run_launcher(const std::string& document, const LaunchOptions& options) {
    // The document is written, then rewound to offset 0 so the launcher reads it from the start on
    // descriptor 3.
    const int spec = memfd_create("launch-spec", MFD_CLOEXEC);
    if (spec < 0 || write(spec, document.data(), document.size()) != static_cast<ssize_t>(document.size()) ||
        lseek(spec, 0, SEEK_SET) != 0) {
        throw std::runtime_error("could not write the launch spec");
    }
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // With stderr_closed, the read end is closed before the fork, so the launcher starts with a
    // stderr that has no reader.
    if (options.stderr_closed) close(err[0]);
    int inherited = -1;
    if (!options.inherited_descriptors.empty()) {
        // Far above the numbers the child sets up, so that no dup2 there
        // closes it early.
        const int directory = open(options.inherited_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Every number in inherited_descriptors later becomes a copy of this one directory
        // descriptor.
        inherited = directory < 0 ? -1 : fcntl(directory, F_DUPFD_CLOEXEC, 100);
        if (directory >= 0) close(directory);
        if (inherited < 0) throw std::runtime_error("could not open " + options.inherited_directory);
    }

    // Everything the child execs with is prepared before the fork.
    const char* helper = ZENLOW_HELPER_PATH;
    std::vector<const char*> argv;
    if (options.in_namespaces) {
        argv.push_back("unshare");
        for (const std::string& argument : options.unshare_arguments) argv.push_back(argument.c_str());
        argv.push_back("--");
    }
    for (const std::string& argument : options.wrapper) argv.push_back(argument.c_str());
    argv.push_back(helper);
    argv.push_back("--sandbox-launcher");
    argv.push_back(nullptr);
    // The child execs with no environment variables at all.
    const char* const empty_environment[] = {nullptr};
    // Without namespaces, argv[0] is the program run: the first wrapper argument, or the helper
    // when there is no wrapper.
    const char* program = options.in_namespaces ? "/usr/bin/unshare" : argv.front();

    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    // The broker descriptor is first copied to 10 or above, so that placing the spec on 3 cannot
    // overwrite it when it is 3 itself.
    if (pid == 0) {
        // Out of the way of descriptors 3 and 4 before either is placed.
        const int broker =
            options.broker_descriptor < 0 ? -1 : fcntl(options.broker_descriptor, F_DUPFD_CLOEXEC, 10);
        const int null_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null_input, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // dup2 gives the new descriptor without close-on-exec; when the memfd already is 3, dup2
        // onto itself would change nothing, so the flag is cleared directly.
        if (options.spec_descriptor_closed) {
            close(3);
        } else if (spec == 3) {
            fcntl(spec, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
        } else {
            dup2(spec, 3);
        }
        // Inherited numbers are placed after 3 and 4, so a number of 3 or 4 in that list replaces
        // the spec or broker descriptor.
        if (broker >= 0) dup2(broker, 4);
        for (const int number : options.inherited_descriptors) dup2(inherited, number);
        become(options.identity);
        execve(program, const_cast<char* const*>(argv.data()), const_cast<char* const*>(empty_environment));
        _exit(127);
    }
    close(spec);
    if (inherited >= 0) close(inherited);
    close(out[1]);
    close(err[1]);

    LaunchOutcome outcome;
    // A stderr closed on purpose starts as already drained, so the loop waits on stdout alone.
    bool out_open = true, err_open = !options.stderr_closed;
    const auto deadline = std::chrono::steady_clock::now() + kLaunchDeadline;
    bool timed_out = false;
    while (out_open || err_open) {
        // poll ignores entries with descriptor -1, so a stream that has closed is left out without
        // rebuilding the array.
        pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents != 0) drain(out[0], outcome.out, out_open);
        if (fds[1].revents != 0) drain(err[0], outcome.err, err_open);
        // Called on every pass, including passes after a 1000 ms poll timeout with no new output,
        // with all stdout collected so far.
        if (options.on_output) options.on_output(pid, outcome.out);
        // After 120 seconds the launcher is killed and the loop stops; the waitpid below reaps it,
        // and stderr gets a note about the time-out.
        if (std::chrono::steady_clock::now() > deadline) {
            timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
    }
    close(out[0]);
    if (!options.stderr_closed) close(err[0]);
    waitpid(pid, &outcome.status, 0);
    if (timed_out) outcome.err += "\n[the launcher did not end in time]";
    return outcome;
}

SandboxTree::SandboxTree(Identity identity) : identity_(identity) {
    char name[] = "/var/tmp/zenlow-sandbox-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = name;
    // The root and every entry made through make_directory and make_file are given to uid and gid
    // 65534 only for Identity::Nobody.
    own(root_);
    for (const char* directory : {"view", "copy", "scratch", "real"}) make_directory(directory);
}

SandboxTree::~SandboxTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

void SandboxTree::own(const std::string& path) const {
    if (identity_ == Identity::Nobody && lchown(path.c_str(), kNobody, kNobody) != 0) {
        throw std::runtime_error("lchown " + path);
    }
}

std::string SandboxTree::make_directory(const std::string& name) const {
    const std::string full = path(name);
    if (mkdir(full.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + full);
    own(full);
    return full;
}

std::string SandboxTree::make_file(const std::string& name, const std::string& content) const {
    const std::string full = path(name);
    std::ofstream(full, std::ios::binary) << content;
    own(full);
    return full;
}

std::string SandboxTree::read_file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    // A file that cannot be opened reads as the text "<missing>", so comparisons fail with a
    // readable value rather than throwing.
    if (!in) return "<missing>";
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The spec points its workspace, working copy, scratch and view at the four directories the
// constructor made, with PATH as the only environment variable.
LaunchSpec SandboxTree::spec(SpecProgram program) const {
    LaunchSpec spec;
    spec.program = std::move(program);
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    spec.workspace_root = path("real");
    spec.working_copy = path("copy");
    spec.scratch_dir = path("scratch");
    spec.view_dir = path("view");
    spec.limits = {2048, 1024, std::nullopt, 60, 1073741824, 0};
    // The spec runs as 65534 for Identity::Nobody and as this test's own uid and gid otherwise.
    spec.uid = identity_ == Identity::Nobody ? kNobody : getuid();
    spec.gid = identity_ == Identity::Nobody ? kNobody : getgid();
    return spec;
}

LaunchSpec shell_spec(const SandboxTree& tree, const std::string& command) {
    return tree.spec(ShellProgram{"/bin/sh", command});
}

// Serialization failure throws its error text.
std::string document_of(const LaunchSpec& spec) {
    const auto written = serialize_launch_spec(spec);
    if (!written) throw std::runtime_error(written.error());
    return *written;
}

// Exit status 0 from the child means that, after taking the identity, both the helper and the
// sandbox_probe program are executable.
bool identity_can_run_helper(Identity identity) {
    const std::string probe = probe_path("sandbox_probe");
    const pid_t pid = fork();
    if (pid == 0) {
        become(identity);
        _exit(access(ZENLOW_HELPER_PATH, X_OK) == 0 && access(probe.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Matches the token anywhere in the raw cmdline bytes, whose arguments are separated by NUL bytes;
// entries whose names are not all digits are not processes and are skipped.
bool process_with_argument_exists(const std::string& token) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::ostringstream cmdline;
        cmdline << in.rdbuf();
        if (cmdline.str().find(token) != std::string::npos) return true;
    }
    return false;
}

std::string probe_path(const std::string& name) { return std::string(ZENLOW_PROBE_DIR) + "/" + name; }

// Runs body in a forked child under the given identity and returns what it produced through a
// pipe; a thrown exception becomes the text "[child failed: ...]".
std::string run_in_child(Identity identity, const std::function<std::string()>& body) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork_without_pool_threads();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(ends[0]);
        become(identity);
        // Changing credentials clears the dumpable flag on Linux, which would hand the child's
        // /proc entries to root; setting it again keeps them owned by the new identity. Failure
        // exits with 125.
        if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) _exit(125);
        std::string result;
        try {
            result = body();
        } catch (const std::exception& failure) {
            result = std::string("[child failed: ") + failure.what() + "]";
        }
        std::size_t done = 0;
        while (done < result.size()) {
            const ssize_t wrote = write(ends[1], result.data() + done, result.size() - done);
            // A failed write exits with 124, which the parent reports after whatever bytes did
            // arrive.
            if (wrote <= 0) _exit(124);
            done += static_cast<std::size_t>(wrote);
        }
        _exit(0);
    }
    close(ends[1]);
    std::string result;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(ends[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        result.append(buffer, static_cast<std::size_t>(got));
    }
    close(ends[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A nonzero exit or a signal adds a description to the result, such as "[child failed: exited
    // 125]".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += "[child failed: " + describe_status(status) + "]";
    return result;
}

// Status 256 reads "exited 1", and a child killed by SIGKILL reads "killed by 9".
std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exited " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The failure message carries both captured streams, so a wrong exit code shows what the launcher
// printed.
void expect_exit(const LaunchOutcome& outcome, int code) {
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == code)
        << describe_status(outcome.status) << ", expected exit " << code << "\nstdout: " << outcome.out
        << "\nstderr: " << outcome.err;
}

}  // namespace zenlow::testing
