/*
 * Checks the confined workspace calls against a real temporary tree. Each test opens the tree's
 * root as a directory descriptor and passes it with a relative path, so every lookup starts
 * beneath that descriptor. Refusals are compared by their exact text, which pins down both the
 * kind of refusal and the step that produced it: a missing middle component gives "could not
 * inspect directory", and a missing last one gives "could not inspect file". Opening the root,
 * root identity, error wording and permission refusals are checked outside the fixture.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/unique_fd.h"
#include "temp_tree.h"
#include "workspace/dir_access.h"

namespace zenlow {
namespace {

using testing::TempTree;

// O_DIRECTORY makes the open fail on anything but a directory, so callers check the result's
// validity before using it.
UniqueFd open_dir(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Workspace with a link out, a link to a file, a FIFO, a directory and a
// hard-linked pair beside plain files.
class ConfinedAccess : public ::testing::Test {
protected:
    // Each entry feeds one case below. h1 must exist before link() gives it a second name, and a
    // failed ASSERT here stops the test before its body runs.
    void SetUp() override {
        tree_.write("a.txt", "hello");
        tree_.write("f", "x");
        tree_.write("empty", "");
        tree_.write("one", "1");
        // This link points outside the tree, so a walk through it must be refused rather than
        // reach its target. The parent-creation test later checks that nothing was made there.
        tree_.symlink("/etc", "lnk");
        // This link targets a file inside the tree, which shows that the link itself is refused
        // even when its target would be allowed.
        tree_.symlink("a.txt", "f.lnk");
        tree_.mkdir("dir");
        tree_.write("dir/inner", "inner");
        ASSERT_EQ(::mkfifo((tree_ / "p").c_str(), 0644), 0);
        tree_.write("h1", "h");
        // After this, h1 has two names, so opening it meets the multiple-hard-links refusal.
        ASSERT_EQ(::link((tree_ / "h1").c_str(), (tree_ / "h2").c_str()), 0);
        root_ = open_dir(tree_.path());
        ASSERT_TRUE(root_.valid());
    }

    TempTree tree_;
    UniqueFd root_;
};

// Here "f/x" uses a regular file as a middle component, while the FIFO "p" and the directory "dir"
// are both refused as not regular files. The empty path and "./" get different messages.
TEST_F(ConfinedAccess, RefusalsWhenOpeningFiles) {
    const struct {
        const char* path;
        std::string message;
    } cases[] = {
        {"lnk/passwd", kLinksNotAvailable},
        {"f.lnk", kLinksNotAvailable},
        {"f/x", kComponentNotDirectory},
        {"nope/x", "could not inspect directory: not found"},
        {"nope", "could not inspect file: not found"},
        {"p", kNotARegularFile},
        {"dir", kNotARegularFile},
        {"h1", kMultipleHardLinks},
        {"", kPathMustNotBeEmpty},
        {"./", kPathInvalidSegment},
        {".git/config", kGitPathProtected},
    };
    for (const auto& c : cases) {
        const auto opened = open_regular_file(root_.get(), c.path);
        // Streaming the path identifies the failing case, since every case fails at the same place
        // in the loop.
        ASSERT_FALSE(opened.has_value()) << c.path;
        EXPECT_EQ(opened.error(), c.message) << c.path;
    }
}

TEST_F(ConfinedAccess, OpensAndReadsRegularFiles) {
    // The leading "./" is dropped from the returned path, and the size of 5 is the length of
    // "inner".
    auto opened = open_regular_file(root_.get(), "./dir/inner");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->path.text(), "dir/inner");
    EXPECT_EQ(opened->metadata.st_size, 5);
    EXPECT_TRUE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC);
    // Both reads share the descriptor's offset. The first takes 3 of the 5 bytes, and the second,
    // capped at 100, gets only the 2 that are left.
    EXPECT_EQ(read_capped(opened->fd.get(), 3).value(), "inn");
    EXPECT_EQ(read_capped(opened->fd.get(), 100).value(), "er");

    // The cap is inclusive. A 5-byte file passes a cap of 5 and fails a cap of 4, an empty file
    // passes a cap of 0, a one-byte file fails it, and the largest uint64 cap still reads
    // normally.
    EXPECT_EQ(read_file_capped(root_.get(), "a.txt", 5).value(), "hello");
    EXPECT_EQ(read_file_capped(root_.get(), "a.txt", std::numeric_limits<std::uint64_t>::max()).value(), "hello");
    EXPECT_EQ(read_file_capped(root_.get(), "empty", 0).value(), "");
    EXPECT_EQ(read_file_capped(root_.get(), "one", 0).error(), "file exceeds the 0-byte limit");
    EXPECT_EQ(read_file_capped(root_.get(), "a.txt", 4).error(), "file exceeds the 4-byte limit");
    // The FIFO is refused for its type, so the cap never decides the outcome.
    EXPECT_EQ(read_file_capped(root_.get(), "p", 4).error(), kNotARegularFile);
}

TEST_F(ConfinedAccess, ParentWalksAndCreation) {
    // Neither x nor anything under it exists yet, so the plain walk fails at the first missing
    // directory.
    const auto nested = validate_workspace_path("x/y/z/file", false).value();
    EXPECT_EQ(open_parent_directory(root_.get(), nested).error(), "could not inspect directory: not found");

    // The creating walk makes x, x/y and x/y/z and returns the last segment as the name.
    // Afterwards the plain walk succeeds on the same path.
    auto created = open_parent_creating(root_.get(), nested);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_EQ(created->name, "file");
    struct stat st;
    ASSERT_EQ(::stat((tree_ / "x/y/z").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(open_parent_directory(root_.get(), nested)->name, "file");

    // Creation stops at a link or a regular file in the middle, with the same messages as opening.
    // An empty WorkspacePath is refused because it names no file.
    EXPECT_EQ(open_parent_creating(root_.get(), validate_workspace_path("lnk/new/f", false).value()).error(),
              kLinksNotAvailable);
    EXPECT_EQ(open_parent_creating(root_.get(), validate_workspace_path("f/new/g", false).value()).error(),
              kComponentNotDirectory);
    EXPECT_EQ(open_parent_directory(root_.get(), WorkspacePath()).error(), kPathMustNameFile);
    // The target of the link was not touched.
    EXPECT_NE(::access("/etc/new", F_OK), 0);
}

// The final component is checked too: a link is refused as a link, and a FIFO as not being a
// directory.
TEST_F(ConfinedAccess, DirectoryBeneathRefusesLinksAndFiles) {
    EXPECT_TRUE(open_directory_beneath(root_.get(), "dir").has_value());
    EXPECT_EQ(open_directory_beneath(root_.get(), "lnk").error(), kLinksNotAvailable);
    EXPECT_EQ(open_directory_beneath(root_.get(), "p").error(), kComponentNotDirectory);
    EXPECT_EQ(open_directory_beneath(root_.get(), "gone").error(), "could not inspect directory: not found");
}

// Empty and relative roots are refused before any lookup. A root reached through a link must
// resolve to the directory the link names, which is checked by device and inode.
TEST(OpenWorkspaceRoot, CanonicalisesThenWalksWithoutLinks) {
    TempTree tree;
    tree.mkdir("real");
    tree.symlink("real", "via");
    EXPECT_EQ(open_workspace_root("").error(), kRootMustBeAbsolute);
    EXPECT_EQ(open_workspace_root("rel/x").error(), kRootMustBeAbsolute);
    EXPECT_EQ(open_workspace_root(tree / "missing").error(),
              "could not canonicalize workspace root: No such file or directory (os error 2)");
    // Cut short at the NUL, the text would name the directory "real".
    EXPECT_EQ(open_workspace_root(tree / "real" + std::string(1, '\0') + "x").error(),
              "could not canonicalize workspace root: file name contained an unexpected NUL byte");

    auto opened = open_workspace_root(tree / "via");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    const auto identity = inspect_root_identity(opened->get());
    ASSERT_TRUE(identity.has_value());
    struct stat st;
    ASSERT_EQ(::stat((tree / "real").c_str(), &st), 0);
    EXPECT_EQ(*identity, (RootIdentity{st.st_dev, st.st_ino}));
    EXPECT_TRUE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC);

    // The filesystem root itself is accepted as a workspace root.
    auto anchor = open_workspace_root("/");
    ASSERT_TRUE(anchor.has_value());
    ASSERT_EQ(::stat("/", &st), 0);
    EXPECT_EQ(inspect_root_identity(anchor->get()).value(), (RootIdentity{st.st_dev, st.st_ino}));
}

// ENOENT shortens to "not found", and EACCES and EPERM both become "Permission denied" without the
// errno suffix. ELOOP keeps the full text with its number.
TEST(DescribeOpenError, ShortCauses) {
    EXPECT_EQ(describe_open_error("ctx", ENOENT), "ctx: not found");
    EXPECT_EQ(describe_open_error("ctx", EACCES), "ctx: Permission denied");
    EXPECT_EQ(describe_open_error("ctx", EPERM), "ctx: Permission denied");
    EXPECT_EQ(describe_open_error("ctx", ELOOP), "ctx: Too many levels of symbolic links (os error 40)");
}

// Root ignores modes, so the permission refusals are checked as nobody.
TEST(ConfinedAccessUnprivileged, PermissionRefusals) {
    TempTree tree;
    // Mode 0000 makes the file unopenable. Applied to "closed" after f is written inside it, the
    // same mode makes the directory unsearchable.
    tree.write("secret", "s", 0000);
    tree.mkdir("closed", 0755);
    tree.write("closed/f", "f");
    ::chmod((tree / "closed").c_str(), 0000);
    // The lambda returns an empty string on success, or a description of the first check that went
    // wrong, so a single comparison reports which one failed.
    const std::string failure = testing::run_unprivileged([&]() -> std::string {
        UniqueFd root = open_dir(tree.path());
        if (!root) return "cannot open the tree";
        const auto file = open_regular_file(root.get(), "secret");
        // The unreadable file fails at the final open, and the message keeps the full system text
        // with its number.
        if (file || file.error() != "could not open file: Permission denied (os error 13)") {
            return "secret: " + (file ? std::string("opened") : file.error());
        }
        const auto nested = open_regular_file(root.get(), "closed/f");
        // The closed directory fails one step earlier, while opening the middle component, and the
        // message uses the short wording.
        if (nested || nested.error() != "could not open directory without following links: Permission denied") {
            return "closed/f: " + (nested ? std::string("opened") : nested.error());
        }
        return "";
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace zenlow
