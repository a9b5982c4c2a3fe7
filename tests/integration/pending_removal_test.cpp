// The trees of finished runs go after the answer: taken out of the way under
// a retired name first, which a recover leaves alone while this helper
// removes it, which the next recover removes when a killed helper left it,
// and which the helper removes before it exits at end of input.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "canary_session.h"

namespace zenlow::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Fills the run's scratch with `files` small files, so that its removal
// takes a while.
std::string filling_command(int files) {
    return "cd \"$TMPDIR\" && seq 1 " + std::to_string(files * 20) + " | split -l 20 -a 4 - part && true";
}

bool is_retired(const std::string& name) { return name.find(".removing-") != std::string::npos; }

std::vector<std::string> retired_names(const std::vector<std::string>& names) {
    std::vector<std::string> retired;
    std::copy_if(names.begin(), names.end(), std::back_inserter(retired), is_retired);
    return retired;
}

class PendingRemoval : public ::testing::Test {
protected:
    std::unique_ptr<HelperProcess> start_helper() {
        auto helper = start_isolated_helper(tree_ / "tmp");
        if (!helper) return helper;
        root_ = bind_shell_root(*helper, "b", tree_ / "ws", tree_.policy());
        const json passed = canary(*helper, "canary", root_);
        EXPECT_EQ(passed["result"]["available"], true) << passed.dump();
        return helper;
    }

    // Runs the command to its exit and discards it; the answer.
    json run_discarded(HelperProcess& helper, const std::string& id, const std::string& command) {
        EXPECT_TRUE(helper.send({{"op", "exec"}, {"id", id}, {"root_handle", root_}, {"command", command}}));
        EXPECT_TRUE(await_shell_exited(helper, id));
        EXPECT_EQ(helper.request({{"op", "discard"}, {"id", id + "-d"}, {"request_id", id}}),
                  json({{"id", id + "-d"}, {"ok", true}, {"result", json::object()}}));
        return helper.wait_for(id);
    }

    json recover(HelperProcess& helper, const std::string& id) {
        return helper.request({{"op", "recover"}, {"id", id}, {"scratch_parent", tree_ / "prot/sp"}});
    }

    CanaryTree tree_;
    std::string root_;
};

// A recover sent while the tree is removed leaves it; after a SIGKILL the
// next helper's recover removes what is left.
TEST_F(PendingRemoval, ARecoverMeanwhileLeavesItTheNextOneAfterAKillRemovesIt) {
    auto helper = start_helper();
    ASSERT_TRUE(helper);
    const json answer = run_discarded(*helper, "x", filling_command(20000));
    ASSERT_EQ(answer["result"]["reason"], "discarded") << answer.dump();
    EXPECT_EQ(recover(*helper, "r1")["ok"], true);
    const std::vector<std::string> left = tree_.names("prot/sp/live");
    ASSERT_EQ(left.size(), 1u) << "the removal ended before the recover could meet it";
    EXPECT_EQ(left[0].rfind("exec-x.removing-", 0), 0u) << left[0];

    ASSERT_EQ(::kill(helper->pid(), SIGKILL), 0);
    const ExitStatus killed = helper->wait_exit();
    EXPECT_FALSE(killed.exited);
    EXPECT_EQ(killed.code, SIGKILL);
    ASSERT_EQ(tree_.names("prot/sp/live"), left) << "the removal ended before the kill";

    auto next = start_isolated_helper(tree_ / "tmp");
    ASSERT_TRUE(next);
    EXPECT_EQ(recover(*next, "r2")["ok"], true);
    EXPECT_EQ(tree_.names("prot/sp/live"), std::vector<std::string>{});
}

// At end of input the helper exits only once the trees it took out of the
// way are gone.
TEST_F(PendingRemoval, EndOfInputWaitsForThem) {
    auto helper = start_helper();
    ASSERT_TRUE(helper);
    const json answer = run_discarded(*helper, "x", filling_command(20000));
    ASSERT_EQ(answer["result"]["reason"], "discarded") << answer.dump();
    helper->close_stdin();
    const ExitStatus ended = helper->wait_exit();
    EXPECT_TRUE(ended.exited);
    EXPECT_EQ(ended.code, 0);
    EXPECT_EQ(tree_.names("prot/sp/live"), std::vector<std::string>{});
}

// Rounds of four discarded commands, each leaving a tree to remove: no more
// than four retired trees wait at any time, and every one goes.
TEST_F(PendingRemoval, ABurstOfDiscardedCommandsStaysWithinTheBound) {
    auto helper = start_helper();
    ASSERT_TRUE(helper);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread watcher([&] {
        while (!done) {
            const std::size_t now = retired_names(tree_.names("prot/sp/live")).size();
            if (now > most) most = now;
            std::this_thread::sleep_for(1ms);
        }
    });
    for (int round = 0; round < 3; ++round) {
        std::vector<std::string> ids;
        for (int i = 0; i < 4; ++i) {
            ids.push_back("b" + std::to_string(round) + "n" + std::to_string(i));
            EXPECT_TRUE(helper->send({{"op", "exec"},
                                      {"id", ids.back()},
                                      {"root_handle", root_},
                                      {"command", filling_command(5000)}}));
        }
        for (const std::string& id : ids) {
            EXPECT_TRUE(await_shell_exited(*helper, id));
            EXPECT_EQ(helper->request({{"op", "discard"}, {"id", id + "-d"}, {"request_id", id}})["ok"], true);
        }
        for (const std::string& id : ids) EXPECT_EQ(helper->wait_for(id)["result"]["reason"], "discarded");
    }
    EXPECT_EQ(tree_.names_after_removals("prot/sp/live"), std::vector<std::string>{});
    done = true;
    watcher.join();
    EXPECT_LE(most.load(), 4u);
    EXPECT_GT(most.load(), 0u);
}

}  // namespace
}  // namespace zenlow::testing
