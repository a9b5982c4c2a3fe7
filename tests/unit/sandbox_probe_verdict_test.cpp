/*
 * Checks probe_verdict and trim_white_space. probe_verdict turns a sandbox probe's wait status and
 * captured output into nullopt on success, or into a refusal message that carries the trimmed
 * stderr. trim_white_space strips Unicode white space from both ends of UTF-8 text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/utf8.h"
#include "shell/sandbox/sandbox_probe.h"

namespace zenlow {
namespace {

// Builds the wait status of a normal exit with the given code; exit_status(1) is 256.
constexpr int exit_status(int code) { return code << 8; }

TEST(SandboxProbeVerdict, PassesOnlyOnExitZeroWithTheMarker) {
    struct Case {
        int status;
        const char* out;
        const char* err;
        std::optional<std::string> verdict;
    } cases[] = {
        {exit_status(0), "x\nprobe-ok\n", "", std::nullopt},
        {exit_status(0), "probe-ok", "noise", std::nullopt},
        {exit_status(1), "probe-ok", "", "this Linux system does not allow the shell sandbox ()"},
        {SIGKILL, "", "", "this Linux system does not allow the shell sandbox ()"},
        {exit_status(0), "", "  boom \n", "this Linux system does not allow the shell sandbox (boom)"},
        {exit_status(125), "", "\xc2\xa0shell sandbox: \xff\n\xe3\x80\x80",
         "this Linux system does not allow the shell sandbox (shell sandbox: \xef\xbf\xbd)"},
    };
    // Success needs exit 0 and the probe-ok marker in stdout, with or without a newline or other
    // lines, and stderr noise is then ignored. A non-zero exit or a signal fails even with the
    // marker. Invalid UTF-8 in stderr comes out as the replacement character after trimming.
    for (const Case& c : cases) EXPECT_EQ(probe_verdict(c.status, c.out, c.err), c.verdict) << c.err;
}

TEST(SandboxProbeVerdict, TrimmingRemovesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(trim_white_space(" \t\n\xc2\x85 a b \xe2\x80\xa8\xe3\x80\x80"), "a b");
    EXPECT_EQ(trim_white_space("\xe2\x80\x8b"
                               "x"),
              "\xe2\x80\x8b"
              "x");  // a zero-width space is no white space
    EXPECT_EQ(trim_white_space("   "), "");
    EXPECT_EQ(trim_white_space("\xc3\xa9"), "\xc3\xa9");
}

}  // namespace
}  // namespace zenlow
