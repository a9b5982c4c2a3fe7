#include "commit/state_sweep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "commit/journal.h"
#include "shell/exec/state_dirs.h"
#include "snapshot_fixture.h"
#include "path_exists.h"

namespace zenlow {
namespace {

using testing::read_bytes;
using testing::ScratchDir;

using testing::exists;

class StateSweep : public ::testing::Test {
protected:
    StateSweep() : sp_(dir_.make_dir("S", 0755)) {
        if (!create_state_dirs(sp_)) throw std::runtime_error("state directories");
    }
    std::string at(const std::string& relative) const { return sp_ + "/" + relative; }
    void journal(const std::string& id, const std::vector<JournalRecord>& records) const {
        std::string bytes;
        for (const JournalRecord& record : records) bytes += journal_line(record);
        dir_.make_dir("S/committed/" + id);
        dir_.write("S/committed/" + id + "/journal", bytes, 0600);
    }
    // A run's directories in every area but unapplied/.
    void seed_run(const std::string& id) const {
        for (const char* area : {"live", "frozen", "canary"}) {
            const std::string run = "S/" + std::string(area) + "/" + id;
            dir_.make_dir(run);
            dir_.write(run + "/f", "x");
        }
    }

    ScratchDir dir_;
    std::string sp_;
};

const std::vector<JournalRecord> kUnfinished = {PlanRecord{"x", "/w", {}}};
const std::vector<JournalRecord> kFinished = {PlanRecord{"x", "/w", {}}, TerminalRecord{}};

// An unfinished journal keeps its commit and the frozen tree beside it (the
// overlay's only copy of the work); a claimed name is in use and keeps all.
TEST_F(StateSweep, KeepsUnfinishedCommitsTheirFrozenTreesAndClaimedNames) {
    for (const char* id : {"open", "done", "held"}) seed_run(id);
    journal("open", kUnfinished);
    journal("done", kFinished);
    journal("held", kFinished);
    dir_.write("S/unapplied/done", "parked");

    sweep_state_dirs(sp_, [](std::string_view name) { return name == "held"; });
    EXPECT_TRUE(exists(at("committed/open/journal")));
    EXPECT_TRUE(exists(at("frozen/open/f")));
    EXPECT_FALSE(exists(at("live/open")));
    EXPECT_FALSE(exists(at("canary/open")));
    for (const char* gone : {"committed/done", "frozen/done", "live/done", "canary/done"})
        EXPECT_FALSE(exists(at(gone))) << gone;
    for (const char* kept : {"committed/held/journal", "frozen/held/f", "live/held/f", "canary/held/f"})
        EXPECT_TRUE(exists(at(kept))) << kept;
    EXPECT_EQ(read_bytes(at("unapplied/done")), "parked");

    // Without the claim the finished commit goes.
    sweep_state_dirs(sp_);
    EXPECT_FALSE(exists(at("committed/held")));
    EXPECT_FALSE(exists(at("live/held")));
}

// Links are never followed: a journal that is a link cannot be read and
// keeps its commit; a commit or state directory that is a link is unlinked
// or skipped, and what it points at stays.
TEST_F(StateSweep, FollowsNoLink) {
    const std::string outside = dir_.make_dir("outside");
    dir_.write("outside/journal", journal_line(TerminalRecord{}));
    dir_.make_dir("S/committed/linked-journal");
    ASSERT_EQ(::symlink((outside + "/journal").c_str(), at("committed/linked-journal/journal").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), at("committed/linked-dir").c_str()), 0);
    dir_.write("S/committed/plain-file", "x");
    std::filesystem::remove(at("canary"));
    ASSERT_EQ(::symlink(outside.c_str(), at("canary").c_str()), 0);

    sweep_state_dirs(sp_);
    EXPECT_TRUE(exists(at("committed/linked-journal/journal")));
    EXPECT_FALSE(exists(at("committed/linked-dir")));
    EXPECT_FALSE(exists(at("committed/plain-file")));
    EXPECT_TRUE(exists(at("canary")));
    EXPECT_EQ(read_bytes(outside + "/journal"), journal_line(TerminalRecord{}));
}

}  // namespace
}  // namespace zenlow
