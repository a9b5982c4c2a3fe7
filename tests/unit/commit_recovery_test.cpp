/*
 * Tests recover_interrupted_commits against a scratch state parent S made by create_state_dirs.
 * Each test hand-writes journals at committed/<id>/journal and lays the command's versions in a
 * copy tree (committed/<id>/tree) or an overlay upper (frozen/<id>/snapshot/upper). It then checks
 * what was moved to the unapplied directory, which Parked outcomes and terminal record were
 * appended, and that a second call returns nothing because the journal is finished. Further cases
 * cover torn tails, journals without a plan, names and links recovery must leave alone, linked
 * state directories, non-regular journals and cancellation.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "commit/commit_changeset.h"
#include "commit/journal.h"
#include "commit/recovery.h"
#include "commit/state_sweep.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/snapshot_dirs.h"
#include "journal_stand_ins.h"
#include "snapshot_fixture.h"
#include "temp_tree.h"
#include "tree_listing.h"

namespace zenlow {
namespace {

using testing::read_bytes;
using testing::run_in_child;
using testing::ScratchDir;
using testing::tree_listing;

// Only its kind matters: what gets parked is read from the tree, so the content and mode are
// placeholders.
const Revision kAnyFile{EntryKind::Regular, "0", 0644, "m", {}};

// lstat sees a link as itself; 0 stands for a missing path, which the tests use to assert absence.
mode_t mode_at(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// A scratch parent with its state directories and hand-made journals.
class Recovery : public ::testing::Test {
protected:
    // A constructor cannot use ASSERT, so a failed setup throws, and that fails the test instead.
    Recovery() : sp_(dir_.make_dir("S", 0755)) {
        if (!create_state_dirs(sp_)) throw std::runtime_error("state directories");
    }
    // For example, committed("exec-x", "journal") is the journal path of commit exec-x; an empty
    // relative names the directory itself.
    std::string committed(const std::string& id, const std::string& relative = "") const {
        return committed_dir(sp_, id) + (relative.empty() ? "" : "/" + relative);
    }
    std::string unapplied(const std::string& id, const std::string& relative = "") const {
        return unapplied_exec_dir(sp_, id) + (relative.empty() ? "" : "/" + relative);
    }
    void write_journal(const std::string& id, const std::string& bytes) const {
        // dir_.write takes a path relative to the scratch directory, so this assumes sp_ is its S
        // and commits live at S/committed/<id>, as the tree strings below also do.
        std::filesystem::create_directories(committed(id));
        dir_.write("S/committed/" + id + "/journal", bytes, 0600);
    }
    static std::string lines(const std::vector<JournalRecord>& records) {
        std::string bytes;
        for (const JournalRecord& record : records) bytes += journal_line(record);
        return bytes;
    }
    std::vector<JournalRecord> journal(const std::string& id) const {
        // A journal that cannot be read yields an empty list, so a missing journal compares like
        // an empty one.
        auto read = read_commit_journal(committed(id, "journal"));
        return read ? read->records : std::vector<JournalRecord>{};
    }
    // The 7-operation plan: 0, 1 and 3 applied, 2 a conflict, 4 an error,
    // 5 and 6 never reached.
    static std::vector<JournalRecord> interrupted_plan() {
        return {PlanRecord{"exec-x", "/home/w",
                           {AddFile{"a", kAnyFile}, AddFile{"b", kAnyFile}, ModifyFile{"c", kAnyFile, kAnyFile},
                            AddSymlink{"l", "a"}, AddFile{"d", kAnyFile}, AddDirectory{"e", 0755},
                            AddFile{"e/f", kAnyFile}}},
                OutcomeRecord{0, OutcomeResult::Applied, {}},
                OutcomeRecord{1, OutcomeResult::Applied, {}},
                OutcomeRecord{2, OutcomeResult::Conflict, "the file changed after the snapshot"},
                OutcomeRecord{3, OutcomeResult::Applied, {}},
                OutcomeRecord{4, OutcomeResult::Error, "could not create the file: boom"}};
    }
    // The command's versions, in the layout of a strategy.
    void fill_tree(const std::string& relative) const {
        // Each file holds "v-" plus its own name at mode 0640, so a test can tell by content and
        // mode that a parked file came from this tree; l links to a, matching AddSymlink{"l",
        // "a"}.
        dir_.make_dir(relative + "/e");
        for (const char* name : {"a", "b", "c", "d", "e/f"}) dir_.write(relative + "/" + name, std::string("v-") + name, 0640);
        ::symlink("a", (dir_ / (relative + "/l")).c_str());
    }
    RecoveredCommit expected_plan_result(std::uint64_t parked) const {
        // The 3 matches the three Applied outcomes (0, 1 and 3) of interrupted_plan and the first
        // field of the terminal record; parked is what each test expects, 3 with a tree and 0
        // without one.
        return RecoveredCommit{"exec-x", "/home/w", unapplied("exec-x"), 3, parked};
    }

    ScratchDir dir_;
    std::string sp_;
};

TEST_F(Recovery, PlanPathParksWhatWasNotAppliedFromEitherStrategysTree) {
    // Both strategies' tree locations go through the same checks; each round first clears what the
    // previous one made.
    for (const std::string tree : {"S/committed/exec-x/tree", "S/frozen/exec-x/snapshot/upper"}) {
        SCOPED_TRACE(tree);
        std::filesystem::remove_all(committed("exec-x"));
        std::filesystem::remove_all(unapplied("exec-x"));
        std::filesystem::remove_all(sp_ + "/frozen/exec-x");
        write_journal("exec-x", lines(interrupted_plan()));
        fill_tree(tree);
        EXPECT_EQ(recover_interrupted_commits(sp_).value(),
                  std::vector<RecoveredCommit>{expected_plan_result(3)});
        // c, d and e/f belong to operations 2, 4 and 6, and they are moved with their content and
        // 0640 mode kept.
        for (const char* name : {"c", "d", "e/f"}) {
            EXPECT_EQ(read_bytes(unapplied("exec-x", name)), std::string("v-") + name);
            EXPECT_EQ(mode_at(unapplied("exec-x", name)) & 07777, 0640u);
        }
        // Applied operations are not parked, so a, b and the link l are absent from the
        // destination.
        for (const char* name : {"a", "b", "l"}) EXPECT_EQ(mode_at(unapplied("exec-x", name)), 0u);
        std::vector<JournalRecord> expected = interrupted_plan();
        // Every operation without an Applied outcome gets a Parked one, whether it conflicted,
        // failed or was never reached; the terminal record follows them.
        for (std::uint64_t index : {2, 4, 5, 6})
            expected.emplace_back(std::in_place_type<OutcomeRecord>,
                                  OutcomeRecord{index, OutcomeResult::Parked, "the commit was interrupted"});
        expected.emplace_back(std::in_place_type<TerminalRecord>, TerminalRecord{3, 0, 0, 3, true, true});
        EXPECT_EQ(journal("exec-x"), expected);
        // The appended terminal record finishes the journal, so a second pass recovers nothing.
        EXPECT_EQ(recover_interrupted_commits(sp_).value(), std::vector<RecoveredCommit>{});
    }
}

TEST_F(Recovery, PlanPathWithoutATreeParksNothing) {
    // With neither tree location present, the commit is still reported and finished, with parked
    // 0.
    write_journal("exec-x", lines(interrupted_plan()));
    EXPECT_EQ(recover_interrupted_commits(sp_).value(),
              std::vector<RecoveredCommit>{expected_plan_result(0)});
}

// The cut-off tail is dropped before appending; else the appended records
// would continue the torn line, never read, and recovery would repeat.
TEST_F(Recovery, TornTailsAreCutBeforeAppending) {
    const std::string whole = lines(interrupted_plan());
    // The first 20 bytes of an outcome line, without its newline: a record cut off mid-write.
    const std::string half = journal_line(OutcomeRecord{5, OutcomeResult::Applied, {}}).substr(0, 20);
    // Three torn shapes: a partial extra line, the last line short of its final byte, and one
    // stray byte after the last full line.
    for (const std::string& bytes : {whole + half, whole.substr(0, whole.size() - 1), whole + "\xc3"}) {
        std::filesystem::remove_all(committed("exec-x"));
        write_journal("exec-x", bytes);
        EXPECT_EQ(recover_interrupted_commits(sp_).value(),
                  std::vector<RecoveredCommit>{expected_plan_result(0)});
        const auto records = journal("exec-x");
        // 11 = the six records of interrupted_plan, four Parked outcomes and the terminal record;
        // with no tree the terminal record counts nothing parked.
        ASSERT_EQ(records.size(), 11u);
        EXPECT_EQ(records.back(), JournalRecord(TerminalRecord{3, 0, 0, 0, true, true}));
        EXPECT_EQ(recover_interrupted_commits(sp_).value(), std::vector<RecoveredCommit>{});
    }
}

TEST_F(Recovery, JournalWithoutAPlanMovesTheWholeTree) {
    struct Case {
        std::string name;
        std::string tree;  // "" for none
        bool whiteouts;
    };
    for (const Case& c : {Case{"copy", "S/committed/exec-y/tree", false},
                          Case{"overlay", "S/frozen/exec-y/snapshot/upper", true}}) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(committed("exec-y"));
        std::filesystem::remove_all(unapplied("exec-y"));
        // An empty journal has no plan, so recovery cannot tell applied from unapplied and moves
        // the whole tree.
        write_journal("exec-y", "");
        dir_.make_dir(c.tree + "/d/e");
        dir_.write(c.tree + "/d/f", "x");
        dir_.write(c.tree + "/g", "y");
        if (c.whiteouts) {
            // A 0/0 character device is the overlay whiteout form; these must not reach the
            // destination.
            ASSERT_EQ(::mknod((dir_ / (c.tree + "/gone")).c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
            ASSERT_EQ(::mknod((dir_ / (c.tree + "/d/gone")).c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
        }
        // Without a plan record no destination is known, hence "" and zero applied; the 4 parked
        // matches d, d/e, d/f and g, the entries other than whiteouts.
        EXPECT_EQ(recover_interrupted_commits(sp_).value(),
                  (std::vector<RecoveredCommit>{RecoveredCommit{"exec-y", "", unapplied("exec-y"), 0, 4}}));
        EXPECT_EQ(read_bytes(unapplied("exec-y", "d/f")), "x");
        EXPECT_EQ(mode_at(unapplied("exec-y", "gone")), 0u);
        EXPECT_EQ(mode_at(unapplied("exec-y", "d/gone")), 0u);
        // The tree itself is gone once its contents have moved.
        EXPECT_EQ(mode_at(dir_ / c.tree), 0u);
        // With no plan, the journal gains only a terminal record.
        EXPECT_EQ(journal("exec-y"), (std::vector<JournalRecord>{TerminalRecord{0, 0, 0, 4, true, true}}));
        EXPECT_EQ(recover_interrupted_commits(sp_).value(), std::vector<RecoveredCommit>{});
    }
}

TEST_F(Recovery, WhatCannotBeFinishedIsLeftForLater) {
    // No tree and no destination: nothing to count, every time.
    write_journal("exec-z", "");
    // Already closed, by the commit or by recovery.
    write_journal("exec-t", lines({PlanRecord{"exec-t", "/w", {AddFile{"a", kAnyFile}}},
                                   TerminalRecord{0, 0, 0, 0, false, false}, OutcomeRecord{0, OutcomeResult::Applied, {}}}));
    // Names recovery does not take, a claimed one, and links.
    const std::string plan = lines({PlanRecord{"e", "/w", {}}});
    // bad_name and the 65-character name fall outside what recovery takes as a commit name;
    // claimed is refused by the predicate below.
    for (const std::string& name : {std::string("bad_name"), std::string(65, 'a'), std::string("claimed")}) write_journal(name, plan);
    dir_.write("outside", plan);
    // A journal that is a link to a file outside, and a commit directory that is itself a link,
    // must not be followed.
    std::filesystem::create_directories(committed("linked"));
    ::symlink((dir_ / "outside").c_str(), committed("linked", "journal").c_str());
    std::filesystem::create_directories(dir_ / "elsewhere");
    dir_.write("elsewhere/journal", plan);
    ::symlink((dir_ / "elsewhere").c_str(), committed("dirlink").c_str());
    const StateNameClaimed claimed = [](std::string_view name) { return name == "claimed"; };
    // The second round finds the same journals and still takes none of them.
    for (int round = 0; round < 2; ++round)
        EXPECT_EQ(recover_interrupted_commits(sp_, claimed).value(), std::vector<RecoveredCommit>{});
    // Each journal left alone keeps its exact bytes, including the targets of both links.
    EXPECT_EQ(read_bytes(committed("exec-z", "journal")), "");
    EXPECT_EQ(read_bytes(dir_ / "outside"), plan);
    EXPECT_EQ(read_bytes(dir_ / "elsewhere/journal"), plan);
    EXPECT_EQ(read_bytes(committed("claimed", "journal")), plan);
    // 64 characters is still a name.
    write_journal(std::string(64, 'b'), plan);
    // Only the new 64-character name is taken; every journal refused before is refused again.
    EXPECT_EQ(recover_interrupted_commits(sp_, claimed).value().size(), 1u);
    ScratchDir empty;
    // A parent without state directories gives an empty result, not an error.
    EXPECT_EQ(recover_interrupted_commits(empty.path()).value(), std::vector<RecoveredCommit>{});
}

// Each state directory on the way to a journal, a frozen tree or the parking
// destination replaced by a link to a directory outside, holding what a
// recovery that followed it would use: nothing outside is created or
// changed. A destination that cannot be reached leaves the journal for later
// (finishing it would let the sweep remove the command's only copy); a tree
// that cannot be reached is no tree.
TEST_F(Recovery, LinkedStateDirectoriesLeadNowhere) {
    struct Case {
        const char* link;  // below S, moved outside and replaced by a link to it
        bool plan;         // else an empty journal
        const char* tree;  // where the command's versions lie before the move
        bool finished;     // the journal is finished, with nothing parked
    };
    const char* copy = "committed/exec-x/tree";
    const char* overlay = "frozen/exec-x/snapshot/upper";
    for (const Case& c :
         {Case{"unapplied", true, copy, false}, Case{"unapplied", false, copy, false},
          Case{"unapplied/exec-x", true, copy, false}, Case{"unapplied/exec-x", false, copy, false},
          Case{"committed", true, copy, false}, Case{"committed/exec-x", true, copy, false},
          Case{"frozen", true, overlay, true}, Case{"frozen/exec-x", true, overlay, true},
          Case{"frozen/exec-x/snapshot", true, overlay, true},
          Case{"frozen/exec-x/snapshot/upper", true, overlay, true},
          Case{"frozen/exec-x/snapshot/upper", false, overlay, false}}) {
        SCOPED_TRACE(std::string(c.link) + (c.plan ? " with a plan" : " without a plan"));
        // Each case rebuilds S from scratch, since the previous case left a link inside it.
        std::filesystem::remove_all(sp_);
        std::filesystem::remove_all(dir_ / "outside");
        dir_.make_dir("S");
        ASSERT_TRUE(create_state_dirs(sp_));
        const std::string bytes = c.plan ? lines(interrupted_plan()) : "";
        write_journal("exec-x", bytes);
        fill_tree(std::string("S/") + c.tree);
        const std::string inside = sp_ + "/" + c.link;
        const std::string outside = dir_ / "outside";
        // A directory made by create_state_dirs or fill_tree is moved out whole; one that does not
        // exist yet, such as unapplied/exec-x, starts as an empty directory outside.
        if (std::filesystem::exists(inside))
            std::filesystem::rename(inside, outside);
        else
            dir_.make_dir("outside");
        ASSERT_EQ(::symlink(outside.c_str(), inside.c_str()), 0);
        // Equal listings before and after show that recovery created and changed nothing through
        // the link.
        const auto before = tree_listing(outside);

        const auto recovered = recover_interrupted_commits(sp_).value();
        EXPECT_EQ(tree_listing(outside), before);
        // A link on the frozen path makes the overlay tree unreachable, which counts as no tree,
        // so a plan journal is finished with nothing parked; without a plan there is neither tree
        // nor destination, so the journal stays.
        if (c.finished) {
            EXPECT_EQ(recovered, std::vector<RecoveredCommit>{expected_plan_result(0)});
            EXPECT_FALSE(std::filesystem::exists(unapplied("exec-x")));
        } else {
            EXPECT_EQ(recovered, std::vector<RecoveredCommit>{});
            // A starts-with test: when the link is at or below committed, the journal lies
            // outside, and the unchanged listing already covers it.
            const bool journal_inside = std::string(c.link).rfind("committed", 0) != 0;
            if (journal_inside) {
                EXPECT_EQ(read_bytes(committed("exec-x", "journal")), bytes);
            }
        }
    }
}

// A FIFO, a directory or a link where the journal should be: recovery and the
// sweep neither block nor read through it, and each is kept with its commit.
// In a child with an alarm, so that a recovery that blocks fails the test.
TEST_F(Recovery, JournalsThatAreNoRegularFileAreKept) {
    const std::string plan = lines(interrupted_plan());
    dir_.write("target", plan);
    const std::vector<testing::JournalStandIn> cases = testing::journal_stand_ins(dir_ / "target");
    for (const auto& c : cases) {
        std::filesystem::create_directories(committed(c.id));
        // Each commit gets a full copy tree, so only the journal's type stands between it and
        // recovery.
        fill_tree("S/committed/" + std::string(c.id) + "/tree");
        ASSERT_EQ(c.plant(committed(c.id, "journal")), 0) << c.id;
    }
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  ::alarm(20);
                  for (int round = 0; round < 2; ++round) {
                      if (!recover_interrupted_commits(sp_).value().empty()) return "something was recovered";
                      // Running the sweep between rounds checks that it too keeps these commits
                      // and their trees.
                      sweep_state_dirs(sp_);
                  }
                  return "";
              }),
              "");
    for (const auto& c : cases) {
        // Masking with S_IFMT compares only the file type, so a link must still be a link and a
        // FIFO still a FIFO.
        EXPECT_EQ(mode_at(committed(c.id, "journal")) & S_IFMT, c.kind) << c.id;
        EXPECT_TRUE(std::filesystem::exists(committed(c.id, "tree/c"))) << c.id;
        EXPECT_FALSE(std::filesystem::exists(unapplied(c.id))) << c.id;
    }
    // Nothing wrote through any link to target.
    EXPECT_EQ(read_bytes(dir_ / "target"), plan);
}

// A cancel is seen before the next journal: the call fails with CANCELLED
// and the journals it did not reach are finished by the next recovery.
TEST_F(Recovery, ACancelStopsBeforeTheNextJournal) {
    const std::vector<std::string> ids = {"exec-a", "exec-b", "exec-c"};
    for (const std::string& id : ids) write_journal(id, lines(interrupted_plan()));
    int asked = 0;
    // asked counts the calls: the first returns false and one journal is recovered, and the second
    // returns true, so the call stops with one of three finished.
    const CancelPredicate cancel_after_one = [&] { return ++asked > 1; };
    const auto cancelled = recover_interrupted_commits(sp_, {}, cancel_after_one);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), make_error(ErrorCode::Cancelled, "operation cancelled"));
    const auto finished = [&] {
        std::size_t count = 0;
        for (const std::string& id : ids) {
            auto read = read_commit_journal(committed(id, "journal"));
            // A journal that cannot be read counts as unfinished.
            count += read && journal_finished(*read);
        }
        return count;
    };
    EXPECT_EQ(finished(), 1u);
    // never_cancelled lets this call finish the two remaining journals.
    EXPECT_EQ(recover_interrupted_commits(sp_, {}, never_cancelled()).value().size(), 2u);
    EXPECT_EQ(finished(), 3u);
}

}  // namespace
}  // namespace zenlow
