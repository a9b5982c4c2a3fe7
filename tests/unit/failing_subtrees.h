#pragma once

// Subtrees that each fail a walk in their own words, for tests that the first
// failure in walk order wins whichever thread met it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "temp_tree.h"
#include "workspace/dir_access.h"
#include "workspace/walk.h"

namespace zenlow::testing {

// d0..d5 of 30 files each, whose .gitignore (at their top or one level down)
// fails at line d+1; d6 with more subdirectories side by side than the pool
// queues and a file with a second link. Each failure text, with the file that
// causes it: emptying a .gitignore or removing the file mends it.
inline std::map<std::string, std::string> plant_failing_subtrees(const TempTree& tree) {
    std::map<std::string, std::string> fixes;
    for (int d = 0; d < 6; ++d) {
        const std::string dir = "d" + std::to_string(d);
        for (int f = 0; f < 30; ++f) tree.put(dir + "/s" + std::to_string(f % 3) + "/f" + std::to_string(f));
        const std::string at = dir + (d % 2 == 0 ? "/.gitignore" : "/s1/.gitignore");
        std::string rules;
        for (int k = 0; k < d; ++k) rules += "ok\n";
        tree.put(at, rules + "a[\n");
        fixes[std::string(kInvalidGitignorePattern) + ": line " + std::to_string(d + 1) +
              ": unclosed character class at character 2"] = at;
    }
    for (int w = 0; w < 40; ++w) tree.put("d6/w" + std::to_string(w) + "/f");
    tree.put("d6/s2/h");
    EXPECT_EQ(::link((tree / "d6/s2/h").c_str(), (tree / "d6/s2/h2").c_str()), 0);
    fixes[kMultipleHardLinks] = "d6/s2/h2";
    return fixes;
}

}  // namespace zenlow::testing
