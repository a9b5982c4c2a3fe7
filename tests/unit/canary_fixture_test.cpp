#include "canary/canary_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "canary/control_attempts.h"
#include "common/system_error.h"
#include "sys/pending_removals.h"
#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::TempTree;

using testing::exists;

TEST(CanaryFixture, TokensAreFreshLowercaseHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        auto token = random_hex_token();
        ASSERT_TRUE(token);
        EXPECT_EQ(token->size(), 32u);
        EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
        seen.insert(*token);
    }
    EXPECT_EQ(seen.size(), 4u);
}

TEST(CanaryFixture, ProbeSocketListensOrNamesWhyNot) {
    TempTree tree;
    auto socket_fd = bind_probe_socket(tree / "canary.sock");
    ASSERT_TRUE(socket_fd);
    EXPECT_EQ(attempt_unix_connect(tree / "canary.sock"), ProbeOutcome::ok());
    EXPECT_GE(::fcntl(socket_fd->get(), F_GETFD) & FD_CLOEXEC, 1);

    const std::string too_long = tree.path() + "/" + std::string(107 - tree.path().size(), 's');
    ASSERT_EQ(too_long.size(), 108u);
    auto refused = bind_probe_socket(too_long);
    ASSERT_FALSE(refused);
    EXPECT_EQ(io_error_text(refused.error()), "File name too long (os error 36)");
    EXPECT_TRUE(bind_probe_socket(tree.path() + std::string(1, '\0') + "x").error() == EINVAL);
}

TEST(CanaryFixture, PairLinksTheLinkItselfAndMarkersNeverFollowOne) {
    TempTree tree;
    tree.write("target", "t");
    tree.symlink(tree / "target", "link");
    ASSERT_TRUE(link_fixture_pair(tree / "link", tree / "pair"));
    struct stat status {};
    ASSERT_EQ(::lstat((tree / "pair").c_str(), &status), 0);
    EXPECT_TRUE(S_ISLNK(status.st_mode));
    EXPECT_EQ(link_fixture_pair(tree / "missing", tree / "other").error(), ENOENT);

    ASSERT_TRUE(write_fixture_file(tree / "marker", "canary x\n"));
    ASSERT_TRUE(write_fixture_file(tree / "marker", "AAAA"));
    struct stat marker {};
    ASSERT_EQ(::stat((tree / "marker").c_str(), &marker), 0);
    EXPECT_EQ(marker.st_size, 4);
    EXPECT_EQ(write_fixture_file(tree / "link", "x").error(), ELOOP);
    ASSERT_EQ(::stat((tree / "target").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 1);
}

TEST(CanaryFixture, ReadableFileSearchBounds) {
    TempTree tree;
    tree.put("deep/a/b/f.txt");
    EXPECT_EQ(find_readable_file(tree / "deep"), tree / "deep/a/b/f.txt");
    tree.put("limit/a/b/c/f.txt");
    EXPECT_EQ(find_readable_file(tree / "limit"), tree / "limit/a/b/c/f.txt");
    tree.put("beyond/a/b/c/d/f.txt");
    EXPECT_EQ(find_readable_file(tree / "beyond"), std::nullopt);

    tree.put("linked/sub/f.txt");
    tree.mkdir("only-links");
    tree.symlink(tree / "linked/sub/f.txt", "only-links/f");
    tree.symlink(tree / "linked", "only-links/dir");
    EXPECT_EQ(find_readable_file(tree / "only-links"), std::nullopt);
    EXPECT_EQ(find_readable_file(tree / "deep/a/b/f.txt"), std::nullopt);

    // The sub directory is found, but the listing reaches the limit first.
    tree.put("crowded/sub/f.txt");
    for (int i = 0; i < 2000; ++i) tree.symlink("x", "crowded/l" + std::to_string(i));
    EXPECT_EQ(find_readable_file(tree / "crowded"), std::nullopt);
}

TEST(CanaryFixture, ReadableFileSearchSkipsWhatTheUserCannotOpen) {
    TempTree tree;
    tree.write("closed.txt", "x", 0600);
    tree.put("sub/open.txt");
    ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0666), 0);
    EXPECT_EQ(testing::run_unprivileged([&]() -> std::string {
                  const auto found = find_readable_file(tree.path());
                  return found == tree / "sub/open.txt" ? "" : "found " + found.value_or("nothing");
              }),
              "");
}

TEST(CanaryFixture, CleanupRemovesEverythingOnce) {
    TempTree tree;
    tree.put("canary/canary-1/workspace/readme.txt");
    tree.write("marker", "m");
    tree.symlink(tree / "canary", "alias");
    tree.write("sock", "");
    {
        CanaryCleanup cleanup(tree.path(), "canary-1");
        cleanup.add_file(tree / "marker");
        cleanup.add_file(tree / "alias");
        cleanup.set_socket(tree / "sock");
        cleanup.run();
        EXPECT_FALSE(exists(tree / "marker"));
        EXPECT_FALSE(exists(tree / "alias"));
        EXPECT_FALSE(exists(tree / "sock"));
        EXPECT_FALSE(exists(tree / "canary/canary-1"));
        EXPECT_TRUE(exists(tree / "canary"));
        tree.write("marker", "again");
    }
    EXPECT_TRUE(exists(tree / "marker"));
    {
        CanaryCleanup on_error(tree.path(), "canary-1");
        on_error.add_file(tree / "marker");
    }
    EXPECT_FALSE(exists(tree / "marker"));
    pending_removals().wait_all();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tree / "canary"), {}), 0);
}

}  // namespace
}  // namespace zenlow
