// Runs inside the sandbox as the command and reports what the confinement
// lets through, one "label result" line per check. Built without sanitizers:
// their runtimes make system calls of their own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

std::string result_of(long value) {
    if (value >= 0) return "ok";
    const char* name = strerrorname_np(errno);
    return name ? name : std::to_string(errno);
}

void report(const char* label, long value) { std::printf("%s %s\n", label, result_of(value).c_str()); }

// Each call gets arguments that the kernel itself would refuse with EFAULT,
// EBADF, EINVAL or ESRCH, so an EPERM can only come from the filter.
int refused_calls() {
    const long bad = 1;  // an unmapped address
    struct Call {
        const char* name;
        long number;
        long args[6];
    };
    const Call calls[] = {
        {"mount", SYS_mount, {bad, bad, bad, 0, bad, 0}},
        {"umount2", SYS_umount2, {bad, -1, 0, 0, 0, 0}},
        {"pivot_root", SYS_pivot_root, {bad, bad, 0, 0, 0, 0}},
        {"chroot", SYS_chroot, {bad, 0, 0, 0, 0, 0}},
        {"open_tree", SYS_open_tree, {-1, bad, 0, 0, 0, 0}},
        {"move_mount", SYS_move_mount, {-1, bad, -1, bad, 0, 0}},
        {"fsopen", SYS_fsopen, {bad, 0, 0, 0, 0, 0}},
        {"fsconfig", SYS_fsconfig, {-1, 0, 0, 0, 0, 0}},
        {"fsmount", SYS_fsmount, {-1, 0, 0, 0, 0, 0}},
        {"fspick", SYS_fspick, {-1, bad, 0, 0, 0, 0}},
        {"mount_setattr", SYS_mount_setattr, {-1, bad, 0, bad, 0, 0}},
        {"unshare", SYS_unshare, {-1, 0, 0, 0, 0, 0}},
        {"setns", SYS_setns, {-1, 0, 0, 0, 0, 0}},
        {"clone3", SYS_clone3, {0, 0, 0, 0, 0, 0}},
        {"ptrace", SYS_ptrace, {0x4206 /* PTRACE_SEIZE */, -1, 0, 0, 0, 0}},
        {"process_vm_readv", SYS_process_vm_readv, {0, 0, 0, 0, 0, 1}},
        {"process_vm_writev", SYS_process_vm_writev, {0, 0, 0, 0, 0, 1}},
        {"keyctl", SYS_keyctl, {-1, 0, 0, 0, 0, 0}},
        {"add_key", SYS_add_key, {bad, bad, 0, 0, 0, 0}},
        {"request_key", SYS_request_key, {bad, bad, 0, 0, 0, 0}},
        {"bpf", SYS_bpf, {-1, 0, 0, 0, 0, 0}},
        {"perf_event_open", SYS_perf_event_open, {bad, 0, -1, -1, 0, 0}},
        {"userfaultfd", SYS_userfaultfd, {-1, 0, 0, 0, 0, 0}},
        {"kexec_load", SYS_kexec_load, {0, 0, 0, -1, 0, 0}},
        {"kexec_file_load", SYS_kexec_file_load, {-1, -1, 0, 0, -1, 0}},
        {"init_module", SYS_init_module, {bad, 0, bad, 0, 0, 0}},
        {"finit_module", SYS_finit_module, {-1, 0, 0, 0, 0, 0}},
        {"delete_module", SYS_delete_module, {bad, 0, 0, 0, 0, 0}},
        {"io_uring_setup", SYS_io_uring_setup, {0, bad, 0, 0, 0, 0}},
        {"io_uring_enter", SYS_io_uring_enter, {-1, 0, 0, 0, 0, 0}},
        {"io_uring_register", SYS_io_uring_register, {-1, 0, 0, 0, 0, 0}},
    };
    for (const Call& call : calls) {
        report(call.name, syscall(call.number, call.args[0], call.args[1], call.args[2], call.args[3],
                                  call.args[4], call.args[5]));
    }
    return 0;
}

int namespace_clones() {
    struct Flag {
        const char* name;
        long value;
    };
    const Flag flags[] = {
        {"CLONE_NEWNS", CLONE_NEWNS},         {"CLONE_NEWUTS", CLONE_NEWUTS}, {"CLONE_NEWIPC", CLONE_NEWIPC},
        {"CLONE_NEWUSER", CLONE_NEWUSER},     {"CLONE_NEWPID", CLONE_NEWPID}, {"CLONE_NEWNET", CLONE_NEWNET},
        {"CLONE_NEWCGROUP", CLONE_NEWCGROUP}, {"CLONE_NEWTIME", 0x80},
    };
    for (const Flag& flag : flags) {
        // CLONE_NEWTIME shares its bit with the exit signal: no signal then.
        const long exit_signal = flag.value == 0x80 ? 0 : SIGCHLD;
        const long pid = syscall(SYS_clone, flag.value | exit_signal, 0, 0, 0, 0);
        if (pid == 0) _exit(0);
        report(flag.name, pid);
        if (pid > 0) waitpid(static_cast<pid_t>(pid), nullptr, __WALL);
    }
    return 0;
}

void* thread_body(void*) { return nullptr; }

int allowed_calls() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    report("fork", child);
    if (child > 0) waitpid(child, nullptr, 0);

    const int inet = socket(AF_INET, SOCK_STREAM, 0);
    report("socket_inet", inet);
    if (inet >= 0) close(inet);
    const int pair_ends[2] = {-1, -1};
    report("socketpair_unix", socketpair(AF_UNIX, SOCK_STREAM, 0, const_cast<int*>(pair_ends)));
    report("socket_unix", socket(AF_UNIX, SOCK_STREAM, 0));
    report("socket_unix_high_bits", syscall(SYS_socket, 0x100000001L, SOCK_STREAM, 0));

    pthread_t thread;
    const int created = pthread_create(&thread, nullptr, thread_body, nullptr);
    errno = created;
    report("pthread_create", created == 0 ? 0 : -1);
    if (created == 0) pthread_join(thread, nullptr);

    pid_t spawned = -1;
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    const int spawn_error = posix_spawn(&spawned, "/bin/true", nullptr, nullptr, argv, environ);
    errno = spawn_error;
    report("posix_spawn", spawn_error == 0 ? 0 : -1);
    if (spawn_error == 0) waitpid(spawned, nullptr, 0);
    return 0;
}

// Makes a Unix socket pair of each type; a pair that is made must carry a
// byte from one end to the other. From a datagram end, a message is then
// sent to the socket file `path`.
int unix_pairs(const char* path) {
    struct Kind {
        const char* name;
        long type;
    };
    const Kind kinds[] = {
        {"stream", SOCK_STREAM},
        {"stream_flags", SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK},
        {"seqpacket", SOCK_SEQPACKET},
        {"dgram", SOCK_DGRAM},
        {"dgram_flags", SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK},
        {"raw", SOCK_RAW},  // the kernel makes a datagram pair of it
        {"dgram_high_bits", 0x100000000L | SOCK_DGRAM},
    };
    sockaddr_un target{};
    target.sun_family = AF_UNIX;
    std::strncpy(target.sun_path, path, sizeof target.sun_path - 1);
    for (const Kind& kind : kinds) {
        int ends[2] = {-1, -1};
        long result = syscall(SYS_socketpair, AF_UNIX, kind.type, 0, ends);
        if (result == 0) {
            char byte = 'x';
            result = write(ends[0], &byte, 1) == 1 && read(ends[1], &byte, 1) == 1 ? 0 : -1;
        }
        std::printf("socketpair_%s %s\n", kind.name, result_of(result).c_str());
        if (ends[0] < 0) continue;
        int type = 0;
        socklen_t length = sizeof type;
        if (getsockopt(ends[0], SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM) {
            const char message[] = "from the probe";
            const long sent = sendto(ends[0], message, sizeof message - 1, 0,
                                     reinterpret_cast<const sockaddr*>(&target), sizeof target);
            std::printf("sendto_%s %s\n", kind.name, result_of(sent).c_str());
        }
        close(ends[0]);
        close(ends[1]);
    }
    return 0;
}

int legacy_entry() {
    // getpid through the 32-bit entry; the filter must kill the process.
    long result = 20;
    asm volatile("int $0x80" : "+a"(result) : : "memory");
    std::printf("int80 %ld\n", result);
    return 0;
}

int x32_entry() {
    // getpid with the x32 bit: the filter must kill the process before the
    // kernel answers ENOSYS (or serves it, on a kernel with x32).
    report("x32", syscall(0x40000000L | SYS_getpid));
    return 0;
}

int connect_to(const char* port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    report("connect", connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    return 0;
}

int loopback() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    long result = bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (result == 0) result = listen(listener, 1);
    if (result == 0) result = getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (result == 0) {
        const int client = socket(AF_INET, SOCK_STREAM, 0);
        result = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    report("loopback", result);
    return 0;
}

// Forks children that wait on a pipe until at most `bound` exist or a fork
// fails, then lets them all go.
int fork_loop(const char* bound_text) {
    const int bound = std::atoi(bound_text);
    int hold[2];
    if (pipe(hold) != 0) return 1;
    int forked = 0;
    long result = 0;
    while (forked < bound) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(hold[1]);
            char byte;
            (void)!read(hold[0], &byte, 1);
            _exit(0);
        }
        if (pid < 0) {
            result = -1;
            break;
        }
        ++forked;
    }
    const int error = errno;
    close(hold[1]);
    while (wait(nullptr) > 0) {
    }
    errno = error;
    std::printf("forked %d %s\n", forked, result_of(result).c_str());
    return 0;
}

std::string base64(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        out += left > 2 ? alphabet[group & 63] : '=';
    }
    return out;
}

// "Basic " + base64 of the user information of $http_proxy.
std::string proxy_authorization() {
    const char* proxy = std::getenv("http_proxy");
    std::string user_info = proxy ? proxy : "";
    if (const auto scheme = user_info.find("://"); scheme != std::string::npos)
        user_info.erase(0, scheme + 3);
    return "Basic " + base64(user_info.substr(0, user_info.find('@')));
}

int connect_loopback(const char* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(port)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Fetches `target` through the proxy on 127.0.0.1:PORT `count` times, each
// on a new connection, reading each answer to its end. Prints
// "fetched {count} {bytes} {seconds}", timed from the first connect to the
// last end of stream, so the sandbox's start-up does not count.
int fetch(const char* port, const char* count_text, const char* target) {
    const int count = std::atoi(count_text);
    const std::string request = std::string("GET ") + target +
                                " HTTP/1.0\r\nProxy-Authorization: " + proxy_authorization() + "\r\n\r\n";
    static char buffer[1 << 16];
    long long bytes = 0;
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0 || write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return 1;
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) bytes += got;
        close(fd);
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds = double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    std::printf("fetched %d %lld %.6f\n", count, bytes, seconds);
    return 0;
}

// POSTs a body to http://echo.test/ through the proxy on 127.0.0.1:PORT with
// the credentials of $http_proxy, shuts down writing, and prints the answer's
// body: the proxy answers only after it read end of stream.
int half_close(const char* port) {
    const std::string body = "half-closed body";
    const std::string request =
        "POST http://echo.test/ HTTP/1.1\r\nHost: echo.test\r\nProxy-Authorization: " +
        proxy_authorization() + "\r\n\r\n" + body;
    const int fd = connect_loopback(port);
    if (fd < 0) return 1;
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 1;
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (ssize_t count; (count = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, count);
    const auto head_end = answer.find("\r\n\r\n");
    std::printf("%s\n", head_end == std::string::npos ? "<no answer>" : answer.substr(head_end + 4).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "refused") return refused_calls();
    if (what == "clone") return namespace_clones();
    if (what == "allowed") return allowed_calls();
    if (what == "int80") return legacy_entry();
    if (what == "x32") return x32_entry();
    if (what == "connect" && argc > 2) return connect_to(argv[2]);
    if (what == "loopback") return loopback();
    if (what == "forkloop" && argc > 2) return fork_loop(argv[2]);
    if (what == "unix_pairs" && argc > 2) return unix_pairs(argv[2]);
    if (what == "halfclose" && argc > 2) return half_close(argv[2]);
    if (what == "fetch" && argc > 4) return fetch(argv[2], argv[3], argv[4]);
    std::fprintf(stderr,
                 "usage: sandbox_probe refused|clone|allowed|int80|x32|connect PORT|loopback|forkloop N|"
                 "unix_pairs SOCKET|halfclose PORT|fetch PORT COUNT TARGET\n");
    return 2;
}
