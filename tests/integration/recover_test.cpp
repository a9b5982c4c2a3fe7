// The recover request through the helper: its argument checks, recovery of
// hand-made journals, and the sweep of the state directories that follows.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "../unit/journal_stand_ins.h"
#include "../unit/path_exists.h"
#include "../unit/snapshot_fixture.h"
#include "../unit/tree_listing.h"
#include "commit/journal.h"
#include "helper_process.h"

namespace zenlow::testing {
namespace {

using nlohmann::json;

json recovered(const std::string& id, json list) {
    return {{"id", id}, {"ok", true}, {"result", {{"recovered", std::move(list)}}}};
}

json recovered_entry(std::uint64_t applied, const std::string& exec_id, std::uint64_t parked,
                     const std::string& unapplied_dir, const std::string& workspace_root) {
    return {{"applied", applied},
            {"exec_id", exec_id},
            {"parked", parked},
            {"unapplied_dir", unapplied_dir},
            {"workspace_root", workspace_root}};
}

std::string lines(const std::vector<JournalRecord>& records) {
    std::string bytes;
    for (const JournalRecord& record : records) bytes += journal_line(record);
    return bytes;
}

// A scratch parent S under /var/tmp and one helper to send recover to.
class Recover : public ::testing::Test {
protected:
    Recover() : sp_(dir_.make_dir("S", 0755)) {}

    std::string at(const std::string& relative) const { return sp_ + "/" + relative; }
    std::string make(const std::string& relative, mode_t mode = 0755) const {
        return dir_.make_dir("S/" + relative, mode);
    }
    void write(const std::string& relative, const std::string& bytes, mode_t mode = 0644) const {
        dir_.write("S/" + relative, bytes, mode);
    }
    void journal(const std::string& id, const std::string& bytes) const {
        make("committed/" + id);
        write("committed/" + id + "/journal", bytes, 0600);
    }

    ScratchDir dir_;
    std::string sp_;
    HelperProcess helper_;
};

TEST_F(Recover, ScratchParentChecks) {
    dir_.write("file", "x");
    EXPECT_EQ(recover(helper_, "1", "rel"),
              failure("1", "INVALID_ARGUMENTS", "the scratch parent must be an absolute path"));
    EXPECT_EQ(recover(helper_, "2", ""),
              failure("2", "INVALID_ARGUMENTS", "the scratch parent must be an absolute path"));
    EXPECT_EQ(recover(helper_, "3", dir_ / "none"),
              failure("3", "INVALID_PATH",
                      "could not resolve the scratch parent: No such file or directory (os error 2)"));
    EXPECT_EQ(
        recover(helper_, "4", dir_ / "file"),
        failure("4", "INTERNAL", "could not prepare the scratch parent: Not a directory (os error 20)"));

    // An empty directory, named through a link and "..", gets its five state
    // directories.
    dir_.make_dir("S/sub");
    ::symlink(sp_.c_str(), (dir_ / "link").c_str());
    EXPECT_EQ(recover(helper_, "5", dir_ / "link/sub/.."), recovered("5", json::array()));
    for (const char* name : {"live", "frozen", "committed", "unapplied", "canary"}) {
        struct stat status;
        ASSERT_EQ(::lstat(at(name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << name;
        EXPECT_EQ(status.st_mode & 07777, 0700u) << name;
    }
}

TEST_F(Recover, SweepEmptiesStateDirectoriesAndKeepsUnfinishedCommits) {
    const std::string outside = dir_.make_dir("outside");
    dir_.write("outside/file", "outside");
    make("live/x/closed/deeper");
    write("live/x/closed/deeper/f", "f");
    ::chmod(at("live/x/closed").c_str(), 0);
    make("live");
    ::symlink((outside + "/file").c_str(), at("live/l").c_str());
    make("frozen/f");
    make("canary/c");
    make("committed/a");  // no journal
    journal("b", "");     // unfinished, and nothing to recover it from
    journal("c", lines({PlanRecord{"c", "/w", {}}, TerminalRecord{}}));  // finished
    make("unapplied/z");
    write("unapplied/z/keep", "k");

    EXPECT_EQ(recover(helper_, "1", sp_), recovered("1", json::array()));
    for (const char* area : {"live", "frozen", "canary"}) {
        EXPECT_TRUE(exists(at(area))) << area;
        EXPECT_TRUE(std::filesystem::is_empty(at(area))) << area;
    }
    EXPECT_EQ(read_bytes(outside + "/file"), "outside");
    EXPECT_FALSE(exists(at("committed/a")));
    EXPECT_TRUE(exists(at("committed/b/journal")));
    EXPECT_FALSE(exists(at("committed/c")));
    EXPECT_EQ(read_bytes(at("unapplied/z/keep")), "k");

    // A state directory that is a link is passed over, not emptied through.
    ScratchDir other;
    const std::string linked_sp = other.make_dir("S");
    dir_.make_dir("outside/run");
    ::symlink(outside.c_str(), (linked_sp + "/live").c_str());
    EXPECT_EQ(recover(helper_, "2", linked_sp), recovered("2", json::array()));
    EXPECT_TRUE(exists(outside + "/run"));
    EXPECT_EQ(read_bytes(outside + "/file"), "outside");
}

const Revision kFile{EntryKind::Regular, "0", 0644, "m", {}};

// Operations 0, 1 and 3 applied, 2 a conflict, 4 an error, 5 and 6 never
// reached; the command's versions of c, d and e/f are what must be parked.
std::string interrupted_journal() {
    return lines({PlanRecord{"exec-x",
                             "/home/w",
                             {AddFile{"a", kFile}, AddFile{"b", kFile}, ModifyFile{"c", kFile, kFile},
                              AddSymlink{"l", "a"}, AddFile{"d", kFile}, AddDirectory{"e", 0755},
                              AddFile{"e/f", kFile}}},
                  OutcomeRecord{0, OutcomeResult::Applied, {}}, OutcomeRecord{1, OutcomeResult::Applied, {}},
                  OutcomeRecord{2, OutcomeResult::Conflict, "the file changed after the snapshot"},
                  OutcomeRecord{3, OutcomeResult::Applied, {}},
                  OutcomeRecord{4, OutcomeResult::Error, "could not create the file: boom"}});
}

TEST_F(Recover, PlanJournalParksFromEitherStrategysTree) {
    struct Case {
        const char* name;
        const char* tree;  // where the strategy keeps the command's versions
    };
    for (const Case& c :
         {Case{"copy", "committed/exec-x/tree"}, Case{"overlay", "frozen/exec-x/snapshot/upper"}}) {
        SCOPED_TRACE(c.name);
        journal("exec-x", interrupted_journal());
        make(std::string(c.tree) + "/e");
        for (const char* name : {"a", "b", "c", "d", "e/f"})
            write(std::string(c.tree) + "/" + name, std::string("v-") + name, 0640);
        ::symlink("a", at(std::string(c.tree) + "/l").c_str());

        EXPECT_EQ(recover(helper_, "1", sp_),
                  recovered("1", {recovered_entry(3, "exec-x", 3, at("unapplied/exec-x"), "/home/w")}));
        for (const char* name : {"c", "d", "e/f"}) {
            EXPECT_EQ(read_bytes(at(std::string("unapplied/exec-x/") + name)), std::string("v-") + name);
            struct stat status;
            ASSERT_EQ(::lstat(at(std::string("unapplied/exec-x/") + name).c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0640u);
        }
        for (const char* name : {"a", "b", "l"})
            EXPECT_FALSE(exists(at(std::string("unapplied/exec-x/") + name)));
        EXPECT_FALSE(exists(at("committed/exec-x")));
        EXPECT_FALSE(exists(at("frozen/exec-x")));
        EXPECT_EQ(recover(helper_, "2", sp_), recovered("2", json::array()));
        std::filesystem::remove_all(at("unapplied/exec-x"));
    }
}

TEST_F(Recover, JournalWithoutAPlanMovesTheWholeTree) {
    for (const char* tree : {"committed/exec-y/tree", "frozen/exec-y/snapshot/upper"}) {
        SCOPED_TRACE(tree);
        journal("exec-y", "");
        make(std::string(tree) + "/d");
        write(std::string(tree) + "/d/f", "f");
        write(std::string(tree) + "/g", "g");
        // The overlay's record of deletions: no content of the command's.
        ASSERT_EQ(::mknod(at(std::string(tree) + "/gone").c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
        ASSERT_EQ(::mknod(at(std::string(tree) + "/d/gone").c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);

        EXPECT_EQ(recover(helper_, "1", sp_),
                  recovered("1", {recovered_entry(0, "exec-y", 3, at("unapplied/exec-y"), "")}));
        EXPECT_EQ(read_bytes(at("unapplied/exec-y/d/f")), "f");
        EXPECT_EQ(read_bytes(at("unapplied/exec-y/g")), "g");
        EXPECT_FALSE(exists(at("unapplied/exec-y/gone")));
        EXPECT_FALSE(exists(at("unapplied/exec-y/d/gone")));
        EXPECT_FALSE(exists(at("committed/exec-y")));
        EXPECT_FALSE(exists(at("frozen/exec-y")));
        EXPECT_EQ(recover(helper_, "2", sp_), recovered("2", json::array()));
        std::filesystem::remove_all(at("unapplied/exec-y"));
    }
}

// Journals recovery cannot or may not finish stay as they are, every time.
TEST_F(Recover, WhatCannotBeFinishedStays) {
    const std::string plan = lines({PlanRecord{"e", "/w", {AddFile{"a", kFile}}}});
    journal("exec-z", "");  // no tree and no destination
    journal("bad_name", plan);
    journal(std::string(65, 'a'), plan);
    dir_.write("target", plan);
    make("committed/linked");
    ::symlink((dir_ / "target").c_str(), at("committed/linked/journal").c_str());
    for (const char* id : {"1", "2"}) {
        EXPECT_EQ(recover(helper_, id, sp_), recovered(id, json::array()));
        EXPECT_EQ(read_bytes(at("committed/exec-z/journal")), "");
        EXPECT_EQ(read_bytes(at("committed/bad_name/journal")), plan);
        EXPECT_EQ(read_bytes(at("committed/" + std::string(65, 'a') + "/journal")), plan);
        EXPECT_EQ(read_bytes(dir_ / "target"), plan);
    }
}

// A torn last record is cut off before recovery appends, so its records
// read back and a second recover finds the journal finished.
TEST_F(Recover, TornTailsAreCompletedOnce) {
    const std::string plan_and_outcome =
        lines({PlanRecord{"exec-t", "/w", {AddFile{"a", kFile}, AddFile{"b", kFile}}},
               OutcomeRecord{0, OutcomeResult::Applied, {}}});
    struct Case {
        const char* name;
        std::string tail;
    };
    const std::string outcome = journal_line(OutcomeRecord{1, OutcomeResult::Applied, {}});
    for (const Case& c : {Case{"half a record", outcome.substr(0, outcome.size() / 2)},
                          Case{"a record without its line feed", outcome.substr(0, outcome.size() - 1)},
                          Case{"cut inside a character", "{\"record\":\"outcome\",\"reason\":\"\xc3"}}) {
        SCOPED_TRACE(c.name);
        journal("exec-t", plan_and_outcome + c.tail);
        make("committed/exec-t/tree");
        write("committed/exec-t/tree/b", "b");
        const std::uint64_t applied = c.name == std::string("a record without its line feed") ? 2 : 1;
        EXPECT_EQ(
            recover(helper_, "1", sp_),
            recovered("1", {recovered_entry(applied, "exec-t", 2 - applied, at("unapplied/exec-t"), "/w")}));
        EXPECT_EQ(recover(helper_, "2", sp_), recovered("2", json::array()));
        EXPECT_FALSE(exists(at("committed/exec-t")));
        std::filesystem::remove_all(at("unapplied/exec-t"));
    }
}

// A state directory of the scratch parent replaced by a link to a directory
// outside that holds what a recovery following it would use: nothing outside
// is created or changed, and the answers are the usual ones. Without a
// reachable destination the journal waits for a later recover; a frozen
// tree that cannot be reached is none.
TEST_F(Recover, LinkedStateDirectoriesLeadNowhere) {
    struct Case {
        const char* link;  // below S, moved outside and replaced by a link to it
        const char* tree;
        bool finished;
    };
    for (const Case& c : {Case{"unapplied", "committed/exec-x/tree", false},
                          Case{"unapplied/exec-x", "committed/exec-x/tree", false},
                          Case{"committed", "committed/exec-x/tree", false},
                          Case{"frozen/exec-x/snapshot/upper", "frozen/exec-x/snapshot/upper", true}}) {
        SCOPED_TRACE(c.link);
        for (const char* area : {"committed", "frozen", "unapplied"}) std::filesystem::remove_all(at(area));
        std::filesystem::remove_all(dir_ / "outside");
        journal("exec-x", interrupted_journal());
        make(std::string(c.tree) + "/e");
        for (const char* name : {"c", "d", "e/f"}) write(std::string(c.tree) + "/" + name, "v", 0640);
        make("unapplied");
        const std::string outside = dir_ / "outside";
        if (exists(at(c.link)))
            std::filesystem::rename(at(c.link), outside);
        else
            dir_.make_dir("outside");
        ASSERT_EQ(::symlink(outside.c_str(), at(c.link).c_str()), 0);
        const auto before = tree_listing(outside);

        const json entry = recovered_entry(3, "exec-x", 0, at("unapplied/exec-x"), "/home/w");
        EXPECT_EQ(recover(helper_, "1", sp_),
                  recovered("1", c.finished ? json::array({entry}) : json::array()));
        EXPECT_EQ(recover(helper_, "2", sp_), recovered("2", json::array()));
        EXPECT_EQ(tree_listing(outside), before);
        std::filesystem::remove(at(c.link));  // the sweep took it with a finished commit
    }
}

// A FIFO, a directory or a link in place of a journal: recover answers at
// once, every time, and each is kept with its commit.
TEST_F(Recover, JournalsThatAreNoRegularFileAreKept) {
    const std::string plan = interrupted_journal();
    dir_.write("target", plan);
    const std::vector<testing::JournalStandIn> cases = testing::journal_stand_ins(dir_ / "target");
    for (const auto& c : cases) {
        make("committed/" + std::string(c.id) + "/tree");
        write("committed/" + std::string(c.id) + "/tree/c", "v");
        ASSERT_EQ(c.plant(at("committed/" + std::string(c.id) + "/journal")), 0) << c.id;
    }
    for (const char* id : {"1", "2"}) {
        EXPECT_EQ(helper_.request({{"op", "recover"}, {"id", id}, {"scratch_parent", sp_}},
                                  std::chrono::seconds(20)),
                  recovered(id, json::array()));
        for (const auto& c : cases) {
            struct stat status;
            ASSERT_EQ(::lstat(at("committed/" + std::string(c.id) + "/journal").c_str(), &status), 0) << c.id;
            EXPECT_EQ(status.st_mode & S_IFMT, c.kind) << c.id;
            EXPECT_EQ(read_bytes(at("committed/" + std::string(c.id) + "/tree/c")), "v") << c.id;
        }
    }
    EXPECT_EQ(read_bytes(dir_ / "target"), plan);
}

// A cancel sent right behind its recover, while a hundred journals wait:
// the recover answers CANCELLED, and a later one finishes what it left.
TEST_F(Recover, ACancelledRecoverAnswersCancelled) {
    constexpr int kJournals = 100;
    for (int i = 0; i < kJournals; ++i) journal("exec-" + std::to_string(i), interrupted_journal());
    const json request = {{"op", "recover"}, {"id", "r1"}, {"scratch_parent", sp_}};
    const json cancel = {{"op", "cancel"}, {"id", "c1"}, {"request_id", "r1"}};
    ASSERT_TRUE(helper_.send_raw(frame_bytes(request.dump()) + frame_bytes(cancel.dump())));
    EXPECT_EQ(helper_.wait_for("c1"), json({{"id", "c1"}, {"ok", true}, {"result", json::object()}}));
    EXPECT_EQ(helper_.wait_for("r1"), failure("r1", "CANCELLED", "operation cancelled"));
    const json rest = recover(helper_, "r2", sp_);
    ASSERT_EQ(rest["ok"], true) << rest.dump();
    EXPECT_GE(rest["result"]["recovered"].size(), 1u);
    EXPECT_EQ(recover(helper_, "r3", sp_), recovered("r3", json::array()));
    EXPECT_TRUE(std::filesystem::is_empty(at("committed")));
}

}  // namespace
}  // namespace zenlow::testing
