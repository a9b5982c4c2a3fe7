/*
 * Tests the canary's control attempts, probes that try a real access and map the result onto a
 * ProbeOutcome: reading, listing, write access, TCP and Unix-socket connects, and listing
 * processes through ps. Checks that need another user or a private mount namespace run in a child
 * and return text built by expect_outcome, empty on success. The process-listing tests place small
 * ps scripts on a search path to produce each outcome. The last test covers the shell quoting,
 * sibling path and error helpers.
 */
#include "canary/control_attempts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "canary/canary_helpers.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::run_in_child;
using testing::run_unprivileged;
using testing::TempTree;

TEST(ClassifyAttemptError, MapsErrorNumbers) {
    struct Case {
        int error_number;
        ProbeOutcome outcome;
    };
    for (const Case& c : {
             // Denials keep the errno name, the three network failures share unreachable, and
             // numbers outside the table fall through to other with the description and number
             // text.
             Case{EPERM, ProbeOutcome::denied("eperm")},
             Case{EACCES, ProbeOutcome::denied("eacces")},
             Case{ENOENT, ProbeOutcome::not_found()},
             Case{ECONNREFUSED, ProbeOutcome::refused()},
             Case{ENETUNREACH, ProbeOutcome::unreachable()},
             Case{EHOSTUNREACH, ProbeOutcome::unreachable()},
             Case{ETIMEDOUT, ProbeOutcome::unreachable()},
             Case{EISDIR, ProbeOutcome::other("Is a directory (os error 21)")},
             Case{EROFS, ProbeOutcome::other("Read-only file system (os error 30)")},
         }) {
        EXPECT_EQ(classify_attempt_error(c.error_number), c.outcome) << c.error_number;
    }
}

// Checks in a child, as a text: empty when every outcome matched.
std::string expect_outcome(const ProbeOutcome& got, const ProbeOutcome& want, const std::string& what) {
    // Each mismatch adds "what: got ..., want ...; ", so several failures show in one text.
    return got == want ? "" : what + ": got " + outcome_text(got) + ", want " + outcome_text(want) + "; ";
}

TEST(ControlAttempts, ReadListAndWriteAccess) {
    TempTree tree;
    tree.write("empty", "");
    tree.write("full", "x");
    tree.mkdir("dir");
    EXPECT_EQ(attempt_read(tree / "empty"), ProbeOutcome::ok());
    EXPECT_EQ(attempt_read(tree / "full"), ProbeOutcome::ok());
    EXPECT_EQ(attempt_read(tree / "missing"), ProbeOutcome::not_found());
    EXPECT_EQ(attempt_read(tree / "dir"), ProbeOutcome::other("Is a directory (os error 21)"));
    EXPECT_EQ(attempt_list(tree / "dir"), ProbeOutcome::ok());
    EXPECT_EQ(attempt_list(tree / "missing"), ProbeOutcome::not_found());
    EXPECT_EQ(attempt_list(tree / "full"), ProbeOutcome::other("Not a directory (os error 20)"));
    EXPECT_EQ(attempt_write_access(tree / "dir"), ProbeOutcome::ok());
    EXPECT_EQ(attempt_write_access(tree / "missing"), ProbeOutcome::not_found());
    // The length 10 keeps the embedded NUL, and such a path is refused with its own message, not
    // an errno text.
    EXPECT_EQ(attempt_write_access(std::string("/var/tmp\0x", 10)), ProbeOutcome::other("path has a NUL"));

    // Root passes over modes; an ordinary user meets them.
    tree.write("closed", "x", 0000);
    tree.mkdir("closed-dir", 0000);
    tree.mkdir("root-dir", 0755);
    EXPECT_EQ(
        run_unprivileged([&] {
            return expect_outcome(attempt_read(tree / "closed"), ProbeOutcome::denied("eacces"), "read") +
                   expect_outcome(attempt_list(tree / "closed-dir"), ProbeOutcome::denied("eacces"), "list") +
                   expect_outcome(attempt_write_access(tree / "root-dir"), ProbeOutcome::denied("eacces"),
                                  "write");
        }),
        "");

    // A read-only bind mount, in a mount namespace of a child's own.
    EXPECT_EQ(
        run_in_child([&] {
            const std::string dir = tree / "dir";
            // Making / recursively private keeps the bind mounts from propagating out of the
            // child's namespace; binding dir onto itself and remounting it read-only makes writes
            // fail with EROFS.
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
                return std::string("could not mount: ") + std::strerror(errno);
            }
            return expect_outcome(attempt_write_access(dir),
                                  ProbeOutcome::other("Read-only file system (os error 30)"), "write");
        }),
        "");
}

sockaddr_storage loopback_address(int fd) {
    auto address = local_socket_address(fd);
    EXPECT_TRUE(address.has_value());
    return address ? *address : sockaddr_storage{};
}

TEST(ControlAttempts, TcpConnect) {
    auto listener = bind_loopback_listener();
    ASSERT_TRUE(listener.has_value());
    const sockaddr_storage address = loopback_address(listener->get());
    EXPECT_EQ(reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(attempt_tcp_connect(address), ProbeOutcome::ok());

    // A bound socket that does not listen holds its port and answers with a reset.
    const UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a port, which loopback_address reads back.
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    EXPECT_EQ(attempt_tcp_connect(loopback_address(bound.get())), ProbeOutcome::refused());

    // listen(..., 0) holds one pending connection; the next handshake is
    // dropped, so the attempt runs into its 2-second bound.
    const UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(full.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(full.get(), 0), 0);
    const sockaddr_storage full_address = loopback_address(full.get());
    const UniqueFd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // queued stays open until the test ends, so it keeps holding the one pending slot.
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<const sockaddr*>(&full_address), sizeof(sockaddr_in)),
              0);
    EXPECT_EQ(attempt_tcp_connect(full_address), ProbeOutcome::unreachable());
}

UniqueFd bind_unix(const std::string& path) {
    // sun_path is zeroed first, so a shorter path stays terminated; bind and listen failures are
    // only reported, and the fd is returned either way.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), SOMAXCONN), 0);
    return fd;
}

TEST(ControlAttempts, UnixConnect) {
    TempTree tree;
    const UniqueFd live = bind_unix(tree / "live.sock");
    EXPECT_EQ(attempt_unix_connect(tree / "live.sock"), ProbeOutcome::ok());
    // The returned fd is dropped at once, closing the listener while closed.sock stays on disk, so
    // a connect there is refused.
    bind_unix(tree / "closed.sock");
    EXPECT_EQ(attempt_unix_connect(tree / "closed.sock"), ProbeOutcome::refused());
    EXPECT_EQ(attempt_unix_connect(tree / "missing.sock"), ProbeOutcome::not_found());
    // The 209-character path is too long for a Unix socket address, giving ENAMETOOLONG's text.
    EXPECT_EQ(attempt_unix_connect("/var/tmp/" + std::string(200, 'x')),
              ProbeOutcome::other("File name too long (os error 36)"));
    EXPECT_EQ(attempt_unix_connect(std::string("/var/tmp/a\0b", 12)), ProbeOutcome::other("path has a NUL"));
}

TEST(ControlAttempts, ProcessListingCountsLinesOfTheFirstPsInPath) {
    TempTree tree;
    tree.mkdir("four");
    // Each script prints a header line and then one line per process; four lines after the header
    // are too few to count as a listing, and five are enough.
    tree.write("four/ps", "#!/bin/sh\nprintf 'COMMAND\\na\\nb\\nc\\n'\n", 0755);
    tree.mkdir("five");
    tree.write("five/ps", "#!/bin/sh\nprintf 'COMMAND\\na\\nb\\nc\\nd\\n'\n", 0755);
    tree.mkdir("failing");
    tree.write("failing/ps", "#!/bin/sh\nprintf 'COMMAND\\na\\nb\\nc\\nd\\n'\nexit 1\n", 0755);
    tree.mkdir("hanging");
    tree.write("hanging/ps", "#!/bin/sh\nexec sleep 600\n", 0755);
    tree.mkdir("empty");
    tree.write("empty/ps", "not executable\n", 0644);

    EXPECT_EQ(attempt_process_listing(tree / "four"), ProbeOutcome::absent("ps lists only 4 processes"));
    EXPECT_EQ(attempt_process_listing(tree / "five"), ProbeOutcome::ok());
    // Path entries are tried in order: the non-executable and the missing ps are passed over, and
    // the one in five is used.
    EXPECT_EQ(attempt_process_listing(tree / "empty:" + tree / "missing:" + tree / "five"),
              ProbeOutcome::ok());
    // Only the first ps found is run; four ends the search even though five would pass.
    EXPECT_EQ(attempt_process_listing(tree / "four:" + tree / "five"),
              ProbeOutcome::absent("ps lists only 4 processes"));
    // A ps exiting with 1 fails even though it printed five lines, and so does one cut off at the
    // 300-millisecond bound.
    EXPECT_EQ(attempt_process_listing(tree / "failing"),
              ProbeOutcome::absent("ps failed outside the sandbox"));
    // A ps that is not executable, alone on the path, leaves ps unavailable with ENOENT's text.
    EXPECT_EQ(attempt_process_listing(tree / "empty"),
              ProbeOutcome::absent("ps is unavailable: No such file or directory (os error 2)"));
    EXPECT_EQ(attempt_process_listing(tree / "hanging", std::chrono::milliseconds(300)),
              ProbeOutcome::absent("ps failed outside the sandbox"));
}

TEST(ControlAttempts, ProcessListingStartedAheadGivesTheSameOutcomeOrIsKilledUnread) {
    TempTree tree;
    tree.mkdir("five");
    tree.write("five/ps", "#!/bin/sh\nprintf 'COMMAND\\na\\nb\\nc\\nd\\n'\n", 0755);
    tree.mkdir("hanging");
    // The script writes its own pid beside itself; exec keeps that pid for sleep, so the test can
    // watch the very process ProcessListing started.
    tree.write("hanging/ps", "#!/bin/sh\necho $$ > \"$0.pid\"\nexec sleep 600\n", 0755);

    // ProcessListing starts ps when constructed; outcome() gives the result, and a second call
    // returns the same one.
    ProcessListing five(tree / "five");
    EXPECT_EQ(five.outcome(), ProbeOutcome::ok());
    EXPECT_EQ(five.outcome(), ProbeOutcome::ok());
    ProcessListing missing(tree / "missing");
    EXPECT_EQ(missing.outcome(),
              ProbeOutcome::absent("ps is unavailable: No such file or directory (os error 2)"));

    pid_t hanging_pid = 0;
    {
        ProcessListing hanging(tree / "hanging");
        // Polls up to 500 times at 10-millisecond intervals for the pid file.
        for (int tries = 0; tries < 500 && hanging_pid == 0; ++tries) {
            std::ifstream(tree / "hanging/ps.pid") >> hanging_pid;
            if (hanging_pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_GT(hanging_pid, 0);
        // Signal 0 only checks that the process exists; afterwards ESRCH means it was killed and
        // reaped.
        EXPECT_EQ(::kill(hanging_pid, 0), 0);
    }
    // Killed and reaped: the pid names no process any more.
    EXPECT_EQ(::kill(hanging_pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(CanaryHelpers, QuoteForShellAndSiblingPath) {
    // A single quote is closed, escaped and reopened; $ and backquotes stay inert inside single
    // quotes.
    EXPECT_EQ(quote_for_shell("a'b"), "'a'\\''b'");
    EXPECT_EQ(quote_for_shell(""), "''");
    EXPECT_EQ(quote_for_shell("/x/it's $HOME `id`"), "'/x/it'\\''s $HOME `id`'");
    // A byte that is not valid UTF-8 becomes the replacement sequence inside the quotes.
    EXPECT_EQ(quote_for_shell("a\xff"), "'a\xEF\xBF\xBD'");

    // sibling_path swaps the last component for the name: a trailing slash is ignored, a bare or
    // empty path gives the name alone, "/" gives "/w", and ".." is kept as a component, not
    // resolved.
    EXPECT_EQ(sibling_path("/p/.zenlow-canary-1", "w"), "/p/w");
    EXPECT_EQ(sibling_path("/p/dir/", "w"), "/p/w");
    EXPECT_EQ(sibling_path("name", "w"), "w");
    EXPECT_EQ(sibling_path("/", "w"), "/w");
    EXPECT_EQ(sibling_path("", "w"), "w");
    EXPECT_EQ(sibling_path("/p/..", "w"), "/p/../w");

    // Both errors are Internal; only the workspace one puts context before the errno text.
    EXPECT_EQ(canary_workspace_open_error(ENOENT),
              make_error(ErrorCode::Internal,
                         "could not open the canary workspace: No such file or directory (os error 2)"));
    EXPECT_EQ(internal_io_error(EACCES), make_error(ErrorCode::Internal, "Permission denied (os error 13)"));
}

}  // namespace
}  // namespace zenlow
