#include "shell/exec/process_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace zenlow {
namespace {

TEST(ProcessLimit, ForkWithAnExhaustionPhraseInAnyCase) {
    const struct {
        std::string head;
        bool limit;
    } cases[] = {
        {"sh: 1: Cannot fork\n", true},
        {"sh: 0: Cannot fork", true},
        {"bash: fork: Resource temporarily unavailable\n", true},
        {"FORK: RESOURCE TEMPORARILY UNAVAILABLE", true},
        {"cannot fork", true},
        {"fork\n", false},
        {"Resource temporarily unavailable", false},
        {"", false},
        // Bytes that are no UTF-8 do not hide the words around them.
        {"\xff"
         "fo"
         "\xe0"
         "rk; cannot fork",
         true},
        {"fo\xffrk: resource temporarily unavailable", false},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_process_limit(c.head), c.limit) << c.head;
}

}  // namespace
}  // namespace zenlow
