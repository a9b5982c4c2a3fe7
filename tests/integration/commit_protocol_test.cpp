// apply_changeset and recover end to end, after a passing canary: commits of
// real frozen changesets, conflicts with the user's edits, handle checks, a
// recover beside a held changeset, and a helper killed mid-commit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "../unit/path_exists.h"
#include "../unit/tree_listing.h"
#include "canary_session.h"
#include "commit/journal.h"
#include "helper_process.h"

namespace zenlow::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> bytes_at(const std::string& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A helper whose canary passed on the fixture's workspace.
class CommitProtocol : public ::testing::Test {
protected:
    void SetUp() override {
        helper_ = start_isolated_helper(tree_ / "tmp");
        ASSERT_TRUE(helper_);
        root_ = bind_shell_root(*helper_, "b", tree_ / "ws", tree_.policy());
        const json passed = canary(*helper_, "c", root_);
        ASSERT_EQ(passed["result"]["available"], true) << passed.dump();
    }

    // Runs the command to its end and freezes it: the frozen handle.
    std::string frozen(const std::string& id, const std::string& command) {
        EXPECT_TRUE(
            helper_->send({{"op", "exec"}, {"id", id}, {"root_handle", root_}, {"command", command}}));
        EXPECT_TRUE(await_shell_exited(*helper_, id)) << id;
        helper_->request({{"op", "proceed_to_freeze"}, {"id", id + "-p"}, {"request_id", id}});
        const json ran = helper_->wait_for(id);
        EXPECT_EQ(ran["ok"], true) << ran.dump();
        return ran["result"].value("frozen_handle", "");
    }
    json apply(const std::string& id, const std::string& frozen_handle, const std::string& root = {}) {
        return helper_->request({{"op", "apply_changeset"},
                                 {"id", id},
                                 {"root_handle", root.empty() ? root_ : root},
                                 {"frozen_handle", frozen_handle}});
    }
    std::string sp(const std::string& relative = {}) const {
        return tree_ / (relative.empty() ? "prot/sp" : "prot/sp/" + relative);
    }
    void expect_state_gone(const std::string& exec_id) const {
        EXPECT_FALSE(exists(sp("frozen/" + exec_id)));
        EXPECT_FALSE(exists(sp("committed/" + exec_id)));
    }

    CanaryTree tree_;
    std::unique_ptr<HelperProcess> helper_;
    std::string root_;
};

TEST_F(CommitProtocol, AFrozenChangesetCommitsAndLeavesNoState) {
    tree_.write("ws/existing.txt", "old\n");
    const std::string handle = frozen("e1", "printf x > existing.txt; echo hi > new.txt; mkdir d; chmod 555 d");
    const json answer = apply("a1", handle);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"], json({{"applied", {"existing.txt", "d", "new.txt", "d"}},
                                      {"conflicts", json::array()},
                                      {"partial", false},
                                      {"unapplied", json::array()},
                                      {"unapplied_dir", sp("unapplied/exec-e1")}}));
    EXPECT_EQ(bytes_at(tree_ / "ws/existing.txt"), "x");
    EXPECT_EQ(bytes_at(tree_ / "ws/new.txt"), "hi\n");
    struct stat status;
    ASSERT_EQ(::lstat((tree_ / "ws/d").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0555u);
    expect_state_gone("exec-e1");
    EXPECT_EQ(apply("a2", handle), failure("a2", "NOT_FOUND", "unknown frozen changeset"));
}

// The user's edits after the snapshot win; the command's versions are parked.
TEST_F(CommitProtocol, ConflictsKeepTheUsersFilesAndParkTheCommands) {
    tree_.write("ws/existing.txt", "base\n");
    const std::string handle = frozen("e1", "printf command > existing.txt; printf added > new.txt");
    tree_.write("ws/existing.txt", "user\n");
    tree_.write("ws/new.txt", "user's new\n");
    const json answer = apply("a1", handle);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"],
              json({{"applied", json::array()},
                    {"conflicts",
                     {{{"path", "existing.txt"}, {"reason", "the file changed after the snapshot"}},
                      {{"path", "new.txt"}, {"reason", "an entry already exists at this path"}}}},
                    {"partial", false},
                    {"unapplied", json::array()},
                    {"unapplied_dir", sp("unapplied/exec-e1")}}));
    EXPECT_EQ(bytes_at(tree_ / "ws/existing.txt"), "user\n");
    EXPECT_EQ(bytes_at(tree_ / "ws/new.txt"), "user's new\n");
    EXPECT_EQ(bytes_at(sp("unapplied/exec-e1/existing.txt")), "command");
    EXPECT_EQ(bytes_at(sp("unapplied/exec-e1/new.txt")), "added");
    expect_state_gone("exec-e1");
}

// A handle offered with another binding's root is consumed; a recover while
// a changeset is held leaves it whole, and its commit applies everything.
TEST_F(CommitProtocol, HandleChecksAndARecoverBesideAHeldChangeset) {
    tree_.mkdir("ws2");
    const std::string other_root = bind_shell_root(*helper_, "b2", tree_ / "ws2", tree_.policy());
    const std::string first = frozen("e1", "echo one > one.txt");
    EXPECT_EQ(apply("a1", first, other_root),
              failure("a1", "STALE_CONTEXT", "the frozen changeset belongs to a different workspace binding"));
    EXPECT_EQ(apply("a2", first), failure("a2", "NOT_FOUND", "unknown frozen changeset"));
    EXPECT_FALSE(exists(tree_ / "ws/one.txt"));

    tree_.write("ws/gone.txt", "bye\n");
    const std::string second = frozen("e2", "echo two > two.txt; mkdir sub; echo in > sub/in.txt; rm gone.txt");
    const json recovered = recover(*helper_, "r1", sp());
    EXPECT_EQ(recovered, json({{"id", "r1"}, {"ok", true}, {"result", {{"recovered", json::array()}}}}));
    EXPECT_TRUE(exists(sp("frozen/exec-e2")));
    const json answer = apply("a3", second);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"], json({{"applied", {"gone.txt", "sub", "two.txt", "sub/in.txt"}},
                                      {"conflicts", json::array()},
                                      {"partial", false},
                                      {"unapplied", json::array()},
                                      {"unapplied_dir", sp("unapplied/exec-e2")}}));
    EXPECT_EQ(bytes_at(tree_ / "ws/two.txt"), "two\n");
    EXPECT_EQ(bytes_at(tree_ / "ws/sub/in.txt"), "in\n");
    EXPECT_FALSE(exists(tree_ / "ws/gone.txt"));
    expect_state_gone("exec-e2");
}

// A link whose `..` follows a name is refused, so no order of commits can
// assemble a link that leaves the workspace from parts that each look
// harmless: neither from two changesets frozen from the same tree, applied
// in either order, nor from a link the user made.
TEST_F(CommitProtocol, LinksAssembledFromSeparatePartsNeverLeaveTheWorkspace) {
    tree_.mkdir("outside");
    tree_.write("outside/secret", "secret\n");
    tree_.mkdir("ws/user");
    ASSERT_EQ(::symlink(".", (tree_ / "ws/user/y").c_str()), 0);
    const json refused = {{{"path", "user/b"}, {"reason", "symbolic link target has .. after a name"}}};

    // Each part in its own directory s1, s2: x -> . there, and a -> x/../../outside.
    const std::string dot_first = frozen("e1", "mkdir s1 s2");
    ASSERT_EQ(apply("a1", dot_first)["ok"], true);
    const std::string dot1 = frozen("e2", "ln -s . s1/x");
    const std::string escape1 = frozen("e3", "ln -s x/../../outside s1/a");
    const std::string dot2 = frozen("e4", "ln -s . s2/x");
    const std::string escape2 = frozen("e5", "ln -s x/../../outside s2/a");
    const std::string via_user = frozen("e6", "ln -s y/../../outside user/b");
    for (const auto& [id, handle] : std::vector<std::pair<std::string, std::string>>{
             {"a2", dot1}, {"a3", escape1}, {"a4", escape2}, {"a5", dot2}, {"a6", via_user}}) {
        const json answer = apply(id, handle);
        ASSERT_EQ(answer["ok"], true) << answer.dump();
        if (handle == via_user) {
            EXPECT_EQ(answer["result"]["unapplied"], refused);
        }
    }
    EXPECT_EQ(tree_.names("ws/s1"), std::vector<std::string>({"x"}));
    EXPECT_EQ(tree_.names("ws/s2"), std::vector<std::string>({"x"}));
    EXPECT_EQ(tree_.names("ws/user"), std::vector<std::string>({"y"}));
    const fs::path workspace = fs::canonical(tree_ / "ws");
    for (const auto& entry : fs::recursive_directory_iterator(workspace)) {
        if (!entry.is_symlink()) continue;
        std::error_code error;
        const fs::path resolved = fs::canonical(entry.path(), error);
        if (error) continue;
        EXPECT_EQ(resolved.string().rfind(workspace.string(), 0), 0u) << entry.path() << " -> " << resolved;
    }
}

// Git's automatic maintenance runs inside the command instead of detaching
// (a detached gc dies with the command and its gc.pid holds off the user's
// git for hours). The blobs of "1".."600" put three loose objects under
// objects/17, which is what gc.auto=1 counts.
TEST_F(CommitProtocol, GitMaintenanceFinishesBeforeTheCommandEnds) {
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid";
    const std::string handle = frozen(
        "e1", "git init -q && git config gc.auto 1 && git config --get gc.autoDetach > detach.txt && "
              "for i in $(seq 600); do echo $i > f$i; done && git add -A && " +
                  git + " commit -qm files");
    ASSERT_EQ(apply("a1", handle)["ok"], true);
    EXPECT_EQ(bytes_at(tree_ / "ws/detach.txt"), "false\n");
    EXPECT_FALSE(exists(tree_ / "ws/.git/gc.pid"));
    EXPECT_FALSE(exists(tree_ / "ws/.git/gc.log.lock"));
    EXPECT_FALSE(tree_.names("ws/.git/objects/pack").empty());
}

// committed/, unapplied/ or frozen/ replaced, between the freeze and the
// apply, by a link to a directory outside that holds an entry of the run's
// name: nothing outside is created, changed or removed; the commit directory
// that cannot be made fails the apply with its usual text, a parking that
// cannot be made parks nothing, and a frozen area that cannot be reached is
// not cleaned through the link.
TEST_F(CommitProtocol, LinkedStateDirectoriesAreNotFollowed) {
    const json not_a_directory = {
        {"code", "INTERNAL"},
        {"message", "could not create the commit directory: Not a directory (os error 20)"}};
    struct Case {
        const char* area;
        json error;  // null: the commit's report
    };
    int run = 0;
    for (const Case& c :
         {Case{"committed", not_a_directory}, Case{"unapplied", nullptr}, Case{"frozen", nullptr}}) {
        SCOPED_TRACE(c.area);
        const std::string id = "l" + std::to_string(++run);
        tree_.write("ws/edited-" + id, "base\n");
        const std::string handle = frozen(id, "printf command > edited-" + id + "; printf added > new-" + id);
        tree_.write("ws/edited-" + id, "user\n");
        const std::string outside = tree_ / ("outside-" + id);
        tree_.mkdir("outside-" + id + "/exec-" + id);
        tree_.write("outside-" + id + "/exec-" + id + "/keep", "k");
        fs::rename(sp(c.area), tree_ / ("moved-" + id));
        ASSERT_EQ(::symlink(outside.c_str(), sp(c.area).c_str()), 0);
        const auto before = tree_listing(outside);

        const json answer = apply("a" + id, handle);
        EXPECT_EQ(tree_listing(outside), before);
        if (c.error.is_null()) {
            EXPECT_EQ(answer["result"],
                      json({{"applied", {"new-" + id}},
                            {"conflicts",
                             {{{"path", "edited-" + id}, {"reason", "the file changed after the snapshot"}}}},
                            {"partial", false},
                            {"unapplied", json::array()},
                            {"unapplied_dir", sp("unapplied/exec-" + id)}}))
                << answer.dump();
        } else {
            EXPECT_EQ(answer["error"], c.error) << answer.dump();
            EXPECT_FALSE(exists(tree_ / ("ws/new-" + id)));
        }
        EXPECT_EQ(bytes_at(tree_ / ("ws/edited-" + id)), "user\n");
        ASSERT_EQ(::unlink(sp(c.area).c_str()), 0);
        fs::rename(tree_ / ("moved-" + id), sp(c.area));
    }
}

// The helper is killed by its pid once the journal holds ten outcomes; a new
// helper's recover completes the commit and nothing is lost.
TEST_F(CommitProtocol, ANewHelperRecoversACommitKilledMidway) {
    constexpr int kFiles = 2000;
    const std::string handle = frozen(
        "e1", "i=0; while [ $i -lt " + std::to_string(kFiles) + " ]; do echo \"v$i\" > f$i; i=$((i+1)); done");
    ASSERT_FALSE(handle.empty());
    ASSERT_TRUE(helper_->send({{"op", "apply_changeset"},
                               {"id", "a1"},
                               {"root_handle", root_},
                               {"frozen_handle", handle}}));
    const std::string journal_path = sp("committed/exec-e1/journal");
    const auto outcomes = [&] {
        std::size_t count = 0;
        if (auto journal = read_commit_journal(journal_path)) {
            for (const JournalRecord& record : journal->records)
                count += std::holds_alternative<OutcomeRecord>(record);
        }
        return count;
    };
    for (int tries = 0; tries < 60000 && outcomes() < 10; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(outcomes(), 10u);
    ASSERT_EQ(::kill(helper_->pid(), SIGKILL), 0);
    EXPECT_EQ(helper_->wait_exit().code, SIGKILL);
    for (const Frame& frame : helper_->frames())
        ASSERT_FALSE(!frame.is_event() && frame.json.value("id", "") == "a1") << "the commit ended first";

    auto journal = read_commit_journal(journal_path);
    ASSERT_TRUE(journal);
    std::set<std::uint64_t> applied;
    for (const JournalRecord& record : journal->records) {
        if (const auto* outcome = std::get_if<OutcomeRecord>(&record);
            outcome && outcome->result == OutcomeResult::Applied)
            applied.insert(outcome->index);
    }
    ASSERT_LT(applied.size(), static_cast<std::size_t>(kFiles));

    HelperProcess second;
    const std::string unapplied = sp("unapplied/exec-e1");
    const json answer = recover(second, "r1", sp());
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["result"]["recovered"],
              json::array({{{"applied", applied.size()},
                            {"exec_id", "exec-e1"},
                            {"parked", kFiles - applied.size()},
                            {"unapplied_dir", unapplied},
                            {"workspace_root", fs::canonical(tree_ / "ws").string()}}}));
    std::size_t in_workspace = 0;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        const std::string command = "v" + std::to_string(i) + "\n";
        const auto live = bytes_at(tree_ / ("ws/" + name));
        if (live) {
            EXPECT_EQ(live, command) << name;
            ++in_workspace;
        }
        if (live != command) {
            EXPECT_EQ(bytes_at(unapplied + "/" + name), command) << name;
        }
    }
    // The operation in flight may have landed without its outcome.
    EXPECT_GE(in_workspace, applied.size());
    EXPECT_LE(in_workspace, applied.size() + 1);
    for (const std::string& name : tree_.names("ws")) {
        if (name.rfind(".zenlow-", 0) == 0 || name == "k.txt") continue;
        EXPECT_EQ(name[0], 'f') << name;
    }
    EXPECT_EQ(bytes_at(tree_ / "ws/k.txt"), "k\n");
    expect_state_gone("exec-e1");
    EXPECT_EQ(recover(second, "r2", sp())["result"], json({{"recovered", json::array()}}));
}

}  // namespace
}  // namespace zenlow::testing
