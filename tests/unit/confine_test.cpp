/*
 * Tests the launcher's confinement helpers: parsing the kernel's last-capability number, building
 * the command environment, clamping resource limits, the Landlock rights mask per ABI, and the
 * overlay mount option text.
 */
#include "shell/launcher/confine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/launcher/landlock.h"
#include "shell/launcher/view.h"

namespace zenlow {
namespace {

TEST(Confine, CapLastCapText) {
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"40\n", 40},       {" 38 ", 38}, {"+38", 38}, {"x", 40},
        {"-1", 40},         {"", 40},     {"+", 40},   {"4294967295", 4294967295U},
        {"4294967296", 40}, {"3 4", 40},  {"0", 0},
    };
    // Surrounding whitespace and a leading + are accepted; unparsable, negative, over-32-bit or
    // space-split text falls back to 40, while "0" is a real 0.
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_cap_last_cap(text), expected) << text;
}

TEST(Confine, EnvironmentKeepsTheLastValueAtTheFirstPosition) {
    // A repeated name keeps its first slot with its last value; an empty name or value is kept, as
    // "=e" and "C=".
    EXPECT_EQ(command_environment({{"A", "1"}, {"B", "x=y"}, {"A", "2"}, {"", "e"}, {"C", ""}}),
              (std::vector<std::string>{"A=2", "B=x=y", "=e", "C="}));
    EXPECT_TRUE(command_environment({}).empty());
}

TEST(Confine, ResourceLimitsAreClampedToTheHardLimit) {
    // Limits bind the whole process, so the check runs in a forked child and reports by exit code:
    // 1 for setup, 2 for apply, 3 for wrong values.
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit low{64, 64};
        // Lowering the file limit to 64 first makes the 2048 request exceed the hard limit, so it
        // must be clamped to 64 rather than fail.
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(1);
        rlimit address_space_before{};
        getrlimit(RLIMIT_AS, &address_space_before);
        LimitSpec limits{2048, 1 << 20, std::nullopt, 30, 1 << 30, 0};
        if (apply_resource_limits(limits) != 0) _exit(2);
        rlimit files{}, cpu{}, core{}, address_space{};
        getrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_CPU, &cpu);
        getrlimit(RLIMIT_CORE, &core);
        getrlimit(RLIMIT_AS, &address_space);
        const bool ok = files.rlim_cur == 64 && files.rlim_max == 64 && cpu.rlim_cur == 30 &&
                        cpu.rlim_max == 30 && core.rlim_max == 0 &&
                        address_space.rlim_max == address_space_before.rlim_max;
        _exit(ok ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Landlock, HandledRightsFollowTheAbi) {
    // A zero or negative ABI handles nothing; each ABI up to 3 adds one right, and later ABIs keep
    // the ABI 3 mask.
    EXPECT_EQ(landlock_handled_rights(-1), 0U);
    EXPECT_EQ(landlock_handled_rights(0), 0U);
    EXPECT_EQ(landlock_handled_rights(1), 0x1fffU);
    EXPECT_EQ(landlock_handled_rights(2), 0x3fffU);
    EXPECT_EQ(landlock_handled_rights(3), 0x7fffU);
    EXPECT_EQ(landlock_handled_rights(7), 0x7fffU);
}

TEST(View, OverlayOptionsShowPathsLossily) {
    // The byte that is not valid UTF-8 comes out as the replacement sequence rather than raw.
    EXPECT_EQ(overlay_options({"/l", "/u\xff", "/w"}),
              "lowerdir=/l,upperdir=/u\xef\xbf\xbd,workdir=/"
              "w,redirect_dir=nofollow,metacopy=off,index=off,userxattr");
}

}  // namespace
}  // namespace zenlow
