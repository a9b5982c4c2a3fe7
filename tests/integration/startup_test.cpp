/*
 * Starts the built helper with standard input at end of file and expects a normal exit with status
 * 0.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(Startup, EmptyInputEndsWithStatusZero) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        execl(ZENLOW_HELPER_PATH, ZENLOW_HELPER_PATH, static_cast<char*>(nullptr));
        // Status 127 means exec failed, which the status check then catches.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
