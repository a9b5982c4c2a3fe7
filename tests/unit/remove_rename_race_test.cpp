// What remove and rename do when another process changes the entry between
// their looks, made deterministic through the race points.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/unique_fd.h"
#include "temp_tree.h"
#include "workspace/race_hook.h"
#include "workspace/remove_rename.h"

namespace zenlow {
namespace {

using testing::TempTree;
namespace fs = std::filesystem;

// root_ is a directory descriptor on the temporary tree, and remove_entry and rename_entry resolve
// names against it. SetUp fails the test if the open fails.
class RemoveRenameRace : public ::testing::Test {
protected:
    void SetUp() override {
        root_.reset(::open(tree_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(root_);
    }

    // Another process moves a fresh entry (a new inode) to `name`.
    void swap_file(const std::string& name) {
        // The new content is written aside and renamed over name, so name switches to a new inode
        // in one step, as it would under another process.
        tree_.write("swap.tmp", "theirs");
        ASSERT_EQ(::rename((tree_ / "swap.tmp").c_str(), (tree_ / name).c_str()), 0);
    }
    // The old directory is kept aside, so the new one cannot reuse its inode.
    void swap_directory(const std::string& name) {
        tree_.mkdir("swap.dir");
        tree_.write("swap.dir/theirs", "theirs");
        fs::rename(tree_ / name, tree_ / (name + ".old"));
        fs::rename(tree_ / "swap.dir", tree_ / name);
    }

    TempTree tree_;
    UniqueFd root_;
};

// Four cases: the race fires at the first look or before the recheck, and either replaces f with a
// new inode or gives it a second hard link. Every case must be refused, and f must survive.
TEST_F(RemoveRenameRace, RemoveFileRefusesAnEntryChangedBetweenLooks) {
    struct Case {
        RacePoint point;
        bool add_link;  // a second link instead of a new inode
    };
    for (const Case c : {Case{RacePoint::AfterFirstLook, false}, Case{RacePoint::BeforeRecheck, false},
                         Case{RacePoint::AfterFirstLook, true}, Case{RacePoint::BeforeRecheck, true}}) {
        // point * 2 + add_link gives each of the four cases its own trace number.
        SCOPED_TRACE(static_cast<int>(c.point) * 2 + c.add_link);
        // The link made by an earlier case must go, or ::link would fail because "second" already
        // exists.
        fs::remove(tree_ / "second");
        tree_.write("f", "mine");
        // The hook is called at each race point and acts only at the point under test.
        ScopedRaceHook hook([&](RacePoint point) {
            if (point != c.point) return;
            if (c.add_link) {
                ASSERT_EQ(::link((tree_ / "f").c_str(), (tree_ / "second").c_str()), 0);
            } else {
                swap_file("f");
            }
        });
        const auto removed = remove_entry(root_.get(), "f", "file");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), kFileChangedBeforeDelete);
        EXPECT_TRUE(fs::exists(tree_ / "f"));
    }
}

TEST_F(RemoveRenameRace, RemoveDirectoryRefusesAnEntryChangedBetweenLooks) {
    // Directories are also checked at BeforeMove, the last point before the entry is moved.
    for (const RacePoint when : {RacePoint::AfterFirstLook, RacePoint::BeforeRecheck, RacePoint::BeforeMove}) {
        SCOPED_TRACE(static_cast<int>(when));
        // Clears the previous case's directory and the copy that swap_directory set aside.
        fs::remove_all(tree_ / "d");
        fs::remove_all(tree_ / "d.old");
        tree_.mkdir("d");
        tree_.write("d/mine", "mine");
        ScopedRaceHook hook([&](RacePoint point) {
            if (point == when) swap_directory("d");
        });
        const auto removed = remove_entry(root_.get(), "d", "directory");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), kDirectoryChangedBeforeDelete);
        // The swapped-in directory and its file are left untouched.
        EXPECT_TRUE(fs::exists(tree_ / "d/theirs"));
    }
}

// Just before the recheck, d is moved aside and replaced by a symlink to another directory. "kept"
// surviving shows removal never went through the link.
TEST_F(RemoveRenameRace, RemoveDirectoryRefusesALinkSwappedInBeforeTheSecondLook) {
    tree_.mkdir("d");
    tree_.mkdir("elsewhere");
    tree_.write("elsewhere/kept", "kept");
    ScopedRaceHook hook([&](RacePoint point) {
        if (point != RacePoint::BeforeRecheck) return;
        fs::rename(tree_ / "d", tree_ / "d.old");
        tree_.symlink("elsewhere", "d");
    });
    const auto removed = remove_entry(root_.get(), "d", "directory");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), kDirectoryChangedBeforeDelete);
    EXPECT_TRUE(fs::exists(tree_ / "elsewhere/kept"));
}

// A destination that appears at BeforeMove must not be overwritten. The message names "b", not the
// "./b" that was passed.
TEST_F(RemoveRenameRace, RenameNeverReplacesADestinationThatAppears) {
    tree_.write("a", "mine");
    ScopedRaceHook hook([&](RacePoint point) {
        if (point == RacePoint::BeforeMove) tree_.write("b", "theirs");
    });
    const auto renamed = rename_entry(root_.get(), "a", "./b");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "destination already exists: b");
    EXPECT_TRUE(fs::exists(tree_ / "a"));
    EXPECT_TRUE(fs::exists(tree_ / "b"));
}

// a and b are two links to one inode. A plain rename(2) between them succeeds and does nothing, so
// b must be reported as an existing destination instead.
TEST_F(RemoveRenameRace, AnotherNameOfAMultiplyLinkedSourceIsNotTheSourceItself) {
    tree_.write("a", "mine");
    ASSERT_EQ(::link((tree_ / "a").c_str(), (tree_ / "b").c_str()), 0);
    const auto renamed = rename_entry(root_.get(), "a", "b");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "destination already exists: b");
    EXPECT_TRUE(fs::exists(tree_ / "a"));
}

}  // namespace
}  // namespace zenlow
