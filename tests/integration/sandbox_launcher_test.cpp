/*
 * Integration tests that start the sandbox launcher through run_launcher and check how it ends and
 * what a command sees inside it: the read-only host view, writable trees, masks, overlay layers,
 * process and loopback isolation, seccomp refusals, privileges, resource limits and environment.
 * Most tests are parameterized by Identity, so each runs once as the invoking user and once as an
 * ordinary one, with a fresh SandboxTree made in SetUp. Some helpers run sandbox_probe directly on
 * the host, to show which answers come from the kernel itself and which from the sandbox. Every
 * launcher failure is expected to exit 125 and leave exactly one "shell sandbox:" line on stderr.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_launch.h"

namespace zenlow::testing {
namespace {

// Splits text at newlines. A trailing newline adds no empty last element, so "1\n2\n" gives {"1",
// "2"}, which lets callers parse every element as a number.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A token unique to this test run, to find the command's processes on the
// host: a sleep duration nothing else uses.
std::string unique_sleep_duration() {
    // Static and atomic, so every call in this process gets a distinct suffix, even from several
    // threads.
    static std::atomic<int> counter{0};
    // The pid is followed by the counter: pid 4242 and counter 3 give "6000.42423".
    // process_with_argument_exists can then search for this exact argument without matching other
    // sleeps on the host.
    return "6000." + std::to_string(getpid()) + std::to_string(counter++);
}

// The probe's output when run directly, outside any sandbox, or "" when it
// did not exit normally.
std::string run_probe_outside(const std::string& what) {
    // stderr is discarded, so only the probe's stdout is captured. `what` goes through the shell
    // unquoted, so it can carry several arguments, as in "unix_pairs <path>".
    FILE* output = popen((probe_path("sandbox_probe") + " " + what + " 2>/dev/null").c_str(), "r");
    if (output == nullptr) return "";
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, output) != nullptr) text += buffer;
    const int status = pclose(output);
    // pclose returns a wait status. A signal death or a nonzero exit yields "", so partial output
    // is never mistaken for success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// A prefix check, since rfind at position 0 matches only at the start. It is true only when the
// int80 probe exits 0 and its output begins with "int80 ".
bool legacy_entry_works() { return run_probe_outside("int80").rfind("int80 ", 0) == 0; }

// ---- The launch spec on descriptor 3 (no namespaces needed) ------

TEST(SandboxLauncherInput, UnreadableOrInvalidLaunchSpecEndsWith125AndOneLine) {
    LaunchOptions plain;
    // Without namespaces the launcher runs directly, so spec reading and parsing are checked
    // without any privilege.
    plain.in_namespaces = false;

    // Copied from plain, so the closed spec descriptor is the only difference.
    LaunchOptions closed = plain;
    closed.spec_descriptor_closed = true;
    LaunchOutcome outcome = run_launcher("", closed);
    expect_exit(outcome, 125);
    EXPECT_EQ(outcome.err,
              "shell sandbox: could not read the launch spec: Bad file descriptor (os error 9)\n");

    struct Case {
        std::string document;
        std::string line_start;
    };
    // The parser's messages can carry more text after these starts, so each case compares only the
    // prefix and then checks the line structure separately.
    const Case cases[] = {
        {"{}", "shell sandbox: invalid launch spec: missing field `program` at line 1 column 2"},
        {"", "shell sandbox: invalid launch spec: EOF while parsing a value"},
        {"{\"program\":", "shell sandbox: invalid launch spec: EOF while parsing a value"},
    };
    for (const Case& c : cases) {
        outcome = run_launcher(c.document, plain);
        expect_exit(outcome, 125);
        EXPECT_EQ(outcome.err.substr(0, c.line_start.size()), c.line_start) << outcome.err;
        // Exactly one newline, and the next check puts it last: the whole error is a single line.
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_EQ(outcome.err.back(), '\n');
    }

    // With stderr closed the launcher has nowhere to write its line, yet it must still exit 125
    // rather than die some other way.
    LaunchOptions no_reader = plain;
    no_reader.stderr_closed = true;
    expect_exit(run_launcher("{}", no_reader), 125);
}

// Started by hand in a mount namespace that is not its own, the launcher
// would turn that namespace's mounts private and pivot its root. Shown in a
// namespace made for the test (PID 1 shares it), so a fault harms nothing.
TEST(SandboxLauncherInput, RefusesToRunInTheMountNamespaceOfPidOne) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace without a user namespace";
    SandboxTree tree(Identity::Invoker);
    LaunchOptions options;
    // Under unshare --pid --fork the launched program becomes PID 1 of a new PID namespace inside
    // the new mount namespace. The launcher therefore shares PID 1's mount namespace and must
    // refuse.
    options.unshare_arguments = {"--mount", "--pid", "--fork", "--mount-proc"};
    const LaunchOutcome outcome = run_launcher(document_of(shell_spec(tree, "echo ran")), options);
    expect_exit(outcome, 125);
    EXPECT_EQ(outcome.err, "shell sandbox: refusing to run in the host's mount namespace\n");
    // Empty stdout shows that the command never ran.
    EXPECT_EQ(outcome.out, "");
}

// ---- The sandbox, as the invoking user and as an ordinary one ---------------

class SandboxLauncher : public ::testing::TestWithParam<Identity> {
protected:
    void SetUp() override {
        // After GTEST_SKIP in SetUp the test body does not run, so tree_ stays null only for tests
        // that are skipped.
        if (!identity_can_run_helper(GetParam())) {
            GTEST_SKIP() << "uid " << kNobody << " cannot reach the built helper";
        }
        tree_ = std::make_unique<SandboxTree>(GetParam());
    }

    // options is taken by value and its identity is always overwritten with the test parameter, so
    // no caller can launch under the wrong identity.
    LaunchOutcome launch(const LaunchSpec& spec, LaunchOptions options = {}) {
        options.identity = GetParam();
        return run_launcher(document_of(spec), options);
    }
    LaunchOutcome launch_shell(const std::string& command) { return launch(shell_spec(*tree_, command)); }
    // Only the program is replaced, by the probe binary and its arguments. The spec's other
    // fields, such as view and limits, are kept.
    LaunchOutcome launch_probe(const std::vector<std::string>& args, LaunchSpec spec) {
        spec.program = ExecutableProgram{probe_path("sandbox_probe"), args};
        return launch(spec);
    }

    std::unique_ptr<SandboxTree> tree_;
};

TEST_P(SandboxLauncher, StatusMirrorsTheCommand) {
    // A signal death is reported as 128 plus the signal number: TERM (15) gives 143, KILL (9)
    // gives 137 and SEGV (11) gives 139.
    const std::pair<const char*, int> cases[] = {
        {"exit 7", 7}, {"exit 0", 0}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137}, {"kill -SEGV $$", 139},
    };
    for (const auto& [command, code] : cases) {
        SCOPED_TRACE(command);
        const LaunchOutcome outcome = launch_shell(command);
        expect_exit(outcome, code);
        // A command that dies by a signal is not a launcher failure, so stderr stays empty.
        EXPECT_EQ(outcome.err, "");
    }
}

TEST_P(SandboxLauncher, SigtermKillsTheLauncherAndEveryCommandProcess) {
    const std::string duration = unique_sleep_duration();
    LaunchOptions options;
    bool signalled = false;
    // on_output can be called many times as output arrives. The flag makes sure SIGTERM is sent
    // only once, at the first sight of "ready".
    options.on_output = [&](pid_t launcher, const std::string& out) {
        if (!signalled && out.find("ready\n") != std::string::npos) {
            signalled = true;
            kill(launcher, SIGTERM);
        }
    };
    // The command starts a background sleep, prints ready and then execs a second sleep. Two
    // processes therefore carry the unique duration when SIGTERM arrives.
    const LaunchOutcome outcome =
        launch(shell_spec(*tree_, "sleep " + duration + " & echo ready; exec sleep " + duration), options);
    ASSERT_TRUE(signalled) << outcome.out << outcome.err;
    // SIGTERM was sent, yet the launcher is expected to end by SIGKILL.
    EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGKILL)
        << describe_status(outcome.status);
    // No process with the unique argument is left on the host, so both sleeps ended together with
    // the launcher.
    EXPECT_FALSE(process_with_argument_exists(duration));
}

TEST_P(SandboxLauncher, BackgroundJobsEndWithTheCommand) {
    const std::string duration = unique_sleep_duration();
    // The shell exits 3 at once and leaves its background sleep running; that sleep must not
    // outlive the launch.
    const LaunchOutcome outcome = launch_shell("sleep " + duration + " >/dev/null 2>&1 & exit 3");
    expect_exit(outcome, 3);
    EXPECT_FALSE(process_with_argument_exists(duration));
}

TEST_P(SandboxLauncher, HostIsReadOnlyOutsideTheWritableTrees) {
    // sed strips the path prefix from each touch error, leaving only the error text. The writable
    // paths echo "ok" only when touch succeeds.
    const LaunchOutcome outcome = launch_shell(
        "for p in /etc/x /usr/x /var/tmp/x; do touch $p 2>&1 | sed 's/.*: //'; done;"
        "for p in /mnt/workspace/x /mnt/scratch/x /tmp/x /dev/shm/x /run/x; do touch $p && echo $p ok; done;"
        "echo x > /dev/null && echo null ok; head -c 3 /dev/zero | wc -c; head -c 2 /dev/urandom | wc -c;"
        "head -c 1 /dev/random | wc -c; head -c 1 /dev/zero 2>&1 > /dev/full | sed 's/.*: //'; test -c "
        "/dev/tty && echo tty ok;"
        "readlink /dev/stdin /dev/fd; pwd");
    expect_exit(outcome, 0);
    // In order: three read-only refusals, the five writable paths, the device reads, ENOSPC from
    // /dev/full, the tty check, the two readlink targets, and finally the working directory.
    EXPECT_EQ(outcome.out,
              "Read-only file system\nRead-only file system\nRead-only file system\n"
              "/mnt/workspace/x ok\n/mnt/scratch/x ok\n/tmp/x ok\n/dev/shm/x ok\n/run/x ok\n"
              "null ok\n3\n2\n1\nNo space left on device\ntty ok\n/proc/self/fd/0\n/proc/self/fd\n"
              "/mnt/workspace\n");
    // read_file gives "" for an empty file and "<missing>" for an absent one. These two checks
    // show that /mnt/workspace/x and /mnt/scratch/x were written to the tree's copy and scratch
    // directories.
    EXPECT_EQ(tree_->read_file("copy/x"), "");
    EXPECT_EQ(tree_->read_file("scratch/x"), "");
}

// The numbers of the descriptors of process `pid` open on `path`.
std::vector<int> descriptors_on(pid_t pid, const std::string& path) {
    std::vector<int> numbers;
    // Each entry under /proc/<pid>/fd is a symlink whose target is the open file, and its filename
    // is the descriptor number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        // The error_code overload lets a descriptor that closes during the scan yield an empty
        // path instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            numbers.push_back(std::stoi(entry.path().filename()));
        }
    }
    // Sorted, so the result can be compared with an expected vector regardless of the directory's
    // order.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// A descriptor a careless parent leaves open would let the command around the
// read-only view and the masks. Neither the one at 4, which the launcher may
// keep for its own use, nor one beyond it reaches the command.
TEST_P(SandboxLauncher, InheritedDescriptorsDoNotReachTheCommand) {
    tree_->make_directory("outside");
    tree_->make_file("outside/secret", "hidden\n");
    LaunchOptions options;
    // Descriptors 4 and 7 are left open on the outside directory in the launcher's parent, as a
    // careless parent would leave them.
    options.inherited_descriptors = {4, 7};
    options.inherited_directory = tree_->path("outside");
    bool seen = false;
    std::vector<int> launcher_descriptors;
    // The launcher's descriptors are sampled while the command is still alive and waiting.
    // Creating copy/go then ends the command's loop, because the command's working directory is
    // the tree's copy.
    options.on_output = [&](pid_t launcher, const std::string& out) {
        if (!seen && out.find("ready\n") != std::string::npos) {
            seen = true;
            launcher_descriptors = descriptors_on(launcher, options.inherited_directory);
            tree_->make_file("copy/go", "");
        }
    };
    // The command lists its own descriptors and tries to read the secret through 4 and 7. It then
    // waits, so the launcher can be inspected while both are running.
    const LaunchOutcome outcome = launch(shell_spec(*tree_,
                                                    "ls /proc/self/fd | tr '\\n' ' '; echo;"
                                                    "cat /proc/self/fd/4/secret /proc/self/fd/7/secret 2>&1 |"
                                                    " sed 's/.*: //'; echo ready;"
                                                    "while [ ! -e go ]; do sleep 0.1; done"),
                                         options);
    expect_exit(outcome, 0);
    // ls itself opens 3 to read the directory.
    EXPECT_EQ(outcome.out, "0 1 2 3 \nNo such file or directory\nNo such file or directory\nready\n");
    // The launcher keeps 4 (with network it is the broker socket) and nothing
    // above it.
    ASSERT_TRUE(seen);
    // In the launcher, only descriptor 4 still points at the outside directory.
    EXPECT_EQ(launcher_descriptors, std::vector<int>{4});
}

TEST_P(SandboxLauncher, MasksHideProtectedPathsAndTheRealWorkspace) {
    tree_->make_directory("secret_dir");
    tree_->make_file("secret_dir/inside", "hidden");
    const std::string file = tree_->make_file("secret_file", "hidden");
    tree_->make_file("real/source.c", "hidden");
    // A symlink to the masked file, placed in read_deny to show that links are skipped rather than
    // followed.
    ASSERT_EQ(symlink(file.c_str(), tree_->path("link").c_str()), 0);
    LaunchSpec spec = shell_spec(
        *tree_,
        "for p in \"$D\" \"$F\" \"$R\"; do stat -c %a \"$p\"; ls \"$p\" 2>&1 | sed 's/.*: //'; done;"
        "cat \"$F\" 2>&1 | sed 's/.*: //'; ls /mnt/masks | tr '\\n' ' '");
    spec.env.push_back({"D", tree_->path("secret_dir")});
    spec.env.push_back({"F", file});
    spec.env.push_back({"R", tree_->path("real")});
    // The missing path and the link are skipped; the masks have no gaps.
    spec.read_deny = {tree_->path("secret_dir"), tree_->path("missing"), tree_->path("link"), file};
    const LaunchOutcome outcome = launch(spec);
    expect_exit(outcome, 0);
    // All three paths show mode 0. The directories refuse listing, while ls of a file only prints
    // its name and cat of it is refused. R is not in read_deny, yet it is masked like the others.
    // The mask names 0 1 2 run without a gap, although two of the four read_deny entries were
    // skipped.
    EXPECT_EQ(outcome.out,
              "0\nPermission denied\n0\n" + file + "\n0\nPermission denied\nPermission denied\n0 1 2 ");
}

TEST_P(SandboxLauncher, WithoutOverlayWritesReachTheWorkingCopy) {
    tree_->make_file("real/kept.txt", "real");
    // The command's working directory is the working copy, so a relative write lands in copy and
    // never in real.
    const LaunchOutcome outcome = launch_shell("echo made > new.txt");
    expect_exit(outcome, 0);
    EXPECT_EQ(tree_->read_file("copy/new.txt"), "made\n");
    EXPECT_EQ(tree_->read_file("real/new.txt"), "<missing>");
}

TEST_P(SandboxLauncher, OverlayCatchesWritesInTheUpperLayer) {
    // The overlay's three layers must exist before launch. The lower layer holds the base contents
    // the command starts from.
    for (const char* layer : {"lower", "upper", "work"}) tree_->make_directory(layer);
    tree_->make_file("lower/a.txt", "base\n");
    tree_->make_file("real/a.txt", "base\n");
    LaunchSpec spec = shell_spec(*tree_, "echo more >> a.txt && echo made > b.txt && cat a.txt");
    spec.overlay = OverlayLayers{tree_->path("lower"), tree_->path("upper"), tree_->path("work")};
    const LaunchOutcome outcome = launch(spec);
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "base\nmore\n");
    // Appending to a.txt copies it up into the upper layer with the new line. lower, real and copy
    // stay untouched.
    EXPECT_EQ(tree_->read_file("upper/a.txt"), "base\nmore\n");
    EXPECT_EQ(tree_->read_file("upper/b.txt"), "made\n");
    EXPECT_EQ(tree_->read_file("lower/a.txt"), "base\n");
    EXPECT_EQ(tree_->read_file("lower/b.txt"), "<missing>");
    EXPECT_EQ(tree_->read_file("real/a.txt"), "base\n");
    EXPECT_EQ(tree_->read_file("copy/b.txt"), "<missing>");
}

TEST_P(SandboxLauncher, OnlyTheSandboxProcessesAndItsOwnLoopbackAreVisible) {
    LaunchOutcome outcome = launch_shell("ps -e -o pid=");
    expect_exit(outcome, 0);
    std::set<int> pids;
    // ps prints one pid per line, and lines_of yields no empty element for stoi to reject.
    for (const std::string& line : lines_of(outcome.out)) pids.insert(std::stoi(line));
    EXPECT_TRUE(pids.count(1)) << outcome.out;
    // PID 1 is present, there are at most three processes and every pid is at most 10, as in a
    // fresh PID namespace.
    EXPECT_LE(pids.size(), 3U) << outcome.out;
    EXPECT_LE(*pids.rbegin(), 10) << outcome.out;

    // A listener on the host's loopback is not reachable from inside.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 is left in the address, so bind picks a free port, and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Inside, the probe connects to the same loopback address and port. It is refused because the
    // sandbox has its own loopback with no listener on it.
    outcome = launch_probe({"connect", std::to_string(ntohs(address.sin_port))}, tree_->spec(ShellProgram{}));
    // The host listener stays open for the whole launch, so a refusal cannot come from it being
    // closed.
    close(listener);
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "connect ECONNREFUSED\n");

    outcome = launch_probe({"loopback"}, tree_->spec(ShellProgram{}));
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "loopback ok\n");
}

TEST_P(SandboxLauncher, SeccompRefusesTheListedCalls) {
    // The probe's arguments make the kernel itself answer something other
    // than EPERM: shown here outside the sandbox, where only root passes the
    // kernel's own privilege checks.
    std::string expected;
    // The probe prints one line per refused call in this order, so the expected text is built in
    // the same order.
    for (const char* name : {"mount",
                             "umount2",
                             "pivot_root",
                             "chroot",
                             "open_tree",
                             "move_mount",
                             "fsopen",
                             "fsconfig",
                             "fsmount",
                             "fspick",
                             "mount_setattr",
                             "unshare",
                             "setns",
                             "clone3",
                             "ptrace",
                             "process_vm_readv",
                             "process_vm_writev",
                             "keyctl",
                             "add_key",
                             "request_key",
                             "bpf",
                             "perf_event_open",
                             "userfaultfd",
                             "kexec_load",
                             "kexec_file_load",
                             "init_module",
                             "finit_module",
                             "delete_module",
                             "io_uring_setup",
                             "io_uring_enter",
                             "io_uring_register"}) {
        // clone3 answers ENOSYS so that the C library falls back to clone.
        expected += std::string(name) + (std::string(name) == "clone3" ? " ENOSYS\n" : " EPERM\n");
    }
    // Every listed call must get the filter's answer, which differs from what the kernel itself
    // answers to these arguments.
    LaunchOutcome outcome = launch_probe({"refused"}, tree_->spec(ShellProgram{}));
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, expected);

    // Each namespace flag is refused with EPERM, even through the plain clone path that clone3's
    // ENOSYS sends the C library to.
    outcome = launch_probe({"clone"}, tree_->spec(ShellProgram{}));
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out,
              "CLONE_NEWNS EPERM\nCLONE_NEWUTS EPERM\nCLONE_NEWIPC EPERM\nCLONE_NEWUSER EPERM\n"
              "CLONE_NEWPID EPERM\nCLONE_NEWNET EPERM\nCLONE_NEWCGROUP EPERM\nCLONE_NEWTIME EPERM\n");

    // Stream AF_UNIX socketpairs and INET sockets are allowed, but creating a standalone AF_UNIX
    // socket is refused, even with high bits set in its arguments.
    outcome = launch_probe({"allowed"}, tree_->spec(ShellProgram{}));
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out,
              "fork ok\nsocket_inet ok\nsocketpair_unix ok\nsocket_unix EPERM\nsocket_unix_high_bits EPERM\n"
              "pthread_create ok\nposix_spawn ok\n");

    // A call of another architecture kills the command by SIGSYS: an x32
    // number, and a call through the 32-bit entry where the machine has one
    // (some virtual machines fault on int 0x80 before any system call).
    outcome = launch_probe({"x32"}, tree_->spec(ShellProgram{}));
    // 128 + SIGSYS is the status mirrored from the command's death by SIGSYS. Empty stdout shows
    // that the probe died before printing.
    expect_exit(outcome, 128 + SIGSYS);
    EXPECT_EQ(outcome.out, "");
    // Outside the sandbox, the int80 probe decides whether the legacy entry can be tested at all.
    // If it cannot, the test ends early with a note instead of failing.
    if (!legacy_entry_works()) {
        std::cout << "[ NOTE     ] int 0x80 faults on this machine outside the sandbox; not checked\n";
        return;
    }
    outcome = launch_probe({"int80"}, tree_->spec(ShellProgram{}));
    expect_exit(outcome, 128 + SIGSYS);
    EXPECT_EQ(outcome.out, "");
}

// A datagram end of a socket pair could address any socket file the command
// sees. Such pairs are refused, stream pairs work, and a listener on the
// host never hears from the command.
TEST_P(SandboxLauncher, DatagramSocketPairsAreRefusedAndHostSocketsUnreached) {
    const std::string socket_path = tree_->path("host.sock");
    const int listener = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, which memcpy copies with size() + 1.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Any user may send to the socket, so the Nobody run cannot be stopped by file permissions,
    // only by the sandbox.
    ASSERT_EQ(chmod(socket_path.c_str(), 0777), 0);  // anyone may send to it
    char message[64];

    // Outside the sandbox the probe's four datagram pairs reach the listener.
    const std::string outside = run_probe_outside("unix_pairs " + socket_path);
    // These four lines show that the probe's datagram paths really work outside the sandbox, so a
    // refusal inside comes from the sandbox.
    for (const char* line :
         {"sendto_dgram ok\n", "sendto_dgram_flags ok\n", "sendto_raw ok\n", "sendto_dgram_high_bits ok\n"}) {
        EXPECT_NE(outside.find(line), std::string::npos) << outside;
    }
    int received = 0;
    while (recv(listener, message, sizeof message, MSG_DONTWAIT) > 0) ++received;
    EXPECT_EQ(received, 4);

    const LaunchOutcome outcome = launch_probe({"unix_pairs", socket_path}, tree_->spec(ShellProgram{}));
    expect_exit(outcome, 0);
    // Stream and seqpacket pairs work, while every datagram or raw pair is refused, with or
    // without flags and high bits.
    EXPECT_EQ(outcome.out,
              "socketpair_stream ok\nsocketpair_stream_flags ok\nsocketpair_seqpacket ok\n"
              "socketpair_dgram EPERM\nsocketpair_dgram_flags EPERM\nsocketpair_raw EPERM\n"
              "socketpair_dgram_high_bits EPERM\n");
    // A datagram is queued by the time its send returns, so one sent by the
    // command would be waiting now that it has ended.
    EXPECT_EQ(recv(listener, message, sizeof message, MSG_DONTWAIT), -1);
    // EAGAIN, not some other error, shows that the queue is empty rather than the socket broken.
    EXPECT_EQ(errno, EAGAIN);
    close(listener);
}

TEST(SandboxProbeControl, RefusedCallArgumentsFailDifferentlyOutsideTheSandbox) {
    // Only root passes the kernel's privilege checks on these arguments, so the comparison is
    // meaningful only as root.
    if (geteuid() != 0) GTEST_SKIP() << "only root passes the kernel's privilege checks";
    const std::string text = run_probe_outside("refused");
    // 31 is the number of names in the refused list above. None of them gets EPERM here, and
    // clone3 does not get ENOSYS, so those answers inside the sandbox come from the filter.
    EXPECT_EQ(lines_of(text).size(), 31U);
    EXPECT_EQ(text.find(" EPERM"), std::string::npos) << text;
    EXPECT_EQ(text.find("clone3 ENOSYS"), std::string::npos) << text;
}

TEST_P(SandboxLauncher, CommandHoldsNoPrivilegeAndTheLaunchLimits) {
    LaunchSpec spec =
        shell_spec(*tree_,
                   "grep -E '^(Cap(Inh|Prm|Eff|Bnd|Amb)|NoNewPrivs|Seccomp):' /proc/self/status;"
                   "grep -E '^Max (cpu time|file size|core file size|processes|open files|address "
                   "space)' /proc/self/limits | tr -s ' '");
    // By the expected output, these set processes to 2048, open files to 1024, no address space
    // limit (nullopt, shown as unlimited), cpu time to 17 seconds, file size to 1073741824 bytes
    // and core size to 0. Each limit is applied as both soft and hard.
    spec.limits = {2048, 1024, std::nullopt, 17, 1073741824, 0};
    LaunchOutcome outcome = launch(spec);
    expect_exit(outcome, 0);
    // Every capability set is empty, no_new_privs is set and Seccomp mode 2 is a filter.
    const std::string privileges =
        "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
        "CapBnd:\t0000000000000000\nCapAmb:\t0000000000000000\nNoNewPrivs:\t1\nSeccomp:\t2\n";
    EXPECT_EQ(outcome.out,
              privileges +
                  "Max cpu time 17 17 seconds \nMax file size 1073741824 1073741824 bytes \n"
                  "Max core file size 0 0 bytes \nMax processes 2048 2048 processes \n"
                  "Max open files 1024 1024 files \nMax address space unlimited unlimited bytes \n");

    // 17179869184 is 2^34 bytes, a value above 32 bits, and it must arrive intact.
    spec.limits.address_space_bytes = 17179869184ULL;
    outcome = launch(spec);
    expect_exit(outcome, 0);
    EXPECT_NE(outcome.out.find("Max address space 17179869184 17179869184 bytes"), std::string::npos)
        << outcome.out;
}

TEST_P(SandboxLauncher, EnvironmentIsExactlyTheLaunchSpecs) {
    LaunchSpec spec = tree_->spec(ExecutableProgram{"env", {}});
    // A duplicate name keeps its first position but takes its last value, so A appears second as
    // A=2. B's value keeps its own "=".
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"A", "1"}, {"B", "x=y"}, {"A", "2"}};
    LaunchOutcome outcome = launch(spec);
    expect_exit(outcome, 0);
    EXPECT_EQ(outcome.out, "PATH=/usr/bin:/bin\nA=2\nB=x=y\n");

    // The program is looked up in the command's PATH, not the launcher's.
    spec.env = {{"PATH", "/nonexistent-directory"}};
    // With a PATH that has no env in it, the lookup fails inside the sandbox and the launcher
    // reports it as exit 125.
    outcome = launch(spec);
    expect_exit(outcome, 125);
    EXPECT_EQ(outcome.err, "shell sandbox: could not run env: No such file or directory (os error 2)\n");

    outcome = launch_shell("echo \"$0\"; pwd");
    expect_exit(outcome, 0);
    // A shell command runs as /bin/sh in /mnt/workspace.
    EXPECT_EQ(outcome.out, "/bin/sh\n/mnt/workspace\n");
}

TEST_P(SandboxLauncher, FailuresEndWith125AndTheirLine) {
    struct Case {
        LaunchSpec spec;
        std::string line;
    };
    LaunchSpec missing_program = tree_->spec(ExecutableProgram{"/nonexistent", {}});
    // The explicit length 3 keeps the embedded NUL; a C-string constructor would stop at "a".
    LaunchSpec nul_argument = tree_->spec(ExecutableProgram{"/bin/true", {std::string("a\0b", 3)}});
    LaunchSpec missing_view = shell_spec(*tree_, "true");
    // view_dir points at a path that was never created.
    missing_view.view_dir = tree_->path("no-view");
    const Case cases[] = {
        {missing_program,
         "shell sandbox: could not run /nonexistent: No such file or directory (os error 2)\n"},
        {nul_argument, "shell sandbox: could not run /bin/true: nul byte found in provided data\n"},
        {missing_view, "shell sandbox: could not place the view: No such file or directory (os error 2)\n"},
    };
    for (const Case& c : cases) {
        const LaunchOutcome outcome = launch(c.spec);
        expect_exit(outcome, 125);
        EXPECT_EQ(outcome.err, c.line);
    }
}

INSTANTIATE_TEST_SUITE_P(Identities, SandboxLauncher, ::testing::Values(Identity::Invoker, Identity::Nobody),
                         [](const auto& info) {
                             // Names each instance Invoker or Nobody in the test output.
                             return info.param == Identity::Invoker ? "Invoker" : "Nobody";
                         });

// The kernel does not hold real root to RLIMIT_NPROC, so the loop runs as an
// ordinary user only (and is bounded either way).
TEST(SandboxLauncherLimits, ProcessLimitStopsAForkLoop) {
    if (!identity_can_run_helper(Identity::Nobody)) GTEST_SKIP() << "uid 65534 cannot reach the built helper";
    SandboxTree tree(Identity::Nobody);
    // The probe tries up to 100 forks and reports how many succeeded before a fork failed.
    LaunchSpec spec = tree.spec(ExecutableProgram{probe_path("sandbox_probe"), {"forkloop", "100"}});
    // With a process limit of 20 the loop stops well before 100.
    spec.limits.processes = 20;
    LaunchOptions options;
    options.identity = Identity::Nobody;
    const LaunchOutcome outcome = run_launcher(document_of(spec), options);
    expect_exit(outcome, 0);
    // The loop stops at EAGAIN, and the probe still exits 0 because hitting the limit is the
    // expected outcome.
    EXPECT_EQ(outcome.out, "forked 17 EAGAIN\n");
}

}  // namespace
}  // namespace zenlow::testing
