#include "canary/canary_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "local_backend.h"
#include "snapshot/copy_backend.h"
#include "sys/pending_removals.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

ValidatedShellPolicy policy_in(testing::TempTree& tree) {
    tree.mkdir("ws");
    tree.mkdir("prot");
    tree.mkdir("prot/sp");
    ValidatedShellPolicy policy;
    policy.workspace_root = tree / "ws";
    policy.scratch_parent = tree / "prot/sp";
    policy.protected_paths = {tree / "prot", tree / "ws"};
    policy.shell = "/bin/sh";
    return policy;
}

TEST(CanaryDriver, ABackendThatCannotRunCommandsIsReportedWithNothingMade) {
    testing::TempTree tree;
    const ValidatedShellPolicy policy = policy_in(tree);

    testing::LocalBackend sandbox;
    sandbox.probe_reason = "user namespaces are not available";
    CopySnapshotBackend snapshot;
    EgressBroker broker(std::make_shared<BrokerRegistry>());
    const CanaryContext context{std::nullopt, sandbox, snapshot, broker, make_cancel_flag()};
    auto report = run_canary(policy, context);
    ASSERT_TRUE(report);
    EXPECT_EQ(canary_report_json(*report).dump(),
              R"({"adapter":"local","available":false,"failures":["user namespaces are not available"],)"
              R"("probes":[]})");
    EXPECT_EQ(sandbox.starts, 0);
    EXPECT_TRUE(std::filesystem::is_empty(tree / "prot/sp"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree / "prot"), {}), 1);
}

// The two environment runs start together; whichever fails, the answer is
// the first failing check's error in check order, and the canary's own
// directory and markers are gone.
TEST(CanaryDriver, AFailedEnvironmentRunAnswersTheFirstCheckErrorInOrder) {
    const ResponseError launcher_error = make_error(ErrorCode::Internal, "the launcher run failed");
    const ResponseError shell_error = make_error(ErrorCode::InvalidArguments, "the shell run failed");
    const struct {
        bool launcher_fails;
        bool shell_fails;
        ResponseError expected;
    } cases[] = {
        {true, false, launcher_error},
        {false, true, shell_error},
        {true, true, launcher_error},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.expected.message + (row.launcher_fails && row.shell_fails ? " (both)" : ""));
        testing::TempTree tree;
        const ValidatedShellPolicy policy = policy_in(tree);
        testing::LocalBackend sandbox;
        if (row.launcher_fails) sandbox.executable_start_error = launcher_error;
        if (row.shell_fails) sandbox.shell_start_error = shell_error;
        CopySnapshotBackend snapshot;
        EgressBroker broker(std::make_shared<BrokerRegistry>());
        const CanaryContext context{std::nullopt, sandbox, snapshot, broker, make_cancel_flag()};

        auto report = run_canary(policy, context);
        ASSERT_FALSE(report);
        EXPECT_EQ(report.error().code, row.expected.code);
        EXPECT_EQ(report.error().message, row.expected.message);
        // Its directory went out of the way before the answer and is removed after it.
        pending_removals().wait_all();
        EXPECT_TRUE(std::filesystem::is_empty(tree / "prot/sp/canary"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree / "prot"), {}), 1);
    }
}

}  // namespace
}  // namespace zenlow
