#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "common/fd_limit.h"

namespace zenlow {
namespace {

// The size of the calling process's descriptor table, as the kernel reports
// it; read and parsed without allocating, as it runs in a forked child.
long descriptor_table_size() {
    char text[4096];
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return -1;
    text[got] = '\0';
    const char* at = std::strstr(text, "FDSize:");
    if (at == nullptr) return -1;
    long size = 0;
    for (at += 7; *at == ' ' || *at == '\t'; ++at) {
    }
    for (; *at >= '0' && *at <= '9'; ++at) size = size * 10 + (*at - '0');
    return size;
}

// In a child, under a soft limit of `soft` descriptors: the table size after
// reserving `count`, or -1.
long reserved_in_child(rlim_t soft, int count) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        reserve_descriptor_table(count);
        const long size = descriptor_table_size();
        (void)!::write(pipe_fds[1], &size, sizeof size);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    long size = -1;
    if (::read(pipe_fds[0], &size, sizeof size) != static_cast<ssize_t>(sizeof size)) size = -1;
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return size;
}

TEST(DescriptorTable, GrowsToTheReservedSizeWithinTheLimit) {
    // Above the table a process starts with, within its limit and past it.
    EXPECT_GE(reserved_in_child(4096, 3000), 3000);
    const long capped = reserved_in_child(200, 3000);
    EXPECT_GE(capped, 200);
    EXPECT_LT(capped, 3000);
}

}  // namespace
}  // namespace zenlow
