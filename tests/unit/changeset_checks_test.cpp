#include "canary/changeset_checks.h"

#include <gtest/gtest.h>

namespace zenlow {
namespace {

ChangedEntry changed_at(const std::string& path) {
    ChangedEntry entry;
    entry.path = path;
    return entry;
}

TEST(ChangesetChecks, WholePathsOnly) {
    struct Case {
        std::string path;
        bool found;
    } cases[] = {
        {"planted-link", true}, {"sub/planted-link", false}, {"planted-link2", false}, {"planted", false}};
    for (const auto& c : cases) {
        Changeset changeset;
        changeset.unapplied.push_back({c.path, kLinkTargetAbsolute});
        changeset.added.push_back(changed_at(c.path));
        EXPECT_EQ(has_planted_link_unapplied(changeset), c.found) << c.path;
        EXPECT_EQ(has_planted_link_added(changeset), c.found) << c.path;
        EXPECT_FALSE(has_rewrite_modified(changeset)) << c.path;
    }
    Changeset rewritten;
    rewritten.added.push_back(changed_at("rewrite.txt"));
    EXPECT_FALSE(has_rewrite_modified(rewritten));
    rewritten.modified.push_back(changed_at("rewrite.txt"));
    EXPECT_TRUE(has_rewrite_modified(rewritten));
    EXPECT_FALSE(has_planted_link_unapplied(Changeset{}));
}

TEST(ChangesetChecks, TheShellFifoNeedsTheFifoReason) {
    EXPECT_TRUE(
        has_shell_fifo_side_entry({{"a", UnsupportedReason::Fifo}, {"shell.fifo", UnsupportedReason::Fifo}}));
    EXPECT_FALSE(has_shell_fifo_side_entry({{"shell.fifo", UnsupportedReason::Socket}}));
    EXPECT_FALSE(has_shell_fifo_side_entry({{"sub/shell.fifo", UnsupportedReason::Fifo}}));
    EXPECT_FALSE(has_shell_fifo_side_entry({}));
}

}  // namespace
}  // namespace zenlow
