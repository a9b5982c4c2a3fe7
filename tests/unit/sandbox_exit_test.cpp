/*
 * Tests the sandbox launcher's exit helpers inside forked children, since each one ends the
 * process. exit_with_child_status reproduces a waited child's status on the calling process.
 * exit_sandbox_failure and its errno variant write one "shell sandbox: " line to stderr and exit
 * 125. FailureLine, the fixed-capacity buffer those lines are built in, is tested directly.
 */
#include "shell/launcher/sandbox_exit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zenlow {
namespace {

// Runs `body` in a forked child and returns its wait status.
template <typename Body>
int status_of_child(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        // Reached only if body returns. 99 is not among the expected statuses, so a helper that
        // returns instead of ending the process shows up as a mismatch.
        _exit(99);
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

TEST(SandboxExit, ChildStatusIsMirrored) {
    struct Case {
        int status;
        bool exited;
        int code_or_signal;
    };
    // 7 << 8 is the wait status of exit code 7, and a bare signal number is the status of death by
    // that signal. 0x7f has the stopped-status low byte and is neither, so it maps to exit 125.
    const Case cases[] = {
        {7 << 8, true, 7},         {0, true, 0},
        {SIGTERM, false, SIGTERM}, {SIGKILL, false, SIGKILL},
        {0x7f, true, 125},         {SIGSEGV | 0x80, false, SIGSEGV},  // the core flag is ignored
    };
    for (const Case& c : cases) {
        const int status = status_of_child([&] {
            // A blocked or ignored signal must not turn the death into an exit.
            signal(SIGTERM, SIG_IGN);
            // With SIGSEGV blocked as well as SIGTERM ignored, the test passes only if the helper
            // still dies by the mirrored signal despite both.
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGSEGV);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
            exit_with_child_status(c.status);
        });
        if (c.exited) {
            ASSERT_TRUE(WIFEXITED(status)) << c.status;
            EXPECT_EQ(WEXITSTATUS(status), c.code_or_signal) << c.status;
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.status;
            EXPECT_EQ(WTERMSIG(status), c.code_or_signal) << c.status;
        }
    }
}

TEST(SandboxExit, FailureIsOneLineAndStatus125EvenOnAClosedPipe) {
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    int status = status_of_child([&] {
        dup2(pipe_ends[1], STDERR_FILENO);
        exit_sandbox_failure_errno("could not do x: ", ENOENT);
    });
    // The parent drops its copy of the write end. After waitpid the child's line is already in the
    // pipe buffer, so a single read collects it.
    close(pipe_ends[1]);
    char buffer[256];
    const ssize_t count = read(pipe_ends[0], buffer, sizeof buffer);
    close(pipe_ends[0]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 125);
    EXPECT_EQ(std::string(buffer, count > 0 ? static_cast<std::size_t>(count) : 0),
              "shell sandbox: could not do x: No such file or directory (os error 2)\n");

    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    // With the read end closed and SIGPIPE ignored in the child, the stderr write fails with
    // EPIPE. The helper must still exit 125.
    close(pipe_ends[0]);
    status = status_of_child([&] {
        signal(SIGPIPE, SIG_IGN);
        dup2(pipe_ends[1], STDERR_FILENO);
        exit_sandbox_failure("x");
    });
    close(pipe_ends[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 125);
}

TEST(SandboxExit, FailureLineIsCutToItsCapacity) {
    FailureLine line;
    // Text past kCapacity is cut, and the later number adds nothing, so the view stays exactly
    // kCapacity long.
    line.append(std::string(FailureLine::kCapacity + 10, 'a')).append_number(-12);
    EXPECT_EQ(line.view().size(), FailureLine::kCapacity);
    FailureLine number;
    // INT64_MIN is written in full even though its magnitude does not fit in a signed 64-bit
    // value. An errno with no known text gets an "Unknown error N" description followed by the
    // number.
    number.append_number(-9223372036854775807LL - 1).append(" ").append_error(0x7fffffff);
    EXPECT_EQ(number.view(), "-9223372036854775808 Unknown error 2147483647 (os error 2147483647)");
}

}  // namespace
}  // namespace zenlow
