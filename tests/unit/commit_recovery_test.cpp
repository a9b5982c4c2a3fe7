#include "commit/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "commit/commit_changeset.h"
#include "commit/journal.h"
#include "shell/exec/state_dirs.h"
#include "snapshot/snapshot_dirs.h"
#include "snapshot_fixture.h"

namespace zenlow {
namespace {

using testing::read_bytes;
using testing::ScratchDir;

const Revision kAnyFile{EntryKind::Regular, "0", 0644, "m", {}};

mode_t mode_of(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// A scratch parent with its state directories and hand-made journals.
class Recovery : public ::testing::Test {
protected:
    Recovery() : sp_(dir_.make_dir("S", 0755)) {
        if (!create_state_dirs(sp_)) throw std::runtime_error("state directories");
    }
    std::string committed(const std::string& id, const std::string& relative = "") const {
        return committed_dir(sp_, id) + (relative.empty() ? "" : "/" + relative);
    }
    std::string unapplied(const std::string& id, const std::string& relative = "") const {
        return unapplied_exec_dir(sp_, id) + (relative.empty() ? "" : "/" + relative);
    }
    void write_journal(const std::string& id, const std::string& bytes) const {
        std::filesystem::create_directories(committed(id));
        dir_.write("S/committed/" + id + "/journal", bytes, 0600);
    }
    static std::string lines(const std::vector<JournalRecord>& records) {
        std::string bytes;
        for (const JournalRecord& record : records) bytes += journal_line(record);
        return bytes;
    }
    std::vector<JournalRecord> journal(const std::string& id) const {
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
        dir_.make_dir(relative + "/e");
        for (const char* name : {"a", "b", "c", "d", "e/f"}) dir_.write(relative + "/" + name, std::string("v-") + name, 0640);
        ::symlink("a", (dir_ / (relative + "/l")).c_str());
    }
    RecoveredCommit expected_plan_result(std::uint64_t parked) const {
        return RecoveredCommit{"exec-x", "/home/w", unapplied("exec-x"), 3, parked};
    }

    ScratchDir dir_;
    std::string sp_;
};

TEST_F(Recovery, PlanPathParksWhatWasNotAppliedFromEitherStrategysTree) {
    for (const std::string tree : {"S/committed/exec-x/tree", "S/frozen/exec-x/snapshot/upper"}) {
        SCOPED_TRACE(tree);
        std::filesystem::remove_all(committed("exec-x"));
        std::filesystem::remove_all(unapplied("exec-x"));
        std::filesystem::remove_all(sp_ + "/frozen/exec-x");
        write_journal("exec-x", lines(interrupted_plan()));
        fill_tree(tree);
        EXPECT_EQ(recover_interrupted_commits(sp_), std::vector<RecoveredCommit>{expected_plan_result(3)});
        for (const char* name : {"c", "d", "e/f"}) {
            EXPECT_EQ(read_bytes(unapplied("exec-x", name)), std::string("v-") + name);
            EXPECT_EQ(mode_of(unapplied("exec-x", name)) & 07777, 0640u);
        }
        for (const char* name : {"a", "b", "l"}) EXPECT_EQ(mode_of(unapplied("exec-x", name)), 0u);
        std::vector<JournalRecord> expected = interrupted_plan();
        for (std::uint64_t index : {2, 4, 5, 6})
            expected.emplace_back(std::in_place_type<OutcomeRecord>,
                                  OutcomeRecord{index, OutcomeResult::Parked, "the commit was interrupted"});
        expected.emplace_back(std::in_place_type<TerminalRecord>, TerminalRecord{3, 0, 0, 3, true, true});
        EXPECT_EQ(journal("exec-x"), expected);
        EXPECT_EQ(recover_interrupted_commits(sp_), std::vector<RecoveredCommit>{});
    }
}

TEST_F(Recovery, PlanPathWithoutATreeParksNothing) {
    write_journal("exec-x", lines(interrupted_plan()));
    EXPECT_EQ(recover_interrupted_commits(sp_), std::vector<RecoveredCommit>{expected_plan_result(0)});
}

// The cut-off tail is dropped before appending; else the appended records
// would continue the torn line, never read, and recovery would repeat.
TEST_F(Recovery, TornTailsAreCutBeforeAppending) {
    const std::string whole = lines(interrupted_plan());
    const std::string half = journal_line(OutcomeRecord{5, OutcomeResult::Applied, {}}).substr(0, 20);
    for (const std::string& bytes : {whole + half, whole.substr(0, whole.size() - 1), whole + "\xc3"}) {
        std::filesystem::remove_all(committed("exec-x"));
        write_journal("exec-x", bytes);
        EXPECT_EQ(recover_interrupted_commits(sp_), std::vector<RecoveredCommit>{expected_plan_result(0)});
        const auto records = journal("exec-x");
        ASSERT_EQ(records.size(), 11u);
        EXPECT_EQ(records.back(), JournalRecord(TerminalRecord{3, 0, 0, 0, true, true}));
        EXPECT_EQ(recover_interrupted_commits(sp_), std::vector<RecoveredCommit>{});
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
        write_journal("exec-y", "");
        dir_.make_dir(c.tree + "/d/e");
        dir_.write(c.tree + "/d/f", "x");
        dir_.write(c.tree + "/g", "y");
        if (c.whiteouts) {
            ASSERT_EQ(::mknod((dir_ / (c.tree + "/gone")).c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
            ASSERT_EQ(::mknod((dir_ / (c.tree + "/d/gone")).c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
        }
        EXPECT_EQ(recover_interrupted_commits(sp_),
                  (std::vector<RecoveredCommit>{RecoveredCommit{"exec-y", "", unapplied("exec-y"), 0, 4}}));
        EXPECT_EQ(read_bytes(unapplied("exec-y", "d/f")), "x");
        EXPECT_EQ(mode_of(unapplied("exec-y", "gone")), 0u);
        EXPECT_EQ(mode_of(unapplied("exec-y", "d/gone")), 0u);
        EXPECT_EQ(mode_of(dir_ / c.tree), 0u);
        EXPECT_EQ(journal("exec-y"), (std::vector<JournalRecord>{TerminalRecord{0, 0, 0, 4, true, true}}));
        EXPECT_EQ(recover_interrupted_commits(sp_), std::vector<RecoveredCommit>{});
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
    for (const std::string& name : {std::string("bad_name"), std::string(65, 'a'), std::string("claimed")}) write_journal(name, plan);
    dir_.write("outside", plan);
    std::filesystem::create_directories(committed("linked"));
    ::symlink((dir_ / "outside").c_str(), committed("linked", "journal").c_str());
    std::filesystem::create_directories(dir_ / "elsewhere");
    dir_.write("elsewhere/journal", plan);
    ::symlink((dir_ / "elsewhere").c_str(), committed("dirlink").c_str());
    const StateNameClaimed claimed = [](std::string_view name) { return name == "claimed"; };
    for (int round = 0; round < 2; ++round) EXPECT_EQ(recover_interrupted_commits(sp_, claimed), std::vector<RecoveredCommit>{});
    EXPECT_EQ(read_bytes(committed("exec-z", "journal")), "");
    EXPECT_EQ(read_bytes(dir_ / "outside"), plan);
    EXPECT_EQ(read_bytes(dir_ / "elsewhere/journal"), plan);
    EXPECT_EQ(read_bytes(committed("claimed", "journal")), plan);
    // 64 characters is still a name.
    write_journal(std::string(64, 'b'), plan);
    EXPECT_EQ(recover_interrupted_commits(sp_, claimed).size(), 1u);
    ScratchDir empty;
    EXPECT_EQ(recover_interrupted_commits(empty.path()), std::vector<RecoveredCommit>{});
}

}  // namespace
}  // namespace zenlow
