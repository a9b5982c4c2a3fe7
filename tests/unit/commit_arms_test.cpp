/*
 * Exercises the commit, apply-changeset and recover arms on a CommitFixture workspace: each test
 * freezes a command's changes, calls commit_frozen_run or an arm through a Worker, and compares
 * the answer, turned into JSON by as_json, with a whole expected envelope. Beyond the answer, the
 * tests check which state directories (frozen, committed, unapplied, live) are left on disk, since
 * that decides what a later recover finds. HeldChangeset sets up what the exec arm leaves behind:
 * a frozen changeset in the worker's ShellState under frozen-1, tied to root-1 and holding the
 * run's claim. The apply arm must then be called with the matching root handle, or the entry is
 * consumed without a commit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "commit/apply_arm.h"
#include "commit/journal.h"
#include "commit/recover_arm.h"
#include "commit_fixture.h"
#include "shell/exec/state_claims.h"
#include "shell/ops/shell_runtime.h"
#include "shell/ops/shell_state.h"
#include "tree_listing.h"

namespace zenlow {
namespace {

using nlohmann::json;
using testing::CommitFixture;
using testing::file_text;
using testing::file_type;

// The temporary ofstream truncates any existing file and is closed at the end of the statement, so
// the bytes are on disk before the next step reads or commits them.
void write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bound root and policy of the fixture's workspace and scratch parent.
struct ArmRoot {
    // The root is bound with ShellNotConfigured, so these commits run on a root whose sandbox
    // state is not ready; the policy points at the fixture's workspace and its state directory as
    // scratch parent.
    explicit ArmRoot(const CommitFixture& fixture)
        : root(fixture.workspace(), ShellNotConfigured{}, fixture.run().open_workspace()) {
        policy.workspace_root = fixture.workspace();
        policy.scratch_parent = fixture.state();
    }
    BoundRoot root;
    ValidatedShellPolicy policy;
};

// Builds the success envelope the arms answer with, so expectations can be whole JSON objects
// compared with ==.
json ok(const std::string& id, json result) {
    return {{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

// Gives a Response the same envelope shape. On success the result is dereferenced, so an ok
// response must carry one; on failure the error code is rendered by name through error_code_name,
// which lets tests compare codes as strings such as LIMIT_EXCEEDED.
json as_json(const Response& response) {
    if (response.ok) return ok(response.id, *response.result);
    return {
        {"id", response.id},
        {"ok", false},
        {"error", {{"code", error_code_name(response.error->code)}, {"message", response.error->message}}}};
}

// A report, conflicts and partial ones included, is answered and removes the
// run's directories; unapplied_dir is named whether or not anything is there.
TEST(CommitArms, AReportRemovesTheRunsDirectories) {
    struct Case {
        const char* name;
        // When true, the workspace copy of existing.txt is changed after the freeze, which turns
        // the command's write into a conflict.
        bool user_edits;
    };
    for (const Case& c : {Case{"clean", false}, Case{"conflict", true}}) {
        // Labels any failure inside the loop with the case name.
        SCOPED_TRACE(c.name);
        CommitFixture fixture;
        fixture.run().write("existing.txt", "before");
        // The command overwrites existing.txt, adds new.txt and a directory d, and leaves d at
        // 0555, so the commit has to create into d and set its mode.
        fixture.freeze([](const std::string& s) {
            write_bytes(s + "/existing.txt", "x");
            write_bytes(s + "/new.txt", "hi\n");
            std::filesystem::create_directory(s + "/d");
            ::chmod((s + "/d").c_str(), 0555);
        });
        // Written after the freeze, so the workspace no longer matches the snapshot for
        // existing.txt.
        if (c.user_edits) write_bytes(fixture.workspace("existing.txt"), "user");
        const ArmRoot arm(fixture);
        // The expected unapplied_dir path is computed up front, because the report names it even
        // when nothing is parked.
        const std::string unapplied_dir = unapplied_exec_dir(fixture.state(), fixture.exec_id());
        const json conflicts =
            c.user_edits
                ? json::array({{{"path", "existing.txt"}, {"reason", "the file changed after the snapshot"}}})
                : json::array();
        // d appears twice, before and after new.txt, and the list must keep both entries in that
        // order; in the conflict case existing.txt leaves applied and shows up in conflicts
        // instead.
        const json applied = c.user_edits ? json::array({"d", "new.txt", "d"})
                                          : json::array({"existing.txt", "d", "new.txt", "d"});
        EXPECT_EQ(as_json(commit_frozen_run("a", arm.root, arm.policy, fixture.frozen())),
                  ok("a", {{"applied", applied},
                           {"conflicts", conflicts},
                           {"partial", false},
                           {"unapplied", json::array()},
                           {"unapplied_dir", unapplied_dir}}));
        // A file_type of 0 means nothing exists at the path: after a report, the run's frozen and
        // committed directories are both gone.
        EXPECT_EQ(file_type(frozen_dir(fixture.state(), fixture.exec_id())), 0u);
        EXPECT_EQ(file_type(committed_dir(fixture.state(), fixture.exec_id())), 0u);
        EXPECT_EQ(file_text(fixture.workspace("new.txt")), "hi\n");
        // The conflicting command content of existing.txt is parked under unapplied; the clean
        // case leaves no unapplied directory at all.
        if (c.user_edits)
            EXPECT_EQ(file_text(fixture.unapplied("existing.txt")), "x");
        else
            EXPECT_EQ(file_type(unapplied_dir), 0u);
    }
}

// Builds count added regular files named f0, f1, ... with placeholder revisions, enough to reach
// the operation limit.
Changeset added_files(std::size_t count) {
    Changeset changeset;
    for (std::size_t i = 0; i < count; ++i)
        changeset.added.push_back(ChangedEntry{"f" + std::to_string(i),
                                               Revision{EntryKind::Regular, "0", 0644, {}, {}},
                                               {},
                                               0,
                                               EntryKind::Regular});
    return changeset;
}

// A commit that fails answers the operation limit as LIMIT_EXCEEDED and
// anything else as INTERNAL, and leaves the directories for recover.
TEST(CommitArms, AFailedCommitLeavesItsDirectories) {
    CommitFixture fixture;
    const ArmRoot arm(fixture);
    const std::string commit_dir = committed_dir(fixture.state(), fixture.exec_id());
    // 50001 operations is refused as LIMIT_EXCEEDED before the commit directory is created, and
    // the frozen snapshot tree stays for recover.
    fixture.frozen_by_hand(added_files(50001));
    EXPECT_EQ(
        as_json(commit_frozen_run("a", arm.root, arm.policy, fixture.frozen())),
        json({{"id", "a"},
              {"ok", false},
              {"error",
               {{"code", "LIMIT_EXCEEDED"},
                {"message", "LIMIT_EXCEEDED: the changeset has more operations than may be applied"}}}}));
    EXPECT_EQ(file_type(commit_dir), 0u);
    EXPECT_NE(file_type(fixture.frozen().snapshot.tree), 0u);

    // 50000 passes the limit, so the commit reaches journal creation. A journal planted beforehand
    // makes that step fail with EEXIST, which answers INTERNAL, keeps the planted file and leaves
    // f0 unwritten.
    fixture.frozen_by_hand(added_files(50000));
    std::filesystem::create_directories(commit_dir);
    write_bytes(commit_dir + "/journal", "");
    EXPECT_EQ(as_json(commit_frozen_run("b", arm.root, arm.policy, fixture.frozen())),
              json({{"id", "b"},
                    {"ok", false},
                    {"error",
                     {{"code", "INTERNAL"},
                      {"message", "could not create the commit journal: File exists (os error 17)"}}}}));
    EXPECT_NE(file_type(commit_dir + "/journal"), 0u);
    EXPECT_EQ(file_type(fixture.workspace("f0")), 0u);
}

// frozen/ or committed/ replaced by a link after the freeze, to a directory
// holding an entry of the run's name: the commit neither writes into it nor
// removes that entry when it cleans up.
TEST(CommitArms, NothingIsRemovedOrMadeThroughALinkedStateDirectory) {
    struct Case {
        const char* area;
        // Names the state subdirectory that is swapped for a link; a null error means the commit
        // is still expected to answer its report.
        json error;  // null: the commit's report
    };
    const json not_a_directory = {
        {"code", "INTERNAL"},
        {"message", "could not create the commit directory: Not a directory (os error 20)"}};
    // With frozen linked, the commit still reports and applies new.txt. With committed linked,
    // creating the commit directory fails with ENOTDIR and nothing reaches the workspace.
    for (const Case& c : {Case{"frozen", nullptr}, Case{"committed", not_a_directory}}) {
        SCOPED_TRACE(c.area);
        CommitFixture fixture;
        fixture.freeze([](const std::string& s) { write_bytes(s + "/new.txt", "hi\n"); });
        const ArmRoot arm(fixture);
        const std::string inside = fixture.state() + "/" + c.area;
        // outside/<exec id>/keep is an entry the commit could write into or clean up if it
        // followed the link.
        const std::string outside = fixture.dir().make_dir("outside/" + fixture.exec_id());
        fixture.dir().write("outside/" + fixture.exec_id() + "/keep", "k");
        // The real directory is moved aside, not deleted, before a symlink to outside takes its
        // place.
        std::filesystem::rename(inside, fixture.dir() / "moved");
        ASSERT_EQ(::symlink((fixture.dir() / "outside").c_str(), inside.c_str()), 0);
        // The listing taken before the commit is compared afterwards, to show nothing outside was
        // created, changed or removed.
        const auto before = testing::tree_listing(fixture.dir() / "outside");

        const json answer = as_json(commit_frozen_run("a", arm.root, arm.policy, fixture.frozen()));
        EXPECT_EQ(testing::tree_listing(fixture.dir() / "outside"), before);
        if (c.error.is_null()) {
            EXPECT_EQ(answer["ok"], true) << answer.dump();
            EXPECT_EQ(file_text(fixture.workspace("new.txt")), "hi\n");
        } else {
            EXPECT_EQ(answer["error"], c.error);
            EXPECT_EQ(file_type(fixture.workspace("new.txt")), 0u);
        }
    }
}

TEST(CommitArms, PathReasonsKeepTheirOrder) {
    // An empty list serializes to an empty array; the second check shows pairs keep their input
    // order rather than being sorted by path.
    EXPECT_EQ(serialize_path_reasons({}), json::array());
    EXPECT_EQ(serialize_path_reasons({{"b", "r1"}, {"a", "r2"}}).dump(),
              R"([{"path":"b","reason":"r1"},{"path":"a","reason":"r2"}])");
}

// The worker's side of an arm call: shell state, runtime, a cancel flag.
struct Worker {
    Response call(const ShellArm& arm, const std::string& id, const Request& request,
                  const BoundRootRef& root = nullptr) {
        // Every call shares the worker's state, runtime and cancel flag, so setting the flag
        // beforehand is seen by the arm; recover calls leave root at its null default.
        return arm(ShellArmCall{id, request, root, flag, state, runtime, nullptr});
    }
    ShellState state;
    const ShellRuntime runtime{};
    const CancelFlag flag = make_cancel_flag();
};

// The fixture's run after `command`, held under frozen-1 for root-1 with its
// claim, as the exec arm leaves it; and the root it was made on, whose
// sandbox check has not passed.
struct HeldChangeset {
    // Freezes the command, takes the run from the fixture, claims the run's state name (throwing
    // if the claim fails) and stores the run with its claim under frozen-1 for root-1. The
    // returned root is bound with ShellReady over a fresh policy for the same workspace and state
    // directory.
    HeldChangeset(CommitFixture& fixture, Worker& worker, const CommitFixture::Command& command) {
        fixture.freeze(command);
        FrozenRun run = fixture.take_frozen();
        auto claim = claim_state_name(fixture.state(), fixture.exec_id());
        if (!claim) throw std::runtime_error("claim");
        run.claim = std::move(*claim);
        worker.state.frozen["frozen-1"] =
            std::make_shared<FrozenChangeset>(FrozenChangeset{std::move(run), "root-1"});
        auto policy = std::make_shared<ValidatedShellPolicy>();
        policy->workspace_root = fixture.workspace();
        policy->scratch_parent = fixture.state();
        root = std::make_shared<BoundRoot>(fixture.workspace(), ShellReady{policy},
                                           fixture.run().open_workspace());
    }
    BoundRootRef root;
};

ApplyChangesetRequest apply_request(const std::string& root_handle) {
    // Every apply request names frozen-1; only the root handle varies, which is what the
    // STALE_CONTEXT test turns on.
    return ApplyChangesetRequest{"a", root_handle, "frozen-1"};
}

// A recover while a changeset is held, and while a command runs, leaves
// their directories alone; the changeset then commits everything, on a root
// whose sandbox check has not passed.
TEST(CommitArms, RecoverLeavesClaimedNamesAndApplyThenCommitsAll) {
    CommitFixture fixture;
    Worker worker;
    fixture.run().write("existing.txt", "before");
    HeldChangeset held(fixture, worker, [](const std::string& s) {
        write_bytes(s + "/existing.txt", "x");
        write_bytes(s + "/new.txt", "hi\n");
    });
    // A second claimed name with content under live models a command still running, which recover
    // must leave in place.
    auto running = claim_state_name(fixture.state(), "exec-running");
    ASSERT_TRUE(running);
    fixture.dir().make_dir("S/live/exec-running");
    fixture.dir().write("S/live/exec-running/f", "f");
    // The committed tree already holds new.txt while the changeset is held, so a recover that
    // removed it would show here.
    const std::string tree = committed_tree_path(fixture.state(), fixture.exec_id());
    ASSERT_EQ(file_text(tree + "/new.txt"), "hi\n");

    // recovered is empty because both names present are claimed.
    EXPECT_EQ(as_json(worker.call(run_recover_arm, "r", RecoverRequest{"r", fixture.state()})),
              ok("r", {{"recovered", json::array()}}));
    EXPECT_EQ(file_text(tree + "/new.txt"), "hi\n");
    EXPECT_EQ(file_text(fixture.state() + "/live/exec-running/f"), "f");

    // Applying with the matching handle commits both files, empties the worker's frozen map and,
    // with the entry, releases the claim.
    EXPECT_EQ(as_json(worker.call(run_apply_changeset_arm, "a", apply_request("root-1"), held.root)),
              ok("a", {{"applied", {"existing.txt", "new.txt"}},
                       {"conflicts", json::array()},
                       {"partial", false},
                       {"unapplied", json::array()},
                       {"unapplied_dir", unapplied_exec_dir(fixture.state(), fixture.exec_id())}}));
    EXPECT_EQ(file_text(fixture.workspace("existing.txt")), "x");
    EXPECT_EQ(file_text(fixture.workspace("new.txt")), "hi\n");
    EXPECT_TRUE(worker.state.frozen.empty());
    // The claim went with the changeset.
    EXPECT_FALSE(state_name_claimed(fixture.state(), fixture.exec_id()));
}

// A recover whose cancel flag is set stops before the next journal, answers
// CANCELLED and leaves the sweep undone.
TEST(CommitArms, ACancelledRecoverAnswersCancelled) {
    CommitFixture fixture;
    Worker worker;
    fixture.dir().make_dir("S/committed/exec-a");
    // A committed journal holding only a plan record is unfinished, so recover would have work to
    // do on it.
    fixture.dir().write("S/committed/exec-a/journal", journal_line(PlanRecord{"exec-a", "/w", {}}));
    fixture.dir().make_dir("S/live/exec-old");
    // Set before the call, so the arm sees the cancellation before reaching the journal.
    worker.flag->store(true);
    EXPECT_EQ(as_json(worker.call(run_recover_arm, "r", RecoverRequest{"r", fixture.state()})),
              json({{"id", "r"},
                    {"ok", false},
                    {"error", {{"code", "CANCELLED"}, {"message", "operation cancelled"}}}}));
    // The journal still reads as unfinished and live/exec-old still exists, showing that neither
    // the journal work nor the live sweep ran.
    auto journal = read_commit_journal(fixture.state() + "/committed/exec-a/journal");
    ASSERT_TRUE(journal);
    EXPECT_FALSE(journal_finished(*journal));
    EXPECT_NE(file_type(fixture.state() + "/live/exec-old"), 0u);
}

// The wrong root handle consumes the changeset; its directories stay until
// a recover sweeps them.
TEST(CommitArms, AnotherRootHandleConsumesTheChangeset) {
    CommitFixture fixture;
    Worker worker;
    HeldChangeset held(fixture, worker, [](const std::string& s) { write_bytes(s + "/new.txt", "n"); });
    const std::string tree = committed_tree_path(fixture.state(), fixture.exec_id());
    const json stale = {{"id", "a"},
                        {"ok", false},
                        {"error",
                         {{"code", "STALE_CONTEXT"},
                          {"message", "the frozen changeset belongs to a different workspace binding"}}}};
    const json not_found = {{"id", "a"},
                            {"ok", false},
                            {"error", {{"code", "NOT_FOUND"}, {"message", "unknown frozen changeset"}}}};
    // A mismatched handle answers STALE_CONTEXT yet removes the entry, so the retry with the right
    // handle gets NOT_FOUND.
    EXPECT_EQ(as_json(worker.call(run_apply_changeset_arm, "a", apply_request("root-2"), held.root)), stale);
    EXPECT_EQ(as_json(worker.call(run_apply_changeset_arm, "a", apply_request("root-1"), held.root)),
              not_found);
    // Neither call touched the workspace; the committed tree still holds the content, while the
    // claim was released with the consumed entry.
    EXPECT_EQ(file_type(fixture.workspace("new.txt")), 0u);
    EXPECT_EQ(file_text(tree + "/new.txt"), "n");
    EXPECT_FALSE(state_name_claimed(fixture.state(), fixture.exec_id()));

    // With the claim gone, recover removes the run's committed directory, though it lists nothing
    // under recovered.
    EXPECT_EQ(as_json(worker.call(run_recover_arm, "r", RecoverRequest{"r", fixture.state()})),
              ok("r", {{"recovered", json::array()}}));
    EXPECT_EQ(file_type(committed_dir(fixture.state(), fixture.exec_id())), 0u);
}

}  // namespace
}  // namespace zenlow
