/*
 * Tests that commit_frozen_run applies a CommitFixture's frozen run to the workspace, with each
 * Response turned into its JSON envelope so whole answers compare at once. A report, with or
 * without conflicts, removes the run's frozen and committed directories. A refused or failed
 * commit leaves them for recover. ArmRoot binds the fixture's workspace and state directory into
 * the root and policy the commit needs.
 */
#include "commit/apply_arm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "commit_fixture.h"

namespace zenlow {
namespace {

using nlohmann::json;
using testing::CommitFixture;
using testing::file_text;
using testing::file_type;

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next step reads them; an existing file is truncated.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bound root and policy of the fixture's workspace and scratch parent.
struct ArmRoot {
    // The root reuses the run's already open workspace descriptor, and the scratch parent is the
    // state directory, the same parent unapplied_exec_dir is computed from below.
    explicit ArmRoot(const CommitFixture& fixture)
        : root(fixture.workspace(), ShellNotConfigured{}, fixture.run().open_workspace()) {
        policy.workspace_root = fixture.workspace();
        policy.scratch_parent = fixture.state();
    }
    BoundRoot root;
    ValidatedShellPolicy policy;
};

json ok(const std::string& id, json result) {
    return {{"id", id}, {"ok", true}, {"result", std::move(result)}};
}

// An error carries the code's name, so expectations spell codes as strings such as LIMIT_EXCEEDED.
json as_json(const Response& response) {
    if (response.ok) return ok(response.id, *response.result);
    return {
        {"id", response.id},
        {"ok", false},
        {"error", {{"code", error_code_name(response.error->code)}, {"message", response.error->message}}}};
}

// A report, conflicts and partial ones included, is answered and removes the
// run's directories; unapplied_dir is named whether or not anything is there.
TEST(ApplyArm, AReportRemovesTheRunsDirectories) {
    struct Case {
        const char* name;
        bool user_edits;
    };
    for (const Case& c : {Case{"clean", false}, Case{"conflict", true}}) {
        SCOPED_TRACE(c.name);
        CommitFixture fixture;
        fixture.run().write("existing.txt", "before");
        // The run's side rewrites existing.txt, adds new.txt and makes d read-only (0555).
        fixture.freeze([](const std::string& s) {
            write_file(s + "/existing.txt", "x");
            write_file(s + "/new.txt", "hi\n");
            std::filesystem::create_directory(s + "/d");
            ::chmod((s + "/d").c_str(), 0555);
        });
        // Written after freezing, so the workspace no longer matches what the run started from
        // while the run also changed this file.
        if (c.user_edits) write_file(fixture.workspace("existing.txt"), "user");
        const ArmRoot arm(fixture);
        const std::string unapplied_dir = unapplied_exec_dir(fixture.state(), fixture.exec_id());
        const json conflicts =
            c.user_edits
                ? json::array({{{"path", "existing.txt"}, {"reason", "the file changed after the snapshot"}}})
                : json::array();
        // With the conflict, existing.txt leaves applied and is listed under conflicts instead; d
        // is named twice in both cases.
        const json applied = c.user_edits ? json::array({"d", "new.txt", "d"})
                                          : json::array({"existing.txt", "d", "new.txt", "d"});
        EXPECT_EQ(as_json(commit_frozen_run("a", arm.root, arm.policy, fixture.frozen())),
                  ok("a", {{"applied", applied},
                           {"conflicts", conflicts},
                           {"partial", false},
                           {"unapplied", json::array()},
                           {"unapplied_dir", unapplied_dir}}));
        // A file_type of 0 means nothing is at the path: both per-run directories are gone after
        // the report.
        EXPECT_EQ(file_type(frozen_dir(fixture.state(), fixture.exec_id())), 0u);
        EXPECT_EQ(file_type(committed_dir(fixture.state(), fixture.exec_id())), 0u);
        EXPECT_EQ(file_text(fixture.workspace("new.txt")), "hi\n");
        // The conflicting run version is kept under the unapplied directory; without a conflict
        // that directory is never made, though its path is still answered.
        if (c.user_edits)
            EXPECT_EQ(file_text(fixture.unapplied("existing.txt")), "x");
        else
            EXPECT_EQ(file_type(unapplied_dir), 0u);
    }
}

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
TEST(ApplyArm, AFailedCommitLeavesItsDirectories) {
    CommitFixture fixture;
    const ArmRoot arm(fixture);
    const std::string commit_dir = committed_dir(fixture.state(), fixture.exec_id());
    // 50001 additions exceed the operation limit, so the commit is refused before a commit
    // directory exists and the snapshot tree stays.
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

    // 50000 additions pass the limit; a journal placed in advance makes creating the journal fail
    // with EEXIST, answered as INTERNAL.
    fixture.frozen_by_hand(added_files(50000));
    std::filesystem::create_directories(commit_dir);
    write_file(commit_dir + "/journal", "");
    EXPECT_EQ(as_json(commit_frozen_run("b", arm.root, arm.policy, fixture.frozen())),
              json({{"id", "b"},
                    {"ok", false},
                    {"error",
                     {{"code", "INTERNAL"},
                      {"message", "could not create the commit journal: File exists (os error 17)"}}}}));
    // The commit stops before touching the workspace: the stray journal stays and f0 was never
    // written.
    EXPECT_NE(file_type(commit_dir + "/journal"), 0u);
    EXPECT_EQ(file_type(fixture.workspace("f0")), 0u);
}

TEST(ApplyArm, PathReasonsKeepTheirOrder) {
    // Reasons keep the given order rather than being sorted by path.
    EXPECT_EQ(serialize_path_reasons({}), json::array());
    EXPECT_EQ(serialize_path_reasons({{"b", "r1"}, {"a", "r2"}}).dump(),
              R"([{"path":"b","reason":"r1"},{"path":"a","reason":"r2"}])");
}

}  // namespace
}  // namespace zenlow
