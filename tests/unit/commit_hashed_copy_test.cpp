/*
 * Tests three helpers. copy_file_hashed copies one open file into another and returns a digest of
 * the bytes it copied. open_parent_no_follow splits a relative path and opens the parent directory
 * under a base descriptor without following links. park_frozen_entry copies one entry of a frozen
 * tree into the unapplied area for an exec. The first two are driven by case tables. The third
 * uses a fixture that builds a tree holding a regular file, a set-user-ID file, a symbolic link
 * and a FIFO, then checks what appears under unapplied/exec-1.
 */
#include "commit/hashed_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/system_error.h"
#include "common/unique_fd.h"
#include "snapshot_fixture.h"

namespace zenlow {
namespace {

using testing::read_bytes;
using testing::ScratchDir;

// Zero stands for a failed fstat; the tests compare this against the inode of the directory they
// expect to be opened.
ino_t inode_of(int fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}
// lstat, so a symbolic link reports its own inode rather than its target's.
ino_t inode_of(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}
// The whole st_mode, type bits included; 0 means lstat failed, which the tests use to show that
// nothing exists at a path.
mode_t mode_of(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

TEST(HashedCopy, CopiesAndHashes) {
    ScratchDir dir;
    // Each case rewrites src and truncates dst, so the second input keeps no bytes from the first;
    // the digest is compared as the lowercase hex text listed beside each input.
    for (const auto& [bytes, digest] : std::vector<std::pair<std::string, std::string>>{
             {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}}) {
        dir.write("src", bytes);
        UniqueFd source = dir.open("src", O_RDONLY);
        UniqueFd dest(::open((dir / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        auto copied = copy_file_hashed(source.get(), dest.get());
        ASSERT_TRUE(copied);
        EXPECT_EQ(*copied, digest);
        EXPECT_EQ(read_bytes(dir / "dst"), bytes);
    }
    // The source is the scratch directory itself: reading it fails, and the error carries the
    // INTERNAL code name joined to the errno text.
    UniqueFd directory = dir.open();
    UniqueFd dest(::open((dir / "dst").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    auto refused = copy_file_hashed(directory.get(), dest.get());
    ASSERT_FALSE(refused);
    EXPECT_EQ(join_error_context(refused.error().message, error_code_name(refused.error().code)),
              "INTERNAL: could not read file: Is a directory (os error 21)");
}

TEST(HashedCopy, OpenParentNoFollow) {
    ScratchDir dir;
    dir.make_dir("base/a/b");
    dir.write("base/a/b/c.txt", "x");
    ::symlink("a", (dir / "base/l").c_str());
    UniqueFd base = dir.open("base");
    struct Case {
        std::string path;
        std::string parent;  // relative to base, or the failure text
        std::string name;
    };
    // When name is empty, parent holds the expected error text. Doubled, leading and trailing
    // slashes are dropped, so "/a/b/" opens a and names b. The "." and ".." segments are refused
    // rather than resolved. A link in a parent segment (l points at a) is refused rather than
    // followed.
    for (const Case& c : {
             Case{"a/b/c.txt", "a/b", "c.txt"},
             Case{"c.txt", "", "c.txt"},
             Case{"a//b", "a", "b"},
             Case{"/a/b/", "a", "b"},
             Case{"a/./b", "invalid path segment", ""},
             Case{"../x", "invalid path segment", ""},
             Case{"a/..", "invalid path segment", ""},
             Case{"", "path names the root", ""},
             Case{"/", "path names the root", ""},
             Case{"l/b", "symbolic links and junctions are not available", ""},
             Case{"none/b", "could not inspect directory: not found", ""},
         }) {
        SCOPED_TRACE(c.path);
        auto opened = open_parent_no_follow(base.get(), c.path);
        if (c.name.empty()) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error(), c.parent);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->name, c.name);
        // Even for "c.txt", whose parent is base itself, a new descriptor is expected rather than
        // base reused.
        EXPECT_EQ(inode_of(opened->fd.get()), inode_of(dir / ("base/" + c.parent)));
        EXPECT_NE(opened->fd.get(), base.get());
        EXPECT_GE(opened->fd.get(), 3);
    }
}

// tree/ and the scratch root are opened only after every entry exists; park passes the scratch
// root and "exec-1", and dest() names the matching place under unapplied/exec-1.
class ParkFrozenEntry : public ::testing::Test {
protected:
    ParkFrozenEntry() {
        dir_.make_dir("tree/dir/sub");
        dir_.write("tree/dir/sub/f.txt", "frozen", 0750);
        dir_.write("tree/setuid", "s", 04755);
        ::symlink("../nowhere", (dir_ / "tree/dir/link").c_str());
        ::mkfifo((dir_ / "tree/fifo").c_str(), 0600);
        dir_.make_dir("unapplied");
        tree_ = dir_.open("tree");
        scratch_ = dir_.open("");
    }
    MessageResult<void> park(const std::string& path) {
        return park_frozen_entry(tree_.get(), scratch_.get(), "exec-1", path);
    }
    std::string dest(const std::string& relative = "") const {
        return dir_ / ("unapplied/exec-1" + (relative.empty() ? "" : "/" + relative));
    }

    ScratchDir dir_;
    UniqueFd tree_;
    UniqueFd scratch_;
};

TEST_F(ParkFrozenEntry, FilesWithTheirModesLinksWithTheirText) {
    ASSERT_TRUE(park("dir/sub/f.txt"));
    EXPECT_EQ(read_bytes(dest("dir/sub/f.txt")), "frozen");
    EXPECT_EQ(mode_of(dest("dir/sub/f.txt")) & 07777, 0750u);
    ASSERT_TRUE(park("dir/link"));
    char target[64] = {};
    ASSERT_GT(::readlink(dest("dir/link").c_str(), target, sizeof target), 0);
    EXPECT_STREQ(target, "../nowhere");
    // Set-user-ID is dropped: the copy must not run with the helper's rights.
    ASSERT_TRUE(park("setuid"));
    // 04755 parks as 0755.
    EXPECT_EQ(mode_of(dest("setuid")) & 07777, 0755u);
    // Other kinds count as parked, with nothing copied.
    ASSERT_TRUE(park("fifo"));
    // A FIFO reports success, yet mode_of gives 0 because no entry was made at the destination.
    EXPECT_EQ(mode_of(dest("fifo")), 0u);
    // A second parking overwrites the first.
    dir_.write("tree/dir/sub/f.txt", "again", 0600);
    ASSERT_TRUE(park("dir/sub/f.txt"));
    EXPECT_EQ(read_bytes(dest("dir/sub/f.txt")), "again");
}

TEST_F(ParkFrozenEntry, MissingEntriesAndBadPathsCopyNothing) {
    // "dir/../setuid" would resolve to an existing file, yet it is refused along with missing
    // parents, missing entries and the empty path.
    for (const std::string path : {"dir/none", "none/f", "dir/../setuid", ""}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(park(path));
    }
    // dest() with no argument is the exec directory itself, so the failed parks did not even
    // create it.
    EXPECT_EQ(mode_of(dest()), 0u);
}

// Links planted at dir/sub and setuid point outside the area; parking must replace them with a
// real directory and a regular file, leaving outside/ unchanged and without a sub entry.
TEST_F(ParkFrozenEntry, NeverWritesThroughALinkLeftInTheUnappliedArea) {
    dir_.make_dir("outside");
    dir_.write("outside/f.txt", "user");
    dir_.make_dir("unapplied/exec-1/dir");
    ::symlink((dir_ / "outside").c_str(), dest("dir/sub").c_str());
    ::symlink((dir_ / "outside/f.txt").c_str(), dest("setuid").c_str());
    ASSERT_TRUE(park("dir/sub/f.txt"));
    ASSERT_TRUE(park("setuid"));
    EXPECT_TRUE(S_ISDIR(mode_of(dest("dir/sub"))));
    EXPECT_TRUE(S_ISREG(mode_of(dest("setuid"))));
    EXPECT_EQ(read_bytes(dir_ / "outside/f.txt"), "user");
    EXPECT_EQ(mode_of(dir_ / "outside/sub"), 0u);
}

}  // namespace
}  // namespace zenlow
