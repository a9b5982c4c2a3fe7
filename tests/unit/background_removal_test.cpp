#include "sys/background_removal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "temp_tree.h"

namespace zenlow {
namespace {

using testing::TempTree;

using testing::exists;

// Two trees, one holding a mode-000 directory as overlay leaves its work
// directory, and a path that does not exist.
void make_trees(const TempTree& tree) {
    tree.mkdir("one");
    tree.write("one/f", "x");
    tree.mkdir("two");
    tree.mkdir("two/closed");
    tree.write("two/closed/g", "y");
    ::chmod((tree / "two/closed").c_str(), 0);
}

TEST(BackgroundRemoval, EveryTreeIsGoneOnceWaitOrTheScopeEnds) {
    for (const bool by_scope : {false, true}) {
        SCOPED_TRACE(by_scope ? "scope end" : "wait");
        TempTree tree;
        make_trees(tree);
        {
            BackgroundRemoval removal({tree / "one", tree / "missing", tree / "two"});
            if (!by_scope) {
                removal.wait();
                EXPECT_FALSE(exists(tree / "one"));
                EXPECT_FALSE(exists(tree / "two"));
                removal.wait();
            }
        }
        EXPECT_FALSE(exists(tree / "one"));
        EXPECT_FALSE(exists(tree / "two"));
        EXPECT_TRUE(exists(tree / ""));
    }
}

}  // namespace
}  // namespace zenlow
