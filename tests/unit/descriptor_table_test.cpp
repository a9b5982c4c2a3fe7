#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/fd_limit.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

// The size of the calling process's descriptor table, as the kernel reports
// it; read and parsed without allocating.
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
// reserving `count`, or a failure.
std::string reserved_in_child(rlim_t soft, int count) {
    return testing::run_in_child([&] {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        reserve_descriptor_table(count);
        return std::to_string(descriptor_table_size());
    });
}

TEST(DescriptorTable, GrowsToTheReservedSizeWithinTheLimit) {
    // Above the table a process starts with, within its limit and past it.
    EXPECT_GE(std::stol(reserved_in_child(4096, 3000)), 3000);
    const long capped = std::stol(reserved_in_child(200, 3000));
    EXPECT_GE(capped, 200);
    EXPECT_LT(capped, 3000);
}

}  // namespace
}  // namespace zenlow
