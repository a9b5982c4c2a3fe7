/*
 * Tests two requests the server answers inline. The first is deliver_acknowledgement, which hands
 * an exec's decision to the run waiting on its channel in ShellState::acks. The second is
 * answer_drop_frozen, which forgets a frozen changeset and removes its run directories. The
 * DropFrozen fixture creates state directories under a scratch tree and binds one root with a
 * ready shell policy and one whose shell was refused. Its freeze helper plants both run
 * directories, each with a mode-000 subdirectory, and records the frozen entry.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "server/inline_ops.h"
#include "shell/exec/policy.h"
#include "shell/exec/state_dirs.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using namespace std::chrono_literals;
using testing::TempTree;

using testing::exists;

TEST(DeliverAcknowledgement, ReachesTheWaitingRunOrAnswersNotFound) {
    ShellState state;
    // With no entry for the id, the answer is a non-fatal NotFound error.
    const auto missing = deliver_acknowledgement(state, "exec-1", AckDecision::Proceed);
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(missing.error().fatal);
    EXPECT_EQ(missing.error().error, make_error(ErrorCode::NotFound, kNoCommandWaiting));

    // The sender goes into the map under the exec id; the receiver stays here to see what was
    // delivered.
    auto [sender, receiver] = make_ack_channel();
    state.acks.emplace("exec-1", std::move(sender));
    ASSERT_TRUE(deliver_acknowledgement(state, "exec-1", AckDecision::Discard).has_value());
    // receive_for(0ms) returns at once, so the decision must already be queued when
    // deliver_acknowledgement returns.
    EXPECT_EQ(receiver.receive_for(0ms), AckDecision::Discard);

    // A run that stopped waiting: the decision is dropped, still a success.
    receiver = AckReceiver();
    EXPECT_TRUE(deliver_acknowledgement(state, "exec-1", AckDecision::Proceed).has_value());

    // An entry replaced in the map closes the channel it held: that run
    // stops waiting at once, and decisions reach the new entry's.
    auto [first_sender, first_receiver] = make_ack_channel();
    auto [second_sender, second_receiver] = make_ack_channel();
    state.acks.insert_or_assign("dup", std::move(first_sender));
    state.acks.insert_or_assign("dup", std::move(second_sender));
    // The 600s wait would stall the test if the replaced sender were still open; a closed channel
    // gives nullopt at once.
    EXPECT_EQ(first_receiver.receive_for(600s), std::nullopt);
    ASSERT_TRUE(deliver_acknowledgement(state, "dup", AckDecision::Proceed).has_value());
    EXPECT_EQ(second_receiver.receive_for(0ms), AckDecision::Proceed);
}

class DropFrozen : public ::testing::Test {
protected:
    // root-1 is ready, and its policy's scratch_parent is the scratch tree where freeze puts run
    // directories; root-2 is bound, but its shell setup is ShellUnavailable.
    void SetUp() override {
        ASSERT_TRUE(create_state_dirs(scratch_.path()).has_value());
        auto policy = std::make_shared<ValidatedShellPolicy>();
        policy->scratch_parent = scratch_.path();
        ASSERT_TRUE(roots_.insert("root-1", bound(ShellReady{policy})).has_value());
        ASSERT_TRUE(roots_.insert("root-2", bound(ShellUnavailable{"refused"})).has_value());
    }

    // Each bound root gets its own read-only descriptor on the workspace; O_DIRECTORY makes the
    // open fail on anything but a directory.
    BoundRootRef bound(ShellSetup setup) {
        return std::make_shared<BoundRoot>(workspace_.path(), std::move(setup),
                                           UniqueFd(::open(workspace_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    }

    // A frozen run with its directories on disk, a mode-000 one inside.
    void freeze(const std::string& handle, const std::string& exec_id, const std::string& root_handle) {
        // The directories are named by exec id under the scratch tree; mkdir must succeed, so a
        // repeated exec id would fail the setup.
        for (const auto& dir : {frozen_dir(scratch_.path(), exec_id), committed_dir(scratch_.path(), exec_id)}) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
            ASSERT_EQ(::mkdir((dir + "/closed").c_str(), 0000), 0);
        }
        // Only exec_id and root_handle are set; the handle keys the entry in shell_.frozen.
        auto held = std::make_shared<FrozenChangeset>();
        held->run.exec_id = exec_id;
        held->root_handle = root_handle;
        shell_.frozen.emplace(handle, std::move(held));
    }

    Response drop(const std::string& handle) {
        // Every drop is expected to produce a response, even for an unknown handle.
        auto answer = answer_drop_frozen(DropFrozenRequest{"d", handle}, roots_, shell_);
        EXPECT_TRUE(answer.has_value());
        return std::move(*answer);
    }

    TempTree scratch_;
    TempTree workspace_;
    RootRegistry roots_;
    ShellState shell_;
};

TEST_F(DropFrozen, RemovesTheRunDirectoriesOfAReadyRootOnce) {
    freeze("frozen-1", "exec-a", "root-1");
    const Response first = drop("frozen-1");
    EXPECT_TRUE(first.ok);
    // Success carries an empty object as its result.
    EXPECT_EQ(first.result, nlohmann::json::object());
    EXPECT_FALSE(exists(frozen_dir(scratch_.path(), "exec-a")));
    EXPECT_FALSE(exists(committed_dir(scratch_.path(), "exec-a")));
    EXPECT_TRUE(shell_.frozen.empty());
    // A second drop of the same handle and a drop of a handle never frozen both succeed.
    EXPECT_TRUE(drop("frozen-1").ok);
    EXPECT_TRUE(drop("frozen-99").ok);
}

TEST_F(DropFrozen, LeavesTheDiskAloneWithoutAReadyBoundRoot) {
    freeze("frozen-1", "exec-a", "root-2");  // policy refused
    freeze("frozen-2", "exec-b", "root-3");  // never bound
    freeze("frozen-3", "exec-c", "root-1");
    // Removing root-1 after freezing leaves frozen-3 pointing at a root no longer bound.
    ASSERT_TRUE(roots_.remove("root-1").has_value());  // released since
    // Every entry leaves the map, yet all three runs keep their directories on disk.
    for (const char* handle : {"frozen-1", "frozen-2", "frozen-3"}) EXPECT_TRUE(drop(handle).ok);
    EXPECT_TRUE(shell_.frozen.empty());
    for (const char* exec_id : {"exec-a", "exec-b", "exec-c"}) {
        EXPECT_TRUE(exists(frozen_dir(scratch_.path(), exec_id))) << exec_id;
        EXPECT_TRUE(exists(committed_dir(scratch_.path(), exec_id))) << exec_id;
    }
}

}  // namespace
}  // namespace zenlow
