#include "canary/probe_run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <memory>
#include <string>

#include "local_backend.h"

namespace zenlow {
namespace {

using testing::LocalBackend;

ErrorResult<ProbeRunOutput> run(LocalBackend& backend, const std::string& command,
                                ProbeRunDeadlines deadlines = {}) {
    return run_probe_program(backend, ValidatedShellPolicy{}, RunLayout{}, ShellCommand{command},
                             CommandEnvironment{}, ExecLimits{}, deadlines);
}

TEST(ProbeRun, OutputsAreCutAtTheirCaps) {
    LocalBackend backend;
    // The bytes past each cap fit the pipe, so the writer ends without being read.
    auto output = run(backend, "head -c 1049000 /dev/zero; head -c 66000 /dev/zero >&2");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_bytes.size(), kProbeStdoutCap);
    EXPECT_EQ(output->stderr_bytes.size(), kProbeStderrCap);
}

TEST(ProbeRun, BothStreamsAndAnEmptyRun) {
    LocalBackend backend;
    auto output = run(backend, "printf 'A=1\\0'; printf oops >&2; exit 3");
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_bytes, std::string("A=1\0", 4));
    EXPECT_EQ(output->stderr_bytes, "oops");

    auto empty = run(backend, "exit 0");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->stdout_bytes, "");
    EXPECT_EQ(empty->stderr_bytes, "");
}

TEST(ProbeRun, AProgramThatOutlivesItsOutputIsKilledAtTheDeadline) {
    LocalBackend backend;
    ProbeRunDeadlines deadlines;
    deadlines.after_output = std::chrono::milliseconds(200);
    auto output = run(backend, "echo $$; exec sleep 600 >&-", deadlines);
    ASSERT_TRUE(output);
    const pid_t pid = std::stoi(output->stdout_bytes);
    // Killed and reaped: the pid names no process any more.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(ProbeRun, AStartFailurePassesThrough) {
    class FailingBackend final : public SandboxBackend {
    public:
        std::optional<std::string> probe() const override { return std::nullopt; }
        std::string scratch_mount_path() const override { return "/mnt/scratch"; }
        std::string name() const override { return "failing"; }
        std::optional<ResourceBudget> resource_budget() const override { return std::nullopt; }
        ErrorResult<std::unique_ptr<CommandHandle>> start_command(const ValidatedShellPolicy&,
                                                                  const RunLayout&, const ProgramRequest&,
                                                                  const CommandEnvironment&,
                                                                  const ExecLimits&) override {
            return unexpected(make_error(ErrorCode::InvalidArguments, "no start"));
        }
    } backend;
    auto output = run_probe_program(backend, ValidatedShellPolicy{}, RunLayout{}, ShellCommand{"true"},
                                    CommandEnvironment{}, ExecLimits{});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), make_error(ErrorCode::InvalidArguments, "no start"));
}

TEST(DescribeEnvMismatch, StandardErrorIsAddedWhenItSaysSomething) {
    struct Case {
        std::string stderr_bytes;
        std::string detail;
    } cases[] = {
        {"", "D"},
        {" \n", "D"},
        {"\u3000\t", "D"},
        {"  oops \n", "D (the program reported: oops)"},
        {"a\nb\n", "D (the program reported: a\nb)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe_env_mismatch("D", c.stderr_bytes), c.detail) << c.stderr_bytes;
    }
}

}  // namespace
}  // namespace zenlow
