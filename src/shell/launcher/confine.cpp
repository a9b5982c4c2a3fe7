#include "shell/launcher/confine.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>

#include "common/utf8.h"
#include "shell/launcher/sandbox_exit.h"

namespace zenlow {

namespace {

constexpr std::uint32_t kDefaultLastCapability = 40;
constexpr unsigned long kLockedSecurebits = 0xef;  // everything but KEEP_CAPS, locked
constexpr const char* kDefaultSearchPath = "/bin:/usr/bin";
constexpr int kHighestSignal = 64;

std::string read_small_file(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[64];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fd);
    return text;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (std::string& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The last value of PATH in the command's environment, if any.
const std::string* path_of_environment(const EnvPairs& env) {
    const std::string* found = nullptr;
    for (const auto& [name, value] : env) {
        if (name == "PATH") found = &value;
    }
    return found;
}

// The candidates of a PATH search, as the C library's execvp makes them: an
// empty directory means the current one.
std::vector<std::string> search_candidates(const std::string& program, std::string_view path) {
    if (program.find('/') != std::string::npos) return {program};
    if (program.empty()) return {};
    std::vector<std::string> candidates;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        const std::string_view directory =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        candidates.push_back(directory.empty() ? program : std::string(directory) + "/" + program);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return candidates;
}

void drop_capabilities(std::uint32_t last_capability) noexcept {
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        exit_sandbox_failure_errno("could not clear ambient capabilities: ", errno);
    }
    // The bounding set must go while CAP_SETPCAP is still held; numbers the
    // kernel does not know fail harmlessly.
    for (std::uint32_t capability = 0; capability <= last_capability; ++capability) {
        (void)::prctl(PR_CAPBSET_DROP, static_cast<unsigned long>(capability), 0, 0, 0);
        if (capability == UINT32_MAX) break;
    }
    if (::prctl(PR_SET_SECUREBITS, kLockedSecurebits, 0, 0, 0) != 0) {
        exit_sandbox_failure_errno("could not lock securebits: ", errno);
    }
    // Raw capset: the capability library allocates, which a forked child of
    // the supervisor must not rely on.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, data) != 0) {
        exit_sandbox_failure_errno("could not drop capabilities: ", errno);
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        exit_sandbox_failure_errno("could not set no_new_privs: ", errno);
    }
}

// The signal mask and every ignored signal survive exec; the command starts
// with neither (the launcher ignores SIGPIPE).
void reset_signals() noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number = 1; signal_number <= kHighestSignal; ++signal_number) {
        (void)sigaction(signal_number, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// execvp's search over the prepared candidates: a file that is not an
// executable format runs through /bin/sh; EACCES is remembered and reported
// when nothing else is found.
[[noreturn]] void run_program(PreparedCommand& command) noexcept {
    char* const* argv = command.argv_pointers.data();
    char* const* envp = command.envp_pointers.data();
    int error = ENOENT;
    bool saw_access_denied = false;
    for (std::string& candidate : command.candidates) {
        ::execve(candidate.c_str(), argv, envp);
        error = errno;
        if (error == ENOEXEC) {
            command.script_argv_pointers[1] = candidate.data();
            ::execve("/bin/sh", command.script_argv_pointers.data(), envp);
            error = errno;
        }
        if (error == EACCES) {
            saw_access_denied = true;
            continue;
        }
        if (error == ENOENT || error == ESTALE || error == ENOTDIR || error == ENODEV || error == ETIMEDOUT) {
            continue;
        }
        break;
    }
    if (saw_access_denied && (error == ENOENT || error == ESTALE || error == ENOTDIR || error == ENODEV ||
                              error == ETIMEDOUT || error == EACCES)) {
        error = EACCES;
    }
    exit_sandbox_failure_errno(command.run_failure, error);
}

}  // namespace

std::uint32_t parse_cap_last_cap(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefaultLastCapability;
    for (const char c : text) {
        if (c < '0' || c > '9') return kDefaultLastCapability;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return kDefaultLastCapability;
    return value;
}

std::vector<std::string> command_environment(const EnvPairs& env) {
    std::vector<std::string> entries;
    std::unordered_map<std::string_view, std::size_t> position;
    for (const auto& [name, value] : env) {
        std::string entry = name + "=" + value;
        const auto [at, inserted] = position.emplace(name, entries.size());
        if (inserted) {
            entries.push_back(std::move(entry));
        } else {
            entries[at->second] = std::move(entry);
        }
    }
    return entries;
}

int apply_resource_limits(const LimitSpec& limits) noexcept {
    const auto limit = [](int resource, std::uint64_t requested) -> int {
        rlimit current{};
        if (::getrlimit(resource, &current) != 0) return errno;
        // RLIM_INFINITY is the largest value, so it never wins the minimum
        // over a request.
        const rlim_t value = current.rlim_max < requested ? current.rlim_max : static_cast<rlim_t>(requested);
        const rlimit wanted{value, value};
        if (::setrlimit(resource, &wanted) != 0) return errno;
        return 0;
    };
    int error = limit(RLIMIT_NPROC, limits.processes);
    if (error == 0) error = limit(RLIMIT_NOFILE, limits.open_files);
    if (error == 0 && limits.address_space_bytes) error = limit(RLIMIT_AS, *limits.address_space_bytes);
    if (error == 0) error = limit(RLIMIT_CPU, limits.cpu_seconds);
    if (error == 0) error = limit(RLIMIT_FSIZE, limits.file_size_bytes);
    if (error == 0) error = limit(RLIMIT_CORE, limits.core_bytes);
    return error;
}

Expected<PreparedCommand, std::string> prepare_sandboxed_command(const LaunchSpec& spec) {
    PreparedCommand command;
    auto filter = compile_seccomp_filter();
    if (!filter) return unexpected(std::move(filter.error()));
    command.filter = std::move(*filter);
    command.limits = spec.limits;
    command.last_capability = parse_cap_last_cap(read_small_file("/proc/sys/kernel/cap_last_cap"));

    if (const auto* shell = std::get_if<ShellProgram>(&spec.program)) {
        command.program = shell->shell;
        command.argv = {shell->shell, "-c", shell->command};
    } else {
        const auto& executable = std::get<ExecutableProgram>(spec.program);
        command.program = executable.path;
        command.argv.push_back(executable.path);
        command.argv.insert(command.argv.end(), executable.args.begin(), executable.args.end());
    }
    command.envp = command_environment(spec.env);
    const auto has_nul = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    for (const std::string& text : command.argv) command.has_nul |= has_nul(text);
    for (const std::string& text : command.envp) command.has_nul |= has_nul(text);
    const std::string* path = path_of_environment(spec.env);
    command.candidates =
        search_candidates(command.program, path ? std::string_view(*path) : kDefaultSearchPath);
    command.run_failure = "could not run " + utf8_lossy(command.program) + ": ";

    command.argv_pointers = pointers_to(command.argv);
    command.envp_pointers = pointers_to(command.envp);
    command.script_argv_pointers.push_back(const_cast<char*>("/bin/sh"));
    command.script_argv_pointers.push_back(nullptr);  // the file, set at the exec
    command.script_argv_pointers.insert(command.script_argv_pointers.end(), command.argv_pointers.begin() + 1,
                                        command.argv_pointers.end());
    return command;
}

void exec_sandboxed_command(PreparedCommand& command) noexcept {
    drop_capabilities(command.last_capability);
    // After the capability drop, so that no limit can be raised above the
    // current hard limit.
    if (const int error = apply_resource_limits(command.limits); error != 0) {
        exit_sandbox_failure_errno("could not apply resource limits: ", error);
    }
    // Last before the exec: chdir, setsid, sigaction and execve stay allowed.
    if (const int error = install_seccomp_filter(command.filter); error != 0) {
        exit_sandbox_failure_errno("could not install the seccomp filter: ", error);
    }
    if (::chdir("/mnt/workspace") != 0) exit_sandbox_failure_errno("could not enter the workspace: ", errno);

    if (command.has_nul) {
        FailureLine message;
        message.append(command.run_failure).append("nul byte found in provided data");
        exit_sandbox_failure(message.view());
    }
    // A session of its own: the command can never reach a terminal the
    // helper may have (TIOCSTI).
    (void)::setsid();
    reset_signals();
    // Last before the exec: of everything the supervisor's child holds, only
    // standard input, output and error may reach the command.
    if (::close_range(3, ~0U, 0) != 0) {
        exit_sandbox_failure_errno("could not close inherited descriptors: ", errno);
    }
    run_program(command);
}

}  // namespace zenlow
