#include "canary/canary_driver.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "local_backend.h"
#include "snapshot/copy_backend.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

TEST(CanaryDriver, ABackendThatCannotRunCommandsIsReportedWithNothingMade) {
    testing::TempTree tree;
    tree.mkdir("ws");
    tree.mkdir("prot");
    tree.mkdir("prot/sp");
    ValidatedShellPolicy policy;
    policy.workspace_root = tree / "ws";
    policy.scratch_parent = tree / "prot/sp";
    policy.protected_paths = {tree / "prot", tree / "ws"};
    policy.shell = "/bin/sh";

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

}  // namespace
}  // namespace zenlow
