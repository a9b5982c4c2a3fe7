#include "common/pool_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace zenlow {
namespace {

// Paths with shared prefixes and repeats, so that parts meet equal and
// nearly equal keys at their edges.
std::vector<std::string> random_paths(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) {
        paths.push_back("d" + std::to_string(random() % 7) + "/f" +
                        std::to_string(random() % (count / 2 + 1)));
    }
    return paths;
}

TEST(PoolSort, SortsLikeStdSortAtEveryPartCount) {
    // Below, at and above the size from which the range is split, with
    // helper counts that give one, two, four and eight parts.
    for (const std::size_t count : {0, 1, 2047, 2048, 4097, 30001}) {
        for (const std::size_t helpers : {0, 1, 3, 7, 64}) {
            std::vector<std::string> sorted = random_paths(count, static_cast<unsigned>(count + helpers));
            std::vector<std::string> expected = sorted;
            std::sort(expected.begin(), expected.end());
            sort_on_pool(sorted.begin(), sorted.end(), std::less<>(), helpers);
            ASSERT_EQ(sorted, expected) << count << " items, " << helpers << " helpers";
        }
    }
}

}  // namespace
}  // namespace zenlow
