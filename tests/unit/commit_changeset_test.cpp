/*
 * Tests commit_changeset directly: it takes the fixture's context and a frozen changeset and
 * returns either a CommitReport or an error text. Besides the report's lists and its partial flag,
 * the tests read back the commit journal, which starts with a PlanRecord, holds one OutcomeRecord
 * per planned operation and ends with a TerminalRecord of counts. Other cases cover the operation
 * limit, a journal already present, state directories replaced by symlinks, and a read-only
 * directory committed by a process that is not root.
 */
#include "commit/commit_changeset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "commit/journal.h"
#include "commit_fixture.h"
#include "temp_tree.h"
#include "tree_listing.h"

namespace zenlow {
namespace {

using testing::CommitFixture;
using testing::file_text;
using testing::file_type;
using testing::mode_bits;

// Creates or truncates the file as 0600 so the write itself cannot be refused by the wanted mode,
// then applies that mode with chmod. The ASSERTs return only from this helper, not from the
// calling test.
void write_entry(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// A read failure is recorded as a test failure, and an empty record list is returned so the
// caller's comparisons fail too.
std::vector<JournalRecord> journal_of(const CommitFixture& fixture) {
    auto read = read_commit_journal(commit_journal_path(fixture.state(), fixture.exec_id()));
    EXPECT_TRUE(read) << read.error();
    return read ? read->records : std::vector<JournalRecord>{};
}

// Builds count added regular files named f0, f1, ... with placeholder revisions, for probing the
// operation limit.
Changeset changeset_adding(std::size_t count) {
    Changeset changeset;
    for (std::size_t i = 0; i < count; ++i)
        changeset.added.push_back(ChangedEntry{"f" + std::to_string(i), Revision{EntryKind::Regular, "0", 0644, {}, {}},
                                               {}, 0, EntryKind::Regular});
    return changeset;
}

TEST(CommitChangeset, AppliesAChangesetAndClosesItsJournal) {
    CommitFixture fixture;
    fixture.run().write("existing.txt", "before");
    fixture.freeze([](const std::string& s) {
        write_entry(s + "/existing.txt", "x");
        write_entry(s + "/new.txt", "hi\n");
        ::mkdir((s + "/d").c_str(), 0755);
        ::chmod((s + "/d").c_str(), 0555);
    });
    auto report = commit_changeset(fixture.context(), fixture.frozen().changeset);
    ASSERT_TRUE(report) << report.error();
    // Fields in order: applied, conflicts, unapplied, partial. d is listed twice, before and after
    // new.txt.
    EXPECT_EQ(*report, (CommitReport{{"existing.txt", "d", "new.txt", "d"}, {}, {}, false}));
    EXPECT_EQ(file_text(fixture.workspace("existing.txt")), "x");
    EXPECT_EQ(file_text(fixture.workspace("new.txt")), "hi\n");
    EXPECT_EQ(mode_bits(fixture.workspace("d")), 0555u);
    const auto records = journal_of(fixture);
    // The plan record, one outcome for each of the four applied operations, and the terminal
    // record.
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(std::get<PlanRecord>(records[0]).exec_id, fixture.exec_id());
    EXPECT_EQ(std::get<PlanRecord>(records[0]).workspace_root, fixture.workspace());
    EXPECT_EQ(records[5], JournalRecord(TerminalRecord{4, 0, 0, 0, false, false}));
    // The commit journal is created with mode 0600.
    EXPECT_EQ(mode_bits(committed_dir(fixture.state(), fixture.exec_id()) + "/journal"), 0600u);
}

// A conflict, then an error that stops the commit: what was not applied of
// the command's content is parked, and the journal says why for each.
TEST(CommitChangeset, MixedRunStopsAtTheFirstError) {
    CommitFixture fixture;
    for (const char* name : {"a", "b", "c", "m"}) fixture.run().write(name, "base");
    fixture.run().make_dir("sub");
    fixture.freeze([](const std::string& s) {
        // The command deletes a, b and c, rewrites m and adds three files under sub.
        for (const char* name : {"/a", "/b", "/c"}) ::unlink((s + name).c_str());
        write_entry(s + "/m", "command m");
        for (const char* name : {"/sub/x", "/sub/y", "/sub/z"}) write_entry(s + name, std::string("command") + name);
    });
    // Changing m after the freeze makes the command's rewrite of m a conflict.
    write_entry(fixture.workspace("m"), "user");
    // chattr +i makes sub immutable, so creating sub/x fails with EPERM; the attribute is removed
    // right after the commit so the directory can be cleaned up.
    ASSERT_EQ(std::system(("chattr +i " + fixture.workspace("sub")).c_str()), 0);
    auto report = commit_changeset(fixture.context(), fixture.frozen().changeset);
    (void)std::system(("chattr -i " + fixture.workspace("sub")).c_str());
    ASSERT_TRUE(report) << report.error();
    const std::string eperm = "could not create the file: Operation not permitted (os error 1)";
    // The commit stops at the error on sub/x: that entry carries the error text, the two additions
    // after it get kCommitStoppedBefore without being tried, and partial is true.
    EXPECT_EQ(*report, (CommitReport{{"a", "b", "c"},
                                     {{"m", "the file changed after the snapshot"}},
                                     {{"sub/x", "the commit stopped: " + eperm},
                                      {"sub/y", kCommitStoppedBefore},
                                      {"sub/z", kCommitStoppedBefore}},
                                     true}));
    const auto records = journal_of(fixture);
    ASSERT_EQ(records.size(), 9u);
    // Outcome indices 0 to 6 follow plan order: the three deletes, m, then sub/x, sub/y and sub/z;
    // the terminal counts line up with 3 applied, 1 conflict, 3 unapplied entries and 4 parked
    // contents, with partial set.
    const std::vector<JournalRecord> outcomes(records.begin() + 1, records.end());
    EXPECT_EQ(outcomes, (std::vector<JournalRecord>{
                            OutcomeRecord{0, OutcomeResult::Applied, {}},
                            OutcomeRecord{1, OutcomeResult::Applied, {}},
                            OutcomeRecord{2, OutcomeResult::Applied, {}},
                            OutcomeRecord{3, OutcomeResult::Conflict, "the file changed after the snapshot"},
                            OutcomeRecord{4, OutcomeResult::Error, eperm},
                            OutcomeRecord{5, OutcomeResult::Parked, kCommitStoppedBefore},
                            OutcomeRecord{6, OutcomeResult::Parked, kCommitStoppedBefore},
                            TerminalRecord{3, 1, 3, 4, true, false},
                        }));
    // The user's m stays in the workspace while the command's version is parked; none of the sub
    // files reach the workspace.
    EXPECT_EQ(file_text(fixture.workspace("m")), "user");
    EXPECT_EQ(file_text(fixture.unapplied("m")), "command m");
    for (const char* name : {"sub/x", "sub/y", "sub/z"}) {
        EXPECT_EQ(file_text(fixture.unapplied(name)), std::string("command/") + name);
        EXPECT_EQ(file_type(fixture.workspace(name)), 0u);
    }
}

TEST(CommitChangeset, RefusalsAloneMakeAnEmptyPlan) {
    CommitFixture fixture;
    Changeset changeset;
    // Only refusals: the plan has no operations, and the terminal record counts the two refused
    // paths.
    changeset.unapplied = {{"p", kEntryNotSupported}, {"q", kLinkTargetAbsolute}};
    fixture.frozen_by_hand(changeset);
    auto report = commit_changeset(fixture.context(), changeset);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, (CommitReport{{}, {}, {{"p", kEntryNotSupported}, {"q", kLinkTargetAbsolute}}, false}));
    EXPECT_EQ(journal_of(fixture), (std::vector<JournalRecord>{PlanRecord{fixture.exec_id(), fixture.workspace(), {}},
                                                               TerminalRecord{0, 0, 2, 0, false, false}}));
}

TEST(CommitChangeset, OperationLimitAndAnExistingJournal) {
    CommitFixture fixture;
    const Changeset too_many = changeset_adding(50001);
    fixture.frozen_by_hand(too_many);
    auto refused = commit_changeset(fixture.context(), too_many);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "LIMIT_EXCEEDED: the changeset has more operations than may be applied");
    // The limit is checked before anything is made on disk, so no commit directory exists
    // afterwards.
    EXPECT_EQ(file_type(committed_dir(fixture.state(), fixture.exec_id())), 0u);

    const Changeset exactly = changeset_adding(50000);
    // A journal present before the commit makes its exclusive creation fail with EEXIST, and f0 is
    // never written.
    ASSERT_EQ(std::filesystem::create_directories(committed_dir(fixture.state(), fixture.exec_id())), true);
    write_entry(commit_journal_path(fixture.state(), fixture.exec_id()), "");
    auto planted = commit_changeset(fixture.context(), exactly);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error(), "could not create the commit journal: File exists (os error 17)");
    EXPECT_EQ(file_type(fixture.workspace("f0")), 0u);
}

// committed/, unapplied/ or unapplied/<exec id> replaced after the freeze by
// a link to a directory outside that holds a layout a commit could use:
// nothing outside is created or changed. The commit directory that cannot
// be reached fails the commit with the step's own text; a parking that cannot
// be reached only counts nothing.
TEST(CommitChangeset, LinkedStateDirectoriesAreNotFollowed) {
    const std::string not_a_directory =
        "could not create the commit directory: Not a directory (os error 20)";
    struct Case {
        const char* link;
        // An empty error means the commit is expected to give its report.
        std::string error;  // empty: the commit gives its report
    };
    for (const Case& c :
         {Case{"committed", not_a_directory}, Case{"unapplied", ""}, Case{"unapplied/run-1", ""}}) {
        SCOPED_TRACE(c.link);
        CommitFixture fixture;
        fixture.run().write("edited.txt", "base");
        fixture.freeze([](const std::string& s) {
            write_entry(s + "/edited.txt", "command");
            write_entry(s + "/new.txt", "added");
        });
        write_entry(fixture.workspace("edited.txt"), "user");
        const std::string inside = fixture.state() + "/" + c.link;
        const std::string outside = fixture.dir() / "outside";
        // outside/run-1 matches the unapplied/run-1 case, so a followed link would find a
        // ready-made exec directory.
        std::filesystem::create_directories(outside + "/run-1");
        // Some of these directories may not exist yet, so they are moved aside only when present.
        if (std::filesystem::exists(inside)) std::filesystem::rename(inside, fixture.dir() / "moved");
        ASSERT_EQ(::symlink(outside.c_str(), inside.c_str()), 0);
        const auto before = testing::tree_listing(outside);

        auto report = commit_changeset(fixture.context(), fixture.frozen().changeset);
        EXPECT_EQ(testing::tree_listing(outside), before);
        if (!c.error.empty()) {
            ASSERT_FALSE(report);
            EXPECT_EQ(report.error(), c.error);
            EXPECT_EQ(file_text(fixture.workspace("edited.txt")), "user");
            EXPECT_EQ(file_type(fixture.workspace("new.txt")), 0u);
            continue;
        }
        ASSERT_TRUE(report) << report.error();
        // new.txt is applied and edited.txt conflicts; the terminal record's parked count of 0
        // shows the conflicting content was not parked through the link.
        EXPECT_EQ(
            *report,
            (CommitReport{{"new.txt"}, {{"edited.txt", "the file changed after the snapshot"}}, {}, false}));
        EXPECT_EQ(journal_of(fixture).back(), JournalRecord(TerminalRecord{1, 1, 0, 0, false, false}));
    }
}

// As a helper that is not root: a modified directory losing its write bit
// gets its mode only after the file added into it.
TEST(CommitChangeset, ReadOnlyDirectoryAfterItsAdditionsAsAnOrdinaryUser) {
    CommitFixture fixture;
    fixture.run().make_dir("d");
    // d exists in the base; the command adds d/new inside it and then drops d to 0555.
    fixture.freeze([](const std::string& s) {
        write_entry(s + "/d/new", "added");
        ::chmod((s + "/d").c_str(), 0555);
    });
    // The whole fixture tree is handed to another owner so the unprivileged process can work in
    // it; the lambda returns an empty string on success or the reason it failed.
    ASSERT_EQ(std::system(("chown -R 65534:65534 " + fixture.dir().path()).c_str()), 0);
    const std::string failure = testing::run_unprivileged([&]() -> std::string {
        auto report = commit_changeset(fixture.context(), fixture.frozen().changeset);
        if (!report) return report.error();
        // d/new comes before d: its mode is set only after the addition, since creating into a
        // 0555 directory would be refused without root.
        if (*report != CommitReport{{"d/new", "d"}, {}, {}, false}) return "unexpected report";
        return file_text(fixture.workspace("d/new")) == "added" && mode_bits(fixture.workspace("d")) == 0555
                   ? ""
                   : "workspace not as committed";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace zenlow
