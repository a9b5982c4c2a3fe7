#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/unique_fd.h"
#include "sys/force_remove_tree.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::TempTree;

using testing::exists;

mode_t permissions_at(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Builds, under `base`, an outside directory "outside" (mode 0500, holding a
// file) and a tree "tree" with nested files, a mode-000 directory holding
// entries, a read-only directory and links to the outside directory and its
// file. Returns a failure text, empty on success.
std::string build_fixture(const std::string& base) {
    const std::string outside = base + "/outside";
    const std::string tree = base + "/tree";
    if (::mkdir(outside.c_str(), 0755) != 0) return "mkdir outside";
    if (UniqueFd(::open((outside + "/keep").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)).get() < 0) return "keep";
    for (const char* dir : {"", "/a", "/a/closed", "/a/closed/deeper", "/readonly"}) {
        if (::mkdir((tree + dir).c_str(), 0755) != 0) return std::string("mkdir tree") + dir;
    }
    for (const char* file : {"/a/f", "/a/closed/g", "/a/closed/deeper/h", "/readonly/r"}) {
        if (UniqueFd(::open((tree + file).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)).get() < 0) {
            return std::string("create") + file;
        }
    }
    if (::symlink(outside.c_str(), (tree + "/a/out").c_str()) != 0) return "symlink out";
    if (::symlink((outside + "/keep").c_str(), (tree + "/a/closed/keep.lnk").c_str()) != 0) return "symlink keep";
    if (::chmod((tree + "/a/closed").c_str(), 0000) != 0) return "chmod closed";
    if (::chmod((tree + "/readonly").c_str(), 0500) != 0) return "chmod readonly";
    if (::chmod(outside.c_str(), 0500) != 0) return "chmod outside";
    return "";
}

std::string check_removed(const std::string& base) {
    const auto removed = force_remove_tree(base + "/tree");
    if (!removed) return "removal failed: " + removed.error();
    if (exists(base + "/tree")) return "tree still there";
    if (!exists(base + "/outside/keep")) return "outside file removed";
    if (permissions_at(base + "/outside") != 0500) return "outside mode changed";
    return "";
}

TEST(ForceRemoveTree, RemovesModeZeroDirectoriesWithoutFollowingLinks) {
    TempTree temp;
    ASSERT_EQ(build_fixture(temp.path()), "");
    EXPECT_EQ(check_removed(temp.path()), "");
}

// Root ignores modes; only an ordinary user meets the mode-000 directory and
// needs the fallback that makes the tree accessible.
TEST(ForceRemoveTree, RemovesModeZeroDirectoriesAsOrdinaryUser) {
    TempTree temp;
    temp.mkdir("work", 0755);
    ASSERT_EQ(::chown((temp / "work").c_str(), testing::kNobody, testing::kNobody), 0);
    const std::string base = temp / "work";
    EXPECT_EQ(testing::run_unprivileged([&]() -> std::string {
                  if (auto built = build_fixture(base); !built.empty()) return built;
                  // A removal without the fallback really fails here.
                  if (::rmdir((base + "/tree/a/closed/deeper").c_str()) == 0) return "fixture not closed";
                  return check_removed(base);
              }),
              "");
}

TEST(ForceRemoveTree, MissingPathFileAndLinkAtTheTop) {
    TempTree temp;
    const auto missing = force_remove_tree(temp / "missing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    // Cut short at the NUL, the text would name "target".
    temp.mkdir("target");
    temp.write("target/x", "x");
    const auto holding_nul = force_remove_tree(temp / "target" + std::string(1, '\0') + "/x");
    ASSERT_FALSE(holding_nul.has_value());
    EXPECT_EQ(holding_nul.error(), "file name contained an unexpected NUL byte");
    EXPECT_TRUE(exists(temp / "target/x"));

    temp.symlink(temp / "target", "link");
    ASSERT_TRUE(force_remove_tree(temp / "link").has_value());
    EXPECT_FALSE(exists(temp / "link"));
    EXPECT_TRUE(exists(temp / "target/x"));

    temp.write("plain", "p");
    ASSERT_TRUE(force_remove_tree(temp / "plain").has_value());
    EXPECT_FALSE(exists(temp / "plain"));
}

// The handle form removes beneath the directory it was given, even after its
// path was swapped for a link to a look-alike.
TEST(ForceRemoveTree, AtAHeldDirectoryRemovesOnlyBeneathIt) {
    TempTree temp;
    for (const char* dir : {"held", "held/victim", "held/victim/closed", "other", "other/victim"}) temp.mkdir(dir);
    temp.write("held/victim/closed/f", "f");
    temp.write("other/victim/keep", "k");
    ASSERT_EQ(::chmod((temp / "held/victim/closed").c_str(), 0), 0);
    UniqueFd held(::open((temp / "held").c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::rename((temp / "held").c_str(), (temp / "moved").c_str()), 0);
    temp.symlink(temp / "other", "held");

    ASSERT_TRUE(force_remove_tree_at(held.get(), "victim").has_value());
    EXPECT_FALSE(exists(temp / "moved/victim"));
    EXPECT_TRUE(exists(temp / "other/victim/keep"));
    const auto missing = force_remove_tree_at(held.get(), "victim");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A chain deeper than PATH_MAX and than the descriptor budgets, with a file
// every hundred levels and a mode-000 directory at the bottom, which makes
// the fallback walk the whole depth for an ordinary user.
std::string build_and_remove_deep_tree(const std::string& base) {
    const std::string top = base + "/deep";
    if (::mkdir(top.c_str(), 0755) != 0) return "mkdir deep";
    UniqueFd current(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // 300 levels of 17 bytes each exceed PATH_MAX (4096).
    const char* const kLevel = "level-of-sixteen";
    for (int depth = 0; depth < 300; ++depth) {
        if (::mkdirat(current.get(), kLevel, 0700) != 0) return "mkdirat";
        if (depth % 100 == 0 && UniqueFd(::openat(current.get(), "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)).get() < 0) {
            return "create f";
        }
        current.reset(::openat(current.get(), kLevel, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current) return "open d";
    }
    if (::mkdirat(current.get(), "closed", 0700) != 0 || ::fchmodat(current.get(), "closed", 0, 0) != 0) {
        return "closed";
    }
    current.reset();
    const auto removed = force_remove_tree(top);
    if (!removed) return "removal failed: " + removed.error();
    return exists(top) ? "deep tree still there" : "";
}

TEST(ForceRemoveTree, RemovesTreesDeeperThanAnyPath) {
    TempTree temp;
    EXPECT_EQ(build_and_remove_deep_tree(temp.path()), "");
    temp.mkdir("work", 0755);
    ASSERT_EQ(::chown((temp / "work").c_str(), testing::kNobody, testing::kNobody), 0);
    const std::string base = temp / "work";
    EXPECT_EQ(testing::run_unprivileged([&] { return build_and_remove_deep_tree(base); }), "");
}

}  // namespace
}  // namespace zenlow
